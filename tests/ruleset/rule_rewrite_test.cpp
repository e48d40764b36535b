/*
 * Checks how RuleParser rewrites, queries and appends to rule files, by comparing the whole file
 * text with an exact expected text. In the rewrite cases a file is written through the fixture,
 * one operation runs on a fresh parser, and the result is read back together with the parser's
 * error state and a look for a leftover temporary file. Failure cases reuse one table of
 * operations and inject faults into the write or the move, expecting the file to stay as it was.
 * Append cases use the fixture's own parser and expect failures to show as a false return and a
 * log line, without an error code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ruleset/rule_parser.h"
#include "tests/ruleset/rule_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"

namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::IPSSystemException;
using KIVO::IPS::RULES_ACTION_ALERT;
using KIVO::IPS::RULES_ACTION_DROP;
using KIVO::IPS::RULES_ACTION_NONE;
using KIVO::IPS::RULES_ACTION_PASS;
using KIVO::IPS::RULES_ACTION_REJECT;
using KIVO::IPS::RULES_ACTION_UNCHANGE;
using KIVO::IPS::Utils::RuleParser;
using KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL;
using kivozeb::test::LogCapture;
using kivozeb::test::RuleFileTest;
namespace platform = kivo::platform::testing;

// This line must come through every rewrite unchanged, as must the blank line that kFile puts
// after kA.
const std::string kComment = "# a comment that is no rule";
const std::string kA =
    "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"ET A\"; flow:established; sid:1001; rev:2;)";
// Already commented out, so cases on sid 1002 show whether an operation keeps, adds or removes the
// mark.
const std::string kB = "#alert tcp $HOME_NET any -> $EXTERNAL_NET any (msg:\"ET B\"; sid:1002; rev:1;)";
// The flowbits:noalert option matters: a whole-file change to drop passes this line over, while a
// change by sid can still rewrite it.
const std::string kC = "drop udp any any -> any 53 (msg:\"ET C\"; flowbits:noalert; sid:1003; rev:5;)";
// The trailing carriage return keeps this line from being read as a rule. It therefore stays even
// when sid 1004 is selected, and a lookup of 1004 reports false.
const std::string kCr = "alert tcp any any -> any any (msg:\"ET CR\"; sid:1004; rev:1;)\r";
const std::string kFile = kComment + "\n" + kA + "\n\n" + kB + "\n" + kC + "\n" + kCr + "\n";

// The three rules as the serializer writes them back.
std::string a(const std::string& word, int rev) {
  // A rendered line has two blanks before the options where the source line has one. An exact
  // comparison thus tells a rendered line from one copied through, even when action and rev are
  // the same. The comment mark is passed as part of `word`, as in "#drop".
  return word + " tcp $HOME_NET any -> $EXTERNAL_NET 80  (msg:\"ET A\"; flow:established; sid:1001; rev:" +
         std::to_string(rev) + ";)";
}
std::string b(const std::string& word, int rev) {
  return word +
         " tcp $HOME_NET any -> $EXTERNAL_NET any  (msg:\"ET B\"; sid:1002; rev:" + std::to_string(rev) +
         ";)";
}
std::string c(const std::string& word, int rev) {
  return word +
         " udp any any -> any 53  (msg:\"ET C\"; flowbits:noalert; sid:1003; rev:" + std::to_string(rev) +
         ";)";
}

// The fixture file with the rule lines replaced (empty: deleted).
std::string fileWith(const std::string& lineA, const std::string& lineB, const std::string& lineC) {
  std::string text = kComment + "\n";
  // Iterates over addresses so that the blank line below can be tied to the first slot and not to
  // the text in it.
  for (const std::string* line : {&lineA, &lineB, &lineC}) {
    if (!line->empty()) {
      text += *line + "\n";
    }
    // The blank line belongs to the file and not to rule A, so it is written even when A is
    // deleted: fileWith("", kB, kC) gives the comment, an empty line, B, C and the carriage-return
    // line.
    if (line == &lineA) {
      text += "\n";
    }
  }
  return text + kCr + "\n";
}

using Operation = std::function<bool(RuleParser&)>;

// One rewrite with the complete file text it must leave behind. `what` is not owned, so a label
// built at run time has to outlive the case.
struct RewriteCase {
  const char* what;
  Operation operation;
  std::string expected;
};

// Sets just what setRule needs to find and change a line; address fields left alone make it keep
// the line's own. By the cases below, state 1 makes the line active, 2 comments it out and 3 keeps
// it as it is, and a rev of 0 keeps the line's rev.
_rule_info entry(const std::string& sid, int state, KIVO::IPS::RULES_ACTION action, int rev) {
  _rule_info rule;
  rule.sid = sid;
  rule.state = state;
  rule.action = action;
  rule.rev = rev;
  return rule;
}

class RuleRewriteTest : public RuleFileTest {
 protected:
  void expectRewrites(const RewriteCase& c, const std::string& before = kFile) {
    writeSignature("trojan-activity", before);
    // A new parser for each case, so an error code left by an earlier one can't be mistaken for
    // this one's.
    RuleParser fresh;
    // A fatal failure here leaves just this helper; a caller that loops over cases goes on with
    // the next one.
    ASSERT_TRUE(c.operation(fresh)) << c.what;
    const std::string after = readSignature("trojan-activity");
    EXPECT_EQ(after, c.expected) << c.what;
    EXPECT_FALSE(fresh.isError()) << c.what;
    // The new text goes to a file named like the target plus ".tmp" and is then moved over it, so
    // nothing may remain at that name after success.
    EXPECT_FALSE(temporaryLeft("trojan-activity")) << c.what;
    expectNewLinesParse(before, after);
  }
};

// Disabling puts "#" before the raw line without rendering it, so the single blank and the rev
// survive. Selecting nothing, an absent sid or an already commented line still counts as success
// and leaves the text equal.
TEST_F(RuleRewriteTest, DeleteAndDisableTouchOnlySelectedLines) {
  const RewriteCase cases[] = {
      {"delete one", [](RuleParser& p) { return p.deleteRule("trojan-activity", std::set<int>{1001}); },
       fileWith("", kB, kC)},
      {"delete by single sid, commented line",
       [](RuleParser& p) { return p.deleteRule("trojan-activity", 1002); }, fileWith(kA, "", kC)},
      {"delete nothing", [](RuleParser& p) { return p.deleteRule("trojan-activity", std::set<int>{}); },
       kFile},
      {"delete all, unparsable lines stay",
       [](RuleParser& p) {
         // 1004 is selected as well, yet its line stays because it doesn't parse; the result
         // equals fileWith("", "", "").
         return p.deleteRule("trojan-activity", std::set<int>{1001, 1002, 1003, 1004});
       },
       kComment + "\n\n" + kCr + "\n"},
      {"disable active", [](RuleParser& p) { return p.disableRule("trojan-activity", 1001); },
       fileWith("#" + kA, kB, kC)},
      {"disable commented",
       [](RuleParser& p) { return p.disableRule("trojan-activity", std::set<int>{1002}); }, kFile},
      {"disable absent sid", [](RuleParser& p) { return p.disableRule("trojan-activity", 4242); }, kFile},
  };
  for (const RewriteCase& c : cases) {
    expectRewrites(c);
  }
}

// A line is selected by its sid option, written with any blanks and leading
// zeros; "sid:" text elsewhere (a msg, a content, a longer option name)
// selects nothing, and a rewrite never changes the line's own sid.
TEST_F(RuleRewriteTest, SelectionFollowsTheSidOption) {
  // The msg holds 7001 in the full form of a sid option, semicolon included, so a plain text
  // search would pick the wrong number.
  const std::string inMsg = "alert tcp any any -> any any (msg:\"ET sid:7001; in msg\"; sid:7002; rev:1;)";
  // Here the misleading text comes after the real option, which catches a search that takes the
  // last match.
  const std::string later = "alert tcp any any -> any any (msg:\"ET L\"; sid:7003; content:\"sid:7004;\"; rev:1;)";
  const std::string blanks = "alert tcp any any -> any any (msg:\"ET B\"; sid:\t 7005 ; rev:1;)";
  // Selection compares numbers: 7006 matches 007006, while 6 must not match on the last digit
  // alone.
  const std::string zeros = "alert tcp any any -> any any (msg:\"ET Z\"; sid:007006; rev:1;)";
  const std::string word = "alert tcp any any -> any any (msg:\"ET W\"; xsid:7007; rev:1;)";
  const std::string other = "alert tcp any any -> any any (msg:\"ET O sid: 7008\"; sid:7009; rev:1;)";
  const std::string before =
      inMsg + "\n" + later + "\n" + blanks + "\n" + zeros + "\n" + word + "\n" + other + "\n";
  // `selected` holds the addresses of the line variables above, so the loop below must walk the
  // same variables for count() to find them.
  struct Case {
    std::set<int> sids;
    std::set<const std::string*> selected;
  };
  const Case cases[] = {
      {{7001}, {}},        {{7002}, {&inMsg}}, {{7003}, {&later}}, {{7004}, {}},
      {{7005}, {&blanks}}, {{6}, {}},          {{7006}, {&zeros}}, {{7007}, {}},
      {{7008}, {}},        {{7009}, {&other}}, {{7002, 7009}, {&inMsg, &other}},
  };
  for (const Case& c : cases) {
    // The first sid stands for the whole case. That works because in each case either all listed
    // sids have a line or none has: 7002 and 7009 both do, 7001 doesn't.
    const std::string label = "sid " + std::to_string(*c.sids.begin());
    std::string disabled;
    for (const std::string* line : {&inMsg, &later, &blanks, &zeros, &word, &other}) {
      // Expected text in file order: selected lines gain a bare "#", the others are copied as they
      // are.
      disabled += (c.selected.count(line) != 0 ? "#" : "") + *line + "\n";
    }
    expectRewrites({label.c_str(), [&](RuleParser& p) { return p.disableRule("trojan-activity", c.sids); }, disabled},
                   before);
    // The disable above has already altered trojan-activity, so the lookup gets its own copy of
    // the original text.
    writeSignature("trojan-activity_modified", before);
    // at() throws for a missing key, so this also requires an entry for a sid that was not found,
    // with the value false.
    EXPECT_EQ(parser.isRuleExist("trojan-activity_modified", c.sids).at(*c.sids.begin()), !c.selected.empty())
        << label;
  }

  // Every rewrite that renders the line keeps its own sid.
  const std::string rendered = "tcp any any -> any any  (msg:\"ET L\"; sid:7003; content:\"sid:7004;\"; rev:";
  // The content option holds "sid:7004;", which a careless replacement would overwrite while
  // rendering. The last case keys setRule by 7004: nothing matches, the call succeeds and the line
  // isn't even rendered.
  const RewriteCase rewrites[] = {
      {"update", [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {7003}, "drop"); },
       "drop " + rendered + "2;)\n"},
      {"set with bump",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", {7003}, RULES_ACTION_REJECT, true); },
       "reject " + rendered + "2;)\n"},
      {"whole file", [](RuleParser& p) { return p.setRulesAction("trojan-activity", RULES_ACTION_PASS); },
       "pass " + rendered + "1;)\n"},
      {"action texts",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", std::map<int, std::string>{{7003, "drop"}}); },
       "drop " + rendered + "1;)\n"},
      {"setRule", [](RuleParser& p) { return p.setRule("trojan-activity", entry("7003", 2, RULES_ACTION_DROP, 5)); },
       "#drop " + rendered + "5;)\n"},
      {"setRule keyed by the content's text",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("7004", 1, RULES_ACTION_DROP, 5)); },
       later + "\n"},
  };
  for (const RewriteCase& c : rewrites) {
    expectRewrites(c, later + "\n");
  }
}

TEST_F(RuleRewriteTest, ActionChangesRewriteSelectedLines) {
  using Actions = std::map<int, std::string>;
  // The calls differ in two ways. updateRuleAction, and the set form with true, raise the rev by
  // one; the whole-file and map forms and the set form with false keep it. The whole-file and set
  // forms also keep a comment mark, whereas updateRuleAction and the map form remove it for a real
  // action such as "drop" or "alert".
  const RewriteCase cases[] = {
      {"update to drop raises rev",
       [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {1001}, "drop"); },
       fileWith(a("drop", 3), kB, kC)},
      {"update to disabled comments out",
       [](RuleParser& p) {
         // "disabled" becomes the action word itself, behind the mark. 1001 goes from rev 2 to 3
         // and 1002, commented already, from 1 to 2.
         return p.updateRuleAction("trojan-activity", {1001, 1002}, "disabled");
       },
       fileWith(a("#disabled", 3), b("#disabled", 2), kC)},
      {"update to alert uncomments",
       [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {1002}, "alert"); },
       fileWith(kA, b("alert", 2), kC)},
      {"update with unchange keeps state and word",
       [](RuleParser& p) {
         // Even "unchange" renders the line and raises its rev; just the action word and the mark
         // are kept.
         return p.updateRuleAction("trojan-activity", {1001, 1002}, "unchange");
       },
       fileWith(a("alert", 3), b("#alert", 2), kC)},
      {"whole file to drop skips noalert rules",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", RULES_ACTION_DROP); },
       fileWith(a("drop", 2), b("#drop", 1), kC)},
      {"set with bump",
       [](RuleParser& p) {
         // Rev 2 becomes 3 and rev 5 becomes 6. 1003 is rewritten here despite its noalert option,
         // unlike in the whole-file drop above.
         return p.setRulesAction("trojan-activity", {1001, 1003}, RULES_ACTION_REJECT, true);
       },
       fileWith(a("reject", 3), kB, c("reject", 6))},
      {"set without bump keeps commented",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", {1002}, RULES_ACTION_PASS, false); },
       fileWith(kA, b("#pass", 1), kC)},
      {"action texts by sid",
       [](RuleParser& p) {
         // Each sid gets its own action in one pass. 1003 keeps "drop" and rev 5 but is still
         // rendered, which shows in the second blank before its options.
         return p.setRulesAction("trojan-activity",
                                 Actions{{1001, "disabled"}, {1002, "drop"}, {1003, "unchange"}});
       },
       fileWith(a("#disabled", 2), b("drop", 1), c("drop", 5))},
      {"action texts, alert pass reject",
       [](RuleParser& p) {
         return p.setRulesAction("trojan-activity",
                                 Actions{{1001, "pass"}, {1002, "alert"}, {1003, "reject"}});
       },
       fileWith(a("pass", 2), b("alert", 1), c("reject", 5))},
  };
  for (const RewriteCase& c : cases) {
    expectRewrites(c);
  }
}

TEST_F(RuleRewriteTest, SetRuleReplacesLinesKeyedBySidText) {
  _rule_info addresses = entry("1001", 1, RULES_ACTION_DROP, 7);
  // Only the source is replaced: ip_dst is left unset, so the expected line still has
  // $EXTERNAL_NET from the file.
  addresses.ip_src = "[$HOME_NET,![10.0.0.2]]";
  // With the action left unchanged the line keeps its "drop", while both addresses and the rev
  // come from the entry.
  _rule_info both = entry("1003", 1, RULES_ACTION_UNCHANGE, 9);
  both.ip_src = "[any,![10.0.0.2]]";
  both.ip_dst = "[any,![9.0.0.1]]";
  const std::string bothLine =
      "drop udp [any,![10.0.0.2]] any -> [any,![9.0.0.1]] 53  (msg:\"ET C\"; flowbits:noalert; sid:1003; "
      "rev:9;)";
  // setRule takes the rev from the entry and doesn't add one: rev 4 on the entry gives rev 4 in
  // the line, whatever stood there before. An entry whose key matches no line is no error.
  const RewriteCase cases[] = {
      {"state 3 keeps commented",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("1002", 3, RULES_ACTION_DROP, 4)); },
       fileWith(kA, b("#drop", 4), kC)},
      {"state 3 keeps active",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("1001", 3, RULES_ACTION_DROP, 4)); },
       fileWith(a("drop", 4), kB, kC)},
      {"state 1 uncomments, unchange keeps the word",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("1002", 1, RULES_ACTION_UNCHANGE, 4)); },
       fileWith(kA, b("alert", 4), kC)},
      {"no rev on the entry keeps the line's",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("1001", 2, RULES_ACTION_ALERT, 0)); },
       fileWith(a("#alert", 2), kB, kC)},
      {"new source address", [addresses](RuleParser& p) { return p.setRule("trojan-activity", addresses); },
       fileWith("drop tcp [$HOME_NET,![10.0.0.2]] any -> $EXTERNAL_NET 80  (msg:\"ET A\"; flow:established; "
                "sid:1001; rev:7;)",
                kB, kC)},
      {"new addresses", [both](RuleParser& p) { return p.setRule("trojan-activity", both); },
       fileWith(kA, kB, bothLine)},
      {"key with leading zero selects nothing",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("01001", 1, RULES_ACTION_DROP, 4)); },
       kFile},
      {"later list entry wins",
       [](RuleParser& p) {
         // Two entries for one sid don't make two lines. The line ends up with "reject" and rev 5
         // from the second entry, so the order of the list matters.
         return p.setRule("trojan-activity", std::list<_rule_info>{entry("1001", 1, RULES_ACTION_DROP, 4),
                                                                   entry("1001", 1, RULES_ACTION_REJECT, 5)});
       },
       fileWith(a("reject", 5), kB, kC)},
  };
  for (const RewriteCase& c : cases) {
    expectRewrites(c);
  }
}

// setRule matches the sid's characters, unlike the calls that take int sids, for which 7006 finds
// sid:007006. Here "77" leaves the padded line alone and "0077" rewrites it with the zeros kept.
TEST_F(RuleRewriteTest, SetRuleComparesSidKeysAsText) {
  const std::string padded = "alert tcp any any -> any any (msg:\"ET P\"; sid:0077; rev:1;)";
  expectRewrites(
      {"padded line, plain key",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("77", 1, RULES_ACTION_DROP, 2)); },
       padded + "\n"},
      padded + "\n");
  expectRewrites(
      {"padded line, padded key",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("0077", 1, RULES_ACTION_DROP, 2)); },
       "drop tcp any any -> any any  (msg:\"ET P\"; sid:0077; rev:2;)\n"},
      padded + "\n");
}

TEST_F(RuleRewriteTest, BadRevAndHugeSidLinesStayAndTheRestIsRewritten) {
  // A rev that is no number can't be raised or rendered, so the line is passed over with a log
  // entry while the rest of the rewrite goes on.
  const std::string badRev = "alert tcp any any -> any any (msg:\"ET BAD\"; sid:2001; rev:x1;)";
  // The largest 32-bit int. It can't be raised, but the first case doesn't select it and the
  // whole-file form keeps the rev, so neither fails on it.
  const std::string maxRev = "alert tcp any any -> any any (msg:\"ET MAX\"; sid:2002; rev:2147483647;)";
  const std::string good = "alert tcp any any -> any any (msg:\"ET GOOD\"; sid:2003; rev:1;)";
  // Too large for an int, so no set of int sids can name it. Whole-file rewrites need no sid match
  // and still render it, digits unchanged.
  const std::string hugeSid = "alert tcp any any -> any any (msg:\"ET HUGE\"; sid:99999999999; rev:1;)";
  const std::string before = badRev + "\n" + maxRev + "\n" + good + "\n" + hugeSid + "\n";
  // Created before the first rewrite and checked right after it, so the count of one covers that
  // rewrite alone.
  LogCapture log;
  expectRewrites({"update",
                  [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {2001, 2003}, "drop"); },
                  badRev + "\n" + maxRev + "\n" +
                      "drop tcp any any -> any any  (msg:\"ET GOOD\"; sid:2003; rev:2;)\n" + hugeSid + "\n"},
                 before);
  EXPECT_EQ(log.count("invalid rev left unchanged"), 1u);
  expectRewrites(
      {"whole file", [](RuleParser& p) { return p.setRulesAction("trojan-activity", RULES_ACTION_PASS); },
       badRev + "\n" + "pass tcp any any -> any any  (msg:\"ET MAX\"; sid:2002; rev:2147483647;)\n" +
           "pass tcp any any -> any any  (msg:\"ET GOOD\"; sid:2003; rev:1;)\n" +
           "pass tcp any any -> any any  (msg:\"ET HUGE\"; sid:99999999999; rev:1;)\n"},
      before);
  expectRewrites({"huge sid is never selected",
                  [](RuleParser& p) {
                    // Values that a failed, wrapped or clamped conversion of 99999999999 could
                    // produce; none of them may select the line.
                    return p.deleteRule("trojan-activity", std::set<int>{-1, 0, 2147483647});
                  },
                  before},
                 before);
  // A usable rev on the entry doesn't rescue the line: its own rev must be readable before setRule
  // will render it.
  expectRewrites(
      {"setRule with entry rev keeps bad-rev line",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("2001", 1, RULES_ACTION_DROP, 3)); },
       before},
      before);
}

TEST_F(RuleRewriteTest, RewriteEndsWithLineEndAndKeepsUnparsableLines) {
  const std::string before = "garbage line\r\n" + kA;  // no line end after the last line
  // The file is written out again even when nothing is selected, and that is what adds the missing
  // line end. The carriage return of the unparsable first line is kept.
  expectRewrites({"last line without line end",
                  [](RuleParser& p) { return p.disableRule("trojan-activity", std::set<int>{}); },
                  "garbage line\r\n" + kA + "\n"},
                 before);
  // No line means no line end either: an empty file stays at zero bytes.
  expectRewrites({"empty file", [](RuleParser& p) { return p.deleteRule("trojan-activity", 1001); }, ""}, "");
}

// The mark may stand apart from the action word ("#  alert"): such a line,
// as the conversion writes it for a ruleset line with leading blanks, is
// rewritten like any other.
TEST_F(RuleRewriteTest, CommentMarkApartFromTheActionWordIsRewritten) {
  const std::string options = " tcp any any -> any 80 (msg:\"ET M\"; sid:3002; rev:1;)";
  const std::string rendered = " tcp any any -> any 80  (msg:\"ET M\"; sid:3002; rev:2;)\n";
  // The mark may have blanks before it, after it or both. Rendering drops them: "drop" leaves no
  // mark at all, and "unchange" writes "#alert" with the mark against the word.
  for (const std::string mark : {"#  ", "  # ", "# "}) {
    const std::string line = mark + "alert" + options + "\n";
    expectRewrites(
        {"update", [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {3002}, "drop"); },
         "drop" + rendered},
        line);
    expectRewrites(
        {"unchange", [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {3002}, "unchange"); },
         "#alert" + rendered},
        line);
  }
}

// A selected line that cannot be rewritten as asked (its rendering would
// not read back with the same header and sid, or its rev cannot be raised)
// fails the whole rewrite: false, code 117, the file as it was.
TEST_F(RuleRewriteTest, SelectedLineThatCannotBeRewrittenFailsTheRewrite) {
  // A rule that can be rewritten, placed ahead of the faulty one. By the time the fault is met
  // this line may already have been handled, so the comparison with `before` shows that no partial
  // result reaches the file.
  const std::string other = "alert tcp any any -> any any (msg:\"ET O\"; sid:3009; rev:1;)\n";
  // Without a blank the port and the options run together, so a rendering would not read back with
  // the same header.
  const std::string tight = "alert tcp any any -> any 80(msg:\"ET T\"; sid:3001; rev:1;)\n";
  const std::string tab = "alert\ttcp any any -> any 80 (msg:\"ET TAB\"; sid:3001; rev:1;)\n";
  const std::string maxRev = "alert tcp any any -> any 80 (msg:\"ET MAX\"; sid:3001; rev:2147483647;)\n";
  // The operations that render a line. Those taking sids or a map select both rules, the
  // whole-file form reaches both anyway, and setRule names just 3001.
  const std::map<std::string, Operation> renderingOperations{
      {"updateRuleAction", [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {3001, 3009}, "drop"); }},
      {"setRulesAction set",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", {3001, 3009}, RULES_ACTION_DROP, true); }},
      {"setRulesAction", [](RuleParser& p) { return p.setRulesAction("trojan-activity", RULES_ACTION_DROP); }},
      {"setRulesAction map",
       [](RuleParser& p) {
         return p.setRulesAction("trojan-activity", std::map<int, std::string>{{3001, "drop"}, {3009, "drop"}});
       }},
      {"setRule", [](RuleParser& p) { return p.setRule("trojan-activity", entry("3001", 1, RULES_ACTION_DROP, 4)); }},
  };
  const struct {
    const char* what;
    std::string line;
    bool bumpsOnly;  // only rewrites that raise the rev fail
  } lines[] = {{"no blank before the options", tight, false},
               {"tab in the header", tab, false},
               {"rev at its maximum", maxRev, true}};
  for (const auto& l : lines) {
    for (const auto& [what, operation] : renderingOperations) {
      // These two add one to the rev, which is impossible at 2147483647. The others keep the
      // line's rev or take 4 from the entry, so they are skipped for that line.
      const bool bumps = what == "updateRuleAction" || what == "setRulesAction set";
      if (l.bumpsOnly && !bumps) {
        continue;
      }
      const std::string before = other + l.line;
      writeSignature("trojan-activity", before);
      // Made anew for each round, so the message looked for below must come from this rewrite and
      // not from an earlier one.
      LogCapture log;
      RuleParser fresh;
      EXPECT_FALSE(operation(fresh)) << l.what << ", " << what;
      EXPECT_EQ(fresh.getError(), WEBAPI_ERR_IPS_GENERAL) << l.what << ", " << what;
      EXPECT_EQ(readSignature("trojan-activity"), before) << l.what << ", " << what;
      EXPECT_FALSE(temporaryLeft("trojan-activity")) << l.what << ", " << what;
      EXPECT_TRUE(log.contains("cannot be rewritten")) << l.what << ", " << what;
    }
    // Rewrites that do not render the line still work on it.
    expectRewrites({"disable", [](RuleParser& p) { return p.disableRule("trojan-activity", 3001); },
                    other + "#" + l.line},
                   other + l.line);
    // Deleting and disabling work on the raw text and need no new rev, so a line that can't be
    // rendered can still be removed or commented out.
    expectRewrites({"delete", [](RuleParser& p) { return p.deleteRule("trojan-activity", 3001); }, other},
                   other + l.line);
  }
}

TEST_F(RuleRewriteTest, IsRuleExistReportsEverySid) {
  writeSignature("trojan-activity_modified", kFile);
  // A commented rule counts as present (1002). The line ending in a carriage return (1004) and an
  // unknown sid (5) get an entry with false instead of being left out.
  const std::map<int, bool> expected{{1001, true}, {1002, true}, {1004, false}, {5, false}};
  EXPECT_EQ(parser.isRuleExist("trojan-activity_modified", {1001, 1002, 1004, 5}), expected);
  EXPECT_TRUE(parser.isRuleExist("trojan-activity_modified", {}).empty());

  LogCapture log;
  // An unreadable file is reported by exception, since a map of false values would look like a
  // normal answer. The parser's error code stays unset, as checked at the end.
  try {
    parser.isRuleExist("missing_modified", {1001});
    ADD_FAILURE() << "no exception";
  } catch (const IPSSystemException& e) {
    EXPECT_STREQ(e.what(), "Failed to open rule file");
  }
  EXPECT_TRUE(log.contains("Failed to open rule ["));
  EXPECT_FALSE(parser.isError());
}

// ---- Failures -----------------------------------------------------------------

std::map<std::string, Operation> everyRewrite() {
  return {
      {"setRule",
       [](RuleParser& p) { return p.setRule("trojan-activity", entry("1001", 1, RULES_ACTION_DROP, 4)); }},
      {"setRulesAction",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", RULES_ACTION_DROP); }},
      {"setRulesAction set",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", {1001}, RULES_ACTION_DROP, true); }},
      {"setRulesAction map",
       [](RuleParser& p) {
         return p.setRulesAction("trojan-activity", std::map<int, std::string>{{1001, "drop"}});
       }},
      {"updateRuleAction",
       [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {1001}, "drop"); }},
      {"deleteRule", [](RuleParser& p) { return p.deleteRule("trojan-activity", 1001); }},
      {"disableRule", [](RuleParser& p) { return p.disableRule("trojan-activity", 1001); }},
  };
}

class RuleRewriteFailureTest : public RuleRewriteTest {
 protected:
  // Runs every rewrite on the fixture file with `prepare` applied first and
  // expects a failure with code 117 that leaves the file as it was and no
  // temporary file.
  void expectEveryRewriteFails(
      const std::function<void()>& prepare, const std::string& logged,
      const std::function<void()>& cleanup = [] {}) {
    for (const auto& [what, operation] : everyRewrite()) {
      // Written before prepare() runs, because the injected fault could hit this write as well; a
      // 64-byte limit, for instance, would cut the fixture file.
      writeSignature("trojan-activity", kFile);
      prepare();
      LogCapture log;
      RuleParser fresh;
      EXPECT_FALSE(operation(fresh)) << what;
      // Runs before the checks and before the next round writes its file. The expectation above is
      // non-fatal, so a rewrite that wrongly succeeds doesn't skip it.
      cleanup();
      EXPECT_EQ(fresh.getError(), WEBAPI_ERR_IPS_GENERAL) << what;
      EXPECT_EQ(readSignature("trojan-activity"), kFile) << what;
      EXPECT_FALSE(temporaryLeft("trojan-activity")) << what;
      EXPECT_TRUE(log.contains(logged)) << what;
      // Clears an injected failure that the operation didn't use up, which would otherwise strike
      // in the next round.
      platform::resetFailures();
    }
  }
};

TEST_F(RuleRewriteFailureTest, MissingTargetFails) {
  // No file is written first: a rewrite needs an existing target and must not create one, not even
  // an empty one.
  for (const auto& [what, operation] : everyRewrite()) {
    RuleParser fresh;
    EXPECT_FALSE(operation(fresh)) << what;
    EXPECT_EQ(fresh.getError(), WEBAPI_ERR_IPS_GENERAL) << what;
    EXPECT_FALSE(temporaryLeft("trojan-activity")) << what;
    EXPECT_FALSE(root.exists(signatureFile("trojan-activity"))) << what;
  }
}

TEST_F(RuleRewriteFailureTest, MoveThatDoesNotStartFails) {
  expectEveryRewriteFails([] { platform::failCall("KLIBCExec"); }, "Failed to move file [");
}

TEST_F(RuleRewriteFailureTest, MoveThatExitsNonZeroFails) {
  // Here the move program does start and then reports failure, so its exit status has to be
  // checked, not just whether it could be launched.
  root.installProgram("/bin/mv", "exit 1");
  expectEveryRewriteFails([] {}, "Failed to move file [");
  // Shows that the failures came from the program's exit status and not from a step before it.
  EXPECT_FALSE(root.programRuns().empty());
}

TEST_F(RuleRewriteFailureTest, MoveRunsWithTemporaryAndTargetPaths) {
  writeSignature("trojan-activity", kFile);
  ASSERT_TRUE(parser.deleteRule("trojan-activity", 1001));
  const std::string target = root.path(signatureFile("trojan-activity"));
  // Fatal, because front() on an empty list is undefined. It also fixes the number of moves at one
  // per rewrite.
  ASSERT_EQ(root.programRuns().size(), 1u);
  // A recorded run is the program and its arguments joined by tabs: first the temporary file, then
  // the target. Both lie in the same directory.
  EXPECT_EQ(root.programRuns().front(), "/bin/mv\t" + target + ".tmp\t" + target);
}

using kivozeb::test::FileSizeLimit;

TEST_F(RuleRewriteFailureTest, WriteFailureFails) {
  // The limit below only bites if the text is longer than 64 bytes, so this guards against a
  // later, shorter fixture.
  ASSERT_GT(kFile.size(), 64u);
  // Held outside the lambdas so that one can start the limit and the other end it. Were it still
  // in force in the next round, writing the fixture file would fail.
  std::unique_ptr<FileSizeLimit> limit;
  expectEveryRewriteFails([&limit] { limit = std::make_unique<FileSizeLimit>(64); },
                          "Failed to write rule file [", [&limit] { limit.reset(); });
}

// A stale file or a planted link at the temporary name is removed and the
// temporary file made afresh: what a link points to is never written.
TEST_F(RuleRewriteTest, PlantedTemporaryLinkIsNeverWritten) {
  const std::string victim = "/var/packages/Ormsgard/etc/victim";
  const std::string temporary = root.path(signatureFile("trojan-activity") + ".tmp");
  // Each entry puts something at the temporary name and returns 0 on success, like symlink() and
  // link().
  const std::map<std::string, std::function<int()>> plants{
      {"symlink", [&] { return symlink(root.path(victim).c_str(), temporary.c_str()); }},
      {"hard link", [&] { return link(root.path(victim).c_str(), temporary.c_str()); }},
      {"stale file", [&] {
         root.writeFile(signatureFile("trojan-activity") + ".tmp", "stale\n");
         return 0;
       }}};
  for (const auto& [plant, make] : plants) {
    for (const auto& [what, operation] : everyRewrite()) {
      root.writeFile(victim, "precious\n");
      writeSignature("trojan-activity", kFile);
      // symlink() and link() fail if the name is taken, so this also catches a temporary file left
      // by the round before.
      ASSERT_EQ(make(), 0) << plant;
      RuleParser fresh;
      EXPECT_TRUE(operation(fresh)) << plant << ", " << what;
      EXPECT_NE(readSignature("trojan-activity"), kFile) << plant << ", " << what;
      EXPECT_EQ(root.readFile(victim), "precious\n") << plant << ", " << what;
      EXPECT_FALSE(temporaryLeft("trojan-activity")) << plant << ", " << what;
      struct stat info;
      // lstat() doesn't follow links, so a symlink moved into place would show up as one and fail
      // the check for a regular file.
      ASSERT_EQ(lstat(root.path(signatureFile("trojan-activity")).c_str(), &info), 0);
      // A link count of one rules out the planted hard link: had that inode been moved to the
      // target name, it would still share its data with the victim and count two.
      EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_nlink == 1) << plant << ", " << what;
    }
  }
}

TEST_F(RuleRewriteFailureTest, BadActionIsRefusedBeforeAnyFileIsTouched) {
  _rule_info noAction = entry("1001", 1, RULES_ACTION_NONE, 2);
  // Covers the text and the enum forms. The case with an empty sid set shows that the action is
  // checked even when no line could be selected.
  const std::map<std::string, Operation> refused{
      {"updateRuleAction",
       [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {1001}, "block"); }},
      {"updateRuleAction empty", [](RuleParser& p) { return p.updateRuleAction("trojan-activity", {}, ""); }},
      {"setRulesAction",
       [](RuleParser& p) { return p.setRulesAction("trojan-activity", RULES_ACTION_NONE); }},
      {"setRulesAction set",
       [](RuleParser& p) {
         return p.setRulesAction("trojan-activity", {1001}, KIVO::IPS::RULES_ACTION(7), true);
       }},
      {"setRulesAction map",
       [](RuleParser& p) {
         // Action texts are case-sensitive, so "Drop" is refused. The valid entry for 1001 isn't
         // applied either: the whole map is checked before any rewriting starts.
         return p.setRulesAction("trojan-activity",
                                 std::map<int, std::string>{{1001, "drop"}, {1002, "Drop"}});
       }},
      {"setRule", [noAction](RuleParser& p) { return p.setRule("trojan-activity", noAction); }},
  };
  for (const auto& [what, operation] : refused) {
    writeSignature("trojan-activity", kFile);
    RuleParser fresh;
    try {
      operation(fresh);
      ADD_FAILURE() << what << ": no exception";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), "Bad action for signature") << what;
    }
    EXPECT_EQ(readSignature("trojan-activity"), kFile) << what;
    EXPECT_FALSE(temporaryLeft("trojan-activity")) << what;
    // No move was started in any round so far, so the refusal comes ahead of the rewrite itself
    // and not from undoing one.
    EXPECT_TRUE(root.programRuns().empty()) << what;
  }
}

// ---- Appending ----------------------------------------------------------------

_rule_info copyOf(const std::string& raw, const std::string& sid, int rev) {
  // The rendered copy takes its action, addresses, ports, sid and rev from the fields, and the
  // remaining options from the raw text. A copy of kA with sid 4000000 and rev 1 thus starts with
  // "drop" and shows neither 1001 nor rev 2.
  _rule_info rule = entry(sid, 1, RULES_ACTION_DROP, rev);
  rule.ip_proto = "tcp";
  rule.ip_src = "[$HOME_NET,![10.0.0.2]]";
  rule.port_src = "any";
  rule.ip_dst = "$EXTERNAL_NET";
  rule.port_dst = "80";
  rule.raw_rule = raw;
  return rule;
}

TEST_F(RuleRewriteTest, AddRuleAppendsRenderedLines) {
  writeSignature("trojan-activity_modified", kA + "\n");
  ASSERT_TRUE(parser.addRule("trojan-activity_modified", copyOf(kA, "4000000", 1)));
  ASSERT_TRUE(parser.addRule("trojan-activity_modified",
                             std::list<_rule_info>{copyOf(kA, "4000001", 1), copyOf(kA, "4000002", 2)}));
  // An empty list is a success that appends nothing; the exact text compared below would show a
  // stray blank line.
  ASSERT_TRUE(parser.addRule("trojan-activity_modified", std::list<_rule_info>{}));
  const std::string line =
      "drop tcp [$HOME_NET,![10.0.0.2]] any -> $EXTERNAL_NET 80  (msg:\"ET A\"; flow:established; sid:";
  EXPECT_EQ(
      readSignature("trojan-activity_modified"),
      kA + "\n" + line + "4000000; rev:1;)\n" + line + "4000001; rev:1;)\n" + line + "4000002; rev:2;)\n");
  expectNewLinesParse(kA, readSignature("trojan-activity_modified"));

  // Appending creates a file that doesn't exist yet, unlike the rewrites, which fail on a missing
  // target.
  ASSERT_TRUE(parser.addRule("new_addition", copyOf(kA, "4000003", 1)));
  EXPECT_EQ(readSignature("new_addition"), line + "4000003; rev:1;)\n");
  EXPECT_FALSE(parser.isError());
}

TEST_F(RuleRewriteTest, AddRuleRefusesLinesThatWouldNotReadBack) {
  const _rule_info good = copyOf(kA, "4000000", 1);
  // Length of the unpadded rendering, from which withLength works out its padding. It holds for
  // the padded records too, since 4000000 and 4000001 have the same number of digits.
  const size_t baseLength = parser.getModifiedRawRule(good).size();
  auto withLength = [&](size_t length) {
    std::string raw = kA;
    // `length` must be at least baseLength: both are unsigned, so a smaller value would wrap to a
    // huge padding.
    raw.replace(raw.find("ET A"), 4, "ET A" + std::string(length - baseLength, 'x'));
    _rule_info rule = copyOf(raw, "4000001", 1);
    EXPECT_EQ(parser.getModifiedRawRule(rule).size(), length);
    return rule;
  };
  _rule_info noAction = good;
  noAction.action = RULES_ACTION_NONE;
  _rule_info lineEnd = good;
  // Rendered as it stands, this line end would split one record over two lines of the file.
  lineEnd.ip_dst = "$EXTERNAL_NET\n";
  _rule_info tight = good;
  tight.raw_rule = "alert tcp a b -> c d(msg:\"ET A\"; sid:1; rev:1;)";
  // The copy's sid is its sid option's, whatever sid text a content holds.
  const _rule_info contentSid =
      copyOf("alert tcp a b -> c d (msg:\"ET A\"; sid:7003; content:\"sid:7004;\"; rev:1;)", "4000001", 1);

  const struct {
    const char* what;
    _rule_info rule;
    bool accepted;
  } cases[] = {
      {"512 characters", withLength(512), true}, {"3000 characters", withLength(3000), true},
      {"unknown action", noAction, false},       {"line end in a field", lineEnd, false},
      {"rendering loses the msg", tight, false},  {"content holding sid text", contentSid, true},
  };
  for (const auto& c : cases) {
    writeSignature("trojan-activity_modified", kA + "\n");
    LogCapture log;
    // In a list after a good record: a refused record means nothing is appended.
    EXPECT_EQ(parser.addRule("trojan-activity_modified", std::list<_rule_info>{good, c.rule}), c.accepted)
        << c.what;
    const std::string after = readSignature("trojan-activity_modified");
    if (c.accepted) {
      // Three lines are the original, the good record and the record of the case, in that order.
      EXPECT_EQ(kivozeb::test::linesOf(after).size(), 3u) << c.what;
      EXPECT_EQ(kivozeb::test::linesOf(after).back(), parser.getModifiedRawRule(c.rule)) << c.what;
    } else {
      EXPECT_EQ(after, kA + "\n") << c.what;
      EXPECT_TRUE(log.contains("Failed to add rule line [")) << c.what;
    }
  }
  // The name would lead out of the rule directory. It is refused with a plain false, with no
  // exception and no error code.
  EXPECT_FALSE(parser.addRule("../etc/x", good));
  EXPECT_FALSE(parser.isError()) << "appending sets no error code";
}

TEST_F(RuleRewriteTest, AddRuleStopsAtTheFirstFailedAppend) {
  writeSignature("trojan-activity_modified", kA + "\n");
  // Fails the first append. The log count of one below shows that the second record wasn't tried
  // after it.
  platform::failCall("KLIBCFileAddLine");
  LogCapture log;
  EXPECT_FALSE(parser.addRule("trojan-activity_modified",
                              std::list<_rule_info>{copyOf(kA, "4000000", 1), copyOf(kA, "4000001", 1)}));
  EXPECT_EQ(readSignature("trojan-activity_modified"), kA + "\n");
  EXPECT_EQ(log.count("Failed to add rule line ["), 1u);
  // Injected again because a failure is used up by the call it hits; the last append succeeds
  // without any reset.
  platform::failCall("KLIBCFileAddLine");
  EXPECT_FALSE(parser.addRule("trojan-activity_modified", copyOf(kA, "4000000", 1)));
  EXPECT_FALSE(parser.isError());
  EXPECT_TRUE(parser.addRule("trojan-activity_modified", copyOf(kA, "4000000", 1)));
}

// An append that runs out of room leaves no cut line: the file is cut back
// to what it held, the failure is reported, and the next append starts on a
// line of its own.
TEST_F(RuleRewriteTest, AppendThatRunsOutOfRoomLeavesTheFileWhole) {
  const std::string before = kA + "\n";
  const _rule_info copy = copyOf(kA, "4000000", 1);
  const std::string line = parser.getModifiedRawRule(copy) + "\n";
  // From no room at all to everything but the final line end. That last case matters most: the
  // text looks complete, yet the next append would run on in the same line.
  for (const size_t room : {size_t{0}, size_t{1}, line.size() / 2, line.size() - 1}) {
    writeSignature("trojan-activity_modified", before);
    {
      // Confined to this block, so the limit is lifted before the file is read back and the append
      // is tried again.
      FileSizeLimit limit(before.size() + room);
      LogCapture log;
      EXPECT_FALSE(parser.addRule("trojan-activity_modified", copy)) << room;
      EXPECT_TRUE(log.contains("Failed to add rule line [")) << room;
    }
    EXPECT_EQ(readSignature("trojan-activity_modified"), before) << room;
    ASSERT_TRUE(parser.addRule("trojan-activity_modified", copy)) << room;
    EXPECT_EQ(readSignature("trojan-activity_modified"), before + line) << room;
  }
  // In a list, the lines appended before the one that ran out of room stay.
  writeSignature("trojan-activity_modified", before);
  {
    // Room for the first line and five bytes of the second. Just the cut second line is taken
    // back; records are appended one by one and a finished one isn't undone.
    FileSizeLimit limit(before.size() + line.size() + 5);
    EXPECT_FALSE(parser.addRule("trojan-activity_modified", std::list<_rule_info>{copy, copy}));
  }
  EXPECT_EQ(readSignature("trojan-activity_modified"), before + line);
}

// The companion file is never reached through a link planted at its name.
TEST_F(RuleRewriteTest, AppendDoesNotFollowASymlink) {
  const std::string victim = "/var/packages/Ormsgard/etc/victim";
  root.writeFile(victim, "precious\n");
  ASSERT_EQ(symlink(root.path(victim).c_str(), root.path(signatureFile("trojan-activity_filter")).c_str()), 0);
  LogCapture log;
  // A link at the target name makes the append fail, whereas one at the temporary name of a
  // rewrite is removed and the work goes on.
  EXPECT_FALSE(parser.addRule("trojan-activity_filter", copyOf(kA, "4000000", 1)));
  EXPECT_EQ(root.readFile(victim), "precious\n");
  EXPECT_TRUE(log.contains("Failed to add rule line ["));
}

}  // namespace
