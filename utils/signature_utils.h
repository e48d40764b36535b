#ifndef KIVOZEB_UTILS_SIGNATURE_UTILS_H
#define KIVOZEB_UTILS_SIGNATURE_UTILS_H

#include <set>
#include <string>

#include "utils/rule_info.h"
#include "utils/rules_action.h"

namespace KIVO::IPS::Utils {

/// Action and severity vocabularies, and the application of an action text
/// to a rule record. Static functions only.
class SignatureUtils {
 public:
  /// "pass", "drop", "reject", "alert", "disabled", "unchange"; any other
  /// value gives "unknown".
  static std::string getRuleAction(RULES_ACTION action);
  /// The action of a text, compared exactly (case-sensitive); any other
  /// text gives RULES_ACTION_NONE.
  static RULES_ACTION getRuleAction(const std::string& action);

  /// 1 "high", 2 "medium", 3 and 4 "low"; any other priority is logged and
  /// read as "high".
  static std::string getSeverity(int priority);
  /// "high" 1, "medium" 2, "low" 3; any other text is logged and gives 1.
  static int getSeverity(const std::string& severity);

  /// Applies an action text to a rule: "disabled" comments the rule out,
  /// "unchange" leaves it, any other known action makes it active with that
  /// action. Throws IPSParamException "Bad action for signature" for a text
  /// outside the vocabulary.
  static void setRuleAction(const std::string& action, _rule_info& rule);

  /// The entry names of the signature folder (per-classtype files and their
  /// companions), sorted, once each. Throws IPSSystemException when the
  /// folder cannot be listed.
  static std::set<std::string> listSignatureNames();
};

}  // namespace KIVO::IPS::Utils

#endif
