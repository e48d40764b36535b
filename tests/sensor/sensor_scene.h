#ifndef KIVOZEB_TESTS_SENSOR_SENSOR_SCENE_H
#define KIVOZEB_TESTS_SENSOR_SENSOR_SCENE_H

// A router for the sensor's life cycle without touching the machine: the
// sample ruleset and its database, the shipped engine template, the
// job-control stand-in, and recording scripts in place of iptables and the
// ipset program. Waits go to a counting sleeper and start() does not fork
// unless a test lets it.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "sensor/sensor_base.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/support/signature_world.h"
#include "tests/support/upstart_jobs.h"
#include "utils/paths.h"
#include "utils/sleep_utils.h"

namespace kivozeb::test {

class SensorScene {
 public:
  /// `rulesetDir`: the ruleset converted and loaded (see SignatureWorld).
  explicit SensorScene(const std::string& rulesetDir = sampleRulesetDir()) : world(rulesetDir) {
    installShippedTemplate(root());
    // The engine's reference list, which a configuration load reads.
    std::filesystem::copy_file(sampleRulesetDir() + "/reference.config",
                               root().path(KIVO::IPS::Paths::kReferenceConfig),
                               std::filesystem::copy_options::overwrite_existing);
    installUpstart(root());
    root().installPassThrough("/bin/touch");
    root().installPassThrough("/bin/rm");
    // "-C" finds no jump; a command equal to the text of "/iptables.fail"
    // fails; every other command succeeds. Failures complain on standard
    // error as the real program does.
    const std::string failFile = root().path("/iptables.fail");
    root().installProgram(KIVO::IPS::Paths::kIptables,
                          "case \"$1\" in -C) echo 'iptables: Bad rule (does a matching rule exist in that "
                          "chain?).' >&2; exit 1;; esac\n"
                          "if [ -f '" + failFile + "' ] && [ \"$*\" = \"$(cat '" + failFile + "')\" ]; then "
                          "echo 'iptables: No chain/target/match by that name.' >&2; exit 1; fi\n"
                          "exit 0");
    // The transaction's input (its standard input) is appended to
    // "/iptables-restore.input"; "/iptables-restore.fail" makes it fail.
    const std::string restoreInput = root().path("/iptables-restore.input");
    const std::string restoreFail = root().path("/iptables-restore.fail");
    root().installProgram(KIVO::IPS::Paths::kIptablesRestore,
                          "cat >> '" + restoreInput + "'\n"
                          "if [ -f '" + restoreFail + "' ]; then echo 'iptables-restore: line 2 failed' >&2; exit 1; "
                          "fi\nexit 0");
    // No set exists yet; "/ipset.fail" makes every change fail.
    const std::string ipsetFail = root().path("/ipset.fail");
    root().installProgram("/usr/sbin/ipset", "case \"$1\" in list) exit 1;; esac\n"
                                             "if [ -f '" + ipsetFail + "' ]; then exit 1; fi\nexit 0");
    KIVO::IPS::Utils::setSleeper([this](unsigned seconds) { sleeps.push_back(seconds); });
    KIVO::IPS::SensorBase::setForkFunction([] { return 4242; });
    kivo::platform::testing::clearRecordedCalls();
    kivo::platform::testing::resetFailures();
    root().writeFile("/program.log", "");  // only the runs of the test itself
  }
  ~SensorScene() {
    KIVO::IPS::Utils::setSleeper({});
    KIVO::IPS::SensorBase::setForkFunction({});
    kivo::platform::testing::resetFailures();
  }
  SensorScene(const SensorScene&) = delete;
  SensorScene& operator=(const SensorScene&) = delete;

  ScratchRoot& root() { return world.root(); }

  /// The VPN client connected on the interface `ifname` (a name no machine
  /// has, so the offload calls reach no real interface) with `address`.
  void connectVpnClient(const std::string& ifname, const std::string& address) {
    root().writeFile(KIVO::IPS::Paths::kVpnClientCurrent, "[curr_info]\nip=" + address + "\nif=" + ifname + "\n");
  }

  /// Lines of the program log whose program is `program`, with the
  /// program and a tab removed; every program's lines when it is empty.
  std::vector<std::string> runs(const std::string& program = "") {
    std::vector<std::string> out;
    for (const std::string& line : root().programRuns()) {
      if (program.empty()) {
        out.push_back(line);
      } else if (line.rfind(program + "\t", 0) == 0) {
        out.push_back(line.substr(program.size() + 1));
      }
    }
    return out;
  }

  /// Position of the first program-log line beginning with `prefix`; -1
  /// when none does.
  int positionOf(const std::string& prefix) {
    const std::vector<std::string> lines = root().programRuns();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  SignatureWorld world;
  std::vector<unsigned> sleeps;
};

}  // namespace kivozeb::test

#endif
