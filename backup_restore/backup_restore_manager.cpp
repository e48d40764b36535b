#include "backup_restore/backup_restore_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup_restore/backup_archive.h"
#include "config/signature_config.h"
#include "platform/klibc.h"
#include "platform/net.h"
#include "platform/volume.h"
#include "sensor/sensor_base.h"
#include "sensor/sensor_factory.h"
#include "signature/signature_manager.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/sleep_utils.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Backup {

using Utils::FileUtils;
using Utils::resolvePath;
using Utils::StringUtils;

namespace {

constexpr unsigned long long kEnoughFreeSpace = 0xFFFFF;
constexpr int kTemplateSize = 1024;
constexpr int kTmpPathSize = 4096;
// How long a restore waits for the holder of the update lock, in seconds.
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

// The update lock, waited for while another writer holds it.
class UpdateLock {
 public:
  UpdateLock() : lock(resolvePath(Paths::kUpdateLock), true) {
    for (unsigned waited = 0; !lock.Lock(); ++waited) {
      if (waited == kLockWaitSeconds) {
        KIVO_LOG_ERR("Failed to lock %s", lock.Path().c_str());
        throw IPSSystemException("Failed to lock");
      }
      if (waited == 0) {
        KIVO_LOG_INFO("Waiting for %s", lock.Path().c_str());
      }
      Utils::sleepSeconds(1);
    }
  }
  void release() { lock.Unlock(); }

 private:
  kivo::net::utils::FileLock lock;
};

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

// Runs "/bin/tar" with the arguments; true when it exited with 0.
bool runTar(const std::vector<std::string>& args) {
  const std::string tar = resolvePath(Paths::kTar);
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  argv.resize(6, nullptr);
  const int status = KLIBCExecl(tar.c_str(), 187, argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], nullptr);
  if (status != 0) {
    KIVO_LOG_ERR("%s %s ended with status %d", tar.c_str(), args.empty() ? "" : args[0].c_str(), status);
    return false;
  }
  return true;
}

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
  if (KLIBCFileExist(archive.c_str()) == 1) {
    unlink(archive.c_str());
  }
  WorkFolder work(tmp);
  FileUtils::WriteValues({{"VERSION", std::to_string(kArchiveVersion)}}, work.path() + "/" + kVersionMember);
  for (const std::shared_ptr<BackupRestoreTask>& task : tasks) {
    task->Backup(work.path());
  }
  // The archive holds the subscription code: readable by its owner only.
  const mode_t previousMask = umask(077);
  const bool packed = runTar({"-cvf", archive, "-C", work.path(), "."});
  umask(previousMask);
  if (!packed) {
    unlink(archive.c_str());
    throw IPSSystemException("Failed to tar -cvf work foler into backup file");
  }
  chmod(archive.c_str(), 0600);
  work.remove();
  return archive;
}

void BackupRestoreManager::Restore(const std::string& path) {
  const std::string tmp = GetTmpFolder();
  SignatureConfig signatureConfig;
  Signature::SignatureManager signatureManager;

  if (KLIBCFileExist(path.c_str()) != 1) {
    KIVO_LOG_ERR("File %s not exist", path.c_str());
    throw IPSParamException("Restore file is not exist");
  }
  // Everything is checked before anything live changes.
  checkArchiveMembers(path);
  WorkFolder work(tmp);
  if (!runTar({"-xvf", path, "-C", work.path(), "--no-same-owner", "--no-same-permissions"})) {
    throw IPSSystemException("Failed to tar -xvf restore file into work folder");
  }
  checkExtractedMembers(work.path());
  const int version = readArchiveVersion(work.path());
  for (const std::shared_ptr<BackupRestoreTask>& task : tasks) {
    task->Validate(work.path(), version);
  }

  UpdateLock lock;
  if (!signatureConfig.resetRules()) {
    throw IPSSystemException("Failed to reset rules");
  }
  signatureManager.buildSignatureDatabase();
  bool policiesReached = false;
  for (const std::shared_ptr<BackupRestoreTask>& task : tasks) {
    policiesReached = policiesReached || std::dynamic_pointer_cast<BackupRestorePolicy>(task) != nullptr;
    try {
      task->Restore(work.path(), version);
    } catch (const std::exception& e) {
      // The rebuilt rule files hold no policy copies yet: give the stored
      // policies theirs again, so that what was in force stays in force.
      if (!policiesReached) {
        KIVO_LOG_ERR("Restore stopped with [%s], patching the stored policies again", e.what());
        try {
          BackupRestorePolicy::RepatchStoredPolicies();
        } catch (const std::exception& repatch) {
          KIVO_LOG_ERR("Failed to patch the stored policies: %s", repatch.what());
        }
      }
      throw;
    }
  }
  lock.release();
  work.remove();
  runEngineStep();
}

}  // namespace KIVO::IPS::Backup
