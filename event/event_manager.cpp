/*
 * Completes stored events with details found later and exports the event table to shared storage.
 * Both update methods walk a JSON array and contain failures per event: the MAC update only logs
 * them, while the signature update also keeps the first and rethrows it after the loop. The export
 * is a chain: one method picks the share, the next makes and checks the folder in it, and the last
 * retries the writer there and announces the outcome. The updates and the clearing share the
 * reader connected by the constructor, while the export uses a connection of its own.
 */
#include "event/event_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "event/event_csv_export.h"
#include "platform/share.h"
#include "platform/storage.h"
#include "signature/signature_manager.h"
#include "utils/device_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/notify_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Event {
namespace {

// The leading slash is needed because the name is appended directly to the mount path.
constexpr char kExportFolderName[] = "/Ormsgard";
constexpr char kExportFilePrefix[] = "history_events_";
constexpr char kExportTimeFormat[] = "%Y-%m-%d_%H:%M:%S";
constexpr int kExportAttempts = 3;
constexpr int kSharePathSize = 1024;
constexpr int kExportFolderMode = 0777;
constexpr char kExportSuccessTag[] = "OrmsgardExportEventLogSuccess";
constexpr char kExportFailedTag[] = "OrmsgardExportEventLogFailed";

// The object test comes first because jsoncpp refuses a member lookup by name on values such as
// numbers or text. A missing member reads as null and so fails isInt.
bool isIntMember(const Json::Value& event, const char* name) {
  return event.isObject() && event[name].isInt();
}

}  // namespace

EventManager::EventManager() {
  // Throwing here means that no manager exists without a connection having been made, so the other
  // methods use the reader without testing it.
  if (!reader.connect()) {
    throw IPSDataBaseException("Failed to connect to database");
  }
}

EventManager::~EventManager() {
  if (reader.isConnected()) {
    reader.close();
  }
}

void EventManager::updateEventMac(const Json::Value& events) {
  if (!events.isArray()) {
    KIVO_LOG_ERR("Failed to update event mac: the events are not a list");
    return;
  }
  // One lookup serves the whole batch, so the device list is fetched once rather than per event.
  Utils::MacByIPLookup lookup(Utils::DeviceUtils::getFullDeviceList());
  for (Json::ArrayIndex i = 0; i < events.size(); ++i) {
    const Json::Value& event = events[i];
    try {
      // The integer checks also prove that the event is an object, which the address lookups after
      // them rely on.
      if (!isIntMember(event, "sid") || !isIntMember(event, "cid") || !event["ip_src"].isString() ||
          !event["ip_dst"].isString()) {
        throw IPSParamException("Invalid event");
      }
      const std::string macSrc = lookup.find(event["ip_src"].asString());
      const std::string macDst = lookup.find(event["ip_dst"].asString());
      if (!reader.updateEventMac(event["sid"].asInt(), event["cid"].asInt(), macSrc, macDst)) {
        KIVO_LOG_ERR("Failed to update event mac");
      }
    } catch (const std::exception& error) {
      KIVO_LOG_ERR("Failed to update event mac of event %u: %s", i, error.what());
    }
  }
}

void EventManager::updateEventSigName(Json::Value& events) {
  if (!events.isArray()) {
    throw IPSParamException("Invalid event");
  }
  Signature::SignatureManager signatures;
  // The exception pointer preserves the concrete type, so a caller can still tell a missing
  // signature from a database failure after the loop.
  std::exception_ptr firstFailure;
  for (Json::ArrayIndex i = 0; i < events.size(); ++i) {
    Json::Value& event = events[i];
    try {
      if (!isIntMember(event, "sid") || !isIntMember(event, "cid") || !isIntMember(event, "sig_sid") ||
          !isIntMember(event, "sig_rev")) {
        throw IPSParamException("Invalid event");
      }
      const _rule_info rule = signatures.getRule(event["sig_sid"].asInt(), event["sig_rev"].asInt());
      // The database is written before the JSON member, so a failed update leaves the event's
      // "sig_name" as it was.
      reader.updateEventSigName(event["sid"].asInt(), event["cid"].asInt(), rule.msg);
      event["sig_name"] = rule.msg;
    } catch (const std::exception& error) {
      // One event that cannot be named does not keep the later ones unnamed.
      KIVO_LOG_ERR("Failed to update signature name of event %u: %s", i, error.what());
      if (!firstFailure) {
        firstFailure = std::current_exception();
      }
    }
  }
  if (firstFailure) {
    std::rethrow_exception(firstFailure);
  }
}

void EventManager::clearEvent() {
  if (!reader.clearEvent()) {
    throw IPSDataBaseException("Failed to clear event");
  }
}

std::string EventManager::getSharedFolderNameForExportingEvents() {
  Json::Value info;
  if (!SDK::Storage::GetExternalStorageInfo(info)) {
    throw IPSException("Failed to get external storage info");
  }
  const Json::Value& devices = info["devices"];
  if (devices.isArray()) {
    for (const Json::Value& device : devices) {
      if (!device.isObject() || !device["has_running_systemdb"].isBool() || !device["has_running_systemdb"].asBool()) {
        continue;
      }
      const Json::Value& partitions = device["partitions"];
      if (partitions.isArray()) {
        for (const Json::Value& partition : partitions) {
          if (!partition.isObject() || !partition["status"].isString() || partition["status"].asString() != "normal") {
            continue;
          }
          if (partition["share_name"].isString() && !partition["share_name"].asString().empty()) {
            return partition["share_name"].asString();
          }
          // The first normal partition settles the search. With partitions "crashed", "normal"
          // without a share name and "normal" with one, the third is not tried and the method
          // throws.
          break;
        }
      }
      // Only the first device with the running system database counts.
      break;
    }
  }
  throw IPSException("Failed to locate a valid shared folder");
}

std::string EventManager::getFolderPathForExportingEvents() {
  try {
    const std::string share = getSharedFolderNameForExportingEvents();
    char mount[kSharePathSize] = {};
    if (KIVOSharePathGet(share.c_str(), mount, kSharePathSize) < 0) {
      throw IPSException("Failed to get the mount path of shared folder [" + share + "]");
    }
    const std::string folder = std::string(mount) + kExportFolderName;
    if (KIVOFSMkdirP(folder.c_str(), 0, 0, -1, -1, kExportFolderMode) < 0) {
      throw IPSException("Failed to mkdir [" + folder + "]");
    }
    // The folder lies in a share its users may write: a link planted there
    // must not send the export elsewhere.
    struct stat status;
    // lstat describes a link itself where stat would follow it, so even a link to a real directory
    // fails the directory test. Checking after the creation also covers a path that existed
    // before.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      throw IPSException("Not a folder [" + folder + "]");
    }
    return folder;
  } catch (const std::exception& error) {
    KIVO_LOG_ERR("Failed to locate a valid folder for exporting events. [%s]", error.what());
    // The precise cause goes to the log only; callers get one fixed text for every failure caught
    // here.
    throw IPSException("Failed to locate a valid folder for exporting events");
  }
}

void EventManager::exportEventsToCSVFile() {
  try {
    const std::string folder = getFolderPathForExportingEvents();
    // The name is fixed before the loop, so all attempts aim at the same file even though the
    // clock moves on between them.
    const std::string name = kExportFilePrefix + Utils::getNowTimestamp(kExportTimeFormat) + ".csv";
    // Declared outside the loop so that a later attempt can reuse the connection an earlier one
    // opened.
    EventCsvExport exporter;
    bool exported = false;
    // The pause also follows the last failure, so three failed attempts add three seconds before
    // the failure is announced.
    for (int attempt = 0; attempt < kExportAttempts && !exported; ++attempt) {
      exported = exporter.exportTo(folder, name);
      if (!exported) {
        KIVO_LOG_ERR("Failed to export events to %s/%s (attempt %d)", folder.c_str(), name.c_str(), attempt + 1);
        ::sleep(1);
      }
    }
    if (!exported) {
      throw IPSException("Failed to export events as CSV file");
    }
  } catch (const std::exception& error) {
    Utils::NotifyUtils::sendNotify(kExportFailedTag);
    throw IPSException(error.what());
  }
  // Sent outside the try block, so an exception raised by this call cannot also trigger the
  // failure notification.
  Utils::NotifyUtils::sendNotify(kExportSuccessTag);
}

unsigned long long EventManager::revertIpv4Value(unsigned long long value) {
  // Each term moves one byte to its mirrored place: 0xC0A80001 gives 0x01000000, 0, 0xA800 and
  // 0xC0, together 0x0100A8C0. Applying it twice returns the low 32 bits of the input.
  return ((value & 0xFFull) << 24) | ((value & 0xFF00ull) << 8) | ((value >> 8) & 0xFF00ull) |
         ((value >> 24) & 0xFFull);
}

}  // namespace KIVO::IPS::Event
