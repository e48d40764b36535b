// The update lock's holds: nested within one thread, exclusive between
// threads, processes and the system library's own lock objects.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/net.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/sleep_utils.h"
#include "utils/update_lock.h"

namespace {

using KIVO::IPS::Utils::LockWait;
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
    EXPECT_TRUE(inner.Take(LockWait::forever()));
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

// A nested hold that ends after the hold that took the lock file keeps the
// file locked until it ends itself, and the holds taken meanwhile count on.
TEST(UpdateLockTest, HoldsEndedOutOfOrderKeepTheLockUntilTheLastEnds) {
  ScratchRoot root;
  auto owner = std::make_unique<UpdateLock>();
  ASSERT_TRUE(owner->Lock());
  UpdateLock nested;
  ASSERT_TRUE(nested.Lock());
  owner.reset();
  EXPECT_FALSE(freeForOthers(root)) << "the owner's end let go of a nested hold's lock";
  bool other = true;
  std::thread([&other] {
    UpdateLock lock;
    other = lock.Lock();
  }).join();
  EXPECT_FALSE(other) << "another thread took the lock while a hold remained";
  {
    UpdateLock later;
    ASSERT_TRUE(later.Lock());
    nested.Unlock();
    EXPECT_FALSE(freeForOthers(root)) << "the nested hold's end let go of a later hold's lock";
    UpdateLock again;
    EXPECT_TRUE(again.Lock()) << "the count of holds was lost";
  }
  EXPECT_TRUE(freeForOthers(root)) << "the last hold's end kept the lock";
}

// Each caller names how long it waits for another holder: not at all, a
// number of seconds (one try a second), or until the holder lets go.
TEST(UpdateLockTest, EachHoldWaitsByItsOwnRule) {
  ScratchRoot root;
  auto holder = std::make_unique<kivo::net::utils::FileLock>(root.path(KIVO::IPS::Paths::kUpdateLock), true);
  ASSERT_TRUE(holder->Lock());
  unsigned waits = 0;
  KIVO::IPS::Utils::setSleeper([&waits](unsigned) { ++waits; });
  UpdateLock lock;
  EXPECT_FALSE(lock.Take(LockWait::none()));
  EXPECT_EQ(waits, 0u);
  EXPECT_FALSE(lock.Take(LockWait::seconds(5)));
  EXPECT_EQ(waits, 5u);
  waits = 0;
  try {
    lock.Hold(LockWait::seconds(3));
    ADD_FAILURE() << "held while another holder kept the lock";
  } catch (const KIVO::IPS::IPSSystemException& e) {
    EXPECT_STREQ(e.what(), "Failed to lock");
  }
  EXPECT_EQ(waits, 3u);
  // The holder lets go while a waiter waits.
  waits = 0;
  KIVO::IPS::Utils::setSleeper([&waits, &holder](unsigned) {
    if (++waits == 2) {
      holder.reset();
    }
  });
  EXPECT_TRUE(lock.Take(LockWait::seconds(60)));
  EXPECT_EQ(waits, 2u);
  lock.Unlock();
  KIVO::IPS::Utils::setSleeper({});
  std::thread release([&holder] {
    usleep(300 * 1000);
    holder.reset();
  });
  holder = std::make_unique<kivo::net::utils::FileLock>(root.path(KIVO::IPS::Paths::kUpdateLock), true);
  ASSERT_TRUE(holder->Lock());
  EXPECT_TRUE(lock.Take(LockWait::forever()));
  release.join();
}

// A lock file that cannot be opened is an error at once, whatever the
// waiting rule, naming the file and the system's reason.
TEST(UpdateLockTest, LockFileThatCannotBeOpenedFailsAtOnce) {
  ScratchRoot root;
  const std::string path = root.path(KIVO::IPS::Paths::kUpdateLock);
  std::filesystem::create_directories(path);  // a folder where the file should be
  unsigned waits = 0;
  KIVO::IPS::Utils::setSleeper([&waits](unsigned) { ++waits; });
  for (const LockWait& wait : {LockWait::none(), LockWait::seconds(60), LockWait::forever()}) {
    UpdateLock lock;
    try {
      lock.Take(wait);
      ADD_FAILURE() << "taken";
    } catch (const KIVO::IPS::IPSSystemException& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(waits, 0u);
  KIVO::IPS::Utils::setSleeper({});
}

}  // namespace
