#ifndef KIVOZEB_TESTS_UTILS_RULE_FIXTURE_H
#define KIVOZEB_TESTS_UTILS_RULE_FIXTURE_H

// Shared fixture of the rule parser tests: a scratch root with the ruleset
// and signature folders, and helpers to write and read their files.

#include <gtest/gtest.h>
#include <pcrecpp.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "ruleset/rule_parser.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"

namespace kivozeb::test {

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// True when the whole line matches the rule-line pattern (a pattern object of
// the test's own, compiled from the published pattern text).
inline bool isRuleLine(const std::string& line) {
  static const pcrecpp::RE pattern(KIVO::IPS::Utils::RuleParser::kRuleLinePattern);
  return pattern.FullMatch(line);
}

class RuleFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kivo::platform::testing::resetFailures();
    kivo::platform::testing::clearRecordedCalls();
  }

  static std::string signatureFile(const std::string& name) {
    return std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + name;
  }
  static std::string rulesetFile(const std::string& name) {
    return std::string(KIVO::IPS::Paths::kRulesetDir) + "/" + name;
  }

  void writeSignature(const std::string& name, const std::string& content) {
    root.writeFile(signatureFile(name), content);
  }
  std::string readSignature(const std::string& name) const { return root.readFile(signatureFile(name)); }
  bool temporaryLeft(const std::string& name) const { return root.exists(signatureFile(name) + ".tmp"); }

  void writeRuleset(const std::string& name, const std::string& content) {
    root.writeFile(rulesetFile(name), content);
  }

  // Every line of `after` that `before` does not hold was written by the
  // rewriter: it must read back as a rule line.
  static void expectNewLinesParse(const std::string& before, const std::string& after) {
    const std::vector<std::string> old = linesOf(before);
    for (const std::string& line : linesOf(after)) {
      if (std::find(old.begin(), old.end(), line) == old.end()) {
        EXPECT_TRUE(isRuleLine(line)) << "written line does not parse: " << line;
      }
    }
  }

  ScratchRoot root;
  KIVO::IPS::Utils::RuleParser parser;
};

}  // namespace kivozeb::test

#endif
