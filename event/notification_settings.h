#ifndef KIVOZEB_CONFIG_NOTIFICATION_SETTINGS_H
#define KIVOZEB_CONFIG_NOTIFICATION_SETTINGS_H

#include <cstdint>
#include <map>
#include <string>

#include "utils/error.h"

// The per-classtype state of event notifications, in two section files of
// the settings folder: one section per classtype name, read and written
// through the system library's section calls (each write goes through a
// temporary file renamed into place). Keys of a section that these classes
// do not know stay when they rewrite the section.
namespace KIVO::IPS {

/// On which channels an event of one classtype is notified, with the
/// classtype's priority and description from the classification list.
struct NotificationFilterInfo {
  int priority = 3;
  std::string description;  // the classtype's display name
  bool enable_mail = false;
  bool enable_sms = false;
  bool enable_push = false;
};

/// When each channel last sent a notification for one classtype (UNIX
/// seconds, 0 for never).
struct NotificationInfo {
  int64_t last_mail = 0;
  int64_t last_sms = 0;
  int64_t last_push = 0;
};

/// "notification_filter.conf": keys "enable_mail", "enable_sms",
/// "enable_push", written "yes" or "no" and read as on exactly when the value
/// begins with "yes" (an absent key, section or file is off).
///
/// Failures return false with code 117 and one error line logged; nothing
/// is thrown.
class NotificationFilterConfig : public Utils::Error {
 public:
  /// Fills `filters` with every classtype of the classification list
  /// ("others" first, then "classification.config"), each with its priority,
  /// description and switches; a name listed twice keeps its first entry.
  /// When the list cannot be read `filters` is left as it was; when a
  /// section cannot be read it is left partly filled.
  bool get(std::map<std::string, NotificationFilterInfo>& filters);
  /// Writes the three switches of every entry into the entry's section (made
  /// when absent). An entry whose name could not be a classtype (see
  /// isValidClasstypeName) fails the call before anything is written, since
  /// it would become a section header. A failed write stops the call;
  /// sections written before stay. An empty map writes nothing.
  bool set(const std::map<std::string, NotificationFilterInfo>& filters);
};

/// "notification.info": keys "last_mail", "last_sms", "last_push", decimal
/// signed UNIX seconds, read like strtoll (leading digits only; absent: 0).
///
/// Failures return false with code 117 and one error line logged; nothing
/// is thrown.
class NotificationInfoFile : public Utils::Error {
 public:
  /// Fills `info` with every classtype of the classification list, as
  /// NotificationFilterConfig::get does.
  bool get(std::map<std::string, NotificationInfo>& info);
  /// Writes the three times of every entry, as NotificationFilterConfig::set
  /// writes the switches.
  bool set(const std::map<std::string, NotificationInfo>& info);
};

}  // namespace KIVO::IPS

#endif
