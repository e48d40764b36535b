/*
 * Sends a tagged notification by resolving two fixed paths and passing them with the tag to the
 * platform call, whose result becomes a bool.
 */
#include "utils/notify_utils.h"

#include "platform/notify.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS::Utils {

bool NotifyUtils::sendNotify(const std::string& tag) {
  const std::string textFolder = resolvePath(Paths::kUiTextDir);
  const std::string filterSettings = resolvePath(Paths::kNotificationFilterSettings);
  // Zero means success; any other result is logged with the tag.
  if (KIVOSysNotifySendNotificationCustomized(tag.c_str(), textFolder.c_str(), filterSettings.c_str(), nullptr, 0) != 0) {
    KIVO_LOG_ERR("Failed to Send notification [%s].", tag.c_str());
    return false;
  }
  return true;
}

}  // namespace KIVO::IPS::Utils
