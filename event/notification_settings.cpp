/*
 * Loads and saves per-classtype notification records, where one section of a file holds one
 * record. The templates readFile and writeFile carry the shared steps, and a small struct per file
 * supplies the path, the record type and the conversion to and from hash keys. Reading is driven
 * by the classification list, so sections for names outside it are not loaded, while writing is
 * driven by the caller's map. Every public call goes through run, which turns failures and
 * standard exceptions into a false result with an error code set.
 */
#include "event/notification_settings.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/klibc.h"
#include "ruleset/classification_info.h"
#include "ruleset/rule_convertor.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS {
namespace {

constexpr int kHashSize = 1024;

// A string hash of the system library, freed on every way out. The calls
// that may move the hash take the address of `ptr`.
struct Hash {
  Hash() : ptr(KLIBCSzHashAlloc(kHashSize)) {}
  // Frees whatever `ptr` holds at the end, which may differ from the pointer first allocated, so
  // no copy of `ptr` should be kept across a call that takes its address.
  ~Hash() { KLIBCSzHashFree(ptr); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  KLIBSZHASH* ptr;
};

// A prefix test that respects case: "yes" and "yes1" are on, while "Yes", " yes" and a missing key
// (null) are off.
bool startsWithYes(const char* value) { return value != nullptr && std::string(value).rfind("yes", 0) == 0; }

int64_t timeValue(const char* value) { return value != nullptr ? std::strtoll(value, nullptr, 10) : 0; }

// How each file turns a section into a record and a record into keys.
struct FilterFile {
  using Record = NotificationFilterInfo;
  static constexpr const char* path = Paths::kNotificationFilterConf;

  static Record read(const ClassificationInfo& classtype, KLIBSZHASH* hash) {
    Record record;
    // Priority and description come from the classification list, not from the section, and
    // write() does not store them, so changing them in a record has no lasting effect.
    record.priority = classtype.priority;
    record.description = classtype.description;
    record.enable_mail = startsWithYes(KLIBCSzHashGetValue(hash, "enable_mail"));
    record.enable_sms = startsWithYes(KLIBCSzHashGetValue(hash, "enable_sms"));
    record.enable_push = startsWithYes(KLIBCSzHashGetValue(hash, "enable_push"));
    return record;
  }

  static bool write(const Record& record, KLIBSZHASH** hash) {
    const std::pair<const char*, bool> keys[] = {
        {"enable_mail", record.enable_mail}, {"enable_sms", record.enable_sms}, {"enable_push", record.enable_push}};
    for (const auto& [key, on] : keys) {
      // Only the hash in memory changes here; when a key fails, writeFile returns before it
      // touches the file for this entry.
      if (KLIBCSzHashSetValue(hash, key, on ? "yes" : "no") < 0) {
        KIVO_LOG_ERR("Failed to set hash key [%s] with value [%d]", key, on ? 1 : 0);
        return false;
      }
    }
    return true;
  }
};

struct InfoFile {
  using Record = NotificationInfo;
  static constexpr const char* path = Paths::kNotificationInfo;

  static Record read(const ClassificationInfo&, KLIBSZHASH* hash) {
    Record record;
    record.last_mail = timeValue(KLIBCSzHashGetValue(hash, "last_mail"));
    record.last_sms = timeValue(KLIBCSzHashGetValue(hash, "last_sms"));
    record.last_push = timeValue(KLIBCSzHashGetValue(hash, "last_push"));
    return record;
  }

  static bool write(const Record& record, KLIBSZHASH** hash) {
    const std::pair<const char*, int64_t> keys[] = {
        {"last_mail", record.last_mail}, {"last_sms", record.last_sms}, {"last_push", record.last_push}};
    for (const auto& [key, value] : keys) {
      if (KLIBCSzHashSetValue(hash, key, std::to_string(value).c_str()) < 0) {
        KIVO_LOG_ERR("Failed to set hash key [%s] with value [%ld]", key, static_cast<long>(value));
        return false;
      }
    }
    return true;
  }
};

template <typename File>
bool readFile(std::map<std::string, typename File::Record>& out) {
  Hash hash;
  if (hash.ptr == nullptr) {
    KIVO_LOG_ERR("Failed to allocate memory");
    return false;
  }
  std::vector<ClassificationInfo> classtypes;
  RuleConvertor convertor;
  if (!convertor.readClassificationFileAndGetInfo(classtypes)) {
    KIVO_LOG_ERR("Faild to read classification file and get the information");
    return false;
  }
  // Cleared only once the list has been read, so an earlier failure leaves the caller's map
  // intact.
  out.clear();
  const std::string path = Utils::resolvePath(File::path);
  for (const ClassificationInfo& classtype : classtypes) {
    // One hash serves all classtypes; without emptying it, a classtype lacking a key would inherit
    // the value of the one before.
    KLIBCHashRemoveAll(hash.ptr);
    // With no file the hash stays empty and the record gets its defaults, so a first run succeeds;
    // only a negative result is an error.
    if (KLIBCFileExist(path.c_str()) == 1 && KLIBCFileGetSection(path.c_str(), classtype.name.c_str(), &hash.ptr) < 0) {
      KIVO_LOG_ERR("Failed to get section [%s] in [%s]", classtype.name.c_str(), path.c_str());
      return false;
    }
    // emplace ignores a name already present, so the first of two equal names wins.
    out.emplace(classtype.name, File::read(classtype, hash.ptr));
  }
  return true;
}

template <typename File>
bool writeFile(const std::map<std::string, typename File::Record>& records) {
  // A name becomes a "[name]" line: one that could not be a classtype could
  // add lines or sections, so the whole map is refused before any write.
  for (const auto& entry : records) {
    if (!isValidClasstypeName(entry.first)) {
      KIVO_LOG_ERR("Invalid classtype name [%s]", entry.first.c_str());
      return false;
    }
  }
  Hash hash;
  if (hash.ptr == nullptr) {
    KIVO_LOG_ERR("Failed to alloc memory");
    return false;
  }
  const std::string path = Utils::resolvePath(File::path);
  for (const auto& [name, record] : records) {
    KLIBCHashRemoveAll(hash.ptr);
    // The current section is loaded before the record's keys are set over it, which keeps keys
    // unknown to the record. The file is tested again for each entry, because an earlier pass may
    // have created it.
    if (KLIBCFileExist(path.c_str()) == 1 && KLIBCFileGetSection(path.c_str(), name.c_str(), &hash.ptr) < 0) {
      KIVO_LOG_ERR("Failed to get section [%s] in [%s]", name.c_str(), path.c_str());
      return false;
    }
    if (!File::write(record, &hash.ptr)) {
      return false;
    }
    const int added = KLIBCFileAddSection(path.c_str(), name.c_str(), hash.ptr, 0);
    if (added < 0) {
      KIVO_LOG_ERR("Failed to add section in file [%s]", path.c_str());
      return false;
    }
    // An add result of 0 leads to replacing the section, and a positive one means the entry is
    // done. Here 0 counts as failure too, unlike in the section read above.
    if (added == 0 && KLIBCFileSetSection(path.c_str(), name.c_str(), nullptr, hash.ptr, 0) <= 0) {
      KIVO_LOG_ERR("Failed to set section in file [%s]", path.c_str());
      return false;
    }
  }
  return true;
}

// Runs a read or write; a failure, or an exception from a helper, records
// 117 and gives false.
template <typename Operation>
bool run(const Utils::Error& owner, Operation operation) {
  // Starts false so that an exception thrown midway ends in the same error path as an operation
  // that returns false.
  bool ok = false;
  try {
    ok = operation();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to handle notification settings: %s", e.what());
  }
  if (!ok) {
    owner.setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  }
  return ok;
}

}  // namespace

bool NotificationFilterConfig::get(std::map<std::string, NotificationFilterInfo>& filters) {
  return run(*this, [&] { return readFile<FilterFile>(filters); });
}

bool NotificationFilterConfig::set(const std::map<std::string, NotificationFilterInfo>& filters) {
  return run(*this, [&] { return writeFile<FilterFile>(filters); });
}

bool NotificationInfoFile::get(std::map<std::string, NotificationInfo>& info) {
  return run(*this, [&] { return readFile<InfoFile>(info); });
}

bool NotificationInfoFile::set(const std::map<std::string, NotificationInfo>& info) {
  return run(*this, [&] { return writeFile<InfoFile>(info); });
}

}  // namespace KIVO::IPS
