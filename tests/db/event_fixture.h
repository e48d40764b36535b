#ifndef KIVOZEB_TESTS_DB_EVENT_FIXTURE_H
#define KIVOZEB_TESTS_DB_EVENT_FIXTURE_H

// Shared set-up of the event store tests: a scratch root with the router's
// clock file, a fresh database with a few classtypes, the process and the
// database session in one time zone, and event records built in the test.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "db/db_event.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"

namespace kivozeb::test {

/// Puts the process (TZ), new database sessions (PGTZ) and the router's
/// clock file ("ZONE") in one IANA zone while it lives.
class ZoneScope {
 public:
  ZoneScope(const ScratchRoot& root, const std::string& zone) {
    save("TZ", hadTz_, tz_);
    save("PGTZ", hadPgTz_, pgTz_);
    setenv("TZ", zone.c_str(), 1);
    setenv("PGTZ", zone.c_str(), 1);
    tzset();
    root.writeFile(KIVO::IPS::Paths::kSysconfigClock, "ZONE=" + zone + "\n");
  }
  ~ZoneScope() {
    restore("TZ", hadTz_, tz_);
    restore("PGTZ", hadPgTz_, pgTz_);
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  static void save(const char* name, bool& had, std::string& value) {
    const char* current = std::getenv(name);
    had = current != nullptr;
    value = had ? current : "";
  }
  static void restore(const char* name, bool had, const std::string& value) {
    if (had) {
      setenv(name, value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  bool hadTz_ = false;
  bool hadPgTz_ = false;
  std::string tz_;
  std::string pgTz_;
};

/// The zones the time-sensitive tests run in: UTC, east of UTC, west of it
/// with daylight saving, east with daylight saving, and a half-hour zone.
inline const char* const kTestZones[] = {"UTC", "Asia/Taipei", "America/New_York", "Europe/Berlin",
                                         "Asia/Kolkata"};

/// A test name for a zone parameter: "Asia/Taipei" gives "Asia_Taipei".
inline std::string zoneTestName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

/// The classtypes every event test database holds, with their priorities.
inline void seedClasses() {
  queryValue(
      "INSERT INTO sig_class (sig_class_name, sig_priority) VALUES ('trojan-activity', 1), "
      "('attempted-recon', 2), ('misc-activity', 3), ('not-suspicious', 4), ('policy-violation', 2)");
}

/// UNIX time of a local time text in the current zone (TZ).
inline long localToEpoch(const std::string& text) {
  struct tm local = {};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
  local.tm_isdst = -1;
  return static_cast<long>(mktime(&local));
}

/// Local time text of a UNIX time in the current zone.
inline std::string epochToLocal(long time) {
  const time_t value = time;
  struct tm local = {};
  localtime_r(&value, &local);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

/// Offset east of UTC, in seconds, of the current zone at `time`
/// (daylight saving included): the producer's zone value for that instant.
inline long offsetAt(long time) {
  const time_t value = time;
  struct tm local = {};
  localtime_r(&value, &local);
  return local.tm_gmtoff;
}

/// The event row fields of a record.
inline Json::Value eventRecord(int sigSid, const std::string& className, const std::string& time,
                               const std::string& name = "Test signature", int impactFlag = 0) {
  Json::Value record(Json::objectValue);
  record["sid"] = 1;
  record["sig_sid"] = sigSid;
  record["sig_rev"] = 1;
  record["sig_name"] = name;
  record["sig_class_name"] = className;
  record["timestamp"] = time;
  record["impact_flag"] = impactFlag;
  return record;
}

/// Fresh scratch root and database with the classtypes, in UTC unless the
/// test enters another zone.
class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recreateDatabase();
    seedClasses();
    zone_ = std::make_unique<ZoneScope>(root_, "UTC");
  }
  void TearDown() override { zone_.reset(); }

  void enterZone(const std::string& zone) {
    zone_.reset();
    zone_ = std::make_unique<ZoneScope>(root_, zone);
  }

  /// Writes one event through the writer: event row, then packet rows.
  /// Returns its cid.
  int writeEvent(KIVO::IPS::DBEvent& writer, Json::Value record, long tzOffset) {
    const int cid = writer.insertEvent(record, tzOffset);
    record["cid"] = cid;
    writer.insertEventData(record);
    return cid;
  }

  ScratchRoot root_;
  std::unique_ptr<ZoneScope> zone_;
};

}  // namespace kivozeb::test

#endif
