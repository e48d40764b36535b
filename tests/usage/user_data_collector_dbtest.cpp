// The usage-data document over fixture tools and settings: the storage
// script's and LAN tool's outputs (a failing tool is a failure), the
// settings, the disabled classtypes, the event totals, and the search log,
// counters and UI settings, which only an owner who opted in gives.

#include "usage/user_data_collector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/file_utils.h"
#include "utils/paths.h"

namespace {

using kivozeb::test::parseJson;

using namespace KIVO::IPS;
using KIVO::IPS::Utils::UserDataCollector;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

// Some statistics are present and others absent, to show that the absent ones come out as null.
// The schedule is nested here but appears flat among the wizard settings of the document, and
// "theme" must not reach the document at all.
constexpr char kUserSettings[] =
    R"({"KIVO.NUV.ZEB.Application":{"finish_wizard_steps":4,"sensor_mode":"prevention",)"
    R"("schedule_settings":{"auto_update":true,"weekday":"1,3","hour":2,"minute":30},)"
    R"("statistic_ip_src":["a"],"statistic_ip_src_show_all_count":7,"statistic_trends":"week",)"
    R"("statistic_botnet_ip_dst_show_all_count":2,"theme":"dark"},"OtherApp":{"x":1}})";

// Each test has its own scratch root, into which it puts the tools and settings files that the
// collector will find.
class UserDataCollectorTest : public ::testing::Test {
 protected:
  // Collectors are made after this call in the tests, so that they see the value.
  void optIn(const std::string& value) { root.writeFile(Paths::kKivoInfoConf, "join_user_data_collect=" + value + "\n"); }

  ScratchRoot root;
};

// The first number is the database size and the second the device size; a single number serves for
// both. The values pass through a float, so 1.1 comes out as 1.100000023841858 and not as the
// nearest double, while 7.5 and 20 are exact in either type.
TEST_F(UserDataCollectorTest, SizesComeFromTheStorageScriptThroughSinglePrecision) {
  struct Case {
    const char* script;
    bool ok;
    double db, device;
  };
  const Case cases[] = {
      {"printf '1.1\\n20\\n'", true, 1.100000023841858, 20.0},
      {"printf '  7.5 \\n'", true, 7.5, 7.5},
      {"printf '1\\n2\\n'; exit 3", false, 0, 0},
      {"true", false, 0, 0},
      {"echo unknown", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Replaces the interpreter with a small shell program, so the collector runs its real command
    // line but gets the output and exit status of the case. Numbers followed by exit status 3 are
    // refused, as is output without a number.
    root.installProgram(Paths::kPython, c.script);
    // A new collector for each case, since a size left from an earlier one would break the check
    // that a failure adds no member.
    UserDataCollector collector;
    LogCapture log;
    EXPECT_EQ(collector.collectDeviceInfo(), c.ok);
    const Json::Value& data = collector.getUserData();
    if (c.ok) {
      EXPECT_EQ(data["ips_db_size"].asDouble(), c.db);
      EXPECT_EQ(data["device_size"].asDouble(), c.device);
    } else {
      EXPECT_FALSE(data.isMember("ips_db_size"));
      EXPECT_EQ(collector.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
      EXPECT_TRUE(log.contains("Failed to get device info"));
    }
  }
  // A run is recorded as the program's system path and its arguments with tabs between them. The
  // script argument is already the path inside the scratch root.
  EXPECT_EQ(root.programRuns().back(), std::string(Paths::kPython) + "\t" + root.path(Paths::kStorageInfoScript));
  // With the interpreter gone the command cannot start, which must be a failure too and not a size
  // of 0.
  std::remove(root.path(Paths::kPython).c_str());
  UserDataCollector collector;
  EXPECT_FALSE(collector.collectDeviceInfo());
}

// Names are split at blanks, tabs and line ends, and runs of these count once, so the second case
// gives 2. No output at all is a valid count of 0, but a tool that exits with 1 is a failure even
// though it printed a name.
TEST_F(UserDataCollectorTest, LanCountIsTheNumberOfInterfaceNames) {
  const struct {
    const char* tool;
    bool ok;
    int count;
  } cases[] = {{"printf 'eth0\\nwlan0 wlan1\\n'", true, 3},
               {"printf '  eth0\\t\\teth1  \\n\\n'", true, 2},
               {"true", true, 0},
               {"echo eth0; exit 1", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    root.installProgram(Paths::kNetTool, c.tool);
    UserDataCollector collector;
    EXPECT_EQ(collector.collectLanCounts(), c.ok);
    if (c.ok) {
      // Json::Value compares the type along with the number, so the count has to be stored as a
      // signed integer.
      EXPECT_EQ(collector.getUserData()["lan_count"], Json::Value(c.count));
    } else {
      // Still null: the failed step did not even turn the document into an object.
      EXPECT_TRUE(collector.getUserData().isNull());
      EXPECT_EQ(collector.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    }
  }
  EXPECT_EQ(root.programRuns().back(), std::string(Paths::kNetTool) + "\t--lan\t--list-ifnames");
}

// Both files hold data that would show up in the document if it were used. The document still has
// its usual members, empty or null, so its shape does not depend on the opt-in.
TEST_F(UserDataCollectorTest, WithoutOptInTheUsageMembersAreEmptyAndNothingIsRead) {
  for (const char* value : {"no", ""}) {
    SCOPED_TRACE(value);
    if (*value != '\0') {
      optIn(value);
    }
    root.writeFile(Paths::kAdminUserSettings, kUserSettings);
    root.writeFile(Paths::kUdcEventJson, R"({"keyword_info_array":[{"global_keyword_count":1}]})");
    UserDataCollector collector;
    ASSERT_TRUE(collector.collectWizardSettings());
    ASSERT_TRUE(collector.collectKeywordInfo());
    const Json::Value& data = collector.getUserData();
    EXPECT_EQ(data["keyword_info_array"], Json::Value(Json::arrayValue));
    // All six wizard members exist, each with the value null.
    ASSERT_EQ(data["wizard_settings"].size(), 6u);
    for (const std::string& name : data["wizard_settings"].getMemberNames()) {
      EXPECT_TRUE(data["wizard_settings"][name].isNull()) << name;
    }
    // With the opt-in this step also resets the log and the user settings, so the two files are
    // compared after it.
    ASSERT_TRUE(collector.collectUdcCounts());
    EXPECT_EQ(root.readFile(Paths::kAdminUserSettings), kUserSettings);
    EXPECT_EQ(root.readFile(Paths::kUdcEventJson), R"({"keyword_info_array":[{"global_keyword_count":1}]})");
  }
}

// Runs the steps on one collector, as they build up one document. collectUdcCounts has to be last:
// it zeroes the counters, empties the search log and resets the UI counts, which the steps before
// it still have to read.
TEST_F(UserDataCollectorTest, WithOptInTheDocumentCarriesTheUsageDataAndTheCountersStartAgain) {
  // A database without events makes the totals 0 and the signature list empty.
  kivozeb::test::recreateDatabase();
  optIn("yes");
  root.writeFile(Paths::kAdminUserSettings, kUserSettings);
  root.writeFile(Paths::kUdcEventJson, R"({"keyword_info_array":[{"global_keyword_count":2}]})");
  // Just two of the nine counters are stored; the others must appear in the document as 0.
  root.writeFile(Paths::kUdcCounter, "rule_change_count=3\nevent/overview_count=5\n");
  root.writeFile(Paths::kSensorConf, "enable_sensor=no\ninterface_list=eth0,eth1\n");
  root.writeFile(Paths::kUpdaterConf, "use_code=etPro\nauto_update=yes\n");

  UserDataCollector collector;
  // collectEventStatistics stands on both sides of collectEvents. The first run shows that it
  // works before there is an events member; the second is needed because collectEvents replaces
  // that member and drops the statistics in it.
  for (auto step : {&UserDataCollector::collectSensorConfig, &UserDataCollector::collectUpdaterConfig,
                    &UserDataCollector::collectEventStatistics, &UserDataCollector::collectEvents,
                    &UserDataCollector::collectEventStatistics, &UserDataCollector::collectKeywordInfo,
                    &UserDataCollector::collectWizardSettings, &UserDataCollector::collectUdcCounts}) {
    ASSERT_TRUE((collector.*step)());
  }
  // enable_prevention and enable_auto_export_events_during_postupgrade are in neither settings
  // file, so their values here are the ones used for absent keys. The interface list is split at
  // the comma.
  const Json::Value expected = parseJson(R"({
    "enable_sensor": false, "enable_prevention": true, "interface_list": ["eth0", "eth1"],
    "enable_auto_export_events_during_postupgrade": false, "auto_update": true, "use_code": "etPro",
    "events": {"signatures": [], "priority": {"high": 0, "medium": 0, "low": 0}, "total": 0,
      "statistic_botnet_ip_dst": null, "statistic_botnet_ip_dst_show_all_count": 2,
      "statistic_botnet_ip_src": null, "statistic_botnet_ip_src_show_all_count": null,
      "statistic_class_name": null, "statistic_class_name_show_all_count": null,
      "statistic_ip_src": ["a"], "statistic_ip_src_show_all_count": 7,
      "statistic_ip_dst": null, "statistic_ip_dst_show_all_count": null,
      "statistic_country_src": null, "statistic_country_src_show_all_count": null,
      "statistic_time_interval": null, "statistic_trends": "week"},
    "keyword_info_array": [{"global_keyword_count": 2}],
    "wizard_settings": {"finish_wizard_steps": 4, "sensor_mode": "prevention", "auto_update": true,
      "weekday": "1,3", "hour": 2, "minute": 30},
    "signature_change_count": 0, "rule_change_count": 3, "event_detail_get_count": 0, "list_rules_count": 0,
    "signature_reset_count": 0, "db_log_clear_count": 0, "search_times_count": 0, "signature_count": 0,
    "event/overview_count": 5})");
  EXPECT_EQ(collector.getUserData(), expected) << collector.getUserData().toStyledString();

  // The document above still has 3 and 5, while the file is already back at 0: the values are
  // taken first and reset afterwards.
  for (const auto& [key, value] : Utils::FileUtils::ReadValues(root.path(Paths::kUdcCounter))) {
    EXPECT_EQ(value, "0") << key;
  }
  EXPECT_EQ(parseJson(root.readFile(Paths::kUdcEventJson))["keyword_info_array"], Json::Value(Json::arrayValue));
  const Json::Value app = parseJson(root.readFile(Paths::kAdminUserSettings))["KIVO.NUV.ZEB.Application"];
  EXPECT_EQ(app["statistic_ip_src_show_all_count"], Json::Value(0));
  EXPECT_EQ(app["theme"], Json::Value("dark"));

  // The events member is replaced as a whole.
  ASSERT_TRUE(collector.collectEvents());
  // The statistics were there a moment ago, and the second collectEvents put a new object in their
  // place.
  EXPECT_FALSE(collector.getUserData()["events"].isMember("statistic_trends"));
}

// Of the two classtypes only the one with enabled=no is listed. The message list has to exist even
// though it adds nothing to the expected result: without it the whole step fails and no signatures
// member is added.
TEST_F(UserDataCollectorTest, DisabledClasstypesNeedTheSignatureMessageList) {
  kivozeb::test::recreateDatabase();
  root.writeFile(Paths::kClassificationConfig,
                 "config classification: attempted-recon,Attempted Information Leak,2\n"
                 "config classification: trojan-activity,A Network Trojan was detected,1\n");
  root.writeFile(Paths::kSignatureConf, "[trojan-activity]\nenabled=no\n");
  UserDataCollector collector;
  LogCapture log;
  EXPECT_FALSE(collector.collectRules());
  EXPECT_TRUE(log.contains("Failed to open sid-msg"));
  EXPECT_FALSE(collector.getUserData().isMember("signatures"));

  root.writeFile(Paths::kSidMsgMap, "2000001 || message\n");
  // The same collector is used again, so an earlier failure does not keep a later call from
  // succeeding.
  ASSERT_TRUE(collector.collectRules());
  EXPECT_EQ(collector.getUserData()["signatures"],
            parseJson(R"({"disable": ["trojan-activity"], "enablesid": [], "disablesid": [], "alertsid": [],
                      "dropsid": []})"));
}

// Makes the query fail by pointing the PostgreSQL client at a port where no server is expected.
TEST_F(UserDataCollectorTest, EventTotalsNeedTheDatabase) {
  const char* port = std::getenv("PGPORT");
  // Copied before the change, because a pointer from getenv may no longer be valid after setenv.
  const std::string saved = port != nullptr ? port : "";
  setenv("PGPORT", "1", 1);
  UserDataCollector collector;
  // Put in beforehand to show that collectEvents drops the old member before it queries: after the
  // failure an empty object is left, and not the old statistics.
  collector.getUserData()["events"]["statistic_trends"] = "week";
  LogCapture log;
  const bool ok = collector.collectEvents();
  // Restored right after the call and before the checks, so the rest of the process connects as
  // before. A variable that was empty ends up unset.
  if (saved.empty()) {
    unsetenv("PGPORT");
  } else {
    setenv("PGPORT", saved.c_str(), 1);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(collector.getUserData()["events"], Json::Value(Json::objectValue));
  EXPECT_EQ(collector.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to collect events by signature from last month"));
}

}  // namespace
