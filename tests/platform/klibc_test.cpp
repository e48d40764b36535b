// The system-library stand-in's own contract: section files, programs run
// with and without their output, the job query, locks, and forked children.

#include "platform/klibc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform_testing.h"
#include "tests/support/scratch_root.h"

namespace {

using kivozeb::test::ScratchRoot;
namespace testing_api = kivo::platform::testing;

// Every test gets a fresh scratch root as a member, so files written by one test are not seen by
// the next. Forced failures outlive a test object, which is why they are reset on teardown: one
// armed but not used up would make a call in a later test fail.
class KlibcTest : public ::testing::Test {
 protected:
  void TearDown() override { testing_api::resetFailures(); }

  // Reads a stream to its end.
  static std::string readAll(FILE* stream) {
    std::string text;
    char buffer[4096];
    // fread gives 0 both at the end and on an error, so either ends the loop. Only the n bytes
    // just read are appended, as the last chunk is usually shorter than the buffer.
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), stream)) > 0;) {
      text.append(buffer, n);
    }
    return text;
  }

  // Section content as "key=value;" pairs, or "<failed>".
  static std::string section(const std::string& path, const char* name) {
    // The hash and the key list are passed by address, so a call may replace them; the pointers
    // freed at the end are whatever the calls left there.
    PKLIBSZHASH hash = KLIBCSzHashAlloc(16);
    const int found = KLIBCFileGetSection(path.c_str(), name, &hash);
    // Only a negative result is a failure. A readable file without the section gives an empty
    // text, as for "gamma" below, while a file that does not exist gives "<failed>".
    std::string text = found < 0 ? "<failed>" : "";
    PKLIBSZLIST keys = KLIBCSzListAlloc(16);
    KLIBCSzHashEnumKey(hash, &keys);
    for (int i = 0; found >= 0 && i < keys->nItem; ++i) {
      const char* key = KLIBCSzListGet(keys, i);
      text += std::string(key) + "=" + KLIBCSzHashGetValue(hash, key) + ";";
    }
    KLIBCSzListFree(keys);
    KLIBCSzHashFree(hash);
    return text;
  }

  // Builds a hash from literal pairs. The caller owns the result and must free it with
  // KLIBCSzHashFree.
  static PKLIBSZHASH hashOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    PKLIBSZHASH hash = KLIBCSzHashAlloc(16);
    for (const auto& [key, value] : entries) {
      KLIBCSzHashSetValue(&hash, key, value);
    }
    return hash;
  }

  ScratchRoot root;
};

TEST_F(KlibcTest, SectionsAreAddedReplacedAndReadWithoutTouchingTheOthers) {
  const std::string path = root.path("/etc/sections.conf");
  root.writeFile("/etc/sections.conf", "top=1\n[alpha]\na=1\nb=2\n[beta]\nc=3\n");

  EXPECT_EQ(section(path, "alpha"), "a=1;b=2;");
  EXPECT_EQ(section(path, "beta"), "c=3;");
  EXPECT_EQ(section(path, "gamma"), "");
  EXPECT_EQ(section(root.path("/etc/absent.conf"), "alpha"), "<failed>");

  PKLIBSZHASH added = hashOf({{"d", "4"}});
  // Adding answers 0 when the section is already there and leaves its content alone; a positive
  // result means the file was changed.
  EXPECT_EQ(KLIBCFileAddSection(path.c_str(), "alpha", added, 0), 0) << "present: not added again";
  EXPECT_GT(KLIBCFileAddSection(path.c_str(), "gamma", added, 0), 0);
  KLIBCSzHashFree(added);

  PKLIBSZHASH replaced = hashOf({{"z", "26"}});
  // A null new name keeps the header, and a given one replaces it. The content is replaced as a
  // whole, not merged: a=1 and b=2 both go, and z=26 takes their place.
  EXPECT_GT(KLIBCFileSetSection(path.c_str(), "alpha", nullptr, replaced, 0), 0);
  EXPECT_GT(KLIBCFileSetSection(path.c_str(), "beta", "delta", replaced, 0), 0) << "renamed";
  KLIBCSzHashFree(replaced);

  // The whole file is compared, so the line above the first section and the order of the sections
  // are checked too: the renamed section stays in the place of "beta", and the added one is at the
  // end.
  EXPECT_EQ(root.readFile("/etc/sections.conf"), "top=1\n[alpha]\nz=26\n[delta]\nz=26\n[gamma]\nd=4\n");
  char buffer[64] = "unchanged";
  // The two value readers report success differently: this one with 0, KLIBCFileGetKeyValue below
  // with 1.
  EXPECT_EQ(KLIBCFileGetSectionValue(path.c_str(), "gamma", "d", buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "4");
  EXPECT_LT(KLIBCFileGetSectionValue(path.c_str(), "gamma", "nothing", buffer, sizeof(buffer)), 0);
  EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "top", buffer, sizeof(buffer), 0), 1);
  EXPECT_STREQ(buffer, "1");

  // A value with a line end would add a line or a section: refused.
  PKLIBSZHASH broken = hashOf({{"e", "5\n[injected]"}});
  EXPECT_LT(KLIBCFileSetSection(path.c_str(), "gamma", nullptr, broken, 0), 0);
  EXPECT_LT(KLIBCFileAddSection(path.c_str(), "epsilon", broken, 0), 0);
  KLIBCSzHashFree(broken);
  // An empty text rather than "<failed>" shows that the file is still readable and that neither
  // refused write left a header in it.
  EXPECT_EQ(section(path, "injected"), "");
}

TEST_F(KlibcTest, PopenGivesTheProgramsOutputAndPcloseItsStatus) {
  // The argument list is variadic and must end with nullptr. A shell would expand $HOME and take
  // the semicolon as the end of a command.
  FILE* echo = KLIBCPopen("/bin/echo", "r", "a b", "$HOME;", nullptr);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(readAll(echo), "a b $HOME;\n") << "arguments reach the program as they are, no shell";
  EXPECT_EQ(KLIBCPclose(echo), 0);

  FILE* failing = KLIBCPopen("/bin/sh", "r", "-c", "echo partial; exit 3", nullptr);
  ASSERT_NE(failing, nullptr);
  EXPECT_EQ(readAll(failing), "partial\n");
  // The result is the exit code itself, not the raw wait status, in which an exit with 3 would be
  // 768.
  EXPECT_EQ(KLIBCPclose(failing), 3);

  // A program that cannot be started is reported here by a null stream, not later by KLIBCPclose.
  EXPECT_EQ(KLIBCPopen(root.path("/bin/absent").c_str(), "r", nullptr), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_EXEC);
  EXPECT_EQ(KLIBCPopen("/bin/echo", "w", nullptr), nullptr) << "only reading is offered";
  EXPECT_LT(KLIBCPclose(nullptr), 0);
}

// An exit status is told apart from a program that did not start or did not
// exit: a signal is never read as a status.
TEST_F(KlibcTest, ExecReportsTheExitStatusAndNeverASignalAsOne) {
  EXPECT_EQ(KLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KLIBCExec("/bin/sh", "-c", "exit 7", nullptr, nullptr), 7);
  // With -c, the shell takes the first word after the command text as $0, so "9" becomes the exit
  // status.
  EXPECT_EQ(KLIBCExecl("/bin/sh", 187, "-c", "exit \"$0\"", "9", nullptr), 9);

  // $$ is the shell's own process id, so the shell kills itself. The result must be negative, not
  // 9 or the 137 a shell would report for that signal.
  EXPECT_LT(KLIBCExec("/bin/sh", "-c", "kill -KILL $$", nullptr, nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_EXEC);
  EXPECT_LT(KLIBCExecl("/bin/sh", 187, "-c", "kill -TERM $$", nullptr), 0);
  FILE* killed = KLIBCPopen("/bin/sh", "r", "-c", "echo before; kill -KILL $$", nullptr);
  ASSERT_NE(killed, nullptr);
  // What the program wrote before it was killed can still be read; the signal shows only in the
  // result of KLIBCPclose.
  EXPECT_EQ(readAll(killed), "before\n");
  EXPECT_LT(KLIBCPclose(killed), 0);

  EXPECT_LT(KLIBCExec(root.path("/bin/absent").c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_EXEC);
}

TEST_F(KlibcTest, JobRunsWhileItsStateFileExists) {
  EXPECT_EQ(KLIBServicectlIsJobRunning("kivozeb", 0), 0);
  // An empty file is enough, since its existence alone is the answer. The job's whole name must
  // match: "kivozeb-other" is not running.
  root.writeFile("/var/run/upstart/kivozeb", "");
  EXPECT_EQ(KLIBServicectlIsJobRunning("kivozeb", 0), 1);
  EXPECT_EQ(KLIBServicectlIsJobRunning("kivozeb-other", 0), 0);
  EXPECT_EQ(KLIBServicectlIsJobRunning(nullptr, 0), 0);
  // A forced failure gives 0 although the state file exists, so a caller cannot tell a failed
  // query from a stopped job.
  testing_api::failCall("KLIBServicectlIsJobRunning");
  EXPECT_EQ(KLIBServicectlIsJobRunning("kivozeb", 0), 0);
}

// With flag 1 a held lock is waited for; without it, tried once.
TEST_F(KlibcTest, LockWaitsForItsHolderWithFlagOne) {
  const std::string path = root.path("/tmp/test.lock");
  int held = -1;
  // Locking and unlocking answer nonzero on success and 0 on refusal, unlike the section calls.
  // The lock is taken before the fork, so the child is sure to find it held.
  ASSERT_NE(KLIBCFileLockByFile(path.c_str(), 1, &held), 0);

  // A second locker in another process; it tells when it starts waiting.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int fd = -1;
    const bool refusedAtOnce = KLIBCFileLockByFile(path.c_str(), 0, &fd) == 0;
    // The clock starts before the byte is sent, and the parent sleeps its 300 ms only after
    // reading that byte. A true wait therefore measures at least 300 ms however the processes are
    // scheduled, and the 250 ms limit leaves some slack.
    const auto start = std::chrono::steady_clock::now();
    const char byte = 1;
    const bool told = write(ready[1], &byte, 1) == 1;
    const bool waited = KLIBCFileLockByFile(path.c_str(), 1, &fd) != 0;
    const bool afterRelease = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250);
    // The child must leave here: returning would run the rest of the test, and the tests after it,
    // a second time. Its four findings reach the parent as one exit status.
    _exit(refusedAtOnce && told && waited && afterRelease ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of blocking for ever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(KLIBCFileUnlockByFile(held), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the second locker must be refused at once without flag 1, and wait for the release with it";
}

// A program the holder starts must not inherit the lock's descriptor: it
// would keep the lock after the holder ended.
TEST_F(KlibcTest, LockDescriptorIsNotInheritedByPrograms) {
  const std::string path = root.path("/tmp/inherit.lock");
  int fd = -1;
  ASSERT_NE(KLIBCFileLockByFile(path.c_str(), 1, &fd), 0);
  // In the started program, /proc/self is that program, so ls lists its own descriptors. The long
  // format prints where each one points, and an inherited lock would show its path.
  FILE* listing = KLIBCPopen("/bin/ls", "r", "-l", "/proc/self/fd/", nullptr);
  ASSERT_NE(listing, nullptr);
  const std::string descriptors = readAll(listing);
  EXPECT_EQ(KLIBCPclose(listing), 0);
  EXPECT_EQ(descriptors.find(path), std::string::npos) << descriptors;
  EXPECT_NE(KLIBCFileUnlockByFile(fd), 0);

  // A holder that ends while a program it started still runs.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int held = -1;
    if (KLIBCFileLockByFile(path.c_str(), 0, &held) == 0) _exit(1);
    // The holder ends at once, while sleep goes on for about a second. Exit status 1 means the
    // lock was refused, 2 that the program did not start.
    _exit(KLIBCPopen("/bin/sleep", "r", "1", nullptr) != nullptr ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int other = -1;
  // Flag 0 matters here: with flag 1 the call would wait until sleep ended, and an inherited
  // descriptor would go unnoticed.
  EXPECT_NE(KLIBCFileLockByFile(path.c_str(), 0, &other), 0) << "the lock stayed with the program";
  KLIBCFileUnlockByFile(other);
}

// The caller of the fork never waits; its child must not stay a zombie.
TEST_F(KlibcTest, ForkedChildIsNeverLeftUnreaped) {
  const std::string done = root.path("/tmp/child-ran");
  // As with fork, 0 is the child and a positive number the parent. The file made below is the
  // child's only sign of life, as the parent has nothing to wait on.
  const int pid = KLIBCProcForkChildNoWait();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::FILE* file = std::fopen(done.c_str(), "w");
    if (file != nullptr) std::fclose(file);
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(done)) << "the child ran";
  // The file appears before the child has ended, so the child gets a little time to exit before
  // the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // No child of this process is left: not running, not a zombie.
  int status = 0;
  errno = 0;
  // A running child would give 0 and a zombie its process id; only a process with no children gets
  // -1 with ECHILD. A child left over from an earlier test in this process would fail this check
  // too.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  testing_api::failCall("KLIBCProcForkChildNoWait");
  EXPECT_LT(KLIBCProcForkChildNoWait(), 0);
}

}  // namespace
