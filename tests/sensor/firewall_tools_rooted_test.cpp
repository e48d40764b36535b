// The firewall programs are always taken from the scratch root: where the
// root lacks them, every firewall operation fails, and nothing falls back
// to the machine's own iptables or ipset (which would change the firewall of
// the machine the tests run on). Shown in a child process with a private
// mount namespace in which the machine's firewall programs are covered by a
// recording script: the script must never run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/ipset.h"
#include "sensor/p_sensor.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

// The machine's firewall programs, by every name a caller might use.
const char* const kMachineTools[] = {"/usr/sbin/iptables",          "/usr/sbin/ip6tables",
                                     "/usr/sbin/iptables-nft",      "/usr/sbin/iptables-legacy",
                                     "/usr/sbin/xtables-nft-multi", "/usr/sbin/xtables-legacy-multi",
                                     "/usr/sbin/ipset",             "/usr/sbin/ethtool"};

class FixedDevices : public PSensor {
 public:
  using PSensor::PSensor;

 protected:
  DeviceSelection readDevices() override { return DeviceSelection{}; }
};

// Runs `body` in a child process with a private mount namespace in which
// each machine firewall program is replaced by `recorder`, and with the
// recorder first in PATH under the programs' short names. Returns what the
// body returned; "child failed: ..." when the child could not be set up.
std::string withMachineToolsRecorded(const std::string& recorder, const std::string& pathFolder,
                                     const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    return "child failed: pipe";
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "child failed: mount namespace";
    } else {
      for (const char* tool : kMachineTools) {
        if (access(tool, F_OK) == 0 && mount(recorder.c_str(), tool, nullptr, MS_BIND, nullptr) != 0) {
          out = std::string("child failed: cannot cover ") + tool;
        }
      }
    }
    if (out.empty()) {
      setenv("PATH", (pathFolder + ":" + std::getenv("PATH")).c_str(), 1);
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("child failed: ") + e.what();
      }
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

TEST(FirewallToolsRootedTest, MissingRootedToolsFailAndNothingOutsideTheRootRuns) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "covering the machine's programs needs a mount namespace (root)";
  }
  ScratchRoot root;
  const std::string log = root.path("/machine-tool-runs");
  root.writeFile("/recorder/iptables", "#!/bin/sh\necho \"$0 $*\" >> '" + log + "'\nexit 0\n");
  chmod(root.path("/recorder/iptables").c_str(), 0755);
  for (const char* name : {"ipset", "ip6tables", "ethtool"}) {
    root.writeFile(std::string("/recorder/") + name, root.readFile("/recorder/iptables"));
    chmod(root.path(std::string("/recorder/") + name).c_str(), 0755);
  }
  root.writeFile(Paths::kBridgeNetfilterSwitch, "wan_only");
  // An interface listing that succeeds, so the programme is attempted and
  // its clean-up (with the set's removal) runs.
  root.writeFile(Paths::kRouterInfo, "unique=kivoteka_birch_rt2600\n");
  root.writeFile("/var/run/kivo-platform/wan.json", R"({"wan": ["kzbnone0"]})");
  ASSERT_FALSE(root.exists(Paths::kIptables));
  ASSERT_FALSE(root.exists("/usr/sbin/ipset"));

  const std::string result =
      withMachineToolsRecorded(root.path("/recorder/iptables"), root.path("/recorder"), [] {
        LogCapture captured;
        Json::Value config(Json::objectValue);
        config["enable_sensor"] = true;
        config["interface_list"] = Json::Value(Json::arrayValue);
        FixedDevices sensor(config);
        kivo::ipset::Ipset ipset;
        kivo::ipset::Ipset::IpsetData set;
        set.name = "ZEBset";
        std::string out;
        out += sensor.setIptable() ? "setIptable ok;" : "setIptable failed;";
        out += sensor.cleanIptable() ? "cleanIptable ok;" : "cleanIptable failed;";
        out += sensor.startSensorImpl() ? "startSensorImpl ok;" : "startSensorImpl failed;";
        out += ipset.isExist({"ZEBset"}) == std::vector<bool>{false} ? "isExist false;" : "isExist true;";
        out += ipset.create({set}, kivo::ipset::Ipset::NameType::HashMac).empty() ? "create ok;" : "create failed;";
        out += ipset.update({set}) ? "update ok;" : "update failed;";
        out += ipset.remove({"ZEBset"}) ? "remove ok;" : "remove failed;";
        out += captured.contains("Failed to reload iptables with exception") ? "logged" : "not logged";
        return out;
      });
  EXPECT_EQ(result,
            "setIptable failed;cleanIptable failed;startSensorImpl failed;isExist false;create failed;"
            "update failed;remove failed;logged");
  EXPECT_FALSE(root.exists("/machine-tool-runs")) << root.readFile("/machine-tool-runs");
}

}  // namespace
