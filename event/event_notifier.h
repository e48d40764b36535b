#ifndef KIVOZEB_EVENT_EVENT_NOTIFIER_H
#define KIVOZEB_EVENT_EVENT_NOTIFIER_H

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "event/notification_settings.h"
#include "utils/error.h"

namespace KIVO::IPS {

/// Sends one system notification per detected or dropped event on the
/// channels ("mail", "sms", "mobile") its classtype has switched on, each
/// channel at most once per its minimum interval (minutes) per classtype.
/// A notification carries the classtype, signature, severity, addresses
/// and time of the event, and links that open the event in the web UI
/// through every address of the router: its LAN addresses, its relay
/// portal URL and its DDNS host names.
///
/// An event is a JSON object with "sig_class_name" (text), "impact_flag"
/// (int: 0 detected, 32 dropped), "sig_priority" (int), "sig_name",
/// "ip_src", "ip_dst", "timestamp", "timezone" (text) and "cid".
///
/// Failures are false results with one log line per failing step; code 117
/// for settings, classtype, priority, tag, time, memory, bad event members
/// and write failures, none for a notification the service refused.
/// Nothing is thrown. "Now" is Utils::currentTime().
class EventNotifier : public Utils::Error {
 public:
  /// Switch off, intervals 0, empty prefix and maps.
  EventNotifier() = default;
  ~EventNotifier() override = default;

  /// Checks that the database is up (connects and closes), then
  /// readNotificationConfig(). False when either fails ("Failed to connect
  /// database", "Failed to read notify info").
  bool init();
  /// Notifies each event of the array in order, then saves the last-sent
  /// times. An event that cannot be notified is logged ("Failed to send
  /// notify [index]") and skipped; the later events are still notified and
  /// the times of every notification sent are saved; the result is then
  /// false. With the switch off: true, nothing done.
  bool sendNotify(const Json::Value& events);
  /// Notifies one event on its due channels; true with nothing sent when no
  /// channel is due.
  bool sendNotificationForEvent(const Json::Value& event);
  /// Loads "notification.conf", the per-classtype switches and the
  /// last-sent times, and prints the five general settings to standard
  /// output ("enable_notification=1", "subject_prefix=...",
  /// "min_interval_mail=...", "min_interval_sms=...", "min_interval_push=...").
  bool readNotificationConfig();
  /// Saves the last-sent times ("Failed to set notification info").
  bool writeNotificationConfig();

  /// The event's classtype ("others" for ""), which must be one the
  /// classification list knows.
  bool getClassName(const Json::Value& event, std::string& name);
  /// "OrmsgardNetworkEventDropped" for impact 32, else
  /// "OrmsgardNetworkEventDetected" (a value other than 0 is logged).
  bool getTagName(const Json::Value& event, std::string& tag);
  /// The event's "timestamp", a blank and its zone's GMT form.
  bool getDisplayTime(const Json::Value& event, std::string& text);
  /// The channels due for the classtype, joined by "," in the order mail,
  /// sms, mobile ("" for none): switched on, and now at least the last send
  /// plus the channel's minimum interval (an interval of 0 or less: always).
  /// A stored last send after now or before 1970 counts as never sent.
  bool getFilterSetting(const std::string& name, std::string& channels);
  /// Records now as the last send of each channel named in `channels`.
  void setLastSentInfo(const std::string& name, const std::string& channels);

  /// The web UI's base URLs: interface addresses, relay URL, DDNS names.
  std::vector<std::string> GetHostLinks();
  /// True when "redirectHTTPS" and "runHTTPS" of the router's information
  /// file are both "yes" (any case).
  bool IsHttps();
  /// "secure_admin_port" / "admin_port" of that file; 5000 when absent.
  int GetQEMPort(bool secure);
  /// The relay portal URL, the first line of the relay tool's output
  /// without surrounding white space: 0 found, 1 "not registered yet", -1
  /// when the tool does not start, fails or prints nothing.
  int GetTarvelUrl(std::string& url);
  /// Appends the DDNS tool's host names (its output split at runs of white
  /// space): 0, or -1 when the tool does not start or fails.
  int GetDDNSHostName(std::vector<std::string>& names);
  void AppendAllIP(std::vector<std::string>& links, std::string scheme, int port);
  void AppendTarvelLink(std::vector<std::string>& links, std::string scheme);
  void AppendDDNSLink(std::vector<std::string>& links, std::string scheme, int port);
  /// `text` without leading and trailing blanks (character 32 only); a text
  /// of blanks only comes back unchanged.
  std::string delspace(const std::string& text);

 private:
  bool sendEvent(const Json::Value& event);

  bool enable_notification = false;
  int min_interval_mail = 0;
  int min_interval_sms = 0;
  int min_interval_push = 0;
  std::string subject_prefix;
  std::map<std::string, NotificationInfo> last_sent_info;
  std::map<std::string, NotificationFilterInfo> filter_settings;
};

}  // namespace KIVO::IPS

#endif
