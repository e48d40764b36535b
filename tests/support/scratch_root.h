#ifndef KIVOZEB_TESTS_SUPPORT_SCRATCH_ROOT_H
#define KIVOZEB_TESTS_SUPPORT_SCRATCH_ROOT_H

#include <string>
#include <vector>

namespace kivozeb::test {

/// A private root directory for one test: created under /tmp (mode 0755, so
/// the database server can read staging files in it), installed as
/// KIVOZEB_ROOT while the object lives, removed afterwards. It holds the
/// package's folders and small scripts in place of the router's programs.
class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  /// The root directory (no trailing slash).
  const std::string& root() const { return root_; }
  /// `path` (absolute, as the system writes it) inside the root.
  std::string path(const std::string& systemPath) const;

  /// Writes `content` to the file at `systemPath` inside the root, creating
  /// its folders.
  void writeFile(const std::string& systemPath, const std::string& content) const;
  /// The content of the file at `systemPath` inside the root ("" if absent).
  std::string readFile(const std::string& systemPath) const;
  bool exists(const std::string& systemPath) const;
  void makeDir(const std::string& systemPath) const;

  /// Installs an executable shell script at `systemPath` inside the root.
  /// Every program installed this way first appends one line to
  /// programLog(): its system path and its arguments, tab-separated.
  void installProgram(const std::string& systemPath, const std::string& body) const;
  /// Installs `systemPath` as a recording wrapper around the machine's own
  /// program of that path (e.g. "/bin/mv" runs the real mv).
  void installPassThrough(const std::string& systemPath) const;
  /// Makes `systemPath` inside the root a link to the machine's own program
  /// of that path, replacing any script there: its runs are not recorded
  /// (for benchmarks, which would measure the recording too).
  void linkMachineProgram(const std::string& systemPath) const;
  /// Lines of the program log: one per program run, "path\targ1\targ2...".
  std::vector<std::string> programRuns() const;
  std::string programLog() const;

 private:
  std::string root_;
  std::string previousRoot_;
  bool hadPreviousRoot_ = false;
};

/// The folder of the real rulesets shared with the project, or "" when it
/// is absent (tests that need it skip): $KIVOZEB_DATA_DIR when set (a name
/// that is not a folder gives ""), else ../shared/data beside the source.
std::string sharedDataDir();

/// The project's source folder (for committed fixtures).
std::string sourceDir();

/// The rules folder of a real ruleset ("et-open-2025" or "et-open-a"): the
/// full ruleset of sharedDataDir() when present, otherwise the excerpt of it
/// committed under tests/data/rulesets, so that tests of real rule lines
/// always run. `isExcerpt` (when given) tells which one it is.
std::string realRulesetDir(const std::string& name, bool* isExcerpt = nullptr);

}  // namespace kivozeb::test

#endif
