#ifndef KIVOZEB_UTILS_UPDATE_LOCK_H
#define KIVOZEB_UTILS_UPDATE_LOCK_H

#include "platform/net.h"

namespace KIVO::IPS::Utils {

/// A hold on the package's update lock (Paths::kUpdateLock, under the
/// package root), which every writer of rule files, generated copies,
/// policies and restored settings holds while it works: the web API's
/// writes, the engine start's preparation, starts and restarts of the
/// engine, a backup restore.
///
/// Holds nest within one thread of one process: a hold taken while that
/// thread already holds the lock (a web API write restarts the engine,
/// whose restart takes the lock too) is granted at once, and the lock file
/// is let go when the hold that took it ends. Holds end in the reverse
/// order of their taking. Another process, another thread, or the system
/// library's own lock object (kivo::net::utils::FileLock) on the same file
/// is excluded as usual.
///
/// The lock file is prepared with the object (the system library's lock
/// object; its constructor's exception passes through) and its calls are
/// the library's: Lock() on the file when no hold of the thread exists,
/// Unlock() at every Unlock().
class UpdateLock {
 public:
  UpdateLock();
  /// Lets go of this object's hold.
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  /// Takes a hold without waiting: true when this object holds one now
  /// (also when it already did); false when someone else holds the lock or
  /// its file cannot be opened. A lock file (or folder) another user made
  /// is refused before it is locked: IPSSystemException "Lock file is not
  /// the system's own" (FileUtils::PrepareLockFile), from Lock() and the
  /// calls built on it.
  bool Lock();
  /// Takes a hold, trying again every 100 ms for as long as another holder
  /// keeps the lock. False only when the lock file cannot be opened.
  bool LockWaiting();
  /// LockWaiting(), and when it fails a log line and IPSSystemException
  /// ("Failed to lock").
  void Hold();
  /// Lets go of this object's hold; may be called on every way out.
  void Unlock();
  bool IsLocked() const { return held_; }

 private:
  kivo::net::utils::FileLock file_;
  bool held_ = false;   // a hold of this object, its own or nested
  bool owner_ = false;  // file_ holds the lock file
};

}  // namespace KIVO::IPS::Utils

#endif
