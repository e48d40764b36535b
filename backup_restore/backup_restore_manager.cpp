#include "backup_restore/backup_restore_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "backup_restore/backup_archive.h"
#include "db/db_base.h"
#include "db/transaction.h"
#include "db/transaction_status.h"
#include "platform/klibc.h"
#include "platform/net.h"
#include "platform/volume.h"
#include "sensor/restore_marker.h"
#include "sensor/rule_state_repair.h"
#include "sensor/sensor_base.h"
#include "sensor/sensor_factory.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/string_utils.h"
#include "utils/update_lock.h"

namespace KIVO::IPS::Backup {

using Descriptor = Utils::FileDescriptor;
using Utils::FileUtils;
using Utils::FreshFileFailure;
using Utils::resolvePath;
using Utils::StringUtils;

namespace {

constexpr unsigned long long kEnoughFreeSpace = 0xFFFFF;
constexpr int kTemplateSize = 1024;
constexpr int kTmpPathSize = 4096;
// How long a backup or a restore waits for the holder of the update lock,
// in seconds.
constexpr unsigned kLockWaitSeconds = 60;

// A work folder made with mkdtemp under `tmp`, removed with the object on
// every way out.
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& tmp) {
    char pattern[kTemplateSize];
    std::snprintf(pattern, sizeof(pattern), "%s/Ormsgard_XXXXXX", tmp.c_str());
    if (mkdtemp(pattern) == nullptr) {
      KIVO_LOG_ERR("mkdtemp() failed, errno=[%d/%m]", errno);
      throw IPSSystemException("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~WorkFolder() { remove(); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& path() const { return path_; }

  void remove() {
    if (path_.empty()) {
      return;
    }
    if (!FileUtils::RemoveAll(path_.c_str())) {
      KIVO_LOG_ERR("Failed to remove folder %s", path_.c_str());
    }
    path_.clear();
  }

 private:
  std::string path_;
};

// Opens the archive a restore was given. Only a regular file is accepted
// (opened without blocking, so that a FIFO never holds the restore), and
// only one within the archive bound.
int openArchive(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      KIVO_LOG_ERR("File %s not exist", path.c_str());
      throw IPSParamException("Restore file is not exist");
    }
    KIVO_LOG_ERR("Failed to open %s, errno=[%d/%m]", path.c_str(), errno);
    throw IPSParamException("Backup file cannot be opened");
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    refuse("Backup file is not a regular file");
  }
  if (status.st_size > kMaxArchiveBytes) {
    refuse("Backup file is too large");
  }
  return fd.release();
}

// Copies the opened archive into `copy` (a new file in the private work
// folder), reading at most the archive bound, so that tar reads a file
// nobody else can change or swap.
void copyArchive(int from, const std::string& copy) {
  Descriptor to = FileUtils::CreateFresh(copy, 0600);
  if (!to.valid()) {
    KIVO_LOG_ERR("Failed to create %s, errno=[%d/%m]", copy.c_str(), errno);
    throw IPSSystemException("Failed to copy backup file");
  }
  char buffer[65536];
  long long total = 0;
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      KIVO_LOG_ERR("Failed to read the backup file, errno=[%d/%m]", errno);
      throw IPSSystemException("Failed to copy backup file");
    }
    if (got == 0) {
      break;
    }
    total += got;
    if (total > kMaxArchiveBytes) {
      refuse("Backup file is too large");
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to.get(), buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        KIVO_LOG_ERR("Failed to write %s, errno=[%d/%m]", copy.c_str(), errno);
        throw IPSSystemException("Failed to copy backup file");
      }
      done += put;
    }
  }
  if (!to.close()) {
    KIVO_LOG_ERR("Failed to close %s, errno=[%d/%m]", copy.c_str(), errno);
    throw IPSSystemException("Failed to copy backup file");
  }
}

// Writes the archive of a backup at `archive` afresh: whatever is at that
// name (a stale archive, or a link planted there) is removed, never written
// through, and a new file readable by its owner only (it holds the
// subscription code) receives the bytes of `made`. On failure nothing is
// left at `archive`.
void publishArchive(const std::string& made, const std::string& archive) {
  FreshFileFailure failure = FreshFileFailure::kNone;
  Descriptor to = FileUtils::CreateFresh(archive, 0600, &failure);
  if (failure == FreshFileFailure::kRemove) {
    KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", archive.c_str(), errno);
    throw IPSSystemException("Failed to create backup file");
  }
  if (failure == FreshFileFailure::kCreate) {
    KIVO_LOG_ERR("Failed to create %s, errno=[%d/%m]", archive.c_str(), errno);
    throw IPSSystemException("Failed to create backup file");
  }
  Descriptor from(::open(made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) {
    KIVO_LOG_ERR("Failed to open %s, errno=[%d/%m]", made.c_str(), errno);
    to.close();
    ::unlink(archive.c_str());
    throw IPSSystemException("Failed to create backup file");
  }
  bool written = fchmod(to.get(), 0600) == 0;
  char buffer[65536];
  while (written) {
    const ssize_t got = ::read(from.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      written = got == 0;
      break;
    }
    for (ssize_t done = 0; written && done < got;) {
      const ssize_t put = ::write(to.get(), buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      written = put > 0;
      done += put > 0 ? put : 0;
    }
  }
  written = written && fsync(to.get()) == 0;
  if (!to.close() || !written) {
    KIVO_LOG_ERR("Failed to write %s, errno=[%d/%m]", archive.c_str(), errno);
    ::unlink(archive.c_str());
    throw IPSSystemException("Failed to create backup file");
  }
}


// The volume list, released with the object.
class VolumeList {
 public:
  VolumeList() : head(KIVOMountVolAllEnum(0, KIVOVolumeSupportLocGet(), 1)) {}
  ~VolumeList() {
    if (head != nullptr) {
      KIVOMountVolInfoFree(head);
    }
  }
  VolumeList(const VolumeList&) = delete;
  VolumeList& operator=(const VolumeList&) = delete;
  PKIVOMOUNTVOLINFO first() const { return head; }

 private:
  PKIVOMOUNTVOLINFO head;
};

std::string mountPath(const KIVOMOUNTVOLINFO& volume) {
  return std::string(volume.path, strnlen(volume.path, sizeof(volume.path)));
}

// The volume the rules choose; null when none will do.
const KIVOMOUNTVOLINFO* chooseVolume(PKIVOMOUNTVOLINFO list) {
  const KIVOMOUNTVOLINFO* internal = nullptr;
  const KIVOMOUNTVOLINFO* other = nullptr;
  for (const KIVOMOUNTVOLINFO* volume = list; volume != nullptr; volume = volume->next) {
    if (volume->usable == 0 || access(mountPath(*volume).c_str(), W_OK) != 0) {
      continue;
    }
    const KIVOMOUNTVOLINFO*& best = volume->type == 1 ? internal : other;
    if (best == nullptr || volume->freeSpace >= best->freeSpace) {
      best = volume;
    }
  }
  const unsigned long long internalFree = internal != nullptr ? internal->freeSpace : 0;
  const unsigned long long otherFree = other != nullptr ? other->freeSpace : 0;
  if (internalFree > kEnoughFreeSpace) {
    return internal;
  }
  if (otherFree > kEnoughFreeSpace) {
    return other;
  }
  if (internalFree != 0 && internalFree >= otherFree) {
    return internal;
  }
  if (otherFree != 0) {
    return other;
  }
  return nullptr;
}

// Runs "/bin/tar" with the arguments; true when it exited with 0. What it
// lists goes to the log, not to the terminal of the program restoring.
bool runTar(const std::vector<std::string>& args) {
  const std::string tar = resolvePath(Paths::kTar);
  const int status = Utils::runSystemProgram(Paths::kTar, args);
  if (status != 0) {
    KIVO_LOG_ERR("%s %s ended with status %d", tar.c_str(), args.empty() ? "" : args[0].c_str(), status);
    return false;
  }
  return true;
}

// The test hook of Restore(); see setStepHook().
BackupRestoreManager::StepHook& stepHook() {
  static BackupRestoreManager::StepHook hook;
  return hook;
}

void stepDone(const std::string& step) {
  if (stepHook()) {
    stepHook()(step);
  }
}

// The tasks' names in the order the constructor makes them.
const char* const kTaskNames[] = {"sensor", "signature", "notification", "policy", "log setting", "device"};

// The settings files the tasks write, kept aside while a restore changes
// live state.
const std::vector<std::string> kRestoredSettings = {Paths::kSensorConf, Paths::kUpdaterConf,
                                                    Paths::kNotificationConf, Paths::kNotificationFilterConf,
                                                    Paths::kDbSizeConf};

void runEngineStep() {
  SensorFactory factory;
  SensorBase* sensor = factory.createSensor();
  if (sensor == nullptr) {
    throw IPSSystemException("Failed to create sensor");
  }
  bool restartFailed = false;
  if (SensorBase::isEnabled()) {
    restartFailed = !sensor->restart();
  } else if (!sensor->stop()) {
    KIVO_LOG_ERR("Failed to stop");
  }
  factory.deleteSensor(sensor);
  if (restartFailed) {
    throw IPSSystemException("Failed to restart");
  }
}

}  // namespace

BackupRestoreManager::BackupRestoreManager()
    : tasks{std::make_shared<BackupRestoreSensor>(),       std::make_shared<BackupRestoreSignature>(),
            std::make_shared<BackupRestoreNotification>(), std::make_shared<BackupRestorePolicy>(),
            std::make_shared<BackupRestoreLogSetting>(),   std::make_shared<BackupRestoreDevice>()} {}

BackupRestoreManager::~BackupRestoreManager() = default;

void BackupRestoreManager::setStepHook(StepHook hook) { stepHook() = std::move(hook); }

std::string BackupRestoreManager::GetVolumeTmpPath() {
  try {
    VolumeList volumes;
    if (volumes.first() == nullptr) {
      throw IPSSystemException("Failed to find a suitable temp space");
    }
    const KIVOMOUNTVOLINFO* chosen = chooseVolume(volumes.first());
    if (chosen == nullptr) {
      throw IPSSystemException("Failed to find a suitable temp space");
    }
    char buffer[kTmpPathSize] = {0};
    const std::string mount = mountPath(*chosen);
    if (KIVOShareTmpPathGet(mount.c_str(), buffer, kTmpPathSize - 1) < 0) {
      KIVO_LOG_ERR("vol temp path get failed. [%s]", mount.c_str());
      throw IPSSystemException("Failed to get share tmp path");
    }
    return buffer;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("std exception: %s", e.what());
    throw IPSSystemException("Failed to get volume tmp path");
  }
}

std::string BackupRestoreManager::GetTmpFolder() {
  try {
    return GetVolumeTmpPath() + "/";
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    return resolvePath("/tmp/");
  }
}

std::string BackupRestoreManager::Backup() {
  const std::string tmp = GetTmpFolder();
  const std::string archive = tmp + "/" + kArchiveName;
  // An earlier archive goes first, so that a failed backup leaves none.
  if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
    KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", archive.c_str(), errno);
  }
  // The state is read under the lock, after what interrupted work left
  // (a restore killed half-way, above all) was made whole: an archive
  // never mixes two states.
  Utils::UpdateLock lock;
  lock.Hold(Utils::LockWait::seconds(kLockWaitSeconds));
  repairRuleState(RebuildAt::Now);
  WorkFolder work(tmp);
  // The members are gathered in a folder of their own; tar writes the
  // archive beside it, inside the private work folder, from where it is
  // copied into a new file at the archive's name.
  const std::string members = work.path() + "/members";
  if (mkdir(members.c_str(), 0700) != 0) {
    KIVO_LOG_ERR("Failed to create %s, errno=[%d/%m]", members.c_str(), errno);
    throw IPSSystemException("mkdtemp failed");
  }
  FileUtils::WriteValues({{"VERSION", std::to_string(kArchiveVersion)}}, members + "/" + kVersionMember);
  for (const std::shared_ptr<BackupRestoreTask>& task : tasks) {
    task->Backup(members);
  }
  const std::string made = work.path() + "/" + kArchiveName;
  // The archive holds the subscription code: readable by its owner only.
  const mode_t previousMask = umask(077);
  const bool packed = runTar({"-cvf", made, "-C", members, "."});
  umask(previousMask);
  if (!packed) {
    throw IPSSystemException("Failed to tar -cvf work foler into backup file");
  }
  publishArchive(made, archive);
  work.remove();
  return archive;
}

void BackupRestoreManager::Restore(const std::string& path) {
  const std::string tmp = GetTmpFolder();
  SignatureConfig signatureConfig;
  Signature::SignatureManager signatureManager;

  const Descriptor archive(openArchive(path));
  Utils::UpdateLock lock;
  lock.Hold(Utils::LockWait::seconds(kLockWaitSeconds));
  // What an earlier restore, policy change or update left half-done is
  // dealt with before this one begins (or is refused), so that its marker
  // and work folder are never lost.
  repairRuleState(RebuildAt::Now);
  WorkFolder work(tmp);
  RestoreMarker marker(work.path());

  // Everything is checked before anything live changes, on a private copy
  // of the archive, extracted into a folder of its own.
  const std::string copy = work.path() + "/" + kArchiveName;
  copyArchive(archive.get(), copy);
  checkArchiveMembers(copy);
  const std::string members = work.path() + "/members";
  if (mkdir(members.c_str(), 0700) != 0) {
    KIVO_LOG_ERR("Failed to create %s, errno=[%d/%m]", members.c_str(), errno);
    throw IPSSystemException("Failed to tar -xvf restore file into work folder");
  }
  if (!runTar({"-xvf", copy, "-C", members, "--no-same-owner", "--no-same-permissions"})) {
    throw IPSSystemException("Failed to tar -xvf restore file into work folder");
  }
  checkExtractedMembers(members);
  const int version = readArchiveVersion(members);
  for (const std::shared_ptr<BackupRestoreTask>& task : tasks) {
    task->Validate(members, version);
  }
  stepDone("validated");

  // From here on, a failure or a kill leaves the settings, the tables and
  // the rule files all as before (the tables' transaction did not commit)
  // or all restored (it did): the settings are kept aside first, the
  // tables are replaced in one transaction committed after every task ran,
  // and the rule files are rebuilt from the tables.
  marker.changing(kRestoredSettings);
  bool tablesCommitted = false;  // committed, or perhaps: the repair asks
  bool committed = false;        // known to be committed
  try {
    if (!signatureConfig.resetRules()) {
      throw IPSSystemException("Failed to reset rules");
    }
    stepDone("rules reset");
    signatureManager.buildSignatureDatabase();
    stepDone("database built");
    {
      DBBase session;
      if (!session.connect()) {
        throw IPSDataBaseException("Failed to connect to database");
      }
      Transaction transaction(session, "BEGIN;", "Failed to begin transaction");
      marker.tablesChanging(currentTransactionId(session));
      for (size_t i = 0; i < tasks.size(); ++i) {
        tasks[i]->RestoreInSession(members, version, session);
        stepDone(std::string("task ") + (i < std::size(kTaskNames) ? kTaskNames[i] : "?"));
      }
      try {
        transaction.commit("Failed to commit transaction");
      } catch (...) {
        // Whether the server committed is not known here: the repair
        // asks it.
        tablesCommitted = true;
        throw;
      }
      tablesCommitted = true;
      committed = true;
    }
    stepDone("committed");
    // The per-classtype settings, then the copies of the policies, as after
    // every rebuild of the signature folder.
    BackupRestorePolicy::RepatchStoredPolicies();
  } catch (const std::exception& e) {
    if (committed) {
      KIVO_LOG_ERR("Failed to write the rule copies of the committed restore: %s", e.what());
    } else {
      KIVO_LOG_ERR("Restore stopped with [%s], making it whole", e.what());
    }
    bool repaired = false;
    try {
      if (!tablesCommitted) {
        marker.tablesUnchanged();
      }
      repairRuleState(RebuildAt::Now);
      repaired = true;
    } catch (const std::exception& repair) {
      // What is left is finished before the engine next takes the rule files.
      KIVO_LOG_ERR("Failed to repair the stopped restore: %s", repair.what());
    }
    // A restore whose tables committed is whole once repaired: the rule
    // files were rebuilt from the restored tables, and it goes on to the
    // engine step. Any other is answered as failed.
    if (!committed || !repaired) {
      throw;
    }
    KIVO_LOG_WARN("Repaired the committed restore: the rule files were rebuilt from the restored tables");
  }
  work.remove();
  marker.finished();
  stepDone("finished");
  lock.Unlock();
  runEngineStep();
}

}  // namespace KIVO::IPS::Backup
