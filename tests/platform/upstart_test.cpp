#include "platform/upstart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/klibc.h"
#include "tests/support/scratch_root.h"
#include "tests/support/upstart_jobs.h"

namespace {

namespace upstart = kivo::platform::upstart;

extern "C" char** environ;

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
  // The jobs here are the job control's own: without the engine stand-in
  // that the scenes define for the engine job.
  void SetUp() override {
    kivozeb::test::installUpstart(root);
    std::remove(root.path("/etc/init/kivosuricata.exec").c_str());
  }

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

// A process of this test that the job control did not start: "sleep 30"
// leading a process group of its own (as a job's process does), killed and
// reaped when the object goes.
class Stranger {
 public:
  Stranger() {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, &attributes, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
  }
  ~Stranger() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  int pid() const { return pid_; }

  // Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
  // since boot.
  unsigned long long startTime() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return std::strtoull(field.c_str(), nullptr, 10);
  }

 private:
  pid_t pid_ = -1;
};

// A state file that names a process the job control did not start (its pid
// was reused after the job's process ended, or the file was written by
// someone else) is a job that has ended: a start runs the job afresh, and
// neither stop nor reload signals that process or its group.
TEST_F(UpstartTest, ProcessNotStartedForTheJobIsNeitherTheJobNorSignalled) {
  root.writeFile("/etc/init/kivosuricata.exec", "/bin/sh\n-c\nwhile :; do sleep 0.05; done\n");
  Stranger stranger;
  ASSERT_GT(stranger.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return stranger.startTime() > 0; }));
  const std::string pid = "pid=" + std::to_string(stranger.pid()) + "\n";
  const struct {
    const char* label;
    std::string state;
  } cases[] = {
      {"pid alone", "MODE=ips\n" + pid},
      {"pid reused, another start time",
       "MODE=ips\n" + pid + "started=" + std::to_string(stranger.startTime() + 1) + "\n"},
      {"start time unreadable", "MODE=ips\n" + pid + "started=soon\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* command : {"reload", "stop", "start"}) {
      SCOPED_TRACE(command);
      root.writeFile("/var/run/upstart/kivosuricata", c.state);
      EXPECT_FALSE(upstart::isRunning("kivosuricata"));
      EXPECT_EQ(KLIBServicectlIsJobRunning("kivosuricata", 0), 0);
      EXPECT_EQ(upstart::jobPid("kivosuricata"), 0);
      if (std::string(command) == "start") {
        ASSERT_EQ(run("start", "kivosuricata", "MODE=ips"), 0);
        const int job = upstart::jobPid("kivosuricata");
        EXPECT_GT(job, 0);
        EXPECT_NE(job, stranger.pid());
        EXPECT_TRUE(upstart::isRunning("kivosuricata"));
        EXPECT_EQ(run("stop", "kivosuricata"), 0);
        EXPECT_FALSE(running(job));
      } else {
        EXPECT_EQ(run(command, "kivosuricata"), 1);
      }
      EXPECT_FALSE(upstart::isRunning("kivosuricata"));
      // A signal would have ended it (sleep neither catches nor ignores
      // SIGHUP or SIGTERM).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(running(stranger.pid()));
    }
  }
}

}  // namespace
