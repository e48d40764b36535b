#ifndef KIVOZEB_UTILS_NOTIFY_UTILS_H
#define KIVOZEB_UTILS_NOTIFY_UTILS_H

#include <string>

namespace KIVO::IPS::Utils {

/// Tagged notifications to the router's notification service. Static
/// functions only.
class NotifyUtils {
 public:
  /// Hands the notification `tag` to the service, with the package's UI
  /// text folder and the router's notification filter settings. True when
  /// the service accepted it; otherwise logs and returns false (never
  /// throws).
  static bool sendNotify(const std::string& tag);
};

}  // namespace KIVO::IPS::Utils

#endif
