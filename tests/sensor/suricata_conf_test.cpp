// The engine variables of "var.conf" as the engine configuration reads and
// writes them, and the failures of the configuration's generation that need
// no database.

#include "sensor/suricata_conf.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/error.h"
#include "utils/paths.h"

namespace {

using kivozeb::test::parseJson;

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;
namespace platform = kivo::platform::testing;

// Exercises the variable store and those parts of the generation that work on plain files.
// Variables are written by one SuricataConf object and read by another, so their values have to
// travel through var.conf and not through an object's memory. Injected platform failures, which
// TearDown clears, show what a broken read or write reports. The last tests work on configuration
// texts built by a small helper: reloadTakes compares two of them, and countListedRules follows
// the rule files that one lists.
class SuricataConfTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::resetFailures(); }

  ScratchRoot root;
  LogCapture log;
};

TEST_F(SuricataConfTest, VariablesReadBackAsWrittenOverTheDefaults) {
  SuricataConf conf;
  // getVariables returns config_exist, so a caller that writes an edited object back passes it
  // along. setVariables has to accept it although it is a boolean, while a variable must be text.
  const Json::Value written = parseJson(
      R"({"home_net": "[10.1.0.0/16,192.168.1.1]", "fail_open": "no", "shellcode_ports": "!80",)"
      R"( "config_exist": true})");
  ASSERT_TRUE(conf.setVariables(written));

  // A stale member of the caller's object does not survive the read.
  Json::Value read = parseJson(R"({"stale": 1})");
  ASSERT_TRUE(SuricataConf().getVariables(read));
  EXPECT_FALSE(read.isMember("stale"));
  EXPECT_TRUE(read["config_exist"].asBool());
  EXPECT_EQ(read["home_net"].asString(), "[10.1.0.0/16,192.168.1.1]");
  EXPECT_EQ(read["fail_open"].asString(), "no");
  EXPECT_EQ(read["shellcode_ports"].asString(), "!80");
  // Variables not given keep their defaults.
  EXPECT_EQ(read["external_net"].asString(), "!$HOME_NET");
  EXPECT_EQ(read["file_data_ports"].asString(), "[80,110,143]");
  EXPECT_EQ(read.size(), 25u);  // 24 variables and "config_exist"
}

TEST_F(SuricataConfTest, SetVariablesRefusesInputThatCannotBeWritten) {
  struct Case {
    std::string label;
    Json::Value values;
    std::string logged;
  };
  // Only an object with members counts as variables given. In the last case a good ssh_ports
  // stands beside a bad fail_open, and as no var.conf may exist afterwards, all values have to be
  // checked before the first is written.
  std::vector<Case> cases = {
      {"null", Json::Value(), "No variables given"},
      {"object without members", Json::Value(Json::objectValue), "No variables given"},
      {"array", parseJson(R"(["home_net"])"), "No variables given"},
      {"text", Json::Value("home_net"), "No variables given"},
      {"number for a variable", parseJson(R"({"home_net": 10})"), "Invalid variable [home_net]"},
      {"double quote ends the scalar", parseJson(R"({"home_net": "[10.0.0.0/8\"]"})"), "Invalid variable [home_net]"},
      {"backslash escapes in the scalar", parseJson(R"({"external_net": "!\\$HOME_NET"})"),
       "Invalid variable [external_net]"},
      {"line end", parseJson(R"({"http_ports": "80\n8080"})"), "Invalid variable [http_ports]"},
      {"one bad among good ones", parseJson(R"({"ssh_ports": "22", "fail_open": "yes\t"})"),
       "Invalid variable [fail_open]"},
  };
  // Texts a reader of the generated file would take for something else: a
  // placeholder (the rule-file list, another variable), bytes that are not
  // UTF-8, and characters YAML reads as line breaks or refuses.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"the rule-file placeholder", "@_kivo_signature"},
      {"another variable's placeholder", "@_kivo_ssh_ports"},
      {"a placeholder inside a list", "[10.0.0.0/8,@_kivo_home_net]"},
      {"a byte that is not UTF-8", "[10.0.0.0/8,\xff]"},
      {"a sequence cut short", "10.0.0.0/8\xe2\x80"},
      {"an overlong slash", "10.0.0.0\xc0\xaf" "8"},
      {"a surrogate", "\xed\xa0\x80"},
      {"next line (NEL)", "[10.0.0.0/8,\xc2\x85" "192.168.0.0/16]"},
      {"another C1 control", "!\xc2\x9b$HOME_NET"},
      {"DEL", "80\x7f"},
      {"line separator", "80\xe2\x80\xa8" "8080"},
      {"byte-order mark", "\xef\xbb\xbf" "80"},
  };
  // Assigning the text directly keeps a JSON parser away from the raw bytes. Some literals above
  // are split, as in "\xc0\xaf" "8", because a hex escape takes in every hex digit that follows
  // it.
  for (const auto& [label, text] : texts) {
    Json::Value values(Json::objectValue);
    values["home_net"] = text;
    cases.push_back({label, values, "Invalid variable [home_net]"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture caseLog;
    SuricataConf conf;
    EXPECT_FALSE(conf.setVariables(c.values));
    EXPECT_EQ(conf.getError(), Utils::WEBAPI_ERR_IPS_INVALID_PARAM);
    EXPECT_TRUE(caseLog.contains(c.logged));
    EXPECT_TRUE(caseLog.contains("Invalid parameters"));
    EXPECT_FALSE(root.exists(Paths::kVarConf)) << "nothing may be written";
  }
}

// The check refuses only what breaks the file: printable text beyond ASCII,
// YAML's own punctuation and "@" without the placeholder prefix pass.
TEST_F(SuricataConfTest, SetVariablesAcceptsEveryOtherText) {
  // The last two texts just miss the prefix "@_kivo_": one lacks the final underscore, the other
  // the "o".
  for (const std::string& text :
       {std::string("[10.0.0.0/8, 192.168.0.0/16]"), std::string("a: b # 'c' {d} [e] &f *g"),
        std::string("caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"), std::string("user@_kivo"),
        std::string("@_kiv_home_net")}) {
    SCOPED_TRACE(text);
    Json::Value values(Json::objectValue);
    values["dns_servers"] = text;
    SuricataConf conf;
    EXPECT_TRUE(conf.setVariables(values));
    Json::Value read;
    ASSERT_TRUE(SuricataConf().getVariables(read));
    EXPECT_EQ(read["dns_servers"].asString(), text);
  }
}

TEST_F(SuricataConfTest, VariableFileFailuresCarryTheSettingsCode) {
  // Reading fails only for a file that exists.
  root.writeFile(Paths::kVarConf, "home_net=[10.0.0.0/8]\n");
  const std::string before = root.readFile(Paths::kVarConf);

  // Both failures give the general code, unlike refused input with its parameter code, so a caller
  // can tell a bad value from a bad file.
  platform::failCall("KLIBCFileGetKeys");
  SuricataConf reader;
  Json::Value out;
  EXPECT_FALSE(reader.getVariables(out));
  EXPECT_EQ(reader.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to get variable config"));

  platform::failCall("KLIBCFileSetKeys");
  SuricataConf writer;
  EXPECT_FALSE(writer.setVariables(parseJson(R"({"home_net": "[192.168.0.0/16]"})")));
  EXPECT_EQ(writer.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to set variable config"));
  EXPECT_EQ(root.readFile(Paths::kVarConf), before);
}

TEST_F(SuricataConfTest, ApplyWithoutTemplateFailsBeforeMakingAnyFile) {
  root.makeDir(kivozeb::test::engineConfigDir());
  root.writeFile(Paths::kSuricataConf, "old: configuration\n");

  SuricataConf conf;
  EXPECT_FALSE(conf.apply());
  EXPECT_EQ(conf.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to open file [" + root.path(Paths::kSuricataTemplate) + "]"));
  EXPECT_EQ(root.readFile(Paths::kSuricataConf), "old: configuration\n");
  EXPECT_EQ(kivozeb::test::engineConfigDirEntries(root), std::set<std::string>{"suricata.yaml"});
}

TEST_F(SuricataConfTest, ShippedTemplateQuotesEveryVariablePlaceholder) {
  // The template itself is not YAML (the rule-file placeholder stands at the
  // start of a line); every variable placeholder sits in a quoted scalar.
  kivozeb::test::installShippedTemplate(root);
  const std::string shipped = root.readFile(Paths::kSuricataTemplate);
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(shipped.rfind("%YAML 1.1\n---\n", 0), 0u) << "the engine wants the YAML 1.1 header first";

  Json::Value defaults;
  ASSERT_TRUE(SuricataConf().getVariables(defaults));
  for (const std::string& key : defaults.getMemberNames()) {
    if (key == "config_exist") {
      continue;
    }
    // The quotes keep values such as [22,2222] or no from being parsed as a list or a boolean. The
    // closing one also stops a name from matching as the start of a longer one.
    const std::string placeholder = "\"@_kivo_" + key + "\"";
    EXPECT_NE(shipped.find(placeholder), std::string::npos) << key << " is not in a quoted scalar";
  }
  EXPECT_NE(shipped.find("\n@_kivo_signature\n"), std::string::npos);
}

}  // namespace

namespace {

// A generated configuration's shape, small: `vars`, `rules` and `nfq` are
// the texts of those settings' values.
std::string configuration(const std::string& homeNet, const std::string& rules, const std::string& failOpen,
                          const std::string& tail = "") {
  // rules holds complete list lines such as " - a\n - b\n", and when it is empty the key stays
  // with nothing below it. tail lands at the top level, so it can add a setting.
  return "%YAML 1.1\n---\n"
         "# variables\n"
         "vars:\n"
         "  address-groups:\n"
         "    HOME_NET: \"" + homeNet + "\"\n"
         "\n"
         "default-rule-path: /rules\n"
         "rule-files:\n" + rules + "\n"
         "classification-file: /rules/classification.config\n"
         "nfq:\n"
         "  mode: accept\n"
         "  fail-open: \"" + failOpen + "\"\n"
         "outputs:\n"
         "  - eve-log:\n"
         "      enabled: yes\n" + tail;
}

// Differences in vars and rule-files leave the answer at true; one elsewhere, as in nfq or
// outputs, makes it false and hands back the top-level key.
TEST_F(SuricataConfTest, ReloadTakesOnlyChangesTheEngineReadsAgain) {
  const std::string started = configuration("[10.0.0.1]", " - a\n - b\n", "yes");
  struct Case {
    const char* name;
    std::string now;
    bool reload;
    const char* differing;
  };
  // The case with the added setting also loses " - b", yet only runmode is named, since a reload
  // takes the shorter list. A changed comment above the first key is not ignored either: it is
  // reported under the first line of the header.
  const std::vector<Case> cases = {
      {"the same", started, true, ""},
      {"a class disabled", configuration("[10.0.0.1]", " - b\n", "yes"), true, ""},
      {"no rule file left", configuration("[10.0.0.1]", "", "yes"), true, ""},
      {"home network changed", configuration("[10.0.0.2,192.168.1.1/24]", " - a\n - b\n", "yes"), true, ""},
      {"fail-open changed", configuration("[10.0.0.1]", " - a\n - b\n", "no"), false, "nfq"},
      {"a setting added", configuration("[10.0.0.1]", " - a\n", "yes", "runmode: workers\n"), false, "runmode"},
      {"output changed", [&] {
         // 12 is the length of "enabled: yes". If the helper's text no longer held it, find would
         // return npos and replace would throw, so the case cannot go on with an unchanged text.
         std::string text = started;
         text.replace(text.find("enabled: yes"), 12, "enabled: no");
         return text;
       }(), false, "outputs"},
      {"template comment changed", [&] {
         std::string text = started;
         text.replace(text.find("# variables"), 11, "# addresses");
         return text;
       }(), false, "%YAML 1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start value shows that differing is also written on success, where it has to become
    // empty.
    std::string differing = "unset";
    EXPECT_EQ(SuricataConf::reloadTakes(started, c.now, differing), c.reload);
    EXPECT_EQ(differing, c.differing);
    // Either way round.
    EXPECT_EQ(SuricataConf::reloadTakes(c.now, started, differing), c.reload);
  }
}

TEST_F(SuricataConfTest, ListedRulesAreCountedAsTheEngineReadsThem) {
  // Lines that begin with a space or tab are not counted, which leaves out sids 3 and 4 along with
  // the commented sid 2. Sid 5 runs over two lines joined by the backslash and counts once; a CR
  // before the line end and a missing last line end do not matter for sids 6 and 7.
  root.writeFile("/rules/a", "# a comment\n\nalert ip any any -> any any (sid:1;)\n"
                             "#alert ip any any -> any any (sid:2;)\n"
                             " alert ip any any -> any any (sid:3;)\n"
                             "\talert ip any any -> any any (sid:4;)\n"
                             "drop tcp any any -> any 80 (msg:\"x\"; \\\n"
                             " sid:5;)\n"
                             "alert udp any any -> any any (sid:6;)\r\n"
                             "alert udp any any -> any any (sid:7;)");
  root.writeFile("/rules/b", "");
  // Listed by its absolute path and opened as such, whereas a and b are looked up below
  // default-rule-path, which is /rules.
  root.writeFile("/other/c", "pass ip any any -> any any (sid:8;)\n");
  long long rules = -1;
  std::string why;
  EXPECT_TRUE(SuricataConf::countListedRules(configuration("any", " - a\n - b\n - /other/c\n", "yes"), rules, why))
      << why;
  EXPECT_EQ(rules, 5);  // sids 1, 5, 6, 7 and 8

  // rules still holds 5, so the 0 has to be assigned; an empty list is no error.
  EXPECT_TRUE(SuricataConf::countListedRules(configuration("any", "", "yes"), rules, why)) << why;
  EXPECT_EQ(rules, 0);

  // One unreadable file fails the whole count although a could be read, and the message gives the
  // joined path.
  EXPECT_FALSE(SuricataConf::countListedRules(configuration("any", " - a\n - missing\n", "yes"), rules, why));
  EXPECT_EQ(why, "cannot read /rules/missing");
  EXPECT_FALSE(SuricataConf::countListedRules("vars:\n  x: 1\n", rules, why));
  EXPECT_EQ(why, "no rule-files");
}

}  // namespace
