// The rule-line matcher against the two patterns themselves: on hand-made
// lines that take every branch of the pattern's backtracking, on lines built
// to make that backtracking explode, on every line of the real rulesets and
// on the fuzz corpus, both must give the same answer and the same groups,
// and the matcher must reach its answer without running the pattern.

#include "ruleset/rule_line_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_root.h"

namespace {

namespace fs = std::filesystem;
using KIVO::IPS::Utils::matchRuleLine;
using KIVO::IPS::Utils::matchRuleLineByPattern;
using KIVO::IPS::Utils::RuleGrammar;
using KIVO::IPS::Utils::RuleLineGroups;
using KIVO::IPS::Utils::ruleLinePatternRuns;

std::string describe(const RuleLineGroups& g) {
  std::string text;
  for (std::string_view part : {g.mark, g.action, g.proto, g.src, g.sport, g.dst, g.dport, g.msg, g.sid, g.severity}) {
    text += "[" + std::string(part) + "]";
  }
  return text;
}

const char* nameOf(RuleGrammar grammar) { return grammar == RuleGrammar::kRule ? "rule grammar" : "ruleset grammar"; }

// The matcher alone: its answer, and a failure when it ran the pattern.
bool matchWithoutPattern(RuleGrammar grammar, const std::string& line, RuleLineGroups& groups) {
  const auto before = ruleLinePatternRuns();
  const bool matched = matchRuleLine(grammar, line, groups);
  EXPECT_EQ(ruleLinePatternRuns(), before) << nameOf(grammar) << ": the matcher ran the pattern on: " << line;
  return matched;
}

// Both on one line; the failure names the line and the groups. Returns
// whether the pattern matched.
bool expectSameAnswer(RuleGrammar grammar, const std::string& line) {
  RuleLineGroups byPattern;
  RuleLineGroups fast;
  const bool matched = matchRuleLineByPattern(grammar, line, byPattern);
  const bool fastMatched = matchWithoutPattern(grammar, line, fast);
  EXPECT_EQ(fastMatched, matched) << nameOf(grammar) << ": " << line;
  if (matched && fastMatched) {
    EXPECT_EQ(describe(fast), describe(byPattern)) << nameOf(grammar) << ": " << line;
  }
  return matched;
}

// `count` copies of `unit`, each with "#" replaced by its index.
std::string repeated(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string copy = unit;
    for (size_t at = copy.find('#'); at != std::string::npos; at = copy.find('#', at)) {
      copy.replace(at, 1, std::to_string(i));
    }
    text += copy;
  }
  return text;
}

const std::string kSeverity = " metadata:signature_severity Major, created_at 2010_07_30;)";
const std::string kHead = "alert ip any any -> any any ";

TEST(RuleLineMatcherTest, GivesThePatternsAnswerOnEveryShape) {
  const std::string options = "(msg:\"ET TEST\"; sid:2000001; rev:1;" + kSeverity;
  const std::vector<std::string> lines = {
      // header shapes
      "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 " + options,
      "#alert tcp any any -> any any " + options,
      "  #  drop udp any any <> any any " + options,
      "##alert tcp any any -> any any " + options,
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
      "alert tcp 11.2.3.4/5 6 -> 1.2.3.44/55:7 any " + options,
      "alert tcp !$A any -> $!B any " + options,
      "alert tcp [1.2.3.4,5.6.7.8] [80,8080] -> ![$HOME_NET,!10.0.0.1] ![1:1024] " + options,
      "alert tcp [1.2.3.4] any -> any any (msg:\"ET [a] any -> [b] c\"; content:\"]\"; sid:1; rev:1;" + kSeverity,
      "alert tcp [a] [b] -> [c] [d] (msg:\"x]\"; pcre:\"/[a-z] [0-9]/\"; sid:1;" + kSeverity,
      "alert tcp [a -> b c (msg:\"x\"; content:\"] any -> any any (\"; sid:2;" + kSeverity,
      "alert tcp [a] [b] -> [c] [d (msg:\"x\"; content:\"]]] (\"; sid:2; content:\"] (msg:\\\"y\\\"\";" + kSeverity,
      "alert ip [a] [b] -> [c] [d] " + repeated("] ] -> ] ] ", 30) + "(x; msg:\"m\"; sid:1;)",
      "alert ip " + repeated("[x#] ", 4) + "-> " + repeated("[y#] ", 4) + "(msg:\"m\"; sid:1;" + kSeverity,
      "alert ip " + repeated("[x#] ", 60) + "-> " + repeated("[y#] ", 60) + "(msg:\"m\"; sid:1;" + kSeverity,
      "alert ip [x] [" + std::string(300, ']') + " -> any any (msg:\"m\"; sid:1;)",
      "alert ip any !" + repeated("[p#] ", 1000) + "-> any any " + options,
      "alert ip a:b " + repeated("c#:", 200) + " -> d e " + options,
      // headers of thousands of characters
      "alert tcp [" + std::string(5000, 'a') + "] any -> any any " + options,
      "alert ip $" + std::string(5000, 'w') + " any -> any any " + options,
      "alert ip " + std::string(5000, '1') + " any -> any any " + options,
      "alert ip any any -> any any" + std::string(5000, ' ') + options,
      "alert tcp $A:$B any -> any 80:",
      "alert tcp any 80: -> any :80: " + options,
      "alert tcp any $HTTP_PORTS:8080 -> any 1:2:3 " + options,
      "alert tcp any !:$P:x -> any !$P " + options,
      "alert tcp any!80 -> any any " + options,
      "alert tcp any any -> any any(msg:\"ET T\"; sid:1; rev:1;" + kSeverity,
      "alert tcp anyany->anyany " + options,
      "alert tcp a b c -> d e " + options,
      "alert ip any any -> any any " + options + " ",
      "alert ip any any -> any any " + options + "\r",
      std::string("alert ip any\xa0") + "any -> any any " + options,
      // msg and sid shapes
      kHead + "(msg:\"\"; sid:1;" + kSeverity,
      kHead + "(msg:\"a\\\"b\"; sid:1;" + kSeverity,
      kHead + "(msg:\"a\\\"b\"; sid:1; msg:\"c\\\"; sid:2;" + kSeverity,
      kHead + "(msg: \t\"spaced\" \t; sid: \t 77 \t;" + kSeverity,
      kHead + "(msg:\"one\"; msg:\"two\"; sid:1; sid:2;" + kSeverity,
      kHead + "(msg:\"one\"; sid:1; msg:\"two\"x; content:\"sid:2;\";" + kSeverity,
      kHead + "(msg:\"one\"; sid:1; rev:1; content:\"sid:2;\"; content:\"msg:\\\"z\\\";\";)",
      kHead + "(sid:1; msg:\"late\";" + kSeverity,
      kHead + "(msg:\"no sid\"; sid:x;" + kSeverity,
      kHead + "(msg:\"m\"; xsid:12;" + kSeverity,
      kHead + "(msg:\"m\"; sid:12 3;" + kSeverity,
      kHead + "(msg:\"unbalanced; sid:1;" + kSeverity,
      kHead + "(msg:\"a\"b\"; sid:1;" + kSeverity,
      kHead + "(msg:\"; sid:1; msg:\"x\"; sid:2;" + kSeverity,
      kHead + "(msg:\"a;\"; sid:1\"; sid:2;\";" + kSeverity,
      kHead + "(msg:\"" + std::string(20000, 'm') + "\"; sid:1;" + kSeverity,
      kHead + "(msg:\"" + std::string(5000, ';') + "\"; sid:1;" + kSeverity,
      kHead + "(msg:\"a\";;;;;;;; sid:1;;;;;;" + kSeverity,
      kHead + "(" + std::string(3000, ';') + "msg:\"a\";" + std::string(3000, ';') + "sid:1;" +
          std::string(3000, ';') + kSeverity,
      kHead + "(" + repeated("msg:\"m#\"; sid:#; ", 30) + "rev:1;" + kSeverity,
      kHead + "(" + repeated("msg:\"m#\" sid:#; ", 30) + "rev:1;" + kSeverity,
      kHead + "(" + repeated("msg:\"m#; sid:#; ", 30) + "rev:1;" + kSeverity,
      // severity shapes (the ruleset grammar)
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity Minor, x;)",
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity  Minor  , x;)",
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity ,x;)",
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity   , x;)",
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity, x;)",
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity Major;)",
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity Major;),",
      kHead + "(msg:\"m\"; sid:1; metadata:signature_severity Major; x,)",
      kHead + "(msg:\"m\"; metadata:signature_severity Major, x; sid:1;)",
      kHead + "(msg:\"m\"; sid:1; signature_severity A, signature_severity B, x;)",
      kHead + "(msg:\"m\"; sid:1; signature_severity A, content:\"sid:2;\";)",
      kHead + "(msg:\"m\"; sid:1; signature_severityMajor,)",
      kHead + "(msg:\"m\"; sid:1; signature_severity\v\t,)",
      kHead + "(msg:\"m\"; sid:1; signature_severity signature_severity,)",
      // options repeated without the comma the severity needs, a few times:
      // few enough for the pattern's own search to finish quickly
      kHead + "(" + repeated("msg:\"a#\"; sid:#; signature_severity x#; ", 6) + ")",
      kHead + "(msg:\"f\"; sid:9; signature_severity y, " + repeated("msg:\"a#\"; sid:#; signature_severity x#; ", 6) +
          ")",
      kHead + "(" + repeated("msg:\"a#\"; sid:#; signature_severity x#; ", 6) + "signature_severity z, )",
      // line ends inside: "." stops at them, "\s", [^"] and [^,] do not
      kHead + options + "\n",
      kHead + "(msg:\"a\nb\"; sid:1;" + kSeverity,
      kHead + "(\nmsg:\"a\"; sid:1;" + kSeverity,
      kHead + "(x\nmsg:\"a\"; sid:1;" + kSeverity,
      kHead + "(x\n  \n msg:\"a\"; sid:1;" + kSeverity,
      kHead + "(msg:\"a\"; x\n sid:1;" + kSeverity,
      kHead + "(msg:\"a\"; sid:\n1\n;" + kSeverity,
      kHead + "(msg:\"a\"; sid:1; x\nsignature_severity Major, x;)",
      kHead + "(msg:\"a\"; sid:1; signature_severity\nMajor\n, x;)",
      kHead + "(msg:\"a\"; sid:1; signature_severity Major, x\n;)",
      "alert ip [a\n] any -> any any " + options,
      "alert ip [a]\n any\n->\nany any\n" + options,
      "\n alert ip any any -> any any " + options,
      std::string("alert ip any any -> any any (msg:\"a\0b\"; sid:1;", 45) + kSeverity,
      // not rules
      "",
      ")",
      "# a comment",
      "alert",
      "alert tcp any any -> any any ()",
  };
  size_t matches = 0;
  for (const std::string& line : lines) {
    for (RuleGrammar grammar : {RuleGrammar::kRule, RuleGrammar::kRuleset}) {
      matches += expectSameAnswer(grammar, line) ? 1 : 0;
    }
  }
  // The table holds both answers.
  EXPECT_GT(matches, 50u);
  EXPECT_LT(matches, 2 * lines.size() - 20);
}

// Headers longer than the matcher asks position by position, so that it
// works out whole header tables: the update benchmark's crafted lines at the
// longest a ruleset line may be (a list that may end at any "]", with and
// without a header after it), and real rule lines and the fuzz corpus with
// blanks enough inserted before one of their header elements, or a word
// run lengthened.
std::string craftedLongLine(const std::string& list, const std::string& after) {
  return "alert tcp [" + list + after +
         " any -> any any (msg:\"ET TEST long\"; sid:2999999; rev:1; metadata:signature_severity Major, updated_at "
         "2026_01_01;)";
}

std::string alternating(size_t length, char odd) {
  std::string text(length, ']');
  for (size_t i = 1; i < length; i += 2) {
    text[i] = odd;
  }
  return text;
}

// `line` with `padding` inserted at its `nth` blank (unchanged when it has
// fewer).
std::string paddedAt(const std::string& line, int nth, const std::string& padding) {
  size_t at = 0;
  for (int i = 0; i < nth; ++i) {
    at = line.find(' ', at == 0 ? 0 : at + 1);
    if (at == std::string::npos) {
      return line;
    }
  }
  return line.substr(0, at) + padding + line.substr(at);
}

TEST(RuleLineMatcherTest, GivesThePatternsAnswerOnLongHeaders) {
  const std::string options = "(msg:\"ET TEST\"; sid:2000001; rev:1;" + kSeverity;
  std::vector<std::string> lines = {
      craftedLongLine(alternating(8000, 'a'), ""),
      craftedLongLine(alternating(8000, 'a'), "]"),
      craftedLongLine(alternating(8000, 'a'), "] a ->"),
      craftedLongLine(alternating(8001, ' '), ""),
      craftedLongLine(alternating(8000, ':'), "]"),
      craftedLongLine(alternating(8000, '!'), "] !$p"),
      craftedLongLine(std::string(8000, ']'), ""),
      craftedLongLine(std::string(8000, '['), "]"),
      "alert tcp " + repeated("[a#] ", 900) + "-> " + repeated("[b#] ", 900) + options,
      "alert tcp any " + std::string(5000, 'p') + ":" + std::string(200, 'q') + " -> any :$" +
          std::string(5000, 'r') + " " + options,
      "alert tcp 1.2.3.4/" + std::string(5000, '5') + " any -> !1.22.3.444 any " + options,
      "alert tcp any any -> 1.2.3." + std::string(5000, '4') + " any " + options,
      "alert tcp any any ->" + std::string(5000, '\t') + "[a\n] any " + options,
      "alert tcp any any -> [" + std::string(5000, '\n') + "] any " + options,
      "alert tcp any any -> any any" + repeated(" (", 3000) + options,
  };
  std::vector<std::string> shortLines;
  const fs::path corpus = fs::path(kivozeb::test::sourceDir()) / "fuzz" / "corpus" / "rule_parser";
  for (const auto& file : fs::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      shortLines.push_back(line);
    }
  }
  const fs::path real = fs::path(kivozeb::test::sharedDataDir()) / "et-open-2025" / "rules";
  if (fs::is_directory(real)) {
    size_t seen = 0;
    for (const auto& file : fs::directory_iterator(real)) {
      std::ifstream in(file.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        if (seen++ % 97 == 0) {
          shortLines.push_back(line);
        }
      }
    }
  }
  const std::string blanks(4200, ' ');
  for (const std::string& line : shortLines) {
    for (int nth = 1; nth <= 7; ++nth) {
      lines.push_back(paddedAt(line, nth, blanks));
    }
    lines.push_back(paddedAt(line, 2, "_" + std::string(4200, 'w')));
  }
  size_t matches = 0;
  for (const std::string& line : lines) {
    for (RuleGrammar grammar : {RuleGrammar::kRule, RuleGrammar::kRuleset}) {
      matches += expectSameAnswer(grammar, line) ? 1 : 0;
    }
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(matches, 1000u);
}

// Lines built so that the pattern's backtracking tries every combination of
// their msg, sid and signature_severity options (tens of millions of steps
// at 800 bytes). The matcher decides them itself; its answers are the
// grammar's, worked out by hand.
TEST(RuleLineMatcherTest, DecidesBacktrackingLinesWithoutThePattern) {
  const std::string unit = "msg:\"a#\"; sid:#; signature_severity x#; ";
  struct Case {
    const char* what;
    std::string line;
    bool rule;       // the rule grammar's answer
    bool ruleset;    // the ruleset grammar's answer
    std::string groups;  // of the ruleset grammar when it matches, else of the rule grammar
  };
  const Case cases[] = {
      // 792 bytes: the severity is never followed by a comma
      {"no comma, 20 times",
       "alert http any any -> any any (" + repeated("msg:\"a\"; sid:1; signature_severity x; ", 20) + ")", true,
       false, "[][alert][http][any][any][any][any][a][1][]"},
      {"no comma, 400 times", kHead + "(" + repeated(unit, 400) + ")", true, false,
       "[][alert][ip][any][any][any][any][a399][399][]"},
      // only the first severity has a comma after it, so only the first msg
      // and sid lead to a match, and the pattern tries every later
      // combination first: from about 24 repeats (1 KB) on, the library
      // stops that search at its match limit and reports no match
      {"one early comma, 40 times", kHead + "(msg:\"f\"; sid:7; signature_severity y, " + repeated(unit, 40) + ")",
       true, true, "[][alert][ip][any][any][any][any][f][7][y]"},
      {"one early comma, 400 times", kHead + "(msg:\"f\"; sid:7; signature_severity y, " + repeated(unit, 400) + ")",
       true, true, "[][alert][ip][any][any][any][any][f][7][y]"},
      // no sid option ends with ";"
      {"no sid ends", kHead + "(" + repeated("msg:\"a#\"; sid:# x; ", 400) + ")", false, false, ""},
      // no msg is closed
      {"unclosed msgs", kHead + "(" + repeated("msg:\"a#; sid:#; ", 400) + ")", false, false, ""},
      // each address and port list may end at any later "]", and no "("
      // opens the options
      {"lists", "alert ip " + repeated("[x#] ", 60) + "-> " + repeated("[y#] ", 60) + "msg:\"m\"; sid:1;)", false,
       false, ""},
  };
  for (const Case& c : cases) {
    RuleLineGroups rule;
    RuleLineGroups ruleset;
    EXPECT_EQ(matchWithoutPattern(RuleGrammar::kRule, c.line, rule), c.rule) << c.what;
    EXPECT_EQ(matchWithoutPattern(RuleGrammar::kRuleset, c.line, ruleset), c.ruleset) << c.what;
    if (c.ruleset) {
      EXPECT_EQ(describe(ruleset), c.groups) << c.what;
    } else if (c.rule) {
      EXPECT_EQ(describe(rule), c.groups) << c.what;
    }
  }
}

// The lines of every real ruleset, and each fuzz corpus input whole and line
// by line, in both grammars: the same answer and the same groups as the
// pattern.
void expectSameAnswerOnFile(const fs::path& file, bool wholeToo, size_t& lines, size_t& matches) {
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> texts;
  if (wholeToo) {
    texts.push_back(content);
  }
  for (size_t at = 0; at < content.size();) {
    const size_t end = std::min(content.find('\n', at), content.size());
    texts.push_back(content.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& text : texts) {
    ++lines;
    for (RuleGrammar grammar : {RuleGrammar::kRule, RuleGrammar::kRuleset}) {
      matches += expectSameAnswer(grammar, text) ? 1 : 0;
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

TEST(RuleLineMatcherTest, GivesThePatternsAnswerOnEveryRealRuleLine) {
  const std::string data = kivozeb::test::sharedDataDir();
  if (data.empty() || !fs::is_directory(data)) {
    GTEST_SKIP() << "real ruleset folder absent: " << data;
  }
  const auto started = std::chrono::steady_clock::now();
  size_t lines = 0;
  size_t matches = 0;
  size_t rulesets = 0;
  for (const auto& ruleset : fs::directory_iterator(data)) {
    if (!fs::is_directory(ruleset.path() / "rules")) {
      continue;
    }
    ++rulesets;
    for (const auto& file : fs::directory_iterator(ruleset.path() / "rules")) {
      if (file.path().extension() == ".rules") {
        expectSameAnswerOnFile(file.path(), false, lines, matches);
      }
      if (HasFailure()) {
        return;
      }
    }
  }
  EXPECT_GE(rulesets, 2u);
  EXPECT_GT(lines, 50000u);
  EXPECT_GT(matches, 60000u);
  RecordProperty("lines", std::to_string(lines));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  RecordProperty("seconds", std::to_string(took.count()));
}

TEST(RuleLineMatcherTest, GivesThePatternsAnswerOnTheFuzzCorpus) {
  const fs::path corpus = fs::path(kivozeb::test::sourceDir()) / "fuzz" / "corpus" / "rule_parser";
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  size_t inputs = 0;
  size_t lines = 0;
  size_t matches = 0;
  for (const auto& file : fs::directory_iterator(corpus)) {
    ++inputs;
    expectSameAnswerOnFile(file.path(), true, lines, matches);
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(inputs, 0u);
  EXPECT_GT(matches, 0u);
}

}  // namespace
