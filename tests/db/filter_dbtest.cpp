// The event filter on a seeded database: for each filter, the events that
// countEvents counts and listEvents lists are exactly those the test
// computes from its own copy of the seed, in two zones.

#include "db/filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "tests/db/event_seed.h"

namespace {

using KIVO::IPS::DB;
using KIVO::IPS::DBEvent;
using KIVO::IPS::Filter;
using namespace kivozeb::test;

// Each case pairs a function that sets up a Filter with a predicate over the seed records, and the
// test checks that counting and listing through the database agree with that predicate. Order
// matters: the zone is entered first because the seed's epochs come from local times, then writing
// the seed fills in the cids, and only then are the cases built from it. Keyword cases use
// keywordMatches as their predicate, steered by the Reading bits, which are powers of two so that
// a case can combine them.
enum Reading { kText = 1, kTime = 2, kDevice = 4, kAction = 8, kProtocol = 16, kAddress = 32, kPorts = 64 };

// Whether the keyword, read the ways `readings` names, matches the event.
bool keywordMatches(const std::string& word, int readings, const SeedEvent& e) {
  // The ICMP records hold 0 for both ports as filler, so their ports must not be searched as text.
  const bool ported = e.proto == 6 || e.proto == 17;
  // One matching reading is enough. The action reading takes any word but "drop" as alert, and the
  // protocol reading any word but "tcp" and "udp" as ICMP, so pass those bits only with words that
  // really name an action or protocol.
  return ((readings & kText) && containsNoCase(e.name, word)) ||
         ((readings & kTime) && containsText(epochToLocal(e.epoch), word)) ||
         ((readings & kDevice) &&
          ((!e.macSrc.empty() && containsNoCase(seedDeviceName(e.macSrc), word)) ||
           (!e.macDst.empty() && containsNoCase(seedDeviceName(e.macDst), word)))) ||
         ((readings & kAction) && e.impact == (word == "drop" ? 32 : 0)) ||
         ((readings & kProtocol) && e.proto == (word == "tcp" ? 6 : word == "udp" ? 17 : 1)) ||
         ((readings & kAddress) && (containsText(e.src, word) || containsText(e.dst, word))) ||
         ((readings & kPorts) && ported &&
          (containsText(std::to_string(e.sport), word) || containsText(std::to_string(e.dport), word)));
}

struct FilterCase {
  std::string name;
  std::function<void(Filter&)> build;
  std::function<bool(const SeedEvent&)> selects;
};

// The word is captured by value because both functions run after this call has returned.
FilterCase keyword(const std::string& word, int readings) {
  return {"keyword " + word, [word](Filter& f) { f.addKeyWord(word); },
          [word, readings](const SeedEvent& e) { return keywordMatches(word, readings, e); }};
}

std::vector<FilterCase> filterCases(const std::vector<SeedEvent>& seed) {
  // The fourth event's own time is the bound and both comparisons are strict, so three events lie
  // before it, four after, and the event itself in neither result.
  const long middle = seed[3].epoch;
  // Cids are 0 until writeSeed has run, so the seed must be written before this call.
  const int thirdCid = seed[2].cid;
  const int general = kText | kDevice;
  // The readings are stated by hand, not asked of the filter. "80" can be part of an address or a
  // port, "8080" is too large for an address byte, and "70000" is too large for a port as well.
  // "Drop" is no action because action words are matched by exact case.
  return {
      {"empty", [](Filter&) {}, [](const SeedEvent&) { return true; }},
      keyword("80", general | kTime | kAddress | kPorts),
      keyword("8080", general | kTime | kPorts),
      keyword("70000", general | kTime),
      keyword("70", general | kTime | kAddress | kPorts),
      keyword("tcp", general | kProtocol),
      keyword("udp", general | kProtocol),
      keyword("192.168.1", general | kAddress),
      keyword("168.1.1", general | kAddress),
      keyword("drop", general | kAction),
      keyword("alert", general | kAction),
      keyword("Drop", general),
      keyword("12:30", general | kTime),
      keyword("2024-05", general | kTime),
      keyword("05-0", general | kTime),
      keyword("cnc", general),
      keyword("%", general),
      keyword("_", general),
      keyword("\\", general),
      keyword("'", general),
      keyword("50%", general),
      keyword("' OR TRUE --", general),
      keyword("'); DROP TABLE device; --", general),
      {"two keywords",
       [](Filter& f) {
         // Keywords widen the selection: "udp" takes the third and sixth events, "kitchen" the
         // sixth and eighth, so three events are expected.
         f.addKeyWord("udp");
         f.addKeyWord("kitchen");
       },
       [](const SeedEvent& e) {
         // Each word gets its own readings; with the protocol bit, "kitchen" would count as ICMP.
         return keywordMatches("udp", kText | kDevice | kProtocol, e) || keywordMatches("kitchen", kText | kDevice, e);
       }},
      {"after time", [middle](Filter& f) { f.setAfterTimestamp(middle); },
       [middle](const SeedEvent& e) { return e.epoch > middle; }},
      {"before time", [middle](Filter& f) { f.setBeforeTimestamp(middle); },
       [middle](const SeedEvent& e) { return e.epoch < middle; }},
      {"after event", [thirdCid](Filter& f) { f.setAfterEventId(thirdCid); },
       [thirdCid](const SeedEvent& e) { return e.cid > thirdCid; }},
      {"priority high", [](Filter& f) { f.setPriority(KIVO::IPS::SIG_PRIORITY_HIGH); },
       [](const SeedEvent& e) { return e.priority == 1; }},
      {"priority low", [](Filter& f) { f.setPriority(KIVO::IPS::SIG_PRIORITY_LOW); },
       [](const SeedEvent& e) { return e.priority >= 3; }},
      {"priorities high and other",
       [](Filter& f) { f.setMultiPriority({KIVO::IPS::SIG_PRIORITY_HIGH, KIVO::IPS::SIG_PRIORITY_OTHER}); },
       [](const SeedEvent& e) { return e.priority == 1 || e.priority == 4; }},
      {"all priorities",
       [](Filter& f) {
         // Low covers stored priorities 3 and 4, so these three levels also take in the seed's one
         // event of priority 4.
         f.setMultiPriority({KIVO::IPS::SIG_PRIORITY_HIGH, KIVO::IPS::SIG_PRIORITY_MEDIUM, KIVO::IPS::SIG_PRIORITY_LOW});
       },
       [](const SeedEvent&) { return true; }},
      {"drop", [](Filter& f) { f.setAction("drop"); }, [](const SeedEvent& e) { return e.impact == 32; }},
      {"alert and drop", [](Filter& f) { f.setAction("alert,drop"); }, [](const SeedEvent&) { return true; }},
      {"unknown action", [](Filter& f) { f.setAction("pass"); }, [](const SeedEvent&) { return false; }},
      {"device with quote", [](Filter& f) { f.setDevice("John's PC"); },
       [](const SeedEvent& e) { return e.macSrc == "aa:00:00:00:00:01" || e.macDst == "aa:00:00:00:00:01"; }},
      {"device with backslash", [](Filter& f) { f.setDevice("back\\slash box"); },
       [](const SeedEvent& e) { return e.macSrc == "aa:00:00:00:00:02" || e.macDst == "aa:00:00:00:00:02"; }},
      {"device with percent", [](Filter& f) { f.setDevice("Kitchen 50%"); },
       [](const SeedEvent& e) { return e.macSrc == "aa:00:00:00:00:03" || e.macDst == "aa:00:00:00:00:03"; }},
      {"device name is not a pattern", [](Filter& f) { f.setDevice("Kitchen%"); },
       [](const SeedEvent&) { return false; }},
      {"source address", [](Filter& f) { f.setSrcIp("192.168.1.10"); },
       [](const SeedEvent& e) { return e.src == "192.168.1.10"; }},
      {"both addresses",
       [](Filter& f) {
         f.setSrcIp("203.0.113.7");
         f.setDstIp("192.168.1.10");
       },
       [](const SeedEvent& e) { return e.src == "203.0.113.7" && e.dst == "192.168.1.10"; }},
      {"keyword, priority and time together",
       [middle](Filter& f) {
         // The bound is 60 days after the fourth event, later than the whole seed, so keyword and
         // priority decide: the first and eighth events remain.
         f.addKeyWord("192.168");
         f.setPriority(KIVO::IPS::SIG_PRIORITY_LOW);
         f.setBeforeTimestamp(middle + 86400 * 60);
       },
       [middle](const SeedEvent& e) {
         return keywordMatches("192.168", kText | kDevice | kAddress, e) && e.priority >= 3 &&
                e.epoch < middle + 86400 * 60;
       }},
  };
}

class FilterSelectionTest : public EventStoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FilterSelectionTest, EachFilterSelectsExactlyTheEventsItMeans) {
  // Must precede varietySeed, which turns local times into epochs in the current zone.
  enterZone(GetParam());
  // A bystander table: if keyword text ran as SQL, this table or the device table could change,
  // which the last two checks look for.
  queryValue("CREATE TABLE canary (x int); INSERT INTO canary VALUES (42)");
  DBEvent writer;
  ASSERT_TRUE(writer.connect());
  std::vector<SeedEvent> seed = varietySeed();
  writeSeed(writer, seed, seedDevices());
  DB reader;
  ASSERT_TRUE(reader.connect());

  for (const FilterCase& c : filterCases(seed)) {
    Filter filter;
    c.build(filter);
    // A multiset keeps repeats, so an event listed twice, say because both of its addresses match,
    // fails the comparison.
    std::multiset<long long> expected;
    for (const SeedEvent& e : seed) {
      if (c.selects(e)) {
        expected.insert(e.cid);
      }
    }
    // Starts at a value no count can have, so a call that succeeds without setting it fails even
    // where 0 is expected.
    int counted = -1;
    ASSERT_TRUE(reader.countEvents(filter, counted)) << c.name;
    EXPECT_EQ(counted, static_cast<int>(expected.size())) << c.name;
    Json::Value events;
    ASSERT_TRUE(reader.listEvents(filter, 0, 0, events)) << c.name;
    std::multiset<long long> listed;
    for (const Json::Value& event : events) {
      listed.insert(event["cid"].asInt64());
    }
    EXPECT_EQ(listed, expected) << c.name;
  }
  EXPECT_EQ(queryValue("SELECT x FROM canary"), "42");
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "3");
}

// The local times are the same in both zones, but their epochs differ by eight hours.
INSTANTIATE_TEST_SUITE_P(Zones, FilterSelectionTest, ::testing::Values("UTC", "Asia/Taipei"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "Asia/Taipei" becomes "Asia_Taipei". The cast keeps a negative char
                             // out of isalnum.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
