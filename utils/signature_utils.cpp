/*
 * Translates rule actions and severities between their coded and text forms, writes a chosen
 * action into a rule record, and lists the signature folder. Both action lookups scan the same
 * table, one by code and one by text, and setRuleAction builds on the text lookup, so a new action
 * word needs a row there first. The functions keep no state between calls. Unknown severities fall
 * back to the high level with a log line, while an unknown action text ends in an exception.
 */
#include "utils/signature_utils.h"

#include "platform/klibc.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS::Utils {
namespace {

struct ActionText {
  RULES_ACTION action;
  const char* text;
};

// RULES_ACTION_NONE has no row on purpose of the lookups: it reads out as "unknown", and "unknown"
// reads back as RULES_ACTION_NONE.
constexpr ActionText kActions[] = {
    {RULES_ACTION_PASS, "pass"},         {RULES_ACTION_DROP, "drop"},
    {RULES_ACTION_REJECT, "reject"},     {RULES_ACTION_ALERT, "alert"},
    {RULES_ACTION_DISABLED, "disabled"}, {RULES_ACTION_UNCHANGE, "unchange"},
};

}  // namespace

std::string SignatureUtils::getRuleAction(RULES_ACTION action) {
  for (const ActionText& entry : kActions) {
    if (entry.action == action) {
      return entry.text;
    }
  }
  return "unknown";
}

RULES_ACTION SignatureUtils::getRuleAction(const std::string& action) {
  for (const ActionText& entry : kActions) {
    if (action == entry.text) {
      return entry.action;
    }
  }
  return RULES_ACTION_NONE;
}

std::string SignatureUtils::getSeverity(int priority) {
  switch (priority) {
    case 1:
      return "high";
    case 2:
      return "medium";
    case 3:
    case 4:
      return "low";
    default:
      KIVO_LOG_ERR("Unknown level value [%d] assume as High", priority);
      return "high";
  }
}

// Not a full inverse of the other overload: priority 4 becomes "low", and "low" comes back as 3.
int SignatureUtils::getSeverity(const std::string& severity) {
  if (severity == "high") {
    return 1;
  }
  if (severity == "medium") {
    return 2;
  }
  if (severity == "low") {
    return 3;
  }
  KIVO_LOG_ERR("Unknown severity [%s] assume as High", severity.c_str());
  return 1;
}

void SignatureUtils::setRuleAction(const std::string& action, _rule_info& rule) {
  const RULES_ACTION value = getRuleAction(action);
  switch (value) {
    case RULES_ACTION_NONE:
      throw IPSParamException("Bad action for signature");
    case RULES_ACTION_DISABLED:
      rule.state = RULE_STATE_COMMENTED;
      rule.action = RULES_ACTION_DISABLED;
      return;
    // Returns before any write, so both the state and the action of the rule survive.
    case RULES_ACTION_UNCHANGE:
      return;
    default:
      rule.state = RULE_STATE_ACTIVE;
      rule.action = value;
      return;
  }
}

std::set<std::string> SignatureUtils::listSignatureNames() {
  PKLIBSZLIST list = KLIBCSzListAlloc(1024);
  if (list == nullptr) {
    KIVO_LOG_ERR("Failed to allocte memory");
    throw IPSSystemException("Failed to allocate memory");
  }
  const std::string folder = resolvePath(Paths::kSignatureDir);
  // The list goes in by address, so the code below must use the pointer as the call leaves it.
  if (KLIBCFileEnumDir(folder.c_str(), nullptr, &list, 132) < 0) {
    KLIBCSzListFree(list);
    KIVO_LOG_ERR("Failed to enum rulesets");
    throw IPSSystemException("Failed to enum rulesets");
  }
  std::set<std::string> names;
  for (int i = 0; i < list->nItem; ++i) {
    const char* name = KLIBCSzListGet(list, i);
    if (name != nullptr) {
      names.insert(name);
    }
  }
  // The set holds its own copies of the names by now, so freeing the list does not affect the
  // result.
  KLIBCSzListFree(list);
  return names;
}

}  // namespace KIVO::IPS::Utils
