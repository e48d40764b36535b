// The event log's statements against the statements they were first
// written as: for a table of filters (every kind of condition of the event
// log, keywords read in each column they can match), on a store with a
// match in each column, packet rows with NULL fields, an event without its
// packet header and events on and beside a window's bound, in several
// zones, countEvents and listEvents (every event, and pages) answer exactly
// what countEventsJoined and listEventsJoined answer.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/filter.h"
#include "tests/db/event_seed.h"
#include "utils/string_utils.h"

namespace {

using KIVO::IPS::DB;
using KIVO::IPS::DBEvent;
using KIVO::IPS::Filter;
using namespace kivozeb::test;

constexpr long kDay = 86400;

// One event of the store; `matches` names the filter cases (below) that
// must select it because of one of its own columns, so that the table
// cannot pass on a store where that column never matches.
struct LogEvent {
  SeedEvent event;
  std::set<std::string> matches;
};

const std::vector<SeedDevice>& logDevices() {
  static const std::vector<SeedDevice> devices = {
      {"aa:00:00:00:00:01", "Port80 box"},
      {"aa:00:00:00:00:02", "Trojan lab"},
      {"aa:00:00:00:00:03", "mirror of 8.8.8.77"},
      {"aa:00:00:00:00:04", "John's PC"},
      {"aa:00:00:00:00:05", "back\\slash 50%"},
  };
  return devices;
}

// Events at distinct times (pages are compared in order), relative to
// `now` except the one whose shown time holds "80" (its year).
std::vector<LogEvent> logStore(long now) {
  const std::string port80 = "aa:00:00:00:00:01";
  const std::string trojan = "aa:00:00:00:00:02";
  const std::string mirror = "aa:00:00:00:00:03";
  const std::string john = "aa:00:00:00:00:04";
  const std::string slash = "aa:00:00:00:00:05";
  long minute = 0;
  auto at = [&minute, now](long daysAgo) { return now - daysAgo * kDay - 60 * ++minute; };
  auto tcp = [](const char* name, const char* cls, long epoch, int impact, const char* src, const char* dst, int sport,
                int dport, std::string macSrc = "", std::string macDst = "") {
    return SeedEvent{name, cls, 0, epoch, impact, 6, src, dst, sport, dport, macSrc, macDst};
  };
  auto udp = [](const char* name, const char* cls, long epoch, int impact, const char* src, const char* dst, int sport,
                int dport, std::string macSrc = "", std::string macDst = "") {
    return SeedEvent{name, cls, 0, epoch, impact, 17, src, dst, sport, dport, macSrc, macDst};
  };
  auto icmp = [](const char* name, const char* cls, long epoch, int impact, const char* src, const char* dst,
                 std::string macSrc = "", std::string macDst = "") {
    return SeedEvent{name, cls, 0, epoch, impact, 1, src, dst, 0, 0, macSrc, macDst};
  };
  std::vector<LogEvent> store = {
      // "80" in each column it can be read in.
      {tcp("ET POLICY port 80 probe", "policy-violation", at(1), 0, "10.1.1.1", "10.2.2.2", 1111, 2222),
       {"keyword 80"}},
      {icmp("GPL ICMP old", "misc-activity", localToEpoch("1980-06-01 10:11:12"), 0, "10.1.1.2", "10.2.2.3"),
       {"keyword 80"}},
      {icmp("ET INFO lan", "not-suspicious", at(2), 0, "10.1.1.3", "10.2.2.4", port80, ""), {"keyword 80"}},
      {icmp("ET INFO lan", "not-suspicious", at(3), 32, "10.1.1.4", "10.2.2.5", "", port80), {"keyword 80"}},
      {icmp("ET SCAN sweep", "attempted-recon", at(4), 0, "80.1.2.3", "10.2.2.6"), {"keyword 80"}},
      {icmp("ET SCAN sweep", "attempted-recon", at(5), 0, "10.1.1.5", "1.2.3.180"), {"keyword 80"}},
      {tcp("ET WEB request", "web-application-attack", at(6), 0, "10.1.1.6", "10.2.2.7", 80, 40000),
       {"keyword 80"}},
      {tcp("ET WEB request", "web-application-attack", at(8), 32, "10.1.1.7", "10.2.2.8", 40001, 8080),
       {"keyword 80"}},
      {udp("ET DNS reply", "misc-activity", at(9), 0, "10.1.1.8", "10.2.2.9", 18080, 53), {"keyword 80"}},
      {udp("ET DNS query", "misc-activity", at(10), 0, "10.1.1.9", "10.2.2.10", 53000, 80), {"keyword 80"}},
      // The address keyword: either address holding it (18.8.8.77 does),
      // in the name, and in a device name; 8.8.8.7 does not.
      {tcp("ET MALWARE beacon", "trojan-activity", at(11), 32, "8.8.8.77", "192.168.1.20", 5000, 443),
       {"keyword address"}},
      {udp("ET MALWARE beacon", "trojan-activity", at(12), 0, "192.168.1.21", "18.8.8.77", 5001, 5353),
       {"keyword address"}},
      {icmp("ET DNS lookup of 8.8.8.77", "misc-activity", at(13), 0, "192.168.1.22", "8.8.8.7"),
       {"keyword address"}},
      {icmp("ET INFO ping", "not-suspicious", at(14), 0, "192.168.1.23", "8.8.8.7", "", mirror),
       {"keyword address"}},
      // The text keyword in any letter case, and in a device name.
      {tcp("ET TROJAN Known CnC", "trojan-activity", at(15), 32, "192.168.1.24", "93.184.216.34", 5002, 443),
       {"keyword text"}},
      {tcp("ET cnc trojan lower", "trojan-activity", at(16), 0, "192.168.1.25", "93.184.216.35", 5003, 443),
       {"keyword text"}},
      {icmp("ET INFO ping", "not-suspicious", at(17), 0, "192.168.1.26", "9.9.9.9", trojan, ""), {"keyword text"}},
      // Names with the characters a keyword matches literally.
      {tcp("ET WEB 50% off", "web-application-attack", at(18), 0, "192.168.1.27", "9.9.9.10", 5004, 443),
       {"keyword %"}},
      {tcp("under_score rule", "policy-violation", at(19), 0, "192.168.1.28", "9.9.9.11", 5005, 443),
       {"keyword _"}},
      {tcp("back\\slash sig", "policy-violation", at(20), 0, "192.168.1.29", "9.9.9.12", 5006, 443),
       {"keyword backslash"}},
      {tcp("It's quoted", "policy-violation", at(21), 0, "192.168.1.30", "9.9.9.13", 5007, 443, john, ""),
       {"keyword quote", "device with quote"}},
      {udp("ET GAMES traffic 70000", "misc-activity", at(22), 32, "192.168.1.31", "9.9.9.14", 7000, 7001, "", slash),
       {"device with backslash"}},
      // A time of day the keyword "12:30" finds.
      {tcp("ET POLICY noon", "policy-violation", localToEpoch("2024-05-01 12:30:15"), 0, "192.168.1.32", "9.9.9.15",
           5008, 443),
       {"keyword time of day"}},
      // The last second of a local year and the first of the next, for the
      // numbers that can only stand in the date (in the year).
      {tcp("ET EDGE end of year", "policy-violation", localToEpoch("1999-12-31 23:59:59"), 0, "192.168.1.37",
           "9.9.9.20", 5012, 443),
       {"keyword 1999"}},
      {tcp("ET EDGE start of year", "policy-violation", localToEpoch("2000-01-01 00:00:00"), 0, "192.168.1.38",
           "9.9.9.21", 5013, 443),
       {"keyword 2000"}},
      // On, inside and outside the seven-day bound the table uses (its
      // bound is exclusive).
      {tcp("ET EDGE on bound", "trojan-activity", now - 7 * kDay, 0, "192.168.1.33", "9.9.9.16", 5009, 443), {}},
      {tcp("ET EDGE inside", "trojan-activity", now - 7 * kDay + 1, 32, "192.168.1.34", "9.9.9.17", 5010, 443),
       {"seven days"}},
      {tcp("ET EDGE outside", "trojan-activity", now - 7 * kDay - 1, 0, "192.168.1.35", "9.9.9.18", 5011, 443), {}},
      // Nothing any keyword of the table reads.
      {udp("ET GAMES other", "misc-activity", at(40), 0, "192.168.1.36", "9.9.9.19", 6000, 6001), {}},
  };
  return store;
}

class EventLogStatementsDBTest : public EventStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    EventStoreTest::SetUp();
    enterZone(GetParam());
    queryValue("INSERT INTO sig_class (sig_class_name, sig_priority) VALUES ('web-application-attack', 1)");
    now_ = static_cast<long>(::time(nullptr));
    store_ = logStore(now_);
    std::vector<SeedEvent> events;
    for (const LogEvent& e : store_) events.push_back(e.event);
    DBEvent writer;
    ASSERT_TRUE(writer.connect());
    writeSeed(writer, events, logDevices());
    for (size_t i = 0; i < store_.size(); ++i) store_[i].event.cid = events[i].cid;
    // Packet rows whose fields are NULL, one without its protocol, and an
    // event row without any packet row (counted, never listed): their name
    // makes the keyword "80" and the text keyword read them.
    queryValue(
        "INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch) SELECT 1, 2000100, 1, "
        "sig_class_id, 'ET 80 headers missing trojan', to_timestamp(" + std::to_string(now_ - 30) + "), " +
        std::to_string(now_ - 30) + " FROM sig_class WHERE sig_class_name = 'misc-activity'");
    queryValue(
        "INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch) SELECT 1, 2000101, 1, "
        "sig_class_id, 'ET NULL fields', to_timestamp(" + std::to_string(now_ - 40) + "), " +
        std::to_string(now_ - 40) + " FROM sig_class WHERE sig_class_name = 'misc-activity'");
    queryValue(
        "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_proto) SELECT sid, cid, 0, 134744141, NULL FROM event "
        "WHERE sig_sid = 2000101");
    queryValue("INSERT INTO tcphdr (sid, cid) SELECT sid, cid FROM event WHERE sig_sid = 2000101");
    queryValue("INSERT INTO udphdr (sid, cid, udp_sport) SELECT sid, cid, NULL FROM event WHERE sig_sid = 2000101");
    // A name of 4,000 letters that do not compress (longer than an index
    // entry may be), holding "trojan" and "80": written through the writer
    // and found by both keywords.
    std::string longName = "ET LONG ";
    unsigned state = 12345;
    while (longName.size() < 4000) {
      state = state * 1103515245u + 12345u;
      longName.push_back(static_cast<char>('a' + (state >> 16) % 26));
      if (longName.size() == 2000) longName += " trojan 80 ";
    }
    std::vector<SeedEvent> longNamed = {{longName, "misc-activity", 0, now_ - 50, 0, 1, "10.9.9.9", "10.8.8.8", 0, 0,
                                         "", ""}};
    writeSeed(writer, longNamed, {});
    longCid_ = longNamed[0].cid;
    ASSERT_TRUE(reader_.connect());
  }

  long now_ = 0;
  std::vector<LogEvent> store_;
  int longCid_ = 0;
  DB reader_;
};

struct LogCase {
  std::string name;
  std::function<void(Filter&)> build;
};

std::vector<LogCase> logCases(long now) {
  auto keyword = [](const std::string& name, const std::string& word) {
    return LogCase{name, [word](Filter& f) { f.addKeyWord(word); }};
  };
  return {
      // The kinds of condition the event log benchmark measures.
      keyword("keyword 80", "80"),
      keyword("keyword address", "8.8.8.77"),
      keyword("keyword text", "trojan"),
      {"seven days", [now](Filter& f) { f.setAfterTimestamp(now - 7 * kDay); }},
      {"priority high", [](Filter& f) { f.setPriority(KIVO::IPS::SIG_PRIORITY_HIGH); }},
      {"action drop", [](Filter& f) { f.setAction("drop"); }},
      {"device with quote", [](Filter& f) { f.setDevice("John's PC"); }},
      // Every other reading a keyword has, and the characters it matches
      // literally.
      keyword("keyword protocol", "tcp"),
      keyword("keyword icmp", "icmp"),
      keyword("keyword action", "drop"),
      keyword("keyword alert", "alert"),
      keyword("keyword time of day", "12:30"),
      keyword("keyword year", "1980"),
      keyword("keyword month", "2024-05"),
      keyword("keyword 1999", "1999"),
      keyword("keyword 2000", "2000"),
      keyword("keyword address part", "192.168"),
      keyword("keyword port", "443"),
      keyword("keyword large number", "70000"),
      keyword("keyword 8080", "8080"),
      keyword("keyword %", "%"),
      keyword("keyword _", "_"),
      keyword("keyword backslash", "\\"),
      keyword("keyword quote", "'"),
      keyword("keyword nothing", "zzz-no-such-text"),
      {"device with backslash", [](Filter& f) { f.setDevice("back\\slash 50%"); }},
      {"two keywords",
       [](Filter& f) {
         f.addKeyWord("udp");
         f.addKeyWord("lab");
       }},
      {"keyword, priority and window",
       [now](Filter& f) {
         f.addKeyWord("80");
         f.setPriority(KIVO::IPS::SIG_PRIORITY_HIGH);
         f.setAfterTimestamp(now - 30 * kDay);
       }},
      {"keyword and device",
       [](Filter& f) {
         f.addKeyWord("8.8.8.77");
         f.setDevice("mirror of 8.8.8.77");
       }},
      {"keyword, action and before",
       [now](Filter& f) {
         f.addKeyWord("trojan");
         f.setAction("alert,drop");
         f.setBeforeTimestamp(now - 10);
       }},
      {"after an event and priorities",
       [](Filter& f) {
         f.setAfterEventId(3);
         f.setMultiPriority({KIVO::IPS::SIG_PRIORITY_HIGH, KIVO::IPS::SIG_PRIORITY_OTHER});
       }},
      {"addresses", [](Filter& f) { f.setSrcIp("8.8.8.77"); }},
  };
}

TEST_P(EventLogStatementsDBTest, EachStatementAnswersAsTheJoinedStatement) {
  const int stored = std::stoi(queryValue("SELECT count(*) FROM event"));
  const std::vector<std::pair<int, int>> pages = {{0, 0}, {0, 20}, {0, 3}, {3, 3}, {5, 4}};
  for (const LogCase& c : logCases(now_)) {
    Filter filter;
    c.build(filter);
    int joinedCount = -1;
    int count = -2;
    ASSERT_TRUE(reader_.countEventsJoined(filter, joinedCount)) << c.name;
    ASSERT_TRUE(reader_.countEvents(filter, count)) << c.name;
    EXPECT_EQ(count, joinedCount) << c.name;
    if (c.name != "keyword nothing") {
      EXPECT_GT(joinedCount, 0) << c.name << ": the case selects nothing on this store";
      EXPECT_LT(joinedCount, stored) << c.name << ": the case selects everything on this store";
    }
    for (const auto& [offset, limit] : pages) {
      Json::Value joined;
      Json::Value listed;
      ASSERT_TRUE(reader_.listEventsJoined(filter, offset, limit, joined)) << c.name;
      ASSERT_TRUE(reader_.listEvents(filter, offset, limit, listed)) << c.name;
      EXPECT_EQ(listed, joined) << c.name << " offset " << offset << " limit " << limit;
    }
    // The store holds a match for each column the case reads.
    Json::Value all;
    ASSERT_TRUE(reader_.listEventsJoined(filter, 0, 0, all));
    std::set<long long> cids;
    for (const Json::Value& event : all) cids.insert(event["cid"].asInt64());
    for (const LogEvent& e : store_) {
      if (e.matches.count(c.name) != 0) {
        EXPECT_EQ(cids.count(e.event.cid), 1u) << c.name << ": " << e.event.name;
      }
    }
    if (c.name == "keyword 80" || c.name == "keyword text") {
      EXPECT_EQ(cids.count(longCid_), 1u) << c.name << ": the long name";
    }
  }
}

// A store spanning more than a century (one event of 1899) is searched
// whole for the words that can only stand in the date, and still answers
// as the joined statement, the old event included.
TEST_P(EventLogStatementsDBTest, DateWordsOnAStoreSpanningMoreThanACentury) {
  queryValue(
      "INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch) SELECT 1, 2000102, 1, "
      "sig_class_id, 'ET OLD clock', timestamptz '1899-06-15 12:00:00+00', -2225102400 FROM sig_class WHERE "
      "sig_class_name = 'misc-activity'");
  for (const char* word : {"1899", "1999", "2000", "80"}) {
    Filter filter;
    filter.addKeyWord(word);
    int joinedCount = -1;
    int count = -2;
    ASSERT_TRUE(reader_.countEventsJoined(filter, joinedCount)) << word;
    ASSERT_TRUE(reader_.countEvents(filter, count)) << word;
    EXPECT_EQ(count, joinedCount) << word;
    EXPECT_GT(joinedCount, 0) << word;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, EventLogStatementsDBTest, ::testing::ValuesIn(kivozeb::test::kTestZones),
                         kivozeb::test::zoneTestName);

}  // namespace
