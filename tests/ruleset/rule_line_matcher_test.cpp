// The fast rule-line matcher against the two patterns themselves: on hand-made
// lines that take every branch of the pattern's backtracking, and on every
// line of every real ruleset, both paths must give the same answer and the
// same groups.

#include "ruleset/rule_line_matcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_root.h"

namespace {

namespace fs = std::filesystem;
using KIVO::IPS::Utils::matchRuleLine;
using KIVO::IPS::Utils::matchRuleLineByPattern;
using KIVO::IPS::Utils::matchRuleLineWithoutPattern;
using KIVO::IPS::Utils::RuleGrammar;
using KIVO::IPS::Utils::RuleLineGroups;
using KIVO::IPS::Utils::RuleLineVerdict;

std::string describe(const RuleLineGroups& g) {
  std::string text;
  for (std::string_view part : {g.mark, g.action, g.proto, g.src, g.sport, g.dst, g.dport, g.msg, g.sid, g.severity}) {
    text += "[" + std::string(part) + "]";
  }
  return text;
}

struct Comparison {
  bool matched = false;
  RuleLineVerdict verdict = RuleLineVerdict::kUndecided;
};

// Both paths on one line; the failure names the line and the groups.
Comparison expectSameAnswer(RuleGrammar grammar, const std::string& line) {
  const char* name = grammar == RuleGrammar::kRule ? "rule grammar" : "ruleset grammar";
  RuleLineGroups byPattern;
  RuleLineGroups fast;
  RuleLineGroups walked;
  Comparison result;
  result.matched = matchRuleLineByPattern(grammar, line, byPattern);
  const bool fastMatched = matchRuleLine(grammar, line, fast);
  result.verdict = matchRuleLineWithoutPattern(grammar, line, walked);
  EXPECT_EQ(fastMatched, result.matched) << name << ": " << line;
  if (result.verdict != RuleLineVerdict::kUndecided) {
    EXPECT_EQ(result.verdict == RuleLineVerdict::kMatch, result.matched) << name << ": " << line;
  }
  if (result.matched && fastMatched) {
    EXPECT_EQ(describe(fast), describe(byPattern)) << name << ": " << line;
  }
  if (result.matched && result.verdict == RuleLineVerdict::kMatch) {
    EXPECT_EQ(describe(walked), describe(byPattern)) << name << ": " << line;
  }
  return result;
}

const std::string kSeverity = " metadata:signature_severity Major, created_at 2010_07_30;)";

TEST(RuleLineMatcherTest, GivesThePatternsAnswerOnEveryShape) {
  const std::string options = "(msg:\"ET TEST\"; sid:2000001; rev:1;" + kSeverity;
  const std::vector<std::string> lines = {
      // header shapes
      "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 " + options,
      "#alert tcp any any -> any any " + options,
      "  #  drop udp any any <> any any " + options,
      "# Emerging Threats rules " + options,
      "log tcp any any -> any any " + options,
      "alerttcp any any -> any any " + options,
      "alert\ttcp\t$HOME_NET\tany\t->\tany\tany\t" + options,
      "alert\vtcp\fany any -> any any\r" + options,
      "alert tcp-pkt any any -> any any " + options,
      "alert tcp 192.168.1.1 any -> 10.0.0.0/8 any " + options,
      "alert tcp !192.168.1.1 !1024:2048 -> !10.0.0.0/24 :1024 " + options,
      "alert tcp 1.2.3.4567 any -> 1.2.3.4/ any " + options,
      "alert tcp 1.2.3.4/24/8 any -> 1.2.3 any " + options,
      "alert tcp 1234.2.3.4 any -> 1.2.3.4.5 any " + options,
      "alert tcp [1.2.3.4,5.6.7.8] [80,8080] -> ![$HOME_NET,!10.0.0.1] ![1:1024] " + options,
      "alert tcp [1.2.3.4] any -> any any (msg:\"ET [a] any -> [b] c\"; content:\"]\"; sid:1; rev:1;" + kSeverity,
      "alert tcp [a] [b] -> [c] [d] (msg:\"x]\"; pcre:\"/[a-z] [0-9]/\"; sid:1;" + kSeverity,
      "alert tcp [a -> b c (msg:\"x\"; content:\"] any -> any any (\"; sid:2;" + kSeverity,
      "alert tcp $A:$B any -> any 80:",
      "alert tcp any 80: -> any :80: " + options,
      "alert tcp any $HTTP_PORTS:8080 -> any 1:2:3 " + options,
      "alert tcp any!80 -> any any " + options,
      "alert tcp any any -> any any(msg:\"ET T\"; sid:1; rev:1;" + kSeverity,
      "alert tcp anyany->anyany " + options,
      "alert ip any any -> any any " + options + " ",
      "alert ip any any -> any any " + options + "\r",
      "alert ip any any -> any any " + options + "\n",
      "alert ip any any -> any any (msg:\"a\nb\"; sid:1;" + kSeverity,
      std::string("alert ip any any -> any any (msg:\"a\0b\"; sid:1;", 45) + kSeverity,
      "alert ip any\xa0" "any -> any any " + options,
      // msg and sid shapes
      "alert ip any any -> any any (msg:\"\"; sid:1;" + kSeverity,
      "alert ip any any -> any any (msg:\"a\\\"b\"; sid:1;" + kSeverity,
      "alert ip any any -> any any (msg: \t\"spaced\" \t; sid: \t 77 \t;" + kSeverity,
      "alert ip any any -> any any (msg:\"one\"; msg:\"two\"; sid:1; sid:2;" + kSeverity,
      "alert ip any any -> any any (msg:\"one\"; sid:1; msg:\"two\"x; content:\"sid:2;\";" + kSeverity,
      "alert ip any any -> any any (msg:\"one\"; sid:1; rev:1; content:\"sid:2;\"; content:\"msg:\\\"z\\\";\";)",
      "alert ip any any -> any any (sid:1; msg:\"late\";" + kSeverity,
      "alert ip any any -> any any (msg:\"no sid\"; sid:x;" + kSeverity,
      "alert ip any any -> any any (msg:\"m\"; xsid:12;" + kSeverity,
      "alert ip any any -> any any (msg:\"m\"; sid:12 3;" + kSeverity,
      // severity shapes (the ruleset grammar)
      "alert ip any any -> any any (msg:\"m\"; sid:1; metadata:signature_severity Minor, x;)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; metadata:signature_severity  Minor  , x;)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; metadata:signature_severity ,x;)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; metadata:signature_severity   , x;)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; metadata:signature_severity, x;)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; metadata:signature_severity Major;)",
      "alert ip any any -> any any (msg:\"m\"; metadata:signature_severity Major, x; sid:1;)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; signature_severity A, signature_severity B, x;)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; signature_severity A, content:\"sid:2;\";)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; signature_severityMajor,)",
      "alert ip any any -> any any (msg:\"m\"; sid:1; signature_severity\v\t,)",
      // not rules
      "",
      ")",
      "# a comment",
      "alert",
      "alert tcp any any -> any any ()",
  };
  size_t matches = 0;
  size_t decided = 0;
  for (const std::string& line : lines) {
    for (RuleGrammar grammar : {RuleGrammar::kRule, RuleGrammar::kRuleset}) {
      const Comparison c = expectSameAnswer(grammar, line);
      matches += c.matched ? 1 : 0;
      decided += c.verdict != RuleLineVerdict::kUndecided ? 1 : 0;
    }
  }
  // The table holds both answers, and the walk itself decides it (bar the
  // lines with a line end) rather than leaving everything to the pattern.
  EXPECT_GT(matches, 30u);
  EXPECT_GE(decided, 2 * lines.size() - 4);
}

// A line built so that the walk would try too many combinations: the pattern
// decides it, with the same answer.
TEST(RuleLineMatcherTest, LeavesHostileLinesToThePattern) {
  std::string many = "alert ip [1] [2] -> [3] [4] (msg:\"m\";";
  for (int i = 0; i < 150; ++i) {
    many += " content:\"] [x] -> [y] [z] (msg:\\\"q\\\"; sid:" + std::to_string(i) + ";\";";
  }
  many += " sid:1;)";
  RuleLineGroups groups;
  EXPECT_EQ(matchRuleLineWithoutPattern(RuleGrammar::kRule, many, groups), RuleLineVerdict::kUndecided);
  expectSameAnswer(RuleGrammar::kRule, many);
  expectSameAnswer(RuleGrammar::kRuleset, many);
}

// Every line of every real ruleset, both grammars: the same answer and the
// same groups, and the walk decides each line itself.
TEST(RuleLineMatcherTest, GivesThePatternsAnswerOnEveryRealRuleLine) {
  const std::string data = kivozeb::test::sharedDataDir();
  if (data.empty() || !fs::is_directory(data)) {
    GTEST_SKIP() << "real ruleset folder absent: " << data;
  }
  size_t lines = 0;
  size_t matches = 0;
  for (const auto& ruleset : fs::directory_iterator(data)) {
    if (!fs::is_directory(ruleset.path() / "rules")) {
      continue;
    }
    for (const auto& file : fs::directory_iterator(ruleset.path() / "rules")) {
      if (file.path().extension() != ".rules") {
        continue;
      }
      std::ifstream in(file.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        ++lines;
        for (RuleGrammar grammar : {RuleGrammar::kRule, RuleGrammar::kRuleset}) {
          const Comparison c = expectSameAnswer(grammar, line);
          matches += c.matched ? 1 : 0;
          if (c.verdict == RuleLineVerdict::kUndecided) {
            ADD_FAILURE() << "the walk left a real line to the pattern: " << line;
          }
        }
        if (HasFailure()) {
          return;
        }
      }
    }
  }
  EXPECT_GT(lines, 50000u);
  EXPECT_GT(matches, 60000u);
  RecordProperty("lines", std::to_string(lines));
}

}  // namespace
