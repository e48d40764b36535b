/*
 * Saves and restores the settings files of the sensor, the updater, the notifications and the
 * event database's size limit. A backup copies the live files into the work folder, validation
 * reads the members strictly without changing anything, and a restore merges chosen keys into the
 * live files, mostly through RestoreByKeys(). An absent member means something different for each
 * task: sensor, updater and channel switch settings stay as they are, the live notification file
 * is removed, and the size limit goes back to 500. The tasks log the cause of a failure or throw
 * it under one fixed message for their part.
 */
#include "backup_restore/backup_restore_task.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "backup_restore/backup_archive.h"
#include "event/notification_settings.h"
#include "platform/klibc.h"
#include "ruleset/classification_info.h"
#include "sensor/system_info.h"
#include "updater/ruleset_updater.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Backup {

using Utils::FileUtils;
using Utils::resolvePath;

namespace {

constexpr int kHashSize = 512;
constexpr int kValueSize = 1024;

constexpr char kSensorMember[] = "sensor.conf";
constexpr char kUpdaterMember[] = "updater.conf";
constexpr char kNotificationMember[] = "notification.conf";
constexpr char kNotificationFilterMember[] = "notification_filter.conf";
constexpr char kDbSizeMember[] = "db_size.conf";

const std::set<std::string> kSensorKeysV1 = {"enable_sensor", "enable_prevention"};
// "interface_list" is not among these keys, because restoreKeys() treats it on its own and drops
// interfaces the router no longer has.
const std::set<std::string> kSensorKeysV2 = {"enable_sensor", "enable_prevention", "default_detect",
                                             "enable_auto_export_events_during_postupgrade",
                                             "network_security_mode"};
// This set selects what is copied into the live file, while kUpdaterMemberKeys decides what an
// archive may hold. A new setting has to be added to both: missing here, it would pass the check
// and not be merged.
const std::set<std::string> kUpdaterKeys = {"auto_update", "code", "hour", "minute", "use_code", "weekday"};
const std::set<std::string> kNotificationKeys = {"enable_notification", "min_interval_mail", "min_interval_push",
                                                 "min_interval_sms", "subject_prefix"};
// The order must match the array of pointers in readNotificationFilters(), which pairs name and
// switch by index.
const char* const kNotificationSwitches[] = {"enable_mail", "enable_sms", "enable_push"};

// The longest interface name taken from an archive.
constexpr size_t kLongestInterfaceName = 64;

// An interface list as the settings store it: names joined by ",", none
// empty, each of letters, digits, "_", "-", "." or ":".
bool isInterfaceList(const std::string& value) {
  // An empty value is accepted and means no interface. For "eth0,eth1" the first round takes
  // "eth0" and moves `begin` to 5; the second takes "eth1", ends at the text's size and leaves the
  // loop. For "eth0," the second round finds an empty name and refuses the list.
  size_t begin = 0;
  while (!value.empty()) {
    const size_t end = std::min(value.find(',', begin), value.size());
    const std::string name = value.substr(begin, end - begin);
    if (name.empty() || name.size() > kLongestInterfaceName ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:") !=
            std::string::npos) {
      return false;
    }
    // The loop condition does not change, so the loop must be left here. Going on would set
    // `begin` beyond the end of the text, where substr() throws.
    if (end == value.size()) {
      break;
    }
    begin = end + 1;
  }
  return true;
}

// Weekdays of the update schedule: digits 0 (Sunday) to 6 and ",".
bool isWeekdayList(const std::string& value) { return value.find_first_not_of("0123456,") == std::string::npos; }

// Neither "/" nor "." is among these characters, so a code made of them stays one piece of a path.
constexpr char kWordCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// A subscription code goes into a download path: letters, digits, "_"
// and "-" only; empty when none is set.
bool isSubscriptionCodeOrNone(const std::string& value) {
  return value.find_first_not_of(kWordCharacters) == std::string::npos;
}

// The ruleset source: "etPro" selects the paid one, any other word the free
// one.
bool isSourceName(const std::string& value) {
  // Unlike the subscription code, the source must not be empty.
  return !value.empty() && value.find_first_not_of(kWordCharacters) == std::string::npos;
}

// What each settings member may hold. Every key the live file may carry is
// known, whatever the archive's version restores of it.
const std::vector<MemberKey> kSensorMemberKeys = {
    {"enable_sensor", isYesNo},
    {"enable_prevention", isYesNo},
    {"default_detect", isYesNo},
    {"enable_auto_export_events_during_postupgrade", isYesNo},
    {"network_security_mode", oneOf({"security", "availability"})},
    {"interface_list", isInterfaceList},
};
const std::vector<MemberKey> kUpdaterMemberKeys = {
    {"use_code", isSourceName}, {"code", isSubscriptionCodeOrNone},
    {"auto_update", isYesNo},                 {"weekday", isWeekdayList},
    {"hour", decimalBetween(0, 23)},          {"minute", decimalBetween(0, 59)},
};
// Minimum minutes between two notifications of a channel: at most a year.
constexpr long long kLongestNotificationInterval = 366LL * 24 * 60;
// "subject_prefix" is listed without a check of its value. The intervals may go up to 366 * 24 *
// 60 = 527040 minutes.
const std::vector<MemberKey> kNotificationMemberKeys = {
    {"enable_notification", isYesNo},
    {"subject_prefix", {}},
    {"min_interval_mail", decimalBetween(0, kLongestNotificationInterval)},
    {"min_interval_sms", decimalBetween(0, kLongestNotificationInterval)},
    {"min_interval_push", decimalBetween(0, kLongestNotificationInterval)},
};
// These apply to each section of the member. That a section carries all three is checked in
// readNotificationFilters(), not by this table.
const std::vector<MemberKey> kNotificationFilterMemberKeys = {
    {"enable_mail", isYesNo}, {"enable_sms", isYesNo}, {"enable_push", isYesNo}};
// The event database's size limit in MB: up to nine digits.
const std::vector<MemberKey> kDbSizeMemberKeys = {{"db_size", decimalBetween(0, 999999999)}};

// Reads a settings member strictly when the archive has it.
void checkSettingsMember(const std::string& dir, const char* member, const std::vector<MemberKey>& keys) {
  // Called for the exception of the strict reader; what it read is dropped, and the restore reads
  // the member again. An absent member passes, as copyLiveFile() leaves out files that were not
  // written yet.
  if (hasMember(dir, member)) {
    readMemberStrictly(dir, member, keys);
  }
}

using HashPtr = std::unique_ptr<KLIBSZHASH, void (*)(PKLIBSZHASH)>;

// Replaces `target` with the bytes of `source`, through a temporary file
// renamed into place.
void copyExactly(const std::string& source, const std::string& target) {
  // The source is read in full before the temporary file is made, and commit() comes last, so a
  // failure on the way leaves `target` as it was.
  std::string content;
  if (!FileUtils::ReadContent(source, content)) {
    KIVO_LOG_ERR("Failed to read [%s]", source.c_str());
    throw IPSSystemException("Failed to read " + source);
  }
  Utils::AtomicFile temp(target);
  temp.append(content);
  temp.commit();
}

// Copies a live settings file into the work folder; a file not written yet
// (its defaults hold) is left out of the archive.
void copyLiveFile(const char* systemPath, const std::string& dir, const char* member) {
  const std::string live = resolvePath(systemPath);
  if (KLIBCFileExist(live.c_str()) != 1) {
    KIVO_LOG_INFO("%s does not exist, not backed up", live.c_str());
    return;
  }
  copyExactly(live, memberPath(dir, member));
}

// Logs the start of a task's restore; false (logged) for a version it does
// not read.
bool startRestore(const char* part, int version, bool supported) {
  // The caller works out `supported`, so a task can accept other versions without a change here. A
  // false result makes the task return without an exception.
  KIVO_LOG_DEBUG("Start %s restore", part);
  if (!supported) {
    KIVO_LOG_ERR("%s restore do not support version %d", part, version);
  }
  return supported;
}

}  // namespace

// ---- Base ----------------------------------------------------------------------

void BackupRestoreTask::RestoreInSession(const std::string& dir, int version, const DBBase& /*session*/) {
  // The default for tasks whose state lives in files: the session is not used. A task that writes
  // to the database overrides this, as BackupRestorePolicy does.
  Restore(dir, version);
}

// Merges the values of `keys` from `source` into `target` and keeps the rest of `target`. With the
// version 1 sensor keys, "enable_sensor" and "enable_prevention" are taken over, while a live
// "network_security_mode" stays. The edits are made in a temporary file, so `target` changes in
// one step at the end or not at all.
void BackupRestoreTask::RestoreByKeys(const std::string& source, const std::string& target,
                                      const std::set<std::string>& keys) {
  HashPtr hash(KLIBCSzHashAlloc(kHashSize), KLIBCSzHashFree);
  if (!hash) {
    throw IPSSystemException("Failed to allocate pHash");
  }
  // Without a live file there is nothing to merge into, so the whole member becomes the live file,
  // including keys that are not in `keys`.
  if (KLIBCFileExist(target.c_str()) != 1) {
    copyExactly(source, target);
    return;
  }
  PKLIBSZHASH pairs = hash.get();
  if (KLIBCFileGetPair(source.c_str(), &pairs) < 0) {
    KIVO_LOG_ERR("Failed to read [%s]", source.c_str());
    throw IPSSystemException("Failed to read " + source);
  }
  // The reader got the address of `pairs` and may have set it to another hash. The old pointer is
  // let go without being freed and the current one is taken over; calling reset() alone would free
  // the old hash, which may be the very one still in use.
  hash.release();
  hash.reset(pairs);
  // The live file is carried over byte for byte (a line-wise copy would
  // add an empty line at each restore).
  std::string live;
  if (!FileUtils::ReadContent(target, live)) {
    KIVO_LOG_ERR("Failed to read [%s]", target.c_str());
    throw IPSSystemException("Failed to read " + target);
  }
  Utils::AtomicFile temp(target);
  temp.append(live);
  // Closed before the loop, because the keys are then set through the file's path and not through
  // this object; the live content has to be in the file by that time.
  temp.close();
  for (const std::string& key : keys) {
    const char* value = KLIBCSzHashGetValue(hash.get(), key.c_str());
    // A key the archive lacks is no failure: the live value stays. An archive without
    // "network_security_mode", for example, leaves the mode as it is.
    if (value == nullptr) {
      KIVO_LOG_ERR("key [%s] not exist in [%s], skip restore this key", key.c_str(), source.c_str());
      continue;
    }
    // A failure here throws before commit(), so the live file keeps its old values for all keys,
    // including those already set in the temporary file.
    if (KLIBCFileSetKeyValue(temp.path().c_str(), key.c_str(), value, nullptr) < 0) {
      KIVO_LOG_ERR("Failed to write [%s: %s] into %s", key.c_str(), value, temp.path().c_str());
      throw IPSSystemException("Failed to write into temp file");
    }
  }
  temp.commit();
}

// ---- Sensor --------------------------------------------------------------------

void BackupRestoreSensor::Backup(const std::string& dir) {
  // The cause goes to the log, and the caller gets one fixed message naming the part. The backups
  // of the other tasks follow the same pattern.
  try {
    copyLiveFile(Paths::kSensorConf, dir, kSensorMember);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to backup sensor");
  }
}

void BackupRestoreSensor::Validate(const std::string& dir, int /*version*/) {
  checkSettingsMember(dir, kSensorMember, kSensorMemberKeys);
}

void BackupRestoreSensor::Restore(const std::string& dir, int version) {
  if (!startRestore("sensor", version, version == 1 || version == 2)) {
    return;
  }
  if (version == 1) {
    Restore_V1(dir);
  } else {
    Restore_V2(dir);
  }
}

// Takes two keys from the archive and sets "default_detect" to "yes" instead of looking for it
// there. This happens even when the archive has no sensor member, since restoreKeys() then returns
// without an exception.
void BackupRestoreSensor::Restore_V1(const std::string& dir) {
  try {
    restoreKeys(dir, kSensorKeysV1);
    if (KLIBCFileSetKeyValue(resolvePath(Paths::kSensorConf).c_str(), "default_detect", "yes", nullptr) < 0) {
      throw IPSSystemException("Failed to set default_detect");
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to restore sensor");
  }
}

// Here "default_detect" comes from the archive like the other keys, so no value is forced; if the
// archive lacks it, the live one stays.
void BackupRestoreSensor::Restore_V2(const std::string& dir) {
  try {
    restoreKeys(dir, kSensorKeysV2);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to restore sensor");
  }
}

// Works in two writes: RestoreByKeys() commits the plain keys first, then "interface_list" is set
// in the live file. An exception from the second part therefore leaves the first in place.
void BackupRestoreSensor::restoreKeys(const std::string& dir, const std::set<std::string>& keys) {
  const std::string source = memberPath(dir, kSensorMember);
  const std::string live = resolvePath(Paths::kSensorConf);
  if (!hasMember(dir, kSensorMember)) {
    KIVO_LOG_INFO("No %s in the backup, the live settings stay", kSensorMember);
    return;
  }
  RestoreByKeys(source, live, keys);

  // Only the interfaces the router still has are restored.
  char buffer[kValueSize] = {0};
  const int found = KLIBCFileGetKeyValue(source.c_str(), "interface_list", buffer, kValueSize, 0);
  // A negative result leaves the live list alone. A result of 0, an empty list, goes on and
  // empties the live one.
  if (found < 0) {
    return;
  }
  const std::set<std::string> archived =
      found > 0 ? Utils::toContainer<std::set<std::string>>(buffer, ',') : std::set<std::string>{};
  Json::Value listing;
  if (!Utils::SystemInfo::listInterface(listing)) {
    throw IPSSystemException("Failed to get support interfaces");
  }
  // Keeps the interfaces found both in the archive and on the router. With "eth0,eth2" archived
  // and eth0 and eth1 present, "eth0" is written. If none is left, the list becomes empty. This
  // also corrects the list when RestoreByKeys() had copied the whole member into place.
  std::set<std::string> kept;
  for (const Json::Value& entry : listing) {
    const std::string id = entry["if_id"].asString();
    if (archived.count(id) != 0) {
      kept.insert(id);
    }
  }
  const std::string joined = Utils::toString(kept, ',');
  if (KLIBCFileSetKeyValue(live.c_str(), "interface_list", joined.c_str(), nullptr) < 0) {
    throw IPSSystemException("Failed to set interface_list");
  }
}

// ---- Signature (updater settings) ----------------------------------------------

void BackupRestoreSignature::Backup(const std::string& dir) {
  try {
    copyLiveFile(Paths::kUpdaterConf, dir, kUpdaterMember);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to backup signature");
  }
}

void BackupRestoreSignature::Validate(const std::string& dir, int /*version*/) {
  checkSettingsMember(dir, kUpdaterMember, kUpdaterMemberKeys);
}

void BackupRestoreSignature::Restore(const std::string& dir, int version) {
  // Both versions are restored the same way, unlike the sensor settings.
  if (startRestore("signature", version, version == 1 || version == 2)) {
    Restore_V1(dir);
  }
}

void BackupRestoreSignature::Restore_V1(const std::string& dir) {
  try {
    if (!hasMember(dir, kUpdaterMember)) {
      KIVO_LOG_INFO("No %s in the backup, the live settings stay", kUpdaterMember);
      return;
    }
    RestoreByKeys(memberPath(dir, kUpdaterMember), resolvePath(Paths::kUpdaterConf), kUpdaterKeys);
    // The update schedule follows the restored settings.
    RulesetUpdater updater;
    Json::Value settings;
    // Reads back the settings just written, so it must follow RestoreByKeys(). If either call
    // returns false the task fails, although the settings file has already been replaced.
    if (!updater.getConfig(settings) || !updater.applyScheduler(settings)) {
      throw IPSSystemException("Failed to apply the update schedule");
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to restore signature");
  }
}

// ---- Notification --------------------------------------------------------------

void BackupRestoreNotification::Backup(const std::string& dir) {
  try {
    copyLiveFile(Paths::kNotificationConf, dir, kNotificationMember);
    copyLiveFile(Paths::kNotificationFilterConf, dir, kNotificationFilterMember);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to backup notification");
  }
}

namespace {

// The channel switches of the archive, read as the settings reader reads
// them; every section must carry all three.
std::map<std::string, NotificationFilterInfo> readNotificationFilters(const std::string& dir) {
  std::map<std::string, NotificationFilterInfo> filters;
  for (const auto& [name, section] : readMemberSectionsStrictly(dir, kNotificationFilterMember,
                                                                kNotificationFilterMemberKeys)) {
    const std::string where = std::string(kNotificationFilterMember) + " section [" + name + "]";
    // The section's name is the classtype the switches belong to, so it is checked like any other
    // value from the archive.
    if (!isValidClasstypeName(name)) {
      refuse("Invalid classtype in " + where + onLine(section.line));
    }
    // The first access creates the entry for this classtype, and the three pointers lead into that
    // same entry. They stay valid because entries of a std::map do not move.
    bool* switches[] = {&filters[name].enable_mail, &filters[name].enable_sms, &filters[name].enable_push};
    for (size_t i = 0; i < 3; ++i) {
      const auto found = section.values.find(kNotificationSwitches[i]);
      // Refused instead of filled in, since otherwise a switch would take a default value that
      // nobody set in the archive.
      if (found == section.values.end()) {
        refuse(std::string("Missing key [") + kNotificationSwitches[i] + "] in " + where + onLine(section.line));
      }
      *switches[i] = settingsBool(found->second.text);
    }
  }
  return filters;
}

}  // namespace

// The channel switches Validate() read; none when the archive has no
// "notification_filter.conf".
struct BackupRestoreNotification::Plan {
  std::string dir;
  // An unset value and an empty map differ: without the member the live switches stay, while a
  // member without sections hands an empty map to the settings writer.
  std::optional<std::map<std::string, NotificationFilterInfo>> filters;
};

// Both members are checked, but the plan holds just the channel switches; "notification.conf" is
// read again from the folder at the restore. The old plan is dropped first, so a refused archive
// leaves none behind.
void BackupRestoreNotification::Validate(const std::string& dir, int /*version*/) {
  plan = nullptr;
  checkSettingsMember(dir, kNotificationMember, kNotificationMemberKeys);
  auto made = std::make_shared<Plan>();
  made->dir = dir;
  if (hasMember(dir, kNotificationFilterMember)) {
    made->filters = readNotificationFilters(dir);
  }
  plan = std::move(made);
}

void BackupRestoreNotification::Restore(const std::string& dir, int version) {
  if (startRestore("notification", version, version == 1 || version == 2)) {
    Restore_V1(dir);
  }
}

void BackupRestoreNotification::Restore_V1(const std::string& dir) {
  const std::shared_ptr<const Plan> planned = takePlan(plan, dir);
  try {
    const std::string live = resolvePath(Paths::kNotificationConf);
    if (hasMember(dir, kNotificationMember)) {
      RestoreByKeys(memberPath(dir, kNotificationMember), live, kNotificationKeys);
    } else {
      // copyLiveFile() leaves the member out when the file had not been written, so its absence
      // stands for default settings, and removing the live file brings those back. The result is
      // ignored, as the file may already be missing.
      unlink(live.c_str());
    }
    // With a plan at hand its answer counts; the folder is looked at just when there is none.
    const bool archived =
        planned != nullptr ? planned->filters.has_value() : hasMember(dir, kNotificationFilterMember);
    if (!archived) {
      KIVO_LOG_INFO("No %s in the backup, the live settings stay", kNotificationFilterMember);
      return;
    }
    NotificationFilterConfig config;
    // Without a plan the member is read here, inside the try block, so a refusal is reported as
    // "Failed to restore notification", with its reason in the log.
    if (!config.set(planned != nullptr ? *planned->filters : readNotificationFilters(dir))) {
      throw IPSSystemException("Failed to set notification map");
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to restore notification");
  }
}

// ---- Log setting ---------------------------------------------------------------

void BackupRestoreLogSetting::Backup(const std::string& dir) {
  try {
    copyLiveFile(Paths::kDbSizeConf, dir, kDbSizeMember);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to backup log setting");
  }
}

void BackupRestoreLogSetting::Validate(const std::string& dir, int /*version*/) {
  checkSettingsMember(dir, kDbSizeMember, kDbSizeMemberKeys);
}

void BackupRestoreLogSetting::Restore(const std::string& dir, int version) {
  if (startRestore("log setting", version, version == 1 || version == 2)) {
    Restore_V1(dir);
  }
}

// Restores a single key straight into the live file, without the merge of RestoreByKeys(). A
// missing member, a missing key and an empty value are treated alike: the limit becomes 500 and
// the live value is not kept.
void BackupRestoreLogSetting::Restore_V1(const std::string& dir) {
  char buffer[kValueSize] = {0};
  if (KLIBCFileGetKeyValue(memberPath(dir, kDbSizeMember).c_str(), "db_size", buffer, kValueSize, 0) < 1) {
    std::snprintf(buffer, sizeof(buffer), "%s", "500");
  }
  if (KLIBCFileSetKeyValue(resolvePath(Paths::kDbSizeConf).c_str(), "db_size", buffer, nullptr) < 0) {
    throw IPSSystemException("Failed to restore log setting");
  }
}

}  // namespace KIVO::IPS::Backup
