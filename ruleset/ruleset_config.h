#ifndef KIVOZEB_CONFIG_RULESET_CONFIG_H
#define KIVOZEB_CONFIG_RULESET_CONFIG_H

#include <list>
#include <set>
#include <string>

#include "utils/error.h"
#include "utils/rule_info.h"

namespace KIVO::IPS {

/// Whether a file of the ruleset folder named `name` is a ruleset file (a
/// rule file the conversion reads): its name ends in ".rules", the name
/// ".rules" itself included. The lister below takes exactly these names and
/// the release reader checks the text of exactly these files.
bool isRulesetFileName(const std::string& name);

/// The ruleset files of the extracted ruleset (Paths::kRulesetDir, resolved
/// with Utils::resolvePath): lists them and parses one into rule records.
/// Built on the stack per operation. Every failure is logged, records code
/// 117 (WEBAPI_ERR_IPS_GENERAL) and returns false.
class RulesetConfig : public Utils::Error {
 public:
  RulesetConfig() = default;
  ~RulesetConfig() override = default;

  /// Replaces the content of `names` with the names of the ruleset folder's
  /// entries that are ruleset file names (isRulesetFileName), in ascending
  /// byte order. Fails ("Failed
  /// to allocte memory", "Failed to enum rulesets") when the list cannot be
  /// allocated or the folder cannot be listed; `names` is then unchanged.
  bool listRulesetNames(std::set<std::string>& names);

  /// True when the folder can be listed and `name` is one of its ".rules"
  /// files. A failed listing is logged ("Failed to list ruleset files") and
  /// records 117; an unknown name is simply false.
  bool isRuleNameValid(const std::string& name);

  /// Appends the records of the ruleset file `name` to `rules` as
  /// Utils::RuleParser::parse reads them (active rules with a
  /// signature_severity entry, in file order). A name that is not a
  /// ".rules" file of the folder fails ("Failed to find rule name [%s]")
  /// without opening anything; a file that cannot be read fails with the
  /// parser's code.
  bool listRules(const std::string& name, std::list<_rule_info>& rules);

  /// As listRules(), with `names` a listing listRulesetNames() just gave:
  /// the folder is not listed again, so that reading every file of a
  /// listing costs one listing, not one per file.
  bool listRules(const std::string& name, const std::set<std::string>& names, std::list<_rule_info>& rules);
};

}  // namespace KIVO::IPS

#endif
