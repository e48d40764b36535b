#include "sensor/restore_marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <json/json.h>

#include "db/db_base.h"
#include "db/transaction_status.h"
#include "updater/ruleset_updater.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS {

using Utils::FileUtils;
using Utils::resolvePath;

namespace {

// The restore marker's keys: the work folder; whether live state was being
// changed ("yes") or only the archive checked ("no"); the id of the
// transaction replacing the tables ("none" once it ended without commit;
// absent before it began).
constexpr char kMarkerWork[] = "work";
constexpr char kMarkerChanging[] = "changing";
constexpr char kMarkerTransaction[] = "transaction";
constexpr char kNoTransaction[] = "none";

// The list of the settings kept aside, in their folder: for each file name
// "present" (its copy beside the list) or "absent". Written last, so that
// a folder without it was never complete.
constexpr char kKeptList[] = ".kept";
constexpr char kPresent[] = "present";
constexpr char kAbsent[] = "absent";

std::string keptDir() { return resolvePath(Paths::kRestoreKeptDir); }

// A settings file's name as kept: a plain name of the settings folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != kKeptList &&
         name.find('/') == std::string::npos;
}

std::string settingsName(const std::string& systemPath) {
  const std::string folder = std::string(Paths::kEtcDir) + "/";
  const std::string name = systemPath.compare(0, folder.size(), folder) == 0 ? systemPath.substr(folder.size()) : "";
  if (!isPlainName(name)) {
    throw IPSParamException(("Not a settings file: " + systemPath).c_str());
  }
  return name;
}

void replaceWith(const std::string& target, const std::string& content) {
  Utils::AtomicFile file(target);
  file.append(content);
  file.commit();
}

// Puts the settings kept aside back in place. False when there is no
// complete set kept aside (nothing is changed then).
bool putSettingsBack() {
  const std::string kept = keptDir();
  std::map<std::string, std::string> list;
  try {
    list = FileUtils::ReadValues(kept + "/" + kKeptList);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("No settings kept aside in %s: %s", kept.c_str(), e.what());
    return false;
  }
  const std::string folder = resolvePath(Paths::kEtcDir);
  for (const auto& [name, state] : list) {
    if (!isPlainName(name)) {
      KIVO_LOG_ERR("Skipping kept settings entry [%s]", name.c_str());
      continue;
    }
    const std::string live = folder + "/" + name;
    if (state == kAbsent) {
      if (::unlink(live.c_str()) != 0 && errno != ENOENT) {
        KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", live.c_str(), errno);
        throw IPSSystemException("Failed to put back " + live);
      }
      continue;
    }
    std::string content;
    if (!FileUtils::ReadContent(kept + "/" + name, content)) {
      KIVO_LOG_ERR("Failed to read the kept copy of %s", live.c_str());
      throw IPSSystemException("Failed to put back " + live);
    }
    replaceWith(live, content);
  }
  // The update schedule follows the settings put back.
  RulesetUpdater updater;
  Json::Value settings;
  if (!updater.getConfig(settings) || !updater.applyScheduler(settings)) {
    KIVO_LOG_ERR("Failed to apply the update schedule of the settings put back");
  }
  return true;
}

// Whether the transaction of the marker committed. False for none, one
// that ended without commit, or one the server does not know.
bool tablesCommitted(const std::string& transaction) {
  if (transaction.empty() || transaction == kNoTransaction) {
    return false;
  }
  DBBase db;
  if (!db.connect()) {
    KIVO_LOG_ERR("Failed to connect to the database to finish an interrupted restore");
    throw IPSDataBaseException("Failed to connect to database");
  }
  TransactionOutcome outcome = TransactionOutcome::Unknown;
  try {
    outcome = settledTransactionOutcome(db, transaction);
  } catch (const IPSDataBaseException&) {
    if (!db.isConnected()) {
      throw;
    }
    KIVO_LOG_ERR("The database does not know transaction %s of the interrupted restore", transaction.c_str());
  } catch (const IPSParamException&) {
    KIVO_LOG_ERR("Invalid transaction %s in the restore marker", transaction.c_str());
  }
  if (outcome == TransactionOutcome::InProgress) {
    KIVO_LOG_ERR("Transaction %s of an interrupted restore is still open", transaction.c_str());
    throw IPSSystemException("An interrupted restore is still open");
  }
  return outcome == TransactionOutcome::Committed;
}

void removeFolderLogged(const std::string& path) {
  if (!FileUtils::RemoveAll(path.c_str())) {
    KIVO_LOG_ERR("Failed to remove folder %s", path.c_str());
  }
}

// Whether `path` names a work folder as the backup restore makes them, so that a
// damaged marker can never make the start remove anything else.
bool isWorkFolderPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || path.find("/../") != std::string::npos) {
    return false;
  }
  const std::string name = path.substr(slash + 1);
  return name.size() == std::strlen("Ormsgard_XXXXXX") && name.compare(0, 9, "Ormsgard_") == 0 &&
         name.find_first_of("./") == std::string::npos;
}

}  // namespace

RestoreMarker::RestoreMarker(const std::string& work) : path_(resolvePath(Paths::kRestoreMarker)), work_(work) {
  write();
}

RestoreMarker::~RestoreMarker() {
  if (!changing_) {
    finished();
  }
}

void RestoreMarker::changing(const std::vector<std::string>& settings) {
  const std::string kept = keptDir();
  if (!FileUtils::RemoveAll(kept.c_str()) || (::mkdir(kept.c_str(), 0700) != 0 && errno != EEXIST)) {
    KIVO_LOG_ERR("Failed to make %s, errno=[%d/%m]", kept.c_str(), errno);
    throw IPSSystemException("Failed to keep the settings aside");
  }
  std::map<std::string, std::string> list;
  for (const std::string& setting : settings) {
    const std::string name = settingsName(setting);
    std::string content;
    const std::string live = resolvePath(setting);
    struct stat status {};
    if (::lstat(live.c_str(), &status) != 0 && errno == ENOENT) {
      list[name] = kAbsent;
      continue;
    }
    if (!FileUtils::ReadContent(live, content)) {
      KIVO_LOG_ERR("Failed to read %s", live.c_str());
      throw IPSSystemException("Failed to keep the settings aside");
    }
    replaceWith(kept + "/" + name, content);
    list[name] = kPresent;
  }
  FileUtils::WriteValues(list, kept + "/" + kKeptList);
  changing_ = true;
  write();
}

void RestoreMarker::tablesChanging(const std::string& transaction) {
  transaction_ = transaction;
  write();
}

void RestoreMarker::tablesUnchanged() {
  transaction_ = kNoTransaction;
  write();
}

void RestoreMarker::finished() {
  removeFolderLogged(keptDir());
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", path_.c_str(), errno);
  }
  changing_ = false;
}

void RestoreMarker::write() {
  std::map<std::string, std::string> values{{kMarkerWork, work_}, {kMarkerChanging, changing_ ? "yes" : "no"}};
  if (!transaction_.empty()) {
    values[kMarkerTransaction] = transaction_;
  }
  FileUtils::WriteValues(values, path_);
}

bool finishInterruptedRestore() {
  const std::string marker = resolvePath(Paths::kRestoreMarker);
  struct stat status {};
  if (lstat(marker.c_str(), &status) != 0 && errno == ENOENT) {
    return false;
  }
  std::map<std::string, std::string> values;
  try {
    values = FileUtils::ReadValues(marker);
  } catch (const std::exception& e) {
    // Unreadable: assume the worst, live state was being changed.
    KIVO_LOG_ERR("Failed to read %s: %s", marker.c_str(), e.what());
  }
  const bool changing = values[kMarkerChanging] != "no";
  if (changing) {
    if (tablesCommitted(values[kMarkerTransaction])) {
      KIVO_LOG_WARN("A backup restore was interrupted after its tables were replaced: the restored settings stay");
    } else {
      KIVO_LOG_WARN("A backup restore was interrupted while changing settings: the settings before it are put back");
      putSettingsBack();
    }
    // The build that follows then rebuilds the rule files and re-patches
    // every stored policy, as after a database reset.
    const std::string built = resolvePath(Paths::kBuildSignatureDatabaseMarker);
    if (::unlink(built.c_str()) != 0 && errno != ENOENT) {
      KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", built.c_str(), errno);
      throw IPSSystemException("Failed to delete " + built);
    }
  } else {
    KIVO_LOG_WARN("A backup restore was interrupted before it changed anything");
  }
  removeFolderLogged(keptDir());
  const std::string& work = values[kMarkerWork];
  if (isWorkFolderPath(work)) {
    removeFolderLogged(work);
  }
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", marker.c_str(), errno);
  }
  return changing;
}

}  // namespace KIVO::IPS
