#ifndef KIVOZEB_UTILS_RULE_LINE_MATCHER_H
#define KIVOZEB_UTILS_RULE_LINE_MATCHER_H

#include <string_view>

namespace KIVO::IPS::Utils {

/// Which pattern a line is matched against: the rule-line pattern
/// (RuleParser::kRuleLinePattern, per-classtype rule files) or the
/// ruleset-line pattern (RuleParser::kRulesetLinePattern, ruleset files).
enum class RuleGrammar { kRule, kRuleset };

/// The groups of a full match, in the pattern's order; they point into the
/// matched text. `severity` is set by the ruleset-line pattern only.
struct RuleLineGroups {
  std::string_view mark, action, proto, src, sport, dst, dport, msg, sid, severity;
};

/// Whether the whole `line` matches the pattern of `grammar`, and its groups
/// when it does: the pattern's own answer, reached faster.
///
/// A line that lacks a text every match needs (a ")" at its end, "msg:",
/// "sid:", "signature_severity" for the ruleset grammar) is refused at
/// once. Any other line goes through a matcher that walks the pattern's
/// alternatives and repetitions in the very order the pattern's backtracking
/// tries them, stepping over the positions where a required literal does not
/// stand, so its first match is the pattern's first match. When that walk
/// would take too many steps (or the text holds a line end, which "." does
/// not match), the pattern itself decides.
bool matchRuleLine(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups);

/// The pattern alone (pcrecpp, full match): the reference that the faster
/// paths are compared with.
bool matchRuleLineByPattern(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups);

/// The answer of the faster path without the pattern: kUndecided where
/// matchRuleLine() would fall back to the pattern.
enum class RuleLineVerdict { kMatch, kNoMatch, kUndecided };
RuleLineVerdict matchRuleLineWithoutPattern(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups);

}  // namespace KIVO::IPS::Utils

#endif
