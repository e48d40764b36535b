#ifndef KIVOZEB_UTILS_RULES_ACTION_H
#define KIVOZEB_UTILS_RULES_ACTION_H

namespace KIVO::IPS {

/// A rule's action. The text forms ("pass", "drop", ...) are those stored in
/// the database and used by the web API; 0 stands for any other text.
enum RULES_ACTION {
  RULES_ACTION_NONE = 0,
  RULES_ACTION_PASS = 1,
  RULES_ACTION_DROP = 2,
  RULES_ACTION_REJECT = 3,
  RULES_ACTION_ALERT = 4,
  RULES_ACTION_DISABLED = 5,
  RULES_ACTION_UNCHANGE = 6,  // leave the rule's action as it is
};

}  // namespace KIVO::IPS

#endif
