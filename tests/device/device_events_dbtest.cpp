// The device manager's event questions over seeded events: devices ranked
// by events of one severity, and one device's events with the severity and
// action of each, against the counts the tables give.

#include "device/device_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/json_utils.h"
#include "utils/time_utils.h"

namespace {

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::Device::DeviceManager;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;

// Seeds a small set of devices and events at fixed ages before a pinned clock, then asks the
// device manager for rankings and event lists whose counts can be worked out by hand. An event
// belongs to a device if its MAC is the source or the destination, so one event may count for two
// devices. The class of an event gives its severity and the impact flag its action. The last test
// makes the manager without a reachable server to separate its event queries from its table
// operations.
constexpr long kNow = 1700000000;
constexpr char kPhone[] = "aa:00:00:00:00:01";
constexpr char kTv[] = "aa:00:00:00:00:02";
constexpr char kShare[] = "aa:00:00:00:00:03";

// Stores an event that happened age seconds before kNow, writing the same instant to both time
// columns, and an address row with the same sid and cid. The MACs are placed in the SQL unescaped;
// an empty one leaves that side without a device.
void addEvent(int cid, int classId, long age, int impact, const std::string& macSrc, const std::string& macDst) {
  const std::string epoch = std::to_string(kNow - age);
  queryValue("INSERT INTO event (sid, cid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch, "
             "impact_flag, mac_src, mac_dst) VALUES (1, " + std::to_string(cid) + ", 2000000, 1, " +
             std::to_string(classId) + ", 'event " + std::to_string(cid) + "', to_timestamp(" + epoch + "), " + epoch +
             ", " + std::to_string(impact) + ", '" + macSrc + "', '" + macDst + "')");
  queryValue("INSERT INTO iphdr (sid, cid, ip_src, ip_dst) VALUES (1, " + std::to_string(cid) +
             ", 3232235777, 134744072)");
}

class DeviceEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivozeb::test::recreateDatabase();
    // Pins the current time that the code under test sees, so the ages below stay on the same side
    // of the window on every run.
    setenv(KIVO::IPS::Utils::kNowEnv, std::to_string(kNow).c_str(), 1);
    root.writeFile("/etc/sysconfig/clock", "ZONE=UTC\n");
    // Priorities 1, 2 and 3 are reported as high, medium and low. Priority 4 has no word of its
    // own and is reported as low, as event 5 shows.
    queryValue("INSERT INTO sig_class (sig_class_id, sig_class_name, sig_priority) VALUES (1, 'trojan-activity', 1), "
               "(2, 'bad-unknown', 2), (3, 'misc-activity', 3), (4, 'odd-level', 4)");
    queryValue(std::string("INSERT INTO device (mac, device_name) VALUES ('") + kPhone + "', 'Bob''s phone'), ('" + kTv +
               "', 'tv'), ('" + kShare + "', 'C:\\\\share_%')");
    // Within one day the phone takes part in events 1 to 5, the tv in 1 and 3, and the share in 7.
    // Events 2 and 4 have impact 32 and are reported as drop, those with 0 as alert.
    addEvent(1, 1, 1000, 0, kPhone, kTv);
    addEvent(2, 1, 2000, 32, kPhone, "");
    addEvent(3, 2, 3000, 0, kTv, kPhone);
    addEvent(4, 3, 4000, 32, kPhone, "");
    addEvent(5, 4, 5000, 0, kPhone, "");
    addEvent(6, 1, 3 * 86400, 0, kTv, "");  // outside a one-day window
    addEvent(7, 1, 100, 0, kShare, "");
  }
  // The variable is process-wide and would pin the clock for later tests too.
  void TearDown() override { unsetenv(KIVO::IPS::Utils::kNowEnv); }

  kivozeb::test::ScratchRoot root;
};

TEST_F(DeviceEventTest, TopDevicesAreRankedByEventsOfOneSeverity) {
  DeviceManager manager;
  const Json::Value high = manager.getTopDevice(10, "high", 1);
  ASSERT_EQ(high.size(), 3u);
  // Events 1 and 2 are the high ones of the phone. The tv has one as the destination of event 1,
  // and the share has event 7.
  EXPECT_EQ(KIVO::IPS::Utils::toString(high[0]), R"({"count":2,"device_name":"Bob's phone"})");
  // The two devices tie at 1, so they are compared as a set and not by position.
  const std::set<std::string> rest = {KIVO::IPS::Utils::toString(high[1]), KIVO::IPS::Utils::toString(high[2])};
  EXPECT_EQ(rest, (std::set<std::string>{R"({"count":1,"device_name":"C:\\share_%"})",
                                          R"({"count":1,"device_name":"tv"})"}));
  EXPECT_EQ(manager.getTopDevice(1, "high", 1).size(), 1u);

  // Any other word counts as high.
  LogCapture log;
  EXPECT_EQ(manager.getTopDevice(10, "Critical", 1), high);
  EXPECT_TRUE(log.contains("Unknown severity [Critical]"));

  const Json::Value medium = manager.getTopDevice(10, "medium", 7);
  ASSERT_EQ(medium.size(), 2u);
  // Event 3 went from the tv to the phone and counts once for each.
  EXPECT_EQ(medium[0]["count"].asInt() + medium[1]["count"].asInt(), 2);
  // The wider window brings the old event of the tv in.
  const Json::Value week = manager.getTopDevice(10, "high", 7);
  for (const Json::Value& entry : week) {
    if (entry["device_name"] == "tv") {
      EXPECT_EQ(entry["count"].asInt(), 2);
    }
  }
}

TEST_F(DeviceEventTest, DeviceEventsOfTheChosenSeverities) {
  DeviceManager manager;
  Json::Value out;
  // The unknown word is skipped while its neighbours still apply. That leaves events 3, 4 and 5,
  // newest first, with event 3 found through the destination MAC.
  ASSERT_TRUE(manager.getDeviceEvent("Bob's phone", 1, "medium,bogus,low", 0, 20, out));
  ASSERT_EQ(out["total"].asInt(), 3);
  ASSERT_EQ(out["events"].size(), 3u);
  const struct {
    int cid;
    const char* severity;
    const char* action;
  } expected[] = {{3, "medium", "alert"}, {4, "low", "drop"}, {5, "low", "alert"}};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json::Value& event = out["events"][i];
    EXPECT_EQ(event["cid"].asInt(), expected[i].cid);
    EXPECT_EQ(event["severity"].asString(), expected[i].severity);
    EXPECT_EQ(event["action"].asString(), expected[i].action);
  }

  // No severity text: every severity; a page of the list with the full count,
  // which matches the tables.
  Json::Value all;
  // Offset 1 and limit 2 skip event 1 and return events 2 and 3, while the total still counts all
  // five.
  ASSERT_TRUE(manager.getDeviceEvent("Bob's phone", 1, "", 1, 2, all));
  EXPECT_EQ(all["total"].asInt(), 5);
  EXPECT_EQ(std::to_string(all["total"].asInt()),
            queryValue(std::string("SELECT count(*) FROM event WHERE (mac_src = '") + kPhone + "' OR mac_dst = '" +
                       kPhone + "') AND ts_epoch > " + std::to_string(kNow - 86400)));
  ASSERT_EQ(all["events"].size(), 2u);
  EXPECT_EQ(all["events"][0]["cid"].asInt(), 2);
  EXPECT_EQ(all["events"][1]["cid"].asInt(), 3);
  EXPECT_EQ(all["events"][0]["action"].asString(), "drop");
  EXPECT_EQ(all["events"][0]["severity"].asString(), "high");

  // A name with a backslash, "%" and "_" matches itself only.
  Json::Value share;
  // A limit of 0 still returns the event, so it does not mean an empty page.
  ASSERT_TRUE(manager.getDeviceEvent("C:\\share_%", 1, "", 0, 0, share));
  EXPECT_EQ(share["total"].asInt(), 1);
  ASSERT_EQ(share["events"].size(), 1u);
  EXPECT_EQ(share["events"][0]["cid"].asInt(), 7);
}

TEST_F(DeviceEventTest, TheWindowIsDaysTimes86400SecondsOfEventTime) {
  // In a zone east of UTC the window is still exactly one day long.
  root.writeFile("/etc/sysconfig/clock", "ZONE=Asia/Taipei\n");
  // POSIX zone strings count westward, so UTC-8 is eight hours ahead of UTC.
  setenv("TZ", "UTC-8", 1);
  tzset();
  queryValue("INSERT INTO device (mac, device_name) VALUES ('aa:00:00:00:00:04', 'edge')");
  // The two events lie one second on either side of the 86400-second limit, so any shift by the
  // zone would change the count.
  addEvent(8, 1, 86401, 0, "aa:00:00:00:00:04", "");
  addEvent(9, 1, 86399, 0, "aa:00:00:00:00:04", "");
  Json::Value out;
  const bool ok = DeviceManager().getDeviceEvent("edge", 1, "high", 0, 0, out);
  // The zone is reset before the first ASSERT, which could leave the test early.
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(ok);
  EXPECT_EQ(out["total"].asInt(), 1);
  ASSERT_EQ(out["events"].size(), 1u);
  EXPECT_EQ(out["events"][0]["cid"].asInt(), 9);
}

TEST_F(DeviceEventTest, WithoutTheReaderTheEventQueriesFail) {
  const char* previous = std::getenv("PGPORT");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("PGPORT", "1", 1);
  LogCapture log;
  DeviceManager manager;
  // Restored right after construction, so only the connection opened by the constructor is lost.
  setenv("PGPORT", saved.c_str(), 1);
  EXPECT_TRUE(log.contains("Failed to connect pgsql"));

  Json::Value out(Json::objectValue);
  out["kept"] = true;
  EXPECT_FALSE(manager.getDeviceEvent("Bob's phone", 1, "", 0, 0, out));
  EXPECT_TRUE(log.contains("Failed to list events"));
  // A failed query must leave the caller's value as it was, without a partial total or event list.
  EXPECT_EQ(KIVO::IPS::Utils::toString(out), R"({"kept":true})");
  EXPECT_THROW(manager.getTopDevice(5, "high", 1), IPSDataBaseException);
  // The table operations open connections of their own.
  EXPECT_EQ(manager.getAllDevice().size(), 3u);
}

}  // namespace
