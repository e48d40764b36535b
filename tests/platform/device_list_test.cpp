/*
 * Checks the MAC address type and the device list manager against records that the tests plant
 * themselves. Records go in through setDeviceRecords and come back through a manager made by the
 * builder, and recordedCalls shows which calls were made. Records, call traces and forced failures
 * live outside the fixture object, so it resets them around its tests.
 */
#include "platform/device_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/platform_testing.h"

namespace {

using kivo::device::DeviceListManagerBuilder;
using kivo::device::DeviceRecord;
using kivo::device::MacAddr;
namespace testing_api = kivo::platform::testing;

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::setDeviceRecords({});
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
  }
  void TearDown() override {
    // Planted records and forced failures outlive the fixture, so they are cleared again here to
    // keep them out of later tests in the same process.
    testing_api::setDeviceRecords({});
    testing_api::resetFailures();
  }
};

TEST(MacAddrTest, ParsesAndPrintsSixHexPairs) {
  struct Case {
    const char* text;
    const char* printed;  // "" when no address
  };
  // The last two bad texts are 17 characters long like a valid address, so a length check alone
  // would let them through.
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"00:11:22:33:44:55", "00:11:22:33:44:55"},
      {"AA:0b:C0:dD:Ee:F9", "aa:0b:c0:dd:ee:f9"},
      {"", ""},
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb:cc:dd:ee:ff:00", ""},
      {"aa-bb-cc-dd-ee-ff", ""},
      {"aa:bb:cc:dd:ee:fg", ""},
      {"aabbccddeeff", ""},
      {"a:bb:cc:dd:ee:fff", ""},
      {"aa:bb:cc:dd:ee:f ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MacAddr mac = MacAddr::FromString(c.text);
    EXPECT_EQ(mac.ToString(), c.printed);
    // Unparsable text must give the same value as a default-built address: "aabbccddeeff" prints
    // as "" and equals MacAddr().
    EXPECT_EQ(mac == MacAddr(), *c.printed == '\0');
  }
}

TEST(MacAddrTest, EqualityAndOrder) {
  const MacAddr none;
  const MacAddr low = MacAddr::FromString("00:00:00:00:00:01");
  const MacAddr high = MacAddr::FromString("0a:00:00:00:00:00");
  EXPECT_EQ(low, MacAddr::FromString("00:00:00:00:00:01"));
  EXPECT_NE(low, high);
  // All zeros is a real address, distinct from having none.
  EXPECT_NE(none, MacAddr::FromString("00:00:00:00:00:00"));
  EXPECT_TRUE(none < low);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_FALSE(low < low);
  // Nothing may sort before itself, a rule std::map needs from its keys.
  EXPECT_FALSE(none < none);
}

TEST_F(DeviceListTest, RecordListIsWhatTheTestSetAndIsRecorded) {
  auto manager = DeviceListManagerBuilder().Build();
  // This call on the empty list is the first of the two counted below.
  EXPECT_TRUE(manager->GetRecordList(1, {}).empty());

  const DeviceRecord a{MacAddr::FromString("aa:bb:cc:dd:ee:01"), "192.168.1.10", "laptop", ""};
  const DeviceRecord b{MacAddr(), "192.168.1.11", "nomac", ""};
  testing_api::setDeviceRecords({a, b});
  const auto records = manager->GetRecordList(1, {});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].mac, a.mac);
  EXPECT_EQ(records[0].ipv4, "192.168.1.10");
  EXPECT_EQ(records[1].hostname, "nomac");

  const auto calls = testing_api::recordedCalls("DeviceListManager::GetRecordList");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"1"}));
  // A non-empty filter list is refused with an exception, not ignored.
  EXPECT_THROW(manager->GetRecordList(1, {kivo::device::RecordFilter::Online}), std::invalid_argument);
}

TEST_F(DeviceListTest, NameMapPrefersTheUserNameAndSkipsRecordsWithoutMac) {
  const MacAddr m1 = MacAddr::FromString("aa:00:00:00:00:02");
  const MacAddr m2 = MacAddr::FromString("aa:00:00:00:00:01");
  testing_api::setDeviceRecords({
      {m1, "10.0.0.2", "host-one", "Kitchen"},
      {m2, "10.0.0.1", "host-two", ""},
      {MacAddr(), "10.0.0.3", "ghost", "Ghost"},
  });
  const auto names = DeviceListManagerBuilder().Build()->GetNameMap(1);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at(m1), "Kitchen");
  EXPECT_EQ(names.at(m2), "host-two");
  // m2 ends in 01 and m1 in 02, so m2 comes first although it was planted second.
  EXPECT_EQ(names.begin()->first, m2);  // ordered by address
}

TEST_F(DeviceListTest, ForcedFailuresThrowOnce) {
  auto manager = DeviceListManagerBuilder().Build();
  testing_api::failDeviceList();
  EXPECT_THROW(manager->GetRecordList(1, {}), std::runtime_error);
  EXPECT_NO_THROW(manager->GetRecordList(1, {}));

  // The failure is used up by the first call, so the same manager works again on the second.
  testing_api::failCall("DeviceListManager::GetNameMap");
  EXPECT_THROW(manager->GetNameMap(1), std::runtime_error);
  EXPECT_NO_THROW(manager->GetNameMap(1));
}

}  // namespace
