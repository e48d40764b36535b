/*
 * Checks conversions between local time text and UNIX seconds, the start of a look-back window,
 * the IPv4 and MAC text helpers, and the zone name and GMT text read from system files. The C
 * library's zone is process-wide, so tests that depend on local time hold a ZoneGuard, and zone
 * tables make one per row, which puts the old zone back before the next row. LogCapture tells a
 * malformed address from a failed call, since both give 0. ScratchRoot supplies the files that the
 * zone lookups read. Calls made to fail are cleared in the fixture's TearDown.
 */
#include "utils/time_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/platform_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"

namespace {

using namespace KIVO::IPS::Utils;
using KIVO::IPS::IPSSystemException;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

// POSIX zone strings count hours west of Greenwich, so the minus sign means eight hours east.
constexpr char kEastNoDst[] = "UTC-8";  // UTC+8 all year
// One hour east in winter, with daylight saving from the last Sunday of March (02:00 by default)
// to the last Sunday of October at 03:00. The rule is spelled out, so no zone database is needed.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kUtc[] = "UTC0";

constexpr long kDay = 86400;
constexpr long kWinterMidnightUtc = 1705276800;  // 2024-01-15 00:00:00 UTC
constexpr long kSummerMidnightUtc = 1721001600;  // 2024-07-15 00:00:00 UTC

// Sets the process's time zone for one test and restores the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* previous = std::getenv("TZ")) {
      hadPrevious_ = true;
      // Copied before setenv, which may invalidate the pointer that getenv returned.
      previous_ = previous;
    }
    setenv("TZ", zone, 1);
    // Makes the C library take up the new value now; localtime_r, for one, need not look at TZ by
    // itself.
    tzset();
  }
  ~ZoneGuard() {
    if (hadPrevious_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      // A variable that was unset must be unset again: an empty TZ would select UTC instead of the
      // system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Keeps an unset TZ apart from one that was set to an empty text.
  bool hadPrevious_ = false;
  std::string previous_;
};

class TimeUtilsTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a failure armed in one test cannot reach the next.
  void TearDown() override {
    kivo::platform::testing::resetFailures();
  }
};

// The two March rows lie one second apart in UNIX time, while their texts jump from 01:59:59 to
// 03:00:00, because the hour between does not exist on that day.
TEST_F(TimeUtilsTest, LocalTextAndUnixTimeConvertBothWays) {
  const struct {
    const char* zone;
    const char* text;
    long time;
  } cases[] = {
      {kUtc, "1970-01-01 00:00:00", 0},
      {kUtc, "2024-01-15 00:00:00", kWinterMidnightUtc},
      {kEastNoDst, "2024-01-15 08:00:00", kWinterMidnightUtc},
      {kEastNoDst, "2024-07-15 08:00:00", kSummerMidnightUtc},
      {kCentralEurope, "2024-01-15 01:00:00", kWinterMidnightUtc},
      // Summer text: daylight saving applies, so local 02:00 is 00:00 UTC.
      {kCentralEurope, "2024-07-15 02:00:00", kSummerMidnightUtc},
      {kCentralEurope, "2024-03-31 01:59:59", 1711846799},  // last second of winter time
      {kCentralEurope, "2024-03-31 03:00:00", 1711846800},  // first second of summer time
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    // A value no row expects: starting from 0 would hide a missing write in the 1970 row.
    long parsed = -12345;
    EXPECT_EQ(strToDate(c.text, parsed), 0) << c.zone << " " << c.text;
    EXPECT_EQ(parsed, c.time) << c.zone << " " << c.text;
    // Formats the expected time rather than the parsed one, so each direction is judged by itself.
    EXPECT_EQ(dateToStr(c.time), c.text) << c.zone;
  }
}

TEST_F(TimeUtilsTest, CustomFormatsApply) {
  ZoneGuard zone(kUtc);
  long parsed = 0;
  // A format without a time of day must give midnight, not leave the hours undefined.
  EXPECT_EQ(strToDate("%d/%m/%Y", "15/01/2024", parsed), 0);
  EXPECT_EQ(parsed, kWinterMidnightUtc);
  EXPECT_EQ(dateToStr("%Y%m%d-%H", kWinterMidnightUtc + 3 * 3600), "20240115-03");
  EXPECT_EQ(dateToStr("", kWinterMidnightUtc), "");
}

TEST_F(TimeUtilsTest, UnparsableTextLeavesTimeUnchanged) {
  ZoneGuard zone(kUtc);
  for (const char* text : {"", "yesterday", "2024/01/15 00:00:00", "15-01-2024"}) {
    LogCapture log;
    // The marker must survive: a caller that set a default keeps it when parsing fails.
    long parsed = 777;
    EXPECT_EQ(strToDate(text, parsed), -1) << text;
    EXPECT_EQ(parsed, 777) << text;
    EXPECT_TRUE(log.contains(std::string("Failed to parse [") + text + "]")) << text;
  }
}

TEST_F(TimeUtilsTest, NowTimestampIsCurrentLocalTime) {
  ZoneGuard zone(kCentralEurope);
  // The text holds whole seconds, so reading the clock before and after gives inclusive bounds for
  // it.
  const long before = static_cast<long>(time(nullptr));
  const std::string now = getNowTimestamp();
  const long after = static_cast<long>(time(nullptr));
  long parsed = 0;
  ASSERT_EQ(strToDate(now, parsed), 0) << now;
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
  EXPECT_EQ(getNowTimestamp("%Y"), dateToStr("%Y", after));
}

// The offset is in seconds east of UTC and leaves daylight saving out. In July, Central Europe
// still gives 3600 although its clocks are 7200 ahead, and EST5EDT gives -18000 (-5 * 3600)
// although its clocks are at -14400.
TEST_F(TimeUtilsTest, ZoneOffsetIsStandardOffsetAllYear) {
  const struct {
    const char* zone;
    long at;
    long offset;
  } cases[] = {
      {kUtc, kWinterMidnightUtc, 0},
      {kEastNoDst, kWinterMidnightUtc, 28800},
      {kEastNoDst, kSummerMidnightUtc, 28800},
      {kCentralEurope, kWinterMidnightUtc, 3600},
      {kCentralEurope, kSummerMidnightUtc, 3600},
      {"EST5EDT,M3.2.0,M11.1.0", kSummerMidnightUtc, -18000},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(getTimeZoneOffset(c.at), c.offset) << c.zone << " at " << c.at;
  }
  // The loop's guards are gone by now, so the call without a time needs its own zone. It must give
  // 3600 whatever the season in which the test runs.
  ZoneGuard zone(kCentralEurope);
  EXPECT_EQ(getTimeZoneOffset(), 3600);
}

TEST_F(TimeUtilsTest, BeginTimestampIsExactWindowOfUnixTime) {
  const struct {
    const char* zone;
    long now;
    unsigned int days;
  } cases[] = {
      {kUtc, kWinterMidnightUtc, 7},
      {kEastNoDst, kWinterMidnightUtc, 1},
      {kEastNoDst, kSummerMidnightUtc, 7},
      {kCentralEurope, kWinterMidnightUtc, 7},
      {kCentralEurope, kSummerMidnightUtc, 7},
      {kCentralEurope, kSummerMidnightUtc, 0},
      {kCentralEurope, kSummerMidnightUtc, 30},
      // Too large for a 32-bit product of days and seconds.
      {kEastNoDst, kSummerMidnightUtc, 100000},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    // The zone has no part in the expected value. For 100000 days the span is 8640000000 seconds
    // and the begin is 1721001600 - 8640000000 = -6918998400, before 1970, so the arithmetic has
    // to be signed and 64 bits wide. Zero days gives the given time itself.
    EXPECT_EQ(TimestampUtils::getBeginTimestamp(c.days, c.now), c.now - static_cast<long>(c.days) * kDay)
        << c.zone << " days " << c.days;
  }
}

TEST_F(TimeUtilsTest, BeginTimestampAcrossDaylightSavingKeepsSecondsNotWallClock) {
  // Events are stored as UNIX seconds, so a seven-day window that spans a
  // clock change starts an hour off the current wall-clock time of day.
  const struct {
    const char* zone;
    const char* now;
    unsigned int days;
    const char* begin;
  } cases[] = {
      {kCentralEurope, "2024-04-01 12:00:00", 7, "2024-03-25 11:00:00"},
      {kCentralEurope, "2024-10-28 12:00:00", 7, "2024-10-21 13:00:00"},
      {kCentralEurope, "2024-07-15 12:00:00", 7, "2024-07-08 12:00:00"},
      {kEastNoDst, "2024-01-15 12:00:00", 1, "2024-01-14 12:00:00"},
      {kEastNoDst, "2024-04-01 12:00:00", 7, "2024-03-25 12:00:00"},
  };
  // First row traced: 12:00 on 1 April is 10:00 UTC in summer time, and 10:00 UTC seven days
  // earlier is 11:00 in winter time. In October the shift goes the other way, to 13:00.
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    long now = 0;
    // Stops here on failure, as the window would otherwise be counted from 0.
    ASSERT_EQ(strToDate(c.now, now), 0);
    const long begin = TimestampUtils::getBeginTimestamp(c.days, now);
    EXPECT_EQ(now - begin, static_cast<long>(c.days) * kDay) << c.zone << " " << c.now;
    EXPECT_EQ(dateToStr(begin), c.begin) << c.zone << " " << c.now;
  }
}

TEST_F(TimeUtilsTest, BeginTimestampEndsNowInEveryZone) {
  for (const char* zoneName : {kUtc, kEastNoDst, kCentralEurope}) {
    ZoneGuard zone(zoneName);
    const long before = static_cast<long>(time(nullptr));
    // Without a time argument the current time is used. That follows kNowEnv when it is set, so
    // the bounds hold only while the variable is unset.
    const long begin = TimestampUtils::getBeginTimestamp(7);
    const long after = static_cast<long>(time(nullptr));
    EXPECT_GE(begin, before - 7 * kDay) << zoneName;
    EXPECT_LE(begin, after - 7 * kDay) << zoneName;
  }
}

TEST_F(TimeUtilsTest, IPv4IntegerFormRoundTrips) {
  const struct {
    std::string text;
    unsigned long value;
  } cases[] = {
      {"192.168.1.1", 192ul * 16777216 + 168 * 65536 + 1 * 256 + 1},
      {"255.255.255.255", 4294967295ul},
      {"0.0.0.1", 1},
      {"10.0.0.0", 167772160},
      {"1.2.3.4", 16909060},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv4ToInt(c.text), c.value) << c.text;
    EXPECT_EQ(intToIPv4(c.value), c.text) << c.value;
  }
  EXPECT_EQ(intToIPv4(0), "");
}

TEST_F(TimeUtilsTest, IPv4ToIntReadsPartsWithoutRangeCheck) {
  const struct {
    std::string text;
    unsigned long value;
    bool logsFormat;
  } cases[] = {
      {"1.2.3.300", 1ul * 16777216 + 2 * 65536 + 3 * 256 + 300, false},
      {"1.2.3", 0, true},
      {"", 0, true},
      {"1.2.3.4.5", 0, true},
      {"1.2..4", 1ul * 16777216 + 2 * 65536 + 4, false},
      {" 1.2.3.4x", 16909060, false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(ipv4ToInt(c.text), c.value) << "[" << c.text << "]";
    EXPECT_EQ(log.contains("Wrong IPv4 format: " + c.text), c.logsFormat) << "[" << c.text << "]";
  }
}

TEST_F(TimeUtilsTest, IPv4ToIntGivesZeroWhenListCallsFail) {
  for (const std::string function : {"KLIBCSzListAlloc", "KLIBCStrSep"}) {
    LogCapture log;
    // Arms a failure of the named platform call; the conversion must log that name with the error
    // code and fall back to 0.
    kivo::platform::testing::failCall(function);
    EXPECT_EQ(ipv4ToInt("1.2.3.4"), 0u) << function;
    EXPECT_TRUE(log.contains(function + " failed [0x7F00")) << function;
  }
  // Nothing was reset after the loop, so a right value here shows that the armed failures were
  // used up.
  EXPECT_EQ(ipv4ToInt("1.2.3.4"), 16909060u);
}

TEST_F(TimeUtilsTest, ValidIPv4IsFourPlainDecimalParts) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"192.168.1.1", true},   {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.0.0.10", true},
      {"1.2.3.256", false},    {"1.2.3", false},       {"1.2.3.4.5", false},      {"1.2.3.4.", false},
      {".1.2.3", false},       {"1..2.3", false},      {"", false},               {"1.2.3.-4", false},
      {"1.2.3.+4", false},     {" 1.2.3.4", false},    {"1.2.3.4 ", false},       {"1.2.3.4x", false},
      {"01.2.3.4", false},     {"1.2.3.00", false},    {"1.2.3.0004", false},     {"a.b.c.d", false},
      {"1.2.3.4/24", false},   {"any", false},         {"1.2.3.4\n", false},      {"1,2,3,4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidIPv4(c.text), c.valid) << "[" << c.text << "]";
  }
}

// Length alone does not decide: a:bb:cc:00:11:222 has the 17 characters of a valid address, but
// its colons are in the wrong places.
TEST_F(TimeUtilsTest, ValidMacIsSixColonSeparatedHexPairs) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"aa:bb:cc:00:11:22", true},  {"AA:BB:CC:DD:EE:FF", true},  {"00:00:00:00:00:00", true},
      {"aa:bb:cc:00:11", false},    {"aa:bb:cc:00:11:22:33", false}, {"aa-bb-cc-00-11-22", false},
      {"aabb.cc00.1122", false},    {"aa:bb:cc:00:11:2g", false}, {"a:bb:cc:00:11:222", false},
      {"aa:bb:cc:00:11:22 ", false}, {"", false},                 {"aa:bb:cc:00:11:", false},
      {"aa::bb:cc:00:11", false},   {"aabbcc001122", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidMac(c.text), c.valid) << "[" << c.text << "]";
  }
}

// An empty result stands for text that is no MAC address, so callers must test for it before using
// the value.
TEST_F(TimeUtilsTest, CanonicalMacIsLowerCaseOrNothing) {
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"AA:BB:CC:00:11:2F", "aa:bb:cc:00:11:2f"}, {"aa:bb:cc:00:11:22", "aa:bb:cc:00:11:22"},
      {"aa:bb:cc:00:11:2'", ""}, {"aa-bb-cc-00-11-22", ""}, {"aa:bb:cc:00:11", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalMac(c.text), c.canonical) << "[" << c.text << "]";
  }
}

TEST_F(TimeUtilsTest, CurrentTimeFollowsTheFixedClockWhenSet) {
  setenv(kNowEnv, "1700000000", 1);
  EXPECT_EQ(currentTime(), 1700000000);
  // The window start reads the same clock: 1700000000 - 172800 = 1699827200.
  EXPECT_EQ(TimestampUtils::getBeginTimestamp(2), 1700000000 - 2 * 86400);
  // Not a number: the real clock.
  for (const char* text : {"", "17x", "soon"}) {
    // The whole text has to be a number. Taking the leading digits of 17x would give 17, far below
    // the lower bound.
    setenv(kNowEnv, text, 1);
    const long before = static_cast<long>(time(nullptr));
    const long now = currentTime();
    EXPECT_GE(now, before) << text;
    EXPECT_LE(now, static_cast<long>(time(nullptr))) << text;
  }
  // The environment outlives the test, and a fixed clock would upset later tests that compare with
  // the real time. The checks above do not stop the test, so a failed one still gets here.
  unsetenv(kNowEnv);
}

TEST_F(TimeUtilsTest, TimezoneComesFromClockSettings) {
  ScratchRoot root;
  root.writeFile("/etc/sysconfig/clock", "UTC=true\nZONE=Europe/Berlin\n");
  EXPECT_EQ(TimeUtils::getTimezone(), "Europe/Berlin");

  const struct {
    const char* content;  // nullptr: no file
  } failures[] = {{"UTC=true\n"}, {nullptr}};
  // A file without a ZONE line and a missing file must end in the same error.
  for (const auto& c : failures) {
    // Created while the first root is still alive; the expected message names this one's path, so
    // the newest root has to be the one in effect.
    ScratchRoot other;
    if (c.content != nullptr) {
      other.writeFile("/etc/sysconfig/clock", c.content);
    }
    try {
      (void)TimeUtils::getTimezone();
      ADD_FAILURE() << "no exception";
    } catch (const IPSSystemException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to get timezone from " + other.path("/etc/sysconfig/clock"));
    }
  }
}

TEST_F(TimeUtilsTest, GmtFormatIsFirstWordOfZoneTableEntry) {
  ScratchRoot root;
  // Entries are keyed by the last part of the zone name: Europe/Berlin looks up Berlin and takes
  // GMT+01:00, the text up to the first blank. A slash at the end of the name is ignored.
  root.writeFile("/usr/share/zoneinfo/Timezone/tztable",
                 "Berlin=GMT+01:00 Amsterdam, Berlin, Rome\nTaipei=GMT+08:00 Taipei\nBlank=\n");
  const struct {
    std::string zone;
    std::string expected;
  } cases[] = {
      {"Europe/Berlin", "GMT+01:00"},
      {"Europe/Berlin/", "GMT+01:00"},
      {"Asia/Taipei", "GMT+08:00"},
      {"Taipei", "GMT+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeUtils::transGMTFormat(c.zone), c.expected) << c.zone;
  }

  // A name without an entry and an entry without a value give the same message, while an empty
  // name has its own.
  const struct {
    std::string zone;
    std::string message;
  } failures[] = {
      {"", "Unknown timezone: "},
      {"Europe/Nowhere", "Uknown buffer data: "},
      {"Somewhere/Blank", "Uknown buffer data: "},
  };
  for (const auto& c : failures) {
    try {
      (void)TimeUtils::transGMTFormat(c.zone);
      ADD_FAILURE() << "no exception for " << c.zone;
    } catch (const IPSSystemException& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.zone;
    }
  }
}

TEST_F(TimeUtilsTest, GmtFormatFailsWithoutZoneTable) {
  // The scratch root stays empty, so the table is missing; the error must name the path inside
  // that root.
  ScratchRoot root;
  try {
    (void)TimeUtils::transGMTFormat("Europe/Berlin");
    ADD_FAILURE() << "no exception";
  } catch (const IPSSystemException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get timezone from " + root.path("/usr/share/zoneinfo/Timezone/tztable"));
  }
}

}  // namespace
