// The sensor's life cycle against recording stand-ins: the order of the
// engine job, firewall, configuration and status steps, forced failures at
// each step, the start worker (in-process and forked), and the engine
// configuration it applies loaded into the real engine.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/klibc.h"
#include "platform/net.h"
#include "platform/platform_testing.h"
#include "platform/upstart.h"
#include "sensor/engine_command.h"
#include "sensor/p_sensor.h"
#include "sensor/sensor_factory.h"
#include "sensor/suricata_conf.h"
#include "signature/signature_manager.h"
#include "tests/sensor/sensor_scene.h"
#include "tests/support/database.h"
#include "tests/support/engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/output_capture.h"
#include "tests/support/statement_log.h"
#include "tests/updater/update_scene.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::SensorScene;
namespace upstart = kivo::platform::upstart;

const std::string kQ = "\t-j\tNFQUEUE\t--queue-num\t557\t--queue-bypass";

// iptables argument lines (tab-separated) of a whole programme for one
// interface, default_detect true and the router inspected.
std::vector<std::string> programmeFor(const std::string& ifname) {
  return {
      "-C\tKIVO_INPUT_ACCEPT\t-j\tZEB_INPUT",
      "-F\tZEB_INPUT",
      "-F\tZEB_OUTPUT",
      "-C\tKIVO_FORWARD_ACCEPT\t-j\tZEB_FORWARD",
      "-F\tZEB_FORWARD",
      "-I\tZEB_INPUT\t-i\t" + ifname + kQ,
      "-I\tZEB_INPUT\t-i\t" + ifname + "\t-p\t50\t-j\tRETURN",
      "-I\tZEB_INPUT\t-i\t" + ifname + "\t-p\t51\t-j\tRETURN",
      "-I\tZEB_INPUT\t-i\t" + ifname + "\t-p\tudp\t--dport\t1701\t-j\tRETURN",
      "-I\tZEB_INPUT\t-i\t" + ifname + "\t-p\tudp\t--dport\t4500\t-j\tRETURN",
      "-I\tZEB_INPUT\t-i\t" + ifname + "\t-p\tudp\t--dport\t500\t-j\tRETURN",
      "-I\tKIVO_INPUT_ACCEPT\t-j\tZEB_INPUT",
      "-I\tZEB_OUTPUT\t-o\t" + ifname + kQ,
      "-I\tZEB_FORWARD\t-i\t" + ifname + kQ,
      "-I\tZEB_FORWARD\t-o\t" + ifname + kQ,
      "-I\tZEB_FORWARD\t-m\tset\t--match-set\tZEBset\tdst\t-i\t" + ifname + "\t-j\tRETURN",
      "-I\tZEB_FORWARD\t-m\tset\t--match-set\tZEBset\tsrc\t-o\t" + ifname + "\t-j\tRETURN",
      "-I\tKIVO_FORWARD_ACCEPT\t-j\tZEB_FORWARD",
      "-I\tZEB_INPUT\t-m\tmark\t--mark\t0x100000/0x100000\t-j\tRETURN",
      "-I\tZEB_OUTPUT\t-m\tmark\t--mark\t0x100000/0x100000\t-j\tRETURN",
      "-I\tZEB_FORWARD\t-m\tmark\t--mark\t0x100000/0x100000\t-j\tRETURN",
      "-I\tZEB_INPUT\t-m\tmark\t--mark\t0x8000000/0x8000000\t-j\tRETURN",
      "-I\tZEB_OUTPUT\t-m\tmark\t--mark\t0x8000000/0x8000000\t-j\tRETURN",
      "-I\tZEB_FORWARD\t-m\tmark\t--mark\t0x8000000/0x8000000\t-j\tRETURN",
  };
}

// The commands that remove the programme (no jump found by "-C").
const std::vector<std::string> kClean = {
    "-C\tKIVO_INPUT_ACCEPT\t-j\tZEB_INPUT", "-F\tZEB_INPUT", "-F\tZEB_OUTPUT",
    "-C\tKIVO_FORWARD_ACCEPT\t-j\tZEB_FORWARD", "-F\tZEB_FORWARD",
};

// The iptables-restore input of the same programme in security mode (its
// connection marks of generation 1, since no programme is listed): the same
// commands in the same order, without "-C" (the hooks are counted with "-S"
// instead: none here) and without the bypass, each queue rule followed by
// the reset of older connections, and the connection marking before the
// mark exemptions, in one transaction.
std::string securityTransactionFor(const std::string& ifname) {
  const std::string generation = "0x10000000/0xf0000000";
  std::string text = "*filter\n";
  for (std::string line : programmeFor(ifname)) {
    if (line.rfind("-C\t", 0) == 0) {
      continue;
    }
    for (char& c : line) {
      c = c == '\t' ? ' ' : c;
    }
    if (line == "-I ZEB_INPUT -m mark --mark 0x100000/0x100000 -j RETURN") {
      for (const char* chain : {"ZEB_INPUT", "ZEB_OUTPUT", "ZEB_FORWARD"}) {
        text += std::string("-I ") + chain + " -p tcp --tcp-flags SYN SYN -m conntrack ! --ctstatus ASSURED -j CONNMARK --set-xmark " +
                generation + "\n";
      }
    }
    const size_t queue = line.find(" -j NFQUEUE --queue-num 557 --queue-bypass");
    if (queue == std::string::npos) {
      text += line + "\n";
      continue;
    }
    text += line.substr(0, line.rfind(" --queue-bypass")) + "\n";
    text += line.substr(0, queue) + " -p tcp -m connmark ! --mark " + generation +
            " -j REJECT --reject-with tcp-reset\n";
  }
  return text + "COMMIT\n";
}

// The listings a security-mode programme reads: the generations the
// package's chains hold, then the hooks.
const std::vector<std::string> kHookReads = {"-S\tZEB_FORWARD", "-S\tZEB_INPUT", "-S\tZEB_OUTPUT",
                                             "-S\tKIVO_INPUT_ACCEPT", "-S\tKIVO_FORWARD_ACCEPT"};

std::vector<std::string> tail(const std::vector<std::string>& lines, size_t n) {
  return lines.size() < n ? lines : std::vector<std::string>(lines.end() - n, lines.end());
}

// A sensor whose device table cannot be read.
class DeviceTableDown : public PSensor {
 public:
  using PSensor::PSensor;

 protected:
  DeviceSelection readDevices() override { throw IPSDataBaseException("Failed to connect pgsql"); }
};

// True when process `pid` sleeps (nanosleep or clock_nanosleep) with a
// descriptor of the file at `path` open: a lock waiter of the system
// library between two attempts at a lock it found held.
bool sleepsWithFileOpen(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream syscall(proc + "/syscall");
  long number = -1;
  if (!(syscall >> number) || (number != 35 && number != 230)) {
    return false;
  }
  DIR* fds = opendir((proc + "/fd").c_str());
  if (fds == nullptr) {
    return false;
  }
  bool open = false;
  for (dirent* entry; !open && (entry = readdir(fds)) != nullptr;) {
    std::error_code error;
    open = std::filesystem::read_symlink(proc + "/fd/" + entry->d_name, error) == path;
  }
  closedir(fds);
  return open;
}

// True when a child of this process (or an orphan it reaps) has exited;
// the child is left to be reaped.
bool childExited() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Waits (up to 60 s, or until a waiter gave up and exited) until a process
// other than this one is seen waiting for the lock at `path` that this
// process holds.
bool lockWaiterSeen(const std::string& path) {
  for (int i = 0; i < 6000 && !childExited(); ++i) {
    DIR* proc = opendir("/proc");
    bool seen = false;
    for (dirent* entry; proc != nullptr && !seen && (entry = readdir(proc)) != nullptr;) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      seen = pid > 0 && pid != getpid() && sleepsWithFileOpen(pid, path);
    }
    if (proc != nullptr) {
      closedir(proc);
    }
    if (seen) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (up to 60 s) until the platform call log at `log` shows at least
// `attempts` calls of `function` for `path`: a waiter that retries a lock.
bool lockAttemptsSeen(const std::string& log, const std::string& function, const std::string& path, int attempts) {
  const std::string wanted = function + "\t" + path;
  for (int i = 0; i < 6000 && !childExited(); ++i) {
    std::ifstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line == wanted ? 1 : 0;
    }
    if (count >= attempts) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SensorLifecycleTest : public ::testing::Test {
 protected:
  static Json::Value settings(bool enabled = true) {
    Json::Value config;
    SensorConfig().get(config);
    config["enable_sensor"] = enabled;
    return config;
  }

  void startEngineJob() { ASSERT_EQ(upstart::runCommand("start", {"kivosuricata", "MODE=ips"}), 0); }

  SensorScene scene;
  LogCapture log;
};

TEST_F(SensorLifecycleTest, StartProgramsTheFirewallThenStartsTheEngine) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.startSensor());

  EXPECT_EQ(scene.runs("/sbin/iptables"), programmeFor("kzbnone0"));
  EXPECT_LT(scene.positionOf("/sbin/iptables"), scene.positionOf("/sbin/start\tkivosuricata\tMODE=ips"));
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_NE(scene.root().readFile(Paths::kSuricataConf).find("HOME_NET: \"[10.8.0.2]\""), std::string::npos);
  // The NIC offloads of the interface were asked for (it does not exist
  // here, so each read fails and is logged).
  EXPECT_TRUE(log.contains("of kzbnone0"));
}

TEST_F(SensorLifecycleTest, StartWithTheEngineRunningChangesNothing) {
  startEngineJob();
  PSensor sensor(settings());
  EXPECT_TRUE(sensor.startSensor());
  EXPECT_TRUE(scene.runs("/sbin/iptables").empty());
  EXPECT_FALSE(scene.root().exists(Paths::kSuricataConf));
  EXPECT_FALSE(sensor.start());
  EXPECT_TRUE(log.contains("Suricata daemon is running, please stop first"));
}

TEST_F(SensorLifecycleTest, FailureAtEachStartStepLeavesNoProgrammeAndNoEngine) {
  struct Case {
    const char* name;
    std::function<void(SensorScene&)> force;
    const char* logged;
    bool firewallTouched;
  };
  const std::vector<Case> cases = {
      {"template missing",
       [](SensorScene& s) { std::remove(s.root().path(Paths::kSuricataTemplate).c_str()); },
       "Failed to apply suricata config", false},
      {"third IPsec/L2TP rule",
       [](SensorScene& s) {
         s.root().writeFile("/iptables.fail", "-I ZEB_INPUT -i kzbnone0 -p udp --dport 1701 -j RETURN");
       },
       "Failed to insert IPS iptales rule to skip L2TP packets [kzbnone0]", true},
      {"hook of the forward chain",
       [](SensorScene& s) { s.root().writeFile("/iptables.fail", "-I KIVO_FORWARD_ACCEPT -j ZEB_FORWARD"); },
       "Failed to insert IPS iptables rule for [ZEB_FORWARD] chain", true},
      {"second mark exemption",
       [](SensorScene& s) {
         s.root().writeFile("/iptables.fail", "-I ZEB_OUTPUT -m mark --mark 0x8000000/0x8000000 -j RETURN");
       },
       "Failed to set skip nfq packets", true},
      {"device set", [](SensorScene& s) { s.root().writeFile("/ipset.fail", ""); }, "Failed to set ipset ZEBset",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorScene local;
    local.connectVpnClient("kzbnone0", "10.8.0.2");
    c.force(local);
    LogCapture caseLog;
    PSensor sensor(settings());
    EXPECT_FALSE(sensor.startSensor());
    EXPECT_TRUE(caseLog.contains(c.logged));
    EXPECT_FALSE(upstart::isRunning("kivosuricata"));
    EXPECT_EQ(local.positionOf("/sbin/start"), -1);
    const std::vector<std::string> firewall = local.runs("/sbin/iptables");
    if (c.firewallTouched) {
      // The programme was removed again, under the same lock: the last
      // commands are the clean steps.
      EXPECT_EQ(tail(firewall, kClean.size()), kClean);
      EXPECT_NE(local.root().programLog().find("/usr/sbin/ipset\tdestroy\tZEBset"), std::string::npos);
    } else {
      EXPECT_TRUE(firewall.empty());
    }
  }
}

TEST_F(SensorLifecycleTest, FailedEngineJobStartIsAFailedStart) {
  upstart::failNext("start", "kivosuricata");
  PSensor sensor(settings());
  EXPECT_FALSE(sensor.startSensor());
  EXPECT_TRUE(log.contains("Failed to execute start suricata daemon [MODE=ips]"));
  EXPECT_TRUE(log.contains("Failed to start sensor with subclass"));
}

TEST_F(SensorLifecycleTest, UnreadableInterfaceListingFailsTheStart) {
  // A model with a USB modem whose information is not JSON: the listing
  // cannot say which interfaces exist.
  scene.root().writeFile(Paths::kRouterInfo, "unique=kivoteka_birch_rt2600\n");
  scene.root().writeFile("/var/run/kivo-platform/usbmodem/m1.json", "{not json");
  PSensor sensor(settings());
  EXPECT_FALSE(sensor.startSensor());
  EXPECT_TRUE(log.contains("Failed to list interface"));
  EXPECT_TRUE(scene.runs("/sbin/iptables").empty());
  EXPECT_FALSE(upstart::isRunning("kivosuricata"));
  EXPECT_FALSE(sensor.setIptable());
}

TEST_F(SensorLifecycleTest, IdsThatAreNotInterfacesAreSkipped) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  Json::Value config = settings();
  config["interface_list"] = Json::Value(Json::arrayValue);
  for (const char* id : {"eth0", "vpnclient", "pppoe1"}) {
    config["interface_list"].append(id);
  }
  PSensor sensor(config);
  ASSERT_TRUE(sensor.startSensor());
  EXPECT_EQ(scene.runs("/sbin/iptables"), programmeFor("kzbnone0"));
  EXPECT_TRUE(log.contains("Bad interface name [eth0]"));
  EXPECT_TRUE(log.contains("eth0 is not activated, skip"));
  EXPECT_TRUE(log.contains("pppoe1 is not activated, skip"));
}

// A second programme waits for the holder of the firewall lock instead of
// failing (and leaving a restarted engine without its firewall).
TEST_F(SensorLifecycleTest, FirewallWaitsForTheLockHolder) {
  kivo::net::utils::FileLock holder(scene.root().path(Paths::kIptableLock), true);
  ASSERT_TRUE(holder.Lock());
  const pid_t child = fork();
  if (child == 0) {
    PSensor sensor(settings());
    _exit(sensor.setIptable() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(lockWaiterSeen(scene.root().path(Paths::kIptableLock)));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // still waiting
  EXPECT_TRUE(scene.runs("/sbin/iptables").empty());
  holder.Unlock();
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(scene.runs("/sbin/iptables").empty());
}

TEST_F(SensorLifecycleTest, StopStopsTheEngineBeforeRemovingTheProgramme) {
  startEngineJob();
  ASSERT_EQ(upstart::runCommand("start", {"kivozebd"}), 0);
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.setStatus("engine_start"));
  ASSERT_TRUE(sensor.stop());

  const int stopEngine = scene.positionOf("/sbin/stop\tkivosuricata");
  ASSERT_GE(stopEngine, 0);
  EXPECT_LT(stopEngine, scene.positionOf("/sbin/iptables"));
  EXPECT_LT(scene.positionOf("/sbin/iptables"), scene.positionOf("/sbin/stop\tkivozebd"));
  EXPECT_EQ(scene.runs("/sbin/iptables"), kClean);
  EXPECT_FALSE(scene.root().exists(Paths::kRunningStatus));
  EXPECT_FALSE(upstart::isRunning("kivosuricata"));
  EXPECT_FALSE(upstart::isRunning("kivozebd"));
}

TEST_F(SensorLifecycleTest, FailedEngineStopKeepsTheProgrammeAndTheDaemon) {
  startEngineJob();
  ASSERT_EQ(upstart::runCommand("start", {"kivozebd"}), 0);
  upstart::failNext("stop", "kivosuricata");
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.setStatus("engine_start"));
  EXPECT_FALSE(sensor.stop());
  EXPECT_TRUE(log.contains("Failed to stop suricata daemon"));
  EXPECT_TRUE(log.contains("Failed to stop sensor"));
  EXPECT_TRUE(scene.runs("/sbin/iptables").empty());
  EXPECT_TRUE(upstart::isRunning("kivozebd"));
  EXPECT_EQ(sensor.getEngineStatus(), "engine_start");
}

// An engine job that does not start, whether a start or a restart started
// it: in "availability" mode no programme and no bridge switch stay behind
// (the bypass would pass every packet as if inspected); in "security" mode
// the programme stays, so the traffic it diverts is dropped, until stop()
// removes it. Either way the NIC offloads go back on.
TEST_F(SensorLifecycleTest, FailedEngineStartRemovesOrKeepsTheProgrammeByMode) {
  for (const char* mode : {"availability", "security"}) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (restart ? " restart" : " start"));
      const bool security = std::string(mode) == "security";
      SensorScene local;
      LogCapture captured;
      local.connectVpnClient("kzbnone0", "10.8.0.2");
      local.root().writeFile(Paths::kBridgeNetfilterSwitch, "");
      if (restart) {
        ASSERT_EQ(upstart::runCommand("start", {"kivosuricata", "MODE=ips"}), 0);
      }
      upstart::failNext("start", "kivosuricata");
      Json::Value config = settings();
      config["network_security_mode"] = mode;
      PSensor sensor(config);
      EXPECT_FALSE(restart ? sensor.restartSensor() : sensor.startSensor());
      EXPECT_TRUE(captured.contains("Failed to execute start suricata daemon [MODE=ips]"));
      EXPECT_FALSE(upstart::isRunning("kivosuricata"));
      EXPECT_TRUE(captured.contains("Restore offload tso"));

      if (security) {
        EXPECT_EQ(local.runs("/sbin/iptables"), kHookReads);
        EXPECT_EQ(local.root().readFile("/iptables-restore.input"), securityTransactionFor("kzbnone0"));
        EXPECT_EQ(local.root().programLog().find("/usr/sbin/ipset\tdestroy"), std::string::npos);
        EXPECT_EQ(local.root().readFile(Paths::kBridgeNetfilterSwitch), "wan_only");
        EXPECT_TRUE(captured.contains(
            "The engine is not running, WAN traffic stays blocked until the sensor starts or is stopped"));
        EXPECT_TRUE(PSensor(config).stopSensor());
        std::vector<std::string> expected = kHookReads;
        expected.insert(expected.end(), kClean.begin(), kClean.end());
        EXPECT_EQ(local.runs("/sbin/iptables"), expected);
      } else {
        std::vector<std::string> expected = programmeFor("kzbnone0");
        expected.insert(expected.end(), kClean.begin(), kClean.end());
        EXPECT_EQ(local.runs("/sbin/iptables"), expected);
        EXPECT_TRUE(local.runs("/sbin/iptables-restore").empty());
      }
      EXPECT_NE(local.root().programLog().find("/usr/sbin/ipset\tdestroy\tZEBset"), std::string::npos);
      EXPECT_EQ(local.root().readFile(Paths::kBridgeNetfilterSwitch), "off");
    }
  }
}

// The firewall programs' complaints (a "-C" that finds no rule, a failed
// transaction) go into the package log, never onto the terminal of the
// program that runs the sensor.
TEST_F(SensorLifecycleTest, FirewallProgramsPrintIntoTheLogOnly) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  // A listing complains (and fails the start) while "/iptables-list.fail"
  // exists, as on a router whose chains are missing.
  const std::string listFail = scene.root().path("/iptables-list.fail");
  scene.root().installProgram(Paths::kIptables,
                              "case \"$1\" in -C) echo 'iptables: Bad rule (does a matching rule exist in that "
                              "chain?).' >&2; exit 1;;\n"
                              "-S) if [ -f '" + listFail + "' ]; then echo 'iptables: No chain/target/match by that "
                              "name.' >&2; exit 1; fi;; esac\nexit 0");
  std::string out;
  std::string err;
  {
    kivozeb::test::OutputCapture stdoutText(STDOUT_FILENO);
    kivozeb::test::OutputCapture stderrText(STDERR_FILENO);
    Json::Value config = settings();
    config["network_security_mode"] = "security";
    scene.root().writeFile("/iptables-list.fail", "");
    EXPECT_FALSE(PSensor(config).startSensor());
    std::filesystem::remove(listFail);
    EXPECT_TRUE(PSensor(config).startSensor());
    scene.root().writeFile("/iptables-restore.fail", "");
    EXPECT_FALSE(PSensor(config).restartSensor());
    EXPECT_TRUE(PSensor(config).stopSensor());
    out = stdoutText.text();
    err = stderrText.text();
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(scene.runs("/sbin/iptables-restore").empty());
  EXPECT_TRUE(log.contains("iptables: Bad rule (does a matching rule exist in that chain?)."));
  EXPECT_TRUE(log.contains("iptables-restore: line 2 failed"));
  EXPECT_TRUE(log.contains("iptables: No chain/target/match by that name."));
}

// stop() removes a programme that no running engine goes with.
TEST_F(SensorLifecycleTest, StopRemovesTheProgrammeWithoutARunningEngine) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  scene.root().writeFile(Paths::kBridgeNetfilterSwitch, "");
  ASSERT_EQ(upstart::runCommand("start", {"kivozebd"}), 0);
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.setIptable());
  ASSERT_EQ(scene.root().readFile(Paths::kBridgeNetfilterSwitch), "wan_only");
  ASSERT_FALSE(upstart::isRunning("kivosuricata"));
  EXPECT_TRUE(sensor.stop());
  EXPECT_EQ(tail(scene.runs("/sbin/iptables"), kClean.size()), kClean);
  EXPECT_NE(scene.root().programLog().find("/usr/sbin/ipset\tdestroy\tZEBset"), std::string::npos);
  EXPECT_EQ(scene.root().readFile(Paths::kBridgeNetfilterSwitch), "off");
  EXPECT_FALSE(upstart::isRunning("kivozebd"));
}

TEST_F(SensorLifecycleTest, RestartCyclesTheEngineAroundAFreshProgramme) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  startEngineJob();
  // The stop notes the status word that readers see while the engine is
  // down for the restart.
  const std::string seen = scene.root().path("/seen");
  scene.root().installProgram(Paths::kStop, "[ -f '" + scene.root().path(Paths::kSensorRestartingFlag) +
                                                "' ] && echo engine_init >> '" + seen + "'\nexec '" +
                                                kivozeb::test::upstartProgram() + "' stop \"$@\"");
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.restartSensor());

  // The flag is up before the stop (the stop saw it, noted in "/seen").
  const int stop = scene.positionOf("/sbin/stop\tkivosuricata");
  const int firewall = scene.positionOf("/sbin/iptables");
  const int start = scene.positionOf("/sbin/start\tkivosuricata\tMODE=ips");
  ASSERT_GE(stop, 0);
  EXPECT_LT(stop, firewall);
  EXPECT_LT(firewall, start);
  EXPECT_EQ(scene.runs("/sbin/iptables"), programmeFor("kzbnone0"));
  EXPECT_FALSE(scene.root().exists(Paths::kSensorRestartingFlag));
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_EQ(scene.root().readFile("/seen"), "engine_init\n");
  EXPECT_EQ(sensor.getEngineStatus(), "engine_stop");
}

// In security mode the restart replaces the programme in one transaction
// while the engine is down: no command of its own empties a chain.
TEST_F(SensorLifecycleTest, SecurityModeRestartReplacesTheProgrammeInOneTransaction) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  startEngineJob();
  Json::Value config = settings();
  config["network_security_mode"] = "security";
  PSensor sensor(config);
  ASSERT_TRUE(sensor.restartSensor());

  const int stop = scene.positionOf("/sbin/stop\tkivosuricata");
  const int firewall = scene.positionOf("/sbin/iptables-restore\t--noflush");
  const int start = scene.positionOf("/sbin/start\tkivosuricata\tMODE=ips");
  ASSERT_GE(stop, 0);
  EXPECT_LT(stop, firewall);
  EXPECT_LT(firewall, start);
  EXPECT_EQ(scene.runs("/sbin/iptables-restore").size(), 1u);
  EXPECT_EQ(scene.runs("/sbin/iptables"), kHookReads);
  EXPECT_EQ(scene.root().readFile("/iptables-restore.input"), securityTransactionFor("kzbnone0"));
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));

  // A transaction that fails leaves the engine stopped behind the
  // programme that was there.
  scene.root().writeFile("/iptables-restore.fail", "");
  EXPECT_FALSE(PSensor(config).restartSensor());
  EXPECT_TRUE(log.contains("Failed to reload iptables with exception Failed to replace IPS iptables rules"));
  EXPECT_TRUE(log.contains("Failed to set iptable"));
  EXPECT_FALSE(upstart::isRunning("kivosuricata"));
  // Nothing but the hook reads ran outside the transactions.
  std::vector<std::string> twice = kHookReads;
  twice.insert(twice.end(), kHookReads.begin(), kHookReads.end());
  EXPECT_EQ(scene.runs("/sbin/iptables"), twice);
}

// A sensor whose device table holds what the test gives.
class FixedSelection : public PSensor {
 public:
  FixedSelection(const Json::Value& config, DeviceSelection selection) : PSensor(config), selection(selection) {}

 protected:
  DeviceSelection readDevices() override { return selection; }

 private:
  DeviceSelection selection;
};

// An ipset program that keeps its sets as files of members in "/ipsets"
// (list -t, swap, destroy, and restore scripts of create, add, swap and
// destroy lines); every run is logged as with the other programs.
void installStatefulIpset(SensorScene& scene) {
  const std::string sets = scene.root().path("/ipsets");
  scene.root().makeDir("/ipsets");
  scene.root().installProgram(
      "/usr/sbin/ipset",
      "d='" + sets + "'\n"
      "apply() { case \"$1\" in\n"
      "  create) [ ! -e \"$d/$2\" ] && : > \"$d/$2\";;\n"
      "  add) [ -e \"$d/$2\" ] && echo \"$3\" >> \"$d/$2\";;\n"
      "  swap) [ -e \"$d/$2\" ] && [ -e \"$d/$3\" ] && mv \"$d/$2\" \"$d/.swap\" && mv \"$d/$3\" \"$d/$2\" && "
      "mv \"$d/.swap\" \"$d/$3\";;\n"
      "  destroy) [ -e \"$d/$2\" ] && rm \"$d/$2\";;\n"
      "  *) false;; esac; }\n"
      "[ \"$1\" = -q ] && shift\n"
      "case \"$1\" in\n"
      "  list) [ -e \"$d/$3\" ];;\n"
      "  -file) while read -r op a b; do apply \"$op\" \"$a\" \"$b\" || exit 1; done < \"$2\";;\n"
      "  *) apply \"$@\";; esac\n");
}

// In security mode the device set changes with the transaction or not at
// all: the rules read "ZEBset" with the meaning "default_detect" gives
// it, so when a transaction that flips "default_detect" fails, the set
// keeps the members the rules in place read; when it succeeds, the new
// members go live after the commit, and no staging set stays behind.
TEST_F(SensorLifecycleTest, SecurityModeDeviceSetChangesWithTheTransactionOnly) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  installStatefulIpset(scene);
  Json::Value config = settings();
  config["network_security_mode"] = "security";
  config["default_detect"] = true;
  PSensor::DeviceSelection excluded;  // default_detect on: the set holds the excluded devices
  excluded.members = {"02:00:00:00:00:01"};
  ASSERT_TRUE(FixedSelection(config, excluded).setIptable());
  ASSERT_EQ(scene.root().readFile("/ipsets/ZEBset"), "02:00:00:00:00:01\n");

  config["default_detect"] = false;
  PSensor::DeviceSelection chosen;  // default_detect off: the set holds the inspected devices
  chosen.members = {"02:00:00:00:00:02", "02:00:00:00:00:03"};
  scene.root().writeFile("/iptables-restore.fail", "");
  EXPECT_FALSE(FixedSelection(config, chosen).setIptable());
  EXPECT_EQ(scene.root().readFile("/ipsets/ZEBset"), "02:00:00:00:00:01\n");
  EXPECT_FALSE(scene.root().exists("/ipsets/ZEBset-next"));

  std::filesystem::remove(scene.root().path("/iptables-restore.fail"));
  scene.root().writeFile("/program.log", "");
  EXPECT_TRUE(FixedSelection(config, chosen).setIptable());
  EXPECT_EQ(scene.root().readFile("/ipsets/ZEBset"), "02:00:00:00:00:02\n02:00:00:00:00:03\n");
  EXPECT_FALSE(scene.root().exists("/ipsets/ZEBset-next"));
  const int commit = scene.positionOf("/sbin/iptables-restore");
  ASSERT_GE(commit, 0);
  EXPECT_LT(commit, scene.positionOf("/usr/sbin/ipset\tswap\tZEBset\tZEBset-next"));
}

// A listing of a hook chain that fails fails the change, in either mode
// that lists (security lists to count the jumps to remove); read as "no
// jump", each run would add one more jump and answer success.
TEST_F(SensorLifecycleTest, FailedHookListingFailsTheChange) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  Json::Value config = settings();
  config["network_security_mode"] = "security";
  for (const char* hook : {"KIVO_INPUT_ACCEPT", "KIVO_FORWARD_ACCEPT", "ZEB_FORWARD"}) {
    SCOPED_TRACE(hook);
    scene.root().writeFile("/iptables.fail", std::string("-S ") + hook);
    scene.root().writeFile("/iptables-restore.input", "");
    LogCapture caseLog;
    EXPECT_FALSE(PSensor(config).setIptable());
    EXPECT_TRUE(caseLog.contains(std::string("Failed to list iptables chain [") + hook + "]"));
    EXPECT_EQ(scene.root().readFile("/iptables-restore.input"), "");
  }
}

// The transaction's input goes to iptables-restore on its standard input:
// a file that another user planted at the name the input once had (mode
// 0666, rules of that user's) is neither used nor touched, and nothing of
// it reaches the transaction.
TEST_F(SensorLifecycleTest, PlantedRestoreInputFileIsNeitherUsedNorTouched) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a file of another user is made by root only";
  }
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  const std::string planted = "*filter\n-A INPUT -s 6.6.6.6/32 -j ACCEPT\nCOMMIT\n";
  scene.root().writeFile("/tmp/.zeb_iptables", planted);
  const std::string path = scene.root().path("/tmp/.zeb_iptables");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  Json::Value config = settings();
  config["network_security_mode"] = "security";
  ASSERT_TRUE(PSensor(config).setIptable());

  EXPECT_EQ(scene.runs("/sbin/iptables-restore"), std::vector<std::string>{"--noflush"});
  EXPECT_EQ(scene.root().readFile("/iptables-restore.input"), securityTransactionFor("kzbnone0"));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(scene.root().readFile("/tmp/.zeb_iptables"), planted);
}

TEST_F(SensorLifecycleTest, RestartWithTheDeviceTableDownLeavesTheEngineRunning) {
  startEngineJob();
  DeviceTableDown sensor(settings());
  EXPECT_FALSE(sensor.restartSensor());
  EXPECT_TRUE(log.contains("Failed to connect pgsql"));
  EXPECT_EQ(scene.positionOf("/sbin/stop"), -1);
  EXPECT_TRUE(scene.runs("/sbin/iptables").empty());
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_FALSE(scene.root().exists(Paths::kSensorRestartingFlag));

  // The whole database down: the restart fails before the engine is
  // touched.
  const char* port = getenv("PGPORT");
  const std::string savedPort = port != nullptr ? port : "";
  setenv("PGPORT", "1", 1);
  PSensor plain(settings());
  const bool restarted = plain.restartSensor();
  setenv("PGPORT", savedPort.c_str(), 1);
  EXPECT_FALSE(restarted);
  EXPECT_EQ(scene.positionOf("/sbin/stop"), -1);
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
}

TEST_F(SensorLifecycleTest, DisabledSensor) {
  PSensor sensor(settings(false));
  EXPECT_TRUE(sensor.restart());
  EXPECT_FALSE(sensor.start());
  EXPECT_FALSE(sensor.startSensor());
  EXPECT_TRUE(scene.runs().empty());
  EXPECT_TRUE(kivo::platform::testing::recordedCalls("KLIBCProcForkChildNoWait").empty());

  startEngineJob();
  EXPECT_FALSE(sensor.restartSensor());
  EXPECT_TRUE(log.contains("Ormsgard is disabled"));
  EXPECT_FALSE(scene.root().exists(Paths::kSensorRestartingFlag));
  EXPECT_EQ(scene.positionOf("/sbin/stop"), -1);
}

TEST_F(SensorLifecycleTest, AnAddressThatCannotBeReadTouchesNothing) {
  scene.root().writeFile(Paths::kVpnClientCurrent, "[curr_info]\nif=kzbnone0\n");
  startEngineJob();
  PSensor sensor(settings());
  EXPECT_FALSE(sensor.restartSensor());
  EXPECT_TRUE(log.contains("Failed to get ip addr [vpnclient]"));
  EXPECT_EQ(sensor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_EQ(scene.positionOf("/sbin/stop"), -1);
}

// The engine's command socket as a test plays it: each answer line of the
// engine's protocol for the version and for each command line, the commands
// kept. "ruleset-reload-time" answers a later time after "reload-rules"
// when `timeMoves`; "reload-rules" answers `reloadReturn`; "ruleset-stats"
// answers `loaded` and `failed`, and "ruleset-failed-rules" one refused
// rule of "/rules/refused.rules" for each failed one. A "silent" socket
// accepts and never answers; a "trickling" one sends a byte of an answer
// every 50 ms, without end, as long as its client stays.
enum class Peer { Engine, Silent, Trickling };
class CommandSocketStandIn {
 public:
  CommandSocketStandIn(const std::string& path, const std::string& reloadReturn, bool timeMoves,
                       long long loaded = 1000000, long long failed = 0, Peer peer = Peer::Engine)
      : listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    unlink(path.c_str());
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    server = std::thread([this, reloadReturn, timeMoves, loaded, failed, peer] {
      pollfd waiting{listener, POLLIN, 0};
      if (poll(&waiting, 1, 20000) != 1) {
        return;
      }
      const int client = accept(listener, nullptr, nullptr);
      if (peer == Peer::Trickling) {
        // Until the client goes (or 30 s at most).
        for (int i = 0; i < 600 && send(client, "{", 1, MSG_NOSIGNAL) == 1; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(client);
        return;
      }
      if (peer == Peer::Silent) {
        char buffer[512];
        while (recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        close(client);
        return;
      }
      std::string pending;
      bool versionSeen = false;
      bool reloaded = false;
      for (char buffer[512];;) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        // The version comes without a line end; commands with one.
        for (size_t end; !pending.empty() && (!versionSeen || (end = pending.find('\n')) != std::string::npos);) {
          std::string answer = R"({"return":"OK"})";
          if (!versionSeen) {
            versionSeen = true;
            pending.clear();
          } else {
            Json::Value message;
            std::istringstream in(pending.substr(0, end));
            Json::parseFromStream(Json::CharReaderBuilder(), in, &message, nullptr);
            pending.erase(0, end + 1);
            const std::string command = message["command"].asString();
            commands.push_back(command);
            if (command == "ruleset-reload-time") {
              const char* time = reloaded && timeMoves ? "2026-01-01T10:00:01.000002+0000"
                                                        : "2026-01-01T10:00:00.000001+0000";
              answer = std::string(R"({"message":[{"id":0,"last_reload":")") + time + R"("}],"return":"OK"})";
            } else if (command == "reload-rules") {
              reloaded = true;
              answer = R"({"message":"done","return":")" + reloadReturn + "\"}";
            } else if (command == "ruleset-stats") {
              answer = R"({"message":[{"id":0,"rules_loaded":)" + std::to_string(loaded) +
                       R"(,"rules_failed":)" + std::to_string(failed) + R"(}],"return":"OK"})";
            } else if (command == "ruleset-failed-rules") {
              std::string rules;
              for (long long i = 0; i < failed; ++i) {
                rules += std::string(rules.empty() ? "" : ",") +
                         R"({"tenant_id":0,"rule":"alert x","filename":"/rules/refused.rules","line":)" +
                         std::to_string(i + 1) + "}";
              }
              answer = R"({"message":[)" + rules + R"(],"return":"OK"})";
            } else {
              answer = R"({"message":"Unknown command","return":"NOK"})";
            }
          }
          answer += "\n";
          (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      close(client);
    });
  }
  ~CommandSocketStandIn() {
    if (server.joinable()) {
      server.join();
    }
    close(listener);
  }
  // The commands, once the client has gone.
  std::vector<std::string> heard() {
    if (server.joinable()) {
      server.join();
    }
    return commands;
  }

 private:
  int listener;
  std::thread server;
  std::vector<std::string> commands;
};

// A rule change reaches the running engine as a reload when what changed
// is read again at a reload (the rule-file list of a class disabled since
// the start included), the engine confirms that it swapped its rules in,
// and its rule statistics show every listed rule loaded. A reload the
// engine does not take, or a socket that does not answer within the
// exchange's one deadline, ends in a full restart (here the engine job's
// stop is made to fail, which ends the restart before it changes anything:
// the answer is the restart's) or a start; rules missing from the engine's
// statistics, or a listed rule file that cannot be read, are a failure
// without a restart, which would load the same files.
TEST_F(SensorLifecycleTest, RuleChangeReloadsTheRunningEngineOnlyWhenConfirmed) {
  const std::vector<std::string> fullReload = {"ruleset-reload-time", "reload-rules", "ruleset-reload-time",
                                               "ruleset-stats"};
  std::vector<std::string> refusedReload = fullReload;
  refusedReload.push_back("ruleset-failed-rules");
  std::string listedFile;  // a rule file the configuration lists, set after the start
  struct Case {
    const char* name;
    std::function<void(SensorScene&)> before;  // after a start, before the change
    const char* socketReload;                  // null: no socket
    bool timeMoves;
    std::vector<std::string> heard;
    std::string way;  // "reload", "restart", "start" (of an engine not running) or "refused"
    const char* logged;
    long long loaded = 1000000;
    long long failed = 0;
    Peer peer = Peer::Engine;
  };
  const std::vector<Case> cases = {
      {"reloaded", {}, "OK", true, fullReload, "reload", "Engine rules reloaded"},
      {"class disabled since the start",
       [](SensorScene&) {
         Signature::ClassPolicy policy;
         policy.class_name = "misc-attack";
         policy.action = "disabled";
         Signature::SignatureManager().setClassPolicy(policy);
       },
       "OK", true, fullReload, "reload", "Engine rules reloaded"},
      {"fewer rules loaded than listed", {}, "OK", true, fullReload, "refused",
       "Engine rules not all loaded: 3 of ", 3},
      {"a rule refused", {}, "OK", true, refusedReload, "refused",
       "1 failed (refused in /rules/refused.rules)", 1000000, 1},
      {"listed rule file unreadable",
       [&listedFile](SensorScene& s) {
         std::filesystem::rename(s.root().path(listedFile), s.root().path(listedFile + ".away"));
       },
       "OK", true, {}, "refused", "Engine rules not reloaded: cannot read "},
      {"listed rule file back", [&listedFile](SensorScene& s) {
         std::filesystem::rename(s.root().path(listedFile + ".away"), s.root().path(listedFile));
       },
       "OK", true, fullReload, "reload", "Engine rules reloaded"},
      {"reload kept the previous rules", {}, "OK", false, {"ruleset-reload-time", "reload-rules",
                                                           "ruleset-reload-time"}, "restart",
       "the engine kept its previous rules (reload time 2026-01-01T10:00:00.000001+0000)"},
      {"reload refused", {}, "NOK", true, {"ruleset-reload-time", "reload-rules"}, "restart",
       "reload-rules answered"},
      {"socket that never answers", {}, "OK", true, {}, "restart", "no answer within the deadline", 0, 0,
       Peer::Silent},
      {"socket that trickles", {}, "OK", true, {}, "restart", "no answer within the deadline", 0, 0,
       Peer::Trickling},
      {"no command socket", {}, nullptr, true, {}, "restart", "Failed to reload engine rules (connect "},
      {"address changed since the start",
       [](SensorScene& s) { s.connectVpnClient("kzbnone0", "10.8.0.3"); }, "OK", true, fullReload, "reload",
       "Engine rules reloaded"},
      {"fail-open changed since the start",
       [](SensorScene& s) { s.root().writeFile(Paths::kSensorConf, "network_security_mode=security\n"); }, "OK",
       true, {}, "restart", "Engine configuration not the one the engine started with (nfq changed)"},
      {"no record of the started configuration",
       [](SensorScene& s) { std::remove(s.root().path(Paths::kEngineStartedConf).c_str()); }, "OK", true, {},
       "restart", "Engine configuration not the one the engine started with"},
      {"engine not running",
       [](SensorScene&) { ASSERT_EQ(upstart::runCommand("stop", {"kivosuricata"}), 0); }, "OK", true,
       {"ruleset-stats"}, "start", "Engine ready (1000000 rules)"},
  };
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  scene.root().writeFile(Paths::kSensorConf, "network_security_mode=availability\n");
  // The engine's own deadline for the start: the stand-in job may be slow
  // to answer on a loaded machine.
  ASSERT_TRUE(PSensor(settings()).startSensor());
  // A short one for the cases, so that those without an answer wait it out
  // quickly; long enough for the in-process stand-in to answer under load.
  EngineCommand::setDeadlineForTests(std::chrono::milliseconds(2000));
  struct DeadlineBack {
    ~DeadlineBack() { EngineCommand::setDeadlineForTests(std::chrono::milliseconds(0)); }
  } deadlineBack;
  // From here the case's stand-in alone answers on the socket: a job
  // started again runs a process without one.
  scene.root().writeFile("/etc/init/kivosuricata.exec", "/bin/sleep\n30\n");
  const std::string startedConf = scene.root().readFile(Paths::kSuricataConf);
  const size_t listAt = startedConf.find("rule-files:\n - ");
  ASSERT_NE(listAt, std::string::npos) << startedConf;
  const size_t nameAt = listAt + std::strlen("rule-files:\n - ");
  listedFile = std::string(Paths::kSignatureDir) + "/" +
               startedConf.substr(nameAt, startedConf.find('\n', nameAt) - nameAt);
  ASSERT_TRUE(scene.root().exists(listedFile)) << listedFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      c.before(scene);
    }
    scene.root().writeFile("/program.log", "");
    LogCapture caseLog;
    std::unique_ptr<CommandSocketStandIn> engine;
    const std::string socketPath = scene.root().path(Paths::kEngineCommandSocket);
    std::remove(socketPath.c_str());
    if (c.socketReload != nullptr) {
      engine = std::make_unique<CommandSocketStandIn>(socketPath, c.socketReload, c.timeMoves, c.loaded, c.failed,
                                                      c.peer);
    }
    if (c.way == "restart") {
      upstart::failNext("stop", "kivosuricata");
    }
    PSensor sensor(settings());
    EXPECT_EQ(sensor.reloadSensorRules(), c.way == "reload" || c.way == "start");
    if (c.way == "refused") {
      EXPECT_EQ(sensor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    }
    if (engine) {
      // The stand-in gives up waiting when the sensor never calls.
      if (c.heard.empty() && c.peer == Peer::Engine) {
        const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(probe);
      }
      EXPECT_EQ(engine->heard(), c.heard);
    }
    EXPECT_EQ(scene.positionOf("/sbin/stop\tkivosuricata") >= 0, c.way == "restart");
    EXPECT_EQ(scene.positionOf("/sbin/start\tkivosuricata") >= 0, c.way == "start");
    EXPECT_TRUE(upstart::isRunning("kivosuricata"));
    if (c.logged != nullptr) {
      EXPECT_TRUE(caseLog.contains(c.logged));
    }
  }
}

// A start or restart answers once the new engine is ready: its command
// socket answers, and its rule statistics show every rule that the listed
// files hold loaded and none refused. An engine that never answers within
// the deadline, or that loaded fewer rules, fails the call, with the engine
// left running as started; one that ends is not waited for.
TEST_F(SensorLifecycleTest, StartAndRestartAnswerWhenTheEngineIsReady) {
  struct Case {
    const char* name;
    bool socket;
    long long loaded;
    long long failed;
    bool ready;
    const char* logged;
    const char* job = "/bin/sleep\n30\n";
  };
  const Case cases[] = {
      {"all rules loaded", true, 1000000, 0, true, "Engine ready (1000000 rules)"},
      {"fewer rules loaded", true, 2, 0, false, "Engine rules not all loaded: 2 of "},
      {"a rule refused", true, 1000000, 1, false, "1 failed (refused in /rules/refused.rules)"},
      {"no answer", false, 0, 0, false, "Engine not ready: the engine did not answer within the deadline"},
      {"engine ended", false, 0, 0, false, "Engine not ready: the engine is not running", "/bin/true\n"},
  };
  // Long enough for the in-process stand-in to answer under load; the cases
  // without an answer wait it out.
  EngineCommand::setDeadlineForTests(std::chrono::milliseconds(2000));
  struct DeadlineBack {
    ~DeadlineBack() { EngineCommand::setDeadlineForTests(std::chrono::milliseconds(0)); }
  } deadlineBack;
  // The engine job runs a process without a socket; the case's stand-in
  // answers in its place.
  const std::string socketPath = scene.root().path(Paths::kEngineCommandSocket);
  for (const char* way : {"start", "restart"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.name);
      scene.root().writeFile("/etc/init/kivosuricata.exec", c.job);
      if (std::string(way) == "start") {
        upstart::runCommand("stop", {"kivosuricata"});
      } else if (!upstart::isRunning("kivosuricata")) {
        startEngineJob();
      }
      std::remove(socketPath.c_str());
      std::unique_ptr<CommandSocketStandIn> engine;
      if (c.socket) {
        engine = std::make_unique<CommandSocketStandIn>(socketPath, "OK", true, c.loaded, c.failed);
      }
      LogCapture caseLog;
      PSensor sensor(settings());
      EXPECT_EQ(std::string(way) == "start" ? sensor.startSensor() : sensor.restartSensor(), c.ready);
      EXPECT_TRUE(caseLog.contains(c.logged));
      if (!c.ready) {
        EXPECT_EQ(sensor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
      }
      EXPECT_EQ(upstart::isRunning("kivosuricata"), std::string(c.job) != "/bin/true\n");
      if (engine) {
        const std::vector<std::string> heard = engine->heard();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.front(), "ruleset-stats");
      }
    }
  }
}

TEST_F(SensorLifecycleTest, JobsOfTheDaemon) {
  PSensor sensor(settings());
  EXPECT_TRUE(sensor.stopKivozebd());  // not running: nothing to do
  EXPECT_TRUE(sensor.reloadKivozebd());
  EXPECT_TRUE(scene.runs().empty());
  EXPECT_TRUE(sensor.startKivozebd());
  EXPECT_TRUE(sensor.isKivozebdRunning());
  EXPECT_TRUE(sensor.startKivozebd());  // running: no second start
  EXPECT_EQ(scene.runs("/sbin/start").size(), 1u);
  upstart::failNext("reload", "kivozebd");
  EXPECT_FALSE(sensor.reloadKivozebd());
  EXPECT_TRUE(log.contains("Failed to restart kivozebd"));
  upstart::failNext("stop", "kivozebd");
  EXPECT_FALSE(sensor.stopKivozebd());
  EXPECT_TRUE(sensor.stopKivozebd());
  EXPECT_FALSE(sensor.isKivozebdRunning());
}

// ---- The start worker ---------------------------------------------------------------------

class StartWorkerTest : public SensorLifecycleTest {
 protected:
  void SetUp() override { scene.root().writeFile(Paths::kBuildSignatureDatabaseMarker, ""); }

  // True when nobody holds the start lock.
  bool startLockFree() {
    int fd = -1;
    if (KLIBCFileLockByFile(scene.root().path(Paths::kStartLock).c_str(), 0, &fd) == 0) {
      return false;
    }
    KLIBCFileUnlockByFile(fd);
    return true;
  }
};

TEST_F(StartWorkerTest, StartsTheDaemonThenTheEngine) {
  // The engine job runs a process that outlives the worker (the scene's
  // engine stand-in): it must not have inherited the start lock.
  PSensor sensor(settings());
  EXPECT_EQ(sensor.runStartWorker(), 0);
  const int job = upstart::jobPid("kivosuricata");
  ASSERT_GT(job, 0);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(job) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    EXPECT_NE(target, scene.root().path(Paths::kStartLock));
    EXPECT_NE(target, scene.root().path(Paths::kIptableLock));
    EXPECT_NE(target, scene.root().path(Paths::kUpdateLock));
  }
  const int daemon = scene.positionOf("/sbin/start\tkivozebd");
  ASSERT_GE(daemon, 0);
  EXPECT_LT(daemon, scene.positionOf("/sbin/start\tkivosuricata\tMODE=ips"));
  EXPECT_EQ(sensor.getEngineStatus(), "migrate_event");
  EXPECT_TRUE(startLockFree());
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_EQ(upstart::runCommand("stop", {"kivosuricata"}), 0);
}

// A database made by the earlier schema script gains the keyword search
// indexes before the engine starts, under the update lock like every other
// change the start's preparation makes; one the upgrade cannot change still
// starts, without them.
TEST_F(StartWorkerTest, BringsAnEarlierDatabaseUpToTheSchema) {
  const std::string searchIndexes =
      "SELECT count(*) FROM pg_indexes WHERE indexname IN ('event_sig_name_idx', 'event_long_sig_name_idx')";
  const std::string earlier = "DROP INDEX event_sig_name_idx; DROP INDEX event_long_sig_name_idx";
  kivozeb::test::recreateDatabase();
  queryValue(earlier);
  ASSERT_EQ(queryValue(searchIndexes), "0");
  int upgrades = 0;
  int upgradesUnderTheLock = 0;
  {
    kivozeb::test::StatementLog statements;
    statements.beforeEach([&](const std::string& text) {
      if (text.find("CREATE INDEX IF NOT EXISTS event_sig_name_idx") == std::string::npos) {
        return;
      }
      ++upgrades;
      kivo::net::utils::FileLock probe(scene.root().path(Paths::kUpdateLock), true);
      if (!probe.Lock()) {
        ++upgradesUnderTheLock;
      }
    });
    EXPECT_EQ(PSensor(settings()).runStartWorker(), 0);
  }
  EXPECT_EQ(upgrades, 1);
  EXPECT_EQ(upgradesUnderTheLock, 1);
  EXPECT_EQ(queryValue(searchIndexes), "2");
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_EQ(upstart::runCommand("stop", {"kivosuricata"}), 0);

  kivozeb::test::recreateDatabase();
  queryValue(earlier + "; ALTER TABLE event RENAME COLUMN sig_name TO title");
  EXPECT_EQ(PSensor(settings()).runStartWorker(), 0);
  EXPECT_TRUE(log.contains("Failed to upgrade the database schema"));
  EXPECT_EQ(queryValue(searchIndexes), "0");
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_EQ(upstart::runCommand("stop", {"kivosuricata"}), 0);
  kivozeb::test::recreateDatabase();
}

TEST_F(StartWorkerTest, FailuresTakeTheFailureExit) {
  struct Case {
    const char* name;
    std::function<void(SensorScene&)> force;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"daemon job", [](SensorScene&) { upstart::failNext("start", "kivozebd"); }, "Failed to start kivozebd"},
      {"engine job", [](SensorScene&) { upstart::failNext("start", "kivosuricata"); }, "Failed to start daemon"},
      {"status file",
       [](SensorScene& s) { s.root().makeDir(std::string(Paths::kRunningStatus) + "/x"); },
       "Failed to execute pre-start with exception failed to set status"},
      {"signature database down",
       [](SensorScene& s) { std::remove(s.root().path(Paths::kBuildSignatureDatabaseMarker).c_str());
                            setenv("PGPORT", "1", 1); },
       "Failed to execute pre-start with exception"},
  };
  const char* port = getenv("PGPORT");
  const std::string savedPort = port != nullptr ? port : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorScene local;
    local.root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    c.force(local);
    LogCapture caseLog;
    PSensor sensor(settings());
    EXPECT_EQ(sensor.runStartWorker(), 255);
    setenv("PGPORT", savedPort.c_str(), 1);
    EXPECT_TRUE(caseLog.contains(c.logged));
    EXPECT_FALSE(upstart::isRunning("kivosuricata"));
    EXPECT_FALSE(local.root().exists(Paths::kRunningStatus) &&
                 !local.root().exists(std::string(Paths::kRunningStatus) + "/x"));
    int fd = -1;
    EXPECT_NE(KLIBCFileLockByFile(local.root().path(Paths::kStartLock).c_str(), 0, &fd), 0);
    KLIBCFileUnlockByFile(fd);
  }
}

TEST_F(StartWorkerTest, LockThatCannotBeTakenEndsQuietly) {
  kivo::platform::testing::failCall("KLIBCFileLockByFile");
  PSensor sensor(settings());
  EXPECT_EQ(sensor.runStartWorker(), 0);
  EXPECT_TRUE(log.contains("Failed to get lock of"));
  EXPECT_TRUE(scene.runs().empty());
}

// The worker is started detached (the system library forks it through a
// short-lived middle process), so it is not this process's child: the test
// becomes the reaper of its orphans to see the worker's exit status.
void adoptDetachedWorkers() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

TEST_F(StartWorkerTest, StartForksTheWorkerWhichLeavesWithItsStatus) {
  adoptDetachedWorkers();
  SensorBase::setForkFunction({});
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.start());
  int status = 0;
  const pid_t pid = waitpid(-1, &status, 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_TRUE(upstart::isRunning("kivozebd"));
}

TEST_F(StartWorkerTest, FakedForkReturnsWithoutAWorker) {
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.start());
  EXPECT_TRUE(scene.runs().empty());
  kivo::platform::testing::failCall("KLIBCProcForkChildNoWait");
  SensorBase::setForkFunction({});
  EXPECT_FALSE(sensor.start());
  EXPECT_TRUE(log.contains("Failed to fork"));
}

// A worker waits for the holder of the start lock (an earlier worker) and
// for a web API writer holding the update lock, then goes on.
TEST_F(StartWorkerTest, WorkerWaitsForTheStartAndUpdateLocks) {
  adoptDetachedWorkers();
  for (const char* lockPath : {Paths::kStartLock, Paths::kUpdateLock}) {
    SCOPED_TRACE(lockPath);
    SensorScene local;
    local.root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    const std::string path = local.root().path(lockPath);
    kivo::net::utils::FileLock holder(path, true);
    ASSERT_TRUE(holder.Lock());
    // The worker's lock calls reach a log this test reads.
    const std::string calls = local.root().path("/platform-calls");
    setenv("KIVOZEB_PLATFORM_LOG", calls.c_str(), 1);
    SensorBase::setForkFunction({});
    PSensor sensor(settings());
    const bool started = sensor.start();
    unsetenv("KIVOZEB_PLATFORM_LOG");
    ASSERT_TRUE(started);
    // Seen waiting: the start lock's waiter sleeps with the lock file open
    // between its attempts; the update lock's waiter tries again.
    if (std::string(lockPath) == Paths::kStartLock) {
      EXPECT_TRUE(lockWaiterSeen(path));
    } else {
      EXPECT_TRUE(lockAttemptsSeen(calls, "FileLock::Lock", path, 2));
    }
    EXPECT_FALSE(upstart::isRunning("kivosuricata"));
    holder.Unlock();
    int status = 0;
    ASSERT_GT(waitpid(-1, &status, 0), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  }
}

TEST_F(StartWorkerTest, WaitsAMinuteForThePredecessorToGo) {
  scene.root().makeDir(Paths::kPredecessorInstallDir);
  PSensor sensor(settings());
  sensor.waitIPSUninstall();
  EXPECT_EQ(scene.sleeps, std::vector<unsigned>(60, 1));
  EXPECT_EQ(log.count("Pellicor still exists, wait 1 second."), 60u);
}

TEST_F(StartWorkerTest, BuiltSignaturesKeepTheResetFlag) {
  scene.root().writeFile(Paths::kResetDatabaseMarker, "");
  PSensor sensor(settings());
  sensor.buildSignature();
  EXPECT_TRUE(scene.root().exists(Paths::kResetDatabaseMarker));
  EXPECT_EQ(sensor.getEngineStatus(), "reset_signature_database");
}

// After a database reset: no marker, the download fails, so the worker
// builds the signature database from the ruleset on disk, marks it built,
// clears the reset flag and starts the engine.
TEST_F(StartWorkerTest, WithoutTheMarkerTheWorkerBuildsFromTheRulesetOnDisk) {
  kivozeb::test::installPreviousRelease(scene.root(), kivozeb::test::makeRulesetTarball());
  std::remove(scene.root().path(Paths::kBuildSignatureDatabaseMarker).c_str());
  scene.root().writeFile(Paths::kResetDatabaseMarker, "");
  for (const char* program : {Paths::kMv, Paths::kCp, Paths::kTar, Paths::kMkdir}) {
    scene.root().installPassThrough(program);
  }
  scene.root().installProgram(Paths::kWget, "exit 4");  // connection refused
  kivozeb::test::recreateDatabase();                     // the reset's empty database

  PSensor sensor(settings());
  EXPECT_EQ(sensor.runStartWorker(), 0);
  EXPECT_TRUE(log.contains("Failed to update signature, use old rules"));
  EXPECT_NE(queryValue("SELECT count(*) FROM signature"), "0");
  EXPECT_TRUE(scene.root().exists(Paths::kBuildSignatureDatabaseMarker));
  EXPECT_FALSE(scene.root().exists(Paths::kResetDatabaseMarker));
  EXPECT_EQ(sensor.getEngineStatus(), "migrate_event");
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));

  // Without a ruleset on disk the build fails and the engine stays off.
  SensorScene again;
  std::remove(again.root().path(Paths::kBuildSignatureDatabaseMarker).c_str());
  again.root().writeFile(Paths::kResetDatabaseMarker, "");
  LogCapture failed;
  EXPECT_EQ(PSensor(settings()).runStartWorker(), 255);
  EXPECT_TRUE(failed.contains("Failed to execute pre-start with exception failed to reset rules"));
  EXPECT_TRUE(again.root().exists(Paths::kResetDatabaseMarker));
  EXPECT_FALSE(upstart::isRunning("kivosuricata"));
}

// ---- Migration of the predecessor's policies ------------------------------------------------

std::string classPolicy(const std::string& classtype) {
  return queryValue(
      "SELECT p.action FROM policy_class p JOIN sig_class c ON c.sig_class_id = p.sig_class_id "
      "WHERE c.sig_class_name = '" + classtype + "'");
}

TEST_F(StartWorkerTest, CompleteMigrationRemovesThePredecessorsSettings) {
  scene.root().writeFile(Paths::kPredecessorSignatureConf, "[attempted-admin]\nenabled=no\n");
  PSensor sensor(settings());
  sensor.migrate();
  EXPECT_EQ(classPolicy("attempted-admin"), "disabled");
  EXPECT_FALSE(scene.root().exists(Paths::kPredecessorSettingsDir));
  EXPECT_FALSE(scene.root().exists(Paths::kPredecessorMigratedMarker));
}

TEST_F(StartWorkerTest, PartialMigrationKeepsTheSettingsAndNeverRepeats) {
  scene.root().writeFile(Paths::kPredecessorSignatureConf,
                         "[attempted-admin]\nenabled=no\n[no-such-classtype]\nenabled=yes\n");
  PSensor sensor(settings());
  sensor.migrate();
  EXPECT_EQ(classPolicy("attempted-admin"), "disabled");
  EXPECT_TRUE(scene.root().exists(Paths::kPredecessorSignatureConf));
  EXPECT_TRUE(log.contains("is kept"));

  // The owner changes the migrated policy; a later start must not bring
  // the predecessor's value back.
  Signature::ClassPolicy policy;
  policy.class_name = "attempted-admin";
  policy.action = "enabled";
  Signature::SignatureManager().setClassPolicy(policy);
  sensor.migrate();
  EXPECT_EQ(classPolicy("attempted-admin"), "enabled");
  EXPECT_TRUE(scene.root().exists(Paths::kPredecessorSignatureConf));
  EXPECT_EQ(sensor.getEngineStatus(), "migrate_event");
}

// ---- Engine configuration ------------------------------------------------------------------

TEST_F(SensorLifecycleTest, NoAddressKeepsTheStoredHomeNetAndTheEngineLoadsIt) {
  Json::Value stored;
  ASSERT_TRUE(SuricataConf().getVariables(stored));
  Json::Value config = settings();
  config["network_security_mode"] = "security";
  PSensor sensor(config);
  ASSERT_TRUE(sensor.applySuricataConf());
  EXPECT_TRUE(log.contains("home_net keeps its value " + stored["home_net"].asString()));
  Json::Value vars;
  ASSERT_TRUE(SuricataConf().getVariables(vars));
  EXPECT_EQ(vars["home_net"], stored["home_net"]);
  EXPECT_EQ(vars["fail_open"].asString(), "no");

  std::string why;
  if (kivozeb::test::engineBinary(&why).empty()) {
    GTEST_SKIP() << "engine load not checked: " << why;
  }
  const auto run = kivozeb::test::engineTestConfig(scene.root());
  EXPECT_TRUE(run.accepted()) << run.output;
}

TEST_F(SensorLifecycleTest, InterfaceAddressBecomesHomeNetAndTheEngineLoadsIt) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  PSensor sensor(settings());
  ASSERT_TRUE(sensor.applySuricataConf());
  Json::Value vars;
  ASSERT_TRUE(SuricataConf().getVariables(vars));
  EXPECT_EQ(vars["home_net"].asString(), "[10.8.0.2]");
  std::string why;
  if (kivozeb::test::engineBinary(&why).empty()) {
    GTEST_SKIP() << "engine load not checked: " << why;
  }
  const auto run = kivozeb::test::engineTestConfig(scene.root());
  EXPECT_TRUE(run.accepted()) << run.output;
}

TEST_F(SensorLifecycleTest, FailOpenFollowsTheSecurityMode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"availability", "yes"}, {"security", "no"}, {"foo", "yes"}};
  for (const auto& [mode, expected] : cases) {
    Json::Value config = settings();
    config["network_security_mode"] = mode;
    EXPECT_EQ(PSensor(config).GetFailedOpenValue(), expected) << mode;
  }
  EXPECT_TRUE(log.contains("Invalid network security mode: foo, use default value."));
}

TEST_F(SensorLifecycleTest, EngineStatusWords) {
  struct Case {
    std::vector<const char*> flags;
    const char* file;  // null: no status file
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{Paths::kResetDatabaseMarker, Paths::kUpdatingFlag}, "engine_start", "reset_signature_database"},
      {{Paths::kUpdatingFlag, Paths::kSensorRestartingFlag}, nullptr, "updating_signature"},
      {{Paths::kSensorRestartingFlag}, "migrate_event", "engine_init"},
      {{}, "migrate_event", "migrate_event"},
      {{}, "engine_start\n", "engine_start"},
      {{}, "bogus", "engine_stop"},
      {{}, "", "engine_stop"},
      {{}, nullptr, "engine_stop"},
  };
  for (const Case& c : cases) {
    for (const char* path : {Paths::kResetDatabaseMarker, Paths::kUpdatingFlag, Paths::kSensorRestartingFlag,
                             Paths::kRunningStatus}) {
      std::remove(scene.root().path(path).c_str());
    }
    for (const char* flag : c.flags) {
      scene.root().writeFile(flag, "");
    }
    if (c.file != nullptr) {
      scene.root().writeFile(Paths::kRunningStatus, c.file);
    }
    EXPECT_EQ(PSensor(settings()).getEngineStatus(), c.expected) << (c.file != nullptr ? c.file : "(none)");
  }
}

// Another local user may put files at the names the system uses in /tmp.
// None of them is trusted, written through or held: a flag or status word
// of that user is not the system's, the status word and the restarting flag
// are written as new files of the system's own, and a lock file of that
// user stops the operation with an error naming the file.
TEST_F(SensorLifecycleTest, FilesAnotherUserPutAtTheSystemsNamesAreNeverTrusted) {
  using kivozeb::test::plantFile;
  using kivozeb::test::plantLink;
  const auto at = [this](const char* path) { return scene.root().path(path); };
  const std::vector<const char*> statusFiles = {Paths::kResetDatabaseMarker, Paths::kUpdatingFlag,
                                                Paths::kSensorRestartingFlag, Paths::kRunningStatus};
  for (const char* planted : statusFiles) {
    SCOPED_TRACE(planted);
    for (const char* path : statusFiles) {
      std::remove(at(path).c_str());
    }
    ASSERT_TRUE(plantFile(at(planted), "engine_start"));
    EXPECT_EQ(PSensor(settings()).getEngineStatus(), "engine_stop");
  }

  // The status word: a new file of the system's own, readable by all.
  const std::string victim = at("/victim");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "status: a link of the other user" : "status: a file of the other user");
    std::remove(at(Paths::kRunningStatus).c_str());
    ASSERT_TRUE(plantFile(victim, "victim"));
    ASSERT_TRUE(link ? plantLink(at(Paths::kRunningStatus), victim)
                     : plantFile(at(Paths::kRunningStatus), "planted", 0666));
    ASSERT_TRUE(PSensor(settings()).setStatus("migrate_event"));
    struct stat info;
    ASSERT_EQ(lstat(at(Paths::kRunningStatus).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(scene.root().readFile(Paths::kRunningStatus), "migrate_event");
    EXPECT_EQ(scene.root().readFile("/victim"), "victim");
    EXPECT_EQ(PSensor(settings()).getEngineStatus(), "migrate_event");
  }

  // The restarting flag: never made through a link, and removed after.
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "restarting flag: a link of the other user" : "restarting flag: a file of the other user");
    std::remove(victim.c_str());
    std::remove(at(Paths::kSensorRestartingFlag).c_str());
    ASSERT_TRUE(link ? plantLink(at(Paths::kSensorRestartingFlag), victim)
                     : plantFile(at(Paths::kSensorRestartingFlag), "planted", 0666));
    startEngineJob();
    EXPECT_TRUE(PSensor(settings()).restartSensor());
    EXPECT_FALSE(scene.root().exists("/victim"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at(Paths::kSensorRestartingFlag))));
    ASSERT_EQ(upstart::runCommand("stop", {"kivosuricata"}), 0);
  }

  // Lock files: each operation stops, naming the file, before it changes
  // anything.
  struct Lock {
    const char* path;
    std::function<bool()> operate;  // true when the operation reported success
  };
  const std::vector<Lock> locks = {
      {Paths::kStartLock, [] { return PSensor(settings()).runStartWorker() == 0; }},
      {Paths::kUpdateLock, [] { return PSensor(settings()).startSensor(); }},
      {Paths::kIptableLock, [] { return PSensor(settings()).startSensor(); }},
  };
  for (const Lock& lock : locks) {
    SCOPED_TRACE(lock.path);
    SensorScene local;
    local.connectVpnClient("kzbnone0", "10.8.0.2");
    std::filesystem::create_directories(std::filesystem::path(local.root().path(lock.path)).parent_path());
    ASSERT_TRUE(plantFile(local.root().path(lock.path), "", 0666));
    LogCapture caseLog;
    EXPECT_FALSE(lock.operate());
    EXPECT_TRUE(caseLog.contains("Refused lock file [" + local.root().path(lock.path) + "]: owned by uid"));
    EXPECT_FALSE(caseLog.contains("Start build signature"));
    EXPECT_TRUE(local.runs("/sbin/iptables").empty());
    EXPECT_FALSE(upstart::isRunning("kivosuricata"));
  }
}

// The record of the configuration the engine started with, which decides
// between a reload and a restart, lies where only the system can write.
TEST_F(SensorLifecycleTest, EngineRecordLiesWhereOnlyTheSystemWrites) {
  scene.connectVpnClient("kzbnone0", "10.8.0.2");
  ASSERT_TRUE(PSensor(settings()).startSensor());
  const std::string record = scene.root().path(Paths::kEngineStartedConf);
  EXPECT_EQ(scene.root().readFile(Paths::kEngineStartedConf), scene.root().readFile(Paths::kSuricataConf));
  for (const std::string& path : {record, std::filesystem::path(record).parent_path().string()}) {
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, geteuid()) << path;
    EXPECT_EQ(info.st_mode & 022, 0u) << path;
    EXPECT_EQ(info.st_mode & S_ISVTX, 0u) << path;
  }
}

TEST_F(SensorLifecycleTest, FactoryAndStatus) {
  scene.root().writeFile(Paths::kSensorConf, "enable_sensor=no\ninterface_list=wan,pppoe1\n");
  EXPECT_FALSE(SensorBase::isEnabled());
  SensorFactory factory;
  SensorBase* sensor = factory.createSensor();
  ASSERT_NE(sensor, nullptr);
  Json::Value status;
  ASSERT_TRUE(sensor->getStatus(status));
  EXPECT_EQ(status["interface_list"].size(), 2u);
  EXPECT_FALSE(status["enable_sensor"].asBool());
  factory.deleteSensor(sensor);
  factory.deleteSensor(nullptr);

  std::remove(scene.root().path(Paths::kSensorConf).c_str());
  scene.root().makeDir(std::string(Paths::kSensorConf) + "/x");  // unreadable settings
  EXPECT_EQ(factory.createSensor(), nullptr);
  EXPECT_EQ(factory.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_FALSE(SensorBase::isEnabled());
}

}  // namespace
