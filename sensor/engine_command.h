#ifndef KIVOZEB_SENSOR_ENGINE_COMMAND_H
#define KIVOZEB_SENSOR_ENGINE_COMMAND_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace KIVO::IPS::EngineCommand {

/// What the running engine reports of the rule set it judges with
/// ("ruleset-stats"; "ruleset-failed-rules" for the files).
struct RuleStats {
  long long loaded = -1;
  long long failed = -1;
  /// The files of the refused rules, each once, in the engine's order.
  std::vector<std::string> failedFiles;
};

/// The time one whole exchange with the command socket may take when the
/// engine loads `ruleCount` rules: a reload builds a whole new detection
/// engine, which grows with the rules, so the wait grows with them (30 s,
/// and 5 ms a rule) up to a ceiling of 180 s. Every wait of the exchange
/// (connection, each answer) comes out of this one budget, so a peer that
/// answers slowly, or a byte at a time, cannot hold the caller longer.
std::chrono::milliseconds exchangeDeadline(long long ruleCount);

/// Test hook: exchangeDeadline() answers `deadline` whatever the count
/// (zero restores the scaled deadline).
void setDeadlineForTests(std::chrono::milliseconds deadline);

/// Has the running engine reload its rule files in place, through its
/// command socket (Paths::kEngineCommandSocket; JSON messages, one a line):
/// the time of the detection engine in use is read, "reload-rules" waits
/// while the engine builds a new detection engine from the configuration
/// file and the rule files and swaps it in (the old one judges every packet
/// meanwhile, and no connection is lost), the time is read again, and the
/// rule statistics of the new detection engine are read into `stats`.
///
/// True only when that time moved and the statistics were read: the engine
/// then judges with rules read from the files as they are now (whether it
/// loaded all of them is the caller's comparison). False, with the reason
/// in `why`, when the socket cannot be reached or answers otherwise, when
/// the exchange is not over within `deadline`, or when the engine kept its
/// previous detection engine (a reload that failed: the previous rules
/// stay in force). Never throws.
bool reloadRules(std::string& why, RuleStats& stats, std::chrono::milliseconds deadline);

/// The rule statistics of the running engine, waiting until its command
/// socket answers (an engine that is starting opens it once its rules are
/// loaded), for at most `deadline` in all. False with `why` when no answer
/// came in time, when `running` (asked between two tries) says the engine
/// is gone, or when the answer is not the statistics. Never throws.
bool waitRuleStats(std::string& why, RuleStats& stats, std::chrono::milliseconds deadline,
                   const std::function<bool()>& running = {});

}  // namespace KIVO::IPS::EngineCommand

#endif
