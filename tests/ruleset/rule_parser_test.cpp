/*
 * Checks RuleParser from three sides: reading rule files into records, taking single options out
 * of one line, and rendering a record back to a line. The reading tests write a file through
 * RuleFileTest, run parse, parseSignature or both, and compare the records; the extractor and
 * serializer tests mostly need no file. parse wants an active line with a signature_severity,
 * while parseSignature also takes commented lines and needs no severity. Both append to the
 * caller's list, so a list reused between cases would carry old records along. The last test joins
 * rendering and reading in one round trip.
 */
#include "ruleset/rule_parser.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "ruleset/rule_line_matcher.h"
#include "tests/ruleset/rule_fixture.h"
#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"
#include "utils/log.h"

namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::RULES_ACTION;
using KIVO::IPS::RULES_ACTION_ALERT;
using KIVO::IPS::RULES_ACTION_DISABLED;
using KIVO::IPS::RULES_ACTION_DROP;
using KIVO::IPS::RULES_ACTION_PASS;
using KIVO::IPS::Utils::RuleParser;
using KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL;
using kivozeb::test::LogCapture;
using kivozeb::test::RuleFileTest;
using Rules = std::list<_rule_info>;

// The closing blank is part of the value. It separates the header from the options, and cases that
// swap the header cut exactly kHeader.size() characters.
const std::string kHeader = "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 ";

// A ruleset line with the given msg, severity metadata and sid.
std::string rulesetLine(const std::string& msg, const std::string& severity,
                        const std::string& sid = "2000001", const std::string& head = kHeader) {
  // The order matters to parse: signature_severity has to come after the sid and its value has to
  // end at a comma. The updated_at entry supplies that comma.
  return head + "(msg:\"" + msg + "\"; flow:established,to_server; classtype:trojan-activity; sid:" + sid +
         "; rev:3; metadata:created_at 2010_07_30, signature_severity " + severity +
         ", updated_at 2019_07_26;)";
}

// ---- Reading files ------------------------------------------------------------

struct ReadCase {
  const char* what;
  // The line stands without its line end, so it can be compared with raw_rule directly.
  std::string line;
  bool accepted;
  // state and action are compared for accepted lines only; refused rows hold fillers.
  int state;
  RULES_ACTION action;
};

TEST_F(RuleFileTest, ParseAcceptsActiveRulesetLinesAndDisablesMinorOnes) {
  // Rows that change the header cut a known prefix: substr(5) removes "alert" so that another
  // action can take its place, and substr(9) removes "alert tcp". The severity is matched exactly,
  // so "Minor " and "minor" leave a rule active, and the retired words count only at the start of
  // the msg.
  const ReadCase cases[] = {
      {"major alert", rulesetLine("ET TEST", "Major"), true, 1, RULES_ACTION_ALERT},
      {"drop word", "drop" + rulesetLine("ET TEST", "Major").substr(5), true, 1, RULES_ACTION_DROP},
      {"pass word", "pass" + rulesetLine("ET TEST", "Critical").substr(5), true, 1, RULES_ACTION_PASS},
      {"minor", rulesetLine("ET TEST", "Minor"), true, 2, RULES_ACTION_DISABLED},
      {"informational", rulesetLine("ET TEST", "Informational"), true, 2, RULES_ACTION_DISABLED},
      {"minor with blank before comma", rulesetLine("ET TEST", "Minor "), true, 1, RULES_ACTION_ALERT},
      {"lower-case minor", rulesetLine("ET TEST", "minor"), true, 1, RULES_ACTION_ALERT},
      {"retired msg", rulesetLine("ET RETIRED Old", "Major"), true, 2, RULES_ACTION_DISABLED},
      {"retired later in msg", rulesetLine("ET TEST ET RETIRED", "Major"), true, 1, RULES_ACTION_ALERT},
      {"tab between header tokens",
       "alert\ttcp\t$HOME_NET any -> any any " + rulesetLine("x", "Major").substr(kHeader.size()), true, 1,
       RULES_ACTION_ALERT},
      {"shipped commented out", "#" + rulesetLine("ET TEST", "Major"), false, 0, RULES_ACTION_ALERT},
      {"no signature_severity",
       kHeader + "(msg:\"ET TEST\"; classtype:trojan-activity; sid:2000001; rev:3; metadata:created_at "
                 "2010_07_30;)",
       false, 0, RULES_ACTION_ALERT},
      {"severity before the sid",
       kHeader + "(msg:\"ET TEST\"; metadata:signature_severity Major, x y; sid:2000001; rev:3;)", false, 0,
       RULES_ACTION_ALERT},
      {"blank after closing parenthesis", rulesetLine("ET TEST", "Major") + " ", false, 0,
       RULES_ACTION_ALERT},
      {"escaped quote in msg", rulesetLine("ET \\\"quoted\\\" TEST", "Major"), false, 0, RULES_ACTION_ALERT},
      {"protocol with a dash", "alert tcp-pkt" + rulesetLine("x", "Major").substr(9), false, 0,
       RULES_ACTION_ALERT},
      {"not a rule", "# Emerging Threats", false, 0, RULES_ACTION_ALERT},
  };
  for (const ReadCase& c : cases) {
    // The comment and the blank line before each case show that lines which are no rules are
    // passed over without ending the read.
    writeRuleset("test.rules", "# header\n\n" + c.line + "\n");
    Rules rules;
    // parse reports whether the file could be read, not whether it held a rule, so it returns true
    // for the refused rows as well.
    ASSERT_TRUE(parser.parse("test.rules", rules)) << c.what;
    ASSERT_EQ(rules.size(), c.accepted ? 1u : 0u) << c.what;
    if (c.accepted) {
      EXPECT_EQ(rules.front().state, c.state) << c.what;
      EXPECT_EQ(rules.front().action, c.action) << c.what;
      EXPECT_EQ(rules.front().raw_rule, c.line) << c.what;
    }
  }
}

// A ruleset file written on Windows (CR LF line ends, the last line with or
// without one) gives the records the same file with LF line ends gives: the
// CR is left out, as the engine leaves it out when it loads such a line.
TEST_F(RuleFileTest, ParseReadsCrLfLinesAsTheEngineDoes) {
  // Three of the six lines give records: ONE, MINOR as a disabled one, and LAST. The commented
  // rule is left out by parse.
  const std::vector<std::string> lines = {
      "# Emerging Threats", "", rulesetLine("ET ONE", "Major", "2000001"),
      "#" + rulesetLine("ET COMMENTED", "Major", "2000002"), rulesetLine("ET MINOR", "Minor", "2000003"),
      rulesetLine("ET LAST", "Critical", "2000004")};
  std::string lf;
  std::string crlf;
  for (const std::string& line : lines) {
    lf += line + "\n";
    crlf += line + "\r\n";
  }
  // Joins the compared fields into one string per record, so that a mismatch prints readable text.
  // raw_rule is among them, which would expose a CR left at the end of a line.
  const auto described = [](const Rules& rules) {
    std::vector<std::string> out;
    for (const _rule_info& r : rules) {
      out.push_back(r.sid + "|" + std::to_string(r.rev) + "|" + std::to_string(r.state) + "|" +
                    std::to_string(r.action) + "|" + r.msg + "|" + r.classtype + "|" + r.ip_proto + "|" +
                    r.ip_src + "|" + r.port_src + "|" + r.ip_dst + "|" + r.port_dst + "|" + r.raw_rule);
    }
    return out;
  };
  writeRuleset("lf.rules", lf);
  Rules expected;
  ASSERT_TRUE(parser.parse("lf.rules", expected));
  // Without this count two empty results would compare equal and the test would prove nothing.
  ASSERT_EQ(expected.size(), 3u);
  // The three contents end in CR LF, in no line end at all, and in a bare CR. In the last one the
  // CR reaches the reader at the end of the file with no LF after it.
  for (const std::string& content : {crlf, crlf.substr(0, crlf.size() - 2), crlf.substr(0, crlf.size() - 1)}) {
    writeRuleset("crlf.rules", content);
    Rules rules;
    ASSERT_TRUE(parser.parse("crlf.rules", rules));
    EXPECT_EQ(described(rules), described(expected));
  }
}

TEST_F(RuleFileTest, ParseSignatureAcceptsEveryMatchingLineCommentedOrNot) {
  // There is no signature_severity here, which parse would refuse, so the accepted rows show that
  // parseSignature does not ask for one.
  const std::string options = "(msg:\"ET TEST\"; sid:2000001; rev:3;)";
  // A commented line is kept with state 2, and its action becomes RULES_ACTION_DISABLED even when
  // the word is drop. The severity plays no part: a Minor rule stays active here, while parse
  // would disable it. The msg must be there, must not be empty and must come before the sid.
  const ReadCase cases[] = {
      {"active", kHeader + options, true, 1, RULES_ACTION_ALERT},
      {"commented", "#" + kHeader + options, true, 2, RULES_ACTION_DISABLED},
      {"commented drop", "#drop tcp any any -> any any " + options, true, 2, RULES_ACTION_DISABLED},
      {"blank after the mark", "# " + kHeader + options, true, 2, RULES_ACTION_DISABLED},
      {"drop", "drop tcp any any -> any any " + options, true, 1, RULES_ACTION_DROP},
      {"no severity needed", kHeader + options, true, 1, RULES_ACTION_ALERT},
      {"minor severity not tested", rulesetLine("ET TEST", "Minor"), true, 1, RULES_ACTION_ALERT},
      {"msg without sid", kHeader + "(msg:\"ET TEST\"; rev:3;)", false, 0, RULES_ACTION_ALERT},
      {"sid before msg", kHeader + "(sid:2000001; msg:\"ET TEST\"; rev:3;)", false, 0, RULES_ACTION_ALERT},
      {"empty msg", kHeader + "(msg:\"\"; sid:2000001; rev:3;)", false, 0, RULES_ACTION_ALERT},
      {"unknown action word", "log tcp any any -> any any " + options, false, 0, RULES_ACTION_ALERT},
  };
  for (const ReadCase& c : cases) {
    writeSignature("trojan-activity", c.line + "\n");
    Rules rules;
    ASSERT_TRUE(parser.parseSignature("trojan-activity", rules)) << c.what;
    ASSERT_EQ(rules.size(), c.accepted ? 1u : 0u) << c.what;
    if (c.accepted) {
      EXPECT_EQ(rules.front().state, c.state) << c.what;
      EXPECT_EQ(rules.front().action, c.action) << c.what;
    }
  }
}

// The sid of a rule is its sid option's value, wherever else "sid:" text
// appears in the line (a content, a later option, a msg).
TEST_F(RuleFileTest, ReadersTakeTheSidFromTheSidOption) {
  // Ends each line with a severity after the sid and a comma after its value, so that parse
  // accepts the same line as parseSignature and one table serves both.
  const std::string severity = " metadata:signature_severity Major, x;)";
  const struct {
    const char* what;
    std::string line;
    const char* sid;  // null: the line is skipped
  } cases[] = {
      {"sid text in a later content", kHeader + "(msg:\"ET A\"; sid:7003; content:\"sid:7004;\";" + severity,
       "7003"},
      {"sid text in a later option value",
       kHeader + "(msg:\"ET B\"; sid:7005; rev:2; pcre:\"/sid: 7006 ;/\";" + severity, "7005"},
      {"sid text in the msg", kHeader + "(msg:\"ET C sid:7007;\"; sid:7008;" + severity, "7008"},
      {"blanks around the value", kHeader + "(msg:\"ET D\"; sid: 7009 ; content:\"sid:1;\";" + severity, "7009"},
      {"no sid option, only sid text", kHeader + "(msg:\"ET E\"; xsid:7010;" + severity, nullptr},
      {"sid option that is no number", kHeader + "(msg:\"ET F\"; sid:x7; content:\"sid:7011;\";" + severity,
       nullptr},
  };
  for (const auto& c : cases) {
    writeRuleset("sid.rules", c.line + "\n");
    writeSignature("sid", c.line + "\n");
    // Made anew for each case, so the count below covers these two reads alone.
    LogCapture log;
    Rules fromRuleset;
    Rules fromSignature;
    ASSERT_TRUE(parser.parse("sid.rules", fromRuleset)) << c.what;
    ASSERT_TRUE(parser.parseSignature("sid", fromSignature)) << c.what;
    // Pointers let one loop check both lists without copying them.
    for (const Rules* rules : {&fromRuleset, &fromSignature}) {
      ASSERT_EQ(rules->size(), c.sid != nullptr ? 1u : 0u) << c.what;
      if (c.sid != nullptr) {
        EXPECT_EQ(rules->front().sid, c.sid) << c.what;
      }
    }
    // A line whose sid text is not a numeric sid option is skipped with a log entry, once by each
    // reader, which makes two.
    if (c.sid == nullptr) {
      EXPECT_EQ(log.count("without a sid option"), 2u) << c.what;
    }
  }
}

TEST_F(RuleFileTest, ParseFillsEveryFieldOfTheRecord) {
  // Each header field uses a harder form: a bracket list with a negated network, a negated port
  // range, the two-way arrow, a negated address and a port list. The blank in "flowbits: noalert"
  // must not hide the command.
  const std::string line =
      "alert http [$HOME_NET,!10.0.0.0/8] !1024:2048 <> !192.168.1.1 [80,8080] (msg:\"ET TEST Fields\"; "
      "flow:established,to_server; flowbits: noalert; reference:url,example.com/a; "
      "reference:cve,2020-1234; classtype:web-application-attack; sid:2012345; rev:17; "
      "metadata:signature_severity Major, created_at 2010_07_30;)";
  writeRuleset("fields.rules", line);  // no line end after the last line
  // Starts with one blank record. A reader that cleared the list would leave one entry instead of
  // two.
  Rules rules{_rule_info{}};
  ASSERT_TRUE(parser.parse("fields.rules", rules));
  ASSERT_EQ(rules.size(), 2u) << "records are appended to the list";
  const _rule_info& rule = rules.back();
  EXPECT_EQ(rule.state, 1);
  EXPECT_EQ(rule.action, RULES_ACTION_ALERT);
  EXPECT_EQ(rule.ip_proto, "http");
  EXPECT_EQ(rule.ip_src, "[$HOME_NET,!10.0.0.0/8]");
  EXPECT_EQ(rule.port_src, "!1024:2048");
  EXPECT_EQ(rule.ip_dst, "!192.168.1.1");
  EXPECT_EQ(rule.port_dst, "[80,8080]");
  EXPECT_EQ(rule.msg, "ET TEST Fields");
  EXPECT_EQ(rule.sid, "2012345");
  EXPECT_EQ(rule.classtype, "web-application-attack");
  EXPECT_EQ(rule.raw_rule, line);
  // The values come without the option name and in the order of the line.
  EXPECT_EQ(rule.references, (std::vector<std::string>{"url,example.com/a", "cve,2020-1234"}));
  EXPECT_TRUE(rule.noalert);
  EXPECT_EQ(rule.rev, 17);
  // The negated network stays inside ip_src; reading does not move it to the exclude lists.
  EXPECT_TRUE(rule.exclude_ip_src.empty());
  EXPECT_TRUE(rule.exclude_ip_dst.empty());
}

TEST_F(RuleFileTest, ParseKeepsFileOrderAndSkipsLinesWithInvalidRev) {
  // The second and third lines are well formed except for rev: abc is no number, and 99999999999
  // is above 2147483647, the largest 32-bit int. The good rules around them show that reading goes
  // on and keeps its order.
  const std::string content = rulesetLine("ET ONE", "Major", "2000001") + "\n" +
                              "alert tcp any any -> any any (msg:\"ET BAD\"; sid:2000002; rev:abc; "
                              "metadata:signature_severity Major, x;)\n" +
                              "alert tcp any any -> any any (msg:\"ET BIG\"; sid:2000003; rev:99999999999; "
                              "metadata:signature_severity Major, x;)\n" +
                              rulesetLine("ET FOUR", "Major", "2000004") + "\n";
  writeRuleset("order.rules", content);
  writeSignature("order", content);
  LogCapture log;
  Rules fromRuleset;
  Rules fromSignature;
  ASSERT_TRUE(parser.parse("order.rules", fromRuleset));
  ASSERT_TRUE(parser.parseSignature("order", fromSignature));
  for (const Rules& rules : {fromRuleset, fromSignature}) {
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules.front().sid, "2000001");
    EXPECT_EQ(rules.back().sid, "2000004");
  }
  // Two bad lines, each read by both readers, give four entries.
  EXPECT_EQ(log.count("invalid rev"), 4u);
  // A skipped line is logged but does not put the parser into its error state.
  EXPECT_FALSE(parser.isError());
}

// Lines on which the pattern's backtracking tries every combination of their
// msg, sid and signature_severity options: the reader judges them without
// running the pattern, and still reads the rule line after them.
TEST_F(RuleFileTest, ParseJudgesBacktrackingLinesWithoutThePattern) {
  std::string crafted = "alert http any any -> any any (";
  // With 20 groups there are 1540 ways to pick a msg, a sid and a severity in that order. None
  // completes a rule, because no comma follows any severity.
  for (int i = 0; i < 20; ++i) {
    crafted += "msg:\"a\"; sid:1; signature_severity x; ";
  }
  // The closing parenthesis matters: a line without it could be refused by its last character
  // alone.
  crafted += ")\n";
  writeRuleset("test.rules", crafted + crafted + crafted + rulesetLine("ET TEST", "Major", "2000009") + "\n");
  const auto before = KIVO::IPS::Utils::ruleLinePatternRuns();
  Rules rules;
  ASSERT_TRUE(parser.parse("test.rules", rules));
  // The count must not move for the good last line either, so neither the crafted lines nor the
  // plain rule may reach the pattern.
  EXPECT_EQ(KIVO::IPS::Utils::ruleLinePatternRuns(), before);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules.front().sid, "2000009");
}

TEST_F(RuleFileTest, ReadersReportMissingFilesWithCode117) {
  // An empty file is a successful read with no records, in contrast to the names below, which
  // cannot be opened.
  writeRuleset("empty.rules", "");
  Rules rules;
  EXPECT_TRUE(parser.parse("empty.rules", rules));
  EXPECT_TRUE(rules.empty());
  EXPECT_FALSE(parser.isError());

  // Besides a missing file, the empty name, the parent directory and a name with a path in it must
  // all fail in the same way.
  for (const std::string name : {"missing.rules", "", "..", "../rules/empty.rules"}) {
    // A new parser for each name keeps an error set by an earlier name from satisfying the check
    // on getError.
    RuleParser fresh;
    LogCapture log;
    EXPECT_FALSE(fresh.parse(name, rules)) << name;
    EXPECT_FALSE(fresh.parseSignature(name, rules)) << name;
    EXPECT_EQ(fresh.getError(), WEBAPI_ERR_IPS_GENERAL) << name;
    EXPECT_EQ(log.count("Failed to open rule ["), 2u) << name;
    // front() on an empty list is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front().priority, LOG_ERR);
    // rfind from position 0 tests that the text begins with the module name.
    EXPECT_EQ(log.lines().front().text.rfind("ruleset/rule_parser:", 0), 0u) << log.lines().front().text;
    EXPECT_TRUE(rules.empty());
  }
}

TEST_F(RuleFileTest, NoalertNeedsTheFlowbitsNoalertCommand) {
  // The word counts only as the whole flowbits command. In "isset,noalert" it is the name of a
  // bit, and in a content it is plain text, so neither sets the flag. A flowbits option before the
  // right one must not end the search.
  const struct {
    std::string options;
    bool noalert;
  } cases[] = {
      {"flowbits:noalert;", true},
      {"flowbits:   noalert;", true},
      {"flowbits:set,ET.x; flowbits:noalert;", true},
      {"flowbits:set,ET.x; content:\"noalert\";", false},
      {"flowbits:isset,noalert;", false},
      {"", false},
  };
  for (const auto& c : cases) {
    writeSignature("bits", kHeader + "(msg:\"ET TEST\"; " + c.options + " sid:2000001; rev:1;)\n");
    Rules rules;
    ASSERT_TRUE(parser.parseSignature("bits", rules));
    ASSERT_EQ(rules.size(), 1u) << c.options;
    EXPECT_EQ(rules.front().noalert, c.noalert) << c.options;
  }
}

// ---- Option extractors --------------------------------------------------------

TEST(RuleParserTest, NecessaryRuleTestsSeverityAndRetiredMsg) {
  const RuleParser parser;
  // Both tests are exact. A severity with a trailing blank, in lower case or empty leaves the rule
  // necessary, and a msg that starts with a blank or stops at "ET RETIRE" does not count as
  // retired.
  const struct {
    std::string severity;
    std::string msg;
    bool necessary;
  } cases[] = {
      {"Major", "ET TEST", true},     {"Critical", "ET TEST", true},    {"", "ET TEST", true},
      {"Minor", "ET TEST", false},    {"Informational", "ET X", false}, {"Minor ", "ET TEST", true},
      {"minor", "ET TEST", true},     {"Major", "ET RETIRED x", false}, {"Major", "ET RETIRE", true},
      {"Major", " ET RETIRED", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parser.isNecessaryRule(c.severity, c.msg), c.necessary)
        << "[" << c.severity << "][" << c.msg << "]";
  }
}

// The value is everything between the colon and the semicolon, with blanks kept, so " bad-unknown"
// has its leading blank. Text inside a quoted value is not an option, even after a semicolon or an
// escaped one. An option that no semicolon ends is not counted, so "classtype:last)" gives
// "others".
TEST(RuleParserTest, ClasstypeIsTheFirstClasstypeOption) {
  const RuleParser parser;
  const struct {
    std::string options;
    std::string classtype;
  } cases[] = {
      {"(msg:\"x\"; sid:1;)", "others"},
      {"(msg:\"x\"; classtype:trojan-activity; sid:1;)", "trojan-activity"},
      {"(msg:\"x\"; classtype: bad-unknown; sid:1;)", " bad-unknown"},
      {"(msg:\"x\"; classtype:first; classtype:second; sid:1;)", "first"},
      {"(msg:\"the classtype word\"; classtype:policy-violation; sid:1;)", "policy-violation"},
      {"(msg:\"x; classtype:evil; y\"; classtype:real; sid:1;)", "real"},
      {"(msg:\"x\"; content:\"classtype:evil\"; sid:1;)", "others"},
      {"(msg:\"x\"; content:\"a\\;classtype:evil\"; classtype:real; sid:1;)", "real"},
      {"(msg:\"x\"; pcre:\"/a\"b/\"; classtype:real; sid:1;)", "real"},
      {"(msg:\"x\"; sid:1; classtype:last)", "others"},
      {"(classtype:opening; msg:\"x\"; sid:1;)", "opening"},
  };
  for (const auto& c : cases) {
    // The old value shows that the result is always written: a line without the option must
    // replace "previous" with "others".
    std::string classtype = "previous";
    parser.getClassTypeValue(kHeader + c.options, classtype);
    EXPECT_EQ(classtype, c.classtype) << c.options;
  }
}

// A missing option gives 0, the same as rev:0, but an option that is there and is not a plain
// number throws. Blanks around the digits are allowed, a sign is not, and 2147483647 is the last
// value accepted. One opening parenthesis is skipped before the first option; with two of them,
// "((rev:5;" is not seen as rev.
TEST(RuleParserTest, RevIsTheFirstRevOptionAndMustBeANumber) {
  const RuleParser parser;
  const struct {
    std::string options;
    int rev;  // -1: IPSParamException
  } cases[] = {
      {"(msg:\"x\"; sid:1;)", 0},
      {"(msg:\"x\"; sid:1; rev:5;)", 5},
      {"(msg:\"x\"; sid:1; rev: 7 ;)", 7},
      {"(msg:\"x\"; sid:1; rev:0;)", 0},
      {"(msg:\"x\"; sid:1; rev:2147483647;)", 2147483647},
      {"(msg:\"rev:9\"; sid:1; rev:3;)", 3},
      {"(msg:\"x; rev:9;\"; sid:1;)", 0},
      {"(msg:\"x\"; content:\"rev:9\"; sid:1;)", 0},
      {"(msg:\"x\"; sid:1; rev:2; rev:4;)", 2},
      {"((rev:5; msg:\"x\"; sid:1;)", 0},
      {"(rev:5; msg:\"x\"; sid:1;)", 5},
      {"(msg:\"x\"; sid:1; rev:abc;)", -1},
      {"(msg:\"x\"; sid:1; rev:5abc;)", -1},
      {"(msg:\"x\"; sid:1; rev:-1;)", -1},
      {"(msg:\"x\"; sid:1; rev:+1;)", -1},
      {"(msg:\"x\"; sid:1; rev:;)", -1},
      {"(msg:\"x\"; sid:1; rev:2147483648;)", -1},
      {"(msg:\"x\"; sid:1; rev:99999999999999999999;)", -1},
  };
  for (const auto& c : cases) {
    const std::string line = kHeader + c.options;
    // A negative number marks the rows that must throw; getRevValue has no negative result to
    // confuse it with, as rev:-1 is refused.
    if (c.rev < 0) {
      EXPECT_THROW(parser.getRevValue(line), IPSParamException) << c.options;
    } else {
      EXPECT_EQ(parser.getRevValue(line), c.rev) << c.options;
    }
  }
}

// All reference options are collected, unlike classtype and rev, where the first one wins. Leading
// blanks are kept, so "reference: url,a" gives " url,a".
TEST(RuleParserTest, ReferencesAreTheReferenceOptionsInLineOrder) {
  const RuleParser parser;
  using Refs = std::vector<std::string>;
  const struct {
    std::string options;
    Refs references;
  } cases[] = {
      {"(msg:\"x\"; sid:1;)", {}},
      {"(msg:\"x\"; reference:url,a.example/x; reference:cve,2020-1; sid:1;)",
       {"url,a.example/x", "cve,2020-1"}},
      {"(msg:\"x\"; reference: url,a;)", {" url,a"}},
      {"(msg:\"see reference:url,evil\"; sid:1;)", {}},
      {"(msg:\"x; reference:url,evil;\"; sid:1;)", {}},
      {"(msg:\"x\"; content:\"reference:url,evil\"; reference:md5,abc; sid:1;)", {"md5,abc"}},
  };
  for (const auto& c : cases) {
    // The entry already in the list must still be first afterwards, because values are added
    // behind what the caller passed in.
    Refs references{"kept"};
    parser.getReferenceValue(kHeader + c.options, references);
    Refs expected{"kept"};
    expected.insert(expected.end(), c.references.begin(), c.references.end());
    EXPECT_EQ(references, expected) << c.options;
  }
}

// ---- Serializer ---------------------------------------------------------------

_rule_info recordOf(const std::string& raw) {
  // The header fields are fixed here and differ from the "a b -> c d" of most raw lines below, so
  // the output shows which parts come from the record and which from raw_rule.
  _rule_info rule;
  rule.state = 1;
  rule.action = RULES_ACTION_ALERT;
  rule.ip_proto = "tcp";
  rule.ip_src = "$HOME_NET";
  rule.port_src = "any";
  rule.ip_dst = "$EXTERNAL_NET";
  rule.port_dst = "80";
  rule.sid = "2000001";
  rule.rev = 3;
  rule.raw_rule = raw;
  return rule;
}

// State 2 puts # in front, and the action, addresses, sid and rev come from the record. The arrow
// and the other options come from raw_rule. Two blanks stand between the header and the options.
TEST(RuleParserTest, SerializerRebuildsHeaderAndReplacesSidAndRev) {
  const RuleParser parser;
  const std::string raw =
      "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"ET TEST Worked\"; flow:established,to_server; "
      "sid:2000001; rev:3;)";
  _rule_info rule = recordOf(raw);
  rule.state = 2;
  rule.action = RULES_ACTION_DROP;
  rule.ip_src = "[$HOME_NET,![10.0.0.2]]";
  rule.sid = "4000000";
  rule.rev = 1;
  EXPECT_EQ(parser.getModifiedRawRule(rule),
            "#drop tcp [$HOME_NET,![10.0.0.2]] any -> $EXTERNAL_NET 80  (msg:\"ET TEST Worked\"; "
            "flow:established,to_server; sid:4000000; rev:1;)");
}

TEST(RuleParserTest, SerializerCases) {
  const RuleParser parser;
  // The header is counted off in seven tokens split at blanks. With "alert\ttcp" as one token
  // everything moves up by one: the fifth token, copied as the arrow, is c, and the seventh is the
  // msg option, so the output continues at sid. In "d(msg:" the msg option is part of the seventh
  // token in the same way.
  const struct {
    const char* what;
    std::string raw;
    // Only state 1 renders without the mark in these cases; 3 is written like 2.
    int state;
    // A rev above 0 replaces the line's rev option, while 0 or less keeps it byte for byte. A line
    // without a rev option does not gain one.
    int rev;
    std::string expected;
  } cases[] = {
      {"active, sid and rev replaced", "alert tcp a b -> c d (msg:\"m\"; sid:1; rev:9;)", 1, 3,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\"; sid:2000001; rev:3;)"},
      {"state 3 renders commented", "alert tcp a b -> c d (msg:\"m\"; sid:1;)", 3, 3,
       "#alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\"; sid:2000001;)"},
      {"commented raw, runs of blanks vanish in the header and before the options",
       "  #alert  tcp a  b <> c d   (msg:\"m\";  sid:1;)", 1, 3,
       "alert tcp $HOME_NET any <> $EXTERNAL_NET 80  (msg:\"m\"; sid:2000001;)"},
      {"no rev on the record keeps the line's rev", "alert tcp a b -> c d (msg:\"m\"; sid:1; rev: 9 ;)", 1, 0,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\"; sid:2000001; rev: 9 ;)"},
      {"negative rev keeps the line's rev", "alert tcp a b -> c d (msg:\"m\"; sid:1; rev:9;)", 1, -4,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\"; sid:2000001; rev:9;)"},
      {"sid and rev inside the msg stay", "alert tcp a b -> c d (msg:\"sid:5 rev:6\"; sid:1; rev:9;)", 1, 3,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"sid:5 rev:6\"; sid:2000001; rev:3;)"},
      {"semicolons inside the msg stay", "alert tcp a b -> c d (msg:\"a; sid:5; rev:6;\"; sid:1; rev:9;)", 1,
       3, "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"a; sid:5; rev:6;\"; sid:2000001; rev:3;)"},
      {"content with sid text stays", "alert tcp a b -> c d (msg:\"m\"; content:\"sid:7\"; sid:1;)", 1, 3,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\"; content:\"sid:7\"; sid:2000001;)"},
      {"other options byte for byte",
       "alert tcp a b -> c d (msg:\"m\";flow: to_server ;  pcre:\"/x\"y/i\"; sid:1;)", 1, 3,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\";flow: to_server ;  pcre:\"/x\"y/i\"; "
       "sid:2000001;)"},
      {"every sid option replaced", "alert tcp a b -> c d (msg:\"m\"; sid:1; sid :2;)", 1, 3,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\"; sid:2000001; sid:2000001;)"},
      {"sid as the first option keeps its parenthesis", "alert tcp a b -> c d (sid:1; msg:\"m\";)", 1, 3,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  (sid:2000001; msg:\"m\";)"},
      {"no blank before the options loses the first option", "alert tcp a b -> c d(msg:\"m\"; sid:1;)", 1, 3,
       "alert tcp $HOME_NET any -> $EXTERNAL_NET 80  sid:2000001;)"},
      {"tab is not a header delimiter", "alert\ttcp a b -> c d (msg:\"m\"; sid:1;)", 1, 3,
       "alert tcp $HOME_NET any c $EXTERNAL_NET 80  sid:2000001;)"},
      {"header only", "alert tcp a b ->", 1, 3, "alert tcp $HOME_NET any ->"},
      {"three tokens", "alert tcp a", 1, 3, "alert tcp $HOME_NET "},
      {"empty", "", 1, 3, ""},
      {"blanks only", "    ", 1, 3, ""},
  };
  for (const auto& c : cases) {
    _rule_info rule = recordOf(c.raw);
    rule.state = c.state;
    rule.rev = c.rev;
    EXPECT_EQ(parser.getModifiedRawRule(rule), c.expected) << c.what;
  }
}

TEST(RuleParserTest, SerializerWritesActionTextAndKeepsSidWhenRecordHasNone) {
  const RuleParser parser;
  _rule_info rule = recordOf("alert tcp a b -> c d (msg:\"m\"; sid:77; rev:1;)");
  // An empty sid on the record leaves the line's sid:77 as it is, while rev is still replaced,
  // from 1 to 3.
  rule.sid.clear();
  rule.action = KIVO::IPS::RULES_ACTION_REJECT;
  EXPECT_EQ(parser.getModifiedRawRule(rule),
            "reject tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"m\"; sid:77; rev:3;)");
  // An action with no word of its own is written as "unknown"; the eight characters compared
  // include the blank after it.
  rule.action = KIVO::IPS::RULES_ACTION_NONE;
  EXPECT_EQ(parser.getModifiedRawRule(rule).substr(0, 8), "unknown ");
}

TEST(RuleParserTest, RenderedLinesParseBackToTheSameFields) {
  RuleParser parser;
  const std::string raw =
      "alert udp [10.0.0.0/8,!10.1.0.0/16] [53,5353] -> !$DNS_SERVERS !53 (msg:\"ET TEST DNS; odd\"; "
      "content:\"|01 00|\"; reference:url,x.example; classtype:bad-unknown; sid:2000010; rev:4; "
      "metadata:signature_severity Major, x;)";
  // The record's header repeats what raw holds, but sid and rev differ: 2000010 becomes 4000123
  // and 4 becomes 8, so values read back must have come from the rendering.
  _rule_info rule = recordOf(raw);
  rule.ip_proto = "udp";
  rule.ip_src = "[10.0.0.0/8,!10.1.0.0/16]";
  rule.port_src = "[53,5353]";
  rule.ip_dst = "!$DNS_SERVERS";
  rule.port_dst = "!53";
  rule.sid = "4000123";
  rule.rev = 8;
  rule.state = 2;
  rule.action = RULES_ACTION_DROP;
  // This test has no fixture, so it makes its own scratch root. The root has to exist before the
  // file is written and must outlive the read.
  kivozeb::test::ScratchRoot root;
  const std::string rendered = parser.getModifiedRawRule(rule);
  root.writeFile(std::string(KIVO::IPS::Paths::kSignatureDir) + "/bad-unknown", rendered + "\n");
  Rules rules;
  ASSERT_TRUE(parser.parseSignature("bad-unknown", rules));
  ASSERT_EQ(rules.size(), 1u);
  const _rule_info& back = rules.front();
  EXPECT_EQ(back.ip_src, rule.ip_src);
  EXPECT_EQ(back.port_src, rule.port_src);
  EXPECT_EQ(back.ip_dst, rule.ip_dst);
  EXPECT_EQ(back.port_dst, rule.port_dst);
  // The semicolon inside the quotes must not end the msg.
  EXPECT_EQ(back.msg, "ET TEST DNS; odd");
  EXPECT_EQ(back.sid, "4000123");
  EXPECT_EQ(back.rev, 8);
  // State 2 survives as the leading #. The action is not compared: a commented drop reads back as
  // RULES_ACTION_DISABLED.
  EXPECT_EQ(back.state, 2);
  EXPECT_EQ(back.classtype, "bad-unknown");
  EXPECT_EQ(back.references, std::vector<std::string>{"url,x.example"});
  // Rendering a rendered line changes nothing: rewrites do not grow lines.
  _rule_info again = rule;
  // The rendered line already has two blanks before its options. Runs of blanks there are dropped
  // when rendering, so the second pass writes the same two and not more.
  again.raw_rule = rendered;
  EXPECT_EQ(parser.getModifiedRawRule(again), rendered);
}

}  // namespace
