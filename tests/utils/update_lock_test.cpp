// The update lock's holds: nested within one thread, exclusive between
// threads, processes and the system library's own lock objects.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/net.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"
#include "utils/update_lock.h"

namespace {

using KIVO::IPS::Utils::UpdateLock;
using kivozeb::test::ScratchRoot;

// Whether a lock object of the system library can take the lock now.
bool freeForOthers(const ScratchRoot& root) {
  kivo::net::utils::FileLock probe(root.path(KIVO::IPS::Paths::kUpdateLock), true);
  return probe.Lock();
}

TEST(UpdateLockTest, HoldsNestInOneThreadAndTheFirstOneLetsGo) {
  ScratchRoot root;
  UpdateLock outer;
  ASSERT_TRUE(outer.Lock());
  EXPECT_FALSE(freeForOthers(root));
  {
    UpdateLock inner;
    EXPECT_TRUE(inner.Lock());
    EXPECT_TRUE(inner.LockWaiting());
    inner.Unlock();
    EXPECT_FALSE(freeForOthers(root)) << "the inner hold let go of the outer one's lock";
  }
  // Another thread waits for the holder.
  bool other = true;
  std::thread([&other] {
    UpdateLock lock;
    other = lock.Lock();
  }).join();
  EXPECT_FALSE(other);
  outer.Unlock();
  EXPECT_TRUE(freeForOthers(root));
  std::thread([&other] {
    UpdateLock lock;
    other = lock.Lock();
  }).join();
  EXPECT_TRUE(other);
}

TEST(UpdateLockTest, OtherHoldersExcludeAndAForkedChildDoesNotHold) {
  ScratchRoot root;
  {
    kivo::net::utils::FileLock library(root.path(KIVO::IPS::Paths::kUpdateLock), true);
    ASSERT_TRUE(library.Lock());
    UpdateLock lock;
    EXPECT_FALSE(lock.Lock());
  }
  UpdateLock held;
  ASSERT_TRUE(held.Lock());
  // A child forked while the lock is held gets no hold of its own: its
  // try fails while the parent holds the lock.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    UpdateLock lock;
    _exit(lock.Lock() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(freeForOthers(root)) << "the child let go of the parent's lock";
}

}  // namespace
