// A ruleset update killed (SIGKILL) at each of its steps, then the engine
// start that follows: the start's preparation succeeds and leaves the build
// marker in place, the user's policies are all still stored, the rule files
// enforce what the tables hold (every policy carried by the copies the
// tables name, the signature rows those of the rule files), and the next
// update succeeds. The start runs with the vendor's server still serving
// the release, and with the router offline, so that it falls back to the
// tarball on disk.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings_config.h"
#include "db/policy.h"
#include "sensor/p_sensor.h"
#include "signature/signature_manager.h"
#include "tests/sensor/sensor_scene.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/statement_log.h"
#include "tests/updater/http_server.h"
#include "tests/updater/policy_carriage.h"
#include "tests/updater/update_scene.h"
#include "updater/ruleset_updater.h"
#include "utils/paths.h"

namespace kivozeb::test {
namespace {

namespace fs = std::filesystem;

using KIVO::IPS::RulesetUpdater;
using KIVO::IPS::Signature::ClassPolicy;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::SignatureManager;
using KIVO::IPS::Signature::SignaturePolicy;
using namespace KIVO::IPS::Paths;


// The programs an update runs. Each is wrapped so that, run by the update
// under test, it is two kill points: before it runs and after it ran.
const char* const kUpdatePrograms[] = {kMv, kCp, kRm, kTar, kTouch, kMkdir, kWget};

// Files of the kill machinery, in the scratch root: the process to kill,
// the kill points reached so far, the one to die at, and a line per point
// reached (its number and what it is).
constexpr char kVictimFile[] = "/kill.pid";
constexpr char kCountFile[] = "/kill.count";
constexpr char kTargetFile[] = "/kill.at";
constexpr char kPointsFile[] = "/kill.points";

// The wrapper of `program`: counts and kills only when its parent is the
// update under test; any other caller (the start's preparation) runs the
// program as it is.
std::string killingWrapper(const ScratchRoot& root, const std::string& program) {
  // Shell built-ins only on the way to the program: the wrappers run often.
  const std::string dir = "'" + root.root();
  return "victim=\n"
         "{ read victim < " + dir + kVictimFile + "'; } 2>/dev/null\n"
         "if [ \"$PPID\" = \"$victim\" ]; then\n"
         "  read n < " + dir + kCountFile + "'; read at < " + dir + kTargetFile + "'\n"
         "  n=$((n + 1)); echo $n > " + dir + kCountFile + "'\n"
         "  echo \"$n before " + program + " $*\" >> " + dir + kPointsFile + "'\n"
         "  if [ $n = $at ]; then kill -9 $PPID; exit 1; fi\n"
         "  '" + program + "' \"$@\"; status=$?\n"
         "  n=$((n + 1)); echo $n > " + dir + kCountFile + "'\n"
         "  echo \"$n after " + program + " $*\" >> " + dir + kPointsFile + "'\n"
         "  if [ $n = $at ]; then kill -9 $PPID; fi\n"
         "  exit $status\n"
         "fi\n"
         "exec '" + program + "' \"$@\"";
}

// The scratch root of the forked update, for the in-process kill points.
std::string victimRoot;

// One kill point of the update's own process: counted in the same sequence
// as the programs' points; the process dies at the chosen one.
void reachKillPoint(const std::string& what) {
  const int count = std::stoi(readBytes(victimRoot + kCountFile)) + 1;
  writeBytes(victimRoot + kCountFile, std::to_string(count) + "\n");
  std::string line = std::to_string(count) + " " + what;
  for (char& c : line) {
    c = c == '\n' ? ' ' : c;
  }
  std::ofstream(victimRoot + kPointsFile, std::ios::app) << line << "\n";
  if (count == std::stoi(readBytes(victimRoot + kTargetFile))) {
    raise(SIGKILL);
  }
}

// Runs one update in a forked child that dies (SIGKILL) at its kill point
// `at` (1 the first; 0 none). True when it died there; false when the
// update ran to its end first (it must have succeeded then).
bool updateKilledAt(const ScratchRoot& root, int at) {
  root.writeFile(kCountFile, "0\n");
  root.writeFile(kTargetFile, std::to_string(at) + "\n");
  root.writeFile(kPointsFile, "");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 1;
    try {
      victimRoot = root.root();
      root.writeFile(kVictimFile, std::to_string(getpid()) + "\n");
      StatementLog statements;
      statements.beforeEach([](const std::string& text) { reachKillPoint("statement " + text.substr(0, 80)); });
      SignatureManager::setChangeStepHook([](const char* step) { reachKillPoint(std::string("step ") + step); });
      status = RulesetUpdater().update() ? 0 : 1;
    } catch (...) {
      status = 2;
    }
    _exit(status);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  std::remove(root.path(kVictimFile).c_str());
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update failed in the child";
  return false;
}

// The policies as the user set them: classtype, action, comment and
// addresses; not the copies that carry them.
std::string storedPolicies() {
  return queryValue("SELECT string_agg(c.sig_class_name || ':' || p.action || ':' || coalesce(p.comment, ''), ',' "
                    "ORDER BY c.sig_class_name) FROM policy_class p JOIN sig_class c USING (sig_class_id)") +
         "\n" +
         queryValue("SELECT string_agg(p.raw_sid || ':' || c.sig_class_name || ':' || p.action || ':' || "
                    "coalesce(p.comment, ''), ',' ORDER BY p.raw_sid) FROM policy_signature p JOIN sig_class c "
                    "USING (sig_class_id)") +
         "\n" +
         queryValue("SELECT string_agg(p.raw_sid || ':' || c.sig_class_name || ':' || p.action || ':' || p.ip_src || "
                    "':' || p.ip_dst || ':' || coalesce(p.comment, ''), ',' ORDER BY p.raw_sid, p.ip_src, p.ip_dst) "
                    "FROM policy_filter p JOIN sig_class c USING (sig_class_id)");
}

// The classtypes of the small release the updates carry: those of the
// policies and two without any, so that every step of the conversion is
// there, few times.
const std::set<std::string> kKeptClasstypes = {"attempted-recon", "misc-activity", "attempted-dos", "bad-unknown"};

// Leaves in the ruleset folder `rulesDir` only the rules and the
// classification entries of kKeptClasstypes.
void keepFewClasstypes(const std::string& rulesDir) {
  const auto kept = [](const std::string& line, const std::string& prefix, char end) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) {
      return true;
    }
    const size_t from = at + prefix.size();
    return kKeptClasstypes.count(line.substr(from, line.find(end, from) - from)) != 0;
  };
  for (const fs::directory_entry& entry : fs::directory_iterator(rulesDir)) {
    const std::string name = entry.path().filename().string();
    const bool rules = entry.path().extension() == ".rules";
    if (!rules && name != "classification.config") {
      continue;
    }
    std::istringstream in(readBytes(entry.path().string()));
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (rules ? kept(line, "classtype:", ';') : kept(line, "config classification: ", ',')) {
        text += line + "\n";
      }
    }
    writeBytes(entry.path().string(), text);
  }
}

// The small release as installed: its folder, and its tarball.
const std::string& installedRulesetDir() {
  static const TempDir dir;
  static const std::string rules = [] {
    const std::string path = dir.path() + "/rules";
    fs::copy(sampleRulesetDir(), path, fs::copy_options::recursive);
    keepFewClasstypes(path);
    return path;
  }();
  return rules;
}

const std::string& installedTarball() {
  static const std::string bytes = [] {
    TarballRecipe recipe;
    recipe.edit = keepFewClasstypes;
    return makeRulesetTarball(recipe);
  }();
  return bytes;
}

// The next release of it, as served.
const std::string& releaseTarball() {
  static const std::string bytes = [] {
    TarballRecipe recipe;
    recipe.edit = [](const std::string& rulesDir) {
      keepFewClasstypes(rulesDir);
      reviseRuleset(rulesDir);
    };
    return makeRulesetTarball(recipe);
  }();
  return bytes;
}

// Every rule line of the classtypes' rule files, and the newest revision of
// every sid in the signature table (older ones stay while a policy or an
// event names them), as "classtype sid:rev msg": the two must be the same.
std::set<std::string> ruleFileSignatures() {
  std::set<std::string> lines;
  std::istringstream classes(queryValue("SELECT string_agg(sig_class_name, ',') FROM sig_class"));
  for (std::string classtype; std::getline(classes, classtype, ',');) {
    for (const KIVO::IPS::_rule_info& line : ruleLines(classtype)) {
      lines.insert(classtype + " " + line.sid + ":" + std::to_string(line.rev) + " " + line.msg);
    }
  }
  return lines;
}

std::set<std::string> tableSignatures() {
  std::set<std::string> rows;
  std::istringstream in(queryValue(
      "SELECT string_agg(line, E'\\n') FROM (SELECT DISTINCT ON (s.sig_sid) c.sig_class_name || ' ' || s.sig_sid || "
      "':' || s.sig_rev || ' ' || s.sig_name AS line FROM signature s JOIN sig_class c USING (sig_class_id) ORDER BY "
      "s.sig_sid, s.sig_rev DESC) newest"));
  for (std::string row; std::getline(in, row);) {
    rows.insert(row);
  }
  return rows;
}

// A router of the previous release, with policies of every kind, whose
// programs are wrapped as kill points, and the vendor's server serving the
// next release.
class KilledUpdateScene {
 public:
  explicit KilledUpdateScene(const HttpServer& server) : scene(installedRulesetDir()) {
    ScratchRoot& root = scene.root();
    useLoopbackServer(root, server);
    installPreviousRelease(root, installedTarball());
    SignatureManager manager;
    ClassPolicy off;
    off.class_name = "misc-activity";
    off.action = "disabled";
    off.comment = "too noisy";
    manager.setClassPolicy(off);
    storeUpdatePolicies(manager);
    wrapPrograms();
  }

  void wrapPrograms() {
    for (const char* program : kUpdatePrograms) {
      root().installProgram(program, killingWrapper(root(), program));
    }
  }

  ScratchRoot& root() { return scene.root(); }

  // The kill points reached by the last update, one a line.
  std::vector<std::string> pointsReached() {
    std::vector<std::string> lines;
    std::istringstream in(root().readFile(kPointsFile));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  SensorScene scene;
};

Json::Value enabledSensor() {
  Json::Value config;
  KIVO::IPS::SensorConfig().get(config);
  config["enable_sensor"] = true;
  return config;
}

// The rule files enforce what the tables hold.
void expectFilesFollowTheTables(bool rewritten) {
  expectEveryPolicyCarried(rewritten);
  expectCopiesMatchTheTable();
  const std::set<std::string> inFiles = ruleFileSignatures();
  const std::set<std::string> inTable = tableSignatures();
  std::vector<std::string> onlyInFiles;
  std::vector<std::string> onlyInTable;
  std::set_difference(inFiles.begin(), inFiles.end(), inTable.begin(), inTable.end(), std::back_inserter(onlyInFiles));
  std::set_difference(inTable.begin(), inTable.end(), inFiles.begin(), inFiles.end(), std::back_inserter(onlyInTable));
  EXPECT_EQ(onlyInFiles, std::vector<std::string>());
  EXPECT_EQ(onlyInTable, std::vector<std::string>());
}

// The router as it was before the update, put back before each killed
// update: the scratch root's files and the package database.
class SavedRouter {
 public:
  explicit SavedRouter(const ScratchRoot& root) : root_(root) {
    if (runProgram({"cp", "-a", root_.root() + "/.", files_.path()}) != 0) {
      throw std::runtime_error("cannot copy " + root_.root());
    }
    saveDatabase(kDatabase);
  }
  ~SavedRouter() {
    try {
      dropSavedDatabase(kDatabase);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  SavedRouter(const SavedRouter&) = delete;
  SavedRouter& operator=(const SavedRouter&) = delete;

  void putBack() {
    for (const fs::directory_entry& entry : fs::directory_iterator(root_.root())) {
      fs::remove_all(entry.path());
    }
    if (runProgram({"cp", "-a", files_.path() + "/.", root_.root()}) != 0) {
      throw std::runtime_error("cannot copy back " + root_.root());
    }
    restoreDatabase(kDatabase);
  }

 private:
  static constexpr char kDatabase[] = "kivozeb_before_update";
  const ScratchRoot& root_;
  TempDir files_;
};

// The kill points are shared out among several tests, each of which kills
// at every kShards-th point, so that the database tests can run them side
// by side; together they kill at every point. Neighbouring points take
// turns at the two starts that can follow a kill (the vendor's server
// reachable, or the router offline), so that every phase of the update is
// followed by both.
constexpr size_t kShards = 6;

// The first kill point of the test.
using KillCase = size_t;

bool startsOffline(KillCase first) { return first % 2 == 0; }

class UpdateKillTest : public ::testing::TestWithParam<KillCase> {};

// Kills the update at each of its test's kill points in turn; after each
// kill the engine start runs, and an update follows when the start ran
// none.
TEST_P(UpdateKillTest, StartAfterTheKillEnforcesWhatTheTablesHold) {
  const size_t first = GetParam();
  const bool offline = startsOffline(first);
  HttpServer server;
  server.serve(kFreeTarballPath, releaseTarball());
  server.serve(kFreeVersionPath, std::string(kServedVersion) + "\n");
  KilledUpdateScene scene(server);
  ScratchRoot& root = scene.root();
  const std::string policiesBefore = storedPolicies();
  SavedRouter before(root);

  // An update that is not killed: the kill points it passes and the one
  // right after the build marker was touched.
  ASSERT_FALSE(updateKilledAt(root, 0));
  EXPECT_EQ(storedPolicies(), policiesBefore);
  expectFilesFollowTheTables(true);
  const std::vector<std::string> points = scene.pointsReached();
  size_t touched = 0;
  const std::string touch = " after " + std::string(kTouch) + " " + root.path(kBuildSignatureDatabaseMarker);
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i] == std::to_string(i + 1) + touch) {
      touched = i + 1;
    }
  }
  // Every test has points on both sides of the touch.
  ASSERT_GT(touched, kShards);
  ASSERT_GE(points.size() - touched, kShards);

  size_t killed = 0;
  bool beforeTouch = false;
  bool afterTouch = false;
  for (size_t at = first;; at += kShards) {
    before.putBack();
    if (!updateKilledAt(root, static_cast<int>(at))) {
      break;
    }
    ++killed;
    const std::vector<std::string> reached = scene.pointsReached();
    ASSERT_EQ(reached.size(), at);
    SCOPED_TRACE("killed at " + reached.back());
    (at < touched ? beforeTouch : afterTouch) = true;
    // The marker is away from the update's first step until the rebuild
    // is complete.
    const bool markerLeft = root.exists(kBuildSignatureDatabaseMarker);
    EXPECT_EQ(markerLeft, at == 1 || at >= touched);

    LogCapture log;
    if (offline) {
      root.installProgram(kWget, "exit 4");  // connection refused
    }
    KIVO::IPS::PSensor sensor(enabledSensor());
    EXPECT_EQ(sensor.runStartWorker(), 0);
    EXPECT_FALSE(log.contains("Failed to execute pre-start"));
    if (!markerLeft) {
      // Offline, the start builds from the tarball on disk; online, the
      // update it runs must cope with whatever the killed one left.
      EXPECT_EQ(log.contains("Failed to update signature, use old rules"), offline);
    }
    EXPECT_TRUE(root.exists(kBuildSignatureDatabaseMarker));
    EXPECT_EQ(storedPolicies(), policiesBefore);
    // Before its first step the update changed nothing: the copies are
    // those the policy changes wrote.
    expectFilesFollowTheTables(at != 1);
    // The tables hold the release of the installed tarball.
    const bool releaseInstalled = root.readFile(kOldRulesTarball) == releaseTarball();
    EXPECT_TRUE(releaseInstalled || root.readFile(kOldRulesTarball) == installedTarball());
    EXPECT_EQ(queryValue("SELECT count(*) FROM signature WHERE sig_sid = " + std::to_string(kNewSid)),
              releaseInstalled ? "1" : "0");

    if (markerLeft || offline) {
      scene.wrapPrograms();
      RulesetUpdater updater;
      EXPECT_TRUE(updater.update());
      EXPECT_TRUE(root.exists(kBuildSignatureDatabaseMarker));
      EXPECT_EQ(storedPolicies(), policiesBefore);
      expectFilesFollowTheTables(true);
    }
    // The release is installed and recorded. The killed update's own
    // version download may stay (its name is its own, in a folder emptied
    // at boot); nothing else of it does.
    EXPECT_EQ(root.readFile(kOldRulesTarball), releaseTarball());
    EXPECT_EQ(root.readFile(kEtOpenVersionFile), std::string(kServedVersion) + "\n");
    const std::vector<std::string> left = updateLeftovers(root);
    EXPECT_TRUE(left.empty() || (left.size() == 1 && versionDownloadsLeft(root).size() == 1))
        << testing::PrintToString(left);
    if (HasFailure()) {
      log.dump();
      return;
    }
  }
  // Every point of this test was a kill, and the update finished only
  // past the last point.
  EXPECT_EQ(killed, points.size() >= first ? (points.size() - first) / kShards + 1 : 0);
  EXPECT_TRUE(beforeTouch);
  EXPECT_TRUE(afterTouch);
}

std::string killCaseName(const ::testing::TestParamInfo<KillCase>& info) {
  return std::string(startsOffline(info.param) ? "RouterOffline" : "ReleaseServed") + "_FromPoint" +
         std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, UpdateKillTest, ::testing::Range<size_t>(1, kShards + 1), killCaseName);

}  // namespace
}  // namespace kivozeb::test
