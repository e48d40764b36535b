// The dashboard's one-pass statements against the per-range statements they
// replace: for a table of range bounds, in several zones, on a store with
// events on and beside every bound, each range of the one-pass answer holds
// exactly the rows the single-range statement gives for that bound alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "db/db_cache.h"
#include "db/filter.h"
#include "tests/db/event_seed.h"

namespace {

using KIVO::IPS::DB;
using KIVO::IPS::DBCache;
using KIVO::IPS::DBEvent;
using KIVO::IPS::Filter;
using namespace kivozeb::test;
namespace Paths = KIVO::IPS::Paths;

constexpr long kDay = 86400;

// Rows as a multiset of their fields (the statements give them in no set
// order, except the class counts, whose order is checked apart).
std::multiset<std::string> rowSet(const Json::Value& rows) {
  std::multiset<std::string> set;
  for (const Json::Value& row : rows) {
    std::string text;
    for (const std::string& key : row.getMemberNames()) {
      text += key + "=" + row[key].asString() + ";";
    }
    set.insert(text);
  }
  return set;
}

// Events on and beside the bounds the table below uses, relative to `now`:
// every range has an event exactly on its bound (outside: the bound is
// exclusive) and one a second inside it; botnet and other names; a
// signature whose ruleset row gives another class and name; a generated
// copy; an event without its packet header; one whose class is not known.
std::vector<SeedEvent> edgeSeed(long now) {
  std::vector<SeedEvent> events;
  auto add = [&events](const char* name, const char* cls, long epoch, const char* src, const char* dst, int sid) {
    SeedEvent e{name, cls, 1, epoch, 0, 6, src, dst, 1000, 80, "", ""};
    e.sigSid = sid;
    events.push_back(e);
  };
  for (const long edge : {7 * kDay, 30 * kDay, 45 * kDay}) {
    add("ET WEB edge", "attempted-recon", now - edge, "1.1.1.1", "192.168.1.10", 2000001);
    add("ET WEB edge", "attempted-recon", now - edge + 1, "1.1.1.1", "192.168.1.10", 2000001);
    add("ET CNC edge", "trojan-activity", now - edge + 1, "192.168.1.10", "8.8.8.8", 2000002);
  }
  add("ET cnc lower", "trojan-activity", now - 3 * kDay, "192.168.1.11", "8.8.8.8", 2000002);
  add("ET SCAN", "misc-activity", now - 2 * kDay, "93.184.216.34", "10.0.0.2", 2000003);
  add("ET SCAN", "misc-activity", now - 40 * kDay, "93.184.216.34", "10.0.0.2", 2000003);
  add("ET POLICY ruleset", "policy-violation", now - 10 * kDay, "80.80.80.80", "10.0.0.4", 2000004);
  add("ET POLICY copy", "policy-violation", now - 20 * kDay, "9.9.9.9", "10.0.0.5", 4000001);
  add("LAN only", "not-suspicious", now - 60 * kDay, "192.168.1.2", "192.168.1.3", 2000005);
  add("GPL old", "misc-activity", now - 90 * kDay, "203.0.113.7", "192.168.1.5", 2000006);
  return events;
}

class DashboardOnePassDBTest : public EventStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    EventStoreTest::SetUp();
    enterZone(GetParam());
    now_ = static_cast<long>(::time(nullptr));
    DBEvent writer;
    ASSERT_TRUE(writer.connect());
    seed_ = edgeSeed(now_);
    writeSeed(writer, seed_, {});
    // The ruleset's signature 2000004 is now in another class under another
    // name; 4000001 is a generated copy; an event row without its packet
    // header; and one whose class id names no class.
    queryValue(
        "INSERT INTO signature (sig_sid, sig_rev, sig_class_id, sig_name, sig_action, sig_default_action) SELECT "
        "2000004, 1, sig_class_id, 'ET POLICY renamed', 'alert', 'alert' FROM sig_class WHERE sig_class_name = 'misc-activity'");
    queryValue(
        "INSERT INTO modified_signature (sig_sid, sig_rev, sig_class_id, sig_name, raw_sid, raw_rev, type, "
        "sig_action) SELECT 4000001, 1, sig_class_id, 'copy name', 2000004, 1, 1, 'drop' FROM sig_class WHERE sig_class_name = 'attempted-recon'");
    queryValue(
        "INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch) SELECT 1, 2000007, "
        "1, sig_class_id, 'ET no header', to_timestamp(" + std::to_string(now_ - kDay) + "), " +
        std::to_string(now_ - kDay) + " FROM sig_class WHERE sig_class_name = 'misc-activity'");
    queryValue(
        "INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch) VALUES (1, "
        "2000008, 1, 999999, 'ET CNC unknown class', to_timestamp(" + std::to_string(now_ - 2 * kDay) + "), " +
        std::to_string(now_ - 2 * kDay) + ")");
    queryValue(
        "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_proto) SELECT sid, cid, 134744072, 3232235786, 6 FROM "
        "event WHERE sig_sid = 2000008");
    ASSERT_TRUE(reader_.connect());
  }

  // The bound sets of the table: the dashboard's three ranges, bounds
  // exactly on event times, no bound, one range, and ranges out of order.
  std::vector<std::vector<long>> boundSets() const {
    const long first = now_ - 90 * kDay;
    return {
        {first - (now_ - first) / 10, now_ - 30 * kDay, now_ - 7 * kDay},
        {0, now_ - 30 * kDay, now_ - 7 * kDay},
        {now_ - 45 * kDay, now_ - 30 * kDay + 1, now_ - 7 * kDay - 1},
        {now_ - 7 * kDay},
        {0},
        {now_ - 7 * kDay, now_ - 45 * kDay, 0, now_},
    };
  }

  std::vector<SeedEvent> seed_;
  long now_ = 0;
  DB reader_;
};

TEST_P(DashboardOnePassDBTest, StatisticCountsEqualThePerRangeStatements) {
  using Single = bool (DB::*)(const Filter&, Json::Value&);
  using Field = Json::Value DB::RangeStatistics::*;
  const std::vector<std::tuple<const char*, Single, Field>> counts = {
      {"class", &DB::getClassNameCount, &DB::RangeStatistics::className},
      {"source", &DB::getSourceCount, &DB::RangeStatistics::source},
      {"destination", &DB::getDestinationCount, &DB::RangeStatistics::destination},
      {"botnet source", &DB::getBotnetSourceCount, &DB::RangeStatistics::botnetSource},
      {"botnet destination", &DB::getBotnetDestinationCount, &DB::RangeStatistics::botnetDestination},
  };
  for (const std::vector<long>& bounds : boundSets()) {
    std::vector<DB::RangeStatistics> onePass;
    std::vector<DB::RangeGroup> groups;
    ASSERT_TRUE(reader_.getStatisticCountsByRanges(bounds, onePass, groups));
    ASSERT_EQ(onePass.size(), bounds.size());
    for (const DB::RangeGroup& group : groups) {
      ASSERT_EQ(group.counts.size(), bounds.size());
    }
    for (size_t i = 0; i < bounds.size(); ++i) {
      Filter filter;
      filter.setAfterTimestamp(bounds[i]);
      for (const auto& [name, single, member] : counts) {
        Json::Value expected;
        ASSERT_TRUE((reader_.*single)(filter, expected));
        const Json::Value& got = onePass[i].*member;
        EXPECT_EQ(rowSet(got), rowSet(expected)) << name << " bound " << bounds[i] - now_;
        if (bounds[i] != now_) {
          EXPECT_FALSE(expected.empty()) << name << " bound " << bounds[i] - now_ << ": the case shows nothing";
        }
      }
      Json::Value single;
      ASSERT_TRUE(reader_.listEventsCount(filter, single));
      EXPECT_EQ(rowSet(DB::rangeRows(groups, i)), rowSet(single)) << "groups, bound " << bounds[i] - now_;
      // Class counts come smallest first, as the single statement orders them.
      long long previous = 0;
      for (const Json::Value& row : onePass[i].className) {
        const long long count = std::stoll(row["count"].asString());
        EXPECT_LE(previous, count);
        previous = count;
      }
    }
  }
}

TEST_P(DashboardOnePassDBTest, GroupCountsEqualThePerRangeStatement) {
  for (const std::vector<long>& bounds : boundSets()) {
    std::vector<Json::Value> onePass;
    ASSERT_TRUE(reader_.listEventsCountByRanges(bounds, onePass));
    ASSERT_EQ(onePass.size(), bounds.size());
    for (size_t i = 0; i < bounds.size(); ++i) {
      Filter filter;
      filter.setAfterTimestamp(bounds[i]);
      Json::Value expected;
      ASSERT_TRUE(reader_.listEventsCount(filter, expected));
      EXPECT_EQ(rowSet(onePass[i]), rowSet(expected)) << "bound " << bounds[i] - now_;
    }
  }
}

// Whole dashboard answers against the per-range calls they replace; the
// shown start and end times are left out (each call reads the clock).
Json::Value withoutTimes(Json::Value ranges) {
  for (const std::string& range : ranges.getMemberNames()) {
    ranges[range].removeMember("begin");
    ranges[range].removeMember("end");
    for (const std::string& key : ranges[range].getMemberNames()) {
      if (key != "class_name") {  // class counts keep their order
        Json::Value sorted(Json::arrayValue);
        for (const std::string& row : rowSet(ranges[range][key])) sorted.append(row);
        ranges[range][key] = sorted;
      }
    }
  }
  return ranges;
}

TEST_P(DashboardOnePassDBTest, DashboardAnswersEqualThePerRangeCalls) {
  root_.makeDir("/var/db/geoip-database");
  const std::string command =
      "perl '" + sourceDir() + "/tests/db/make_city_mmdb.pl' '" + root_.path(Paths::kGeoIpCityMmdb) + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  DBCache cache;
  Json::Value statistics;
  Json::Value map;
  Json::Value oldStatistics(Json::objectValue);
  Json::Value oldMap(Json::objectValue);
  // Each call reads the clock, and the store has events one second inside
  // a range's bound: the answers compare only when every call read the
  // same second, so a pass whose calls straddle a second is made again.
  for (int pass = 0; pass < 10; ++pass) {
    const time_t started = ::time(nullptr);
    statistics = Json::Value();
    map = Json::Value();
    ASSERT_TRUE(cache.getStatisticData(statistics));
    ASSERT_TRUE(cache.getMapData(map, Json::Value(Json::arrayValue)));
    for (const char* range : {"all_logs", "days30", "days7"}) {
      Json::Value& stats = oldStatistics[range] = Json::Value(Json::objectValue);
      ASSERT_TRUE(cache.getClassName(range, stats) && cache.getSource(range, stats) &&
                  cache.getDestination(range, stats) && cache.getBotnetSource(range, stats) &&
                  cache.getBotnetDestination(range, stats) && cache.getSourceCountry(range, stats));
      oldMap[range] = Json::Value();
      ASSERT_TRUE(cache.getLocation(range, oldMap[range]));
    }
    if (::time(nullptr) == started) break;
    ASSERT_LT(pass, 9) << "every pass straddled a second";
  }
  // Class counts of equal size may come in any order from the old statement.
  for (const char* range : {"all_logs", "days30", "days7"}) {
    for (Json::Value* answer : {&statistics, &oldStatistics}) {
      Json::Value& classes = (*answer)[range]["class_name"];
      std::multiset<std::string> set = rowSet(classes);
      classes = Json::Value(Json::arrayValue);
      for (const std::string& row : set) classes.append(row);
    }
  }
  EXPECT_EQ(withoutTimes(statistics), withoutTimes(oldStatistics));
  EXPECT_EQ(withoutTimes(map), withoutTimes(oldMap));
  EXPECT_FALSE(map["days7"]["location"].empty());
  EXPECT_FALSE(statistics["days30"]["country_src"].empty());
}

// The one-pass statements run with session settings of their own: the
// connection they ran on is left as it was, whether they succeed, fail or
// run inside a transaction of the caller.
class DashboardSessionDBTest : public EventStoreTest {
 protected:
  void SetUp() override {
    EventStoreTest::SetUp();
    now_ = static_cast<long>(::time(nullptr));
    DBEvent writer;
    ASSERT_TRUE(writer.connect());
    std::vector<SeedEvent> seed = edgeSeed(now_);
    writeSeed(writer, seed, {});
    ASSERT_TRUE(reader_.connect());
  }

  // The value of `setting` on the reader's own connection.
  std::string setting(const std::string& name) {
    KIVO::IPS::TextRows rows;
    EXPECT_TRUE(reader_.execCmd("SELECT current_setting('" + name + "') AS value", {"value"}, rows));
    return rows.rowCount == 1 ? rows.at(0, 0) : "";
  }

  // Both one-pass statements for the dashboard's three ranges.
  bool runBoth() {
    const std::vector<long> bounds = {0, now_ - 30 * kDay, now_ - 7 * kDay};
    std::vector<DB::RangeStatistics> counts;
    std::vector<DB::RangeGroup> groups;
    std::vector<DB::RangeGroup> mapGroups;
    return reader_.getStatisticCountsByRanges(bounds, counts, groups) &&
           reader_.groupCountsByRanges(bounds, mapGroups) && !groups.empty() && groups.size() == mapGroups.size();
  }

  long now_ = 0;
  DB reader_;
};

TEST_F(DashboardSessionDBTest, SettingsLastOneStatementAndNoTransactionIsLeftOpen) {
  ASSERT_TRUE(reader_.execCmd("SET work_mem = '2MB'"));
  ASSERT_TRUE(runBoth());
  EXPECT_EQ(setting("enable_sort"), "on");
  EXPECT_EQ(setting("work_mem"), "2MB");
  // Nothing of the statements' own transaction is pending: a ROLLBACK here
  // finds none to end, and a temporary table made now stays.
  ASSERT_TRUE(reader_.execCmd("CREATE TEMPORARY TABLE after_dashboard (x int)"));
  ASSERT_TRUE(reader_.execCmd("ROLLBACK"));
  EXPECT_EQ(setting("enable_sort"), "on");
  EXPECT_TRUE(reader_.execCmd("SELECT 1 FROM after_dashboard"));
}

TEST_F(DashboardSessionDBTest, CallersTransactionStaysOpenAndItsWorkStays) {
  ASSERT_TRUE(reader_.execCmd("BEGIN"));
  ASSERT_TRUE(reader_.execCmd("CREATE TEMPORARY TABLE in_callers_transaction (x int)"));
  ASSERT_TRUE(runBoth());
  EXPECT_EQ(setting("enable_sort"), "on");
  // Still the caller's transaction: its ROLLBACK removes the table.
  ASSERT_TRUE(reader_.execCmd("ROLLBACK"));
  KIVO::IPS::TextRows rows;
  ASSERT_TRUE(reader_.execCmd("SELECT count(*) AS n FROM pg_class WHERE relname = 'in_callers_transaction'", {"n"},
                              rows));
  ASSERT_EQ(rows.rowCount, 1u);
  EXPECT_EQ(rows.at(0, 0), "0");
}

TEST_F(DashboardSessionDBTest, FailedStatementLeavesTheConnectionUsable) {
  queryValue("ALTER TABLE iphdr RENAME TO iphdr_away");
  const std::vector<long> bounds = {0};
  std::vector<DB::RangeStatistics> counts;
  std::vector<DB::RangeGroup> groups;
  EXPECT_FALSE(reader_.getStatisticCountsByRanges(bounds, counts, groups));
  EXPECT_FALSE(reader_.groupCountsByRanges(bounds, groups));
  queryValue("ALTER TABLE iphdr_away RENAME TO iphdr");
  EXPECT_EQ(setting("enable_sort"), "on");
  EXPECT_TRUE(runBoth());
}

INSTANTIATE_TEST_SUITE_P(Zones, DashboardOnePassDBTest, ::testing::ValuesIn(kivozeb::test::kTestZones),
                         kivozeb::test::zoneTestName);

}  // namespace
