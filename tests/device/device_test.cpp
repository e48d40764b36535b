// Device and loading records: the JSON form of a device in both directions,
// its defaults and refusals.

#include "device/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"

namespace {

using kivozeb::test::parseJson;

using KIVO::IPS::IPSParamException;
using KIVO::IPS::Device::Device;
using KIVO::IPS::Device::LoadingRecord;

// Absent members are not errors: each is filled with a default and logged. Detection defaults to
// on, so a device sent with nothing but its MAC is inspected.
TEST(DeviceTest, JsonWithOnlyTheMacTakesTheDefaults) {
  kivozeb::test::LogCapture log;
  const Device device(parseJson(R"({"mac": "aa:bb:cc:dd:ee:ff"})"));
  EXPECT_EQ(device.getMac(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(device.getDeviceName(), "");
  EXPECT_TRUE(device.isDetect());
  EXPECT_EQ(device.getLoadingScore(), 0u);
  EXPECT_TRUE(log.contains("No data - device name, use default value"));
  EXPECT_TRUE(log.contains("No data - detect, use default value"));
  EXPECT_TRUE(log.contains("No data - loading score, use default value"));
}

TEST(DeviceTest, JsonWithoutATextMacIsRefused) {
  // Covers a MAC of the wrong type, a missing one, and roots that aren't objects at all. For the
  // last kind the JSON library would raise its own error on a lookup by name, so the constructor
  // has to refuse them first to give this exception.
  for (const char* text : {R"({"mac": 5})", "{}", R"({"mac": null})", R"({"mac": ["aa"]})",
                           R"({"device_name": "phone"})", "[]", R"("aa:bb:cc:dd:ee:ff")"}) {
    SCOPED_TRACE(text);
    try {
      Device device(parseJson(text));
      ADD_FAILURE() << "accepted";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), "Fatal error, data - mac incorrect");
    }
  }
}

TEST(DeviceTest, JsonRoundTripKeepsTheFourMembersAndTheirTypes) {
  // The score is 2 to the power 40, too large for 32 bits, and the name holds both kinds of quote.
  const Json::Value given = parseJson(
      R"({"mac": "00:11:22:33:44:55", "device_name": "Bob's \"tablet\"", "detect": false,
          "loading_score": 1099511627776})");
  const Json::Value back = Device(given).toJson();
  // The library returns member names in sorted order, so the expected list is alphabetical.
  EXPECT_EQ(back.getMemberNames(), (std::vector<std::string>{"detect", "device_name", "loading_score", "mac"}));
  EXPECT_EQ(back["mac"].asString(), "00:11:22:33:44:55");
  EXPECT_EQ(back["device_name"].asString(), "Bob's \"tablet\"");
  // The type is asserted first because asBool would also convert a number.
  ASSERT_TRUE(back["detect"].isBool());
  EXPECT_FALSE(back["detect"].asBool());
  ASSERT_TRUE(back["loading_score"].isUInt64());
  EXPECT_EQ(back["loading_score"].asUInt64(), 1099511627776u);
  // Compares with the first output and not with the parsed input, since the library's equality
  // also looks at whether a number is stored as signed or unsigned.
  EXPECT_EQ(Device(back).toJson(), back);
}

TEST(DeviceTest, MembersOfAnotherTypeFailInTheJsonLibrary) {
  // Only "mac" is checked by the record; the other members convert as the
  // JSON library converts them, and a text is no flag.
  EXPECT_THROW(Device(parseJson(R"({"mac": "aa:bb:cc:dd:ee:ff", "detect": "no"})")), Json::LogicError);
  EXPECT_THROW(Device(parseJson(R"({"mac": "aa:bb:cc:dd:ee:ff", "loading_score": -1})")), Json::LogicError);
  // A number does convert to a flag, and 0 becomes false.
  EXPECT_EQ(Device(parseJson(R"({"mac": "aa:bb:cc:dd:ee:ff", "detect": 0})")).isDetect(), false);
}

TEST(DeviceTest, SettersAndConstructors) {
  std::string mac = "aa:bb:cc:dd:ee:ff";
  std::string name = "printer";
  Device device(mac, name, false);
  EXPECT_EQ(device.getLoadingScore(), 0u);
  EXPECT_FALSE(device.isDetect());
  device.setDetect(true);
  // The largest 64-bit value; a detour through a signed integer or a double would change it.
  device.setLoadingScore(18446744073709551615ull);
  EXPECT_TRUE(device.isDetect());
  EXPECT_EQ(device.toJson()["loading_score"].asUInt64(), 18446744073709551615ull);
  const Device scored(mac, name, true, 42);
  EXPECT_EQ(scored.getLoadingScore(), 42u);
}

TEST(LoadingRecordTest, IntervalIsEndMinusStart) {
  std::string ip = "192.168.1.20";
  // The interval isn't passed in but derived: 180 - 120 = 60.
  const LoadingRecord record(120, 180, ip, 7);
  EXPECT_EQ(record.getStartPoint(), 120);
  EXPECT_EQ(record.getEndPoint(), 180);
  EXPECT_EQ(record.getIP(), "192.168.1.20");
  EXPECT_EQ(record.getPacketNumber(), 7u);
  EXPECT_EQ(record.getInterval(), 60);
}

}  // namespace
