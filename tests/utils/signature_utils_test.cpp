/*
 * Checks the translations between codes and words for rule actions, severities and event actions,
 * the change of a rule's action in place, and the listing of the signature folder. The
 * translations answer unknown input with a fallback value, in some cases with an error line in the
 * log, while changing a rule and listing the folder throw. Most tests walk a table of inputs with
 * the expected result and, where it matters, the expected log line. Listing runs inside a scratch
 * root, and its failures come from a removed folder or a forced platform failure.
 */
#include "utils/signature_utils.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <filesystem>

#include "platform/platform_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/event_utils.h"
#include "utils/ips_exception.h"

namespace {

using namespace KIVO::IPS;
using KIVO::IPS::Utils::EventUtils;
using KIVO::IPS::Utils::SignatureUtils;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

constexpr char kSignatureDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata/signatures";

class SignatureUtilsTest : public ::testing::Test {
 protected:
  // A forced failure that a test did not use up would otherwise hit the next test.
  void TearDown() override { kivo::platform::testing::resetFailures(); }
};

// Codes 1 to 6 have a word; 0, negative and larger codes give "unknown" instead of an error.
TEST_F(SignatureUtilsTest, ActionValueToText) {
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {1, "pass"},     {2, "drop"},      {3, "reject"},  {4, "alert"},
      {5, "disabled"}, {6, "unchange"},  {0, "unknown"}, {7, "unknown"},
      {-1, "unknown"}, {99, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignatureUtils::getRuleAction(static_cast<RULES_ACTION>(c.value)), c.text) << c.value;
  }
}

// A text outside the six words gives RULES_ACTION_NONE. That includes "unknown", which the
// opposite lookup gives for a code without a word, so such a code does not survive a round trip.
TEST_F(SignatureUtilsTest, ActionTextToValueIsCaseSensitive) {
  const struct {
    const char* text;
    RULES_ACTION value;
  } cases[] = {
      {"pass", RULES_ACTION_PASS},
      {"drop", RULES_ACTION_DROP},
      {"reject", RULES_ACTION_REJECT},
      {"alert", RULES_ACTION_ALERT},
      {"disabled", RULES_ACTION_DISABLED},
      {"unchange", RULES_ACTION_UNCHANGE},
      {"Drop", RULES_ACTION_NONE},
      {"ALERT", RULES_ACTION_NONE},
      {"drop ", RULES_ACTION_NONE},
      {"unknown", RULES_ACTION_NONE},
      {"", RULES_ACTION_NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignatureUtils::getRuleAction(std::string(c.text)), c.value) << "[" << c.text << "]";
  }
}

// Priorities 3 and 4 both read "low". A value outside 1 to 4 counts as "high" and is logged as an
// error, so that a bad priority is shown as too grave sooner than too mild.
TEST_F(SignatureUtilsTest, SeverityOfPriority) {
  const struct {
    int priority;
    const char* severity;
    bool logs;
  } cases[] = {
      {1, "high", false}, {2, "medium", false}, {3, "low", false}, {4, "low", false},
      {0, "high", true},  {5, "high", true},    {-1, "high", true},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(SignatureUtils::getSeverity(c.priority), c.severity) << c.priority;
    const std::string line = "Unknown level value [" + std::to_string(c.priority) + "] assume as High";
    EXPECT_EQ(log.contains(line), c.logs) << c.priority;
    if (c.logs) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // line begins with the source's name.
      EXPECT_EQ(log.lines()[0].text.rfind("utils/signature_utils:", 0), 0u) << log.lines()[0].text;
    }
  }
}

// Priority 4 does not come back from its word: 4 gives "low", and "low" gives 3. "High" also ends
// at 1, but only through the logged fallback, since the case of the word counts.
TEST_F(SignatureUtilsTest, PriorityOfSeverity) {
  const struct {
    const char* severity;
    int priority;
    bool logs;
  } cases[] = {
      {"high", 1, false}, {"medium", 2, false}, {"low", 3, false},
      {"High", 1, true},  {"", 1, true},        {"critical", 1, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(SignatureUtils::getSeverity(std::string(c.severity)), c.priority) << c.severity;
    EXPECT_EQ(log.contains(std::string("Unknown severity [") + c.severity + "] assume as High"), c.logs)
        << c.severity;
  }
}

// The flag -1 stands for "unknown" itself and is therefore not logged, whereas 16 gives the same
// word together with an error line.
TEST_F(SignatureUtilsTest, EventActionOfImpactFlag) {
  const struct {
    int flag;
    const char* action;
    bool logs;
  } cases[] = {
      {0, "alert", false}, {32, "drop", false}, {-1, "unknown", false},
      {16, "unknown", true}, {1, "unknown", true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(EventUtils::getEventAction(c.flag), c.action) << c.flag;
    EXPECT_EQ(log.contains("Unknown impact_flag [" + std::to_string(c.flag) + "]"), c.logs) << c.flag;
    if (c.logs) {
      ASSERT_FALSE(log.lines().empty());
      EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
      EXPECT_EQ(log.lines()[0].text.rfind("utils/event_utils:", 0), 0u) << log.lines()[0].text;
    }
  }
}

// For 32, 0 and -1 this is the exact reverse of getEventAction. Any other word tried here also
// gives -1, so the result alone does not tell the word "unknown" from a bad one; only the log line
// does.
TEST_F(SignatureUtilsTest, ImpactFlagOfEventAction) {
  const struct {
    const char* action;
    int flag;
    bool logs;
  } cases[] = {
      {"drop", 32, false}, {"alert", 0, false}, {"unknown", -1, false},
      {"Drop", -1, true},  {"pass", -1, true},  {"", -1, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(EventUtils::getImpactFlag(c.action), c.flag) << c.action;
    EXPECT_EQ(log.lines().empty(), !c.logs) << c.action;
    EXPECT_EQ(log.contains(std::string("Unknown action [") + c.action + "]"), c.logs) << c.action;
  }
}

// State and action change together. "disabled" comments the rule out, "unchange" keeps both fields
// as they are, and any other accepted word makes the rule active, even when it names the action
// the rule already has: a commented rule with "alert" set to "alert" becomes active.
TEST_F(SignatureUtilsTest, SetRuleActionAppliesVocabulary) {
  const struct {
    int state;
    RULES_ACTION action;
    const char* text;
    int expectedState;
    RULES_ACTION expectedAction;
  } cases[] = {
      {RULE_STATE_ACTIVE, RULES_ACTION_ALERT, "disabled", RULE_STATE_COMMENTED, RULES_ACTION_DISABLED},
      {RULE_STATE_ACTIVE, RULES_ACTION_ALERT, "unchange", RULE_STATE_ACTIVE, RULES_ACTION_ALERT},
      {RULE_STATE_COMMENTED, RULES_ACTION_DROP, "unchange", RULE_STATE_COMMENTED, RULES_ACTION_DROP},
      {RULE_STATE_COMMENTED, RULES_ACTION_DISABLED, "drop", RULE_STATE_ACTIVE, RULES_ACTION_DROP},
      {RULE_STATE_COMMENTED, RULES_ACTION_ALERT, "alert", RULE_STATE_ACTIVE, RULES_ACTION_ALERT},
      {RULE_STATE_ACTIVE, RULES_ACTION_ALERT, "pass", RULE_STATE_ACTIVE, RULES_ACTION_PASS},
      {RULE_STATE_ACTIVE, RULES_ACTION_ALERT, "reject", RULE_STATE_ACTIVE, RULES_ACTION_REJECT},
  };
  for (const auto& c : cases) {
    _rule_info rule;
    rule.state = c.state;
    rule.action = c.action;
    rule.sid = "2000001";
    rule.rev = 3;
    SignatureUtils::setRuleAction(c.text, rule);
    EXPECT_EQ(rule.state, c.expectedState) << c.text;
    EXPECT_EQ(rule.action, c.expectedAction) << c.text;
    // The other fields must come through untouched, since the rule is edited in place and not
    // built anew.
    EXPECT_EQ(rule.sid, "2000001");
    EXPECT_EQ(rule.rev, 3);
  }
}

// Unlike the lookup by text, which falls back to RULES_ACTION_NONE, this call throws on a word it
// does not know, "unknown" and "none" included.
TEST_F(SignatureUtilsTest, SetRuleActionRefusesTextsOutsideVocabulary) {
  for (const char* text : {"Drop", "", "unknown", "none", "alert "}) {
    _rule_info rule;
    rule.state = RULE_STATE_ACTIVE;
    rule.action = RULES_ACTION_ALERT;
    try {
      SignatureUtils::setRuleAction(text, rule);
      ADD_FAILURE() << "no exception for [" << text << "]";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), "Bad action for signature");
    }
    // The refusal must come before any field is written, so a caller that catches the exception
    // still holds the rule it passed in.
    EXPECT_EQ(rule.state, RULE_STATE_ACTIVE) << text;
    EXPECT_EQ(rule.action, RULES_ACTION_ALERT) << text;
  }
}

// Names are taken as they are: files ending in "_modified" or "_addition" are listed beside the
// plain class names. The files are created out of order, and the set sorts them.
TEST_F(SignatureUtilsTest, ListSignatureNamesGivesEveryEntrySorted) {
  ScratchRoot root;
  for (const char* name : {"web-attack", "trojan-activity_modified", "trojan-activity", "others_addition"}) {
    root.writeFile(std::string(kSignatureDir) + "/" + name, "");
  }
  const std::set<std::string> expected = {"others_addition", "trojan-activity", "trojan-activity_modified",
                                          "web-attack"};
  EXPECT_EQ(SignatureUtils::listSignatureNames(), expected);
}

// An empty folder is a valid, empty result, while a missing one throws. This works without
// creating anything because a new scratch root already has the folder.
TEST_F(SignatureUtilsTest, ListSignatureNamesOfEmptyFolder) {
  ScratchRoot root;
  EXPECT_TRUE(SignatureUtils::listSignatureNames().empty());
}

TEST_F(SignatureUtilsTest, ListSignatureNamesFailures) {
  const struct {
    const char* forced;  // nullptr: the folder is missing
    const char* message;
    const char* logLine;
  } cases[] = {
      {nullptr, "Failed to enum rulesets", "Failed to enum rulesets"},
      {"KLIBCFileEnumDir", "Failed to enum rulesets", "Failed to enum rulesets"},
      {"KLIBCSzListAlloc", "Failed to allocate memory", "Failed to allocte memory"},
  };
  for (const auto& c : cases) {
    ScratchRoot root;
    // With a file in place the listing would succeed, so the exception can only come from the
    // failure set up next.
    root.writeFile(std::string(kSignatureDir) + "/web-attack", "");
    if (c.forced != nullptr) {
      kivo::platform::testing::failCall(c.forced);
    } else {
      // Only this row's folder goes away, as the next row builds its own root.
      std::filesystem::remove_all(root.path(kSignatureDir));
    }
    LogCapture log;
    try {
      (void)SignatureUtils::listSignatureNames();
      ADD_FAILURE() << "no exception";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The log line is compared apart from the exception text because the two differ in the
    // allocation case.
    EXPECT_TRUE(log.contains(c.logLine)) << (c.forced ? c.forced : "missing folder");
  }
}

}  // namespace
