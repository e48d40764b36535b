// libFuzzer target for the rule-line grammar, the option extractors and the
// serializer. Each input is read as one rule line (up to its first line end).
//
// The rule-line matcher is compared with the two patterns themselves on the
// whole input, line ends included: same answer and same groups for both
// grammars, and the matcher never runs the pattern; any difference aborts,
// except where the pattern's search stopped at the library's match limit
// (then it reports no match without having searched the line through).
//
// Besides finding crashes, it checks that the serializer and the extractors
// agree:
// - for a line whose header is written plainly (seven tokens, single blanks,
//   then " ("), the classtype and references read from the rendered line are
//   those of the original line, and its rev is the one rendered (0 when the
//   line has no rev option);
// - when, in addition, its options are well formed (msg first, one numeric
//   sid, each option "name;" or "name:value;" with a plain value or one
//   quoted text, no escapes), the rendered line matches the rule-line
//   pattern again with the same header fields, msg and sid.
// On malformed option text the pattern and the option reader may see a msg
// or a sid in different places, and no such promise is made; the rewriter
// writes a replacement only when it reads back with the same sid.

#include <pcre.h>
#include <pcrecpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ruleset/rule_line_matcher.h"
#include "ruleset/rule_parser.h"
#include "utils/ips_exception.h"
#include "utils/rule_info.h"
#include "utils/signature_utils.h"

namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::Utils::RuleParser;
using KIVO::IPS::Utils::SignatureUtils;

constexpr int kRenderedRev = 7;

struct Groups {
  std::string mark, action, proto, src, sport, dst, dport, msg, sid;
};

bool matchLine(const std::string& line, Groups& g) {
  static const pcrecpp::RE pattern(RuleParser::kRuleLinePattern);
  return pattern.FullMatch(line, &g.mark, &g.action, &g.proto, &g.src, &g.sport, &g.dst, &g.dport, &g.msg,
                           &g.sid);
}

void check(bool condition, const char* what, const std::string& line, const std::string& rendered) {
  if (condition) {
    return;
  }
  std::fprintf(stderr, "violated: %s\nline:     [%s]\nrendered: [%s]\n", what, line.c_str(),
               rendered.c_str());
  std::abort();
}

// The header is "[#]action proto src sport dir dst dport (" with single
// blanks, and its tokens are the pattern's groups.
bool hasPlainHeader(const std::string& line, const Groups& g) {
  const size_t open = line.find(" (");
  if (open == std::string::npos) {
    return false;
  }
  const std::string header = line.substr(0, open);
  if (header.find_first_of("\t\r\n\v\f(") != std::string::npos || header.find("  ") != std::string::npos ||
      header.empty() || header[0] == ' ') {
    return false;
  }
  std::istringstream in(header);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) {
    tokens.push_back(token);
  }
  return tokens.size() == 7 && tokens[0] == g.mark + g.action && tokens[1] == g.proto && tokens[2] == g.src &&
         tokens[3] == g.sport && tokens[5] == g.dst && tokens[6] == g.dport;
}

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

bool mentionsMsgOrSid(const std::string& text) {
  return text.find("sid:") != std::string::npos || text.find("msg:") != std::string::npos;
}

// "(msg:"text";" then " name;" or " name:value;" options and ")": values are
// plain (no quote, ";", backslash or parenthesis) or one quoted text after an
// optional "!" (no quote, ";" or backslash inside). There is one msg and one
// sid option, the sid a number, and the texts "msg:" and "sid:" appear
// nowhere else: elsewhere the pattern could take them for the msg or the sid
// while the options say otherwise.
bool hasWellFormedOptions(const std::string& line) {
  const std::string rest = line.substr(line.find(" (") + 2);
  if (rest.compare(0, 5, "msg:\"") != 0) {
    return false;
  }
  const size_t msgEnd = rest.find('"', 5);
  if (msgEnd == std::string::npos || msgEnd == 5 || rest.find_first_of(";\\", 5) < msgEnd ||
      rest.compare(msgEnd, 2, "\";") != 0) {
    return false;
  }
  size_t i = msgEnd + 2;
  int sids = 0;
  while (i < rest.size() && rest[i] == ' ') {
    const size_t nameStart = ++i;
    while (i < rest.size() && isNameChar(rest[i])) {
      ++i;
    }
    if (i == nameStart || i >= rest.size() || (rest[i] != ':' && rest[i] != ';')) {
      return false;
    }
    const std::string name = rest.substr(nameStart, i - nameStart);
    const size_t valueStart = i + 1;
    if (rest[i] == ':') {
      ++i;
      if (i < rest.size() && rest[i] == '!') {
        ++i;
      }
      if (i < rest.size() && rest[i] == '"') {
        const size_t close = rest.find('"', i + 1);
        if (close == std::string::npos || rest.find_first_of(";\\", i + 1) < close) {
          return false;
        }
        i = close + 1;
      } else {
        while (i < rest.size() && std::strchr("\";\\()", rest[i]) == nullptr) {
          ++i;
        }
      }
    }
    if (i >= rest.size() || rest[i] != ';') {
      return false;
    }
    const std::string value = valueStart <= i ? rest.substr(valueStart, i - valueStart) : std::string();
    if (mentionsMsgOrSid(value) || name == "msg" || (name != "sid" && mentionsMsgOrSid(name + ":"))) {
      return false;
    }
    if (name == "sid") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      ++sids;
    }
    ++i;
  }
  return sids == 1 && i + 1 == rest.size() && rest[i] == ')';
}

// The line's rev: -1 when it has a rev option that is not a valid number.
int revOf(const RuleParser& parser, const std::string& line) {
  try {
    return parser.getRevValue(line);
  } catch (const IPSParamException&) {
    return -1;
  }
}

bool sameGroups(const KIVO::IPS::Utils::RuleLineGroups& a, const KIVO::IPS::Utils::RuleLineGroups& b) {
  return a.mark == b.mark && a.action == b.action && a.proto == b.proto && a.src == b.src && a.sport == b.sport &&
         a.dst == b.dst && a.dport == b.dport && a.msg == b.msg && a.sid == b.sid && a.severity == b.severity;
}

// True when the pattern's search of `text` stops at the library's match
// limit: the pattern compiled and run as pcrecpp runs a full match, with the
// library's own limits, keeping its return code.
bool patternGivesUp(KIVO::IPS::Utils::RuleGrammar grammar, const std::string& text) {
  static pcre* const patterns[2] = {
      [] {
        const char* error = nullptr;
        int offset = 0;
        return pcre_compile(("(?:" + std::string(RuleParser::kRuleLinePattern) + ")\\z").c_str(), 0, &error,
                            &offset, nullptr);
      }(),
      [] {
        const char* error = nullptr;
        int offset = 0;
        return pcre_compile(("(?:" + std::string(RuleParser::kRulesetLinePattern) + ")\\z").c_str(), 0, &error,
                            &offset, nullptr);
      }()};
  pcre* const pattern = patterns[grammar == KIVO::IPS::Utils::RuleGrammar::kRule ? 0 : 1];
  int vector[33];
  return pcre_exec(pattern, nullptr, text.data(), static_cast<int>(text.size()), 0, PCRE_ANCHORED, vector, 33) ==
         PCRE_ERROR_MATCHLIMIT;
}

// The matcher against the pattern on `text`, for both grammars.
void compareMatchers(const std::string& text) {
  using KIVO::IPS::Utils::RuleGrammar;
  using KIVO::IPS::Utils::RuleLineGroups;
  for (RuleGrammar grammar : {RuleGrammar::kRule, RuleGrammar::kRuleset}) {
    RuleLineGroups byPattern;
    RuleLineGroups fast;
    const bool matched = KIVO::IPS::Utils::matchRuleLineByPattern(grammar, text, byPattern);
    const auto runs = KIVO::IPS::Utils::ruleLinePatternRuns();
    const bool fastMatched = KIVO::IPS::Utils::matchRuleLine(grammar, text, fast);
    const char* what = grammar == RuleGrammar::kRule ? "matcher and rule-line pattern agree"
                                                     : "matcher and ruleset-line pattern agree";
    check(KIVO::IPS::Utils::ruleLinePatternRuns() == runs, "matcher does not run the pattern", text, "");
    if (fastMatched && !matched && patternGivesUp(grammar, text)) {
      continue;
    }
    check(fastMatched == matched && (!matched || sameGroups(fast, byPattern)), what, text, "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  std::string line(reinterpret_cast<const char*>(data), size);
  compareMatchers(line);
  line = line.substr(0, line.find('\n'));

  RuleParser parser;
  std::string classtype;
  std::vector<std::string> references;
  parser.getClassTypeValue(line, classtype);
  parser.getReferenceValue(line, references);
  const int rev = revOf(parser, line);

  // Any text renders without fault, whatever the record says.
  _rule_info loose;
  loose.state = static_cast<int>(size % 4);
  loose.action = static_cast<KIVO::IPS::RULES_ACTION>(size % 8);
  loose.raw_rule = line;
  loose.sid = "4000000";
  loose.rev = static_cast<int>(size) - 2;
  (void)parser.getModifiedRawRule(loose);

  Groups g;
  if (!matchLine(line, g)) {
    return 0;
  }
  _rule_info rule;
  rule.state = g.mark == "#" ? 2 : 1;
  rule.action = SignatureUtils::getRuleAction(g.action);
  rule.ip_proto = g.proto;
  rule.ip_src = g.src;
  rule.port_src = g.sport;
  rule.ip_dst = g.dst;
  rule.port_dst = g.dport;
  rule.msg = g.msg;
  rule.sid = g.sid;
  rule.raw_rule = line;
  rule.rev = kRenderedRev;
  const std::string rendered = parser.getModifiedRawRule(rule);
  if (!hasPlainHeader(line, g)) {
    return 0;
  }

  std::string classtypeBack;
  std::vector<std::string> referencesBack;
  parser.getClassTypeValue(rendered, classtypeBack);
  parser.getReferenceValue(rendered, referencesBack);
  check(classtypeBack == classtype, "classtype read back", line, rendered);
  check(referencesBack == references, "references read back", line, rendered);
  const int revBack = revOf(parser, rendered);
  check(rev == 0 ? (revBack == 0 || revBack == kRenderedRev) : revBack == kRenderedRev, "rev read back", line,
        rendered);

  if (!hasWellFormedOptions(line)) {
    return 0;
  }
  Groups back;
  check(matchLine(rendered, back), "rendered line matches", line, rendered);
  check(back.mark == (g.mark == "#" ? "#" : "") && back.action == g.action && back.proto == g.proto &&
            back.src == g.src && back.sport == g.sport && back.dst == g.dst && back.dport == g.dport,
        "header fields read back", line, rendered);
  check(back.msg == g.msg && back.sid == g.sid, "msg and sid read back", line, rendered);
  return 0;
}
