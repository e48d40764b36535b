// The device manager against the shipped schema and the platform stand-ins:
// traffic-load scores checked against an oracle computed here, the ended
// windows counted and the old ones purged with one score statement,
// addresses mapped without any program, and the names gathered from the
// device list, the mesh and the host name.

#include "device/device_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/db_device.h"
#include "platform/device_list.h"
#include "platform/platform_testing.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "tests/support/statement_log.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/time_utils.h"

namespace {

using namespace KIVO::IPS;
using KIVO::IPS::Device::DBDevice;
using KIVO::IPS::Device::Device;
using KIVO::IPS::Device::DeviceManager;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::StatementLog;
namespace platform = kivo::platform::testing;

// A multiple of the 60-second interval, so that window bounds are exact.
constexpr long kNow = 1699999980;

// The MAC passes through MacAddr::FromString, so a test may give it in either case. customName
// defaults to empty, which leaves the hostname as the name the manager is expected to store, as
// with "tv" in the name tests.
kivo::device::DeviceRecord record(const std::string& mac, const std::string& ip, const std::string& hostname,
                                  const std::string& customName = "") {
  kivo::device::DeviceRecord r;
  r.mac = kivo::device::MacAddr::FromString(mac);
  r.ipv4 = ip;
  r.hostname = hostname;
  r.customName = customName;
  return r;
}

// The score rule, from its definition: decay by the first constant and
// truncate; with packets, add them weighted by the second constant in one
// fused multiply-add and truncate.
unsigned long long expectedScore(unsigned long long score, std::optional<unsigned long long> packets) {
  // The cast back to an integer truncates, before packets are added. A score of 1000 gives 990.099
  // and so 990; a score of 990 gives 980.198 and so 980.
  const auto decayed = static_cast<unsigned long long>(static_cast<double>(score) * 0.9900990099009901);
  if (!packets) {
    return decayed;
  }
  // std::fma rounds once, after the addition, so a separate multiply and add could differ in the
  // last bit and so in the truncated result. With score 990 and 101 packets it adds about
  // 1.0000000000000009 to 980 and yields 981.
  return static_cast<unsigned long long>(
      std::fma(static_cast<double>(*packets), 0.00990099009900991, static_cast<double>(decayed)));
}

// Writes the row with plain SQL, past the checks of the device code, so a test can start from a
// chosen flag and score. The values sit in single quotes without escaping: callers must pass names
// and MACs that hold no quote.
void addDeviceRow(const std::string& mac, const std::string& name, bool detect, unsigned long long score) {
  queryValue("INSERT INTO device (mac, device_name, detect, loading_score) VALUES ('" + mac + "', '" + name + "', " +
             (detect ? "true" : "false") + ", " + std::to_string(score) + ")");
}

// The address is dollar-quoted, so quotes, semicolons and a single dollar sign arrive in the table
// unchanged. An address holding two dollar signs in a row would end the literal early.
void addLoading(long start, long end, const std::string& ip, unsigned long long packets) {
  queryValue("INSERT INTO loading (start_time, end_time, ip, packet_number) VALUES (" + std::to_string(start) + ", " +
             std::to_string(end) + ", $$" + ip + "$$, " + std::to_string(packets) + ")");
}

// The score comes back as text, which is why callers compare it with std::to_string of the
// expected number.
std::string score(const std::string& mac) {
  return queryValue("SELECT loading_score FROM device WHERE mac = '" + mac + "'");
}

// Joins name, flag and score with bars so that one comparison covers the whole row, as in
// "tv|false|0". The cast spells the flag "true" or "false".
std::string deviceRow(const std::string& mac) {
  return queryValue("SELECT device_name || '|' || detect::text || '|' || loading_score FROM device WHERE mac = '" +
                    mac + "'");
}

class DeviceManagerTest : public ::testing::Test {
 protected:
  // Tests share one process and one database, so each starts by rebuilding the schema and dropping
  // failures, recorded calls and devices left behind. The recorded calls must go too, since some
  // tests expect an empty or exactly counted list.
  void SetUp() override {
    kivozeb::test::recreateDatabase();
    platform::resetFailures();
    platform::clearRecordedCalls();
    platform::setDeviceRecords({});
    // Pins the current time to kNow through the environment, so that window bounds computed by the
    // manager match the offsets from kNow used in the rows.
    setenv(Utils::kNowEnv, std::to_string(kNow).c_str(), 1);
  }
  // The environment variable, the planned failures and the device list outlive the fixture object,
  // so they are undone here. Recorded calls stay until the next SetUp clears them.
  void TearDown() override {
    unsetenv(Utils::kNowEnv);
    platform::resetFailures();
    platform::setDeviceRecords({});
  }

  kivozeb::test::ScratchRoot root;
};

TEST_F(DeviceManagerTest, ScoresFollowTheDecayAndPacketRule) {
  struct Case {
    const char* mac;
    const char* ip;
    unsigned long long score;
    std::optional<unsigned long long> packets;
    unsigned long long expected;  // 0 where only the oracle is given
  };
  // The fourth case shows the order of truncation: 990 decays to 980, then 101 packets make it
  // 981. The sixth works out as 4950495 plus 1222344.44, truncated to 6172839. The last score is 2
  // to the power 54, beyond the range in which a double holds every integer, so it exercises the
  // rounding of the conversion.
  const std::vector<Case> cases = {
      {"aa:00:00:00:00:01", "192.168.1.11", 1000, std::nullopt, 990},
      {"aa:00:00:00:00:02", "192.168.1.12", 0, 101, 1},  // 1.0000000000000009
      {"aa:00:00:00:00:03", "192.168.1.13", 0, 100, 0},
      {"aa:00:00:00:00:04", "192.168.1.14", 990, 101, 981},
      {"aa:00:00:00:00:05", "192.168.1.15", 1000000000000ull, std::nullopt, 0},
      {"aa:00:00:00:00:06", "192.168.1.16", 5000000, 123456789, 0},
      {"aa:00:00:00:00:07", "192.168.1.17", 18014398509481984ull, 3, 0},
  };
  std::vector<kivo::device::DeviceRecord> list;
  for (const Case& c : cases) {
    addDeviceRow(c.mac, "d", true, c.score);
    list.push_back(record(c.mac, c.ip, "host"));
    if (c.packets) {
      // Two rows of one window, summed by the server.
      addLoading(kNow - 600, kNow - 590, c.ip, *c.packets / 2);
      // Subtracting the first half keeps the sum exact for odd counts: 101 is stored as 50 and 51.
      // Both rows lie in the 60-second slot that starts at now - 600.
      addLoading(kNow - 599, kNow - 560, c.ip, *c.packets - *c.packets / 2);
    }
  }
  platform::setDeviceRecords(list);

  StatementLog statements;
  DeviceManager().updateDeviceLoading(60);
  // Seven devices, one UPDATE: the new scores must go out as a single batch and not device by
  // device.
  EXPECT_EQ(statements.count("UPDATE device SET loading_score"), 1u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    const unsigned long long oracle = expectedScore(c.score, c.packets);
    // An expected 0 is ambiguous. With a starting score of 0 it is a real result, as for 100
    // packets, which give 0.99 and truncate to 0; with another starting score it means that no
    // value was worked out by hand.
    if (c.expected != 0 || c.score == 0) {
      // Checks the oracle itself against the hand-worked number, so that the comparison with the
      // database below doesn't rest on the formula alone.
      EXPECT_EQ(oracle, c.expected);
    }
    EXPECT_EQ(score(c.mac), std::to_string(oracle));
  }
}

// The packet counts differ in size so that a row wrongly counted or left out changes the sum
// visibly.
TEST_F(DeviceManagerTest, OnlyEndedWindowsCountAndOldRowsArePurged) {
  addDeviceRow("aa:00:00:00:00:01", "phone", true, 0);
  platform::setDeviceRecords({record("aa:00:00:00:00:01", "192.168.1.11", "phone")});
  addLoading(kNow - 4000, kNow - 3000, "192.168.1.11", 1000);  // counted, then purged
  addLoading(kNow - 120, kNow - 61, "192.168.1.11", 2000);     // counted, kept
  addLoading(kNow, kNow, "192.168.1.11", 400000);              // began inside the last interval: ignored
  addLoading(kNow - 70, kNow - 5, "192.168.1.11", 30000);      // rounds to (now - 120, now - 60): counted
  addLoading(kNow - 130, kNow + 60, "192.168.1.11", 800000);   // ends after now: ignored
  addLoading(kNow - 5000, kNow + 60, "192.168.1.11", 900000);  // still open: ignored and kept

  DeviceManager().updateDeviceLoading(60);
  // The counted rows add up to 1000 + 2000 + 30000 = 33000 packets, which from a score of 0 gives
  // 326.73 and so 326.
  EXPECT_EQ(score("aa:00:00:00:00:01"), std::to_string(expectedScore(0, 33000)));
  // The row that began 5000 seconds ago survives while the one that ended 3000 seconds ago is
  // gone, so the purge must go by the end of a window and not by its start. Ordering by the number
  // keeps the joined text stable.
  EXPECT_EQ(queryValue("SELECT string_agg(packet_number::text, ',' ORDER BY packet_number) FROM loading"),
            "2000,30000,400000,800000,900000");
}

TEST_F(DeviceManagerTest, AddressesMapToDevicesWithoutAnyProgram) {
  addDeviceRow("aa:00:00:00:00:01", "phone", true, 0);
  addDeviceRow("00:00:00:00:00:00", "router", true, 0);
  // The device list gives MACs in any case; the table holds them in one.
  platform::setDeviceRecords({record("AA:00:00:00:00:01", "192.168.1.11", "phone"),
                              record("aa:00:00:00:00:09", "192.168.1.11", "second holder of the address")});
  // Several addresses below contain a touch command for this path. If one of them reached a shell,
  // the file would appear under the scratch root.
  const std::string marker = root.path("/tmp/ran");
  const std::vector<std::pair<std::string, unsigned long long>> rows = {
      {"192.168.1.11", 101},
      {"127.0.0.1", 202},  // the router's own address
      {"27.0.0.1", 5000},  // a part of the router's address is not the router
      {"203.0.113.9", 7000},
      {" 127.0.0.1", 9000},
      {"192.168.1.11\"; touch " + marker + "; \"", 11000},
      {"$(touch " + marker + ")", 13000},
      {"127.0.0.1|touch " + marker, 15000},
  };
  for (const auto& [ip, packets] : rows) {
    addLoading(kNow - 600, kNow - 590, ip, packets);
  }
  DeviceManager().updateDeviceLoading(60);
  // Two listed devices hold this address, and the score lands on the first of them. Had the second
  // taken it, this row would have stayed at 0.
  EXPECT_EQ(score("aa:00:00:00:00:01"), std::to_string(expectedScore(0, 101)));
  EXPECT_EQ(score("00:00:00:00:00:00"), std::to_string(expectedScore(0, 202)));
  EXPECT_FALSE(root.exists("/tmp/ran"));
  EXPECT_TRUE(root.programRuns().empty());
  EXPECT_TRUE(platform::recordedCalls("KLIBCPopen").empty());
  EXPECT_TRUE(platform::recordedCalls("KLIBCExec").empty());
}

TEST_F(DeviceManagerTest, BadIntervalsWriteNothing) {
  addDeviceRow("aa:00:00:00:00:01", "phone", true, 1000);
  platform::setDeviceRecords({record("aa:00:00:00:00:01", "192.168.1.11", "phone")});
  // With a valid interval this row would be both counted and purged, so a write made before the
  // interval is checked would show in the score or in the row count.
  addLoading(kNow - 4000, kNow - 3000, "192.168.1.11", 1000);
  // Zero has a text of its own, and the negative values share another. -1 is tried as well as -5
  // because it sits right at the border.
  const struct {
    int interval;
    const char* text;
  } cases[] = {{0, "Interval can not be zero"}, {-5, "Interval should larger than zero"}, {-1, "Interval should larger than zero"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    StatementLog statements;
    try {
      DeviceManager().updateDeviceLoading(c.interval);
      // ADD_FAILURE marks the test as failed without leaving it, so the remaining intervals are
      // still tried.
      ADD_FAILURE() << "accepted";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // The log is consulted as well as the tables, because an UPDATE that changes no value would
    // leave the data looking untouched.
    EXPECT_EQ(statements.count("UPDATE device"), 0u);
    EXPECT_EQ(statements.count("DELETE FROM loading"), 0u);
  }
  EXPECT_EQ(score("aa:00:00:00:00:01"), "1000");
  EXPECT_EQ(queryValue("SELECT count(*) FROM loading"), "1");
}

TEST_F(DeviceManagerTest, DatabaseFailuresWriteNothing) {
  addLoading(kNow - 4000, kNow - 3000, "192.168.1.11", 1000);
  // Without the table the read of the devices fails. The next SetUp rebuilds the schema, so
  // nothing has to be put back.
  queryValue("DROP TABLE device");
  try {
    DeviceManager().updateDeviceLoading(60);
    ADD_FAILURE() << "no failure";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute psql of get all device");
  }
  // The row is old enough to be purged, so its survival shows that the purge doesn't run once the
  // devices can't be read.
  EXPECT_EQ(queryValue("SELECT count(*) FROM loading"), "1");
}

// ---- Names ------------------------------------------------------------------------

class DeviceNameTest : public DeviceManagerTest {
 protected:
  // The base SetUp has to come first: it empties the device list and the database, and would wipe
  // out the records set here.
  void SetUp() override {
    DeviceManagerTest::SetUp();
    // With the default at "no", a true flag in a row can only come from the row as it was before
    // the run.
    root.writeFile(Paths::kSensorConf, "default_detect=no\n");
    root.writeFile("/etc/hostname", "kivo-router\n");
    platform::setDeviceRecords({
        record("aa:00:00:00:00:01", "192.168.1.11", "phone-host", "Bob's phone"),
        record("aa:00:00:00:00:02", "192.168.1.12", "tv"),
    });
    // The two status numbers are the results of the node query and of the repeater query, where 0
    // is success. Node 1 has two repeaters, one of them in upper case, to show that both get its
    // name and that MACs are stored in lower case.
    root.writeFile("/var/run/mesh/state",
                   "status 0 0\n"
                   "node 0 The router itself\n"
                   "node 1 Living room\n"
                   "node 2 Attic without repeaters\n"
                   "repeater 0 bb:00:00:00:00:00\n"
                   "repeater 1 BB:00:00:00:00:01\n"
                   "repeater 1 bb:00:00:00:00:02\n");
  }
};

TEST_F(DeviceNameTest, AllFourSourcesNameTheirDevices) {
  // A known device keeps its detect flag and score and gets the new name.
  addDeviceRow("aa:00:00:00:00:01", "old name", true, 77);
  DeviceManager().updateMacToNameTable();
  // The custom name wins over the hostname "phone-host", and the apostrophe must reach the table
  // intact.
  EXPECT_EQ(deviceRow("aa:00:00:00:00:01"), "Bob's phone|true|77");
  EXPECT_EQ(deviceRow("aa:00:00:00:00:02"), "tv|false|0");
  EXPECT_EQ(deviceRow("bb:00:00:00:00:01"), "Living room|false|0");
  EXPECT_EQ(deviceRow("bb:00:00:00:00:02"), "Living room|false|0");
  EXPECT_EQ(deviceRow("00:00:00:00:00:00"), "kivo-router|false|0");
  // The five are two listed devices, two repeaters of node 1 and the router. Node 2 has no
  // repeater and so adds no row.
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "5");  // node 0's repeater is not named
}

TEST_F(DeviceNameTest, NewDevicesTakeTheDefaultDetectFlag) {
  // Replaces the "no" written by SetUp before the manager is created, so that the new rows must
  // take their flag from this setting.
  root.writeFile(Paths::kSensorConf, "default_detect=yes\n");
  DeviceManager().updateDeviceNameFromDeviceConf();
  EXPECT_EQ(deviceRow("aa:00:00:00:00:01"), "Bob's phone|true|0");
  EXPECT_EQ(deviceRow("aa:00:00:00:00:02"), "tv|true|0");
}

TEST_F(DeviceNameTest, AFailingDeviceListStopsTheRunQuietly) {
  platform::failCall("DeviceListManager::GetNameMap");
  LogCapture log;
  // The combined run catches the exception and logs it; calling the single step directly throws,
  // as EachSourceAloneThrowsItsText shows.
  DeviceManager().updateMacToNameTable();
  EXPECT_TRUE(log.contains("Failed to get device name map, error: DeviceListManager::GetNameMap failed"));
  EXPECT_TRUE(log.contains("Failed to update mac table with exception Failed to get device name map from kivodevice"));
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "0");
  // The sources run in a fixed order, starting with the name map. Its failure must leave the
  // record list, the mesh and the host name unasked.
  EXPECT_TRUE(platform::recordedCalls("DeviceListManager::GetRecordList").empty());
  EXPECT_TRUE(platform::recordedCalls("MeshClient::GetNodeInfos").empty());
  EXPECT_TRUE(platform::recordedCalls("KIVOLnxGetHostname").empty());
}

TEST_F(DeviceNameTest, EachSourceAloneThrowsItsText) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::function<void(DeviceManager&)> call;
    const char* text;
  };
  // The mesh and host name cases change files under the scratch root instead of planning a failed
  // call, which is why their lambdas capture this.
  const std::vector<Case> cases = {
      {"name map", [] { platform::failCall("DeviceListManager::GetNameMap"); },
       [](DeviceManager& m) { m.updateDeviceNameFromDeviceList(); }, "Failed to get device name map from kivodevice"},
      {"records", [] { platform::failCall("DeviceListManager::GetRecordList"); },
       [](DeviceManager& m) { m.updateDeviceNameFromDeviceConf(); }, "Failed to get device records from kivodevice"},
      {"mesh nodes", [this] { root.writeFile("/var/run/mesh/state", "status 3 0\nnode 1 x\nrepeater 1 bb:00:00:00:00:01\n"); },
       [](DeviceManager& m) { m.updateDeviceNameFromMesh(); }, "Mesh data incomplete: GetNodeInfos"},
      {"mesh repeaters", [this] { root.writeFile("/var/run/mesh/state", "status 0 2\nnode 1 x\nrepeater 1 bb:00:00:00:00:01\n"); },
       [](DeviceManager& m) { m.updateDeviceNameFromMesh(); }, "Mesh data incomplete: GetRepeaterMacs"},
      {"host name", [this] { std::remove(root.path("/etc/hostname").c_str()); },
       [](DeviceManager& m) { m.updateHostName(); }, "Failed to get host name"},
  };
  DeviceManager manager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    try {
      c.call(manager);
      ADD_FAILURE() << "no failure";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // A planned failure would otherwise carry over into the next case and could raise the wrong
    // text.
    platform::resetFailures();
  }
  // The mesh files still list a node and a repeater beside the bad status, so an empty table shows
  // that such partial data is not used.
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "0");
}

TEST_F(DeviceNameTest, IncompleteMeshStopsTheRunAfterTheDeviceList) {
  root.writeFile("/var/run/mesh/state", "status 1 0\n");
  DeviceManager().updateMacToNameTable();
  // The two rows come from the device list, which is handled before the mesh. They stay although
  // the run then stops, so the steps are not undone together.
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "2");
  EXPECT_EQ(queryValue("SELECT count(*) FROM device WHERE mac = '00:00:00:00:00:00'"), "0");
}

TEST_F(DeviceNameTest, APairThatCannotBeWrittenIsSkipped) {
  // The device with a line break in its name comes with a good one, so the test can tell skipping
  // one pair from giving up the whole list.
  platform::setDeviceRecords({
      record("aa:00:00:00:00:01", "192.168.1.11", "two\nlines"),
      record("aa:00:00:00:00:02", "192.168.1.12", "tv"),
  });
  LogCapture log;
  DeviceManager().updateDeviceNameFromDeviceList();
  EXPECT_TRUE(log.contains("Failed to add/update device with exception Invalid device name"));
  EXPECT_TRUE(log.contains("Device [aa:00:00:00:00:02, tv]"));
  EXPECT_EQ(queryValue("SELECT string_agg(mac, ',') FROM device"), "aa:00:00:00:00:02");
}

TEST_F(DeviceNameTest, TheMeshClientIsMadeOncePerProcess) {
  DeviceManager manager;
  manager.updateDeviceNameFromMesh();
  manager.updateDeviceNameFromMesh();
  DeviceManager().updateDeviceNameFromMesh();
  // An earlier test in the same process may already have made the client, and SetUp has cleared
  // the calls since. Zero is therefore as valid as one.
  EXPECT_LE(platform::recordedCalls("MeshClientFactory::GetClient").size(), 1u);
  // The client is kept but its answers are not: three updates ask for the nodes three times, the
  // last through another manager.
  EXPECT_EQ(platform::recordedCalls("MeshClient::GetNodeInfos").size(), 3u);
  EXPECT_EQ(deviceRow("bb:00:00:00:00:01"), "Living room|false|0");
}

TEST_F(DeviceManagerTest, TableOperationsPassTheTablesRefusals) {
  DeviceManager manager;
  std::string mac = "AA:00:00:00:00:01", name = "phone";
  manager.addDevice(Device(mac, name, true, 3));
  EXPECT_TRUE(manager.isDeviceExist(Device(mac, name, true)));
  // The same MAC in lower case. The calls that follow must reach the row added in upper case, and
  // a second row would break the size checks.
  std::string other = "aa:00:00:00:00:01";
  manager.setDeviceDetect({Device(other, name, false)});
  EXPECT_EQ(manager.getDeviceByDetect(false).size(), 1u);
  std::string renamed = "renamed";
  manager.updateDevice(Device(other, renamed, true, 9));
  // Asserted, not just expected, because the next line reads element 0.
  ASSERT_EQ(manager.getAllDevice().size(), 1u);
  EXPECT_EQ(manager.getAllDevice()[0].getDeviceName(), "renamed");

  // Has the full length of a MAC with a quote as its last character, so a check of the length
  // alone wouldn't refuse it.
  std::string bad = "aa:00:00:00:00:0'";
  EXPECT_THROW(manager.addDevice(Device(bad, name, true)), IPSParamException);
  EXPECT_THROW(manager.setDeviceDetect({Device(bad, name, true)}), IPSParamException);
  EXPECT_THROW(manager.isDeviceExist(Device(bad, name, true)), IPSParamException);
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "1");
}

}  // namespace
