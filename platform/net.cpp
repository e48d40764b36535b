/*
 * Implements an exclusive lock between processes on top of flock(). fd_ carries the lock state: it
 * is -1 until Lock() succeeds and again after Unlock(), and the destructor relies on it to release
 * a lock still held.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/recorder.h"

namespace kivo::net::utils {
namespace {

// mkdir -p of the folder that holds `path`.
bool makeParentFolders(const std::string& path) {
  // Starting at 1 skips the root slash: "/run/a/lock" creates "/run" and "/run/a", leaving the
  // last part to open().
  std::string::size_type slash = path.find('/', 1);
  while (slash != std::string::npos) {
    const std::string folder = path.substr(0, slash);
    if (!folder.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    slash = path.find('/', slash + 1);
  }
  return true;
}

}  // namespace

FileLock::FileLock(const std::string& path, bool create) : path_(path), create_(create) {
  platform::detail::record("FileLock::FileLock", {path, create ? "1" : "0"});
  if (platform::detail::shouldFail("FileLock::FileLock")) {
    throw std::runtime_error("cannot prepare lock " + path);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    Unlock();
  }
}

bool FileLock::Lock() {
  platform::detail::record("FileLock::Lock", {path_});
  if (platform::detail::shouldFail("FileLock::Lock")) {
    return false;
  }
  // Opening the file again would give a second descriptor whose flock() conflicts with the one
  // already held.
  if (fd_ >= 0) {
    return true;
  }
  if (create_ && !makeParentFolders(path_)) {
    return false;
  }
  const int flags = O_RDWR | O_CLOEXEC | (create_ ? O_CREAT : 0);
  const int fd = ::open(path_.c_str(), flags, 0644);
  if (fd < 0) {
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileLock::Unlock() {
  platform::detail::record("FileLock::Unlock", {path_});
  if (fd_ < 0) {
    return;
  }
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // The number may be reused by another open(), so a later Unlock() must not close it again.
  fd_ = -1;
}

}  // namespace kivo::net::utils
