#ifndef KIVO_PLATFORM_NET_H
#define KIVO_PLATFORM_NET_H

// Stand-in for the router's network library: the file lock that serialises
// work between processes.
//
// Decisions this stand-in makes where the router's library is closed:
// - The lock is an exclusive flock() on the file, taken without waiting.
//   Two FileLock objects on one path exclude each other even inside one
//   process (each opens its own descriptor).
// - The flag means "create": when true, Lock() creates the lock file, and
//   the folders above it (mode 0755), when they are absent; when false, an
//   absent file makes Lock() fail.
// - The lock file is never removed: removing it would let a second process
//   lock a fresh file while the first still holds the old one.
// - The descriptor is close-on-exec, so programs started while the lock is
//   held do not keep it.
// - The path is used exactly as given; callers resolve it first.
// - Calls are recorded as "FileLock::FileLock" (path, "1"/"0"),
//   "FileLock::Lock" (path) and "FileLock::Unlock" (path), and each can be
//   failed on purpose (see platform/platform_testing.h): a failed
//   constructor throws std::runtime_error, a failed Lock() returns false.

#include <string>

namespace kivo::net::utils {

class FileLock {
 public:
  /// Prepares a lock on `path`; takes nothing yet.
  FileLock(const std::string& path, bool create);
  /// Releases the lock when this object holds it.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Takes the lock without waiting. True when this object now holds it
  /// (also when it already did); false when another holder has it or the
  /// file cannot be opened.
  bool Lock();
  /// Releases the lock; does nothing when this object does not hold it, so
  /// it may be called on every way out.
  void Unlock();
  /// True while this object holds the lock.
  bool IsLocked() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool create_;
  int fd_ = -1;
};

}  // namespace kivo::net::utils

#endif
