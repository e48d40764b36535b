// Every line a policy write puts into the rule files of a classtype is a
// line the engine reads: the longest rule the conversion keeps takes every
// policy and class-wide action, and the engine loads the result; a filter
// whose addresses would make a copy longer than the engine reads is
// refused with nothing changed, and a filter that makes it exactly as long
// is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sensor/suricata_conf.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/signature/policy_fixture.h"
#include "tests/support/engine.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::Signature::SignatureManager;
using KIVO::IPS::Utils::RuleParser;

constexpr char kClass[] = "attempted-admin";
constexpr int kSid = 3300001;

class RuleLineBoundTest : public PolicyEngineTest {
 protected:
  void SetUp() override {}  // each case loads a ruleset of its own
  void TearDown() override {
    PolicyEngineTest::TearDown();
    if (!dir.empty()) {
      std::filesystem::remove_all(dir);
    }
  }

  // Loads a ruleset of a short rule and the rule kSid, a "drop" line of
  // `length` bytes.
  void load(size_t length) {
    if (!dir.empty()) {
      std::filesystem::remove_all(dir);
    }
    const std::string header = "drop tcp $EXTERNAL_NET any -> $HOME_NET 80";
    const size_t shortest = rulesetLine(header, "ET TEST long ", kClass, kSid).size();
    line = rulesetLine(header, "ET TEST long " + std::string(length - shortest, 'x'), kClass, kSid);
    ASSERT_EQ(line.size(), length);
    dir = makeRulesetDir(
        {rulesetLine("alert tcp $EXTERNAL_NET any -> $HOME_NET 81", "ET TEST short", kClass, kSid + 1), line});
    ASSERT_FALSE(dir.empty());
    SetUpFrom(dir);
  }

  // The longest line of the classtype's four files.
  size_t longestLine() const {
    size_t longest = 0;
    for (const std::string suffix : {"", "_modified", "_filter", "_addition"}) {
      for (const std::string& text : world.signatureLines(kClass, suffix)) {
        longest = std::max(longest, text.size());
      }
    }
    return longest;
  }

  // Whether the engine loads the configuration the system generates, with
  // every rule file of the signature folder.
  EngineRun engineLoads() {
    installShippedTemplate(world.root());
    std::filesystem::copy_file(sampleRulesetDir() + "/reference.config",
                               world.root().path(KIVO::IPS::Paths::kReferenceConfig),
                               std::filesystem::copy_options::overwrite_existing);
    KIVO::IPS::SuricataConf conf;
    EXPECT_TRUE(conf.apply()) << "error " << conf.getError();
    return engineTestConfig(world.root());
  }

  std::string dir;
  std::string line;
};

// The longest rule the conversion keeps, given each action a policy or the
// classtype's default can give it (disabled copies are commented out with
// the longest action word), stays a line of the engine's; one byte longer
// it is no rule.
TEST_F(RuleLineBoundTest, EveryPolicyOnTheLongestConvertedRuleLoads) {
  std::string why;
  const bool engine = !engineBinary(&why).empty();
  const auto classDefault = [this](const char* action) {
    world.root().writeFile(KIVO::IPS::Paths::kSignatureConf,
                           std::string("[") + kClass + "]\ndefault_action=" + action + "\n");
    manager->patchRule(false);
  };
  const std::vector<std::pair<const char*, std::function<void(SignatureManager&)>>> operations = {
      {"signature policy disabled", [](SignatureManager& m) { m.addSignaturePolicy(signaturePolicy(kSid, "disabled")); }},
      {"signature policy alert, then disabled",
       [](SignatureManager& m) {
         m.addSignaturePolicy(signaturePolicy(kSid, "alert"));
         m.updateSignaturePolicy(signaturePolicy(kSid, "disabled"));
       }},
      {"class-wide disabled", [](SignatureManager& m) { m.setSignatureAction(kClass, {kSid}, "disabled"); }},
      {"class default reject", [&](SignatureManager&) { classDefault("reject"); }},
      {"class default reject over a disabled copy",
       [&](SignatureManager& m) {
         m.setSignatureAction(kClass, {kSid}, "disabled");
         classDefault("reject");
       }},
  };
  for (const auto& [what, operation] : operations) {
    SCOPED_TRACE(what);
    load(RuleParser::kLongestRulesetLine);
    ASSERT_EQ(linesOf(kClass, "", kSid).size(), 1u);
    const Thrown thrown = thrownBy([&] { operation(*manager); });
    EXPECT_EQ(thrown.kind, "none") << thrown.text;
    EXPECT_LE(longestLine(), RuleParser::kLongestRuleLine);
    expectFilesParse(kClass);
    if (engine) {
      const EngineRun run = engineLoads();
      EXPECT_TRUE(run.accepted()) << run.output;
    }
  }
  load(RuleParser::kLongestRulesetLine + 1);
  EXPECT_TRUE(linesOf(kClass, "", kSid).empty());
  EXPECT_EQ(thrownBy([&] { manager->addSignaturePolicy(signaturePolicy(kSid, "disabled")); }).kind, "notfound");
}

// A filter adds its addresses to the rule's copies: a filter that makes a
// copy exactly as long as the engine reads is written, one that makes it a
// byte longer is refused before anything changes, with the error of a
// refused policy and a log line naming the sid and the length.
TEST_F(RuleLineBoundTest, FilterThatMakesALineLongerThanTheEngineReadsIsRefused) {
  const struct {
    const char* what;
    std::vector<KIVO::IPS::Signature::FilterPolicy> before;  // written first
    KIVO::IPS::Signature::FilterPolicy filter;
  } cases[] = {
      {"source filter", {}, filterPolicy(kSid, "10.0.0.1", "", "alert")},
      {"second filter", {filterPolicy(kSid, "10.0.0.1", "", "alert")},
       filterPolicy(kSid, "10.0.0.2", "192.168.7.7", "disabled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // How much longer than the rule the filters make its longest line.
    constexpr size_t kProbe = 1000;
    load(kProbe);
    for (const auto& filter : c.before) {
      manager->addFilterPolicy(filter);
    }
    const size_t before = longestLine() - kProbe;
    manager->addFilterPolicy(c.filter);
    const size_t growth = longestLine() - kProbe;
    ASSERT_GT(growth, RuleParser::kLongestWriteGrowth);
    ASSERT_GT(growth, before);

    for (const bool over : {false, true}) {
      SCOPED_TRACE(over ? "one byte over" : "to the bound");
      load(RuleParser::kLongestRuleLine - growth + (over ? 1 : 0));
      for (const auto& filter : c.before) {
        manager->addFilterPolicy(filter);
      }
      const std::string state = snapshot();
      const std::string refusal = ": it would be " + std::to_string(RuleParser::kLongestRuleLine + 1) +
                                  " bytes, longer than the engine loads";
      const size_t logged = log.count(refusal);
      const Thrown thrown = thrownBy([&] { manager->addFilterPolicy(c.filter); });
      if (!over) {
        EXPECT_EQ(thrown.kind, "none") << thrown.text;
        EXPECT_EQ(longestLine(), RuleParser::kLongestRuleLine);
        expectRowsMatchLines(kClass, kSid);
        continue;
      }
      EXPECT_EQ(thrown.kind, "param");
      EXPECT_EQ(thrown.text, "Rule line longer than the engine loads");
      EXPECT_TRUE(snapshot() == state) << "the refused filter changed a table or a file";
      EXPECT_EQ(log.count(refusal) - logged, 1u);
    }
  }
}

}  // namespace
}  // namespace kivozeb::test
