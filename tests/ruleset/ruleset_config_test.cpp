/*
 * Tests how rule files are listed, how a name is checked against that list, and how the active
 * rules of a listed file are read. The tests run on a folder in a scratch root, call a fresh
 * RulesetConfig and check the result, the error code and, for several failures, the log. The steps
 * build on one another: a name is valid only if the listing yields it, and rules are read only for
 * a valid name. Forced platform failures live outside the config object, so they must be reset
 * before the next case.
 */
#include "ruleset/ruleset_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

constexpr char kRulesetDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata/rules";

// A ruleset line as the vendor ships it: header, msg, sid, then metadata with
// the signature severity.
std::string rulesetLine(const std::string& sid, const std::string& severity, bool commented = false) {
  // The std::string around the prefix makes this a string concatenation; two plain character
  // pointers cannot be added.
  return std::string(commented ? "#" : "") +
         "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"ET TEST rule " + sid +
         "\"; flow:established,to_server; classtype:trojan-activity; sid:" + sid +
         "; rev:2; metadata:created_at 2020_01_01, signature_severity " + severity + ", updated_at 2020_01_02;)";
}

class RulesetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two names end in .rules and are created out of order; the other three must be skipped,
    // a.rules.bak because .rules is not its ending.
    for (const char* name : {"b.rules", "a.rules", "c.txt", "a.rules.bak", "notes"}) {
      root.writeFile(std::string(kRulesetDir) + "/" + name, "");
    }
  }
  // Runs even when an assertion ends the test early, so a forced failure cannot leak into the next
  // test.
  void TearDown() override { kivo::platform::testing::resetFailures(); }

  ScratchRoot root;
};

TEST_F(RulesetConfigTest, ListsOnlyRulesFilesInAscendingOrder) {
  // The old entry shows that a successful listing replaces the set's content instead of adding to
  // it.
  std::set<std::string> names = {"stale.rules"};
  RulesetConfig config;
  ASSERT_TRUE(config.listRulesetNames(names));
  EXPECT_EQ(names, (std::set<std::string>{"a.rules", "b.rules"}));
  EXPECT_FALSE(config.isError());
}

TEST_F(RulesetConfigTest, ListingFailuresLeaveTheSetAndRecordTheCode) {
  const struct {
    const char* name;
    const char* forcedCall;  // nullptr: the folder is missing
    const char* logged;
  } cases[] = {
      {"allocation", "KLIBCSzListAlloc", "Failed to allocte memory"},
      {"enumeration", "KLIBCFileEnumDir", "Failed to enum rulesets"},
      {"missing folder", nullptr, "Failed to enum rulesets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root for each case keeps the folder removed in the last case away from the others.
    ScratchRoot local;
    if (c.forcedCall != nullptr) {
      local.writeFile(std::string(kRulesetDir) + "/a.rules", "");
      kivo::platform::testing::failCall(c.forcedCall);
    } else {
      std::filesystem::remove_all(local.path(kRulesetDir));
    }
    LogCapture log;
    // On failure the caller's set must come back untouched, unlike after a successful listing.
    std::set<std::string> names = {"kept"};
    RulesetConfig config;
    EXPECT_FALSE(config.listRulesetNames(names));
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_EQ(names, std::set<std::string>{"kept"});
    EXPECT_TRUE(log.contains(c.logged));
    // Without this, the allocation failure would still be in force in the enumeration case, which
    // expects another message.
    kivo::platform::testing::resetFailures();
  }
}

TEST_F(RulesetConfigTest, NameIsValidOnlyWhenItIsARulesFileOfTheFolder) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"a.rules", true},          {"b.rules", true},      {"c.txt", false},
      {"a.rules.bak", false},     {"A.rules", false},     {"", false},
      {"../rules/a.rules", false}, {"rules/a.rules", false},
  };
  for (const auto& c : cases) {
    RulesetConfig config;
    EXPECT_EQ(config.isRuleNameValid(c.name), c.valid) << "[" << c.name << "]";
    // A refused name is an ordinary answer; only a listing that fails sets the error.
    EXPECT_FALSE(config.isError()) << "[" << c.name << "]";
  }
}

TEST_F(RulesetConfigTest, NameCheckFailsWhenTheFolderCannotBeListed) {
  kivo::platform::testing::failCall("KLIBCFileEnumDir");
  LogCapture log;
  RulesetConfig config;
  EXPECT_FALSE(config.isRuleNameValid("a.rules"));
  EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to list ruleset files"));
}

TEST_F(RulesetConfigTest, ListsTheActiveRulesOfAValidFile) {
  root.writeFile(std::string(kRulesetDir) + "/a.rules",
                 "# header comment\n" + rulesetLine("2000001", "Major") + "\n" +
                     rulesetLine("2000002", "Minor") + "\n" + rulesetLine("2000003", "Major", true) + "\n" +
                     "alert tcp any any -> any any (msg:\"no severity\"; sid:2000004; rev:1;)\n");
  std::list<_rule_info> rules;
  RulesetConfig config;
  ASSERT_TRUE(config.listRules("a.rules", rules));
  std::vector<std::string> sids;
  for (const _rule_info& rule : rules) {
    sids.push_back(rule.sid);
  }
  // 2000003 is commented out and 2000004 has no signature_severity, so neither is listed.
  EXPECT_EQ(sids, (std::vector<std::string>{"2000001", "2000002"}));
  EXPECT_EQ(rules.front().state, RULE_STATE_ACTIVE);
  // The last rule is 2000002: Minor severity keeps a rule in the list but with the disabled
  // action.
  EXPECT_EQ(rules.back().action, RULES_ACTION_DISABLED);
}

TEST_F(RulesetConfigTest, RefusesNamesOutsideTheListWithoutReadingThem) {
  // Files with a valid rule that a name could reach if it were used as a path.
  root.writeFile("/var/packages/Ormsgard/target/etc/rules/suricata/outside.rules", rulesetLine("2000010", "Major") + "\n");
  root.writeFile(std::string(kRulesetDir) + "/c.txt", rulesetLine("2000011", "Major") + "\n");
  // The first two names lead to files holding a valid rule, so an empty result shows that the name
  // check stopped them.
  for (const char* name : {"../outside.rules", "c.txt", "missing.rules", ""}) {
    LogCapture log;
    std::list<_rule_info> rules;
    RulesetConfig config;
    EXPECT_FALSE(config.listRules(name, rules)) << name;
    EXPECT_TRUE(rules.empty()) << name;
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL) << name;
    EXPECT_TRUE(log.contains(std::string("Failed to find rule name [") + name + "]")) << name;
  }
}

TEST_F(RulesetConfigTest, UnreadableRulesFileFailsWithTheParserCode) {
  // A directory named like a rules file is listed but cannot be read as one.
  std::filesystem::create_directory(root.path(std::string(kRulesetDir) + "/d.rules"));
  std::list<_rule_info> rules;
  RulesetConfig config;
  // The name passes the check, so this failure comes from the later reading step.
  EXPECT_FALSE(config.listRules("d.rules", rules));
  EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(rules.empty());
}

}  // namespace
