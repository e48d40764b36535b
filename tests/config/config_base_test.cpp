/*
 * Exercises how ConfigBase reads and writes settings files, through a small subclass with its own
 * key table and defaults. The tests use real files under a scratch root: they write raw text, call
 * get or set, then compare the JSON or the file's exact text. On a get, keys missing from the file
 * take their defaults; on a set, one refused value is enough to leave the whole file as it was.
 * Library failures are forced through the platform's testing functions and stay in force until
 * they are reset.
 */
#include "config/config_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/json_utils.h"

namespace fs = std::filesystem;
using KIVO::IPS::ConfigBase;
using KIVO::IPS::ConfigKey;
using KIVO::IPS::Separator;
using KIVO::IPS::SEPARATOR_EQUAL;
using KIVO::IPS::SEPARATOR_SPACE;
using KIVO::IPS::Utils::toString;
using KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL;
using KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;
namespace platform = kivo::platform::testing;

namespace {

using kivozeb::test::parseJson;

constexpr char kDir[] = "/var/packages/Ormsgard/etc";
constexpr char kPath[] = "/var/packages/Ormsgard/etc/test.conf";

// Covers the value types the tests store, plus one blank-separated key. The row of type nullValue
// marks the end of the table, so it must stay last.
constexpr ConfigKey kKeys[] = {
    {"count", Json::intValue, SEPARATOR_EQUAL},
    {"name", Json::stringValue, SEPARATOR_EQUAL},
    {"flag", Json::booleanValue, SEPARATOR_EQUAL},
    {"list", Json::arrayValue, SEPARATOR_EQUAL},
    {"spaced", Json::stringValue, SEPARATOR_SPACE},
    {nullptr, Json::nullValue, SEPARATOR_EQUAL},
};

// ConfigBase has no conversion for realValue, which makes ratio the unhandled key of the tests at
// the end. The 3 in their expected log lines is the number of that enum value.
constexpr ConfigKey kUnhandledKeys[] = {
    {"name", Json::stringValue, SEPARATOR_EQUAL},
    {"ratio", Json::realValue, SEPARATOR_EQUAL},
    {nullptr, Json::nullValue, SEPARATOR_EQUAL},
};

class TestConfig : public ConfigBase {
 public:
  explicit TestConfig(bool recreate = false, bool skipEmpty = false, const std::string& path = kPath,
                      const ConfigKey* keys = kKeys)
      : ConfigBase(path, keys, recreate, skipEmpty) {}

  // Fills value even when it then returns false, so the case without defaults shows that get goes
  // by the return value and not by what was filled in.
  bool getFromDefaultValue(Json::Value& value) override {
    value["count"] = 5;
    value["name"] = "default";
    value["flag"] = true;
    value["list"] = Json::Value(Json::arrayValue);
    value["spaced"] = "sp";
    return defaultsAvailable;
  }

  bool defaultsAvailable = true;
};

class ConfigBaseTest : public ::testing::Test {
 protected:
  ~ConfigBaseTest() override { platform::resetFailures(); }

  void writeConf(const std::string& content) const { root.writeFile(kPath, content); }
  std::string readConf() const { return root.readFile(kPath); }

  // Files of the settings folder besides test.conf: temporary files left.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(root.path(kDir))) {
      if (entry.path().filename() != "test.conf") {
        stray.push_back(entry.path().filename().string());
      }
    }
    return stray;
  }

  ScratchRoot root;
};

TEST_F(ConfigBaseTest, MissingFileGivesDefaults) {
  TestConfig config;
  Json::Value out;
  // A missing file is not an error: get succeeds, and config_exist tells the caller that nothing
  // was stored.
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(toString(out),
            R"({"config_exist":false,"count":5,"flag":true,"list":[],"name":"default","spaced":"sp"})");
  EXPECT_EQ(config.getError(), WEBAPI_ERR_IPS_NONE);
  EXPECT_EQ(config.getPath(), kPath);
  EXPECT_EQ(config.getKeys(), kKeys);
}

// A boolean is true when its text starts with a lower-case yes: "yesterday" passes, "Yes" and
// "true" do not. Numbers keep their leading digits, so 7a gives 7, abc gives 0 rather than the
// default 5, and 99999999999 stops at INT_MAX. A line splits at its key's own separator, so "name
// value" and "spaced=x" count as missing and leave the defaults.
TEST_F(ConfigBaseTest, ReadsStoredTextByType) {
  const struct {
    std::string line;
    std::string member;
    Json::Value expected;
  } cases[] = {
      {"flag=yes", "flag", true},
      {"flag=no", "flag", false},
      {"flag=Yes", "flag", false},
      {"flag=true", "flag", false},
      {"flag=yesterday", "flag", true},
      {"count=7", "count", 7},
      {"count=7a", "count", 7},
      {"count=-12", "count", -12},
      {"count=abc", "count", 0},
      {"count=99999999999", "count", INT_MAX},
      {"list=wan,lan,wan", "list", parseJson(R"(["lan","wan"])")},
      {"list=", "list", Json::Value(Json::arrayValue)},
      {"name=", "name", ""},
      {"name=a=b c", "name", "a=b c"},
      {"name value", "name", "default"},
      {"spaced two words", "spaced", "two words"},
      {"spaced x=y", "spaced", "x=y"},
      {"spaced=x", "spaced", "sp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    writeConf("unknown=1\n" + c.line + "\n");
    TestConfig config;
    Json::Value out;
    ASSERT_TRUE(config.get(out));
    EXPECT_EQ(out[c.member], c.expected);
    EXPECT_EQ(out["config_exist"], true);
    EXPECT_FALSE(out.isMember("unknown"));
  }
}

// Values are stored by type: booleans as yes or no, lists sorted, without duplicates and joined by
// commas, so ["wan","lan","wan"] becomes list=lan,wan. Text may hold the separator because the
// first one splits the line: "==" is written as name=== and reads back whole.
TEST_F(ConfigBaseTest, WritesTextByTypeAndReadsItBack) {
  const struct {
    std::string member;
    Json::Value value;
    std::string line;
    Json::Value readBack;
  } cases[] = {
      {"count", 42, "count=42", 42},
      {"count", -3, "count=-3", -3},
      {"flag", true, "flag=yes", true},
      {"flag", false, "flag=no", false},
      {"list", parseJson(R"(["wan","lan","wan"])"), "list=lan,wan", parseJson(R"(["lan","wan"])")},
      {"list", Json::Value(Json::arrayValue), "list=", Json::Value(Json::arrayValue)},
      {"name", "a=b c", "name=a=b c", "a=b c"},
      {"name", "==", "name===", "=="},
      {"name", "", "name=", ""},
      {"spaced", "two words", "spaced two words", "two words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    root.writeFile(kPath, "");
    TestConfig config;
    Json::Value in;
    in[c.member] = c.value;
    ASSERT_TRUE(config.set(in));
    EXPECT_EQ(readConf(), c.line + "\n");
    Json::Value out;
    ASSERT_TRUE(config.get(out));
    EXPECT_EQ(out[c.member], c.readBack);
    EXPECT_TRUE(strayFiles().empty());
  }
}

// Table keys present in the input are written in the place of their old line. count is in the
// table but not in the input, so it stays; config_exist is not in the table, so the result of a
// get can be passed back to set without storing it.
TEST_F(ConfigBaseTest, SetKeepsLinesItDoesNotWrite) {
  writeConf("# comment\nother=1\nname=old\ncount=3\n");
  TestConfig config;
  Json::Value in;
  in["name"] = "new";
  in["config_exist"] = true;
  in["unknown"] = "x";
  ASSERT_TRUE(config.set(in));
  EXPECT_EQ(readConf(), "# comment\nother=1\nname=new\ncount=3\n");
}

// Rebuilding drops what the input lacks: other is gone, and count=1 is lost and reads back as the
// default 5. Empty text is not written either, so name falls back to its default instead of
// staying empty.
TEST_F(ConfigBaseTest, RecreateLeavesOnlyTheKeysWritten) {
  writeConf("count=1\nother=1\nname=old\n");
  TestConfig config(true, true);
  Json::Value in;
  in["name"] = "";  // skipped: reads back as the default
  in["flag"] = false;
  ASSERT_TRUE(config.set(in));
  EXPECT_EQ(readConf(), "flag=no\n");
  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(out["name"], "default");
  EXPECT_EQ(out["count"], 5);
  EXPECT_TRUE(strayFiles().empty());
}

// A set that replaces the file could otherwise give it new permissions. 0600 has to survive both
// kinds of set, and 0644 applies when no file was there.
TEST_F(ConfigBaseTest, SetKeepsTheFilesPermissions) {
  writeConf("name=old\n");
  chmod(root.path(kPath).c_str(), 0600);
  TestConfig config;
  Json::Value in;
  in["name"] = "new";
  ASSERT_TRUE(config.set(in));
  EXPECT_EQ(fs::status(root.path(kPath)).permissions(), fs::perms(0600));

  TestConfig recreating(true, false);
  ASSERT_TRUE(recreating.set(in));
  EXPECT_EQ(fs::status(root.path(kPath)).permissions(), fs::perms(0600));

  fs::remove(root.path(kPath));
  ASSERT_TRUE(config.set(in));
  EXPECT_EQ(fs::status(root.path(kPath)).permissions(), fs::perms(0644));
}

// A line end inside a value would split it in two, and the second part could read as a setting of
// its own. The count and flag before a bad name are good but must not be written either. Wrong
// types that make the JSON library throw are caught inside set and come out as false with a logged
// exception.
TEST_F(ConfigBaseTest, RefusedValuesLeaveTheFileUntouched) {
  const struct {
    std::string label;
    std::string in;
    std::string logged;
  } cases[] = {
      {"line end in text", R"({"name":"a\nb"})", "Value of key [name] holds a line end"},
      {"carriage return in text", R"({"name":"a\r"})", "Value of key [name] holds a line end"},
      {"line end in a blank-separated key", R"({"spaced":"x\ny"})", "Value of key [spaced] holds a line end"},
      {"line end in an array element", R"({"list":["a\nb"]})", "Value of key [list] holds a line end"},
      {"line end after good keys", R"({"count":1,"flag":true,"name":"x\ny"})",
       "Value of key [name] holds a line end"},
      {"text for a boolean", R"({"flag":"yes"})", "exception: "},
      {"text for an array", R"({"list":"a,b"})", "Value of key [list] is not an array"},
      {"array for a number", R"({"count":[1]})", "exception: "},
      {"object for a text", R"({"name":{"a":1}})", "exception: "},
  };
  const std::string old = "name=old\ncount=3\n";
  for (bool recreate : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (recreate ? " (recreate)" : ""));
      writeConf(old);
      TestConfig config(recreate, false);
      LogCapture log;
      EXPECT_FALSE(config.set(parseJson(c.in)));
      EXPECT_TRUE(log.contains(c.logged));
      EXPECT_EQ(config.getError(), WEBAPI_ERR_IPS_GENERAL);
      EXPECT_EQ(readConf(), old);
      EXPECT_TRUE(strayFiles().empty());
    }
  }
}

TEST_F(ConfigBaseTest, SetToFileRefusesLineEndsToo) {
  writeConf("name=old\n");
  TestConfig config;
  EXPECT_FALSE(config.setToFile(parseJson(R"({"name":"a\nb"})"), SEPARATOR_EQUAL));
  EXPECT_EQ(config.getError(), WEBAPI_ERR_IPS_GENERAL);
  EXPECT_EQ(readConf(), "name=old\n");

  TestConfig other;
  // One call writes the keys of one separator. spaced belongs to the blank-separated keys, so it
  // is left out here, while set covers both kinds.
  ASSERT_TRUE(other.setToFile(parseJson(R"({"name":"new","spaced":"not this pass"})"), SEPARATOR_EQUAL));
  EXPECT_EQ(readConf(), "name=new\n");
}

TEST_F(ConfigBaseTest, ForcedLibraryFailuresFail) {
  const struct {
    std::string function;
    bool onSet;
  } cases[] = {
      {"KLIBCSzHashAlloc", false},    {"KLIBCFileGetKeys", false},  {"KLIBCSzHashAlloc", true},
      {"KLIBCSzHashSetValue", true}, {"KLIBCFileSetKeys", true},
  };
  const std::string old = "name=old\ncount=3\n";
  for (bool recreate : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.function + (c.onSet ? " on set" : " on get") + (recreate ? " (recreate)" : ""));
      writeConf(old);
      TestConfig config(recreate, false);
      platform::failCall(c.function);
      // Marks the output, so a get that fails after filling part of it is noticed. A set does not
      // receive it.
      Json::Value out("untouched");
      const bool ok = c.onSet ? config.set(parseJson(R"({"name":"new","count":4})")) : config.get(out);
      platform::resetFailures();
      EXPECT_FALSE(ok);
      EXPECT_EQ(config.getError(), WEBAPI_ERR_IPS_GENERAL);
      EXPECT_EQ(out, Json::Value("untouched"));
      EXPECT_EQ(readConf(), old);
      EXPECT_TRUE(strayFiles().empty());
    }
  }
}

// Reading treats a missing folder like a missing file, but writing fails and does not create the
// folder.
TEST_F(ConfigBaseTest, FileInMissingFolder) {
  const std::string path = std::string(kDir) + "/absent/test.conf";
  TestConfig config(false, false, path);
  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(out["config_exist"], false);

  EXPECT_FALSE(config.set(parseJson(R"({"name":"x"})")));
  EXPECT_EQ(config.getError(), WEBAPI_ERR_IPS_GENERAL);
  EXPECT_FALSE(root.exists(std::string(kDir) + "/absent"));
}

TEST_F(ConfigBaseTest, UnreadableFileFailsGet) {
  // A folder at the file's path exists but cannot be read as a file, so get must fail here instead
  // of falling back to the defaults.
  root.makeDir(kPath);
  TestConfig config;
  Json::Value out("untouched");
  EXPECT_FALSE(config.get(out));
  EXPECT_EQ(config.getError(), WEBAPI_ERR_IPS_GENERAL);
  EXPECT_EQ(out, Json::Value("untouched"));
}

TEST_F(ConfigBaseTest, MisuseFailsWithItsLogLine) {
  writeConf("name=x\nratio=0.5\n");
  const struct {
    std::string label;
    std::function<bool()> call;
    std::string logged;
  } cases[] = {
      {"empty path get", [] { Json::Value v; return TestConfig(false, false, "").get(v); }, "Path is empty"},
      {"empty path set", [] { return TestConfig(false, false, "").set(Json::Value()); }, "Path is empty"},
      {"unknown separator read",
       [] { Json::Value v; return TestConfig().getFromFile(v, static_cast<Separator>(3)); },
       "Unknown separator (3)"},
      {"unknown separator write",
       [] { return TestConfig().setToFile(Json::Value(), static_cast<Separator>(0)); },
       "Unknown separator (0)"},
      {"unhandled type read",
       [] { Json::Value v; return TestConfig(false, false, kPath, kUnhandledKeys).get(v); },
       "key [ratio] is not handled (3)"},
      {"unhandled type write",
       [] { return TestConfig(false, false, kPath, kUnhandledKeys).set(parseJson(R"({"ratio":1.5})")); },
       "key [ratio] is not handled (3)"},
      {"no defaults",
       [] {
         TestConfig config;
         config.defaultsAvailable = false;
         Json::Value v;
         return config.get(v);
       },
       "Failed to get default values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(log.contains(c.logged));
  }
  EXPECT_EQ(readConf(), "name=x\nratio=0.5\n");
}

// With no ratio line the same table reads well, so a row of an unhandled type fails a get through
// stored text and not by being in the table.
TEST_F(ConfigBaseTest, UnhandledTypeOnlyMattersWhenTheKeyIsStored) {
  writeConf("name=x\n");
  TestConfig config(false, false, kPath, kUnhandledKeys);
  Json::Value out;
  ASSERT_TRUE(config.get(out));
  EXPECT_EQ(out["name"], "x");
}

}  // namespace
