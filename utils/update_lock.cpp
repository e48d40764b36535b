#include "utils/update_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/sleep_utils.h"

namespace KIVO::IPS::Utils {

namespace {

using kivo::net::utils::FileLock;

// The pause between two tries of a hold that waits until the holder lets go.
constexpr useconds_t kForeverPauseMicroseconds = 100 * 1000;

// The holds of the process: by which thread, how many, and the lock object
// that keeps the file locked after the hold that took it ended first.
struct ProcessHolds {
  std::mutex mutex;
  pid_t pid = 0;
  std::thread::id thread;
  int depth = 0;
  std::unique_ptr<FileLock> kept;
};

ProcessHolds& processHolds() {
  static ProcessHolds* holds = new ProcessHolds;  // never destroyed: holds may end during exit
  return *holds;
}

}  // namespace

UpdateLock::UpdateLock()
    : path_(resolvePath(Paths::kUpdateLock)), file_(std::make_unique<FileLock>(path_, true)) {}

UpdateLock::~UpdateLock() {
  if (held_) {
    Unlock();
  }
}

bool UpdateLock::Lock() {
  if (held_) {
    return true;
  }
  ProcessHolds& holds = processHolds();
  std::lock_guard<std::mutex> guard(holds.mutex);
  if (holds.depth > 0 && holds.pid != getpid()) {
    // Counted by the parent of a fork: no hold of this process. The lock
    // object kept for the parent's holds shares the parent's lock and is
    // never let go here.
    holds.depth = 0;
    static_cast<void>(holds.kept.release());
  }
  if (holds.depth > 0) {
    if (holds.thread != std::this_thread::get_id()) {
      return false;
    }
    ++holds.depth;
    held_ = true;
    return true;
  }
  // A lock file another user made there is refused (thrown), never locked.
  FileUtils::PrepareLockFile(path_, true);
  if (!file_) {
    file_ = std::make_unique<FileLock>(path_, true);
  }
  if (!file_->Lock()) {
    return false;
  }
  holds.pid = getpid();
  holds.thread = std::this_thread::get_id();
  holds.depth = 1;
  held_ = true;
  owner_ = true;
  return true;
}

void UpdateLock::requireOpenable() const {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string reason = std::strerror(errno);
    KIVO_LOG_ERR("Failed to open the lock file %s: %s", path_.c_str(), reason.c_str());
    throw IPSSystemException(("Failed to lock " + path_ + ": " + reason).c_str());
  }
  ::close(fd);
}

bool UpdateLock::Take(const LockWait& wait) {
  for (unsigned tries = 0;; ++tries) {
    if (Lock()) {
      return true;
    }
    requireOpenable();
    if (wait.kind() == LockWait::Kind::kNone ||
        (wait.kind() == LockWait::Kind::kSeconds && tries == wait.limit())) {
      return false;
    }
    if (tries == 0) {
      KIVO_LOG_INFO("Waiting for %s", path_.c_str());
    }
    if (wait.kind() == LockWait::Kind::kSeconds) {
      sleepSeconds(1);
    } else {
      usleep(kForeverPauseMicroseconds);
    }
  }
}

void UpdateLock::Hold(const LockWait& wait) {
  if (!Take(wait)) {
    KIVO_LOG_ERR("Failed to lock %s", path_.c_str());
    throw IPSSystemException("Failed to lock");
  }
}

void UpdateLock::Unlock() {
  bool keepFile = false;
  if (held_) {
    ProcessHolds& holds = processHolds();
    std::lock_guard<std::mutex> guard(holds.mutex);
    if (holds.pid == getpid() && holds.depth > 0) {
      --holds.depth;
      if (owner_ && holds.depth > 0) {
        // Holds nested in this one remain: the file stays locked for them.
        holds.kept = std::move(file_);
        keepFile = true;
      } else if (holds.depth == 0 && holds.kept) {
        holds.kept->Unlock();
        holds.kept.reset();
      }
    }
  }
  held_ = false;
  owner_ = false;
  if (!keepFile && file_) {
    file_->Unlock();
  }
}

}  // namespace KIVO::IPS::Utils
