#ifndef KIVOZEB_TESTS_SUPPORT_ENGINE_H
#define KIVOZEB_TESTS_SUPPORT_ENGINE_H

#include <set>
#include <string>
#include <vector>

#include "tests/support/net_namespace.h"  // runCommand
#include "tests/support/scratch_root.h"

namespace kivozeb::test {

/// The inspection engine the tests load generated files into: the program
/// named by $KIVOZEB_ENGINE, else the build kept beside the repository
/// (../shared/engine/bin/suricata). "" when it is absent or cannot run on
/// this machine (a missing run-time library); `why` then says which, for
/// the test's skip message.
std::string engineBinary(std::string* why = nullptr);

/// One run of the engine in test mode.
struct EngineRun {
  int status = -1;     ///< exit status; -1 when it did not start or was killed
  std::string output;  ///< what it printed (stdout and stderr together)
  bool accepted() const { return status == 0; }
};

/// Runs `suricata -T` on the configuration the system generated in `root`
/// (Paths::kSuricataConf). The file is copied beside itself with every path
/// of the package tree moved into the scratch root (the only change), and
/// the engine logs into a folder of the scratch root. With `ruleFile` (a
/// path of the machine's file system) only that file is loaded (-S), with
/// the configuration's variables and classification file.
EngineRun engineTestConfig(const ScratchRoot& root, const std::string& ruleFile = "");

/// Loads `lines` alone (one rule line each; commented lines are ignored by
/// the engine) with the configuration generated in `root`.
EngineRun engineTestRules(const ScratchRoot& root, const std::vector<std::string>& lines);

/// The rule keywords the engine knows (its --list-keywords); empty when the
/// engine is absent.
std::set<std::string> engineKeywords();

/// The option keywords of a rule line, in order ("msg", "flow", "content",
/// ...): the words before each option's ":" or ";", options split at ";"
/// outside double quotes (a backslash escapes the next character).
std::vector<std::string> ruleOptionKeywords(const std::string& line);

/// Writes the configuration generated in `root` to `work`/suricata.yaml with
/// every path of the package tree moved into the scratch root (the only
/// change) and returns that path.
std::string engineConfigCopy(const ScratchRoot& root, const std::string& work);

/// The engine running inline on a netfilter queue inside a network
/// namespace ("ip netns exec"), with the configuration generated in `root`
/// (paths moved as engineConfigCopy() does). Stopped when destroyed.
class InlineEngine {
 public:
  /// Starts it and waits (up to 30 s) until it reports that it started.
  InlineEngine(const ScratchRoot& root, const std::string& netns, int queue);
  ~InlineEngine();
  InlineEngine(const InlineEngine&) = delete;
  InlineEngine& operator=(const InlineEngine&) = delete;
  bool started() const { return started_; }
  /// What it printed so far.
  std::string output() const;

 private:
  int pid_ = -1;
  bool started_ = false;
  std::string outputFile_;
  std::string engineLog_;
};

}  // namespace kivozeb::test

#endif
