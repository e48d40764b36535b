/*
 * Translates between the impact flag stored with an event and its action word, logging
 * unrecognised input and mapping it to the unknown value.
 */
#include "utils/event_utils.h"

#include "utils/log.h"

namespace KIVO::IPS::Utils {

std::string EventUtils::getEventAction(int impactFlag) {
  switch (impactFlag) {
    case kImpactAlert:
      return "alert";
    case kImpactDrop:
      return "drop";
    case kImpactUnknown:
      return "unknown";
    default:
      KIVO_LOG_ERR("Unknown impact_flag [%d]", impactFlag);
      return "unknown";
  }
}

int EventUtils::getImpactFlag(const std::string& action) {
  if (action == "drop") {
    return kImpactDrop;
  }
  if (action == "alert") {
    return kImpactAlert;
  }
  if (action == "unknown") {
    return kImpactUnknown;
  }
  // The comparisons above are case-sensitive, so "Drop" ends up here too.
  KIVO_LOG_ERR("Unknown action [%s]", action.c_str());
  return kImpactUnknown;
}

}  // namespace KIVO::IPS::Utils
