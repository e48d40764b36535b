/*
 * Takes and releases a file lock and checks who else can get it meanwhile: another process, or a
 * second object in this one. Each test locks a path under its own scratch root, and most then have
 * a forked child try the same path, as only another process can show that the lock is really held
 * or really free. Recorded calls and forced failures are shared by the whole process, so the
 * fixture clears both before each test.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/platform_testing.h"
#include "tests/support/scratch_root.h"

namespace {

using kivo::net::utils::FileLock;
namespace testing_api = kivo::platform::testing;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
    lockPath = root.path("/tmp/lock/lock_kivozeb_updating");
  }
  void TearDown() override { testing_api::resetFailures(); }

  kivozeb::test::ScratchRoot root;
  std::string lockPath;
};

// Tries the lock from a separate process: 1 when it got it, 0 when not.
int lockFromChild(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    FileLock lock(path, true);
    _exit(lock.Lock() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The descriptor of this process open on `path`, or -1.
int openDescriptorOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // The link's target is compared as text, so the path must be absolute and free of symbolic
    // links.
    if (!error && target == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

TEST_F(FileLockTest, ExcludesOtherProcessesUntilUnlocked) {
  FileLock lock(lockPath, true);
  ASSERT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_EQ(lockFromChild(lockPath), 0);

  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_EQ(lockFromChild(lockPath), 1);
  // The file stays: removing it would let two holders lock different files.
  EXPECT_TRUE(root.exists("/tmp/lock/lock_kivozeb_updating"));
}

TEST_F(FileLockTest, CreatesMissingFolders) {
  ASSERT_FALSE(root.exists("/run/locks"));
  FileLock lock(root.path("/run/locks/deep/a.lock"), true);
  ASSERT_TRUE(lock.Lock());
  EXPECT_TRUE(root.exists("/run/locks/deep/a.lock"));
}

TEST_F(FileLockTest, SecondObjectInSameProcessIsRefusedUntilRelease) {
  FileLock first(lockPath, true);
  FileLock second(lockPath, true);
  ASSERT_TRUE(first.Lock());
  EXPECT_TRUE(first.Lock());  // already held by this object
  // A POSIX record lock belongs to the process and would be granted to the second object, so the
  // refusal has to hold for each object, not just for each process.
  EXPECT_FALSE(second.Lock());
  EXPECT_FALSE(second.IsLocked());
  second.Unlock();  // not held: must not release the first holder's lock
  EXPECT_EQ(lockFromChild(lockPath), 0);
  first.Unlock();
  EXPECT_TRUE(second.Lock());
}

TEST_F(FileLockTest, DestructorReleases) {
  {
    FileLock lock(lockPath, true);
    ASSERT_TRUE(lock.Lock());
  }
  EXPECT_EQ(lockFromChild(lockPath), 1);
}

TEST_F(FileLockTest, UnlockIsIdempotentAndRecordedEveryTime) {
  FileLock lock(lockPath, true);
  lock.Unlock();  // before any Lock()
  ASSERT_TRUE(lock.Lock());
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(lockFromChild(lockPath), 1);
  // The three calls are the one before Lock, the release and the repeat; the destructor has not
  // run yet. What the child records stays in its own memory and is not counted here.
  EXPECT_EQ(testing_api::recordedCalls("FileLock::Unlock").size(), 3u);
  const auto built = testing_api::recordedCalls("FileLock::FileLock");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].args, (std::vector<std::string>{lockPath, "1"}));
  const auto locks = testing_api::recordedCalls("FileLock::Lock");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].args, (std::vector<std::string>{lockPath}));
}

TEST_F(FileLockTest, WithoutCreateAnAbsentFileCannotBeLocked) {
  FileLock lock(lockPath, false);
  EXPECT_FALSE(lock.Lock());
  EXPECT_FALSE(root.exists("/tmp/lock/lock_kivozeb_updating"));
  // A failed Lock leaves the object usable: the same one succeeds once the file is there.
  root.writeFile("/tmp/lock/lock_kivozeb_updating", "");
  EXPECT_TRUE(lock.Lock());
}

TEST_F(FileLockTest, DescriptorIsCloseOnExec) {
  FileLock lock(lockPath, true);
  ASSERT_TRUE(lock.Lock());
  char resolved[PATH_MAX];
  // The links under /proc show resolved paths, and the scratch root may be reached through a
  // symbolic link. realpath needs an existing file, so this comes after Lock has created it.
  ASSERT_NE(realpath(lockPath.c_str(), resolved), nullptr);
  const int fd = openDescriptorOf(resolved);
  ASSERT_GE(fd, 0);
  const int flags = fcntl(fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(FileLockTest, ForcedFailures) {
  testing_api::failCall("FileLock::FileLock");
  EXPECT_THROW(FileLock(lockPath, true), std::runtime_error);

  // Failures are counted by function name, so building the object does not use this one up; the
  // first Lock does.
  testing_api::failCall("FileLock::Lock");
  FileLock lock(lockPath, true);
  EXPECT_FALSE(lock.Lock());
  EXPECT_FALSE(lock.IsLocked());
  // The child gets the lock, so the forced refusal left nothing locked. The failure was used up
  // before the fork, so it does not reach the child either.
  EXPECT_EQ(lockFromChild(lockPath), 1);
  EXPECT_TRUE(lock.Lock());
}

}  // namespace
