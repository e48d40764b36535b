// Rule lines are bounded by the line the inspection engine reads: the
// readers take no longer line for a rule (judged on its length, each file's
// skipped lines logged once with their count), the release check and the
// conversion's reader give every line the same answer, and the bounds are
// the engine's own (checked against the real engine where it can run).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "ruleset/rule_parser.h"
#include "tests/ruleset/rule_fixture.h"
#include "tests/support/engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"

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

// The bounds are the engine's: it loads a line of kLongestRuleLine bytes
// (LF or CR LF after it) and the commented copy of the longest ruleset line,
// and refuses a line one byte longer, commented or not.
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
      {"a longer ruleset line, commented", "#" + rulesetLineOf(kRulesetLine + 1) + "\n", false},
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
