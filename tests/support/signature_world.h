#ifndef KIVOZEB_TESTS_SUPPORT_SIGNATURE_WORLD_H
#define KIVOZEB_TESTS_SUPPORT_SIGNATURE_WORLD_H

#include <map>
#include <string>
#include <vector>

#include "ruleset/classification_info.h"
#include "tests/support/scratch_root.h"

namespace kivozeb::test {

/// The committed sample ruleset (an excerpt of a real one).
std::string sampleRulesetDir();

/// Copies the files of `rulesetDir` (ruleset files and
/// classification.config) into the ruleset folder of `root`, and the
/// classification list into its own place.
void installRuleset(const ScratchRoot& root, const std::string& rulesetDir);

/// Rebuilds the signature folder of the current root from its ruleset
/// folder: a rule file per classtype of the classification list, each with
/// its three empty companions. Returns the classification list; throws
/// std::runtime_error when a step fails.
std::vector<KIVO::IPS::ClassificationInfo> convertInstalledRuleset();

/// A scratch root with a ruleset converted into per-classtype rule files
/// (each with its three empty companions) and a fresh package database
/// loaded from those files: the classtypes of the classification list and
/// every rule line of every classtype file, with counts, and the build
/// marker written (the two are in step). Loaded directly
/// through the table accessors, so that tests of the policy engine do not
/// depend on the engine's own database build. From the second world of
/// one ruleset on in a process, the files and the database the build left
/// are copied from a kept build instead (the same content; kept in a
/// database of the cluster named "kivozeb_world_N").
class SignatureWorld {
 public:
  /// `rulesetDir` holds the ruleset files and classification.config.
  explicit SignatureWorld(const std::string& rulesetDir = sampleRulesetDir());

  ScratchRoot& root() { return root_; }
  const std::vector<KIVO::IPS::ClassificationInfo>& classes() const { return classes_; }

  /// Content of a file of the signature folder: the classtype's rule file
  /// (`suffix` empty) or a companion ("_modified", "_filter", "_addition").
  std::string signatureFile(const std::string& classtype, const std::string& suffix = "") const;
  /// Lines of that file.
  std::vector<std::string> signatureLines(const std::string& classtype, const std::string& suffix = "") const;
  /// Classtype to the sids of its active (uncommented) rules, in file order.
  std::map<std::string, std::vector<int>> activeSids() const;

 private:
  void build(const std::string& rulesetDir);

  ScratchRoot root_;
  std::vector<KIVO::IPS::ClassificationInfo> classes_;
};

}  // namespace kivozeb::test

#endif
