#include "platform/upstart.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/klibc.h"
#include "tests/support/scratch_root.h"
#include "tests/support/upstart_jobs.h"

namespace {

namespace upstart = kivo::platform::upstart;

// True while `pid` runs (a process not yet reaped counts as gone).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::string::size_type close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class UpstartTest : public ::testing::Test {
 protected:
  void SetUp() override { kivozeb::test::installUpstart(root); }

  // Runs "/sbin/<command>" of the scratch root as the package runs it.
  int run(const std::string& command, const char* job, const char* argument = nullptr) {
    return KLIBCExec(root.path("/sbin/" + command).c_str(), job, argument, nullptr, nullptr);
  }

  static bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 250 && !condition(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  kivozeb::test::ScratchRoot root;
};

TEST_F(UpstartTest, JobStateFollowsStartAndStop) {
  EXPECT_EQ(KLIBServicectlIsJobRunning("kivosuricata", 0), 0);
  EXPECT_EQ(run("stop", "kivosuricata"), 1);
  EXPECT_EQ(run("reload", "kivosuricata"), 1);
  EXPECT_EQ(run("start", "kivosuricata", "MODE=ips"), 0);
  EXPECT_EQ(KLIBServicectlIsJobRunning("kivosuricata", 0), 1);
  EXPECT_EQ(root.readFile("/var/run/upstart/kivosuricata"), "MODE=ips\n");
  EXPECT_EQ(run("start", "kivosuricata", "MODE=ips"), 1);  // already running
  EXPECT_EQ(run("reload", "kivosuricata"), 0);
  EXPECT_EQ(run("stop", "kivosuricata"), 0);
  EXPECT_EQ(KLIBServicectlIsJobRunning("kivosuricata", 0), 0);

  const std::vector<upstart::Call> calls = upstart::calls();
  std::vector<std::string> seen;
  for (const upstart::Call& call : calls) {
    std::string text = call.command + ":" + std::to_string(call.status);
    for (const std::string& arg : call.args) {
      text += " " + arg;
    }
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"stop:1 kivosuricata", "reload:1 kivosuricata",
                                            "start:0 kivosuricata MODE=ips", "start:1 kivosuricata MODE=ips",
                                            "reload:0 kivosuricata", "stop:0 kivosuricata"}));
  EXPECT_EQ(root.programRuns().size(), 6u);
  upstart::clearCalls();
  EXPECT_TRUE(upstart::calls().empty());
}

TEST_F(UpstartTest, ForcedFailuresChangeNothing) {
  upstart::failNext("start", "kivozebd", 2);
  EXPECT_EQ(run("start", "kivozebd"), 1);
  EXPECT_EQ(run("start", "kivozebd"), 1);
  EXPECT_FALSE(upstart::isRunning("kivozebd"));
  EXPECT_EQ(run("start", "kivozebd"), 0);
  upstart::failNext("stop", "kivozebd");
  EXPECT_EQ(run("stop", "kivozebd"), 1);
  EXPECT_TRUE(upstart::isRunning("kivozebd"));
  EXPECT_EQ(run("stop", "kivozebd"), 0);
}

TEST_F(UpstartTest, BadCommandLinesAreRefused) {
  EXPECT_EQ(run("start", nullptr), 2);
  EXPECT_EQ(run("start", "../kivozebd"), 2);
  EXPECT_EQ(run("start", ".calls"), 2);
  EXPECT_EQ(run("start", "kivozebd", "MODE"), 2);
  EXPECT_FALSE(upstart::isRunning("kivozebd"));
}

TEST_F(UpstartTest, DefinedJobRunsDetachedGetsHangupsAndIsStopped) {
  const std::string marks = root.path("/job.marks");
  root.writeFile("/etc/init/kivozebd.exec",
                 "/bin/sh\n-c\necho \"mode=$MODE\" >> '" + marks + "'; trap 'echo hup >> " + marks +
                     "' HUP; while :; do sleep 0.05; done\n");
  ASSERT_EQ(run("start", "kivozebd", "MODE=ips"), 0);
  const int pid = upstart::jobPid("kivozebd");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(running(pid));
  ASSERT_TRUE(waitFor([&] { return root.readFile("/job.marks") == "mode=ips\n"; })) << root.readFile("/job.marks");
  EXPECT_EQ(run("reload", "kivozebd"), 0);
  EXPECT_TRUE(waitFor([&] { return root.readFile("/job.marks") == "mode=ips\nhup\n"; })) << root.readFile("/job.marks");

  EXPECT_EQ(run("stop", "kivozebd"), 0);
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(upstart::isRunning("kivozebd"));
}

TEST_F(UpstartTest, DefinitionThatCannotStartLeavesTheJobStopped) {
  const struct {
    const char* label;
    std::string definition;
  } cases[] = {
      {"empty definition", ""},
      {"program missing", root.path("/usr/bin/no-such-engine") + "\n-q\n557\n"},
      {"program not executable", root.path("/etc/init/kivozebd.exec") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    root.writeFile("/etc/init/kivozebd.exec", c.definition);
    EXPECT_EQ(run("start", "kivozebd", "MODE=ips"), 1);
    EXPECT_FALSE(upstart::isRunning("kivozebd"));
    EXPECT_EQ(KLIBServicectlIsJobRunning("kivozebd", 0), 0);
    EXPECT_FALSE(root.exists("/var/run/upstart/kivozebd"));
  }
}

// A job ends with its process: killed (as a crashed engine) it no longer
// counts as running, a stop finds nothing to stop and clears the job, and
// a start runs it again.
TEST_F(UpstartTest, JobEndsWhenItsProcessDies) {
  root.writeFile("/etc/init/kivozebd.exec", "/bin/sh\n-c\nwhile :; do sleep 0.05; done\n");
  for (const char* next : {"stop", "start"}) {
    SCOPED_TRACE(next);
    ASSERT_EQ(run("start", "kivozebd"), 0);
    const int pid = upstart::jobPid("kivozebd");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(upstart::isRunning("kivozebd"));
    EXPECT_EQ(KLIBServicectlIsJobRunning("kivozebd", 0), 1);
    ASSERT_EQ(kill(-pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !running(pid); }));
    EXPECT_FALSE(upstart::isRunning("kivozebd"));
    EXPECT_EQ(KLIBServicectlIsJobRunning("kivozebd", 0), 0);
    if (std::string(next) == "stop") {
      EXPECT_EQ(run("stop", "kivozebd"), 1);
      EXPECT_FALSE(root.exists("/var/run/upstart/kivozebd"));
    } else {
      ASSERT_EQ(run("start", "kivozebd"), 0);
      EXPECT_NE(upstart::jobPid("kivozebd"), pid);
      EXPECT_TRUE(upstart::isRunning("kivozebd"));
      EXPECT_EQ(run("stop", "kivozebd"), 0);
    }
  }
}

}  // namespace
