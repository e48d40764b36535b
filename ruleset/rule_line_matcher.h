#ifndef KIVOZEB_UTILS_RULE_LINE_MATCHER_H
#define KIVOZEB_UTILS_RULE_LINE_MATCHER_H

#include <cstdint>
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
/// when it does: the match the pattern's backtracking finds first, reached
/// without backtracking, in time linear in the line's length (see the
/// source for how). The pattern itself is never run. One difference: on a
/// line where the pattern's search takes more steps than the regular
/// expression library's match limit allows (only lines built for it), the
/// library gives up and reports no match; this answers what the search
/// would have found.
bool matchRuleLine(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups);

/// The pattern itself (pcrecpp, full match): the reference that
/// matchRuleLine() is compared with.
bool matchRuleLineByPattern(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups);

/// How many times matchRuleLineByPattern() has run in this process, so that
/// a test can tell whether judging a line fell back to the pattern.
std::uint64_t ruleLinePatternRuns();

}  // namespace KIVO::IPS::Utils

#endif
