#include "utils/update_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS::Utils {

namespace {

// The holds of the process: by which thread, how many.
struct ProcessHolds {
  std::mutex mutex;
  pid_t pid = 0;
  std::thread::id thread;
  int depth = 0;
};

ProcessHolds& processHolds() {
  static ProcessHolds* holds = new ProcessHolds;  // never destroyed: holds may end during exit
  return *holds;
}

}  // namespace

UpdateLock::UpdateLock() : file_(resolvePath(Paths::kUpdateLock), true) {}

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
    // Counted by the parent of a fork: no hold of this process.
    holds.depth = 0;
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
  FileUtils::PrepareLockFile(file_.Path(), true);
  if (!file_.Lock()) {
    return false;
  }
  holds.pid = getpid();
  holds.thread = std::this_thread::get_id();
  holds.depth = 1;
  held_ = true;
  owner_ = true;
  return true;
}

bool UpdateLock::LockWaiting() {
  while (!Lock()) {
    // Held elsewhere: wait. A lock file that cannot even be opened ends
    // the wait.
    const int fd = ::open(file_.Path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return false;
    }
    ::close(fd);
    usleep(100 * 1000);
  }
  return true;
}

void UpdateLock::Hold() {
  if (!LockWaiting()) {
    KIVO_LOG_ERR("Failed to lock %s", file_.Path().c_str());
    throw IPSSystemException("Failed to lock");
  }
}

void UpdateLock::Unlock() {
  if (held_) {
    ProcessHolds& holds = processHolds();
    std::lock_guard<std::mutex> guard(holds.mutex);
    if (holds.pid == getpid() && holds.depth > 0) {
      holds.depth = owner_ ? 0 : holds.depth - 1;
    }
  }
  held_ = false;
  owner_ = false;
  file_.Unlock();
}

}  // namespace KIVO::IPS::Utils
