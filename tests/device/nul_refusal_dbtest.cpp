// A NUL in a value would be cut off where it is stored (a settings line, a
// statement parameter): every writer refuses it with a clear error and
// leaves what was stored as it was.

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>

#include "config/settings_config.h"
#include "device/db_device.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::ScratchRoot;

// The length is given explicitly because a string built from the literal alone would stop at the
// NUL and be empty.
const std::string kNul("\0", 1);

// {member: value}
Json::Value member(const char* name, const Json::Value& value) {
  Json::Value in(Json::objectValue);
  in[name] = value;
  return in;
}

// A good element comes first, so a writer that checked just the start of the list would miss the
// bad one.
Json::Value list(const std::string& element) {
  Json::Value array(Json::arrayValue);
  array.append("eth0");
  array.append(element);
  return array;
}

TEST(NulRefusalTest, EveryWriterRefusesANul) {
  kivozeb::test::recreateDatabase();
  ScratchRoot root;
  // Every file and the table start with known contents, so that a refused write can be told from
  // one that stored a shortened value.
  root.writeFile(Paths::kSensorConf, "enable_sensor=yes\nnetwork_security_mode=balanced\ninterface_list=eth0\n");
  root.writeFile(Paths::kNotificationConf, "enable_notification=yes\nsubject_prefix=[Router]\n");
  root.writeFile(Paths::kUpdaterConf, "use_code=no\ncode=ABC\nweekday=1\n");
  // The device's constructor takes its texts by non-const reference.
  const auto makeDevice = [](std::string mac, std::string name) { return Device::Device(mac, name, true, 0); };
  Device::DBDevice devices;
  // The update and rename cases aim at this row. Without it they would have nothing to change, and
  // an unchanged table would prove little.
  devices.addDevice(makeDevice("aa:bb:cc:dd:ee:01", "kept"));

  // Returns a closure instead of writing at once, so that the write happens inside the loop while
  // the log is captured. A new config object is made for the call, and a false result from set
  // counts as refused.
  const auto settingsWrite = [](auto makeConfig, Json::Value in) {
    return [makeConfig, in]() {
      auto config = makeConfig();
      return !config->set(in);
    };
  };
  // Device writers report a refusal by throwing, so this wrapper turns the exception into the same
  // true or false as settingsWrite. It keeps a reference to devices, which must outlive the
  // closures.
  const auto deviceWrite = [&devices, makeDevice](std::function<void(Device::DBDevice&, const Device::Device&)> write,
                                                  const std::string& mac) {
    return [&devices, makeDevice, write, mac]() {
      try {
        // If the name were cut at the NUL, "phone" would be stored, which the comparison with the
        // snapshot would reveal.
        write(devices, makeDevice(mac, "phone" + kNul + "hidden"));
      } catch (const IPSParamException& e) {
        EXPECT_STREQ(e.what(), "Invalid device name");
        return true;
      }
      return false;
    };
  };
  const auto sensor = [] { return std::make_unique<SensorConfig>(); };
  const auto notification = [] { return std::make_unique<NotificationGeneralConfig>(); };
  const auto updater = [] { return std::make_unique<UpdaterConfig>(); };
  // Takes one text snapshot of the three files and the table. Rows are sorted by MAC so that equal
  // contents give equal text.
  const auto stored = [&root] {
    return root.readFile(Paths::kSensorConf) + "|" + root.readFile(Paths::kNotificationConf) + "|" +
           root.readFile(Paths::kUpdaterConf) + "|" +
           queryValue("SELECT string_agg(mac || '=' || device_name, ',' ORDER BY mac) FROM device");
  };
  const struct {
    const char* name;
    std::function<bool()> refused;  // runs the write; true when it was refused
    const char* logged;
  } cases[] = {
      {"sensor.conf text", settingsWrite(sensor, member("network_security_mode", "strict" + kNul + "x")),
       "Value of key [network_security_mode] holds a NUL"},
      {"sensor.conf list element", settingsWrite(sensor, member("interface_list", list("eth1" + kNul + "eth2"))),
       "Value of key [interface_list] holds a NUL"},
      {"notification.conf", settingsWrite(notification, member("subject_prefix", "[A]" + kNul + "[B]")),
       "Value of key [subject_prefix] holds a NUL"},
      {"updater.conf code", settingsWrite(updater, member("code", "ABC" + kNul + "DEF")),
       "Value of key [code] holds a NUL"},
      {"updater.conf NUL alone", settingsWrite(updater, member("weekday", kNul)), "Value of key [weekday] holds a NUL"},
      {"device added", deviceWrite([](auto& d, const auto& x) { d.addDevice(x); }, "aa:bb:cc:dd:ee:02"),
       "Invalid device name"},
      {"device updated", deviceWrite([](auto& d, const auto& x) { d.updateDevice(x); }, "aa:bb:cc:dd:ee:01"),
       "Invalid device name"},
      {"device renamed", deviceWrite([](auto& d, const auto& x) { d.updateDeviceName(x); }, "aa:bb:cc:dd:ee:01"),
       "Invalid device name"},
  };
  // Taken once, after the setup. Every case is compared with this same text, so a change made by
  // one case can't become the baseline of the next.
  const std::string before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case; the device cases expect the same message and could otherwise be
    // satisfied by an earlier one.
    LogCapture log;
    EXPECT_TRUE(c.refused());
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_EQ(stored(), before);
  }
}

}  // namespace
