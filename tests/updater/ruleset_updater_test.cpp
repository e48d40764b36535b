// The ruleset updater without the database: download addresses, the
// version downloads and their error codes, the version comparison, the
// download-and-install half of an update (run against the machine's wget and
// a loopback server), every way a download can be bad, the schedule entry
// and the database size setting.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "ruleset/rule_parser.h"
#include "ruleset/ruleset_tarball.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "tests/updater/update_scene.h"
#include "updater/ruleset_updater.h"
#include "utils/error.h"
#include "utils/paths.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::RulesetUpdater;
using namespace KIVO::IPS::Paths;
using Code = KIVO::IPS::Utils::WEBAPI_ERR_IPS;
namespace platform = kivo::platform::testing;

// Short names for the error codes the tables below expect. A step can return false and still
// report kNone: a failed tarball download and a refused weekday both do. The tests therefore check
// the return value and the code separately, and neither can be derived from the other.
constexpr Code kNone = KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE;
constexpr Code kGeneral = KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL;
constexpr Code kInvalid = KIVO::IPS::Utils::WEBAPI_ERR_IPS_INVALID_PARAM;
constexpr Code kServerError = KIVO::IPS::Utils::WEBAPI_ERR_IPS_VERSION_SERVER;
constexpr Code kNetworkError = KIVO::IPS::Utils::WEBAPI_ERR_IPS_VERSION_NETWORK;

// A router that installed the previous release, with an engine folder
// holding rule files and a policy copy, and a loopback server offering the
// next release with its version.
class Scene {
 public:
  // Recorded calls and armed failures live in the platform layer, outside the scene, so they are
  // cleared before anything else runs. The previous release is installed before the tests take a
  // snapshot, and the server offers a complete, good next release. A test then has to spoil just
  // the one thing it is about.
  Scene() {
    platform::clearRecordedCalls();
    platform::resetFailures();
    useLoopbackServer(root, server);
    installPreviousRelease(root, previousTarball());
    // One file in the rules folder, one classtype file and one policy copy, each with different
    // text. A lost, swapped or rebuilt file in the engine folder therefore shows up as a
    // difference between two snapshots.
    root.writeFile(std::string(kRulesetDir) + "/emerging-dos.rules", "alert udp any any -> any 123 (sid:2017918; rev:2;)\n");
    root.writeFile(std::string(kSignatureDir) + "/attempted-dos", "#alert udp any any -> any 123 (sid:2017918; rev:2;)\n");
    root.writeFile(std::string(kSignatureDir) + "/attempted-dos_modified",
                   "drop udp any any -> any 123 (sid:4000000; rev:1;)\n");
    server.serve(kFreeTarballPath, servedTarball());
    server.serve(kFreeVersionPath, std::string(kServedVersion) + "\n");
  }
  // Disarms failures that a case set with failCall. The destructor also runs when an ASSERT leaves
  // the test early, so an armed failure does not reach the next scene.
  ~Scene() { platform::resetFailures(); }

  // The package tree except the build marker, which an update removes first.
  std::map<std::string, std::string> packageTree() const {
    // The marker is left out because it is gone after a failed update too. Tests to which it
    // matters ask for it separately with exists().
    return snapshotTree(root.path(kPackageDir), {"etc/build_signature_database.conf"});
  }

  void setUpdaterConf(const std::string& text) { root.writeFile(kUpdaterConf, text); }

  // Runs of programs of the scratch root, by path.
  std::vector<std::string> runsOf(const std::string& program) const {
    std::vector<std::string> runs;
    for (const std::string& line : root.programRuns()) {
      // The tab after the path is part of the comparison. A log line is the program path followed
      // by its arguments, separated by tabs, so a program whose path merely starts with the same
      // text is not counted.
      if (line.rfind(program + "\t", 0) == 0) {
        runs.push_back(line);
      }
    }
    return runs;
  }

  // The root is declared before the server, so it is built first and destroyed last. The
  // constructor body needs both, because useLoopbackServer ties the updater's settings in the root
  // to this server.
  ScratchRoot root;
  HttpServer server;
};

// Builds the line that a wget run leaves in the program log, in the format runsOf() returns:
// program, address, "-O" and target, joined by tabs. The target is the path inside the scratch
// root, not the bare constant.
std::string wgetRun(const std::string& url, const std::string& target) {
  return std::string(kWget) + "\t" + url + "\t-O\t" + target;
}

// A failure arranged on a fresh scene, and the line it logs.
struct ArrangedFailure {
  const char* name;
  // Runs after the package tree has been recorded, so it may replace programs or arm platform
  // failures but must not change a file of the package tree. Such a change would be reported as
  // damage done by the updater.
  std::function<void(Scene&)> arrange;
  // A part of the expected log line is enough, since it is looked up with contains().
  const char* logged;
};

// For each case, `step` of a new updater on a fresh scene with the case
// arranged fails, logs the case's line and leaves the package tree as it
// was; `check` adds what the caller expects besides.
void expectFailuresKeepPackageTree(const std::vector<ArrangedFailure>& cases, bool (RulesetUpdater::*step)(),
                                   const std::function<void(const Scene&, const RulesetUpdater&)>& check) {
  for (const ArrangedFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // The snapshot comes before the arrangement, unlike in the table of bad downloads further
    // down, where some arrangements change the settings file first.
    const auto before = scene.packageTree();
    c.arrange(scene);
    // The capture starts after the arrangement and just before the updater is made, so the line
    // that is found comes from the step under test.
    LogCapture log;
    RulesetUpdater updater;
    // `step` is a pointer to a member function without arguments, which lets one helper drive both
    // updateRules() and the whole update(). The inner parentheses are required, because the call
    // binds tighter than the member access.
    EXPECT_FALSE((updater.*step)());
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_EQ(scene.packageTree(), before);
    check(scene, updater);
  }
}

// ---- Download addresses ---------------------------------------------------------

TEST(RulesetUpdaterUrl, AddressFollowsSourceCodeAndServerSetting) {
  struct Case {
    const char* name;
    // An empty text means that no settings file is written, so the defaults apply.
    std::string updaterConf;
    std::string sourceConf;  // "" : no sources file
    bool ok;
    std::string tarballUrl;
    std::string versionUrl;
  };
  const std::string freeBase = RulesetUpdater::kDefaultFreeServer;
  const std::string paidBase = RulesetUpdater::kDefaultPaidServer;
  const Case cases[] = {
      {"free by default", "", "", true, freeBase + "/open/suricata-5.0/emerging.rules.tar.gz",
       freeBase + "/open/suricata-5.0/version.txt"},
      {"unknown source text is free", "use_code=etpro\ncode=abc\n", "", true,
       freeBase + "/open/suricata-5.0/emerging.rules.tar.gz", freeBase + "/open/suricata-5.0/version.txt"},
      {"paid with code", "use_code=etPro\ncode=0123abcd\n", "", true,
       paidBase + "/0123abcd/suricata-5.0/etpro.rules.tar.gz", paidBase + "/0123abcd/suricata-5.0/version.txt"},
      {"paid without code", "use_code=etPro\ncode=\n", "", false, "", ""},
      {"paid code with a path", "use_code=etPro\ncode=a/../open\n", "", false, "", ""},
      {"server setting, trailing slash", "", "etopen_server=https://mirror.example.net/et/\n", true,
       "https://mirror.example.net/et/open/suricata-5.0/emerging.rules.tar.gz",
       "https://mirror.example.net/et/open/suricata-5.0/version.txt"},
      {"paid server setting leaves free default", "", "etpro_server=https://pro.example.net\n", true,
       freeBase + "/open/suricata-5.0/emerging.rules.tar.gz", freeBase + "/open/suricata-5.0/version.txt"},
      {"server setting that is a wget option", "", "etopen_server=--output-document=/etc/passwd\n", false, "", ""},
      {"server setting of another scheme", "", "etopen_server=ftp://mirror.example.net\n", false, "", ""},
      {"server setting with a blank", "", "etopen_server=https://a.example.net/x -O/etc/passwd\n", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    if (!c.updaterConf.empty()) {
      root.writeFile(kUpdaterConf, c.updaterConf);
    }
    if (!c.sourceConf.empty()) {
      root.writeFile(kUpdaterSourceConf, c.sourceConf);
    }
    RulesetUpdater updater;
    // Both strings start with a value no case expects. A refused address must clear its output, so
    // the failing cases compare with the empty string and would notice "stale" left in place.
    std::string tarball = "stale";
    std::string version = "stale";
    EXPECT_EQ(updater.getUrlTarball(tarball), c.ok);
    EXPECT_EQ(updater.getUrlVersion(version), c.ok);
    EXPECT_EQ(tarball, c.tarballUrl);
    EXPECT_EQ(version, c.versionUrl);
    EXPECT_EQ(updater.getError(), c.ok ? kNone : kGeneral);
  }
}

// The settings here have no code key at all, whereas the table above uses an empty one. Both are
// refused. The second half arms a failure of the settings read itself and expects the general code
// from the version address too.
TEST(RulesetUpdaterUrl, EmptyCodeIsLoggedAndUnreadableSettingsKeepTheirCode) {
  ScratchRoot root;
  root.writeFile(kUpdaterConf, "use_code=etPro\n");
  {
    LogCapture log;
    RulesetUpdater updater;
    std::string url;
    EXPECT_FALSE(updater.getUrlTarball(url));
    EXPECT_TRUE(log.contains("code is empty"));
    EXPECT_TRUE(log.contains("update URL is []"));
  }
  platform::failCall("KLIBCFileGetKeys");
  RulesetUpdater updater;
  std::string url;
  EXPECT_FALSE(updater.getUrlVersion(url));
  EXPECT_EQ(updater.getError(), kGeneral);
  // There is no Scene here whose destructor would disarm the failure, so the test does it itself.
  platform::resetFailures();
}

// ---- Version downloads ------------------------------------------------------------

TEST(RulesetUpdaterVersion, DownloadStatusGivesItsErrorCode) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> arrange;
    bool ok;
    Code code;
  };
  // The exit status of wget selects the code: 4 is a network failure, 8 an error answer from the
  // server, and other statuses give the general code. With "ulimit -f 0" wget cannot write a byte
  // to a file and dies from a signal, so there is no exit status to map. The `exec` makes wget
  // take the place of the shell, and so its death is what the updater sees.
  const Case cases[] = {
      {"served", [](Scene&) {}, true, kNone},
      {"server down (wget 4)", [](Scene& s) { s.server.stop(); }, false, kNetworkError},
      {"missing (wget 8)", [](Scene& s) { s.server.remove(kFreeVersionPath); }, false, kServerError},
      {"server error (wget 8)", [](Scene& s) { s.server.serve(kFreeVersionPath, "oops", 500); }, false,
       kServerError},
      {"cannot be written (wget killed)",
       [](Scene& s) { s.root.installProgram(kWget, "ulimit -f 0\nexec /usr/bin/wget \"$@\""); }, false, kGeneral},
      {"other wget failure (status 1)", [](Scene& s) { s.root.installProgram(kWget, "exit 1"); }, false, kGeneral},
      {"no address", [](Scene& s) { s.setUpdaterConf("use_code=etPro\n"); }, false, kGeneral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.arrange(scene);
    RulesetUpdater updater;
    std::string path;
    EXPECT_EQ(updater.downloadVersion(path), c.ok);
    EXPECT_EQ(updater.getError(), c.code);
    if (c.ok) {
      EXPECT_EQ(readBytes(path), std::string(kServedVersion) + "\n");
      // The download goes to the version file name plus a dot and a suffix, not to a fixed name.
      // rfind with position 0 is a prefix test: it yields 0 only when the path begins with that
      // text.
      EXPECT_EQ(path.rfind(scene.root.path(kNewVersionFile) + ".", 0), 0u) << path;
    }
    // downloadVersion() hands the file over to its caller, who has to delete it. The path may be
    // set after a failed download as well, so the test looks at the path and not at c.ok.
    if (!path.empty()) {
      unlink(path.c_str());
    }
  }
}

// getRemoteVersion() downloads, reads the first line and deletes the temporary file. From
// "10458\r\nrest\n" it takes "10458", without the carriage return. An empty file is a success with
// an empty version here; it is getStatus() that refuses it.
TEST(RulesetUpdaterVersion, RemoteVersionIsTheFirstLineAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::string served;
    std::string version;
  };
  const Case cases[] = {
      {"number", "10458\n", "10458"},
      {"line end of another system", "10458\r\nrest\n", "10458"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.server.serve(kFreeVersionPath, c.served);
    RulesetUpdater updater;
    std::string version = "stale";
    EXPECT_TRUE(updater.getRemoteVersion(version));
    EXPECT_EQ(version, c.version);
    EXPECT_TRUE(versionDownloadsLeft(scene.root).empty());
  }
  // The failing path must clean up as well: with the server stopped the network code comes through
  // and no temporary version file remains.
  Scene scene;
  scene.server.stop();
  RulesetUpdater updater;
  std::string version;
  EXPECT_FALSE(updater.getRemoteVersion(version));
  EXPECT_EQ(updater.getError(), kNetworkError);
  EXPECT_TRUE(versionDownloadsLeft(scene.root).empty());
}

// getStatus() reports a new version when the remote number is higher, or when the configured
// source differs from the one recorded at the last update. With 200 on both sides, a record of
// etPro and a setting of etOpen still count as new. An empty or non-numeric remote version and an
// empty or missing local one fail the call.
TEST(RulesetUpdaterVersion, StatusComparesRemoteLocalAndSource) {
  struct Case {
    const char* name;
    std::string served;
    std::string local;        // "" : no local version file
    std::string updaterConf;
    std::string info;
    bool ok;
    bool newVersion;
  };
  const Case cases[] = {
      {"newer remote", "201\n", "200\n", "", "last_source=etOpen\n", true, true},
      {"same version", "200\n", "200\n", "", "last_source=etOpen\n", true, false},
      {"same version, source changed", "200\n", "200\n", "use_code=etOpen\n", "last_source=etPro\n", true, true},
      {"empty remote", "", "200\n", "", "last_source=etOpen\n", false, false},
      {"error page as remote", "<!DOCTYPE html>\n<html>\n", "200\n", "", "last_source=etOpen\n", false, false},
      {"empty local", "200\n", "\n", "", "last_source=etOpen\n", false, false},
      {"no local file", "200\n", "", "", "last_source=etOpen\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.server.serve(kFreeVersionPath, c.served);
    scene.root.writeFile(kUpdaterInfo, c.info);
    if (!c.updaterConf.empty()) {
      scene.setUpdaterConf(c.updaterConf);
    }
    // An empty field removes the version file that the scene installed. The case "\n" is
    // different: there the file exists and its first line is empty. Both have to fail.
    if (c.local.empty()) {
      unlink(scene.root.path(kEtOpenVersionFile).c_str());
    } else {
      scene.root.writeFile(kEtOpenVersionFile, c.local);
    }
    RulesetUpdater updater;
    // Starts as the opposite of the expected value, so the call has to write it in each case. That
    // includes the failing ones, where it must end up false.
    bool newVersion = !c.newVersion;
    std::string remote;
    EXPECT_EQ(updater.getStatus(newVersion, remote), c.ok);
    EXPECT_EQ(newVersion, c.newVersion);
  }
}

TEST(RulesetUpdaterVersion, BadVersionIsLoggedWithBothTexts) {
  Scene scene;
  scene.server.serve(kFreeVersionPath, "");
  LogCapture log;
  RulesetUpdater updater;
  bool newVersion = true;
  std::string remote;
  EXPECT_FALSE(updater.getStatus(newVersion, remote));
  // The first bracket holds the local version installed by the scene and the second the remote
  // one, empty here because an empty file is served.
  EXPECT_TRUE(log.contains("bad version [100][]"));
}

// One updater is used across the change of settings, so the source has to be read again at each
// call. An updater that remembered the source from its first call would return "9000" twice.
TEST(RulesetUpdaterVersion, LocalVersionFileFollowsTheSource) {
  Scene scene;
  scene.root.writeFile(kEtProVersionFile, "9000\n");
  scene.setUpdaterConf("use_code=etPro\ncode=abc\n");
  RulesetUpdater updater;
  std::string version;
  EXPECT_TRUE(updater.getLocalVersion(version));
  EXPECT_EQ(version, "9000");
  scene.setUpdaterConf("use_code=etOpen\n");
  EXPECT_TRUE(updater.getLocalVersion(version));
  EXPECT_EQ(version, kInstalledVersion);
}

// ---- Download and install ------------------------------------------------------------

TEST(RulesetUpdaterRules, InstallsTheDownloadAndRecordsIt) {
  struct Case {
    const char* name;
    std::string updaterConf;
    std::string tarballPath;  // on the server
    std::string versionPath;
    const char* versionFile;
    // The version file of the source that is not in use. It must read the same before and after,
    // because the two sources keep separate version files.
    const char* otherVersionFile;
  };
  const Case cases[] = {
      {"free", "use_code=etOpen\n", kFreeTarballPath, kFreeVersionPath, kEtOpenVersionFile, kEtProVersionFile},
      {"paid", "use_code=etPro\ncode=c0de\n", std::string(kPaidPrefix) + "/c0de/suricata-5.0/etpro.rules.tar.gz",
       std::string(kPaidPrefix) + "/c0de/suricata-5.0/version.txt", kEtProVersionFile, kEtOpenVersionFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.setUpdaterConf(c.updaterConf);
    scene.server.serve(c.tarballPath, servedTarball());
    scene.server.serve(c.versionPath, std::string(kServedVersion) + "\n");
    const std::string otherBefore = scene.root.readFile(c.otherVersionFile);
    RulesetUpdater updater;
    ASSERT_TRUE(updater.updateRules());

    // Exactly two requests, the tarball first and the version second. The table of bad downloads
    // relies on this order: with the server down, the tarball's failure is the one reported.
    EXPECT_EQ(scene.server.requests(), (std::vector<std::string>{c.tarballPath, c.versionPath}));
    const std::vector<std::string> wgets = scene.runsOf(kWget);
    ASSERT_EQ(wgets.size(), 2u);
    // The first run is compared in full. The second is only counted, because its target carries
    // the changing suffix of the temporary version file.
    EXPECT_EQ(wgets[0], wgetRun(scene.server.baseUrl() + c.tarballPath, scene.root.path(kNewRulesTarball)));
    EXPECT_EQ(scene.root.readFile(kOldRulesTarball), servedTarball());
    EXPECT_EQ(scene.root.readFile(c.versionFile), std::string(kServedVersion) + "\n");
    EXPECT_EQ(scene.root.readFile(c.otherVersionFile), otherBefore);
    Json::Value info;
    ASSERT_TRUE(updater.getInfo(info));
    EXPECT_EQ(info["last_updated"].asString(), updater.getTime());
    // The case name decides which source is expected, so renaming "paid" changes this check. The
    // comparison goes through std::string to compare the text and not the pointers.
    EXPECT_EQ(info["last_source"].asString(), c.name == std::string("paid") ? "etPro" : "etOpen");
    EXPECT_TRUE(updateLeftovers(scene.root).empty());
  }
}

TEST(RulesetUpdaterRules, FailedRecordKeepsThePreviousRelease) {
  // Both failures hit the recording of a release whose tarball downloaded and checked well. The
  // updater has to undo its install, so the package tree ends up as before, with the previous
  // tarball, version and info together.
  const std::vector<ArrangedFailure> cases = {
      {"info cannot be written", [](Scene&) { platform::failCall("KLIBCFileSetKeys"); }, "Failed to update info"},
      {"version file cannot be moved",
       [](Scene& s) {
         // Fails just the moves whose source name contains zeb_new_version and hands the others to
         // the real mv. The tarball can thus still be moved, both into place and back again.
         s.root.installProgram(kMv, "case \"$1\" in *zeb_new_version*) exit 1;; esac\nexec /bin/mv \"$@\"");
       },
       "Failed to move version file"},
  };
  expectFailuresKeepPackageTree(cases, &RulesetUpdater::updateRules,
                                [](const Scene& scene, const RulesetUpdater& updater) {
                                  EXPECT_EQ(updater.getError(), kGeneral);
                                  EXPECT_TRUE(updateLeftovers(scene.root).empty());
                                });
}

// A kill between the moves of an install never leaves the router without
// its installed tarball; an install found stopped half-way by an older
// installer (only the tarball kept aside is left) is completed, and the
// kept tarball is never deleted while it is the only one.
TEST(RulesetUpdaterRules, InstallStoppedHalfWayLosesNoTarball) {
  {
    SCOPED_TRACE("killed while the download is moved into place");
    Scene scene;
    // The move of the download kills the updater that asked for it.
    scene.root.installProgram(kMv, "case \"$1\" in *new.rules.tar.gz) kill -9 $PPID; sleep 5; exit 1;; esac\n"
                                   "exec /bin/mv \"$@\"");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RulesetUpdater().updateRules();
      // Leaves without running destructors or gtest's own ending. The child holds a copy of the
      // scene, and destroying it would remove the scratch root that the parent still has to look
      // at.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << scene.root.programLog();
    // The kill falls at the very move that should put the new tarball in place, and the previous
    // one still has to be under its installed name.
    EXPECT_EQ(scene.root.readFile(kOldRulesTarball), previousTarball());

    // The next update installs the release and leaves nothing behind.
    scene.root.installPassThrough(kMv);
    RulesetUpdater updater;
    ASSERT_TRUE(updater.updateRules());
    EXPECT_EQ(scene.root.readFile(kOldRulesTarball), servedTarball());
    // (The killed updater's temporary version file stays where it was.)
    EXPECT_FALSE(scene.root.exists(kNewRulesTarball));
    EXPECT_FALSE(scene.root.exists(kPreviousRulesTarball));
  }
  {
    SCOPED_TRACE("only the kept tarball left, and the next install fails");
    Scene scene;
    // Builds the half-way state by hand: nothing under the installed name, and the previous
    // release under the name used for keeping it aside.
    fs::rename(scene.root.path(kOldRulesTarball), scene.root.path(kPreviousRulesTarball));
    platform::failCall("KLIBCFileSetKeys");  // "updater.info" cannot be written
    RulesetUpdater updater;
    EXPECT_FALSE(updater.updateRules());
    platform::resetFailures();
    // The kept tarball must be back under its installed name although the install failed. Deleting
    // it as a left-over would have cost the router its last tarball.
    EXPECT_EQ(scene.root.readFile(kOldRulesTarball), previousTarball());
    EXPECT_FALSE(scene.root.exists(kPreviousRulesTarball));
  }
  {
    SCOPED_TRACE("only the kept tarball left, and the next install succeeds");
    Scene scene;
    fs::rename(scene.root.path(kOldRulesTarball), scene.root.path(kPreviousRulesTarball));
    RulesetUpdater updater;
    ASSERT_TRUE(updater.updateRules());
    EXPECT_EQ(scene.root.readFile(kOldRulesTarball), servedTarball());
    EXPECT_TRUE(updateLeftovers(scene.root).empty());
  }
}

// wget writes to the download name whatever is there: a link planted at it
// must be replaced, never written through.
TEST(RulesetUpdaterRules, DownloadNeverWritesThroughAPlantedLink) {
  // With an existing target, writing through the link would overwrite the file. With a dangling
  // one it would create the file. Both kinds are tried because a check that follows links sees the
  // second as absent.
  for (const bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "link to a file" : "dangling link");
    Scene scene;
    const std::string victim = scene.root.path("/victim");
    if (targetExists) {
      writeBytes(victim, "precious\n");
    }
    ASSERT_EQ(symlink(victim.c_str(), scene.root.path(kNewRulesTarball).c_str()), 0);
    RulesetUpdater updater;
    ASSERT_TRUE(updater.updateRules());
    EXPECT_EQ(scene.root.readFile(kOldRulesTarball), servedTarball());
    // symlink_status looks at the name itself and does not follow it. The contents alone would not
    // tell whether the link had been moved into place instead of a real file.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(scene.root.path(kOldRulesTarball))));
    if (targetExists) {
      EXPECT_EQ(readBytes(victim), "precious\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
    EXPECT_TRUE(updateLeftovers(scene.root).empty());
  }
}

// Every kind of bad download ends the update with its code before anything
// is replaced: tarball, version, record and engine folder stay as they were.
TEST(RulesetUpdaterUpdate, BadDownloadNeverReplacesTheInstalledRelease) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> arrange;
    Code code;
    const char* logged;
  };
  // Returns an arrangement that builds the tarball when the case runs. The recipe is captured by
  // value, because the parameter is a reference that must not be kept after this call.
  const auto serveTarball = [](const TarballRecipe& recipe) {
    return [recipe](Scene& s) { s.server.serve(kFreeTarballPath, makeRulesetTarball(recipe)); };
  };
  TarballRecipe otherTop;
  otherTop.top = "other";
  TarballRecipe climbing;
  // This name starts with "rules/" and would pass a plain prefix test, yet it resolves to a place
  // beside the folder. The next recipe climbs out from the very start.
  climbing.extraMembers = {"rules/../evil"};
  TarballRecipe leadingDots;
  leadingDots.extraMembers = {"../evil"};
  TarballRecipe link;
  link.edit = [](const std::string& rulesDir) { fs::create_symlink("/etc", rulesDir + "/etc"); };
  // Rule text the engine and the database cannot read, a release that holds
  // no rule file, and a small download that unpacks to a huge member.
  const auto appendToRules = [](const std::string& bytes) {
    // The bytes are captured by value because the edit runs later, and the file is opened in
    // binary mode so that they arrive unchanged. The release's own rules stay, so one bad line
    // among good ones has to be enough for a refusal.
    TarballRecipe recipe;
    recipe.edit = [bytes](const std::string& rulesDir) {
      std::ofstream(rulesDir + "/emerging-scan.rules", std::ios::app | std::ios::binary) << bytes;
    };
    return recipe;
  };
  // The byte e9 is a letter in Latin-1. In UTF-8 it opens a sequence of three bytes, and the quote
  // that follows cannot continue it, so the text is not valid.
  const TarballRecipe latin1 = appendToRules(
      "alert tcp any any -> any any (msg:\"ET TEST caf\xe9\"; classtype:attempted-recon; sid:2999002; rev:1; "
      "metadata:signature_severity Major;)\n");
  // The NUL is added as a std::string of length 1, since inside a plain literal it would end the
  // text there. It is refused with the same message as text that is not UTF-8.
  const TarballRecipe nul = appendToRules("alert tcp any any -> any any (msg:\"ET TEST " + std::string(1, '\0') +
                                          "\"; classtype:attempted-recon; sid:2999003; rev:1;)\n");
  // The walk-arounds of the text check: a rule file with no name before
  // ".rules", and the classification list.
  const TarballRecipe dotRules =
      withFiles({".rules"}, "alert tcp any any -> any any (msg:\"ET TEST " + std::string(1, '\0') +
                                "\"; classtype:attempted-recon; sid:2999005; rev:1; metadata:signature_severity Major;)\n");
  TarballRecipe classificationNul;
  classificationNul.edit = [](const std::string& rulesDir) {
    std::ofstream(rulesDir + "/classification.config", std::ios::app | std::ios::binary)
        << "config classification: odd-class,A" << std::string(1, '\0') << "B,2\n";
  };
  TarballRecipe noRuleFile;
  // Classification and reference lists stay in the release, so the refusal comes from the lack of
  // rule files and not from a missing list.
  noRuleFile.edit = [](const std::string& rulesDir) {
    for (const fs::directory_entry& entry : fs::directory_iterator(rulesDir)) {
      const std::string name = entry.path().filename().string();
      if (name != "classification.config" && name != "reference.config") {
        fs::remove(entry.path());
      }
    }
  };
  TarballRecipe sparse;
  // The member grows to 2 GiB, which is 2147483648 bytes against the limit of 67108864 named in
  // the log line. Nearly all of it is a hole that tar stores in sparse form, so the download stays
  // small and only the unpacked size can give it away.
  sparse.sparse = true;
  sparse.edit = [](const std::string& rulesDir) {
    const std::string huge = rulesDir + "/emerging-huge.rules";
    std::ofstream(huge) << "alert tcp any any -> any any (msg:\"ET TEST huge\"; sid:2999004; rev:1;)\n";
    fs::resize_file(huge, 2ull << 30);
  };
  // A member packed under its absolute name (kept by -P).
  const auto serveAbsoluteMember = [](Scene& s) {
    // A good rules folder is packed together with one file under its absolute path, so the extra
    // member is the single reason to refuse. An ASSERT in a lambda leaves just the lambda: if tar
    // failed, the loop would go on with the scene's good tarball, and the failure would already be
    // on record.
    TempDir staging;
    writeBytes(staging.path() + "/evil", "outside\n");
    fs::copy(sampleRulesetDir(), staging.path() + "/rules", fs::copy_options::recursive);
    const std::string out = staging.path() + "/out.tar.gz";
    ASSERT_EQ(runProgram({"tar", "-P", "-czf", out, "-C", staging.path(), "rules", staging.path() + "/evil"}), 0);
    s.server.serve(kFreeTarballPath, readBytes(out));
  };
  // 2,001 empty rule files beside the release's own.
  std::vector<std::string> emptyFiles;
  for (int i = 0; i < 2001; ++i) {
    emptyFiles.push_back("empty-" + std::to_string(i) + ".rules");
  }
  const TarballRecipe manyFiles = withFiles(emptyFiles, "");
  // A rule whose msg makes it one byte longer than a rule line may be.
  const std::string longHead = "alert tcp any any -> any 80 (msg:\"ET TEST ";
  // Head and tail are 42 and 88 bytes long. For a limit of L the filler is L + 1 - 130 characters,
  // so the rule has L + 1 bytes before its line end. Everything else in it is well formed, which
  // leaves the length as the reason it does not count as a rule line.
  const std::string longTail = "\"; classtype:attempted-recon; sid:2999030; rev:1; metadata:signature_severity Major, x;)";
  const std::string longRule =
      longHead +
      std::string(KIVO::IPS::Utils::RuleParser::kLongestRulesetLine + 1 - longHead.size() - longTail.size(), 'x') +
      longTail + "\n";
  // The code shows how far the update got. A tarball that cannot be fetched leaves kNone, a
  // fetched one that fails its check gives the general code, and a version the server does not
  // deliver gives the server code. The logged text tells apart cases that share a code. The binary
  // version is built with an explicit length because it contains a NUL.
  const Case cases[] = {
      {"server down", [](Scene& s) { s.server.stop(); }, kNone, "Failed to get remote rules"},
      {"tarball missing", [](Scene& s) { s.server.remove(kFreeTarballPath); }, kNone, "Failed to get remote rules"},
      {"tarball server error", [](Scene& s) { s.server.serve(kFreeTarballPath, "oops", 500); }, kNone,
       "Failed to get remote rules"},
      {"disk full while downloading",
       [](Scene& s) { s.root.installProgram(kWget, "ulimit -f 8\nexec /usr/bin/wget \"$@\""); }, kNone,
       "Failed to get remote rules"},
      {"truncated tarball",
       [](Scene& s) { s.server.serve(kFreeTarballPath, servedTarball().substr(0, servedTarball().size() / 2)); },
       kGeneral, "Failed to check downloaded rules"},
      {"not a tarball", [](Scene& s) { s.server.serve(kFreeTarballPath, "<html><body>Welcome</body></html>\n"); },
       kGeneral, "Failed to check downloaded rules"},
      {"empty tarball file", [](Scene& s) { s.server.serve(kFreeTarballPath, ""); }, kGeneral,
       "Failed to check downloaded rules"},
      {"HTML page after the tarball",
       [](Scene& s) { s.server.serve(kFreeTarballPath, servedTarball() + "<html><body>Moved</body></html>\n"); },
       kGeneral, "after the compressed stream"},
      {"rule file named .rules with a NUL", serveTarball(dotRules), kGeneral, "is not UTF-8 text"},
      {"classification list with a NUL", serveTarball(classificationNul), kGeneral, "is not UTF-8 text"},
      {"no rules folder", serveTarball(otherTop), kGeneral, "Failed to check downloaded rules"},
      {"member climbing out of rules", serveTarball(climbing), kGeneral, "outside rules/"},
      {"member above the top", serveTarball(leadingDots), kGeneral, "outside rules/"},
      {"link member", serveTarball(link), kGeneral, "neither file nor folder"},
      {"rule text not UTF-8", serveTarball(latin1), kGeneral, "is not UTF-8 text"},
      {"rule text with a NUL", serveTarball(nul), kGeneral, "is not UTF-8 text"},
      {"rules folder without a rule file", serveTarball(noRuleFile), kGeneral, "holds no rule file"},
      {"huge sparse member", serveTarball(sparse), kGeneral, "more than 67108864"},
      {"absolute member", serveAbsoluteMember, kGeneral, "outside rules/"},
      {"rule file of 0 bytes, no other", serveTarball(onlyRuleFile("")), kGeneral, "holds no rule line"},
      {"rule file of comments, no other", serveTarball(onlyRuleFile(kCommentOnlyRules)), kGeneral,
       "holds no rule line"},
      {"only rule with its sid inside a content", serveTarball(onlyRuleFile(kSidInContentRule)), kGeneral,
       "holds no rule line"},
      {"only rule with rev:x", serveTarball(onlyRuleFile(kRevNotANumberRule)), kGeneral, "holds no rule line"},
      {"only rule longer than the engine loads", serveTarball(onlyRuleFile(longRule)), kGeneral,
       "holds no rule line"},
      {"more members than a release has", serveTarball(manyFiles), kGeneral, "more than 2000 members"},
      {"version missing", [](Scene& s) { s.server.remove(kFreeVersionPath); }, kServerError,
       "Failed to get remote version"},
      {"version server error", [](Scene& s) { s.server.serve(kFreeVersionPath, "oops", 500); }, kServerError,
       "Failed to get remote version"},
      {"garbage version", [](Scene& s) { s.server.serve(kFreeVersionPath, "<!DOCTYPE html>\n<p>moved</p>\n"); },
       kGeneral, "Bad remote version"},
      {"binary version", [](Scene& s) { s.server.serve(kFreeVersionPath, std::string("\x1f\x8b\x08\x00", 4)); },
       kGeneral, "Bad remote version"},
      {"empty version", [](Scene& s) { s.server.serve(kFreeVersionPath, ""); }, kGeneral, "Bad remote version"},
      {"paid source without code", [](Scene& s) { s.setUpdaterConf("use_code=etPro\ncode=\n"); }, kGeneral,
       "code is empty"},
      {"tarball cannot be moved into place",
       [](Scene& s) {
         s.root.installProgram(kMv, "case \"$1\" in *new.rules.tar.gz) exit 1;; esac\nexec /bin/mv \"$@\"");
       },
       kGeneral, "Failed to move updated rules"},
      {"settings unreadable",
       [](Scene& s) {
         // The settings are written before the failure is armed, so the file is there and the
         // refused read is what stops the update.
         s.setUpdaterConf("use_code=etOpen\n");
         platform::failCall("KLIBCFileGetKeys");
       },
       kGeneral, "Failed to get updater config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.arrange(scene);
    // Taken after the arrangement, because some cases write the settings file and that change is
    // not the updater's.
    const auto before = scene.packageTree();
    LogCapture log;
    RulesetUpdater updater;
    EXPECT_FALSE(updater.update());
    EXPECT_EQ(updater.getError(), c.code);
    EXPECT_TRUE(log.contains(c.logged));
    // Besides the line with the cause, update() logs its own. Finding both shows that it stopped
    // in the download half, before any rebuild.
    EXPECT_TRUE(log.contains("Failed to update rules"));
    EXPECT_EQ(scene.packageTree(), before);
    // The update removed the marker at its start and a failed one does not put it back.
    // packageTree() leaves the marker out, so it is checked here.
    EXPECT_FALSE(scene.root.exists(kBuildSignatureDatabaseMarker));
    EXPECT_TRUE(updateLeftovers(scene.root).empty());
    EXPECT_TRUE(platform::recordedCalls("KIVOScheduleSet").empty());
    EXPECT_TRUE(platform::recordedCalls("KIVOSysNotifySendNotificationCustomized").empty());
  }
}

// A member whose name holds a line end would read as two names in a line
// listing: whether in a file or a folder name, short (in the header) or long
// (a long-name or pax record), the release is refused and nothing of it is
// created.
TEST(RulesetUpdaterUpdate, MemberNameWithALineEndIsRefused) {
  const std::string rule =
      "alert tcp any any -> any 80 (msg:\"ET TEST odd name\"; classtype:attempted-recon; sid:2999020; rev:1; "
      "metadata:signature_severity Major;)\n";
  // With "/a", the line end and "b.rules" the name comes to 130 bytes. The name field of a tar
  // header holds 100, so tar has to store it in a separate record, whose form depends on the
  // format chosen below.
  const std::string longFolder(120, 'd');
  // Two formats, two line ends and three names make twelve releases. The names put the line end in
  // a file name, in a folder name and in a name too long for the header.
  for (const char* format : {"--format=gnu", "--format=pax"}) {
    for (const char* end : {"\n", "\r"}) {
      for (const std::string& name : {"a" + std::string(end) + "b.rules", "x" + std::string(end) + "y/z.rules",
                                      longFolder + "/a" + std::string(end) + "b.rules"}) {
        // The trace spells out LF or CR, since the character inside the name would just break the
        // line of the message.
        SCOPED_TRACE(std::string(format) + " " + (end[0] == '\n' ? "LF " : "CR ") + name);
        TarballRecipe recipe = withFiles({name}, rule);
        recipe.tarOptions = {format};
        Scene scene;
        scene.server.serve(kFreeTarballPath, makeRulesetTarball(recipe));
        const auto before = scene.packageTree();
        LogCapture log;
        RulesetUpdater updater;
        EXPECT_FALSE(updater.update());
        EXPECT_EQ(updater.getError(), kGeneral);
        EXPECT_TRUE(log.contains("line end"));
        EXPECT_TRUE(log.contains("Failed to check downloaded rules"));
        EXPECT_EQ(scene.packageTree(), before);
        EXPECT_TRUE(updateLeftovers(scene.root).empty());
      }
    }
  }
}

// Before the backup exists nothing is downloaded; the engine folder stays.
TEST(RulesetUpdaterUpdate, EarlyFailureDownloadsNothing) {
  const std::vector<ArrangedFailure> cases = {
      {"marker cannot be removed", [](Scene& s) { s.root.installProgram(kRm, "exit 1"); }, "Failed to rm -rf"},
      {"backup cannot be made", [](Scene& s) { s.root.installProgram(kCp, "exit 1"); },
       "Failed to backup all signature"},
  };
  expectFailuresKeepPackageTree(cases, &RulesetUpdater::update, [](const Scene& scene, const RulesetUpdater&) {
    EXPECT_TRUE(scene.server.requests().empty());
  });
}

// An update first removes the staging folders that killed unpackings (of
// an update or a reset) left, each up to a release in size; a folder that
// another process is unpacking into at that moment stays.
TEST(RulesetUpdaterUpdate, LeftoverStagingFoldersGoButOnesInUseStay) {
  Scene scene;
  const std::string left = scene.root.path(kRulesDir) + "/.extract.Killed";
  scene.root.writeFile(std::string(kRulesDir) + "/.extract.Killed/rules/emerging-dos.rules",
                       "alert udp any any -> any 123 (sid:2017918; rev:2;)\n");
  // Another process unpacks the installed release and waits.
  int ready[2];
  // Two pipes order the processes. Through `ready` the child sends the path of its staging folder,
  // and `release` keeps it alive until the parent closes the writing end.
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // Empties the stdio buffers before the fork, so that pending output is not held, and perhaps
  // printed, by both processes.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The child has to give up its own copy of the writing end of `release`. While it held that
    // copy, its read below would not see the end of the pipe and it would wait forever.
    close(ready[0]);
    close(release[1]);
    KIVO::IPS::Utils::UnpackedRuleset unpacking;
    // A failed unpacking sends nothing, which the parent notices as an empty path.
    const std::string staging = unpacking.unpack(scene.root.path(kOldRulesTarball)) ? unpacking.staging() : "";
    (void)!write(ready[1], staging.c_str(), staging.size());
    close(ready[1]);
    char ignored;
    (void)!read(release[0], &ignored, 1);  // returns when the parent closes its end
    _exit(0);  // as if killed: the staging folder stays
  }
  // For the same reason the parent closes its copy of the writing end of `ready`: the loop below
  // runs until the last writer has closed.
  close(ready[1]);
  close(release[0]);
  std::string inUse;
  char buffer[512];
  for (ssize_t got; (got = read(ready[0], buffer, sizeof(buffer))) > 0;) {
    inUse.append(buffer, static_cast<size_t>(got));
  }
  close(ready[0]);
  ASSERT_FALSE(inUse.empty());
  ASSERT_TRUE(std::filesystem::exists(inUse + "/rules"));

  scene.root.installProgram(kCp, "exit 1");  // the update stops at its backup
  RulesetUpdater updater;
  EXPECT_FALSE(updater.update());
  // The clean-up comes before the backup, so it has taken place although the update failed there.
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(inUse + "/rules"));

  // Once its process is gone, the folder is a left-over too.
  close(release[1]);
  int status = 0;
  // The child must have ended before the next clean-up, or its folder could still count as in use
  // and stay.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  KIVO::IPS::Utils::removeLeftoverStagingFolders();
  EXPECT_FALSE(std::filesystem::exists(inUse));
}

// A stale backup that cannot be removed fails the update before anything
// is downloaded: a copy into it would nest the engine folder inside it, and
// a later restore would install that stale tree.
TEST(RulesetUpdaterUpdate, StaleBackupThatCannotBeRemovedFailsTheUpdate) {
  // The second case returns success without removing anything. The exit status of rm is therefore
  // not enough, and the updater has to see for itself that the backup folder is gone.
  const struct {
    const char* name;
    const char* rm;  // stand-in for rm on the backup
  } cases[] = {
      {"rm fails", "exit 1"},
      {"rm reports success and leaves it", "exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.root.writeFile(std::string(kRulesTopDirBackup) + "/signatures/attempted-dos", "stale\n");
    // rm gets its option first and the path second, hence "$2". Other removals go to the real rm,
    // so the marker still goes and the update gets as far as its backup.
    scene.root.installProgram(kRm, std::string("case \"$2\" in *suricata.bak) ") + c.rm +
                                       ";; esac\nexec /bin/rm \"$@\"");
    const auto before = scene.packageTree();
    LogCapture log;
    RulesetUpdater updater;
    EXPECT_FALSE(updater.update());
    EXPECT_EQ(updater.getError(), kGeneral);
    EXPECT_TRUE(log.contains("Failed to backup all signature"));
    EXPECT_EQ(scene.packageTree(), before);
    // Copying a folder into one that already exists puts it inside. This is the path where such a
    // nested copy would appear.
    EXPECT_FALSE(scene.root.exists(std::string(kRulesTopDirBackup) + "/suricata"));
    EXPECT_TRUE(scene.server.requests().empty());
  }
}

// The restore swaps folders by renames: the live folder stays whole until
// the backup has taken its place, and comes back when it cannot.
TEST(RulesetUpdaterUpdate, RestoreSwapsTheBackupInAndKeepsTheLiveFolderUntilThen) {
  {
    SCOPED_TRACE("backup cannot be moved in");
    Scene scene;
    RulesetUpdater updater;
    ASSERT_TRUE(updater.backupAllSignature());
    // Changes the live folder after the backup, so that the two differ and the comparison below
    // can tell which one is in place.
    scene.root.writeFile(std::string(kSignatureDir) + "/attempted-dos", "rebuilt\n");
    const auto live = snapshotTree(scene.root.path(kRulesTopDir));
    scene.root.installProgram(kMv, "case \"$2\" in *suricata.bak) exit 1;; esac\nexec /bin/mv \"$@\"");
    LogCapture log;
    EXPECT_FALSE(updater.restoreAllSignature());
    EXPECT_TRUE(log.contains("Failed to restore"));
    // The live folder must be back in full, including the text written after the backup. The
    // backup also stays, so the older state is not lost by the failed restore.
    EXPECT_EQ(snapshotTree(scene.root.path(kRulesTopDir)), live);
    EXPECT_TRUE(scene.root.exists(kRulesTopDirBackup));
  }
  {
    SCOPED_TRACE("backup moved in over a stale set-aside folder");
    Scene scene;
    const auto original = snapshotTree(scene.root.path(kRulesTopDir));
    RulesetUpdater updater;
    ASSERT_TRUE(updater.backupAllSignature());
    scene.root.writeFile(std::string(kSignatureDir) + "/attempted-dos", "rebuilt\n");
    // A folder that an earlier restore left under the set-aside name. It must not get in the way
    // of setting the live folder aside, and it must be gone afterwards.
    scene.root.writeFile(std::string(kRulesTopDirFailed) + "/stale", "stale\n");
    ASSERT_TRUE(updater.restoreAllSignature());
    EXPECT_EQ(snapshotTree(scene.root.path(kRulesTopDir)), original);
    EXPECT_FALSE(scene.root.exists(kRulesTopDirBackup));
    EXPECT_FALSE(scene.root.exists(kRulesTopDirFailed));
  }
}

// ---- Schedule -------------------------------------------------------------------------

std::vector<std::string> scheduleRecord(int mask, int hour, int minute) {
  // The arguments in the order the schedule call records them. Mask, hour, minute and command vary
  // with the settings or the class, while "0" and "23" are fixed.
  return {std::to_string(mask), std::to_string(hour), "0", "23", std::to_string(minute),
          RulesetUpdater::kScheduleCommand};
}

TEST(RulesetUpdaterSchedule, EntryHoldsMaskTimeAndCommand) {
  struct Case {
    const char* name;
    // Held as a JSON value because the weekday may arrive as a text or as a number.
    Json::Value weekday;
    int hour;
    int minute;
    bool ok;
    int mask;  // -1: no call
    Code code;
  };
  // Each day sets the bit of its number: 1,3,5 gives 2 + 8 + 32 = 42, and all seven days give 127.
  // The number 135 is read digit by digit and gives 42 too. A bad weekday fails before the service
  // is called and leaves kNone. Hour and minute are passed on unchecked, so the refused call is
  // still recorded, with mask 2 for day 1, and the code is the general one.
  const Case cases[] = {
      {"odd days", "1,3,5", 3, 15, true, 42, kNone},
      {"every day", "0,1,2,3,4,5,6", 23, 59, true, 127, kNone},
      {"digits as a number", 135, 3, 15, true, 42, kNone},
      {"empty weekday still installs", "", 0, 0, true, 0, kNone},
      {"semicolon", "1;3", 3, 15, false, -1, kNone},
      {"day seven", "7", 3, 15, false, -1, kNone},
      {"hour out of range is refused by the service", "1", 24, 0, false, 2, kGeneral},
      {"minute out of range is refused by the service", "1", 1, 60, false, 2, kGeneral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    platform::clearRecordedCalls();
    Json::Value value;
    value["weekday"] = c.weekday;
    value["hour"] = c.hour;
    value["minute"] = c.minute;
    RulesetUpdater updater;
    EXPECT_EQ(updater.setScheduler(value), c.ok);
    EXPECT_EQ(updater.getError(), c.code);
    const auto calls = platform::recordedCalls("KIVOScheduleSet");
    if (c.mask < 0) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, scheduleRecord(c.mask, c.hour, c.minute));
  }
}

TEST(RulesetUpdaterSchedule, SemicolonIsLogged) {
  ScratchRoot root;
  LogCapture log;
  Json::Value value;
  value["weekday"] = "1;3";
  RulesetUpdater updater;
  EXPECT_FALSE(updater.setScheduler(value));
  EXPECT_TRUE(log.contains("Failed to parse weekday [;]"));
}

// The weekday is valid here, so the failure comes from the service call. Setting and removing have
// to report it with the same code.
TEST(RulesetUpdaterSchedule, ServiceFailureGivesGeneralCode) {
  ScratchRoot root;
  for (const char* function : {"KIVOScheduleSet", "KIVOScheduleRemove"}) {
    SCOPED_TRACE(function);
    platform::failCall(function);
    RulesetUpdater updater;
    Json::Value value;
    value["weekday"] = "1";
    const bool ok = std::string(function) == "KIVOScheduleSet" ? updater.setScheduler(value) : updater.removeScheduler();
    EXPECT_FALSE(ok);
    EXPECT_EQ(updater.getError(), kGeneral);
    platform::resetFailures();
  }
}

// applyConfig() stores the settings and then brings the schedule in line with auto_update: on sets
// the entry, off removes it. Days 0 and 6 give 1 + 64 = 65 as the mask.
TEST(RulesetUpdaterSchedule, ApplyConfigWritesSettingsThenSetsOrRemovesEntry) {
  ScratchRoot root;
  platform::clearRecordedCalls();
  RulesetUpdater updater;
  Json::Value on;
  on["use_code"] = "etOpen";
  on["auto_update"] = true;
  on["weekday"] = "0,6";
  on["hour"] = 4;
  on["minute"] = 30;
  ASSERT_TRUE(updater.applyConfig(on));
  Json::Value stored;
  ASSERT_TRUE(updater.getConfig(stored));
  EXPECT_TRUE(stored["auto_update"].asBool());
  EXPECT_EQ(stored["weekday"].asString(), "0,6");
  EXPECT_EQ(stored["hour"].asInt(), 4);
  auto sets = platform::recordedCalls("KIVOScheduleSet");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].args, scheduleRecord(65, 4, 30));

  Json::Value off = on;
  off["auto_update"] = false;
  ASSERT_TRUE(updater.applyConfig(off));
  const auto removes = platform::recordedCalls("KIVOScheduleRemove");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].args, std::vector<std::string>{RulesetUpdater::kScheduleCommand});
  // The recorded calls were not cleared in between, so the one call counted here is that of the
  // first applyConfig(). Switching off must not set the entry again.
  EXPECT_EQ(platform::recordedCalls("KIVOScheduleSet").size(), 1u);
}

// applyConfig() is stricter than setScheduler(): it refuses an hour of 24 itself with the
// invalid-parameter code instead of leaving that to the service. It checks before it writes, so
// the file stays the same to the byte and the schedule is not touched.
TEST(RulesetUpdaterSchedule, ApplyConfigRefusesBadSettingsBeforeWriting) {
  struct Case {
    const char* name;
    const char* key;
    Json::Value value;
  };
  const Case cases[] = {
      {"weekday", "weekday", "1;3"},
      {"hour above range", "hour", 24},
      {"hour as text", "hour", "4"},
      {"negative minute", "minute", -1},
      {"code with a path", "code", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    root.writeFile(kUpdaterConf, "use_code=etOpen\nauto_update=no\n");
    platform::clearRecordedCalls();
    Json::Value value;
    value["auto_update"] = true;
    value["weekday"] = "1";
    value["hour"] = 4;
    // Replaces or adds one key among settings that are otherwise good, so the refusal can be put
    // down to that key. An hour given as the text "4" is refused even though its number would be
    // in range.
    value[c.key] = c.value;
    RulesetUpdater updater;
    EXPECT_FALSE(updater.applyConfig(value));
    EXPECT_EQ(updater.getError(), kInvalid);
    EXPECT_EQ(root.readFile(kUpdaterConf), "use_code=etOpen\nauto_update=no\n");
    EXPECT_TRUE(platform::recordedCalls("KIVOScheduleSet").empty());
    EXPECT_TRUE(platform::recordedCalls("KIVOScheduleRemove").empty());
  }
}

// The settings are valid but cannot be written. The error arises in the settings code, and the
// updater has to hand it on through its own getError().
TEST(RulesetUpdaterSchedule, ApplyConfigTakesOverSettingsCode) {
  ScratchRoot root;
  platform::failCall("KLIBCFileSetKeys");
  RulesetUpdater updater;
  Json::Value value;
  value["use_code"] = "etOpen";
  EXPECT_FALSE(updater.applyConfig(value));
  EXPECT_EQ(updater.getError(), kGeneral);
  platform::resetFailures();
}

// ---- Database size setting ---------------------------------------------------------------

TEST(RulesetUpdaterDbSize, SizeNamesRoundTrip) {
  struct Case {
    const char* written;
    const char* stored;
    const char* readBack;
  };
  // The file stores a number and the callers use names: 1024 stands for db_size_1gb. A name that
  // is not known, or an empty one, is no error but is stored as 500, so it reads back as
  // db_size_500mb.
  const Case cases[] = {
      {"db_size_500mb", "500", "db_size_500mb"},
      {"db_size_1gb", "1024", "db_size_1gb"},
      {"db_size_2gb", "2048", "db_size_2gb"},
      {"db_size_4gb", "500", "db_size_500mb"},
      {"", "500", "db_size_500mb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    ScratchRoot root;
    RulesetUpdater updater;
    ASSERT_TRUE(updater.setDbSizeToFile(c.written));
    EXPECT_EQ(root.readFile(kDbSizeConf), std::string("db_size=") + c.stored + "\n");
    std::string size;
    ASSERT_TRUE(updater.getDbSizeFromFile(size));
    EXPECT_EQ(size, c.readBack);
  }
}

TEST(RulesetUpdaterDbSize, StoredValuesReadByPrefix) {
  struct Case {
    const char* stored;
    const char* size;
  };
  // The stored text is matched by its beginning, so "10240" counts as 1024 and "2048 MB" as 2048.
  // A text that matches none of the sizes, such as "big" or an empty one, gives the 500 MB
  // default.
  const Case cases[] = {
      {"5000", "db_size_500mb"}, {"10240", "db_size_1gb"}, {"2048 MB", "db_size_2gb"}, {"", "db_size_500mb"},
      {"big", "db_size_500mb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ScratchRoot root;
    root.writeFile(kDbSizeConf, std::string("db_size=") + c.stored + "\n");
    RulesetUpdater updater;
    std::string size;
    ASSERT_TRUE(updater.getDbSizeFromFile(size));
    EXPECT_EQ(size, c.size);
  }
}

// Reading has a side effect: without a file the getter writes one with the default and then
// answers from it.
TEST(RulesetUpdaterDbSize, MissingFileIsCreatedWithDefault) {
  ScratchRoot root;
  LogCapture log;
  RulesetUpdater updater;
  std::string size;
  ASSERT_TRUE(updater.getDbSizeFromFile(size));
  EXPECT_EQ(size, "db_size_500mb");
  EXPECT_EQ(root.readFile(kDbSizeConf), "db_size=500\n");
  EXPECT_TRUE(log.contains("then create conf automatically"));
}

// Three ways a write can fail. A refused key write makes the setter return false with kNone, while
// the getter, which fails to create its missing file, reports the general code. The third case
// fails earlier, at touch.
TEST(RulesetUpdaterDbSize, WriteFailures) {
  {
    ScratchRoot root;
    platform::failCall("KLIBCFileSetKeyValue");
    LogCapture log;
    RulesetUpdater updater;
    EXPECT_FALSE(updater.setDbSizeToFile("db_size_1gb"));
    EXPECT_EQ(updater.getError(), kNone);
    // The text stops before the closing bracket, so what follows the start of the code in that
    // line is left open.
    EXPECT_TRUE(log.contains("KLIBCFileSetKeyValue Failed, szKey=[db_size][0x7F00"));
    platform::resetFailures();
  }
  {
    ScratchRoot root;
    platform::failCall("KLIBCFileSetKeyValue");
    RulesetUpdater updater;
    std::string size;
    EXPECT_FALSE(updater.getDbSizeFromFile(size));
    EXPECT_EQ(updater.getError(), kGeneral);
    platform::resetFailures();
  }
  {
    ScratchRoot root;
    // The file exists beforehand, which shows that touch is run even then and that its failure
    // ends the call before the old size is overwritten.
    root.writeFile(kDbSizeConf, "db_size=2048\n");
    root.installProgram(kTouch, "exit 1");
    RulesetUpdater updater;
    EXPECT_FALSE(updater.setDbSizeToFile("db_size_1gb"));
    EXPECT_EQ(updater.getError(), kGeneral);
    EXPECT_EQ(root.readFile(kDbSizeConf), "db_size=2048\n");
  }
}

}  // namespace
}  // namespace kivozeb::test
