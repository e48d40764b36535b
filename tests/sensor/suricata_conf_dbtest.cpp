// Generation of the engine configuration against a converted sample ruleset
// and its loaded database: the generated file is read back with a real YAML
// parser and its rule files and variables are compared with the settings.

#include "sensor/suricata_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/db_policy.h"
#include "platform/platform_testing.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/support/database.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/signature_world.h"
#include "utils/error.h"
#include "utils/paths.h"

namespace {

using kivozeb::test::parseJson;

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::SignatureWorld;
namespace platform = kivo::platform::testing;

// Runs the whole generation inside a scratch world and compares the result with the settings, as
// parsed YAML and in places as raw bytes. Settings reach the generator through signature.conf,
// var.conf and the policy_class table, so a test puts them in place before it applies.
// applyAndLoad generates and parses, while expectedRuleFiles derives the wanted list from the
// loaded classes alone. The failure test builds a world of its own for each case, because its
// cases damage what they use. These suffixes name the four rule files of one classtype, the empty
// one standing for the classtype's own file.
const char* const kCompanions[] = {"", "_modified", "_filter", "_addition"};

// Where the template puts a variable of "var.conf".
const Json::Value& yamlVariable(const Json::Value& document, const std::string& key) {
  // fail_open is the one variable outside "vars", and its key there has a hyphen, so the
  // upper-casing below would not find it.
  if (key == "fail_open") {
    return document["nfq"]["fail-open"];
  }
  std::string name = key;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  // The size test has to come first: for a key shorter than six characters the subtraction would
  // wrap round and compare would throw. home_net is thus looked up as HOME_NET under
  // address-groups, ssh_ports as SSH_PORTS under port-groups.
  const bool port = key.size() > 6 && key.compare(key.size() - 6, 6, "_ports") == 0;
  return document["vars"][port ? "port-groups" : "address-groups"][name];
}

class SuricataConfDbTest : public ::testing::Test {
 protected:
  void SetUp() override { kivozeb::test::installShippedTemplate(world.root()); }
  // Injected failures are cleared here so that none reaches the next test; the captured log is
  // printed only when this one failed.
  void TearDown() override {
    platform::resetFailures();
    if (HasFailure()) {
      log.dump();
    }
  }

  /// Applies and reads the generated file back as YAML.
  Json::Value applyAndLoad() {
    // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. After a failure the function therefore goes on, and a caller that needs a
    // real document has to check it.
    SuricataConf conf;
    EXPECT_TRUE(conf.apply()) << "error " << conf.getError();
    Json::Value document;
    std::string error;
    EXPECT_TRUE(kivozeb::test::loadYaml(world.root().path(Paths::kSuricataConf), document, error))
        << error << "\n" << world.root().readFile(Paths::kSuricataConf);
    return document;
  }

  /// The rule-file list the engine must load: every classtype of the
  /// classification list but `disabled`, in ascending name order, each with
  /// its three companions.
  std::vector<std::string> expectedRuleFiles(const std::set<std::string>& disabled) const {
    std::set<std::string> names;
    for (const ClassificationInfo& info : world.classes()) {
      if (disabled.count(info.name) == 0) {
        names.insert(info.name);
      }
    }
    std::vector<std::string> files;
    for (const std::string& name : names) {
      // The companions follow their classtype in this fixed order. Sorting the finished file names
      // would give another one, since "_addition" comes before "_modified".
      for (const char* suffix : kCompanions) {
        files.push_back(name + suffix);
      }
    }
    return files;
  }

  LogCapture log;
  SignatureWorld world;
};

// An entry the parser took for something other than text becomes a marked string, so the
// comparison fails with that entry in view; asString alone would silently turn a number or boolean
// into text.
std::vector<std::string> texts(const Json::Value& list) {
  std::vector<std::string> out;
  for (const Json::Value& item : list) {
    out.push_back(item.isString() ? item.asString() : "<not text: " + item.toStyledString() + ">");
  }
  return out;
}

TEST_F(SuricataConfDbTest, RuleFilesAreExactlyThoseOfTheEnabledClasstypes) {
  struct Case {
    std::string label;
    std::string settings;  // "signature.conf" content; "" for no file
    std::map<std::string, std::string> classPolicies;
    std::set<std::string> disabled;
  };
  // Only a value that begins with a lower-case "no" switches a class off: "nope" does, while "No"
  // and the empty value leave attempted-dos and attempted-user on.
  const std::string offInFile =
      "[misc-activity]\nenabled=no\n[trojan-activity]\nenabled=nope\n[attempted-dos]\nenabled=No\n"
      "[attempted-user]\nenabled=\n";
  // In the third case the stored policy wins in both directions: misc-activity is on although the
  // file says no, attempted-admin is off although the file does not mention it. trojan-activity
  // has no policy and still follows the file.
  const std::vector<Case> cases = {
      {"no settings file, no policy: all on", "", {}, {}},
      {"settings file values beginning with no switch off", offInFile, {}, {"misc-activity", "trojan-activity"}},
      {"class policies override the settings file",
       offInFile,
       {{"misc-activity", "enabled"}, {"attempted-admin", "disabled"}},
       {"trojan-activity", "attempted-admin"}},
  };
  ASSERT_GT(world.classes().size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one world, so each starts by dropping the settings file and the stored
    // policies of the one before.
    std::filesystem::remove(world.root().path(Paths::kSignatureConf));
    if (!c.settings.empty()) {
      world.root().writeFile(Paths::kSignatureConf, c.settings);
    }
    queryValue("DELETE FROM policy_class");
    Signature::DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    for (const auto& [name, action] : c.classPolicies) {
      Signature::ClassPolicy policy;
      policy.class_name = name;
      policy.action = action;
      policies.addClassPolicy(policy);
    }

    const Json::Value document = applyAndLoad();
    const std::vector<std::string> files = texts(document["rule-files"]);
    EXPECT_EQ(files, expectedRuleFiles(c.disabled));
    for (const std::string& file : files) {
      EXPECT_TRUE(world.root().exists(std::string(Paths::kSignatureDir) + "/" + file))
          << file << " is listed but the signature folder lacks it";
    }
  }
}

TEST_F(SuricataConfDbTest, VariablesReachTheEngineAsTheyAreStored) {
  ASSERT_TRUE(SuricataConf().setVariables(parseJson(
      R"({"home_net": "[10.0.0.0/24,192.168.1.1]", "external_net": "!$HOME_NET", "shellcode_ports": "!80",)"
      R"( "file_data_ports": "[$HTTP_PORTS,110,143]", "ssh_ports": "[22,2222]", "fail_open": "no"})")));
  Json::Value variables;
  ASSERT_TRUE(SuricataConf().getVariables(variables));

  const Json::Value document = applyAndLoad();
  ASSERT_TRUE(document.isObject());
  for (const std::string& key : variables.getMemberNames()) {
    if (key == "config_exist") {
      continue;
    }
    const Json::Value& value = yamlVariable(document, key);
    // The type counts as much as the text: without quotes, [22,2222] would parse as a list and no
    // as a YAML 1.1 boolean.
    EXPECT_TRUE(value.isString()) << key << " reads back as " << value.toStyledString();
    EXPECT_EQ(value.asString(), variables[key].asString()) << key;
  }
  EXPECT_EQ(document["default-rule-path"].asString(), Paths::kSignatureDir);
  EXPECT_EQ(document["classification-file"].asString(), Paths::kClassificationConfig);
  EXPECT_EQ(document["reference-config-file"].asString(), Paths::kReferenceConfig);
  EXPECT_EQ(document["nfq"]["mode"].asString(), "repeat");
  // The shipped threshold file, and the log file inside the log folder.
  EXPECT_EQ(document["threshold-file"].asString(), Paths::kThresholdConfig);
  EXPECT_EQ(document["default-log-dir"].asString(), std::string(Paths::kEngineLogDir) + "/");
  bool logFileNamed = false;
  for (const Json::Value& output : document["logging"]["outputs"]) {
    if (output.isMember("file")) {
      EXPECT_EQ(output["file"]["filename"].asString(), std::string(Paths::kEngineLogDir) + "/suricata.log");
      logFileNamed = true;
    }
  }
  EXPECT_TRUE(logFileNamed);
  // The rulesets' JA3 rules need the fingerprints.
  EXPECT_TRUE(document["app-layer"]["protocols"]["tls"]["ja3-fingerprints"].asBool());
  // Nothing but the shipped files and the configuration stays in the folder.
  EXPECT_EQ(kivozeb::test::engineConfigDirEntries(world.root()),
            (std::set<std::string>{"suricata.yaml", "suricata.yaml.template", "threshold.config"}));
}

TEST_F(SuricataConfDbTest, NoEnabledClasstypeListsNoRuleFile) {
  std::string settings;
  for (const ClassificationInfo& info : world.classes()) {
    settings += "[" + info.name + "]\nenabled=no\n";
  }
  world.root().writeFile(Paths::kSignatureConf, settings);

  SuricataConf conf;
  // An empty text is a valid answer here, and isError tells it from a failure.
  EXPECT_EQ(conf.getSignatureString(), "");
  EXPECT_FALSE(conf.isError());
  const Json::Value document = applyAndLoad();
  // A missing key also reads as null with size 0, so the size check alone would pass for a file
  // that has no rule-files at all.
  EXPECT_TRUE(document.isMember("rule-files"));
  EXPECT_EQ(document["rule-files"].size(), 0u);
}

// The engine may run as another user than the writer: the configuration is
// readable by all whatever mode an earlier file had.
TEST_F(SuricataConfDbTest, GeneratedFileIsReadableByAllWhateverTheOldMode) {
  const std::string target = world.root().path(Paths::kSuricataConf);
  // Two modes are narrower than 0644 and two wider, so both keeping the old mode and merely adding
  // bits to it would show.
  for (const mode_t old : {mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0755}}) {
    SCOPED_TRACE(old);
    world.root().writeFile(Paths::kSuricataConf, "old: 1\n");
    ASSERT_EQ(chmod(target.c_str(), old), 0);
    applyAndLoad();
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  std::filesystem::remove(target);
  applyAndLoad();
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(SuricataConfDbTest, PlaceholdersAreReplacedLineByLine) {
  world.root().writeFile(Paths::kSignatureConf, "[misc-activity]\nenabled=no\n");
  ASSERT_TRUE(SuricataConf().setVariables(parseJson(R"({"home_net": "[10.0.0.0/8]", "ssh_ports": "22"})")));
  const std::string signatures = SuricataConf().getSignatureString();
  ASSERT_FALSE(signatures.empty());

  struct Case {
    std::string label;
    std::string text;
    std::string expected;
  };
  // Each placeholder is replaced once per line, so the second @_kivo_home_net stays while two
  // different ones in a line both go. No word boundary is needed, as x@_kivo_ssh_portsy becomes
  // x22y. The list ends with a line end of its own and the template's line keeps its own, which
  // leaves a blank line before "end: 1".
  const std::vector<Case> cases = {
      {"a second occurrence in one line stays", "a: @_kivo_home_net @_kivo_home_net\n",
       "a: [10.0.0.0/8] @_kivo_home_net\n"},
      {"placeholders inside text and several per line", "x@_kivo_ssh_portsy @_kivo_home_net\n",
       "x22y [10.0.0.0/8]\n"},
      {"the rule-file list replaces its placeholder", "rule-files:\n@_kivo_signature\nend: 1\n",
       "rule-files:\n" + signatures + "\nend: 1\n"},
      {"a template without placeholders is copied byte for byte", "# c\n\n  key: \"@_kivo\" \t\r\nlast line",
       "# c\n\n  key: \"@_kivo\" \t\r\nlast line"},
      {"an empty template gives an empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.root().writeFile(Paths::kSuricataTemplate, c.text);
    SuricataConf conf;
    ASSERT_TRUE(conf.apply());
    EXPECT_EQ(world.root().readFile(Paths::kSuricataConf), c.expected);
  }
}

// A variable's text is never read as a placeholder, even when it was stored
// by other means than setVariables: only the template's own text is
// searched. apply() refuses such a stored variable outright.
TEST_F(SuricataConfDbTest, ReplacementsAreNeverSearchedForPlaceholders) {
  // Written straight to the file because setVariables refuses both texts.
  world.root().writeFile(Paths::kVarConf, "home_net=@_kivo_ssh_ports\nexternal_net=@_kivo_signature\n");
  SuricataConf conf;
  // initReplaceMap prepares what getReplacedString uses, so it has to run first. It accepts these
  // values, which apply() further down does not.
  ASSERT_TRUE(conf.initReplaceMap());
  const std::string signatures = conf.getSignatureString();
  ASSERT_FALSE(signatures.empty());
  // A second search of the result would turn the inserted @_kivo_ssh_ports into 22 as well.
  EXPECT_EQ(conf.getReplacedString("H: \"@_kivo_home_net\" S: \"@_kivo_ssh_ports\"\n"),
            "H: \"@_kivo_ssh_ports\" S: \"22\"\n");
  EXPECT_EQ(conf.getReplacedString("E: \"@_kivo_external_net\"\n"), "E: \"@_kivo_signature\"\n");
  EXPECT_EQ(conf.getReplacedString("@_kivo_signature x @_kivo_external_net"),
            signatures + " x @_kivo_signature");

  const std::string old = "old: configuration\n";
  world.root().writeFile(Paths::kSuricataConf, old);
  LogCapture applyLog;
  SuricataConf applied;
  EXPECT_FALSE(applied.apply());
  EXPECT_EQ(applied.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(applyLog.contains("Invalid variable [external_net]"));
  EXPECT_EQ(world.root().readFile(Paths::kSuricataConf), old);
  // The exact set shows that a refused generation leaves no temporary file behind.
  EXPECT_EQ(kivozeb::test::engineConfigDirEntries(world.root()),
            (std::set<std::string>{"suricata.yaml", "suricata.yaml.template", "threshold.config"}));
}

// Printable text of any script, and YAML punctuation, stay text inside the
// generated file.
TEST_F(SuricataConfDbTest, AcceptedVariablesReadBackFromTheYaml) {
  // The escapes are UTF-8 sequences of two, three and four bytes. \xc2\xa0 is the first character
  // after the C1 control range, and "@_kivo" without a further underscore is no placeholder.
  const std::string text = "a: b # 'c' {d} [e] &f caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 user@_kivo";
  Json::Value values(Json::objectValue);
  values["aim_servers"] = text;
  ASSERT_TRUE(SuricataConf().setVariables(values));
  const Json::Value document = applyAndLoad();
  EXPECT_EQ(yamlVariable(document, "aim_servers").asString(), text);
}

// Pins the exact form, " - name" with a line end after the last entry too, which apply() puts in
// place of the rule-file placeholder.
TEST_F(SuricataConfDbTest, SignatureStringListsEachEnabledClasstypeWithItsCompanions) {
  world.root().writeFile(Paths::kSignatureConf, "[trojan-activity]\nenabled=no\n");
  std::string expected;
  for (const std::string& file : expectedRuleFiles({"trojan-activity"})) {
    expected += " - " + file + "\n";
  }
  EXPECT_EQ(SuricataConf().getSignatureString(), expected);
}

// A configuration is never replaced by one without its rule files: when the
// per-classtype settings or the variables cannot be read, the engine keeps
// the configuration it has.
TEST(SuricataConfSettingsFailureTest, ApplyKeepsTheOldConfiguration) {
  struct Case {
    std::string label;
    std::function<void(SignatureWorld&)> breakSettings;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"classification list missing",
       [](SignatureWorld& world) {
         std::filesystem::remove(world.root().path(Paths::kClassificationConfig));
       },
       "Failed to get signature map"},
      {"class policies cannot be read", [](SignatureWorld&) { queryValue("DROP TABLE policy_class"); },
       "Failed to get signature map"},
      {"settings file unreadable",
       [](SignatureWorld& world) {
         // The file has to be there for the failure to matter, since a missing signature.conf just
         // leaves every class on.
         world.root().writeFile(Paths::kSignatureConf, "[misc-activity]\nenabled=no\n");
         platform::failCall("KLIBCFileGetSection");
       },
       "Failed to get signature map"},
      {"var.conf unreadable",
       [](SignatureWorld& world) {
         world.root().writeFile(Paths::kVarConf, "home_net=[10.0.0.0/8]\n");
         platform::failCall("KLIBCFileGetKeys");
       },
       "Failed to get var conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SignatureWorld world;
    kivozeb::test::installShippedTemplate(world.root());
    const std::string old = "%YAML 1.1\n---\nrule-files:\n - misc-activity\n";
    world.root().writeFile(Paths::kSuricataConf, old);
    LogCapture log;
    c.breakSettings(world);

    SuricataConf conf;
    EXPECT_FALSE(conf.apply());
    // This test has no fixture to clear the failure, so it is done before the checks and before
    // the next case.
    platform::resetFailures();
    EXPECT_EQ(conf.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_TRUE(log.contains("Failed to init replace map"));
    EXPECT_EQ(world.root().readFile(Paths::kSuricataConf), old);
    EXPECT_EQ(kivozeb::test::engineConfigDirEntries(world.root()),
              (std::set<std::string>{"suricata.yaml", "suricata.yaml.template", "threshold.config"}));
  }
}

}  // namespace
