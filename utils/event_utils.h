#ifndef KIVOZEB_UTILS_EVENT_UTILS_H
#define KIVOZEB_UTILS_EVENT_UTILS_H

#include <string>

namespace KIVO::IPS::Utils {

/// Event action vocabulary: the impact flag stored with an event.
class EventUtils {
 public:
  static constexpr int kImpactAlert = 0;
  static constexpr int kImpactDrop = 32;
  static constexpr int kImpactUnknown = -1;

  /// 0 "alert", 32 "drop", -1 "unknown"; any other value is logged and
  /// gives "unknown".
  static std::string getEventAction(int impactFlag);
  /// "drop" 32, "alert" 0, "unknown" -1; any other text is logged and
  /// gives -1.
  static int getImpactFlag(const std::string& action);
};

}  // namespace KIVO::IPS::Utils

#endif
