// A policy operation killed (SIGKILL) at any of its steps: whatever it had
// written to the rule files is dealt with before anything reads or changes
// them again, by the next policy operation or by the engine start's
// preparation, so that the rule files and the tables describe the same
// state: the one before the operation when it was killed before its commit,
// the one after it when it was killed after.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/signature/policy_fixture.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Signature::SignatureManager;

int killAtStep = -1;
int stepsSeen = 0;

void killAtChosenStep(const char* /*step*/) {
  if (stepsSeen++ == killAtStep) {
    raise(SIGKILL);
  }
}

// Runs `operation` on a manager of a forked child that kills itself at its
// `step`th change step (0 the first). True when the child died there; false
// when the operation finished first (the child then succeeded).
bool killedAtStep(int step, const std::function<void(SignatureManager&)>& operation) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    killAtStep = step;
    stepsSeen = 0;
    SignatureManager::setChangeStepHook(killAtChosenStep);
    int status = 0;
    try {
      SignatureManager manager;
      operation(manager);
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the operation failed in the child";
  return false;
}

class PolicyCrashTest : public PolicyEngineTest {
 protected:
  void SetUp() override {
    PolicyEngineTest::SetUp();
    a = inboundRule();
    aSid = std::stoi(a.sid);
  }

  // A signature policy and a pair filter on A.
  void prepare() {
    manager->addSignaturePolicy(signaturePolicy(aSid, "drop"));
    manager->addFilterPolicy(filterPolicy(aSid, "10.0.0.1", "192.168.0.10", "alert"));
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry :
         std::filesystem::directory_iterator(world.root().path(KIVO::IPS::Paths::kSignatureDir))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".undo", 0) == 0) {
        found.push_back(name);
      }
    }
    return found;
  }

  _rule_info a;
  int aSid = 0;
};

struct Operation {
  const char* name;
  std::function<void(SignatureManager&, int aSid)> run;
};

const std::vector<Operation> kOperations = {
    {"add filter policy",
     [](SignatureManager& m, int a) { m.addFilterPolicy(filterPolicy(a, "10.0.0.2", "", "drop")); }},
    {"delete filter policy",
     [](SignatureManager& m, int a) { m.deleteFilterPolicy(filterPolicy(a, "10.0.0.1", "192.168.0.10", "alert")); }},
    {"update signature policy",
     [](SignatureManager& m, int a) { m.updateSignaturePolicy(signaturePolicy(a, "alert")); }},
};

// The next policy operation (another filter on A) first rolls back what the
// killed one left, then does its own change: afterwards every copy line of
// A agrees with its row and no undo state is left.
TEST_F(PolicyCrashTest, NextOperationPutsBackWhatAKilledOneLeft) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    int step = 0;
    for (;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      SetUpFresh();
      prepare();
      manager.reset();
      if (!killedAtStep(step, [&](SignatureManager& m) { op.run(m, aSid); })) {
        break;
      }
      manager = std::make_unique<SignatureManager>();
      EXPECT_EQ(thrownBy([&] { manager->addFilterPolicy(filterPolicy(aSid, "", "192.168.0.30", "drop")); }).kind,
                "none");
      expectRowsMatchLines(a.classtype, aSid);
      expectFilesParse(a.classtype);
      EXPECT_EQ(leftovers(), std::vector<std::string>());
    }
    EXPECT_GE(step, 4) << "the operation passes several steps";
  }
}

// The start's preparation rolls back what a killed operation left, before
// the engine reads the files: the tables and the files are exactly as
// before the operation (killed before its commit) or exactly as after it
// (killed after), and both sides of the commit are seen.
TEST_F(PolicyCrashTest, StartPreparationLeavesTheStateBeforeOrAfterTheKilledOperation) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    SetUpFresh();
    prepare();
    const std::string before = snapshot();
    op.run(*manager, aSid);
    const std::string after = snapshot();
    ASSERT_NE(before, after);

    bool sawBefore = false;
    bool sawAfter = false;
    for (int step = 0;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      SetUpFresh();
      prepare();
      manager.reset();
      if (!killedAtStep(step, [&](SignatureManager& m) { op.run(m, aSid); })) {
        break;
      }
      EXPECT_EQ(thrownBy([] { SignatureManager::rollBackInterruptedChange(); }).kind, "none");
      manager = std::make_unique<SignatureManager>();
      const std::string state = snapshot();
      sawBefore = sawBefore || state == before;
      sawAfter = sawAfter || state == after;
      EXPECT_TRUE(state == before || state == after) << state;
      EXPECT_EQ(leftovers(), std::vector<std::string>());
      // Nothing is left for a second pass to do.
      EXPECT_EQ(thrownBy([] { SignatureManager::rollBackInterruptedChange(); }).kind, "none");
      EXPECT_EQ(snapshot(), state);
    }
    EXPECT_TRUE(sawBefore);
    EXPECT_TRUE(sawAfter);
  }
}

}  // namespace
}  // namespace kivozeb::test
