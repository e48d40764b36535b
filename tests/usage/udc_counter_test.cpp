// Usage counters and the search log: nothing kept without the owner's
// opt-in, counters and search entries as recorded, the reset of counters,
// log and UI statistics, and files replaced whole.

#include "usage/udc_counter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/file_utils.h"
#include "utils/json_utils.h"
#include "utils/paths.h"

namespace {

using kivozeb::test::parseJson;

using namespace KIVO::IPS;
using KIVO::IPS::Utils::toString;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

// Two of the six show-all counts are here with values other than 0, next to a member that is no
// count and a section of another application. A reset can therefore be seen to zero what exists,
// to add the four that are absent and to leave the rest alone.
constexpr char kUserSettings[] =
    R"({"KIVO.NUV.ZEB.Application":{"statistic_ip_src_show_all_count":7,"statistic_botnet_ip_dst_show_all_count":2,)"
    R"("theme":"dark"},"OtherApp":{"x":1}})";

// JSON nested deeper than the reader goes: it throws rather than answers.
const std::string kDeeplyNested = std::string(5000, '[') + std::string(5000, ']');
// The outer object has the right shape, so this text can only be refused for the depth of the
// value inside it. It is built from the string above, which must stay defined first: globals of
// one source file are initialized in the order they are written.
const std::string kDeeplyNestedObject = "{\"keyword_info_array\":" + kDeeplyNested + "}";

// GoogleTest makes a new fixture object for each test, so each starts with its own scratch root.
// The order within a test matters: the opt-in has to be written before a UDCCounter is made,
// because the object keeps the answer it read then.
class UdcCounterTest : public ::testing::Test {
 protected:
  // The value goes in as it is given, so a leading blank reaches the reader too. Counters that
  // already exist do not notice a later call.
  void optIn(const std::string& value) { root.writeFile(Paths::kKivoInfoConf, "join_user_data_collect=" + value + "\n"); }

  // Reads the file itself instead of asking the counter under test. ReadValues throws on a missing
  // file, so this is for tests in which a counter or a search has already been written.
  std::map<std::string, std::string> counters() const {
    return Utils::FileUtils::ReadValues(root.path(Paths::kUdcCounter));
  }

  // A file rewritten in place keeps its inode number, while one put at the name by a rename brings
  // its own; comparing the number before and after tells the two apart.
  ino_t inode(const char* systemPath) const {
    struct stat info {};
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. After a failed stat the zero-initialized struct makes the result 0.
    EXPECT_EQ(stat(root.path(systemPath).c_str(), &info), 0) << systemPath;
    return info.st_ino;
  }

  // Files in the settings folder besides the expected ones (left-over
  // temporary files).
  std::vector<std::string> strays() const {
    // Only this folder is searched, and not its subfolders.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(root.path(Paths::kEtcDir))) {
      const std::string name = entry.path().filename();
      if (name != "udc_counter" && name != "udc_event.json") {
        found.push_back(name);
      }
    }
    return found;
  }

  ScratchRoot root;
};

// "Yes" and " yes" are off as well: case and a leading blank both count. The calls still return
// true, because an owner who did not opt in is no error for the caller.
TEST_F(UdcCounterTest, WithoutTheOptInNothingIsKept) {
  for (const char* value : {"no", "", "Yes", " yes"}) {
    SCOPED_TRACE(value);
    optIn(value);
    // With this text in place a read of the log would fail to parse and a write would change it,
    // so the checks below show that the log is not touched at all.
    root.writeFile(Paths::kUdcEventJson, "not json at all");
    UDCCounter counter;
    EXPECT_FALSE(counter.isEnabled());
    EXPECT_TRUE(counter.addCounter("rule_change_count"));
    // This search has a keyword, a source address and both dates, so it would be recorded with the
    // opt-in. Only the missing opt-in can explain that nothing is written.
    EXPECT_TRUE(counter.recordKeywordInfo(parseJson(R"(["trojan"])"), "10.0.0.1", "", 1, 2, parseJson("[]")));
    EXPECT_FALSE(root.exists(Paths::kUdcCounter));
    Json::Value log;
    ASSERT_TRUE(counter.getKeywordInfo(log));
    EXPECT_EQ(toString(log), R"({"keyword_info_array":[]})");
    EXPECT_EQ(root.readFile(Paths::kUdcEventJson), "not json at all");
  }
}

// No opt-in file is written at first, so the constructor cannot read it. It logs the failure and
// takes the answer as off instead of throwing.
TEST_F(UdcCounterTest, UnreadableOptInMeansOff) {
  LogCapture log;
  UDCCounter counter;
  EXPECT_FALSE(counter.isEnabled());
  EXPECT_TRUE(log.contains("Failed to read udc status"));
  // A value that begins with "yes" and goes on after a blank turns the counters on, so the whole
  // rest of the line is not what is compared.
  optIn("yes please");
  EXPECT_FALSE(counter.isEnabled());  // read once, when the object was made
  EXPECT_TRUE(UDCCounter().isEnabled());
}

// The first addCounter creates the file with all the known keys, the untouched ones at 0. Here
// list_rules_count goes 0, 1, 2 and the key with a slash in it goes 0, 1, while the other seven
// stay at 0.
TEST_F(UdcCounterTest, AddCounterWritesAllNineKeys) {
  optIn("yes");
  UDCCounter counter;
  ASSERT_TRUE(counter.addCounter("list_rules_count"));
  ASSERT_TRUE(counter.addCounter("list_rules_count"));
  ASSERT_TRUE(counter.addCounter("event/overview_count"));
  EXPECT_EQ(counters(), (std::map<std::string, std::string>{
                            {"db_log_clear_count", "0"},
                            {"event/overview_count", "1"},
                            {"event_detail_get_count", "0"},
                            {"list_rules_count", "2"},
                            {"rule_change_count", "0"},
                            {"search_times_count", "0"},
                            {"signature_change_count", "0"},
                            {"signature_count", "0"},
                            {"signature_reset_count", "0"},
                        }));
}

// A count at the largest int stays there: wrapping to a negative count
// would report nonsense, and starting over would lose what was counted.
TEST_F(UdcCounterTest, CounterSaturatesAtTheLargestInt) {
  optIn("yes");
  const struct {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"0", "1"},
      {"2147483646", "2147483647"},
      {"2147483647", "2147483647"},
      {"99999999999", "2147483647"},  // read as the nearest int
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The file is planted with a single key, which also shows that a file lacking the other keys
    // is accepted. 2147483646 goes up by one to 2147483647, and from there the count no longer
    // moves.
    root.writeFile(Paths::kUdcCounter, std::string("list_rules_count=") + c.stored + "\n");
    UDCCounter counter;
    ASSERT_TRUE(counter.addCounter("list_rules_count"));
    EXPECT_EQ(counters().at("list_rules_count"), c.expected);
  }
}

// An unknown key is an error with a code and a log line, unlike a call without the opt-in. The
// empty key is refused in the same way.
TEST_F(UdcCounterTest, UnknownCounterFails) {
  optIn("yes");
  UDCCounter counter;
  ASSERT_TRUE(counter.addCounter("signature_count"));
  // Taken after one valid count, so that there is a file to compare: a refused key must not even
  // rewrite it.
  const std::string before = root.readFile(Paths::kUdcCounter);
  for (const char* key : {"no_such_count", "config_exist", ""}) {
    SCOPED_TRACE(key);
    // A new capture and a new counter for each key, so neither a message nor an error code of an
    // earlier key can satisfy the checks.
    LogCapture log;
    UDCCounter other;
    EXPECT_FALSE(other.addCounter(key));
    EXPECT_EQ(other.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains(std::string("Undefined udc counter key [") + key + "]"));
  }
  EXPECT_EQ(root.readFile(Paths::kUdcCounter), before);
}

// The keywords are stored as text, but addresses, dates and severities only as true or false. An
// empty address or a date of 0 means that the condition was not used.
TEST_F(UdcCounterTest, SearchesAreRecordedWithTheirConditions) {
  optIn("yes");
  UDCCounter counter;
  // All three severities together filter nothing, so use_local_severity is false here. The one
  // severity of the next search makes it true, and so does the empty list of the third.
  ASSERT_TRUE(counter.recordKeywordInfo(parseJson(R"(["trojan"])"), "", "", 0, 0, parseJson(R"(["high","medium","low"])")));
  ASSERT_TRUE(counter.recordKeywordInfo(parseJson("[]"), "10.0.0.1", "10.0.0.2", 1700000000, 0, parseJson(R"(["high"])")));
  ASSERT_TRUE(counter.recordKeywordInfo(parseJson("[]"), "", "", 0, 5, parseJson("[]")));
  // The log is one compact line with a line end. Members stand in name order, as Json::Value keeps
  // them, while the entries keep the order of the searches.
  EXPECT_EQ(root.readFile(Paths::kUdcEventJson),
            R"({"keyword_info_array":[)"
            R"({"global_keyword_count":1,"global_keyword_value":["trojan"],"use_local_dstip":false,)"
            R"("use_local_from_date":false,"use_local_severity":false,"use_local_srcip":false,"use_local_to_date":false},)"
            R"({"global_keyword_count":0,"global_keyword_value":[],"use_local_dstip":true,)"
            R"("use_local_from_date":true,"use_local_severity":true,"use_local_srcip":true,"use_local_to_date":false},)"
            R"({"global_keyword_count":0,"global_keyword_value":[],"use_local_dstip":false,)"
            R"("use_local_from_date":false,"use_local_severity":true,"use_local_srcip":false,"use_local_to_date":true}]})"
            "\n");
  EXPECT_EQ(counters().at("search_times_count"), "3");
}

// An empty severity list and a full one are both no condition by themselves, although the empty
// list is written as use_local_severity true once a date makes the search count.
TEST_F(UdcCounterTest, SearchWithoutConditionsIsNotRecorded) {
  optIn("yes");
  UDCCounter counter;
  for (const char* severities : {"[]", R"(["high","medium","low"])"}) {
    EXPECT_TRUE(counter.recordKeywordInfo(parseJson("[]"), "", "", 0, 0, parseJson(severities)));
  }
  EXPECT_FALSE(root.exists(Paths::kUdcEventJson));
  // search_times_count goes up only together with a log entry, so a skipped search does not create
  // the counter file either.
  EXPECT_FALSE(root.exists(Paths::kUdcCounter));
  // Two severities of three are a condition.
  EXPECT_TRUE(counter.recordKeywordInfo(parseJson("[]"), "", "", 0, 0, parseJson(R"(["high","low"])")));
  Json::Value log;
  ASSERT_TRUE(counter.getKeywordInfo(log));
  EXPECT_EQ(log["keyword_info_array"].size(), 1u);
}

// The texts are cut off in the middle, of the wrong type inside or at the top, or nested too
// deeply. Each must end as a plain false: the exception of the deep ones may not reach the caller,
// and the old log is not replaced by a new one.
TEST_F(UdcCounterTest, CorruptSearchLogFailsAndIsLeftAsItIs) {
  optIn("yes");
  for (const char* text : {"{\"keyword_info_array\":[{\"global_keyword_count\":1", R"({"keyword_info_array":5})", "[]",
                           kDeeplyNested.c_str(), kDeeplyNestedObject.c_str()}) {
    // The nested texts are over 10000 characters long, so the trace shows only the start.
    SCOPED_TRACE(std::string(text).substr(0, 40));
    root.writeFile(Paths::kUdcEventJson, text);
    LogCapture log;
    UDCCounter counter;
    EXPECT_FALSE(counter.recordKeywordInfo(parseJson(R"(["x"])"), "", "", 0, 0, parseJson("[]")));
    EXPECT_TRUE(log.contains("Failed to get keyword info"));
    EXPECT_EQ(root.readFile(Paths::kUdcEventJson), text);
    // A search that could not be logged is not counted, which keeps search_times_count in step
    // with the log.
    EXPECT_FALSE(root.exists(Paths::kUdcCounter));
  }
}

TEST_F(UdcCounterTest, ResetZeroesCountersLogAndUiStatistics) {
  optIn("yes");
  root.writeFile(Paths::kAdminUserSettings, kUserSettings);
  UDCCounter counter;
  ASSERT_TRUE(counter.addCounter("rule_change_count"));
  ASSERT_TRUE(counter.recordKeywordInfo(parseJson(R"(["x"])"), "", "", 0, 0, parseJson("[]")));
  // Both numbers are taken after the last write before the reset, so a difference later can only
  // come from the reset itself.
  const ino_t logBefore = inode(Paths::kUdcEventJson);
  const ino_t settingsBefore = inode(Paths::kAdminUserSettings);

  ASSERT_TRUE(counter.resetCounter());
  for (const auto& [key, value] : counters()) {
    EXPECT_EQ(value, "0") << key;
  }
  EXPECT_EQ(root.readFile(Paths::kUdcEventJson), "{\"keyword_info_array\":[]}\n");
  const Json::Value settings = parseJson(root.readFile(Paths::kAdminUserSettings));
  EXPECT_EQ(toString(settings["OtherApp"]), R"({"x":1})");
  const Json::Value& app = settings["KIVO.NUV.ZEB.Application"];
  EXPECT_EQ(app["theme"].asString(), "dark");
  // All six counts must be there as integers, including the four that the settings did not have
  // before.
  for (const char* key : {"statistic_ip_src_show_all_count", "statistic_ip_dst_show_all_count",
                          "statistic_class_name_show_all_count", "statistic_country_src_show_all_count",
                          "statistic_botnet_ip_src_show_all_count", "statistic_botnet_ip_dst_show_all_count"}) {
    ASSERT_TRUE(app[key].isInt()) << key;
    EXPECT_EQ(app[key].asInt(), 0) << key;
  }
  // Six counts and "theme": nothing was dropped and nothing else was added.
  EXPECT_EQ(app.size(), 7u);
  // Replaced whole through a new file, none left behind.
  EXPECT_NE(inode(Paths::kUdcEventJson), logBefore);
  EXPECT_NE(inode(Paths::kAdminUserSettings), settingsBefore);
  EXPECT_TRUE(strays().empty());
}

// Without a section for the package, the reset adds one that holds just the six counts and keeps
// the other application's section.
TEST_F(UdcCounterTest, ResetCreatesThePackageSectionWhenAbsent) {
  optIn("yes");
  root.writeFile(Paths::kAdminUserSettings, R"({"OtherApp":{"x":1}})");
  ASSERT_TRUE(UDCCounter().resetCounter());
  const Json::Value settings = parseJson(root.readFile(Paths::kAdminUserSettings));
  EXPECT_EQ(settings["KIVO.NUV.ZEB.Application"].size(), 6u);
  EXPECT_EQ(settings["OtherApp"]["x"].asInt(), 1);
}

// The reset works in a fixed order: counters, then search log, then user settings. A failure in
// the last step is reported, but the first two are not undone.
TEST_F(UdcCounterTest, ResetStopsAtAMissingOrBrokenUiSettingsFile) {
  optIn("yes");
  // The null pointer stands for a missing file and has to come first, because the later passes
  // leave a settings file behind in the same root. The cast gives the list a single element type,
  // which a bare nullptr would prevent.
  for (const char* content : {static_cast<const char*>(nullptr), "{broken", "[1,2]", kDeeplyNested.c_str()}) {
    SCOPED_TRACE(content != nullptr ? std::string(content).substr(0, 40) : "missing");
    if (content != nullptr) {
      root.writeFile(Paths::kAdminUserSettings, content);
    }
    UDCCounter counter;
    // The pass before left the counters at 0 and the log empty, so both are filled again;
    // otherwise the checks after the reset would prove nothing.
    ASSERT_TRUE(counter.addCounter("signature_count"));
    ASSERT_TRUE(counter.recordKeywordInfo(parseJson(R"(["x"])"), "", "", 0, 0, parseJson("[]")));
    LogCapture log;
    EXPECT_FALSE(counter.resetCounter());
    EXPECT_EQ(counter.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains("Failed to reset counters in the user settings"));
    // The steps before stay done; the settings file is not replaced.
    EXPECT_EQ(counters().at("signature_count"), "0");
    EXPECT_EQ(root.readFile(Paths::kUdcEventJson), "{\"keyword_info_array\":[]}\n");
    EXPECT_EQ(root.exists(Paths::kAdminUserSettings), content != nullptr);
    if (content != nullptr) {
      EXPECT_EQ(root.readFile(Paths::kAdminUserSettings), content);
    }
  }
}

// The counters are zeroed even without the opt-in, while the log and the user settings stay byte
// for byte as they were.
TEST_F(UdcCounterTest, ResetWithoutTheOptInZeroesOnlyTheCounters) {
  optIn("yes");
  ASSERT_TRUE(UDCCounter().addCounter("db_log_clear_count"));
  root.writeFile(Paths::kUdcEventJson, R"({"keyword_info_array":[{"global_keyword_count":0}]})");
  root.writeFile(Paths::kAdminUserSettings, kUserSettings);
  // Changed before the next object is made, because each counter reads the opt-in in its
  // constructor.
  optIn("no");
  UDCCounter counter;
  ASSERT_TRUE(counter.resetCounter());
  EXPECT_EQ(counters().at("db_log_clear_count"), "0");
  EXPECT_EQ(root.readFile(Paths::kUdcEventJson), R"({"keyword_info_array":[{"global_keyword_count":0}]})");
  EXPECT_EQ(root.readFile(Paths::kAdminUserSettings), kUserSettings);
}

}  // namespace
