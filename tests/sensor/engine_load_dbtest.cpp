// The generated engine configuration and rule files loaded into the real
// inspection engine (suricata -T). Skips with a message where the engine
// is not on the machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sensor/suricata_conf.h"
#include "signature/signature_config.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/support/engine.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::engineBinary;
using kivozeb::test::engineTestConfig;
using kivozeb::test::engineTestRules;
using kivozeb::test::ScratchRoot;
using kivozeb::test::SignatureWorld;

class EngineLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (engineBinary(&why).empty()) GTEST_SKIP() << why;
    kivozeb::test::installShippedTemplate(world.root());
    std::filesystem::copy_file(kivozeb::test::sampleRulesetDir() + "/reference.config",
                               world.root().path(Paths::kReferenceConfig),
                               std::filesystem::copy_options::overwrite_existing);
    SuricataConf conf;
    ASSERT_TRUE(conf.apply()) << "error " << conf.getError();
  }

  SignatureWorld world;
};

// Only the package paths are moved into the scratch root: everything the
// configuration names (rule files, threshold file, log file) is found there,
// and the engine writes its log into the package's log folder, not into its
// working folder.
TEST_F(EngineLoadTest, ConfigurationWithTheSampleRulesetLoads) {
  const auto run = engineTestConfig(world.root());
  EXPECT_TRUE(run.accepted()) << run.output;
  EXPECT_EQ(run.output.find("Error opening file"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("threshold.config"), std::string::npos) << run.output;
  EXPECT_TRUE(world.root().exists(std::string(Paths::kEngineLogDir) + "/suricata.log"));
  EXPECT_FALSE(world.root().exists("/tmp/engine-test/suricata.log"));
}

// The engine refuses an address group with nothing left; generated lines
// must never hold one. This pins that the check can tell.
TEST_F(EngineLoadTest, EngineRefusesAnEmptyAddressGroup) {
  const auto good = engineTestRules(
      world.root(), {"alert ip $HOME_NET any -> 192.0.2.1 any (msg:\"one address\"; sid:1; rev:1;)"});
  EXPECT_TRUE(good.accepted()) << good.output;
  const auto empty = engineTestRules(
      world.root(), {"alert ip $HOME_NET any -> [192.0.2.1,!192.0.2.1] any (msg:\"nothing left\"; sid:1; rev:1;)"});
  EXPECT_FALSE(empty.accepted()) << empty.output;
}

// Variable texts that would make the file unreadable, or read as something
// else, are refused; the configuration generated afterwards still loads,
// with the variables as they were.
TEST_F(EngineLoadTest, RefusedVariablesNeverReachTheEngine) {
  ASSERT_TRUE(SuricataConf().setVariables([] {
    Json::Value values(Json::objectValue);
    values["home_net"] = "[10.0.0.0/8,192.168.0.0/16]";
    return values;
  }()));
  for (const std::string& text : {std::string("@_kivo_signature"), std::string("@_kivo_ssh_ports"),
                                  std::string("[10.0.0.0/8,\xff]"), std::string("[10.0.0.0/8,\xc2\x85" "1.2.3.4]")}) {
    SCOPED_TRACE(text);
    Json::Value values(Json::objectValue);
    values["home_net"] = text;
    SuricataConf conf;
    EXPECT_FALSE(conf.setVariables(values));
    ASSERT_TRUE(conf.apply());
    const auto run = engineTestConfig(world.root());
    EXPECT_TRUE(run.accepted()) << run.output;
    EXPECT_NE(world.root().readFile(Paths::kSuricataConf).find("HOME_NET: \"[10.0.0.0/8,192.168.0.0/16]\""),
              std::string::npos);
  }
}

// Real rules of a few classtypes, JA3 rules among them, through conversion
// and the generated configuration: every rule the engine can read at all
// (it knows all of its keywords) must load.
class EngineRealRulesTest : public ::testing::TestWithParam<const char*> {};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_P(EngineRealRulesTest, RulesOfSeveralClasstypesLoadWithTheGeneratedConfiguration) {
  std::string why;
  if (engineBinary(&why).empty()) GTEST_SKIP() << why;
  const std::set<std::string> known = kivozeb::test::engineKeywords();
  ASSERT_FALSE(known.empty());
  const std::set<std::string> classtypes = {"unknown", "attempted-admin", "policy-violation", "exploit-kit",
                                            "web-application-attack", "misc-activity"};
  // The one rule of these rulesets that the engine refuses on its own terms
  // (a buffer without matches), whatever the configuration.
  const std::string refusedByTheEngine = "sid:2008438;";

  const std::string source = kivozeb::test::realRulesetDir(GetParam());
  kivozeb::test::ScratchRoot staging;
  const std::string folder = staging.root() + "/ruleset";
  std::filesystem::create_directories(folder);
  for (const char* file : {"classification.config", "reference.config"}) {
    std::filesystem::copy_file(source + "/" + file, folder + "/" + file);
  }
  std::string selected;
  size_t count = 0;
  size_t ja3 = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (entry.path().extension() != ".rules") continue;
    std::istringstream in(readText(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("alert ", 0) != 0 || line.find(refusedByTheEngine) != std::string::npos) continue;
      const std::vector<std::string> keywords = kivozeb::test::ruleOptionKeywords(line);
      bool readable = true;
      std::string classtype;
      for (const std::string& keyword : keywords) {
        readable = readable && known.count(keyword) > 0;
      }
      const size_t at = line.find("classtype:");
      if (at != std::string::npos) classtype = line.substr(at + 10, line.find(';', at) - at - 10);
      if (!readable || classtypes.count(classtype) == 0) continue;
      selected += line + "\n";
      ++count;
      ja3 += line.find("ja3_hash;") != std::string::npos ? 1 : 0;
    }
  }
  std::ofstream(folder + "/selected.rules") << selected;
  ASSERT_GT(count, 10u);
  if (std::string(GetParam()) == "et-open-2025") {
    ASSERT_GT(ja3, 0u) << "the JA3 rules are part of this check";
  }

  SignatureWorld world(folder);
  kivozeb::test::installShippedTemplate(world.root());
  std::filesystem::copy_file(folder + "/reference.config", world.root().path(Paths::kReferenceConfig),
                             std::filesystem::copy_options::overwrite_existing);
  SuricataConf conf;
  ASSERT_TRUE(conf.apply()) << "error " << conf.getError();
  const auto run = engineTestConfig(world.root());
  EXPECT_TRUE(run.accepted()) << run.output.substr(0, 20000);
  EXPECT_EQ(run.output.find("<Error>"), std::string::npos) << run.output.substr(0, 20000);
  RecordProperty("rules", std::to_string(count));
}

INSTANTIATE_TEST_SUITE_P(Rulesets, EngineRealRulesTest, ::testing::Values("et-open-2025", "et-open-a"));

// A release that brings no reference list, on a router whose engine folder
// has none yet: the engine gets the list the package ships, and every rule
// of the release that the engine can read loads, the many that carry a
// reference option among them.
TEST(EngineReferenceListTest, ReleaseWithoutReferenceListLoadsEveryReadableRule) {
  std::string why;
  if (engineBinary(&why).empty()) GTEST_SKIP() << why;
  const std::set<std::string> known = kivozeb::test::engineKeywords();
  ASSERT_FALSE(known.empty());
  // The one rule of this ruleset that the engine refuses on its own terms.
  const std::string refusedByTheEngine = "sid:2008438;";

  const std::string source = kivozeb::test::realRulesetDir("et-open-a");
  kivozeb::test::ScratchRoot staging;
  const std::string folder = staging.root() + "/release/rules";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(source + "/classification.config", folder + "/classification.config");
  size_t withReference = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (entry.path().extension() != ".rules") continue;
    std::istringstream in(readText(entry.path().string()));
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("alert ", 0) != 0 || line.find(refusedByTheEngine) != std::string::npos) continue;
      bool readable = true;
      for (const std::string& keyword : kivozeb::test::ruleOptionKeywords(line)) {
        readable = readable && known.count(keyword) > 0;
      }
      if (!readable) continue;
      kept += line + "\n";
      withReference += line.find("reference:") != std::string::npos ? 1 : 0;
    }
    std::ofstream(folder + "/" + entry.path().filename().string()) << kept;
  }
  ASSERT_GT(withReference, 10u);
  ASSERT_FALSE(std::filesystem::exists(folder + "/reference.config"));

  SignatureWorld world(folder);
  ScratchRoot& root = world.root();
  std::filesystem::remove(root.path(Paths::kReferenceConfig));
  kivozeb::test::installShippedTemplate(root);
  std::filesystem::copy_file(kivozeb::test::sourceDir() + "/sensor/reference.config",
                             root.path(Paths::kShippedReferenceConfig));
  root.writeFile(Paths::kShippedSignatureConf, "");
  ASSERT_EQ(kivozeb::test::runCommand({"tar", "-czf", root.path(Paths::kOldRulesTarball), "-C",
                                       staging.root() + "/release", "rules"}),
            0);
  SignatureConfig signatures;
  ASSERT_TRUE(signatures.resetRules()) << "error " << signatures.getError();
  EXPECT_EQ(root.readFile(Paths::kReferenceConfig),
            readText(kivozeb::test::sourceDir() + "/sensor/reference.config"));

  // The converted rule files hold active rules with references.
  size_t activeWithReference = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root.path(Paths::kSignatureDir))) {
    std::istringstream in(readText(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      activeWithReference += line.rfind("alert ", 0) == 0 && line.find("reference:") != std::string::npos ? 1 : 0;
    }
  }
  ASSERT_GT(activeWithReference, 10u);

  SuricataConf conf;
  ASSERT_TRUE(conf.apply()) << "error " << conf.getError();
  const auto run = engineTestConfig(root);
  EXPECT_TRUE(run.accepted()) << run.output.substr(0, 20000);
  EXPECT_EQ(run.output.find("<Error>"), std::string::npos) << run.output.substr(0, 20000);
  RecordProperty("rules_with_reference", std::to_string(activeWithReference));
}

}  // namespace
