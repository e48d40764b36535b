// Rule lines are bounded by the line the inspection engine reads: the
// readers take no longer line for a rule (judged on its length, each file's
// skipped lines logged once with their count), the release check and the
// conversion's reader give every line the same answer, and the bounds are
// the engine's own (checked against the real engine where it can run).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "ruleset/rule_parser.h"
#include "tests/ruleset/rule_fixture.h"
#include "tests/support/engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/error.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::RuleParser;
using Rules = std::list<_rule_info>;

constexpr size_t kEngineLine = RuleParser::kLongestRuleLine;
constexpr size_t kRulesetLine = RuleParser::kLongestRulesetLine;

// A ruleset line of exactly `length` bytes (its msg padded), or of its
// shortest length when `length` is smaller.
std::string rulesetLineOf(size_t length, const std::string& sid = "2999100", const std::string& severity = "Major",
                          const std::string& action = "alert") {
  const std::string head = action + " tcp any any -> any 80 (msg:\"ET TEST ";
  const std::string tail = "\"; classtype:attempted-recon; sid:" + sid +
                           "; rev:1; metadata:signature_severity " + severity + ", updated_at 2026_01_01;)";
  const size_t fixed = head.size() + tail.size();
  return head + std::string(length > fixed ? length - fixed : 0, 'x') + tail;
}

// A rule line of a per-classtype file of exactly `length` bytes.
std::string ruleLineOf(size_t length, const std::string& sid = "2999100", const std::string& mark = "") {
  const std::string head = mark + "alert tcp any any -> any 80 (msg:\"ET TEST ";
  const std::string tail = "\"; classtype:attempted-recon; sid:" + sid + "; rev:1;)";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

std::vector<std::string> sidsOf(const Rules& rules) {
  std::vector<std::string> sids;
  for (const _rule_info& rule : rules) {
    sids.push_back(rule.sid);
  }
  return sids;
}

// Each reader takes a line up to its bound and none longer, whatever its
// line end; a ruleset line's CR before the LF does not count, a
// per-classtype file's commented line counts its comment mark.
TEST_F(RuleFileTest, ReadersTakeLinesUpToTheEngineLineAndNoLonger) {
  const struct {
    const char* what;
    std::string line;
    const char* end;
    bool read;
  } rulesetCases[] = {
      {"the longest, LF", rulesetLineOf(kRulesetLine), "\n", true},
      {"the longest, CR LF", rulesetLineOf(kRulesetLine), "\r\n", true},
      {"the longest, last line without line end", rulesetLineOf(kRulesetLine), "", true},
      {"the longest, minor (written commented)", rulesetLineOf(kRulesetLine, "2999100", "Minor"), "\n", true},
      {"one byte more, LF", rulesetLineOf(kRulesetLine + 1), "\n", false},
      {"one byte more, CR LF", rulesetLineOf(kRulesetLine + 1), "\r\n", false},
      {"one byte more, at the end", rulesetLineOf(kRulesetLine + 1), "", false},
      {"as long as the engine loads", rulesetLineOf(kEngineLine), "\n", false},
      {"1.5 MiB", rulesetLineOf(3 << 19), "\n", false},
  };
  for (const auto& c : rulesetCases) {
    SCOPED_TRACE(c.what);
    writeRuleset("long.rules", rulesetLineOf(100, "2999001") + "\n" + c.line + c.end);
    Rules rules;
    ASSERT_TRUE(parser.parse("long.rules", rules));
    const std::vector<std::string> expected =
        c.read ? std::vector<std::string>{"2999001", "2999100"} : std::vector<std::string>{"2999001"};
    EXPECT_EQ(sidsOf(rules), expected);
    EXPECT_EQ(RuleParser::isConvertedRulesetLine(c.line + (c.end[0] == '\r' ? "\r" : "")), c.read);
  }

  const struct {
    const char* what;
    std::string line;
    bool read;
  } signatureCases[] = {
      {"the longest", ruleLineOf(kEngineLine), true},
      {"the longest, commented", ruleLineOf(kEngineLine, "2999100", "#"), true},
      {"one byte more", ruleLineOf(kEngineLine + 1), false},
      {"one byte more, commented", ruleLineOf(kEngineLine + 1, "2999100", "#"), false},
      {"1.5 MiB", ruleLineOf(3 << 19), false},
  };
  for (const auto& c : signatureCases) {
    SCOPED_TRACE(c.what);
    writeSignature("attempted-recon", ruleLineOf(100, "2999001") + "\n" + c.line + "\n");
    Rules rules;
    ASSERT_TRUE(parser.parseSignature("attempted-recon", rules));
    const std::vector<std::string> expected =
        c.read ? std::vector<std::string>{"2999001", "2999100"} : std::vector<std::string>{"2999001"};
    EXPECT_EQ(sidsOf(rules), expected);
  }
}

// The lines too long to be rules are logged once per file, with their
// count (any long line counts, rule-like or not).
TEST_F(RuleFileTest, LongLinesAreSkippedOnTheirLengthAndLoggedOncePerFile) {
  const std::string longLine = rulesetLineOf(kRulesetLine + 1);
  writeRuleset("a.rules", longLine + "\n" + rulesetLineOf(100, "2999001") + "\n" + longLine + "\r\n" +
                              std::string(1 << 20, 'z') + "\n" + longLine);
  writeRuleset("b.rules", rulesetLineOf(100, "2999002") + "\n" + longLine + "\n");
  writeRuleset("c.rules", rulesetLineOf(100, "2999003") + "\n");
  LogCapture log;
  for (const char* name : {"a.rules", "b.rules", "c.rules"}) {
    Rules rules;
    ASSERT_TRUE(parser.parse(name, rules));
    EXPECT_EQ(rules.size(), 1u) << name;
  }
  EXPECT_EQ(log.count("longer than the engine loads"), 2u);
  EXPECT_EQ(log.count("4 lines of [" + root.path(rulesetFile("a.rules")) + "]"), 1u);
  EXPECT_EQ(log.count("1 lines of [" + root.path(rulesetFile("b.rules")) + "]"), 1u);
}

// The longest line of the engine's rule files a writer produces.
size_t longestLine(const std::string& text) {
  size_t longest = 0;
  for (const std::string& line : linesOf(text)) {
    longest = std::max(longest, line.size());
  }
  return longest;
}

// A copy record of a converted rule, as the policy engine makes one: the
// rule's own fields with another sid and revision, `state` and `action`.
_rule_info copyOf(const _rule_info& rule, const std::string& sid, int state, KIVO::IPS::RULES_ACTION action) {
  _rule_info copy = rule;
  copy.sid = sid;
  copy.rev = 1;
  copy.state = state;
  copy.action = action;
  return copy;
}

// Every rewrite and copy the writers make of the longest converted line,
// with every action word they write, active or commented, is still a line
// the engine reads: a class-wide write never fails on a long rule. The
// conversion's bound leaves room for the comment mark and the longest
// action word ("disabled") over the shortest ("drop", "pass").
TEST_F(RuleFileTest, EveryWriteOfTheLongestConvertedLineStaysWithinTheEngineLine) {
  using namespace KIVO::IPS;
  using Write = std::function<bool(RuleParser&, const _rule_info&)>;
  const std::string file = "attempted-recon";
  const std::string copies = "attempted-recon_modified";
  const std::vector<std::pair<const char*, Write>> writes = {
      {"class action pass", [&](RuleParser& p, const _rule_info&) { return p.setRulesAction(file, RULES_ACTION_PASS); }},
      {"class action reject",
       [&](RuleParser& p, const _rule_info&) { return p.setRulesAction(file, RULES_ACTION_REJECT); }},
      {"class action alert",
       [&](RuleParser& p, const _rule_info&) { return p.setRulesAction(file, RULES_ACTION_ALERT); }},
      {"sid action reject, rev raised",
       [&](RuleParser& p, const _rule_info&) { return p.setRulesAction(file, {2999100}, RULES_ACTION_REJECT, true); }},
      {"sid list disabled",
       [&](RuleParser& p, const _rule_info&) {
         return p.setRulesAction(file, std::map<int, std::string>{{2999100, "disabled"}});
       }},
      {"sid list reject",
       [&](RuleParser& p, const _rule_info&) {
         return p.setRulesAction(file, std::map<int, std::string>{{2999100, "reject"}});
       }},
      {"update action disabled",
       [&](RuleParser& p, const _rule_info&) { return p.updateRuleAction(file, {2999100}, "disabled"); }},
      {"set rule commented reject",
       [&](RuleParser& p, const _rule_info& rule) {
         return p.setRule(file, copyOf(rule, rule.sid, RULE_STATE_COMMENTED, RULES_ACTION_REJECT));
       }},
      {"disable", [&](RuleParser& p, const _rule_info&) { return p.disableRule(file, 2999100); }},
      {"copy disabled",
       [&](RuleParser& p, const _rule_info& rule) {
         return p.addRule(copies, copyOf(rule, "4000001", RULE_STATE_COMMENTED, RULES_ACTION_DISABLED));
       }},
      {"copy reject",
       [&](RuleParser& p, const _rule_info& rule) {
         return p.addRule(copies, copyOf(rule, "4000001", RULE_STATE_ACTIVE, RULES_ACTION_REJECT));
       }},
      {"copy rewritten commented reject",
       [&](RuleParser& p, const _rule_info& rule) {
         _rule_info copy = copyOf(rule, "4000001", RULE_STATE_ACTIVE, RULES_ACTION_DROP);
         if (!p.addRule(copies, copy)) {
           return false;
         }
         copy.state = RULE_STATE_COMMENTED;
         copy.action = RULES_ACTION_REJECT;
         copy.rev = 2;
         return p.setRule(copies, copy);
       }},
  };
  // A line whose sid and rev options have no blank before them: a
  // rewrite writes one before each, so it is a rule only two bytes
  // shorter.
  const auto tight = [](size_t length, const std::string& severity, const std::string& word) {
    std::string line = rulesetLineOf(length + 2, "2999100", severity, word);
    line.replace(line.find("; sid:"), 6, ";sid:");
    return line.replace(line.find("; rev:"), 6, ";rev:");
  };
  const struct {
    const char* what;
    std::function<std::string(size_t, const std::string&, const std::string&)> make;
    size_t longest;
  } shapes[] = {
      {"usual options", [](size_t length, const std::string& severity,
                           const std::string& word) { return rulesetLineOf(length, "2999100", severity, word); },
       kRulesetLine},
      {"options without blanks", tight, kRulesetLine - 2},
  };
  for (const auto& shape : shapes)
  for (const char* word : {"drop", "pass"}) {
    for (const char* severity : {"Major", "Minor"}) {
      // The conversion writes the line as it reads it, commented when the
      // rule is not shipped enabled.
      const std::string line = shape.make(shape.longest, severity, word);
      ASSERT_EQ(line.size(), shape.longest);
      EXPECT_FALSE(RuleParser::isConvertedRulesetLine(shape.make(shape.longest + 1, severity, word)))
          << shape.what << ", " << word << " " << severity;
      writeRuleset("long.rules", line + "\n");
      Rules rules;
      ASSERT_TRUE(parser.parse("long.rules", rules));
      ASSERT_EQ(rules.size(), 1u) << shape.what << ", " << word << " " << severity;
      const _rule_info& rule = rules.front();
      const std::string converted = (rule.state == RULE_STATE_ACTIVE ? "" : "#") + rule.raw_rule + "\n";
      for (const auto& [what, write] : writes) {
        SCOPED_TRACE(std::string(shape.what) + ", " + word + ", " + severity + ", " + what);
        writeSignature(file, converted);
        writeSignature(copies, "");
        RuleParser writer;
        EXPECT_TRUE(write(writer, rule));
        EXPECT_LE(longestLine(readSignature(file)), kEngineLine);
        EXPECT_LE(longestLine(readSignature(copies)), kEngineLine);
      }
    }
  }
}

// A write that would put a line longer than the engine reads into a rule
// file (a line of an older, longer bound given a longer action, a copy
// whose addresses make it longer) is refused before anything is written:
// false, code 120, the file as it was, a log line with the sid and the
// length. A write that makes a line of exactly the engine's length is
// done.
TEST_F(RuleFileTest, WriteOfALineLongerThanTheEngineReadsIsRefused) {
  using namespace KIVO::IPS;
  const std::string file = "attempted-recon";
  const std::string other = ruleLineOf(100, "2999001") + "\n";
  // A per-classtype line of `length` bytes with this action word.
  const auto lineOf = [](size_t length, const std::string& word, const std::string& mark) {
    std::string line = ruleLineOf(length - word.size() + 5, "2999100", mark);
    return line.replace(mark.size(), 5, word);
  };
  // The source "any" widened to an exclusion, as a filter's copy has it.
  const std::string wider = "[any,![10.0.0.1]]";
  const auto copyOfLine = [&](const std::string& line) {
    writeSignature("record", line + "\n");
    Rules rules;
    EXPECT_TRUE(parser.parseSignature("record", rules));
    _rule_info copy = rules.front();
    copy.sid = "4000001";
    copy.rev = 1;
    copy.ip_src = wider;
    return copy;
  };
  // A rendered line carries one blank more before its options than a
  // ruleset line has.
  const struct {
    const char* what;
    const char* word;
    const char* mark;
    size_t growth;  // how much longer the write makes the line
    std::function<bool(RuleParser&, const std::string& line)> write;
    const char* sid;  // of the line written
  } cases[] = {
      {"reject over drop", "drop", "", 2 + 1,
       [&](RuleParser& p, const std::string&) { return p.setRulesAction(file, RULES_ACTION_REJECT); }, "2999100"},
      {"commented reject over drop", "drop", "#", 2 + 1,
       [&](RuleParser& p, const std::string&) { return p.setRulesAction(file, {2999100}, RULES_ACTION_REJECT, false); },
       "2999100"},
      {"disabled over drop", "drop", "", 1 + 4 + 1,
       [&](RuleParser& p, const std::string&) { return p.updateRuleAction(file, {2999100}, "disabled"); }, "2999100"},
      {"comment mark", "alert", "", 1,
       [&](RuleParser& p, const std::string&) { return p.disableRule(file, 2999100); }, "2999100"},
      {"wider line set", "drop", "", wider.size() - 3 + 1,
       [&](RuleParser& p, const std::string&) {
         _rule_info entry;
         entry.sid = "2999100";
         entry.state = RULE_STATE_KEEP;
         entry.action = RULES_ACTION_UNCHANGE;
         entry.ip_src = wider;
         return p.setRule(file, entry);
       },
       "2999100"},
      {"wider copy appended", "drop", "", wider.size() - 3 + 1,
       [&](RuleParser& p, const std::string& line) { return p.addRule(file, copyOfLine(line)); }, "4000001"},
  };
  for (const auto& c : cases) {
    for (const bool over : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (over ? ", one byte over" : ", to the bound"));
      const std::string line = lineOf(kEngineLine - c.growth + (over ? 1 : 0), c.word, c.mark);
      // The copy's source line stays in the record file; the file written
      // holds a short line besides.
      const bool appends = std::string(c.what).find("appended") != std::string::npos;
      const std::string before = other + (appends ? "" : line + "\n");
      writeSignature(file, before);
      LogCapture log;
      RuleParser writer;
      const bool written = c.write(writer, line);
      EXPECT_EQ(written, !over);
      if (!over) {
        EXPECT_EQ(longestLine(readSignature(file)), kEngineLine);
        EXPECT_FALSE(writer.isError());
        continue;
      }
      EXPECT_EQ(writer.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_INVALID_PARAM);
      EXPECT_TRUE(readSignature(file) == before) << "the file changed";
      EXPECT_FALSE(temporaryLeft(file));
      EXPECT_EQ(log.count("longer than the engine loads"), 1u);
      EXPECT_EQ(log.count("sid " + std::string(c.sid) + ": it would be " + std::to_string(kEngineLine + 1) + " bytes"), 1u);
    }
  }
}

// The longest line the writers make of a ruleset line whose action word is
// "drop": disabled, with the rendered line's blank before its options.
std::string longestWriteOf(std::string line) {
  line.replace(0, 4, "#disabled");
  return line.replace(line.find(" (msg:"), 1, "  ");
}

// The bounds are the engine's: it loads a line of kLongestRuleLine bytes
// (LF or CR LF after it) and the longest line the writers make of the
// longest ruleset line, and refuses a line one byte longer, commented or
// not.
TEST(RuleLineLength, BoundsAreTheEnginesOwn) {
  std::string why;
  const std::string engine = engineBinary(&why);
  if (engine.empty()) {
    GTEST_SKIP() << why;
  }
  ScratchRoot root;
  const std::string work = root.path("/tmp/engine-lines");
  std::filesystem::create_directories(work + "/log");
  std::ofstream(work + "/classification.config") << "config classification: attempted-recon,Attempted Recon,2\n";
  std::ofstream(work + "/reference.config") << "";
  std::ofstream(work + "/engine.yaml") << "%YAML 1.1\n---\n"
                                          "vars:\n  address-groups:\n    HOME_NET: \"any\"\n"
                                          "    EXTERNAL_NET: \"any\"\n"
                                          "default-rule-path: " << work << "\nrule-files: []\n"
                                          "classification-file: " << work << "/classification.config\n"
                                          "reference-config-file: " << work << "/reference.config\n";
  ASSERT_EQ(longestWriteOf(rulesetLineOf(kRulesetLine, "2999100", "Major", "drop")).size(), kEngineLine);
  const std::string before = "alert tcp any any -> any 81 (msg:\"ET TEST before\"; sid:2999200; rev:1;)\n";
  const std::string after = "alert tcp any any -> any 82 (msg:\"ET TEST after\"; sid:2999201; rev:1;)\n";
  const struct {
    const char* what;
    std::string text;
    bool loads;
  } cases[] = {
      {"the longest rule line, LF", rulesetLineOf(kEngineLine) + "\n", true},
      {"the longest rule line, CR LF", rulesetLineOf(kEngineLine) + "\r\n", true},
      {"the longest ruleset line, commented", "#" + rulesetLineOf(kRulesetLine) + "\n", true},
      {"the longest ruleset line, active", rulesetLineOf(kRulesetLine) + "\n", true},
      {"one byte longer than the engine's", rulesetLineOf(kEngineLine + 1) + "\n", false},
      {"one byte longer than the engine's, CR LF", rulesetLineOf(kEngineLine + 1) + "\r\n", false},
      {"the longest write of the longest ruleset line", longestWriteOf(rulesetLineOf(kRulesetLine, "2999100", "Major", "drop")) + "\n",
       true},
      {"a line as long as the engine's, commented", "#" + rulesetLineOf(kEngineLine) + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = work + "/lines.rules";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before << c.text << after;
    std::string output;
    const int status =
        runCommand({engine, "-T", "-c", work + "/engine.yaml", "-l", work + "/log", "-S", file}, &output);
    EXPECT_EQ(status == 0, c.loads) << output;
  }
}

}  // namespace
}  // namespace kivozeb::test
