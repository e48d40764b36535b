#include "ruleset/rule_line_matcher.h"

#include <pcrecpp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ruleset/rule_parser.h"

namespace KIVO::IPS::Utils {

namespace {

// ---- The patterns ------------------------------------------------------------

const pcrecpp::RE& patternOf(RuleGrammar grammar) {
  static const pcrecpp::RE rule(RuleParser::kRuleLinePattern);
  static const pcrecpp::RE ruleset(RuleParser::kRulesetLinePattern);
  return grammar == RuleGrammar::kRuleset ? ruleset : rule;
}

std::string_view viewOf(const pcrecpp::StringPiece& piece) {
  return std::string_view(piece.data(), static_cast<size_t>(piece.size()));
}

// ---- The walk ------------------------------------------------------------------
//
// The pattern, element by element, with how its backtracking tries each one
// (greedy repetitions longest first, alternatives left to right, "?" with
// the character first):
//
//   ^\s*(#?)\s*(alert|drop|...)  the blanks, an optional "#", blanks, one of
//                                six words (no word is a prefix of another)
//   \s*(\w+)                     the protocol: the whole word run, then
//                                shorter
//   \s*ADDRESS \s*PORT           source (group 4, 5), see below
//   \s*(?:<>|->)                 the direction
//   \s*ADDRESS \s*PORT           destination (group 6, 7)
//   \s*\(                        the options block opens
//   .*\s*msg:\s*"([^"]+)"\s*;    "msg:" occurrences from the last one back
//   .*\s*sid:\s*(\d+)\s*;        "sid:" occurrences from the last one back
//   .*\)  (end of text)          the text ends with ")"
//   or, ruleset grammar:
//   .*\s*signature_severity\s*([^,]+)\s*,.*\)
//
// A "\s*" whose next element cannot start with a blank takes every blank:
// giving one back would leave a blank where that element must start. That
// holds for every "\s*" here except the one before "([^,]+)", handled where
// it stands. ".*\s*LITERAL" tries the positions of LITERAL from the last one
// back (positions where LITERAL does not stand fail at once, and each
// position is tried the first time in falling order), so only the
// LITERAL's occurrences are visited. Everything after a literal depends only
// on where it stands, so the first position whose rest matches is the
// pattern's choice.
//
// ADDRESS, in order: \!?\$?[\w]+ (the word run, then shorter),
// \!?(?:\d{1,3}\.){3}(?:\d{1,3}) (the last part 3, 2, 1 digits),
// the same with \/(?:\d+) (the prefix run, then shorter), \!?\[.*\] (the
// "]" positions from the last one back). PORT: \!?:?\$?[\w]+:?[\w]* (see
// walkPort), then \!?\[.*\]. An optional "!", ":" or "$" that stands there
// is always taken: without it the next element would face that character,
// which it cannot match.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_'; }

constexpr std::string_view kActions[] = {"alert", "drop", "pass", "reject", "disabled", "unchange"};
constexpr std::string_view kSeverity = "signature_severity";

class Walk {
 public:
  Walk(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups)
      : grammar_(grammar), s_(line), n_(line.size()), g_(groups) {}

  RuleLineVerdict run() {
    if (n_ == 0 || s_.back() != ')') {
      return RuleLineVerdict::kNoMatch;
    }
    if (s_.find('\n') != std::string_view::npos) {
      return RuleLineVerdict::kUndecided;
    }
    findAll("msg:", msgAt_);
    findAll("sid:", sidAt_);
    if (grammar_ == RuleGrammar::kRuleset) {
      findAll(kSeverity, severityAt_);
    }
    if (msgAt_.empty() || sidAt_.empty() || (grammar_ == RuleGrammar::kRuleset && severityAt_.empty())) {
      return RuleLineVerdict::kNoMatch;
    }
    const bool matched = walkStart();
    if (gaveUp_) {
      return RuleLineVerdict::kUndecided;
    }
    return matched ? RuleLineVerdict::kMatch : RuleLineVerdict::kNoMatch;
  }

 private:
  enum class Side { kSource, kDestination };

  // What follows a position depends on nothing but the position, so a part
  // of the walk that failed from a position fails again from it: the
  // pattern would retry it, the walk remembers.
  enum Stage { kSourceAddress, kSourcePort, kDestinationAddress, kDestinationPort, kMsg, kStages };
  template <typename Try>
  bool remembered(Stage stage, size_t i, Try attempt) {
    const size_t slot = static_cast<size_t>(stage) * (n_ + 1) + i;
    if (!failed_.empty() && failed_[slot] != 0) {
      charge(failed_[slot] - 1);
      return false;
    }
    const uint64_t before = spent_;
    const bool matched = attempt();
    if (!matched && !gaveUp_) {
      if (failed_.empty()) {
        failed_.assign(kStages * (n_ + 1), 0);
      }
      failed_[slot] = spent_ - before + 1;
    }
    return matched;
  }

  char at(size_t i) const { return i < n_ ? s_[i] : '\0'; }
  bool isAt(size_t i, char c) const { return i < n_ && s_[i] == c; }

  size_t skipSpace(size_t i) const {
    while (i < n_ && isSpace(s_[i])) {
      ++i;
    }
    return i;
  }
  size_t run(size_t i, bool (*in)(char)) const {
    size_t j = i;
    while (j < n_ && in(s_[j])) {
      ++j;
    }
    return j - i;
  }
  std::string_view span(size_t from, size_t to) const { return s_.substr(from, to - from); }

  void findAll(std::string_view literal, std::vector<size_t>& out) const {
    for (size_t i = s_.find(literal); i != std::string_view::npos; i = s_.find(literal, i + 1)) {
      out.push_back(i);
    }
  }

  // The walk keeps count of what the pattern would spend on the same search:
  // a unit per try of a header element, a pass over the line per ".*"
  // search, and for a part of the walk skipped because it failed before, what
  // it cost then (the pattern does not remember). Past the budget, a few
  // million steps of the pattern and well below its backtracking limit, the
  // walk gives up and leaves the line to the pattern.
  static constexpr uint64_t kBudget = 1000000;

  bool charge(uint64_t units) {
    if (gaveUp_) {
      return false;
    }
    spent_ += units;
    if (spent_ > kBudget) {
      gaveUp_ = true;
      return false;
    }
    return true;
  }
  bool step() { return charge(1); }
  bool scan() { return charge(n_ + 1); }

  bool walkStart() {
    size_t i = skipSpace(0);
    g_.mark = s_.substr(i, 0);
    if (isAt(i, '#')) {
      g_.mark = s_.substr(i, 1);
      i = skipSpace(i + 1);
    }
    for (std::string_view action : kActions) {
      if (s_.compare(i, action.size(), action) == 0) {
        g_.action = s_.substr(i, action.size());
        return walkProtocol(skipSpace(i + action.size()));
      }
    }
    return false;
  }

  bool walkProtocol(size_t i) {
    for (size_t length = run(i, isWord); length > 0; --length) {
      if (!step()) {
        return false;
      }
      g_.proto = s_.substr(i, length);
      if (walkAddress(skipSpace(i + length), Side::kSource)) {
        return true;
      }
    }
    return false;
  }

  // The rest of the line after an address group ending at `end`.
  bool afterAddress(size_t start, size_t end, Side side) {
    if (!step()) {
      return false;
    }
    (side == Side::kSource ? g_.src : g_.dst) = span(start, end);
    return walkPort(skipSpace(end), side);
  }

  // The rest of the line after a port group ending at `end`.
  bool afterPort(size_t start, size_t end, Side side) {
    if (!step()) {
      return false;
    }
    const size_t next = skipSpace(end);
    if (side == Side::kSource) {
      g_.sport = span(start, end);
      if (s_.compare(next, 2, "<>") != 0 && s_.compare(next, 2, "->") != 0) {
        return false;
      }
      return walkAddress(skipSpace(next + 2), Side::kDestination);
    }
    g_.dport = span(start, end);
    return isAt(next, '(') && walkMsg(next + 1);
  }

  // \!?\[.*\] at `start`, the "!" (when present) at `start` already taken:
  // the "]" positions after the "[" from the last one back.
  template <typename Rest>
  bool walkList(size_t open, Rest rest) {
    if (!isAt(open, '[') || !scan()) {
      return false;
    }
    for (size_t j = n_; j-- > open + 1;) {
      if (s_[j] == ']' && rest(j + 1)) {
        return true;
      }
      if (gaveUp_) {
        return false;
      }
    }
    return false;
  }

  // Three "\d{1,3}\." parts from `i`; the position after them, or npos.
  size_t dottedPrefix(size_t i) const {
    for (int part = 0; part < 3; ++part) {
      const size_t digits = run(i, isDigit);
      if (digits < 1 || digits > 3 || !isAt(i + digits, '.')) {
        return std::string_view::npos;
      }
      i += digits + 1;
    }
    return i;
  }

  bool walkAddress(size_t start, Side side) {
    const Stage stage = side == Side::kSource ? kSourceAddress : kDestinationAddress;
    return remembered(stage, start, [&] { return tryAddress(start, side); });
  }

  bool tryAddress(size_t start, Side side) {
    auto rest = [this, start, side](size_t end) { return afterAddress(start, end, side); };
    const size_t afterBang = isAt(start, '!') ? start + 1 : start;

    // \!?\$?[\w]+
    const size_t word = isAt(afterBang, '$') ? afterBang + 1 : afterBang;
    for (size_t length = run(word, isWord); length > 0; --length) {
      if (rest(word + length)) {
        return true;
      }
      if (gaveUp_) {
        return false;
      }
    }

    const size_t last = dottedPrefix(afterBang);
    if (last != std::string_view::npos) {
      // \!?(?:\d{1,3}\.){3}(?:\d{1,3})
      const size_t digits = run(last, isDigit);
      for (size_t length = std::min<size_t>(digits, 3); length > 0; --length) {
        if (rest(last + length)) {
          return true;
        }
        if (gaveUp_) {
          return false;
        }
      }
      // \!?(?:\d{1,3}\.){3}(?:\d{1,3})\/(?:\d+)
      if (digits >= 1 && digits <= 3 && isAt(last + digits, '/')) {
        const size_t prefix = last + digits + 1;
        for (size_t length = run(prefix, isDigit); length > 0; --length) {
          if (rest(prefix + length)) {
            return true;
          }
          if (gaveUp_) {
            return false;
          }
        }
      }
    }

    // \!?\[.*\]
    return walkList(afterBang, rest);
  }

  // \!?:?\$?[\w]+:?[\w]* tries, for each length of [\w]+ from the whole word
  // run down: with the whole run and a ":" after it, the ":" and each length
  // of the next word run (longest first), then without the ":"; with a
  // shorter run, [\w]* takes the rest of the same run, longest first.
  bool walkPort(size_t start, Side side) {
    const Stage stage = side == Side::kSource ? kSourcePort : kDestinationPort;
    return remembered(stage, start, [&] { return tryPort(start, side); });
  }

  bool tryPort(size_t start, Side side) {
    auto rest = [this, start, side](size_t end) { return afterPort(start, end, side); };
    size_t i = start;
    for (char optional : {'!', ':', '$'}) {
      if (isAt(i, optional)) {
        ++i;
      }
    }
    const size_t word = run(i, isWord);
    for (size_t length = word; length > 0; --length) {
      const size_t end = i + length;
      if (length == word && isAt(end, ':')) {
        for (size_t more = run(end + 1, isWord) + 1; more-- > 0;) {
          if (rest(end + 1 + more)) {
            return true;
          }
          if (gaveUp_) {
            return false;
          }
        }
        if (rest(end)) {
          return true;
        }
      } else {
        for (size_t more = word - length + 1; more-- > 0;) {
          if (rest(end + more)) {
            return true;
          }
          if (gaveUp_) {
            return false;
          }
        }
      }
      if (gaveUp_) {
        return false;
      }
    }
    return walkList(isAt(start, '!') ? start + 1 : start, rest);
  }

  // .*\s*msg:\s*"([^"]+)"\s*; from `from`.
  bool walkMsg(size_t from) {
    return remembered(kMsg, from, [&] { return scan() && tryMsg(from); });
  }

  bool tryMsg(size_t from) {
    for (auto it = msgAt_.rbegin(); it != msgAt_.rend() && *it >= from; ++it) {
      if (!step()) {
        return false;
      }
      const size_t quote = skipSpace(*it + 4);
      if (!isAt(quote, '"')) {
        continue;
      }
      const size_t close = s_.find('"', quote + 1);
      if (close == std::string_view::npos || close == quote + 1) {
        continue;
      }
      const size_t semicolon = skipSpace(close + 1);
      if (!isAt(semicolon, ';')) {
        continue;
      }
      g_.msg = span(quote + 1, close);
      if (scan() && walkSid(semicolon + 1)) {
        return true;
      }
      if (gaveUp_) {
        return false;
      }
    }
    return false;
  }

  // .*\s*sid:\s*(\d+)\s*; from `from`.
  bool walkSid(size_t from) {
    for (auto it = sidAt_.rbegin(); it != sidAt_.rend() && *it >= from; ++it) {
      if (!step()) {
        return false;
      }
      const size_t digits = skipSpace(*it + 4);
      const size_t length = run(digits, isDigit);
      if (length == 0) {
        continue;
      }
      const size_t semicolon = skipSpace(digits + length);
      if (!isAt(semicolon, ';')) {
        continue;
      }
      g_.sid = s_.substr(digits, length);
      if (scan() && walkTail(semicolon + 1)) {
        return true;
      }
      if (gaveUp_) {
        return false;
      }
    }
    return false;
  }

  // The rule grammar: .*\) to the end (the text ends with ")", checked
  // first). The ruleset grammar:
  // .*\s*signature_severity\s*([^,]+)\s*,.*\) from `from`.
  bool walkTail(size_t from) {
    if (grammar_ == RuleGrammar::kRule) {
      g_.severity = std::string_view();
      return from <= n_ - 1;
    }
    for (auto it = severityAt_.rbegin(); it != severityAt_.rend() && *it >= from; ++it) {
      if (!step()) {
        return false;
      }
      // "\s*" takes every blank; "[^,]+" then runs to the first ",". With
      // no other character before that comma, "\s*" gives its last blank
      // back to "[^,]+". The ")" at the end comes after the comma.
      const size_t value = *it + kSeverity.size();
      const size_t blanks = skipSpace(value);
      const size_t comma = s_.find(',', value);
      if (comma == std::string_view::npos || comma == value) {
        continue;
      }
      g_.severity = blanks < comma ? span(blanks, comma) : span(comma - 1, comma);
      return true;
    }
    return false;
  }

  RuleGrammar grammar_;
  std::string_view s_;
  size_t n_;
  RuleLineGroups& g_;
  std::vector<size_t> msgAt_, sidAt_, severityAt_;
  std::vector<uint64_t> failed_;  // per stage and position: 0, or 1 + the cost of a failed try
  uint64_t spent_ = 0;
  bool gaveUp_ = false;
};

}  // namespace

bool matchRuleLineByPattern(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups) {
  pcrecpp::StringPiece mark, action, proto, src, sport, dst, dport, msg, sid, severity;
  const pcrecpp::StringPiece text(line.data(), static_cast<int>(line.size()));
  const bool matched =
      grammar == RuleGrammar::kRuleset
          ? patternOf(grammar).FullMatch(text, &mark, &action, &proto, &src, &sport, &dst, &dport, &msg, &sid,
                                         &severity)
          : patternOf(grammar).FullMatch(text, &mark, &action, &proto, &src, &sport, &dst, &dport, &msg, &sid);
  if (!matched) {
    return false;
  }
  groups = RuleLineGroups{viewOf(mark), viewOf(action), viewOf(proto), viewOf(src),  viewOf(sport),
                          viewOf(dst),  viewOf(dport),  viewOf(msg),   viewOf(sid),  viewOf(severity)};
  return true;
}

RuleLineVerdict matchRuleLineWithoutPattern(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups) {
  RuleLineGroups found;
  const RuleLineVerdict verdict = Walk(grammar, line, found).run();
  if (verdict == RuleLineVerdict::kMatch) {
    groups = found;
  }
  return verdict;
}

bool matchRuleLine(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups) {
  switch (matchRuleLineWithoutPattern(grammar, line, groups)) {
    case RuleLineVerdict::kMatch:
      return true;
    case RuleLineVerdict::kNoMatch:
      return false;
    case RuleLineVerdict::kUndecided:
      break;
  }
  return matchRuleLineByPattern(grammar, line, groups);
}

}  // namespace KIVO::IPS::Utils
