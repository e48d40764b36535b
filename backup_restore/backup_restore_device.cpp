/*
 * Writes the device list to one section file of a backup and, on restore, merges it back into the
 * device table. Validate() parses and checks the whole member before live state changes and keeps
 * the result as a plan. Restore() and RestoreInSession() use that plan when it came from the same
 * folder and read the member again otherwise. They differ in who owns the transaction: the first
 * opens and commits its own, the second writes inside its caller's and leaves the commit to it.
 */
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "backup_restore/backup_archive.h"
#include "backup_restore/backup_restore_task.h"
#include "db/transaction.h"
#include "device/db_device.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Backup {

using Utils::FileUtils;
using Utils::StringUtils;

namespace {

constexpr char kDeviceMember[] = "device.conf";
constexpr char kCommandFailure[] = "Failed to execute pgsql command";

// No key has a rule here, so the strict reader checks only the file's shape and the key names;
// readDevices() judges the values. Backup() writes the same four keys, and one added only there
// would make the archive refused as holding an unknown key.
const std::vector<MemberKey> kDeviceKeys = {{"mac", {}}, {"device_name", {}}, {"detect", {}}, {"loading_score", {}}};

// The text of `key` in the section, with its line in `line`; refuses a
// section without it.
std::string requiredValue(const MemberSection& section, const char* key, const std::string& where, int& line) {
  const auto found = section.values.find(key);
  if (found == section.values.end()) {
    // A missing key has no line of its own, so the refusal points at the section's header.
    refuse(std::string("Missing key [") + key + "] in " + where + onLine(section.line));
  }
  line = found->second.line;
  return found->second.text;
}

// The devices of the archive, every value checked: a MAC of six hex pairs
// (stored in lower case), a one-line name, a detect flag "true" or "false"
// ("yes" or "no" read alike), a decimal score that fits 64 bits.
std::vector<Device::Device> readDevices(const std::string& dir) {
  if (!hasMember(dir, kDeviceMember)) {
    refuse(std::string("Backup file lacks ") + kDeviceMember);
  }
  std::vector<Device::Device> devices;
  for (const auto& [name, section] : readMemberSectionsStrictly(dir, kDeviceMember, kDeviceKeys)) {
    const std::string where = std::string(kDeviceMember) + " section [" + name + "]";
    // Each requiredValue() call overwrites this, so a value must be judged before the next one is
    // fetched, or its refusal would name the wrong line.
    int line = 0;
    std::string mac = requiredValue(section, "mac", where, line);
    if (!Utils::isValidMac(mac)) {
      refuse("Invalid mac [" + mac + "] in " + where + onLine(line));
    }
    mac = Utils::canonicalMac(mac);
    std::string deviceName = requiredValue(section, "device_name", where, line);
    const std::string detectText = requiredValue(section, "detect", where, line);
    bool detect = false;
    try {
      detect = StringUtils::toBool(detectText);
    } catch (const std::exception&) {
      refuse("Invalid detect [" + detectText + "] in " + where + onLine(line));
    }
    const std::string score = requiredValue(section, "loading_score", where, line);
    // strtoull reports overflow only through errno and does not clear it on success, so a stale
    // error would refuse a good score.
    errno = 0;
    char* end = nullptr;
    const unsigned long long loading = std::strtoull(score.c_str(), &end, 10);
    // The digits test is needed because strtoull takes blanks and signs: "-1" would come out as
    // 18446744073709551615. That number itself is accepted, while 18446744073709551616 sets errno
    // and is refused.
    if (score.empty() || score.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
        *end != '\0') {
      refuse("Invalid loading_score [" + score + "] in " + where + onLine(line));
    }
    devices.emplace_back(mac, deviceName, detect, loading);
  }
  return devices;
}

}  // namespace

void BackupRestoreDevice::Backup(const std::string& dir) {
  try {
    Device::DeviceManager manager;
    Json::Value list(Json::arrayValue);
    for (const Device::Device& device : manager.getAllDevice()) {
      list.append(device.toJson());
    }
    FileUtils::WriteKeysAsSection(list, {"mac", "device_name", "detect", "loading_score"},
                                  memberPath(dir, kDeviceMember));
  } catch (const std::exception& e) {
    throw IPSSystemException(StringUtils::format("Failed to backup device with exception %s", e.what()));
  }
}

// The devices Validate() read from an archive of version 2, every value
// checked.
struct BackupRestoreDevice::Plan {
  std::string dir;
  std::vector<Device::Device> devices;
};

void BackupRestoreDevice::Validate(const std::string& dir, int version) {
  // Dropped first, so that a refusal below, or another version, leaves no plan from an earlier
  // call.
  plan = nullptr;
  if (version == 2) {
    auto made = std::make_shared<Plan>();
    made->dir = dir;
    made->devices = readDevices(dir);
    plan = std::move(made);
  }
}

void BackupRestoreDevice::Restore(const std::string& dir, int version) {
  KIVO_LOG_DEBUG("Start %s restore", "device");
  if (version != 2) {
    KIVO_LOG_ERR("%s restore do not support version %d", "device", version);
    return;
  }
  Restore_V2(dir);
}

namespace {

// Adds or updates every device, within the caller's transaction.
void writeDevices(Device::DBDevice& table, const std::vector<Device::Device>& devices) {
  for (const Device::Device& device : devices) {
    // The MAC decides between update and insert. Nothing is deleted, so devices that the archive
    // does not list stay in the table.
    if (table.isDeviceExist(device.getMac())) {
      table.updateDevice(device);
    } else {
      table.addDevice(device);
    }
  }
}

}  // namespace

void BackupRestoreDevice::Restore_V2(const std::string& dir) {
  // Taking the plan empties the field even if the restore then fails; a second call reads the
  // folder again.
  const std::shared_ptr<const Plan> planned = takePlan(plan, dir);
  try {
    const std::vector<Device::Device> devices = planned != nullptr ? planned->devices : readDevices(dir);
    // One connection and one transaction for the whole list: the devices
    // are restored all together or not at all.
    Device::DBDevice table;
    Transaction transaction(table, "BEGIN;", kCommandFailure);
    writeDevices(table, devices);
    transaction.commit(kCommandFailure);
  } catch (const std::exception& e) {
    throw IPSSystemException(StringUtils::format("Failed to restore device with exception %s", e.what()));
  }
}

void BackupRestoreDevice::RestoreInSession(const std::string& dir, int version, const DBBase& session) {
  KIVO_LOG_DEBUG("Start %s restore", "device");
  if (version != 2) {
    // Returns without throwing, so an archive of version 1 leaves the devices as they are and the
    // manager goes on with its other steps.
    KIVO_LOG_ERR("%s restore do not support version %d", "device", version);
    return;
  }
  const std::shared_ptr<const Plan> planned = takePlan(plan, dir);
  try {
    const std::vector<Device::Device> devices = planned != nullptr ? planned->devices : readDevices(dir);
    Device::DBDevice table;
    // Must come before the first write: the devices then go through the session's connection and
    // commit or roll back with the other tasks' tables.
    table.shareConnection(session);
    writeDevices(table, devices);
  } catch (const std::exception& e) {
    throw IPSSystemException(StringUtils::format("Failed to restore device with exception %s", e.what()));
  }
}

}  // namespace KIVO::IPS::Backup
