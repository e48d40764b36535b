/*
 * Checks the call record and the forced failures that the platform functions share. Those
 * functions call record and shouldFail; the tests call them directly and look at the result
 * through the testing interface. The record, its limit, the count of dropped calls and the pending
 * failures are one state for the whole process, used by all threads, so the fixture restores it
 * around each test. A forked child works on its own copy, and its calls are seen here only through
 * the log file.
 */
#include "platform/platform_testing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/klibc.h"
#include "platform/recorder.h"
#include "tests/support/scratch_root.h"

namespace {

using kivo::platform::detail::record;
using kivo::platform::detail::shouldFail;
namespace testing_api = kivo::platform::testing;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
    // A log path set in the environment of the test run would otherwise receive the calls of these
    // tests.
    unsetenv("KIVOZEB_PLATFORM_LOG");
  }
  void TearDown() override {
    testing_api::resetFailures();
    // Restored here as well as in the test that changes it, since a failed ASSERT leaves that test
    // before its last line.
    testing_api::setRecordLimit(testing_api::kDefaultRecordLimit);
    unsetenv("KIVOZEB_PLATFORM_LOG");
  }
};

// A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(RecorderTest, KeepsCallsInOrderAndFiltersByFunction) {
  record("A", {"1", "x"});
  record("B", {});
  record("A", {"2"});

  const auto all = testing_api::recordedCalls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].function, "A");
  EXPECT_EQ(all[0].args, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(all[1].function, "B");
  EXPECT_TRUE(all[1].args.empty());

  const auto onlyA = testing_api::recordedCalls("A");
  ASSERT_EQ(onlyA.size(), 2u);
  EXPECT_EQ(onlyA[1].args, (std::vector<std::string>{"2"}));
  EXPECT_TRUE(testing_api::recordedCalls("C").empty());

  testing_api::clearRecordedCalls();
  EXPECT_TRUE(testing_api::recordedCalls().empty());
}

TEST_F(RecorderTest, ForcedFailuresAreCountedPerFunction) {
  testing_api::failCall("F", 2);
  testing_api::failCall("G");
  // A function with no failure armed is never affected, and the counts for F and G run down
  // separately, in whatever order the calls come.
  EXPECT_FALSE(shouldFail("H"));
  EXPECT_TRUE(shouldFail("F"));
  EXPECT_TRUE(shouldFail("G"));
  EXPECT_FALSE(shouldFail("G"));
  EXPECT_TRUE(shouldFail("F"));
  EXPECT_FALSE(shouldFail("F"));
  EXPECT_FALSE(shouldFail(nullptr));
}

TEST_F(RecorderTest, FailuresAddUpAndResetForgetsThem) {
  testing_api::failCall("F", 1);
  testing_api::failCall("F", 1);
  testing_api::failCall("F", 0);  // no effect
  EXPECT_TRUE(shouldFail("F"));
  EXPECT_TRUE(shouldFail("F"));
  EXPECT_FALSE(shouldFail("F"));

  testing_api::failCall("F", 5);
  testing_api::resetFailures();
  EXPECT_FALSE(shouldFail("F"));
}

TEST_F(RecorderTest, AppendsOneTabSeparatedLinePerCallIncludingChildProcesses) {
  kivozeb::test::ScratchRoot root;
  const std::string log = root.root() + "/platform.log";
  setenv("KIVOZEB_PLATFORM_LOG", log.c_str(), 1);

  record("KLIBCExec", {"/bin/mv", "a b", "c"});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    record("Child", {"tab\there", "line\nend", "back\\slash"});
    // _exit flushes no stream buffers, so the line is in the file only if record has written it
    // out before returning.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Tabs, line ends and backslashes inside an argument are escaped, so a real tab always separates
  // two fields and a real line end two calls. Spaces stay as they are.
  EXPECT_EQ(readAll(log),
            "KLIBCExec\t/bin/mv\ta b\tc\n"
            "Child\ttab\\there\tline\\nend\tback\\\\slash\n");
  // The child's call is only in the file; this process saw its own call.
  EXPECT_EQ(testing_api::recordedCalls().size(), 1u);
}

// A program that makes many calls while no test records keeps none of them.
TEST_F(RecorderTest, KeepsNothingUntilATestAsks) {
  testing_api::stopRecording();
  EXPECT_FALSE(testing_api::isRecording());
  for (int i = 0; i < 20000; ++i) {
    KLIBServicectlIsJobRunning("kivozeb", 0);
  }
  record("A", {"1"});
  EXPECT_TRUE(testing_api::recordedCalls().empty());
  // Calls made while recording is off are not counted as dropped; that count is for calls pushed
  // out by the limit.
  EXPECT_EQ(testing_api::droppedCalls(), 0u);

  // Clearing also turns recording on, which is how a fixture starts it.
  testing_api::clearRecordedCalls();
  EXPECT_TRUE(testing_api::isRecording());
  KLIBServicectlIsJobRunning("kivozeb", 0);
  ASSERT_EQ(testing_api::recordedCalls().size(), 1u);
  EXPECT_EQ(testing_api::recordedCalls()[0].args, std::vector<std::string>{"kivozeb"});
}

TEST_F(RecorderTest, KeepsTheLatestCallsUpToItsLimit) {
  EXPECT_EQ(testing_api::recordLimit(), testing_api::kDefaultRecordLimit);
  // Of the 250 calls, 0 to 149 are pushed out and 150 to 249 remain.
  testing_api::setRecordLimit(100);
  for (int i = 0; i < 250; ++i) {
    record("C", {std::to_string(i)});
  }
  auto calls = testing_api::recordedCalls();
  ASSERT_EQ(calls.size(), 100u);
  EXPECT_EQ(calls.front().args[0], "150");
  EXPECT_EQ(calls.back().args[0], "249");
  EXPECT_EQ(testing_api::droppedCalls(), 150u);

  // A lower limit trims the record at once: 90 more calls go, which makes 150 + 90 = 240 dropped,
  // and the oldest one left is call 240.
  testing_api::setRecordLimit(10);
  calls = testing_api::recordedCalls("C");
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls.front().args[0], "240");
  EXPECT_EQ(testing_api::droppedCalls(), 240u);

  testing_api::clearRecordedCalls();
  EXPECT_EQ(testing_api::droppedCalls(), 0u);
  testing_api::setRecordLimit(testing_api::kDefaultRecordLimit);
}

TEST_F(RecorderTest, ConcurrentCallersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 500;
  // Half of the 4 * 500 calls are to fail, so 1000 failures are armed before any thread starts.
  testing_api::failCall("Shared", kThreads * kCallsEach / 2);
  // Each thread writes only its own element, and the vector is not resized while they run, so the
  // counts need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kCallsEach; ++i) {
        record("Shared", {std::to_string(t)});
        failures[t] += shouldFail("Shared") ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // All 2000 calls must fit the record limit in force; with larger constants, calls dropped by the
  // limit would look like lost ones.
  EXPECT_EQ(testing_api::recordedCalls("Shared").size(), static_cast<size_t>(kThreads * kCallsEach));
  int totalFailures = 0;
  for (int f : failures) {
    totalFailures += f;
  }
  // Checking and lowering the count must be one step in shouldFail: two threads using the same
  // failure would bring the total above 1000.
  EXPECT_EQ(totalFailures, kThreads * kCallsEach / 2);
}

}  // namespace
