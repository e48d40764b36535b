// Dashboard statistics, map data and trends on a seeded database, with a
// City location database written by the test, in several zones: windows
// measured in event time, labels in local time, merged map entries, the
// legacy database through its seam, and optional location data.

#include "db/db_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "db/geo_lookup.h"
#include "tests/db/event_seed.h"
#include "tests/support/log_capture.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace {

using KIVO::IPS::DBCache;
using KIVO::IPS::DBEvent;
using namespace kivozeb::test;
namespace Paths = KIVO::IPS::Paths;

constexpr long kDay = 86400;
constexpr long kHour = 3600;

struct Place {
  std::string country;  // "" when the test database has none
  bool located;         // has coordinates
  // Meaningful only when `located` is true; the zeros stored otherwise do not stand for the point
  // 0, 0.
  double lat, lng;
};

// What the test database written by make_city_mmdb.pl holds.
const std::map<std::string, Place>& places() {
  static const std::map<std::string, Place> known = {
      {"8.8.8.8", {"United States", true, 37.751, -97.822}},
      {"93.184.216.34", {"United States", true, 42.15, -70.8228}},
      {"1.1.1.1", {"Australia", true, -33.494, 143.2104}},
      {"203.0.113.7", {"C\xc3\xb4te d'Ivoire", true, 7.54, -5.5471}},
      {"9.9.9.9", {"Switzerland", false, 0, 0}},
      {"80.80.80.80", {"", true, 52.5, 13.4}},
  };
  return known;
}

bool isPrivate(const std::string& ip) {
  return ip.rfind("10.", 0) == 0 || ip.rfind("192.168.", 0) == 0 || ip.rfind("172.16.", 0) == 0;
}

// The address the dashboard places a row at: source, else destination,
// else none.
std::string placedAddress(const SeedEvent& e) {
  if (!isPrivate(e.src)) return e.src;
  if (!isPrivate(e.dst)) return e.dst;
  return "";
}

// Events relative to `now`: names, classes, addresses and ages chosen so
// that each range, botnet split, country and map rule has a case.
std::vector<SeedEvent> dashboardSeed(long now) {
  // Ages sit an hour on either side of the seven-day limit, and an hour inside and a day outside
  // the thirty-day one, so the time a test takes cannot move an event across. The list runs from
  // newest to oldest, and the statistics test relies on its last entry being the first event. "ET
  // cnc old" is in lower case so that the botnet match has to ignore case.
  auto at = [now](long age) { return now - age; };
  std::vector<SeedEvent> events = {
      {"ET CNC beacon", "trojan-activity", 1, at(1 * kHour), 32, 6, "192.168.1.10", "8.8.8.8", 50000, 443, "", ""},
      {"ET WEB attack", "attempted-recon", 2, at(2 * kDay), 0, 6, "1.1.1.1", "192.168.1.10", 1234, 80, "", ""},
      {"ET WEB attack", "attempted-recon", 2, at(3 * kDay), 0, 6, "1.1.1.1", "192.168.1.10", 1234, 80, "", ""},
      {"GPL command completed", "misc-activity", 3, at(6 * kDay + 23 * kHour), 0, 6, "203.0.113.7", "192.168.1.5",
       99, 21, "", ""},
      {"ET SCAN", "not-suspicious", 4, at(7 * kDay + kHour), 0, 17, "93.184.216.34", "10.0.0.2", 53, 5353, "", ""},
      {"ET SCAN", "not-suspicious", 4, at(20 * kDay), 0, 17, "10.0.0.3", "9.9.9.9", 53, 5353, "", ""},
      {"ET POLICY", "policy-violation", 2, at(29 * kDay + 23 * kHour), 0, 6, "80.80.80.80", "10.0.0.4", 1, 2, "",
       ""},
      {"ET cnc old", "trojan-activity", 1, at(31 * kDay), 32, 1, "5.5.5.5", "192.168.1.7", 0, 0, "", ""},
      {"LAN only", "misc-activity", 3, at(100 * kDay), 0, 6, "192.168.1.2", "192.168.1.3", 1, 2, "", ""},
  };
  // The same signature name under another revision, at the same address.
  events[2].sigRev = 2;
  return events;
}

class DBCacheTest : public EventStoreTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the writer connects to the database that it prepares.
    EventStoreTest::SetUp();
    ASSERT_TRUE(writer_.connect());
  }
  void TearDown() override {
    // The opener is set for the whole process, and a test may install one that refers to its own
    // local variables. It is taken out here so that no later test calls into variables that are
    // gone.
    KIVO::IPS::Geo::setLegacyCityDbOpener(nullptr);
    EventStoreTest::TearDown();
  }
  void writeCityDatabase() {
    root_.makeDir("/var/db/geoip-database");
    const std::string command =
        "perl '" + sourceDir() + "/tests/db/make_city_mmdb.pl' '" + root_.path(Paths::kGeoIpCityMmdb) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void seed(const std::string& zone) {
    enterZone(zone);
    // Read once and kept, because the ages of the seed and the windows of inRange() must be
    // measured from the same moment.
    now_ = static_cast<long>(::time(nullptr));
    seed_ = dashboardSeed(now_);
    writeSeed(writer_, seed_, {});
  }
  // Events of the range, by the window measured in event time.
  std::vector<SeedEvent> inRange(const std::string& range) const {
    // A window of 0 stands for no limit and is what "all_logs" gets.
    const long window = range == "days7" ? 7 * kDay : range == "days30" ? 30 * kDay : 0;
    std::vector<SeedEvent> selected;
    for (const SeedEvent& e : seed_) {
      // Strictly later than the start: an event exactly on the window's start is outside, the same
      // rule that the bucket-edge test checks.
      if (window == 0 || e.epoch > now_ - window) selected.push_back(e);
    }
    return selected;
  }
  DBEvent writer_;
  std::vector<SeedEvent> seed_;
  long now_ = 0;
};

std::map<std::string, long long> countsOf(const Json::Value& list, const char* key) {
  std::map<std::string, long long> counts;
  for (const Json::Value& item : list) {
    EXPECT_TRUE(item["count"].isIntegral());
    // If a key is listed twice, the later count replaces the earlier one. Rows that should have
    // been merged therefore show up as a count that is too small, instead of being quietly added
    // together here.
    counts[item[key].asString()] = item["count"].asInt64();
  }
  return counts;
}

// ---- Statistics ---------------------------------------------------------------

class DBCacheZoneTest : public DBCacheTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DBCacheZoneTest, StatisticsCountEachRangeInEventTime) {
  writeCityDatabase();
  seed(GetParam());
  DBCache cache;
  Json::Value out;
  ASSERT_TRUE(cache.getStatisticData(out));
  // jsoncpp returns member names in sorted order, so comparing the whole list catches a member too
  // many as well as one too few.
  EXPECT_EQ(out.getMemberNames(), (std::vector<std::string>{"all_logs", "days30", "days7"}));
  for (const std::string range : {"all_logs", "days30", "days7"}) {
    const Json::Value& stats = out[range];
    EXPECT_EQ(stats.getMemberNames(), (std::vector<std::string>{"begin", "botnet_ip_dst", "botnet_ip_src", "class_name",
                                                                 "country_src", "end", "ip_dst", "ip_src"}))
        << range;
    // The expected figures are worked out again from the seed, without any SQL, so an error in the
    // queries cannot hide in the expectation.
    std::map<std::string, long long> classes, src, dst, botSrc, botDst, countries;
    for (const SeedEvent& e : inRange(range)) {
      ++classes[e.className];
      const bool botnet = containsNoCase(e.name, "cnc");
      // An event whose name contains "cnc" goes to the botnet figures and not to the plain ones,
      // so the two pairs of lists split the events between them.
      ++(botnet ? botSrc : src)[e.src];
      ++(botnet ? botDst : dst)[e.dst];
      const std::string ip = placedAddress(e);
      if (!ip.empty() && places().count(ip) != 0 && !places().at(ip).country.empty()) {
        ++countries[places().at(ip).country];
      }
    }
    EXPECT_EQ(countsOf(stats["class_name"], "sig_class_name"), classes) << range;
    EXPECT_EQ(countsOf(stats["ip_src"], "ip_src"), src) << range;
    EXPECT_EQ(countsOf(stats["ip_dst"], "ip_dst"), dst) << range;
    EXPECT_EQ(countsOf(stats["botnet_ip_src"], "ip_src"), botSrc) << range;
    EXPECT_EQ(countsOf(stats["botnet_ip_dst"], "ip_dst"), botDst) << range;
    EXPECT_EQ(countsOf(stats["country_src"], "country_src"), countries) << range;
    std::string previous;
    for (const Json::Value& item : stats["country_src"]) {
      // Strictly ascending, which demands both the order and that no country appears twice. Since
      // `previous` starts empty, an entry with an empty country name fails as well.
      EXPECT_LT(previous, item["country_src"].asString());
      previous = item["country_src"].asString();
    }
    // The start is shown once, in local time.
    long shownBegin = 0;
    ASSERT_EQ(KIVO::IPS::Utils::strToDate(stats["begin"].asString(), shownBegin), 0);
    if (range != "all_logs") {
      const long window = range == "days7" ? 7 * kDay : 30 * kDay;
      // The cache reads the clock itself, somewhat later than seed() did; the five seconds allow
      // for that.
      EXPECT_NEAR(shownBegin, now_ - window, 5) << range << " " << stats["begin"].asString();
    } else {
      const long first = seed_.back().epoch;
      // All logs start a tenth of the span before the first event. The oldest event is 100 days
      // old, so the range begins 10 days earlier, about 110 days ago.
      EXPECT_NEAR(shownBegin, first - (now_ - first) / 10, 5);
    }
    long shownEnd = 0;
    ASSERT_EQ(KIVO::IPS::Utils::strToDate(stats["end"].asString(), shownEnd), 0);
    EXPECT_NEAR(shownEnd, now_, 5);
  }
}

TEST_P(DBCacheZoneTest, TrendsBucketTheLastSevenDaysInLocalTime) {
  seed(GetParam());
  DBCache cache;
  Json::Value out;
  ASSERT_TRUE(cache.getTrendsData(out));
  const Json::Value& trends = out["trends"];
  // Seven days are 21 buckets of eight hours. Because the buckets are aligned to the local clock
  // and not to the window, the window can touch one more.
  ASSERT_TRUE(trends.size() == 21 || trends.size() == 22) << trends.size();
  const long tz = KIVO::IPS::Utils::getTimeZoneOffset();
  std::map<long, std::map<std::string, unsigned long long>> expected;
  unsigned long long expectedTotal = 0;
  long firstBegin = 0;
  ASSERT_EQ(KIVO::IPS::Utils::strToDate(trends[0]["begin"].asString(), firstBegin), 0);
  for (const SeedEvent& e : seed_) {
    if (e.epoch <= firstBegin) continue;  // the first bucket's start is outside
    // Shifts to local time, rounds down to eight hours and shifts back, so buckets start at 00:00,
    // 08:00 and 16:00 local time. With an offset of 28800, epoch 1000000 becomes 1028800, rounds
    // down to 1008000 and gives 979200, which is 16:00 local.
    const long key = (e.epoch + tz) / 28800 * 28800 - tz;
    // Priority 1 is high and 2 is medium; 3 and 4 both fall under low.
    ++expected[key][e.priority == 1 ? "high" : e.priority == 2 ? "medium" : "low"];
    ++expectedTotal;
  }
  // The first bucket holds the window's start and is counted whole.
  EXPECT_LE(firstBegin, now_ - 7 * kDay);
  // Together with the line before, this pins the first bucket to the one that contains the
  // window's start, less than one bucket length back.
  EXPECT_GT(firstBegin, now_ - 7 * kDay - 28800);
  EXPECT_EQ(out["begin"].asString(), trends[0]["begin"].asString());
  unsigned long long total = 0;
  for (Json::ArrayIndex i = 0; i < trends.size(); ++i) {
    const Json::Value& bucket = trends[i];
    long begin = 0;
    long end = 0;
    ASSERT_EQ(KIVO::IPS::Utils::strToDate(bucket["begin"].asString(), begin), 0);
    ASSERT_EQ(KIVO::IPS::Utils::strToDate(bucket["end"].asString(), end), 0);
    EXPECT_EQ(begin, firstBegin + static_cast<long>(i) * 28800) << i;
    EXPECT_EQ(end, begin + 28800) << i;
    for (const char* severity : {"low", "medium", "high"}) {
      // operator[] adds a zero for a bucket or severity without events, so empty buckets are
      // compared with 0 and not skipped.
      EXPECT_EQ(bucket[severity].asUInt64(), expected[begin][severity]) << i << " " << severity;
    }
    EXPECT_EQ(bucket["total"].asUInt64(),
              bucket["low"].asUInt64() + bucket["medium"].asUInt64() + bucket["high"].asUInt64());
    total += bucket["total"].asUInt64();
  }
  // Four events of the seed lie in the last seven days, a fifth an hour
  // before: it counts when the aligned first bucket reaches back to it.
  EXPECT_EQ(total, expectedTotal);
  // Guards against both totals being wrongly small in the same way: the equality above would also
  // hold if nothing had been counted at all.
  EXPECT_GE(total, 4u);
}

// One event on every bucket edge of the trend, of every priority in turn:
// the edge that starts the first bucket lies at or before the seven-day
// window's start, so it is in neither figure, and the trend adds up to the
// dashboard's seven-day count.
TEST_P(DBCacheZoneTest, TrendTotalIsTheSevenDayCountWithEventsOnBucketEdges) {
  enterZone(GetParam());
  constexpr long kBucket = 28800;
  long now = static_cast<long>(::time(nullptr));
  long tz = KIVO::IPS::Utils::getTimeZoneOffset();
  // Keep the window's start clear of a bucket edge while the test runs.
  if ((now - 7 * kDay + tz) % kBucket > kBucket - 10) {
    ::sleep(11);
    // Time and offset are read again because the first edge is computed from them. Waiting 11
    // seconds carries the window's start over the edge: a remainder of 28795 becomes 6 in the next
    // bucket, far from the following edge.
    now = static_cast<long>(::time(nullptr));
    tz = KIVO::IPS::Utils::getTimeZoneOffset();
  }
  // The bucket edge at or before the window's start, by the same shift, round down and shift back
  // as in the trend test above.
  const long firstEdge = (now - 7 * kDay + tz) / kBucket * kBucket - tz;
  const struct {
    const char* className;
    int priority;
  } classes[] = {{"trojan-activity", 1}, {"attempted-recon", 2}, {"misc-activity", 3}, {"not-suspicious", 4}};
  std::vector<SeedEvent> events;
  // This makes 22 events, i from 0 to 21: the first edge is at most now minus seven days, so 21
  // buckets later is still not past now, while 22 buckets later is. The four classes take turns,
  // so every priority lands on some edge.
  for (long edge = firstEdge, i = 0; edge <= now; edge += kBucket, ++i) {
    const auto& c = classes[i % 4];
    events.push_back({"edge " + std::to_string(i), c.className, c.priority, edge, 0, 6, "8.8.8.8", "10.0.0.1", 1, 2,
                      "", ""});
  }
  ASSERT_GE(events.size(), 21u);
  writeSeed(writer_, events, {});

  DBCache cache;
  Json::Value trend;
  ASSERT_TRUE(cache.getTrendsData(trend));
  Json::Value stats;
  ASSERT_TRUE(cache.getStatisticData(stats));
  unsigned long long sevenDays = 0;
  for (const Json::Value& item : stats["days7"]["class_name"]) {
    sevenDays += item["count"].asUInt64();
  }
  // Of the 22 events, the one on the first edge is left out. That holds even when the edge
  // coincides with the window's start, because the start itself is outside.
  EXPECT_EQ(sevenDays, events.size() - 1);
  const Json::Value& buckets = trend["trends"];
  ASSERT_GE(buckets.size(), 21u);
  unsigned long long total = 0;
  for (Json::ArrayIndex i = 0; i < buckets.size(); ++i) {
    long begin = 0;
    ASSERT_EQ(KIVO::IPS::Utils::strToDate(buckets[i]["begin"].asString(), begin), 0);
    EXPECT_EQ(begin, firstEdge + static_cast<long>(i) * kBucket) << i;
    // Every bucket after the first holds the event on its start.
    EXPECT_EQ(buckets[i]["total"].asUInt64(), i == 0 ? 0u : 1u) << i << " " << buckets[i].toStyledString();
    total += buckets[i]["total"].asUInt64();
  }
  EXPECT_EQ(total, sevenDays);
}

INSTANTIATE_TEST_SUITE_P(Zones, DBCacheZoneTest, ::testing::ValuesIn(kivozeb::test::kTestZones),
                         kivozeb::test::zoneTestName);

TEST_F(DBCacheTest, NoEventsStartsAllLogsAtZeroWithEmptyCounts) {
  writeCityDatabase();
  enterZone("Asia/Taipei");
  DBCache cache;
  Json::Value out;
  ASSERT_TRUE(cache.getStatisticData(out));
  // Without events the range starts at epoch 0, which a clock eight hours ahead of UTC shows as
  // 08:00.
  EXPECT_EQ(out["all_logs"]["begin"].asString(), "1970-01-01 08:00:00");
  for (const std::string range : {"all_logs", "days30", "days7"}) {
    for (const char* key : {"class_name", "ip_src", "ip_dst", "botnet_ip_src", "botnet_ip_dst", "country_src"}) {
      // The lists have to be present as empty arrays and not null, so that a reader of the reply
      // can walk them without a special case.
      EXPECT_TRUE(out[range][key].isArray()) << range << key;
      EXPECT_EQ(out[range][key].size(), 0u) << range << key;
    }
  }
}

// The router's zone and the database session's zone differ: the range of
// all logs still starts a tenth of the span before the first event, and
// recent events are all counted.
TEST_F(DBCacheTest, AllLogsStartsBeforeTheFirstEventWhateverTheSessionZone) {
  const struct {
    const char* router;
    const char* session;
  } cases[] = {{"America/New_York", "UTC"},
               {"UTC", "Asia/Taipei"},
               {"Asia/Kolkata", "America/New_York"},
               {"Europe/Berlin", "Asia/Kolkata"}};
  for (const auto& c : cases) {
    // The cases share one database, so the events of the previous zone pair have to go before new
    // ones are written.
    queryValue("TRUNCATE event, iphdr, tcphdr, udphdr, icmphdr, data");
    enterZone(c.router);
    // libpq reads PGTZ when it connects, so it must be set before the cache is built. The writer
    // connected in SetUp() and is not affected, so the events are written by a session whose zone
    // was not chosen here.
    setenv("PGTZ", c.session, 1);
    const long now = static_cast<long>(::time(nullptr));
    std::vector<SeedEvent> events = {
        {"first", "misc-activity", 3, now - 3600, 0, 6, "8.8.8.8", "10.0.0.1", 1, 2, "", ""},
        {"second", "trojan-activity", 1, now - 1800, 0, 6, "8.8.8.8", "10.0.0.1", 1, 2, "", ""},
        {"third", "misc-activity", 3, now - 60, 0, 17, "1.1.1.1", "10.0.0.1", 1, 2, "", ""},
    };
    writeSeed(writer_, events, {});
    DBCache cache;  // its session in the other zone
    Json::Value out;
    ASSERT_TRUE(cache.getClassName("all_logs", out)) << c.router;
    long begin = 0;
    ASSERT_EQ(KIVO::IPS::Utils::strToDate(out["begin"].asString(), begin), 0);
    const long first = now - 3600;
    // The span is 3600 seconds, so the range has to start 360 seconds before the first event. A
    // mix-up of the two zones would be off by hours and could not pass the five-second tolerance.
    EXPECT_NEAR(begin, first - (now - first) / 10, 5) << c.router << " / " << c.session << " " << out["begin"];
    EXPECT_EQ(countsOf(out["class_name"], "sig_class_name"),
              (std::map<std::string, long long>{{"misc-activity", 2}, {"trojan-activity", 1}}))
        << c.router << " / " << c.session;
  }
}

// A router whose clock read 1970 until it reached a time server stores
// events from before 1970 (in zones east of UTC, 1970-01-01 local is before
// the epoch) or just after it: "all_logs" then starts before 1970 and still
// holds every event, in the statistics, the class counts and the map.
TEST_F(DBCacheTest, AllLogsHoldsEventsFromBefore1970) {
  writeCityDatabase();
  const struct {
    const char* zone;
    const char* first;
  } cases[] = {{"Asia/Taipei", "1970-01-01 00:05:00"},
               {"America/New_York", "1969-07-20 20:17:00"},
               {"America/New_York", "1970-01-01 00:05:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.first);
    queryValue("TRUNCATE event, iphdr, tcphdr, udphdr, icmphdr, data");
    enterZone(c.zone);
    // 00:05 on 1970-01-01 in Taipei is 300 - 28800 = -28500, before the epoch; in New York it is
    // 300 + 18000 = 18300, after it. Both signs are therefore covered for the first event.
    const long first = localToEpoch(c.first);
    std::vector<SeedEvent> events = {
        {"early", "trojan-activity", 1, first, 0, 6, "8.8.8.8", "10.0.0.1", 1, 2, "", ""},
        {"late", "misc-activity", 3, localToEpoch("2025-07-31 12:00:00"), 0, 17, "1.1.1.1", "10.0.0.1", 1, 2, "",
         ""},
    };
    writeSeed(writer_, events, {});
    const long now = static_cast<long>(::time(nullptr));
    // For 18300 the tenth of the span is still several years, so the start is negative in every
    // case, even where the first event is not.
    const long expectedBegin = first - (now - first) / 10;
    const std::map<std::string, long long> classes = {{"misc-activity", 1}, {"trojan-activity", 1}};
    const auto expectBegin = [&](const Json::Value& range) {
      long begin = 0;
      ASSERT_EQ(KIVO::IPS::Utils::strToDate(range["begin"].asString(), begin), 0) << range["begin"];
      EXPECT_NEAR(begin, expectedBegin, 5) << range["begin"];
    };

    DBCache cache;
    std::string beginText;
    long begin = 0;
    ASSERT_TRUE(cache.transTvTimestamp("all_logs", beginText, begin));
    EXPECT_NEAR(begin, expectedBegin, 5);
    EXPECT_LT(begin, 0);
    long fromText = 0;
    ASSERT_EQ(KIVO::IPS::Utils::strToDate(beginText, fromText), 0);
    // Exact and without tolerance: text and number come from the same call, so the text must
    // translate back to the very same second, also for negative times.
    EXPECT_EQ(fromText, begin) << beginText;

    Json::Value stats;
    ASSERT_TRUE(cache.getStatisticData(stats));
    expectBegin(stats["all_logs"]);
    EXPECT_EQ(countsOf(stats["all_logs"]["class_name"], "sig_class_name"), classes);
    EXPECT_EQ(countsOf(stats["all_logs"]["ip_src"], "ip_src"),
              (std::map<std::string, long long>{{"1.1.1.1", 1}, {"8.8.8.8", 1}}));
    EXPECT_EQ(countsOf(stats["all_logs"]["country_src"], "country_src"),
              (std::map<std::string, long long>{{"Australia", 1}, {"United States", 1}}));

    Json::Value byClass;
    ASSERT_TRUE(cache.getClassName("all_logs", byClass));
    expectBegin(byClass);
    EXPECT_EQ(countsOf(byClass["class_name"], "sig_class_name"), classes);

    Json::Value map;
    Json::Value ranges(Json::arrayValue);
    ranges.append("all_logs");
    ASSERT_TRUE(cache.getMapData(map, ranges));
    expectBegin(map["all_logs"]);
    // Two events at two different public addresses give two entries, so the early one is not lost
    // from the map either.
    EXPECT_EQ(map["all_logs"]["location"].size(), 2u);
  }
}

TEST_F(DBCacheTest, ClassWithoutNameIsReportedAsOthers) {
  queryValue("INSERT INTO sig_class (sig_class_name, sig_priority) VALUES ('', 3)");
  enterZone("UTC");
  std::vector<SeedEvent> events = {{"x", "", 3, static_cast<long>(::time(nullptr)) - 60, 0, 6, "8.8.8.8",
                                    "10.0.0.1", 1, 2, "", ""}};
  writeSeed(writer_, events, {});
  DBCache cache;
  Json::Value out;
  ASSERT_TRUE(cache.getClassName("days7", out));
  EXPECT_EQ(out["class_name"][0]["sig_class_name"].asString(), "others");
  EXPECT_EQ(out["class_name"][0]["count"].asInt64(), 1);
}

// The dashboard's session settings are sent one statement at a time: a
// text holding two statements is refused whole, and the dashboard would
// run with the server's defaults (machine-code compilation included).
TEST_F(DBCacheTest, SessionSettingsTakeEffect) {
  // The settings are sent while the cache is constructed, so the capture has to be in place before
  // it.
  LogCapture log;
  DBCache cache;
  EXPECT_FALSE(log.contains("Failed to set the dashboard's session settings"));
  EXPECT_FALSE(log.contains("Failed to exec pq command"));
}

TEST_F(DBCacheTest, UnknownWindowIsRefused) {
  DBCache cache;
  LogCapture log;
  // Recognisable values, so that a refused call which still wrote to either out parameter would be
  // noticed.
  std::string text = "untouched";
  long begin = 7;
  EXPECT_FALSE(cache.transTvTimestamp("days1", text, begin));
  EXPECT_FALSE(cache.transTvTimestamp("", text, begin));
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(begin, 7);
  EXPECT_TRUE(log.contains("Not supported time interval: days1"));
  Json::Value out;
  // Range names are matched exactly: "DAYS7" is refused like any unknown name, and the refusal
  // reaches the caller as false.
  EXPECT_FALSE(cache.getSource("DAYS7", out));
  EXPECT_TRUE(log.contains("Failed to translate timestamp"));
}

// ---- Map -------------------------------------------------------------------------

TEST_F(DBCacheTest, MapMergesPerSignatureAndPlaceAndSkipsWhatCannotBePlaced) {
  writeCityDatabase();
  seed("Europe/Berlin");
  DBCache cache;
  LogCapture log;
  Json::Value out;
  Json::Value ranges(Json::arrayValue);
  ranges.append("days30");
  ASSERT_TRUE(cache.getMapData(out, ranges));
  EXPECT_EQ(out.getMemberNames(), std::vector<std::string>{"days30"});
  const Json::Value& location = out["days30"]["location"];

  std::map<std::string, Json::Value> bySignature;
  for (const Json::Value& entry : location) {
    EXPECT_TRUE(entry["lat"].isDouble());
    EXPECT_TRUE(entry["encode"].isBool());
    // Signature and address together form the key. If the two revisions came back as separate
    // entries, one would replace the other here and the count below would be 1 instead of 2.
    bySignature[entry["signature"].asString() + "@" + entry["ip_src"].asString()] = entry;
  }
  // Two revisions of one signature at one address: one entry, counts added.
  ASSERT_EQ(bySignature.count("ET WEB attack@1.1.1.1"), 1u);
  EXPECT_EQ(bySignature["ET WEB attack@1.1.1.1"]["count"].asInt64(), 2);
  EXPECT_EQ(bySignature["ET WEB attack@1.1.1.1"]["country"].asString(), "Australia");
  EXPECT_DOUBLE_EQ(bySignature["ET WEB attack@1.1.1.1"]["lat"].asDouble(), -33.494);
  EXPECT_DOUBLE_EQ(bySignature["ET WEB attack@1.1.1.1"]["lng"].asDouble(), 143.2104);
  EXPECT_EQ(bySignature["ET WEB attack@1.1.1.1"]["priority"].asString(), "2");
  // A private source is placed at its destination, still under "ip_src".
  ASSERT_EQ(bySignature.count("ET CNC beacon@8.8.8.8"), 1u);
  EXPECT_EQ(bySignature["ET CNC beacon@8.8.8.8"]["country"].asString(), "United States");
  // "command completed" travels Base64-encoded.
  const std::string encoded = KIVO::IPS::Utils::encode64("GPL command completed");
  ASSERT_EQ(bySignature.count(encoded + "@203.0.113.7"), 1u);
  EXPECT_TRUE(bySignature[encoded + "@203.0.113.7"]["encode"].asBool());
  EXPECT_EQ(bySignature[encoded + "@203.0.113.7"]["country"].asString(), "C\xc3\xb4te d'Ivoire");
  EXPECT_FALSE(bySignature["ET WEB attack@1.1.1.1"]["encode"].asBool());
  // No location (9.9.9.9), no country (80.80.80.80): skipped. Older than
  // the window (5.5.5.5, LAN only): absent. 93.184.216.34 is 7 days old.
  EXPECT_EQ(bySignature.size(), 4u);
  // One line for the call, not one per row.
  EXPECT_EQ(log.count("Map locations: used source ip for 5 rows, destination ip for 2, skipped 0 (both "
                      "source/destination is private ip), 2 without location data, 0 lookup errors"),
            1u);
}

TEST_F(DBCacheTest, MapRangesAreKnownOnesOnce) {
  writeCityDatabase();
  seed("UTC");
  DBCache cache;
  LogCapture log;
  Json::Value out;
  Json::Value ranges(Json::arrayValue);
  ranges.append("days7");
  ranges.append("days7");
  ranges.append("bogus");
  ASSERT_TRUE(cache.getMapData(out, ranges));
  EXPECT_EQ(out.getMemberNames(), std::vector<std::string>{"days7"});
  // A name that is not known is logged and skipped without failing the call, and a range asked for
  // twice appears once.
  EXPECT_EQ(log.count("Unknown date range value"), 1u);
  EXPECT_EQ(out["days7"]["location"].size(), 3u);  // 8.8.8.8, 1.1.1.1, 203.0.113.7
  // An empty array, a null and a value that is not an array all mean that no particular range was
  // asked for, and all of them give every range.
  for (const Json::Value& none : {Json::Value(Json::arrayValue), Json::Value(), Json::Value("days7")}) {
    ASSERT_TRUE(cache.getMapData(out, none));
    EXPECT_EQ(out.getMemberNames(), (std::vector<std::string>{"all_logs", "days30", "days7"}));
  }
}

TEST_F(DBCacheTest, MissingLocationDatabaseLeavesOnlyLocationsEmpty) {
  seed("Asia/Kolkata");
  DBCache cache;
  LogCapture log;
  Json::Value out;
  ASSERT_TRUE(cache.getStatisticData(out));
  // One line for three ranges: the location database is opened once per call and not once per
  // range. The map call below adds one more, which makes 2.
  EXPECT_EQ(log.count("Failed to open geoip db"), 1u);
  for (const std::string range : {"all_logs", "days30", "days7"}) {
    EXPECT_TRUE(out[range]["country_src"].isArray());
    EXPECT_EQ(out[range]["country_src"].size(), 0u);
    // The figures that need no location must still be filled, so the failure stays confined to the
    // countries.
    EXPECT_GT(out[range]["class_name"].size(), 0u);
  }
  ASSERT_TRUE(cache.getMapData(out, Json::Value(Json::arrayValue)));
  EXPECT_EQ(log.count("Failed to open geoip db"), 2u);
  for (const std::string range : {"all_logs", "days30", "days7"}) {
    EXPECT_EQ(out[range]["location"].size(), 0u);
    EXPECT_FALSE(out[range]["begin"].asString().empty());
  }
  // An unreadable file is no better than a missing one.
  root_.writeFile(Paths::kGeoIpCityMmdb, "not a database");
  Json::Value country;
  ASSERT_TRUE(cache.getSourceCountry("days30", country));
  EXPECT_EQ(country["country_src"].size(), 0u);
}

// A legacy City database answering from a table.
class TableCityDb : public KIVO::IPS::Geo::LegacyCityDb {
 public:
  bool lookup(const std::string& ip, KIVO::IPS::Geo::Location& out) override {
    const auto found = places().find(ip);
    // Fails for an address without coordinates but succeeds for one without a country name. In the
    // second case the name is returned empty, and this is where the legacy path and the City
    // database differ for 80.80.80.80.
    if (found == places().end() || !found->second.located) return false;
    out = {found->second.country, found->second.lat, found->second.lng};
    return true;
  }
};

TEST_F(DBCacheTest, ModelsMarkedInMapConfUseTheLegacyDatabase) {
  writeCityDatabase();
  seed("UTC");
  std::vector<std::string> opened;
  std::string openedPath;
  // Both captured variables belong to this test, which is why TearDown() has to remove the opener.
  // `opened` is emptied for each case, while `openedPath` keeps the last path for the check at the
  // end.
  KIVO::IPS::Geo::setLegacyCityDbOpener([&opened, &openedPath](const std::string& path) {
    opened.push_back(path);
    openedPath = path;
    return std::make_unique<TableCityDb>();
  });
  // The value of "unique" is the key looked up in the map configuration, so the two files must use
  // the same model name.
  root_.writeFile(Paths::kRouterInfo, "unique=kivo_model_x\n");
  const struct {
    const char* value;
    bool legacy;
  } cases[] = {{"1", true}, {"01", true}, {"yes", false}, {"0", false}};
  // The value acts like a number: "01" counts as 1 and selects the legacy database, while "yes"
  // and "0" leave the City database in use.
  for (const auto& c : cases) {
    // Written before the cache of this round is built and asked, so that each round works with its
    // own setting.
    root_.writeFile(Paths::kMapConf, std::string("kivo_model_x=") + c.value + "\n");
    opened.clear();
    DBCache cache;
    Json::Value out;
    Json::Value ranges(Json::arrayValue);
    ranges.append("days30");
    ASSERT_TRUE(cache.getMapData(out, ranges));
    EXPECT_EQ(!opened.empty(), c.legacy) << c.value;
    std::map<std::string, long long> counts;
    for (const Json::Value& entry : out["days30"]["location"]) {
      counts[entry["ip_src"].asString()] += entry["count"].asInt64();
    }
    // The legacy table places 80.80.80.80 (it has coordinates, no country
    // name); the City database skips it.
    EXPECT_EQ(counts.count("80.80.80.80"), c.legacy ? 1u : 0u) << c.value;
    // The address is complete in both databases, so its two events are placed whichever one is in
    // use; only the incomplete entry may differ.
    EXPECT_EQ(counts["1.1.1.1"], 2) << c.value;
  }
  EXPECT_EQ(openedPath, root_.path(Paths::kGeoIpCityDat));
}

TEST(LegacyCityDbTest, CountryEditionFromDebianHoldsNoCityRecord) {
  const std::string path = "/usr/share/GeoIP/GeoIP.dat";
  // The file belongs to the machine and not to the test data, so its absence skips the test
  // instead of failing it.
  if (access(path.c_str(), R_OK) != 0) {
    GTEST_SKIP() << path << " is absent (Debian package geoip-database)";
  }
  std::unique_ptr<KIVO::IPS::Geo::LegacyCityDb> db = KIVO::IPS::Geo::openLegacyCityDb(path);
  ASSERT_NE(db, nullptr);
  KIVO::IPS::Geo::Location location;
  // The file opens, but it is a country edition. The lookup must report no location rather than
  // read its records as if they were city records.
  EXPECT_FALSE(db->lookup("8.8.8.8", location));
  EXPECT_EQ(KIVO::IPS::Geo::openLegacyCityDb("/nonexistent/GeoLiteCity.dat"), nullptr);
}

// ---- Database down -------------------------------------------------------------------

TEST_F(DBCacheTest, DatabaseDownFailsEveryFigureWithoutACrash) {
  writeCityDatabase();
  const std::string port = std::getenv("PGPORT") != nullptr ? std::getenv("PGPORT") : "";
  setenv("PGPORT", "1", 1);
  LogCapture log;
  // The connection is made in the constructor, so the wrong port has to be in place for this one
  // statement and is put back right after it. The constructor logs the failure and still leaves an
  // object that can be asked.
  DBCache cache;
  setenv("PGPORT", port.c_str(), 1);
  EXPECT_TRUE(log.contains("Failed to connect db"));
  Json::Value out;
  // Each call has to return false. Returning true with empty lists would look like a quiet network
  // instead of a database that is down.
  EXPECT_FALSE(cache.getStatisticData(out));
  EXPECT_FALSE(cache.getMapData(out, Json::Value(Json::arrayValue)));
  EXPECT_FALSE(cache.getTrendsData(out));
  EXPECT_TRUE(log.contains("Failed to get first timestamp"));
}

}  // namespace
