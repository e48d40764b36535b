// The parser against the real rulesets: per file, the records accepted and
// disabled match a second, hand-written reading of the same lines, and every
// accepted record renders to a line that reads back with the same fields.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "ruleset/rule_parser.h"
#include "tests/ruleset/rule_fixture.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::RuleParser;
using kivozeb::test::LogCapture;
using kivozeb::test::RuleFileTest;
using Rules = std::list<_rule_info>;

// ---- The second reading: token checks written for the ruleset's shapes ----

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// With from set to 1 the caller skips a leading $. Nothing left after from counts as no word, so
// "$" alone fails while "$HOME_NET" passes.
bool allWord(const std::string& text, size_t from = 0) {
  if (from >= text.size()) {
    return false;
  }
  for (size_t i = from; i < text.size(); ++i) {
    if (!isWordChar(text[i])) {
      return false;
    }
  }
  return true;
}

bool isDotted(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      ++digits;
    }
    if (digits < 1 || digits > 3) {
      return false;
    }
    ++parts;
    // The test itself steps over the dot. After the fourth group it is skipped, which leaves the
    // end of the text or the slash to the code below.
    if (parts < 4 && (i >= text.size() || text[i++] != '.')) {
      return false;
    }
  }
  if (i == text.size()) {
    return true;
  }
  return text[i] == '/' && i + 1 < text.size() &&
         text.find_first_not_of("0123456789", i + 1) == std::string::npos;
}

bool isBracketList(const std::string& text) {
  return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

// text is taken by value because the leading ! is cut off before the shape is tested. One ! is
// removed, so !!$HOME_NET fails. What stands between brackets is not looked at.
bool isAddress(std::string text) {
  if (!text.empty() && text[0] == '!') {
    text.erase(0, 1);
  }
  if (isBracketList(text) || isDotted(text)) {
    return true;
  }
  return allWord(text, !text.empty() && text[0] == '$' ? 1 : 0);
}

// Takes a word, a $ variable or a range open at either end: 80, any, :1024, 1024: and !1024:2048
// all pass. A $ is allowed before the first word but not after the colon of a range.
bool isPort(std::string text) {
  if (!text.empty() && text[0] == '!') {
    text.erase(0, 1);
  }
  if (isBracketList(text)) {
    return true;
  }
  size_t i = 0;
  if (i < text.size() && text[i] == ':') {
    ++i;
  }
  if (i < text.size() && text[i] == '$') {
    ++i;
  }
  const size_t wordStart = i;
  while (i < text.size() && isWordChar(text[i])) {
    ++i;
  }
  // A word is required here, so ":" or "$" alone is no port.
  if (i == wordStart) {
    return false;
  }
  if (i < text.size() && text[i] == ':') {
    ++i;
  }
  while (i < text.size() && isWordChar(text[i])) {
    ++i;
  }
  return i == text.size();
}

// Fields are filled as the reading advances, so commented and msg may be set on a line that is
// refused later. They mean something only when ruleLine is true.
struct Reading {
  bool ruleLine = false;  // what parseSignature accepts
  bool commented = false;
  bool severityFound = false;  // what parse additionally needs
  std::string severity;
  std::string msg;
};

Reading readByHand(const std::string& line) {
  Reading reading;
  // The last character must be the closing parenthesis, so a trailing blank or CR refuses the
  // line. This is why countByHand cuts the CR before its second reading.
  if (line.empty() || line.back() != ')') {
    return reading;
  }
  const size_t open = line.find('(');
  if (open == std::string::npos) {
    return reading;
  }
  std::istringstream header(line.substr(0, open));
  std::vector<std::string> tokens;
  for (std::string token; header >> token;) {
    tokens.push_back(token);
  }
  // The mark may touch the action or stand alone: "#alert" becomes "alert", and a lone "#" is
  // dropped so that the count of seven tokens still holds. "##alert" keeps one # and fails as an
  // action.
  if (!tokens.empty() && tokens[0][0] == '#') {
    reading.commented = true;
    tokens[0].erase(0, 1);
    if (tokens[0].empty()) {
      tokens.erase(tokens.begin());
    }
  }
  static const std::vector<std::string> kActions{"alert", "drop", "pass", "reject", "disabled", "unchange"};
  if (tokens.size() != 7 || std::find(kActions.begin(), kActions.end(), tokens[0]) == kActions.end() ||
      !allWord(tokens[1]) || !isAddress(tokens[2]) || !isPort(tokens[3]) ||
      (tokens[4] != "->" && tokens[4] != "<>") || !isAddress(tokens[5]) || !isPort(tokens[6])) {
    return reading;
  }

  // msg:"text"; then sid:digits; somewhere after it.
  const size_t msgAt = line.find("msg:", open);
  if (msgAt == std::string::npos) {
    return reading;
  }
  size_t i = line.find_first_not_of(" \t", msgAt + 4);
  if (i == std::string::npos || line[i] != '"') {
    return reading;
  }
  // The first quote after the opening one ends the msg, even when a backslash stands before it. An
  // escaped quote therefore refuses the line, because no semicolon follows it.
  const size_t close = line.find('"', i + 1);
  if (close == std::string::npos || close == i + 1) {
    return reading;
  }
  reading.msg = line.substr(i + 1, close - i - 1);
  i = line.find_first_not_of(" \t", close + 1);
  if (i == std::string::npos || line[i] != ';') {
    return reading;
  }
  // Tries each "sid:" after the msg until one is followed by digits and a semicolon, with blanks
  // allowed around the digits. When nothing follows, j is npos, the digit loop does not run and
  // the candidate is dropped.
  size_t sidEnd = std::string::npos;
  for (size_t at = line.find("sid:", i); at != std::string::npos && sidEnd == std::string::npos;
       at = line.find("sid:", at + 1)) {
    size_t j = line.find_first_not_of(" \t", at + 4);
    const size_t digits = j;
    while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) {
      ++j;
    }
    j = j == digits ? std::string::npos : line.find_first_not_of(" \t", j);
    if (j != std::string::npos && line[j] == ';') {
      sidEnd = j;
    }
  }
  if (sidEnd == std::string::npos) {
    return reading;
  }
  reading.ruleLine = true;

  // The last signature_severity after the sid that has a value and a comma.
  for (size_t at = line.rfind("signature_severity"); at != std::string::npos && at > sidEnd;
       at = at == 0 ? std::string::npos : line.rfind("signature_severity", at - 1)) {
    // 18 is the length of "signature_severity". The value runs up to the comma with its blanks, so
    // "Minor ," gives "Minor " and not "Minor". A comma with nothing before it leaves value equal
    // to comma, and the search goes on to the left.
    const size_t value = line.find_first_not_of(" \t", at + 18);
    const size_t comma = line.find(',', at + 18);
    if (value != std::string::npos && comma != std::string::npos && value < comma) {
      reading.severityFound = true;
      reading.severity = line.substr(value, comma - value);
      break;
    }
  }
  return reading;
}

struct Expected {
  size_t parsed = 0;          // records from parse
  size_t parsedDisabled = 0;  // of which severity or msg disabled them
  size_t signatures = 0;      // records from parseSignature
  size_t signaturesCommented = 0;
};

// Reads each line twice, because the two readers under test treat a CR differently. A CR LF rule
// line counts for parse but not for parseSignature.
Expected countByHand(const std::string& path) {
  Expected expected;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // Rule files (the conversion's own output) are read line by line as
    // they stand; a vendor's ruleset file reads a line ending in CR LF as
    // the same line ending in LF, as the engine does (some of the committed
    // excerpts have such lines).
    const Reading asRuleFile = readByHand(line);
    if (asRuleFile.ruleLine) {
      ++expected.signatures;
      expected.signaturesCommented += asRuleFile.commented ? 1 : 0;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const Reading reading = readByHand(line);
    if (!reading.ruleLine || reading.commented || !reading.severityFound) {
      continue;
    }
    ++expected.parsed;
    // The severity must match exactly and the msg must begin with the words: rfind from position 0
    // can only match at the start.
    const bool off = reading.severity == "Minor" || reading.severity == "Informational" ||
                     reading.msg.rfind("ET RETIRED", 0) == 0;
    expected.parsedDisabled += off ? 1 : 0;
  }
  return expected;
}

size_t countState(const Rules& rules, int state) {
  size_t count = 0;
  for (const _rule_info& rule : rules) {
    count += rule.state == state ? 1 : 0;
  }
  return count;
}

class RuleParserRealDataTest : public RuleFileTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Renders every record, reads the lines back and compares the fields.
  void expectRoundTrip(const Rules& rules, const std::string& file) {
    // An empty list gives an empty file, which must read back as no records.
    std::string content;
    for (const _rule_info& rule : rules) {
      content += parser.getModifiedRawRule(rule) + "\n";
    }
    writeSignature("roundtrip", content);
    Rules back;
    ASSERT_TRUE(parser.parseSignature("roundtrip", back));
    // The loop below advances again without an end check, so the sizes must be equal before it
    // starts. raw_rule is not compared, since rendering rewrites the line.
    ASSERT_EQ(back.size(), rules.size()) << file;
    auto again = back.begin();
    for (const _rule_info& rule : rules) {
      const _rule_info& other = *again++;
      const std::string where = file + " sid " + rule.sid;
      ASSERT_TRUE(kivozeb::test::isRuleLine(other.raw_rule)) << where;
      EXPECT_EQ(other.state, rule.state) << where;
      // A commented line reads back with RULES_ACTION_DISABLED whatever its action word, so this
      // needs disabled records to carry that action already.
      EXPECT_EQ(other.action, rule.action) << where;
      EXPECT_EQ(other.ip_proto, rule.ip_proto) << where;
      EXPECT_EQ(other.ip_src, rule.ip_src) << where;
      EXPECT_EQ(other.port_src, rule.port_src) << where;
      EXPECT_EQ(other.ip_dst, rule.ip_dst) << where;
      EXPECT_EQ(other.port_dst, rule.port_dst) << where;
      EXPECT_EQ(other.msg, rule.msg) << where;
      EXPECT_EQ(other.sid, rule.sid) << where;
      EXPECT_EQ(other.rev, rule.rev) << where;
      EXPECT_EQ(other.classtype, rule.classtype) << where;
      EXPECT_EQ(other.references, rule.references) << where;
      EXPECT_EQ(other.noalert, rule.noalert) << where;
    }
  }
};

TEST_P(RuleParserRealDataTest, EveryRulesFileReadsAsTheSecondReadingSays) {
  bool excerpt = false;
  const std::string folder = kivozeb::test::realRulesetDir(GetParam(), &excerpt);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".rules") {
      files.push_back(entry.path().filename().string());
    }
  }
  // Directory order is unspecified; sorting makes runs and their failures repeatable.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  LogCapture log;
  Expected total;
  size_t parsedTotal = 0;
  size_t signatureTotal = 0;
  for (const std::string& file : files) {
    const std::string source = folder + "/" + file;
    // Both readers get the same file under their own paths, so their results can be held against
    // one set of counts.
    ASSERT_EQ(symlink(source.c_str(), root.path(rulesetFile(file)).c_str()), 0);
    ASSERT_EQ(symlink(source.c_str(), root.path(signatureFile(file)).c_str()), 0);
    const Expected expected = countByHand(source);

    // The readers append to the list they are given, so each file needs an empty one.
    Rules parsed;
    ASSERT_TRUE(parser.parse(file, parsed)) << file;
    EXPECT_EQ(parsed.size(), expected.parsed) << file;
    EXPECT_EQ(countState(parsed, 2), expected.parsedDisabled) << file;
    EXPECT_EQ(countState(parsed, 1), expected.parsed - expected.parsedDisabled) << file;

    Rules signatures;
    ASSERT_TRUE(parser.parseSignature(file, signatures)) << file;
    EXPECT_EQ(signatures.size(), expected.signatures) << file;
    EXPECT_EQ(countState(signatures, 2), expected.signaturesCommented) << file;

    for (const _rule_info& rule : signatures) {
      // "others" is what a rule without a classtype option gets, and a missing rev reads as 0, so
      // both checks show that the option was found.
      EXPECT_NE(rule.classtype, "others")
          << file << " sid " << rule.sid << ": every ruleset rule has a classtype";
      EXPECT_GT(rule.rev, 0) << file << " sid " << rule.sid;
    }
    expectRoundTrip(parsed, file);
    expectRoundTrip(signatures, file);
    parsedTotal += parsed.size();
    signatureTotal += signatures.size();
  }
  // Keeps the test from passing on a nearly empty ruleset; a committed excerpt has a lower bound.
  EXPECT_GT(signatureTotal, excerpt ? 100u : 20000u) << "the ruleset holds tens of thousands of rules";
  // Both messages mark lines that were skipped. The capture spans the whole loop, so one such line
  // in any file fails the test.
  EXPECT_FALSE(log.contains("invalid rev"));
  EXPECT_FALSE(log.contains("without a sid option"));
  RecordProperty("parsed", std::to_string(parsedTotal));
  RecordProperty("signatures", std::to_string(signatureTotal));
}

// Each name is one run of the test and reaches realRulesetDir through GetParam.
INSTANTIATE_TEST_SUITE_P(Rulesets, RuleParserRealDataTest, ::testing::Values("et-open-2025", "et-open-a"));

}  // namespace
