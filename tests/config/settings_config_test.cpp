/*
 * Checks the package's own settings classes against files under a scratch root. One list describes
 * how to make each class, its path, its key table and its defaults; the first two tests walk that
 * list to check the table, the defaults and a full write and read. The later tests cover what is
 * special to a class: how the sensor's interface list is stored, which class keeps lines it was
 * not given and which rebuilds its file, and when the default-detect question throws instead of
 * answering.
 */
#include "config/settings_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/json_utils.h"
#include "utils/paths.h"

using namespace KIVO::IPS;
using KIVO::IPS::Utils::toString;
using kivozeb::test::ScratchRoot;
namespace platform = kivo::platform::testing;

namespace {

Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

struct Row {
  std::string name;
  Json::ValueType type;
};

// The key table, with each row's default, as the package's settings files
// define them.
struct SettingsFile {
  std::string label;
  std::function<std::unique_ptr<ConfigBase>()> make;
  std::string path;
  std::vector<Row> rows;
  // Members come out in name order, unlike the rows: min_interval_push stands before
  // min_interval_sms here but after it in the table.
  std::string defaults;  // compact JSON of get() on a missing file
};

std::vector<SettingsFile> settingsFiles() {
  // The variables are all text, even the ports and fail_open, so their names are enough to build
  // the rows. Their order counts, since rows are compared with the class's table by index.
  std::vector<Row> varRows;
  for (const char* name :
       {"home_net", "external_net", "http_servers", "smtp_servers", "sql_servers", "dns_servers",
        "telnet_servers", "aim_servers", "dc_servers", "dnp3_server", "dnp3_client", "modbus_client",
        "modbus_server", "enip_client", "enip_server", "http_ports", "shellcode_ports", "oracle_ports",
        "ssh_ports", "dnp3_ports", "modbus_ports", "file_data_ports", "ftp_ports", "fail_open"}) {
    varRows.push_back({name, Json::stringValue});
  }
  return {
      {"notification.conf", [] { return std::make_unique<NotificationGeneralConfig>(); },
       Paths::kNotificationConf,
       {{"enable_notification", Json::booleanValue},
        {"subject_prefix", Json::stringValue},
        {"min_interval_mail", Json::intValue},
        {"min_interval_sms", Json::intValue},
        {"min_interval_push", Json::intValue}},
       R"({"config_exist":false,"enable_notification":false,"min_interval_mail":10,)"
       R"("min_interval_push":10,"min_interval_sms":10,"subject_prefix":"[Ormsgard]"})"},
      {"sensor.conf", [] { return std::make_unique<SensorConfig>(); }, Paths::kSensorConf,
       {{"enable_sensor", Json::booleanValue},
        {"enable_prevention", Json::booleanValue},
        {"interface_list", Json::arrayValue},
        {"default_detect", Json::booleanValue},
        {"enable_auto_export_events_during_postupgrade", Json::booleanValue},
        {"network_security_mode", Json::stringValue}},
       R"({"config_exist":false,"default_detect":true,"enable_auto_export_events_during_postupgrade":false,)"
       R"("enable_prevention":true,"enable_sensor":true,"interface_list":[],)"
       R"("network_security_mode":"availability"})"},
      {"updater.conf", [] { return std::make_unique<UpdaterConfig>(); }, Paths::kUpdaterConf,
       {{"use_code", Json::stringValue},
        {"code", Json::stringValue},
        {"auto_update", Json::booleanValue},
        {"weekday", Json::stringValue},
        {"hour", Json::intValue},
        {"minute", Json::intValue}},
       R"({"auto_update":false,"code":"","config_exist":false,"hour":0,"minute":0,)"
       R"("use_code":"etOpen","weekday":""})"},
      {"updater.info", [] { return std::make_unique<UpdaterInfo>(); }, Paths::kUpdaterInfo,
       {{"last_updated", Json::stringValue}, {"last_source", Json::stringValue}},
       R"({"config_exist":false,"last_source":"etOpen","last_updated":"not_updated_yet"})"},
      {"var.conf", [] { return std::make_unique<VarConfig>(); }, Paths::kVarConf, varRows,
       R"({"aim_servers":"$EXTERNAL_NET","config_exist":false,"dc_servers":"$HOME_NET",)"
       R"("dnp3_client":"$HOME_NET","dnp3_ports":"20000","dnp3_server":"$HOME_NET",)"
       R"("dns_servers":"$HOME_NET","enip_client":"$HOME_NET","enip_server":"$HOME_NET",)"
       R"("external_net":"!$HOME_NET","fail_open":"yes","file_data_ports":"[80,110,143]",)"
       R"("ftp_ports":"21","home_net":"[192.168.0.0/16,10.0.0.0/8,172.16.0.0/12]",)"
       R"("http_ports":"80","http_servers":"$HOME_NET","modbus_client":"$HOME_NET",)"
       R"("modbus_ports":"502","modbus_server":"$HOME_NET","oracle_ports":"1521",)"
       R"("shellcode_ports":"!80","smtp_servers":"$HOME_NET","sql_servers":"$HOME_NET",)"
       R"("ssh_ports":"22","telnet_servers":"$HOME_NET"})"},
  };
}

class SettingsConfigTest : public ::testing::Test {
 protected:
  ~SettingsConfigTest() override { platform::resetFailures(); }
  ScratchRoot root;
};

TEST_F(SettingsConfigTest, EachFileHasItsKeyTableAndDefaults) {
  for (const SettingsFile& file : settingsFiles()) {
    SCOPED_TRACE(file.label);
    const std::unique_ptr<ConfigBase> config = file.make();
    EXPECT_EQ(config->getPath(), file.path);

    std::vector<std::string> names;
    const ConfigKey* key = config->getKeys();
    // The table carries no length; a row of type nullValue ends it and must not be counted.
    for (; key->type != Json::nullValue; ++key) {
      names.push_back(key->name);
    }
    // Fatal on purpose: the loop below uses one index for both tables and would run past the end
    // of a shorter one.
    ASSERT_EQ(names.size(), file.rows.size());
    for (size_t i = 0; i < file.rows.size(); ++i) {
      EXPECT_EQ(config->getKeys()[i].name, file.rows[i].name);
      EXPECT_EQ(config->getKeys()[i].type, file.rows[i].type) << file.rows[i].name;
      EXPECT_EQ(config->getKeys()[i].separator, SEPARATOR_EQUAL) << file.rows[i].name;
    }

    Json::Value out;
    ASSERT_TRUE(config->get(out));
    EXPECT_EQ(toString(out), file.defaults);
  }
}

// The values are chosen to come back unchanged. 17 differs from the number defaults 10 and 0. The
// text holds the separator and blanks: home_net is stored as home_net=home_net=value with blanks
// and splits at the first "=". The list is already sorted, since an unsorted one would come back
// in another order.
TEST_F(SettingsConfigTest, EverySettingRoundTripsThroughItsFile) {
  for (const SettingsFile& file : settingsFiles()) {
    SCOPED_TRACE(file.label);
    const std::unique_ptr<ConfigBase> config = file.make();
    Json::Value in;
    for (const Row& row : file.rows) {
      switch (row.type) {
        case Json::booleanValue:
          in[row.name] = true;
          break;
        case Json::intValue:
          in[row.name] = 17;
          break;
        case Json::arrayValue:
          in[row.name] = parseJson(R"(["usbmodem","wan"])");
          break;
        default:
          in[row.name] = row.name + "=value with blanks";
      }
    }
    ASSERT_TRUE(config->set(in));
    Json::Value out;
    ASSERT_TRUE(config->get(out));
    // get adds this member itself, so the input needs it before the two are compared whole; an
    // extra or missing key then fails the test.
    in["config_exist"] = true;
    EXPECT_EQ(out, in);
  }
}

// One stored key is enough for config_exist to be true. The other members still take their
// defaults, so enable_sensor is the only setting that differs from a missing file.
TEST_F(SettingsConfigTest, SensorFileWithOneLine) {
  root.writeFile(Paths::kSensorConf, "enable_sensor=no\n");
  SensorConfig config;
  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(toString(out),
            R"({"config_exist":true,"default_detect":true,"enable_auto_export_events_during_postupgrade":false,)"
            R"("enable_prevention":true,"enable_sensor":false,"interface_list":[],)"
            R"("network_security_mode":"availability"})");
}

// Reading sorts the list and drops duplicates: wan,lan,wan gives ["lan","wan"]. The set that
// follows puts this form in the place of the old line and leaves enable_prevention alone.
TEST_F(SettingsConfigTest, SensorInterfaceListIsSortedAndDistinct) {
  root.writeFile(Paths::kSensorConf, "interface_list=wan,lan,wan\nenable_prevention=no\n");
  SensorConfig config;
  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(out["interface_list"], parseJson(R"(["lan","wan"])"));

  Json::Value in;
  in["interface_list"] = out["interface_list"];
  ASSERT_TRUE(config.set(in));
  EXPECT_EQ(root.readFile(Paths::kSensorConf), "interface_list=lan,wan\nenable_prevention=no\n");
}

// A list is stored as its elements joined with ",": an element that would
// not read back as itself is refused and nothing is written.
TEST_F(SettingsConfigTest, SensorInterfaceListRefusesElementsThatWouldNotReadBackWhole) {
  const std::string before = "interface_list=wan\nenable_sensor=yes\n";
  // Joined with commas, ["eth0,eth9"] would read back as two elements, and ["lan",""] would be
  // stored as "lan,". Objects and arrays inside the list have no plain text to store.
  for (const char* list : {R"(["eth0,eth9"])", R"(["lan","eth0,eth9"])", R"(["lan",""])", R"([",")",
                           R"(["lan",{"a":1}])", R"(["lan",["wan"]])"}) {
    SCOPED_TRACE(list);
    root.writeFile(Paths::kSensorConf, before);
    SensorConfig config;
    Json::Value in;
    in["interface_list"] = parseJson(list);
    // A good value beside the bad list: if it were written before the list is checked, the file
    // would show enable_sensor=no.
    in["enable_sensor"] = false;
    EXPECT_FALSE(config.set(in));
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_EQ(root.readFile(Paths::kSensorConf), before);
  }
  SensorConfig config;
  ASSERT_TRUE(config.set(parseJson(R"({"interface_list":["eth9","eth0","br-lan.1"]})")));
  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(out["interface_list"], parseJson(R"(["br-lan.1","eth0","eth9"])"));
}

// Sensor settings are changed in place, so a caller may pass a single member. With the
// notification settings, members left out are lost.
TEST_F(SettingsConfigTest, SensorSetOfOneMemberKeepsTheOtherLines) {
  const std::string before =
      "enable_sensor=yes\nenable_prevention=no\ninterface_list=wan\ndefault_detect=no\n"
      "network_security_mode=security\n";
  root.writeFile(Paths::kSensorConf, before);
  SensorConfig config;
  ASSERT_TRUE(config.set(parseJson(R"({"enable_sensor":false})")));
  EXPECT_EQ(root.readFile(Paths::kSensorConf),
            "enable_sensor=no\nenable_prevention=no\ninterface_list=wan\ndefault_detect=no\n"
            "network_security_mode=security\n");
}

// This class rebuilds the file from the input and skips empty text. The stored 30 for
// min_interval_sms was not passed, so it is gone and reads as 10; the empty prefix is not stored
// and reads as [Ormsgard]; stale disappears. A caller must pass every member it wants to keep.
TEST_F(SettingsConfigTest, NotificationSetRewritesTheWholeFile) {
  root.writeFile(Paths::kNotificationConf,
                 "enable_notification=yes\nsubject_prefix=[Old]\nmin_interval_sms=30\nstale=1\n");
  NotificationGeneralConfig config;
  ASSERT_TRUE(config.set(parseJson(
      R"({"enable_notification":true,"subject_prefix":"","min_interval_mail":5,"min_interval_push":7})")));
  EXPECT_EQ(root.readFile(Paths::kNotificationConf),
            "enable_notification=yes\nmin_interval_mail=5\nmin_interval_push=7\n");

  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(out["subject_prefix"], "[Ormsgard]");
  EXPECT_EQ(out["min_interval_sms"], 10);
  EXPECT_EQ(out["min_interval_mail"], 5);
}

// Because the file is rebuilt, the new content must be complete before it takes the old file's
// place, or a failed write would lose the settings.
TEST_F(SettingsConfigTest, NotificationRewriteThatFailsKeepsTheOldFile) {
  const std::string before = "enable_notification=yes\nsubject_prefix=[Old]\n";
  root.writeFile(Paths::kNotificationConf, before);
  NotificationGeneralConfig config;
  platform::failCall("KLIBCFileSetKeys");
  EXPECT_FALSE(config.set(parseJson(R"({"enable_notification":false})")));
  EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_EQ(root.readFile(Paths::kNotificationConf), before);
}

// The values look like a number, a boolean and a list, but the table declares text, so they come
// back exactly as stored, brackets included.
TEST_F(SettingsConfigTest, VariablesStayText) {
  root.writeFile(Paths::kVarConf, "http_ports=8080\nfail_open=no\nhome_net=[10.0.0.0/8]\n");
  VarConfig config;
  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(out["http_ports"], "8080");
  EXPECT_EQ(out["fail_open"], "no");
  EXPECT_EQ(out["home_net"], "[10.0.0.0/8]");
}

// Once the key is stored, "Yes" counts as false because the check is case-sensitive, while a
// missing file gives the default true.
TEST_F(SettingsConfigTest, DefaultDetect) {
  const struct {
    std::string content;  // "" for no file
    bool detect;
  } cases[] = {
      {"", true},
      {"default_detect=no\n", false},
      {"default_detect=yes\n", true},
      {"default_detect=Yes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    if (c.content.empty()) {
      std::remove(root.path(Paths::kSensorConf).c_str());
    } else {
      root.writeFile(Paths::kSensorConf, c.content);
    }
    EXPECT_EQ(SensorConfig().isDefaultDetect(), c.detect);
  }
}

// The answer is a plain boolean with no room for an error, so a failed get is reported by throwing
// instead of passing for the default. The two setups are a folder in place of the file and a
// forced read failure.
TEST_F(SettingsConfigTest, DefaultDetectOfUnreadableSettingsThrows) {
  const std::vector<std::function<void()>> breakers = {
      [this] { root.makeDir(Paths::kSensorConf); },
      [this] {
        root.writeFile(Paths::kSensorConf, "default_detect=no\n");
        platform::failCall("KLIBCFileGetKeys");
      },
  };
  for (size_t i = 0; i < breakers.size(); ++i) {
    SCOPED_TRACE(i);
    // The first setup leaves a folder at this path, which would stop the second from writing its
    // file. On a missing path remove_all does nothing.
    std::filesystem::remove_all(root.path(Paths::kSensorConf));
    breakers[i]();
    try {
      SensorConfig().isDefaultDetect();
      ADD_FAILURE() << "no exception";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), "Failed to get sensor config value");
    }
    platform::resetFailures();
  }
}

}  // namespace
