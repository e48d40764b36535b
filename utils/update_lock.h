#ifndef KIVOZEB_UTILS_UPDATE_LOCK_H
#define KIVOZEB_UTILS_UPDATE_LOCK_H

#include <memory>
#include <string>

#include "platform/net.h"

namespace KIVO::IPS::Utils {

/// How long a hold waits while another holder keeps the update lock.
class LockWait {
 public:
  /// Tries once.
  static LockWait none() { return LockWait(Kind::kNone, 0); }
  /// Tries once a second, `seconds` more times (through sleepSeconds()).
  static LockWait seconds(unsigned seconds) { return LockWait(Kind::kSeconds, seconds); }
  /// Tries every 100 ms until the holder lets go.
  static LockWait forever() { return LockWait(Kind::kForever, 0); }

  enum class Kind { kNone, kSeconds, kForever };
  Kind kind() const { return kind_; }
  unsigned limit() const { return seconds_; }

 private:
  LockWait(Kind kind, unsigned seconds) : kind_(kind), seconds_(seconds) {}
  Kind kind_;
  unsigned seconds_;
};

/// A hold on the package's update lock (Paths::kUpdateLock, under the
/// package root), which every writer of rule files, generated copies,
/// policies and restored settings holds while it works: the web API's
/// writes, the engine start's preparation, starts and restarts of the
/// engine, a backup and a restore. Each caller names how long it waits for
/// another holder (LockWait).
///
/// Holds nest within one thread of one process: a hold taken while that
/// thread already holds the lock (a web API write restarts the engine,
/// whose restart takes the lock too) is granted at once. The process keeps
/// the lock file locked for as long as any of its holds lasts, whatever
/// order they end in: when the hold that took the file ends before holds
/// nested in it, the file stays locked until the last of them ends. Another
/// process, another thread, or the system library's own lock object
/// (kivo::net::utils::FileLock) on the same file is excluded as usual; a
/// child forked while the lock is held holds nothing.
///
/// Each object prepares the system library's lock object on the file (its
/// constructor's exception passes through); its Lock() is called when the
/// process holds nothing, its Unlock() at every Unlock() of a hold that
/// does not leave the file to other holds.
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
  /// Takes a hold, waiting by `wait`'s rule while another holder keeps
  /// the lock: true when this object holds one now, false when the other
  /// holder still keeps it. A lock file that cannot be opened is an error
  /// at once, whatever the rule: a log line and IPSSystemException "Failed
  /// to lock <file>: <the system's reason>".
  bool Take(const LockWait& wait);
  /// Take(), and when another holder still keeps the lock, a log line and
  /// IPSSystemException "Failed to lock".
  void Hold(const LockWait& wait);
  /// Lets go of this object's hold; may be called on every way out.
  void Unlock();
  bool IsLocked() const { return held_; }

 private:
  // Throws when the lock file cannot be opened.
  void requireOpenable() const;

  std::string path_;
  std::unique_ptr<kivo::net::utils::FileLock> file_;
  bool held_ = false;   // a hold of this object, its own or nested
  bool owner_ = false;  // file_ holds the lock file
};

}  // namespace KIVO::IPS::Utils

#endif
