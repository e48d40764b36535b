#ifndef KIVOZEB_TESTS_WEBAPI_WEBAPI_FIXTURE_H
#define KIVOZEB_TESTS_WEBAPI_WEBAPI_FIXTURE_H

// Set-up of the end-to-end tests of the signature plug-in: the sample
// ruleset converted and loaded (SignatureWorld), the engine configuration
// template and the shipped per-classtype settings in place, requests run
// through the host program, and snapshots of everything a write may change
// (rule files, settings, engine configuration, database rows).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sensor/engine_config_fixture.h"
#include "tests/support/database.h"
#include "tests/support/signature_world.h"
#include "tests/support/upstart_jobs.h"
#include "tests/webapi/host_run.h"
#include "utils/paths.h"

namespace kivozeb::test {

/// Everything a write may change: every file of the package tree and of the
/// database folder (content and inode, since rewrites move a new file into
/// place) and the rows of the signature and policy tables.
struct Snapshot {
  std::map<std::string, std::pair<std::string, ino_t>> files;
  std::map<std::string, std::string> tables;

  /// What differs from `other`, one name per line ("" when nothing does).
  std::string differences(const Snapshot& other) const {
    std::ostringstream text;
    std::set<std::string> names;
    for (const auto& entry : files) names.insert(entry.first);
    for (const auto& entry : other.files) names.insert(entry.first);
    for (const std::string& name : names) {
      const auto a = files.find(name);
      const auto b = other.files.find(name);
      if (a == files.end() || b == other.files.end() || a->second != b->second) {
        text << "file " << name << "\n";
      }
    }
    for (const auto& [table, rows] : tables) {
      const auto found = other.tables.find(table);
      if (found == other.tables.end() || found->second != rows) {
        text << "table " << table << "\n";
      }
    }
    return text.str();
  }
};

inline Snapshot takeSnapshot(const ScratchRoot& root) {
  Snapshot snapshot;
  for (const char* top : {"/var/packages/Ormsgard", "/var/db/kivozeb-database"}) {
    const std::string base = root.path(top);
    if (!std::filesystem::exists(base)) {
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      struct stat info {};
      stat(entry.path().c_str(), &info);
      snapshot.files[entry.path().string()] = {readWhole(entry.path().string()), info.st_ino};
    }
  }
  for (const char* table :
       {"sig_class", "signature", "modified_signature", "policy_class", "policy_signature", "policy_filter"}) {
    snapshot.tables[table] = queryValue(std::string("SELECT coalesce(string_agg(t::text, E'\\n' ORDER BY t::text), '') "
                                                    "FROM ") +
                                        table + " t");
  }
  return snapshot;
}

/// Holds the update lock from another process until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(release_[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      const char held = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &held, 1);
      char ignored;
      (void)!read(release_[0], &ignored, 1);  // returns when the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char held = 'n';
    (void)!read(ready[0], &held, 1);
    close(ready[0]);
    EXPECT_EQ(held, 'y') << "the helper process could not take the lock";
  }
  ~LockHolder() { release(); }
  void release() {
    if (child_ <= 0) {
      return;
    }
    close(release_[1]);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_[2] = {-1, -1};
};

/// True when this process can take the lock at `path` at once (and then
/// releases it).
inline bool lockIsFree(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    return false;
  }
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

inline Json::Value parseJsonText(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << ": " << errors;
  return value;
}

class SignatureWebApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kPolicyApi = "KIVO.ZEB.Signature.Policy";
  static constexpr const char* kRestartLine = "Engine restart requested";

  void SetUp() override {
    installShippedTemplate(world.root());
    world.root().writeFile(KIVO::IPS::Paths::kSignatureConf, readWhole(sourceDir() + "/signature/signature.conf"));
    // The engine is off unless a test turns it on with its stand-ins: a
    // restart of an enabled sensor programs the firewall.
    world.root().writeFile(KIVO::IPS::Paths::kSensorConf, "enable_sensor=no\n");
    // The classtype with the most active rules, and another one.
    const std::map<std::string, std::vector<int>> active = world.activeSids();
    for (const auto& [name, sids] : active) {
      if (sids.size() > classSids.size()) {
        classtype = name;
        classSids = sids;
      }
    }
    for (const auto& [name, sids] : active) {
      if (name != classtype && !sids.empty() && name != "misc-activity" && name != "policy-violation") {
        otherClass = name;
        otherSid = sids.front();
        break;
      }
    }
    ASSERT_GE(classSids.size(), 4u);
    ASSERT_FALSE(otherClass.empty());
  }

  /// Turns the sensor on, with the job-control stand-in and recording
  /// scripts in place of iptables and the ipset program, so that a restart
  /// runs whole inside the scratch root. Returns the environment the host
  /// program needs for it.
  std::map<std::string, std::string> enableSensorWithStandIns() {
    ScratchRoot& root = world.root();
    root.writeFile(KIVO::IPS::Paths::kSensorConf, "enable_sensor=yes\n");
    std::filesystem::copy_file(sampleRulesetDir() + "/reference.config", root.path(KIVO::IPS::Paths::kReferenceConfig),
                               std::filesystem::copy_options::overwrite_existing);
    installUpstart(root);
    root.installPassThrough("/bin/touch");
    root.installPassThrough("/bin/rm");
    root.installProgram(KIVO::IPS::Paths::kIptables, "case \"$1\" in -C) exit 1;; esac\nexit 0");
    root.installProgram("/usr/sbin/ipset", "case \"$1\" in list) exit 1;; esac\nexit 0");
    return {};
  }

  /// One request of the policy API.
  HostRun policyValue(const std::string& method, const Json::Value& params, int version = 1,
                      const std::map<std::string, std::string>& env = {}) {
    return callSignatureApi(kPolicyApi, version, method, params, env);
  }
  /// The same with the parameters as JSON text.
  HostRun policy(const std::string& method, const std::string& params, int version = 1,
                 const std::map<std::string, std::string>& env = {}) {
    return policyValue(method, parseJsonText(params), version, env);
  }

  /// The request's answer must be a success; returns its data.
  static Json::Value succeeded(const HostRun& run) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.success()) << run.out << run.err;
    return run.data();
  }

  /// The policy list through the plug-in.
  Json::Value listedPolicies() {
    return succeeded(callSignatureApi(kPolicyApi, 1, "list"))["list"];
  }

  /// Number of times `fragment` occurs in `text`.
  static size_t occurrences(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string lockPath() { return world.root().path(KIVO::IPS::Paths::kUpdateLock); }
  std::string sid(size_t i) const { return std::to_string(classSids.at(i)); }

  SignatureWorld world;
  std::string classtype;
  std::vector<int> classSids;
  std::string otherClass;
  int otherSid = 0;
};

}  // namespace kivozeb::test

#endif
