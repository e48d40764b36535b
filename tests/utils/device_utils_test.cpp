/*
 * Checks how device records become answers to "which MAC has this address". The tests feed fake
 * records to the platform's device list and read them back, or pass a list straight to the
 * lookups. A lookup takes the first record with the address that has a MAC, then falls back to the
 * test for the machine's own address, and otherwise gives empty text. The lookup object for many
 * addresses has to agree with the single function on the same list.
 */
#include "utils/device_utils.h"

#include <gtest/gtest.h>

#include "platform/device_list.h"
#include "tests/support/log_capture.h"

namespace {

using KIVO::IPS::Utils::DeviceUtils;
using kivo::device::DeviceRecord;
using kivo::device::MacAddr;
using kivozeb::test::LogCapture;

// The answer for the machine's own address, which has no MAC of its own in the list. It differs
// from the empty text that means "not found".
constexpr char kOwn[] = "00:00:00:00:00:00";

// An empty `mac` leaves the record with a default MacAddr, which the lookups treat as having none;
// FromString is not called with empty text.
DeviceRecord device(const std::string& mac, const std::string& ipv4, const std::string& name = "") {
  DeviceRecord record;
  record.mac = mac.empty() ? MacAddr() : MacAddr::FromString(mac);
  record.ipv4 = ipv4;
  record.hostname = name;
  return record;
}

class DeviceUtilsTest : public ::testing::Test {
 protected:
  // The fake records are set through a free function and outlive the fixture, so they are cleared
  // for the next test.
  void TearDown() override { kivo::platform::testing::setDeviceRecords({}); }
};

TEST_F(DeviceUtilsTest, FullDeviceListIsTheLibrarysList) {
  kivo::platform::testing::setDeviceRecords(
      {device("aa:bb:cc:00:00:01", "192.168.1.20", "laptop"), device("aa:bb:cc:00:00:02", "", "printer")});
  const std::vector<DeviceRecord> devices = DeviceUtils::getFullDeviceList();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].mac.ToString(), "aa:bb:cc:00:00:01");
  EXPECT_EQ(devices[0].ipv4, "192.168.1.20");
  EXPECT_EQ(devices[1].hostname, "printer");
}

// The planned failure holds for one call: the first gives an empty list and a log line instead of
// an exception, the second gives the device again.
TEST_F(DeviceUtilsTest, FullDeviceListIsEmptyWhenLibraryFails) {
  kivo::platform::testing::setDeviceRecords({device("aa:bb:cc:00:00:01", "192.168.1.20")});
  kivo::platform::testing::failDeviceList();
  LogCapture log;
  EXPECT_TRUE(DeviceUtils::getFullDeviceList().empty());
  EXPECT_TRUE(log.contains("getFullDeviceList failed: "));
  EXPECT_EQ(DeviceUtils::getFullDeviceList().size(), 1u);
}

TEST_F(DeviceUtilsTest, MacByIPTakesFirstDeviceWithMac) {
  const std::vector<DeviceRecord> devices = {
      device("", "192.168.1.30"),
      device("aa:bb:cc:00:00:01", "192.168.1.20"),
      device("aa:bb:cc:00:00:02", "192.168.1.2"),
      device("aa:bb:cc:00:00:03", "192.168.1.30"),
      device("aa:bb:cc:00:00:04", "192.168.1.20"),
      device("", "127.0.0.1"),
  };
  const struct {
    std::string ip;
    std::string mac;
  } cases[] = {
      {"192.168.1.20", "aa:bb:cc:00:00:01"},
      {"192.168.1.2", "aa:bb:cc:00:00:02"},
      // The first holder has no MAC: the next one with a MAC answers.
      {"192.168.1.30", "aa:bb:cc:00:00:03"},
      // Only a holder without MAC: the own-address test decides.
      {"127.0.0.1", kOwn},
      {"192.168.1.99", ""},
      {"192.168.1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceUtils::getMacByIP(c.ip, devices), c.mac) << c.ip;
  }
  // The fallback needs no device list at all.
  EXPECT_EQ(DeviceUtils::getMacByIP("127.0.0.1", {}), kOwn);
}

TEST_F(DeviceUtilsTest, OwnAddressIsMatchedExactly) {
  const struct {
    std::string ip;
    std::string mac;
  } cases[] = {
      {"127.0.0.1", kOwn},
      // Each of these is text that a substring match on an interface
      // listing would have taken for the loopback address or its netmask.
      {"127.0.0.10", ""},
      {"27.0.0.1", ""},
      {"7.0.0.1", ""},
      {"255.0.0.0", ""},
      {"127.0.0", ""},
      {"127.0.0.01", ""},
      {" 127.0.0.1", ""},
      {"127.0.0.1 ", ""},
      {"", ""},
      {"1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceUtils::getMacByIPFromIfconfig(c.ip), c.mac) << "[" << c.ip << "]";
  }
}

// One lookup object answers all the questions in turn, so its answers may not depend on what was
// asked before. The record with the upper-case MAC shows that the result is always in lower case.
TEST_F(DeviceUtilsTest, LookupOfManyAddressesAnswersAsTheSingleLookup) {
  const std::vector<DeviceRecord> devices = {
      device("", "192.168.1.30"),
      device("aa:bb:cc:00:00:01", "192.168.1.20"),
      device("AA:BB:CC:00:00:03", "192.168.1.30"),
      device("aa:bb:cc:00:00:04", "192.168.1.20"),
      device("", "127.0.0.1"),
  };
  KIVO::IPS::Utils::MacByIPLookup lookup(devices);
  for (const std::string ip : {"192.168.1.20", "192.168.1.30", "127.0.0.1", "192.168.1.99", "27.0.0.1",
                               "127.0.0.10", "255.0.0.0"}) {
    EXPECT_EQ(lookup.find(ip), DeviceUtils::getMacByIP(ip, devices)) << ip;
  }
  EXPECT_EQ(lookup.find("192.168.1.30"), "aa:bb:cc:00:00:03");
  // Text that is no dotted address is answered before any lookup.
  for (const std::string ip : {"", " 127.0.0.1", "127.0.0.1; reboot", "$(reboot)", "192.168.1.020", "1.2.3"}) {
    EXPECT_EQ(lookup.find(ip), "") << "[" << ip << "]";
  }
}

}  // namespace
