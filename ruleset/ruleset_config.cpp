/*
 * Lists the rule files of the ruleset folder and hands one to the rule parser, but only when its
 * name is in a listing. The listRules() form without a listing makes its own and passes on a set
 * of at most that one name, so both forms meet the same membership test before parsing.
 */
#include "ruleset/ruleset_config.h"

#include "platform/klibc.h"
#include "ruleset/rule_parser.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS {

namespace {
constexpr char kRulesetFileSuffix[] = ".rules";
}

bool isRulesetFileName(const std::string& name) {
  // sizeof counts the closing NUL, so suffix is 6. The length test must come first, as the
  // subtraction would wrap for a shorter name; "a.rules" is compared from index 1.
  const size_t suffix = sizeof(kRulesetFileSuffix) - 1;
  return name.size() >= suffix && name.compare(name.size() - suffix, suffix, kRulesetFileSuffix) == 0;
}

bool RulesetConfig::listRulesetNames(std::set<std::string>& names) {
  PKLIBSZLIST list = KLIBCSzListAlloc(1024);
  if (list == nullptr) {
    KIVO_LOG_ERR("Failed to allocte memory");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const std::string folder = Utils::resolvePath(Paths::kRulesetDir);
  // The list goes in by address, so the pointer is read again afterwards, for the loop and for
  // freeing.
  if (KLIBCFileEnumDir(folder.c_str(), kRulesetFileSuffix, &list, 132) < 0) {
    KLIBCSzListFree(list);
    KIVO_LOG_ERR("Failed to enum rulesets");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  names.clear();
  for (int i = 0; i < list->nItem; ++i) {
    const char* name = KLIBCSzListGet(list, i);
    if (name != nullptr && isRulesetFileName(name)) {
      names.insert(name);
    }
  }
  KLIBCSzListFree(list);
  return true;
}

bool RulesetConfig::isRuleNameValid(const std::string& name) {
  std::set<std::string> names;
  // A failure's code lands on this local lister, so it has to be set again on the object itself.
  RulesetConfig lister;
  if (!lister.listRulesetNames(names)) {
    KIVO_LOG_ERR("Failed to list ruleset files");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return names.count(name) != 0;
}

bool RulesetConfig::listRules(const std::string& name, std::list<_rule_info>& rules) {
  // A name the folder does not hold (or a listing that failed) leaves the
  // set empty, and the lookup below refuses it.
  std::set<std::string> names;
  if (isRuleNameValid(name)) {
    names.insert(name);
  }
  return listRules(name, names, rules);
}

bool RulesetConfig::listRules(const std::string& name, const std::set<std::string>& names,
                              std::list<_rule_info>& rules) {
  if (names.count(name) == 0) {
    KIVO_LOG_ERR("Failed to find rule name [%s]", name.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  Utils::RuleParser parser;
  if (!parser.parse(name, rules)) {
    // The parser holds its own error code, which would be lost with it on return.
    setError(parser.getError());
    return false;
  }
  return true;
}

}  // namespace KIVO::IPS
