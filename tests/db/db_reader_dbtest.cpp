// The event reader on a seeded database: pages, single events, group
// counts, time buckets, top devices, back-fills, offsets, first time,
// clearing, export, and a database that is down.

#include "db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/db/event_seed.h"
#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"
#include "utils/time_utils.h"

namespace {

using KIVO::IPS::DB;
using KIVO::IPS::DBEvent;
using KIVO::IPS::Filter;
using KIVO::IPS::IPSDataBaseException;
using namespace kivozeb::test;

// The number comes back as text, so callers compare it with strings such as "0". The table name
// goes into the statement unquoted and must be a plain identifier.
std::string count(const std::string& table) { return queryValue("SELECT count(*) FROM " + table); }

// Events are written through writer_ and read through reader_, two separate connections, so a test
// sees only what really reached the database. seed_ keeps the written events, from which the tests
// compute their expected answers.
class DBReaderTest : public EventStoreTest {
 protected:
  void SetUp() override {
    EventStoreTest::SetUp();
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on a missing
    // connection.
    ASSERT_TRUE(writer_.connect());
    ASSERT_TRUE(reader_.connect());
  }
  void seed(const std::string& zone = "UTC") {
    // The zone is entered before the seed is built and written, so both steps run in the zone
    // under test.
    enterZone(zone);
    seed_ = varietySeed();
    // Writing also fills in the cid of each event in seed_, which the tests use afterwards to find
    // the rows.
    writeSeed(writer_, seed_, seedDevices());
  }
  DBEvent writer_;
  DB reader_;
  std::vector<SeedEvent> seed_;
};

// ---- Lists and single events ---------------------------------------------------

TEST_F(DBReaderTest, PagesCoverEveryEventNewestFirstInLocalTime) {
  // India is five and a half hours ahead of UTC, so code that handles only whole-hour offsets
  // would produce wrong timestamps here.
  enterZone("Asia/Kolkata");
  const long start = localToEpoch("2024-03-01 00:00:00");
  std::vector<SeedEvent> events;
  for (int i = 0; i < 45; ++i) {
    // Distinct times, written out of order.
    events.push_back({"event " + std::to_string(i), "misc-activity", 3, start + ((i * 7) % 45) * 3917, 0, 6,
                      "10.0.0.1", "10.0.0.2", 1000 + i, 80, "", ""});
  }
  writeSeed(writer_, events, {});
  std::map<long long, long> epochOf;
  for (const SeedEvent& e : events) {
    // Filled after writeSeed, because the events have no cid until they are written.
    epochOf[e.cid] = e.epoch;
  }

  std::vector<long long> seen;
  // The offsets 0, 20 and 40 yield pages of 20, 20 and 5 events. The last page must be short,
  // neither padded nor refused.
  for (int offset = 0; offset < 60; offset += 20) {
    Json::Value page;
    ASSERT_TRUE(reader_.listEvents(Filter(), offset, 20, page));
    EXPECT_EQ(page.size(), offset < 40 ? 20u : 5u);
    for (const Json::Value& event : page) {
      const long long cid = event["cid"].asInt64();
      seen.push_back(cid);
      // The expected text is made from the stored epoch, so this checks the reader's conversion to
      // local time and not just the stored column.
      EXPECT_EQ(event["timestamp"].asString(), epochToLocal(epochOf.at(cid)));
      EXPECT_EQ(event["timezone"].asString(), "Asia/Kolkata");
      EXPECT_EQ(event["ip_src"].asString(), "10.0.0.1");
      EXPECT_EQ(event["sig_class_name"].asString(), "misc-activity");
      EXPECT_EQ(event["sig_priority"].asInt(), 3);
      EXPECT_TRUE(event["sid"].isInt());
    }
  }
  ASSERT_EQ(seen.size(), 45u);
  // Together with the total above, this shows that no event appears on two pages and so none is
  // skipped.
  EXPECT_EQ(std::set<long long>(seen.begin(), seen.end()).size(), 45u);
  for (size_t i = 1; i < seen.size(); ++i) {
    // Strictly greater is right only because the times are distinct, and it also covers the step
    // from one page to the next.
    EXPECT_GT(epochOf.at(seen[i - 1]), epochOf.at(seen[i]));
  }
  Json::Value all;
  // A limit of 0 means no limit, not an empty page.
  ASSERT_TRUE(reader_.listEvents(Filter(), 0, 0, all));
  EXPECT_EQ(all.size(), 45u);
}

TEST_F(DBReaderTest, ListShowsDeviceNamesAndEmptyUnknowns) {
  seed();
  Json::Value events;
  ASSERT_TRUE(reader_.listEvents(Filter(), 0, 0, events));
  std::map<long long, Json::Value> byCid;
  for (const Json::Value& event : events) {
    // Indexed by cid because the list comes newest first and does not follow the order of seed_.
    byCid[event["cid"].asInt64()] = event;
  }
  for (const SeedEvent& e : seed_) {
    const Json::Value& event = byCid.at(e.cid);
    // An event whose MAC belongs to no device must still be listed, with an empty name, so the
    // device look-up must not drop rows.
    EXPECT_EQ(event["device_src"].asString(), seedDeviceName(e.macSrc));
    EXPECT_EQ(event["device_dst"].asString(), seedDeviceName(e.macDst));
    EXPECT_EQ(event["ip_dst"].asString(), e.dst);
    EXPECT_EQ(event["impact_flag"].asInt(), e.impact);
  }
}

TEST_F(DBReaderTest, ZoneThatCannotBeReadFailsTheList) {
  // An empty clock configuration names no time zone. The reader then fails instead of returning
  // times in a zone it had to assume.
  root_.writeFile(KIVO::IPS::Paths::kSysconfigClock, "");
  LogCapture log;
  Json::Value events = "untouched";
  EXPECT_FALSE(reader_.listEvents(Filter(), 0, 20, events));
  EXPECT_FALSE(reader_.getEvent(1, 1, events));
  // Neither failed call may touch its output, so the marker string set above survives both.
  EXPECT_EQ(events, Json::Value("untouched"));
  // One log entry for each of the two calls.
  EXPECT_EQ(log.count("Failed to get timezone with exception"), 2u);
}

TEST_F(DBReaderTest, UnknownEventLeavesTheOutputAlone) {
  seed();
  for (int cid : {0, -3, 999999, 2147483647}) {
    Json::Value event = "untouched";
    // A missing event is not an error: the call succeeds and leaves the output as it was. The
    // caller has to look at the output to learn whether an event was found.
    EXPECT_TRUE(reader_.getEvent(1, cid, event));
    EXPECT_EQ(event, Json::Value("untouched"));
  }
  int counted = -1;
  Filter none;
  // No event id can be above the largest int, so the filter matches nothing. The count still
  // succeeds and replaces the -1 with 0.
  none.setAfterEventId(2147483647);
  EXPECT_TRUE(reader_.countEvents(none, counted));
  EXPECT_EQ(counted, 0);
}

// Whatever the list answers, the counts answer too, however long the
// search: the event count is the number of listed events, and the grouped
// counts add up to it.
TEST_F(DBReaderTest, CountsAnswerEverySearchTheListAnswers) {
  seed();
  std::vector<std::string> numbers;
  for (int i = 0; i < 40; ++i) {
    // The words are the two-digit numbers 10 to 49. The cases take the first nine, the first
    // twelve or all forty, so searches of growing length are covered.
    numbers.push_back(std::to_string(10 + i));
  }
  const struct {
    const char* name;
    std::vector<std::string> keywords;
  } cases[] = {
      {"port", {"80"}},
      {"month", {"2024-05"}},
      {"address", {"192.168.1.10"}},
      {"text", {"cnc"}},
      {"nine numbers", std::vector<std::string>(numbers.begin(), numbers.begin() + 9)},
      {"twelve numbers", std::vector<std::string>(numbers.begin(), numbers.begin() + 12)},
      {"forty numbers", numbers},
      {"long word", {std::string(3000, 'x')}},
  };
  for (const auto& c : cases) {
    Filter filter;
    for (const std::string& word : c.keywords) {
      filter.addKeyWord(word);
    }
    // Every seeded event is later than this, so the bound adds a time condition to the statement
    // without narrowing the result.
    filter.setAfterTimestamp(1);
    Json::Value events;
    // Limit 0 lists all matches, which makes the array size the reference for the counts below.
    ASSERT_TRUE(reader_.listEvents(filter, 0, 0, events)) << c.name;
    int counted = -1;
    EXPECT_TRUE(reader_.countEvents(filter, counted)) << c.name;
    EXPECT_EQ(counted, static_cast<int>(events.size())) << c.name;
    Json::Value groups;
    EXPECT_TRUE(reader_.listEventsCount(filter, groups)) << c.name;
    int grouped = 0;
    for (const Json::Value& row : groups) {
      grouped += row["count"].asInt();
    }
    // Each event must fall into exactly one group. One lost or repeated by the joins behind the
    // grouping would change this sum.
    EXPECT_EQ(grouped, static_cast<int>(events.size())) << c.name;
    Json::Value buckets;
    // Only success is checked here; the bucket contents are compared in the distribution test.
    EXPECT_TRUE(reader_.getEventDistribution(filter, 3600, buckets)) << c.name;
  }
  // The cases are not empty searches: the port and the month find events.
  Filter port;
  port.addKeyWord("80");
  int found = 0;
  ASSERT_TRUE(reader_.countEvents(port, found));
  // Without this the comparisons above would also hold if each search found nothing.
  EXPECT_GT(found, 0);
}

// ---- Counts -------------------------------------------------------------------------

std::map<std::string, int> rowsToMap(const Json::Value& rows, const char* key) {
  std::map<std::string, int> counts;
  for (const Json::Value& row : rows) {
    // Read as text and then parsed, so it works whether the row holds the count as a JSON string
    // or a number. A key that appears twice keeps only its last count, so a split group shows up
    // as a wrong number.
    counts[row[key].asString()] = std::stoi(row["count"].asString());
  }
  return counts;
}

TEST_F(DBReaderTest, GroupCountsSplitBotnetEventsByName) {
  seed();
  std::map<std::string, int> src, dst, botSrc, botDst, classes;
  for (const SeedEvent& e : seed_) {
    const bool botnet = containsNoCase(e.name, "cnc");
    // The condition selects one of the two maps by reference, so each event is counted on exactly
    // one side. An event is a botnet event when its name contains "cnc" in upper or lower case.
    ++(botnet ? botSrc : src)[e.src];
    ++(botnet ? botDst : dst)[e.dst];
    // Classes are counted for all events, since the class count does not separate out the botnet
    // ones.
    ++classes[e.className];
  }
  Json::Value rows;
  ASSERT_TRUE(reader_.getSourceCount(Filter(), rows));
  EXPECT_EQ(rowsToMap(rows, "ip_src"), src);
  ASSERT_TRUE(reader_.getDestinationCount(Filter(), rows));
  EXPECT_EQ(rowsToMap(rows, "ip_dst"), dst);
  ASSERT_TRUE(reader_.getBotnetSourceCount(Filter(), rows));
  EXPECT_EQ(rowsToMap(rows, "ip_src"), botSrc);
  ASSERT_TRUE(reader_.getBotnetDestinationCount(Filter(), rows));
  EXPECT_EQ(rowsToMap(rows, "ip_dst"), botDst);
  ASSERT_TRUE(reader_.getClassNameCount(Filter(), rows));
  EXPECT_EQ(rowsToMap(rows, "sig_class_name"), classes);
  for (Json::ArrayIndex i = 1; i < rows.size(); ++i) {
    // rows still holds the class counts here, which must come smallest first.
    EXPECT_LE(std::stoi(rows[i - 1]["count"].asString()), std::stoi(rows[i]["count"].asString()));
  }
  // A time bound narrows every count.
  Filter late;
  // One second before the event's own time, so the event is included whether the bound itself
  // counts or not.
  late.setAfterTimestamp(seed_[5].epoch - 1);
  ASSERT_TRUE(reader_.getClassNameCount(late, rows));
  EXPECT_EQ(rowsToMap(rows, "sig_class_name"), (std::map<std::string, int>{{"trojan-activity", 1}, {"misc-activity", 2}}));
}

TEST_F(DBReaderTest, GroupedCountsTakeNamesFromSignatureThenCopyThenEvent) {
  seed();
  const std::string misc = queryValue("SELECT sig_class_id FROM sig_class WHERE sig_class_name = 'misc-activity'");
  const std::string trojan = queryValue("SELECT sig_class_id FROM sig_class WHERE sig_class_name = 'trojan-activity'");
  std::vector<SeedEvent> more = {
      {"event name A", "misc-activity", 3, localToEpoch("2024-07-01 10:00:00"), 0, 6, "1.2.3.4", "5.6.7.8", 1, 2, "", "", 300, 1},
      {"event name A", "misc-activity", 3, localToEpoch("2024-07-01 10:00:01"), 0, 6, "1.2.3.4", "5.6.7.8", 1, 2, "", "", 300, 1},
      {"event name B", "misc-activity", 3, localToEpoch("2024-07-01 10:00:02"), 0, 6, "1.2.3.4", "5.6.7.8", 1, 2, "", "", 4000300, 1},
      {"event name C", "misc-activity", 3, localToEpoch("2024-07-01 10:00:03"), 0, 6, "1.2.3.4", "5.6.7.8", 1, 2, "", "", 301, 1},
  };
  // The events carry their own names. Sid 300 gets a signature row below, 4000300 a
  // modified_signature row and 301 neither, which gives one case for each source of the name.
  writeSeed(writer_, more, {});
  queryValue("INSERT INTO signature (sig_sid, sig_rev, sig_name, sig_class_id, sig_action, sig_default_action) "
             "VALUES (300, 1, 'ruleset name', " + trojan + ", 'alert', 'alert')");
  queryValue("INSERT INTO modified_signature (sig_sid, sig_rev, sig_class_id, type, raw_sid, raw_rev, sig_name, "
             "sig_action) VALUES (4000300, 1, " + misc + ", 1, 300, 1, 'copy name', 'drop')");
  Filter filter;
  // Cuts off the earlier seed, leaving just the four events written above.
  filter.setAfterTimestamp(localToEpoch("2024-06-30 00:00:00"));
  Json::Value rows;
  ASSERT_TRUE(reader_.listEventsCount(filter, rows));
  std::map<std::string, std::pair<std::string, int>> byName;
  for (const Json::Value& row : rows) {
    EXPECT_EQ(row["ip_src"].asString(), "1.2.3.4");
    EXPECT_EQ(row["ip_dst"].asString(), "5.6.7.8");
    byName[row["sig_name"].asString()] = {row["sig_priority"].asString(), row["count"].asInt()};
  }
  // Priority follows the same source as the name. The sid 300 events were written with priority 3
  // but show 1, because their signature row belongs to the trojan class. Sid 301 keeps the event's
  // own name.
  EXPECT_EQ(byName, (std::map<std::string, std::pair<std::string, int>>{
                        {"ruleset name", {"1", 2}}, {"copy name", {"3", 1}}, {"event name C", {"3", 1}}}));
}

TEST_F(DBReaderTest, DistributionBucketsLocalTimeBySeverity) {
  for (const char* zone : {"UTC", "Asia/Taipei", "America/New_York"}) {
    // Each zone starts from a new database, so the classes are seeded and both connections opened
    // again before any event is written.
    recreateDatabase();
    seedClasses();
    ASSERT_TRUE(writer_.connect());
    ASSERT_TRUE(reader_.connect());
    seed(zone);
    // Eight hours, so three buckets make up a day. Hourly buckets would hide a missing offset, as
    // these zones differ from UTC by whole hours.
    const int width = 28800;
    const long tz = KIVO::IPS::Utils::getTimeZoneOffset();
    std::map<std::string, std::map<long, int>> expected;
    for (const SeedEvent& e : seed_) {
      const std::string severity = e.priority == 1 ? "high" : e.priority == 2 ? "medium" : "low";
      // Shifts the time to local, then rounds down to a multiple of the width. With an offset of
      // 28800, epoch 100000 becomes 128800 and falls in bucket 115200; with offset 0 it falls in
      // 86400.
      long bucket = (e.epoch + tz) / width * width;
      ++expected[severity][bucket];
    }
    Json::Value buckets;
    ASSERT_TRUE(reader_.getEventDistribution(Filter(), width, buckets));
    for (const char* severity : {"high", "medium", "low"}) {
      ASSERT_TRUE(buckets[severity].isArray()) << severity;
      std::map<long, int> got;
      long previous = 0;
      for (const Json::Value& bucket : buckets[severity]) {
        const long begin = std::stol(bucket["date_begin"].asString());
        // Buckets must come in time order within each severity.
        EXPECT_GE(begin, previous);
        previous = begin;
        got[begin] = std::stoi(bucket["count"].asString());
      }
      // A severity without events makes an empty map here, which matches an empty array from the
      // reader.
      EXPECT_EQ(got, expected[severity]) << zone << " " << severity;
    }
  }
  queryValue("TRUNCATE event, iphdr, tcphdr, udphdr, icmphdr, data");
  Json::Value empty;
  ASSERT_TRUE(reader_.getEventDistribution(Filter(), 3600, empty));
  // All three severities must be present as empty arrays even with no events, so a consumer can
  // loop over them without checking first.
  for (const char* severity : {"high", "medium", "low"}) {
    EXPECT_TRUE(empty[severity].isArray());
    EXPECT_EQ(empty[severity].size(), 0u);
  }
}

TEST_F(DBReaderTest, TopDevicesCountBothSidesLargestFirst) {
  seed();
  // A MAC without a device row is not listed.
  queryValue("UPDATE event SET mac_src = 'ee:ee:ee:ee:ee:ee' WHERE cid = " + std::to_string(seed_[6].cid));
  Filter high;
  high.setPriority(KIVO::IPS::SIG_PRIORITY_HIGH);
  std::vector<std::pair<int, std::string>> top = reader_.getTopDevice(high, 0);
  // Each pair is the count and then the device name. The limit 0 again means all devices.
  EXPECT_EQ(top, (std::vector<std::pair<int, std::string>>{{1, "Kitchen 50%"}}));

  Filter low;
  // Despite its name, this filter selects high and medium priority, the same events the loop below
  // keeps with priority up to 2.
  low.setMultiPriority({KIVO::IPS::SIG_PRIORITY_HIGH, KIVO::IPS::SIG_PRIORITY_MEDIUM});
  top = reader_.getTopDevice(low, 0);
  std::map<std::string, int> got;
  for (size_t i = 0; i < top.size(); ++i) {
    got[top[i].second] = top[i].first;
    if (i > 0) {
      EXPECT_GE(top[i - 1].first, top[i].first);
    }
  }
  std::map<std::string, int> highOrMedium;
  for (const SeedEvent& e : seed_) {
    if (e.priority > 2) continue;
    for (const std::string& mac : {e.macSrc, e.macDst}) {
      // Source and destination each add one, so an event between two known devices counts for
      // both. A MAC without a device name adds nothing.
      if (!seedDeviceName(mac).empty()) ++highOrMedium[seedDeviceName(mac)];
    }
  }
  EXPECT_EQ(got, highOrMedium);
  // A limit above 0 cuts the list to that many devices.
  EXPECT_EQ(reader_.getTopDevice(low, 1).size(), 1u);
  // Without a priority condition the statement cannot name sig_priority.
  EXPECT_THROW(reader_.getTopDevice(Filter(), 0), IPSDataBaseException);
}

// ---- Back-fills -----------------------------------------------------------------------

TEST_F(DBReaderTest, MacsAreFilledOnceAndOnlyWithValidAddresses) {
  seed();
  const SeedEvent& blank = seed_[1];  // no MACs
  const SeedEvent& set = seed_[0];    // source MAC set
  const std::string where = " WHERE cid = " + std::to_string(blank.cid);
  EXPECT_FALSE(reader_.updateEventMac(1, blank.cid, "aa:bb", ""));
  // The text would set a second column if it were pasted into the statement. The address check
  // refuses it just like the short address before.
  EXPECT_FALSE(reader_.updateEventMac(1, blank.cid, "x', mac_dst = 'y", ""));
  EXPECT_EQ(queryValue("SELECT mac_src FROM event" + where), "");
  EXPECT_TRUE(reader_.updateEventMac(1, blank.cid, "AA:BB:CC:DD:EE:0F", ""));
  // The address was given in upper case and is stored in lower case.
  EXPECT_EQ(queryValue("SELECT mac_src FROM event" + where), "aa:bb:cc:dd:ee:0f");
  // This succeeds although the source is already set and stays unchanged. True therefore means the
  // statement ran, not that a row was altered.
  EXPECT_TRUE(reader_.updateEventMac(1, blank.cid, "11:11:11:11:11:11", "22:22:22:22:22:22"));
  EXPECT_EQ(queryValue("SELECT mac_src FROM event" + where), "aa:bb:cc:dd:ee:0f");
  EXPECT_TRUE(reader_.updateEventMac(1, set.cid, "11:11:11:11:11:11", "22:22:22:22:22:22"));
  // The destination was empty and stays empty: once an event has its source MAC, a later call does
  // not add the other side.
  EXPECT_EQ(queryValue("SELECT mac_dst FROM event WHERE cid = " + std::to_string(set.cid)), "");
}

TEST_F(DBReaderTest, SignatureNameIsStoredAsGiven) {
  seed();
  // Would vanish or change if text from one of the names below ran as SQL.
  queryValue("CREATE TABLE canary (x int); INSERT INTO canary VALUES (42)");
  for (const std::string name : {"it's", "trailing\\", "\\'", "'; DROP TABLE device; --", "50% \\_"}) {
    reader_.updateEventSigName(1, seed_[0].cid, name);
    // The name must come back byte for byte, with no escape character added or lost.
    EXPECT_EQ(queryValue("SELECT sig_name FROM event WHERE cid = " + std::to_string(seed_[0].cid)), name);
  }
  EXPECT_THROW(reader_.updateEventSigName(1, seed_[0].cid, std::string(2000, 'x')), IPSDataBaseException);
  // The byte C3 opens a two-byte UTF-8 character, but "(" cannot continue it. The invalid text is
  // refused instead of being stored changed.
  EXPECT_THROW(reader_.updateEventSigName(1, seed_[0].cid, "caf\xc3("), IPSDataBaseException);
  EXPECT_EQ(queryValue("SELECT x FROM canary"), "42");
  EXPECT_EQ(count("device"), "3");
}

// ---- Positions and numbers ---------------------------------------------------------------

TEST_F(DBReaderTest, OffsetIsThePositionInTheNewestFirstList) {
  seed();
  unsigned long long offset = 99;
  // 0 is the success result; the position itself goes into the first argument. The newest event is
  // at position 0.
  EXPECT_EQ(reader_.getEventOffsetByDescTime(offset, seed_.back().cid), 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(reader_.getEventOffsetByDescTime(offset, seed_.front().cid), 0);
  // The oldest event stands last, so its position is one less than the number of events.
  EXPECT_EQ(offset, seed_.size() - 1);
  LogCapture log;
  offset = 99;
  // 1 means that no event has this cid, and the offset keeps its old value. A database failure is
  // reported differently, as -1.
  EXPECT_EQ(reader_.getEventOffsetByDescTime(offset, 424242), 1);
  EXPECT_EQ(reader_.getEventOffsetByDescTime(offset, -1), 1);
  EXPECT_EQ(offset, 99u);
  EXPECT_TRUE(log.contains("The query result is empty for cid 424242."));
  int last = 0;
  EXPECT_TRUE(reader_.getLastEventId(last));
  EXPECT_EQ(last, seed_.back().cid);
}

TEST_F(DBReaderTest, FirstTimestampIsTheEarliestInstantInEveryZone) {
  for (const char* zone : kTestZones) {
    enterZone(zone);
    DB reader;  // a session in the zone
    ASSERT_TRUE(reader.connect());
    long first = 77;
    LogCapture log;
    EXPECT_FALSE(reader.getFirstTimestamp(first)) << zone;
    // An empty table returns false but still sets the output to 0. When the database is down the
    // output stays unchanged, as the last test shows.
    EXPECT_EQ(first, 0) << zone;
    EXPECT_TRUE(log.contains("The fisrt timestamp is not exist"));
    std::vector<SeedEvent> events = varietySeed();
    writeSeed(writer_, events, {});
    ASSERT_TRUE(reader.getFirstTimestamp(first)) << zone;
    EXPECT_EQ(first, events.front().epoch) << zone;
    // The next zone begins by expecting an empty table, so the events of this one have to go.
    ASSERT_TRUE(reader.clearEvent());
  }
}

// ---- Maintenance ------------------------------------------------------------------------

TEST_F(DBReaderTest, ClearEmptiesEveryTableAndRestartsNumbers) {
  seed();
  ASSERT_TRUE(reader_.clearEvent());
  for (const char* table : {"event", "iphdr", "tcphdr", "udphdr", "icmphdr", "data"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
  // The first insert after clearing must answer 1 again, so clearing restarts the numbering as
  // well as removing the rows.
  EXPECT_EQ(writer_.insertEvent(eventRecord(1, "misc-activity", "2024-01-01 00:00:00"), 0), 1);
  EXPECT_TRUE(reader_.vacuum());
}

TEST_F(DBReaderTest, ExportWritesTheEventTableAsCsv) {
  seed();
  const std::string folder = root_.path("/volume1/share");
  root_.makeDir("/volume1/share");
  // The database server writes the file under its own account, so the folder must be writable for
  // users other than the one running the test.
  chmod(folder.c_str(), 0777);
  const std::string path = folder + "/events.csv";
  // A planted link is replaced, never followed.
  root_.writeFile("/etc/precious", "keep");
  ASSERT_EQ(symlink(root_.path("/etc/precious").c_str(), path.c_str()), 0);
  ASSERT_TRUE(reader_.exportEvent(path));
  // The server's output must not have gone through the link into the file behind it.
  EXPECT_EQ(root_.readFile("/etc/precious"), "keep");
  std::ifstream in(path);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "sid,cid,sig_sid,sig_rev,sig_class_id,sig_name,timestamp,ts_epoch,impact_flag,mac_src,mac_dst");
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  // One line per event after the header. This holds as long as no seeded name contains a line
  // break.
  EXPECT_EQ(lines, seed_.size());
  // Written by the server, left to this process: nobody else may change it.
  struct stat info = {};
  // lstat looks at the path itself. stat would follow a link and could report a regular file where
  // a link is still in place.
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask also covers the setuid, setgid and sticky bits, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, geteuid());
}

TEST_F(DBReaderTest, ExportFailuresAreOrdinary) {
  LogCapture log;
  // A path this long is refused while the statement is being built, as the log message shows, so
  // nothing depends on the server's answer.
  EXPECT_FALSE(reader_.exportEvent("/" + std::string(1100, 'p')));
  EXPECT_TRUE(log.contains("Failed to construct query for exporting event"));
  EXPECT_FALSE(reader_.exportEvent(root_.path("/no/such/folder/events.csv")));
  // A quote in the path reaches the server as data.
  const std::string folder = root_.path("/it's");
  root_.makeDir("/it's");
  chmod(folder.c_str(), 0777);
  // Both the folder and the file name contain a quote. Unescaped, either one would end the string
  // in the statement early.
  EXPECT_TRUE(reader_.exportEvent(folder + "/e'v.csv"));
  // A failed export must not leave the marker that asks for a database reset, since a bad path
  // says nothing about the state of the database.
  EXPECT_FALSE(root_.exists(KIVO::IPS::Paths::kResetDatabaseMarker));
}

// ---- Database down ------------------------------------------------------------------------

TEST_F(DBReaderTest, DatabaseDownGivesEachFailureResult) {
  // connect() is not called on this object, and the values set below act as markers for outputs
  // that must not change.
  DB down;
  Filter filter;
  int number = 5;
  long time = 5;
  unsigned long long offset = 5;
  Json::Value out = "untouched";
  EXPECT_FALSE(down.countEvents(filter, number));
  EXPECT_FALSE(down.listEvents(filter, 0, 20, out));
  EXPECT_FALSE(down.listEventsCount(filter, out));
  EXPECT_FALSE(down.getEvent(1, 1, out));
  EXPECT_FALSE(down.getEventDistribution(filter, 3600, out));
  EXPECT_FALSE(down.getSourceCount(filter, out));
  EXPECT_FALSE(down.getBotnetDestinationCount(filter, out));
  EXPECT_FALSE(down.getClassNameCount(filter, out));
  EXPECT_FALSE(down.updateEventMac(1, 1, "", ""));
  // -1 is reserved for a failed query, so a caller can tell it from the 1 that an unknown cid
  // gives.
  EXPECT_EQ(down.getEventOffsetByDescTime(offset, 1), -1);
  EXPECT_FALSE(down.getLastEventId(number));
  EXPECT_FALSE(down.getFirstTimestamp(time));
  EXPECT_FALSE(down.vacuum());
  EXPECT_FALSE(down.clearEvent());
  EXPECT_FALSE(down.exportEvent(root_.path("/e.csv")));
  // These two calls have no failure value of their own to return, so they throw. Callers need a
  // try block here, while the calls above only need their result checked.
  EXPECT_THROW(down.getTopDevice(filter, 0), IPSDataBaseException);
  EXPECT_THROW(down.updateEventSigName(1, 1, "x"), IPSDataBaseException);
  // On failure each output keeps what the caller put in. That includes the first timestamp, which
  // an empty table would have set to 0.
  EXPECT_EQ(number, 5);
  EXPECT_EQ(time, 5);
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(out, Json::Value("untouched"));
}

}  // namespace
