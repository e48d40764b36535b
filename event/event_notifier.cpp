/*
 * Turns detected events into system notifications and limits how often each event class may use
 * each channel. init must succeed first, because sendNotify works from the settings, class filters
 * and last-sent times it loads. For each event, sendEvent resolves the class, picks the channels
 * that are due, fills a substitution table with texts and links, and hands it to the system
 * notifier. An accepted notification moves the class's last-sent times in memory, and sendNotify
 * stores them once per batch so that the intervals also hold for later runs. The helpers at the
 * end build the links from the local interfaces, the relay tool and the DDNS tool.
 */
#include "event/event_notifier.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "config/settings_config.h"
#include "db/db.h"
#include "platform/klibc.h"
#include "platform/klibnet.h"
#include "platform/notify.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/signature_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS {
namespace {

constexpr char kDetectedTag[] = "OrmsgardNetworkEventDetected";
constexpr char kDroppedTag[] = "OrmsgardNetworkEventDropped";
constexpr int kImpactDropped = 32;
constexpr int kHashSize = 1024;
// Seven characters and a terminator fit, enough for "yes" or a five-digit port. The default port
// is copied into buffers of this size, so it must fit as well.
constexpr int kKeyValueSize = 8;
constexpr char kDefaultPort[] = "5000";
constexpr int kInterfaceRecords = 128;
constexpr int kInterfaceFlags = 11;
constexpr int kInterfaceConnected = 2;
constexpr char kNotRegistered[] = "not registered yet";
constexpr size_t kRelayLineSize = 255;
constexpr char kDetailsPage[] = "/drelvan/index.cgi";
constexpr char kLaunchApp[] = "?launchApp=KIVO.NUV.ZEB.Application";
// The equals signs and the ampersand are percent-encoded so that the event id stays inside
// launchParam instead of becoming a query parameter of its own. For id 57 the link ends in
// "cid%3D57".
constexpr char kLaunchParam[] = "&launchParam=fn%3DKIVO.NUV.ZEB.Event.EventPanel%26cid%3D";

// Frees the notification's substitution table on every way out.
class Hash {
 public:
  Hash() : table(KLIBCSzHashAlloc(kHashSize)) {}
  ~Hash() {
    if (table != nullptr) {
      KLIBCSzHashFree(table);
    }
  }
  // A copy would hold the same pointer, and the second destructor would free the table again.
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  bool valid() const { return table != nullptr; }
  // The call receives the address of the pointer and can therefore replace the table, so get()
  // must be read after the last set.
  bool set(const char* key, const std::string& value) { return KLIBCSzHashSetValue(&table, key, value.c_str()) >= 0; }
  PKLIBSZHASH get() const { return table; }

 private:
  PKLIBSZHASH table;
};

// The buffer must hold kKeyValueSize bytes, since that size is passed on without a check. Results
// below 1, thus zero as well as negative ones, count as not found.
bool readKey(const char* key, char* buffer) {
  const std::string path = Utils::resolvePath(Paths::kKivoInfoConf);
  return KLIBCFileGetKeyValue(path.c_str(), key, buffer, kKeyValueSize, 0) >= 1;
}

// A key that cannot be read counts as no, and letter case is ignored.
bool isYes(const char* key) {
  char value[kKeyValueSize] = {};
  return readKey(key, value) && strcasecmp(value, "yes") == 0;
}

// A plain substring search is enough because none of "mail", "sms" and "mobile" occurs within
// another. A new channel word must keep this property: "email" would also match "mail".
bool contains(const std::string& channels, const char* channel) { return channels.find(channel) != std::string::npos; }

// A last-sent time after now cannot be right (a damaged file, or a clock set
// back): it counts as never sent, so that no stored value can silence a
// channel. Between 0 and now the difference cannot overflow.
bool isDue(bool enabled, int64_t now, int64_t last, int minutes) {
  if (!enabled) {
    return false;
  }
  if (last > now || last < 0) {
    return true;
  }
  // The interval end is inclusive: with 5 minutes and a last time of 1000, 1299 is too early and
  // 1300 is due. Zero minutes makes the channel due at once. Widening before the multiplication
  // keeps a large minute count from overflowing int.
  return now - last >= static_cast<int64_t>(minutes) * 60;
}

}  // namespace

bool EventNotifier::init() {
  {
    // This connection only proves that the database can be reached. It is closed before the
    // configuration is read, and nothing later in this class uses it.
    DB reader;
    if (!reader.connect()) {
      KIVO_LOG_ERR("Failed to connect database");
      return false;
    }
    reader.close();
  }
  if (!readNotificationConfig()) {
    KIVO_LOG_ERR("Failed to read notify info");
    return false;
  }
  return true;
}

// The filters and the last-sent times are read straight into members, while the general settings
// are copied only after all three reads succeed. A failure can thus leave new filters beside old
// settings, so after a false result the object must not be used for sending.
bool EventNotifier::readNotificationConfig() {
  NotificationGeneralConfig general;
  Json::Value settings;
  if (!general.get(settings)) {
    KIVO_LOG_ERR("Failed to get notification config");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  NotificationFilterConfig filters;
  if (!filters.get(filter_settings)) {
    KIVO_LOG_ERR("Failed to get notification filter config");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  NotificationInfoFile info;
  if (!info.get(last_sent_info)) {
    KIVO_LOG_ERR("Failed to get notification info");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // A missing member reads as null, which jsoncpp converts to false, empty text or 0. An absent
  // interval therefore means no waiting time.
  enable_notification = settings["enable_notification"].asBool();
  subject_prefix = settings["subject_prefix"].asString();
  min_interval_mail = settings["min_interval_mail"].asInt();
  min_interval_sms = settings["min_interval_sms"].asInt();
  min_interval_push = settings["min_interval_push"].asInt();
  std::printf("enable_notification=%d\nsubject_prefix=%s\nmin_interval_mail=%d\nmin_interval_sms=%d\n"
              "min_interval_push=%d\n",
              enable_notification ? 1 : 0, subject_prefix.c_str(), min_interval_mail, min_interval_sms,
              min_interval_push);
  // Output redirected to a file is fully buffered, so the flush makes these lines appear at once.
  std::fflush(stdout);
  return true;
}

bool EventNotifier::writeNotificationConfig() {
  NotificationInfoFile info;
  if (!info.set(last_sent_info)) {
    KIVO_LOG_ERR("Failed to set notification info");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool EventNotifier::sendNotify(const Json::Value& events) {
  // Disabled notifications count as success: the events are not examined and the stored times are
  // not rewritten.
  if (!enable_notification) {
    return true;
  }
  if (!events.isArray()) {
    KIVO_LOG_ERR("Failed to send notify: the events are not a list");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  bool allSent = true;
  for (Json::ArrayIndex i = 0; i < events.size(); ++i) {
    // One event that cannot be notified must not silence the later ones.
    if (!sendNotificationForEvent(events[i])) {
      KIVO_LOG_ERR("Failed to send notify [%d]", static_cast<int>(i));
      allSent = false;
    }
  }
  // The times of the notifications that went out are kept whatever failed,
  // so that a later batch honours the minimum intervals.
  if (!writeNotificationConfig()) {
    KIVO_LOG_ERR("Failed to write notify info");
    return false;
  }
  // False does not mean that nothing was sent, since other events of the batch may have gone out
  // and had their times stored.
  return allSent;
}

bool EventNotifier::sendNotificationForEvent(const Json::Value& event) {
  try {
    // jsoncpp throws when an object or array is converted to text. Catching it here confines the
    // damage to one event and keeps the loop in sendNotify running.
    return sendEvent(event);
  } catch (const std::exception& error) {
    // A member of the wrong kind (an object where text was expected).
    KIVO_LOG_ERR("Failed to read event: %s", error.what());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
}

bool EventNotifier::sendEvent(const Json::Value& event) {
  std::string name;
  if (!getClassName(event, name)) {
    KIVO_LOG_ERR("Failed to get class name from event");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  std::string channels;
  getFilterSetting(name, channels);
  // Having no due channel is a success and ends the work early. The remaining members are not
  // checked then, so an event without a priority still returns true.
  if (channels.empty()) {
    return true;
  }
  if (!event["sig_priority"].isInt()) {
    KIVO_LOG_ERR("no priority in event");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const std::string severity = Utils::SignatureUtils::getSeverity(event["sig_priority"].asInt());
  std::string tag;
  if (!getTagName(event, tag)) {
    KIVO_LOG_ERR("Failed to get tag name");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  std::string displayTime;
  if (!getDisplayTime(event, displayTime)) {
    KIVO_LOG_ERR("Failed to get display time");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // These conversions are lenient: a missing member becomes empty text and leaves a blank in the
  // message, and a numeric id such as 57 becomes "57".
  const std::string sigName = event["sig_name"].asString();
  const std::string ipSrc = event["ip_src"].asString();
  const std::string ipDst = event["ip_dst"].asString();
  const std::string cid = event["cid"].asString();
  const std::string rawTimestamp = event["timestamp"].asString();

  Hash hash;
  if (!hash.valid()) {
    KIVO_LOG_ERR("Failed to allocate memory");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  std::string details;
  // Each base address gives one full link followed by a blank line. The links are gathered anew
  // for each event that gets this far, which runs the relay and DDNS tools each time.
  for (const std::string& base : GetHostLinks()) {
    details += base + kDetailsPage + kLaunchApp + kLaunchParam + cid + "\n\n";
  }
  // getClassName has already found this name among the filters, so the lookup cannot add an empty
  // entry.
  const std::string& description = filter_settings[name].description;
  // The chain stops at the first value that cannot be stored, so a partly filled table is never
  // sent. The channel list travels in the same table as the message texts, under a key without
  // percent signs.
  const bool filled = hash.set("%SUBJECT_PREFIX%", subject_prefix) && hash.set("%SIG_CLASS_NAME%", description) &&
                      hash.set("%SIG_DESC%", sigName) && hash.set("%SEVERITY%", severity) &&
                      hash.set("%IP_SRC%", ipSrc) && hash.set("%IP_DST%", ipDst) &&
                      hash.set("%TIMESTAMP%", displayTime) && hash.set("%EVENT_DETAILS_LINK%", details) &&
                      hash.set("FILTER_SETTING", channels);
  if (!filled) {
    KIVO_LOG_ERR("Failed to allocate memory");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // Printed before the send, so the line also appears for a notification that then fails. It shows
  // the raw timestamp rather than the display time.
  std::printf("%s:[%s][%s][%s][%s][%s][%s][%s][%s]\n", Utils::getNowTimestamp().c_str(), subject_prefix.c_str(),
              description.c_str(), sigName.c_str(), severity.c_str(), ipSrc.c_str(), ipDst.c_str(),
              rawTimestamp.c_str(), channels.c_str());
  std::fflush(stdout);

  const std::string textFolder = Utils::resolvePath(Paths::kUiTextDir);
  const std::string filterSettingsFile = Utils::resolvePath(Paths::kNotificationFilterSettings);
  if (KIVOSysNotifySendNotificationCustomized(tag.c_str(), textFolder.c_str(), filterSettingsFile.c_str(), hash.get(),
                                              0) != 0) {
    KIVO_LOG_ERR("Failed to send notify from %s", textFolder.c_str());
    return false;
  }
  // Reached only after an accepted send. A failed one keeps the old times, so the next event of
  // the class is not held back by a message that never left.
  setLastSentInfo(name, channels);
  return true;
}

// Empty text is filed under "others", which must itself be among the filters or the event is
// refused like any unknown class. The output is assigned only on success.
bool EventNotifier::getClassName(const Json::Value& event, std::string& name) {
  if (!event.isObject() || !event["sig_class_name"].isString()) {
    KIVO_LOG_ERR("no class name in event");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const std::string value = event["sig_class_name"].asString();
  const std::string className = value.empty() ? "others" : value;
  if (filter_settings.find(className) == filter_settings.end()) {
    KIVO_LOG_ERR("class name not found [%s]", className.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  name = className;
  return true;
}

// An impact of 32 selects the dropped tag and 0 the detected one. Another integer, such as 5, is
// logged but still announced as detected; only a missing or non-integer flag fails.
bool EventNotifier::getTagName(const Json::Value& event, std::string& tag) {
  if (!event["impact_flag"].isInt()) {
    KIVO_LOG_ERR("no impact_flag in event");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const int impact = event["impact_flag"].asInt();
  if (impact == kImpactDropped) {
    tag = kDroppedTag;
    return true;
  }
  if (impact != 0) {
    KIVO_LOG_ERR("Unknown impact_flag value [%d]", impact);
  }
  tag = kDetectedTag;
  return true;
}

bool EventNotifier::getDisplayTime(const Json::Value& event, std::string& text) {
  if (!event["timestamp"].isString()) {
    KIVO_LOG_ERR("Failed to get timestamp");
    return false;
  }
  if (!event["timezone"].isString()) {
    KIVO_LOG_ERR("Failed to get timezone");
    return false;
  }
  try {
    // The whole text is built before the assignment, so a time zone that cannot be converted
    // leaves the output unchanged and becomes a false result.
    text = event["timestamp"].asString() + " " + Utils::TimeUtils::transGMTFormat(event["timezone"].asString());
  } catch (const std::exception& error) {
    KIVO_LOG_ERR("Failed to generate display time: %s", error.what());
    return false;
  }
  return true;
}

// The result is always true, and an empty channel list is the sign that nothing is due. Mail and
// push both due give "mail,mobile"; SMS alone gives "sms". The words must match those tested in
// setLastSentInfo, or a sent channel would not have its time recorded.
bool EventNotifier::getFilterSetting(const std::string& name, std::string& channels) {
  const int64_t now = Utils::currentTime();
  const NotificationFilterInfo& filter = filter_settings[name];
  const NotificationInfo& last = last_sent_info[name];
  channels.clear();
  const auto add = [&channels](const char* channel) {
    channels += channels.empty() ? channel : std::string(",") + channel;
  };
  if (isDue(filter.enable_mail, now, last.last_mail, min_interval_mail)) {
    add("mail");
  }
  if (isDue(filter.enable_sms, now, last.last_sms, min_interval_sms)) {
    add("sms");
  }
  if (isDue(filter.enable_push, now, last.last_push, min_interval_push)) {
    add("mobile");
  }
  return true;
}

// The clock is read again after the send, so the interval counts from then rather than from the
// earlier check. Channels not in the list keep their times, and the change stays in memory until
// writeNotificationConfig runs.
void EventNotifier::setLastSentInfo(const std::string& name, const std::string& channels) {
  const int64_t now = Utils::currentTime();
  NotificationInfo& last = last_sent_info[name];
  if (contains(channels, "mail")) {
    last.last_mail = now;
  }
  if (contains(channels, "sms")) {
    last.last_sms = now;
  }
  if (contains(channels, "mobile")) {
    last.last_push = now;
  }
}

// The secure choice is made once and passed on, so that scheme and port agree. Links come in a
// fixed order: interfaces, relay, DDNS names.
std::vector<std::string> EventNotifier::GetHostLinks() {
  const bool secure = IsHttps();
  const std::string scheme = secure ? "https" : "http";
  const int port = GetQEMPort(secure);
  std::vector<std::string> links;
  AppendAllIP(links, scheme, port);
  AppendTarvelLink(links, scheme);
  AppendDDNSLink(links, scheme, port);
  return links;
}

// Both keys must say yes: HTTPS that runs without the redirect still yields http links.
bool EventNotifier::IsHttps() { return isYes("redirectHTTPS") && isYes("runHTTPS"); }

int EventNotifier::GetQEMPort(bool secure) {
  char value[kKeyValueSize] = {};
  std::strcpy(value, kDefaultPort);
  if (!readKey(secure ? "secure_admin_port" : "admin_port", value)) {
    // The default is restored because a failed read may have changed the buffer.
    std::strcpy(value, kDefaultPort);
  }
  return static_cast<int>(std::strtol(value, nullptr, 10));
}

// Returns 0 with the address set, 1 when the tool reports that it is not registered, and -1 on
// failure. The address is left untouched for 1 and -1.
int EventNotifier::GetTarvelUrl(std::string& url) {
  std::string output;
  const int status = Utils::readSystemProgramOutput(Paths::kRelayTool, {"--portal-url"}, output);
  if (status < 0 && output.empty()) {
    KIVO_LOG_ERR("Error: KLIBCPopen returned NULL");
    return -1;
  }
  if (status != 0) {
    KIVO_LOG_ERR("Error: %s --portal-url exited with status %d", Paths::kRelayTool, status);
    return -1;
  }
  const std::string line = Utils::outputFirstLine(output).substr(0, kRelayLineSize);
  if (line.empty()) {
    KIVO_LOG_ERR("Error: fgets returned NULL");
    return -1;
  }
  // Searching backwards from position 0 tests for a prefix only. An unregistered relay is a normal
  // state, so it is not logged as an error.
  if (line.rfind(kNotRegistered, 0) == 0) {
    return 1;
  }
  url = line;
  return 0;
}

int EventNotifier::GetDDNSHostName(std::vector<std::string>& names) {
  std::string output;
  const int status = Utils::readSystemProgramOutput(Paths::kDdnsTool, {"--get-hostname"}, output);
  if (status < 0 && output.empty()) {
    KIVO_LOG_ERR("Error: KLIBCPopen returned NULL");
    return -1;
  }
  if (status != 0) {
    KIVO_LOG_ERR("Error: %s --get-hostname exited with status %d", Paths::kDdnsTool, status);
    return -1;
  }
  // Names are appended to what the caller already holds. Output without words is still a success
  // and simply adds none, unlike the relay query, where an empty line fails.
  for (const std::string& name : Utils::outputWords(output)) {
    names.push_back(name);
  }
  return 0;
}

void EventNotifier::AppendAllIP(std::vector<std::string>& links, std::string scheme, int port) {
  KLIBNETIFINFO records[kInterfaceRecords];
  std::memset(records, 0, sizeof records);
  const int count = KLIBNetGetInterfaceInfo(records, kInterfaceRecords, kInterfaceFlags);
  // A negative count from a failed query skips the loop, so no interface links are added.
  for (int i = 0; i < count; ++i) {
    // The bounded length keeps the copy inside the field even if the address fills it without a
    // terminator.
    const std::string address(records[i].szIP, strnlen(records[i].szIP, sizeof records[i].szIP));
    // Unconnected interfaces are skipped, as are the unspecified address, which is no destination,
    // and link-local ones, which work only on their own network segment.
    if (records[i].state != kInterfaceConnected || address.empty() || address.rfind("0.0.0.0", 0) == 0 ||
        address.rfind("169.254.", 0) == 0) {
      continue;
    }
    links.push_back(scheme + "://" + address + ":" + std::to_string(port));
  }
}

void EventNotifier::AppendTarvelLink(std::vector<std::string>& links, std::string scheme) {
  std::string url;
  // Both the unregistered state and a failure leave the list as it was. The address is used as the
  // tool prints it, with no port added.
  if (GetTarvelUrl(url) == 0) {
    links.push_back(scheme + "://" + url);
  }
}

void EventNotifier::AppendDDNSLink(std::vector<std::string>& links, std::string scheme, int port) {
  std::vector<std::string> names;
  if (GetDDNSHostName(names) == 0) {
    for (const std::string& name : names) {
      links.push_back(scheme + "://" + name + ":" + std::to_string(port));
    }
  }
}

// Trims spaces only, not tabs or line ends. For "  a b " the bounds are 2 and 4, so three
// characters remain: "a b". Text made up only of spaces has no bounds and comes back unchanged.
std::string EventNotifier::delspace(const std::string& text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) {
    return text;
  }
  const size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

}  // namespace KIVO::IPS
