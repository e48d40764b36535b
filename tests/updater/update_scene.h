#ifndef KIVOZEB_TESTS_UPDATER_UPDATE_SCENE_H
#define KIVOZEB_TESTS_UPDATER_UPDATE_SCENE_H

// Shared set-up of the ruleset updater tests: ruleset tarballs built from
// the committed sample ruleset in the vendor's layout, a scratch root whose
// wget is the machine's own, a loopback server standing in for the
// vendor's, and a snapshot of the package tree to show that a failed update
// changed nothing.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "signature/signature_manager.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "tests/updater/http_server.h"
#include "utils/paths.h"

extern char** environ;

namespace kivozeb::test {

namespace fs = std::filesystem;

inline constexpr char kFreeTarballPath[] = "/open/suricata-5.0/emerging.rules.tar.gz";
inline constexpr char kFreeVersionPath[] = "/open/suricata-5.0/version.txt";
// The paid server's base address is the test server's address plus this.
inline constexpr char kPaidPrefix[] = "/pro";
inline constexpr char kInstalledVersion[] = "100";
inline constexpr char kServedVersion[] = "200";
inline constexpr char kPreviousInfo[] = "last_updated=2026/01/01\nlast_source=etOpen\n";

/// Runs a program of the machine (searched in PATH) with its arguments;
/// its exit status, -1 when it did not run or exit normally.
inline int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

/// A folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kivozeb-tarball-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// How a test tarball is made from the sample ruleset.
struct TarballRecipe {
  /// Changes the copied ruleset folder before it is packed.
  std::function<void(const std::string& rulesDir)> edit;
  /// The top folder's name.
  std::string top = "rules";
  /// Further members, as tar is told them from the folder that holds the
  /// top folder (the file "evil" lies there and in its parent); names are
  /// kept as given, ".." and leading "/" included.
  std::vector<std::string> extraMembers;
  /// Packs files with holes as holes (tar -S), so that a huge sparse file
  /// gives a small tarball.
  bool sparse = false;
  /// Further options of tar, e.g. "--format=pax".
  std::vector<std::string> tarOptions;
};

/// A gzip-compressed tarball of the sample ruleset, as the vendor lays it
/// out (one top folder "rules/").
inline std::string makeRulesetTarball(const TarballRecipe& recipe = {}) {
  TempDir staging;
  const std::string packDir = staging.path() + "/pack";
  const std::string top = packDir + "/" + recipe.top;
  fs::create_directories(packDir);
  fs::copy(sampleRulesetDir(), top, fs::copy_options::recursive);
  if (recipe.edit) {
    recipe.edit(top);
  }
  // Reachable as "evil" and as "../evil" from the folder tar packs in.
  writeBytes(packDir + "/evil", "written outside the ruleset\n");
  writeBytes(staging.path() + "/evil", "written outside the ruleset\n");
  const std::string out = staging.path() + "/out.tar.gz";
  std::vector<std::string> args{"tar", recipe.sparse ? "-PS" : "-P"};
  args.insert(args.end(), recipe.tarOptions.begin(), recipe.tarOptions.end());
  args.insert(args.end(), {"-czf", out, "-C", packDir, recipe.top});
  args.insert(args.end(), recipe.extraMembers.begin(), recipe.extraMembers.end());
  if (runProgram(args) != 0) {
    throw std::runtime_error("cannot pack the test tarball");
  }
  return readBytes(out);
}

/// A recipe that adds `files` (paths below the ruleset folder, folders made
/// as needed) holding `text`.
inline TarballRecipe withFiles(const std::vector<std::string>& files, const std::string& text) {
  TarballRecipe recipe;
  recipe.edit = [files, text](const std::string& rulesDir) {
    for (const std::string& file : files) {
      fs::create_directories(fs::path(rulesDir + "/" + file).parent_path());
      writeBytes(rulesDir + "/" + file, text);
    }
  };
  return recipe;
}

/// A recipe whose only rule file holds `text`: the two configuration files
/// and "x.rules".
inline TarballRecipe onlyRuleFile(const std::string& text) {
  TarballRecipe recipe;
  recipe.edit = [text](const std::string& rulesDir) {
    for (const fs::directory_entry& entry : fs::directory_iterator(rulesDir)) {
      const std::string name = entry.path().filename().string();
      if (name != "classification.config" && name != "reference.config") {
        fs::remove_all(entry.path());
      }
    }
    writeBytes(rulesDir + "/x.rules", text);
  };
  return recipe;
}

/// Text of a rule file that holds no rule the conversion reads: comments,
/// blank lines and a rule commented out.
inline constexpr char kCommentOnlyRules[] =
    "# Emerging Threats\n#\n\n"
    "#alert tcp $EXTERNAL_NET any -> $HOME_NET 22 (msg:\"ET TEST commented\"; classtype:attempted-recon; "
    "sid:2999010; rev:1; metadata:signature_severity Major, updated_at 2026_01_01;)\n";

/// Rules the pattern takes but the conversion does not: the sid only inside
/// a content, and a rev that is no number.
inline constexpr char kSidInContentRule[] =
    "alert tcp $EXTERNAL_NET any -> $HOME_NET 22 (msg:\"ET TEST sid in content\"; content:\"sid:2999011;\"; "
    "classtype:attempted-recon; rev:1; metadata:signature_severity Major, updated_at 2026_01_01;)\n";
inline constexpr char kRevNotANumberRule[] =
    "alert tcp $EXTERNAL_NET any -> $HOME_NET 22 (msg:\"ET TEST rev x\"; classtype:attempted-recon; "
    "sid:2999012; rev:x; metadata:signature_severity Major, updated_at 2026_01_01;)\n";

/// The next release of the sample ruleset: sid 2100465 has a new revision
/// and message, and a new rule (sid 2999001) joins attempted-recon.
inline constexpr int kRevisedSid = 2100465;
inline constexpr int kNewSid = 2999001;
inline constexpr char kPreviousMsg[] = "GPL SCAN ISS Pinger";
inline constexpr char kRevisedMsg[] = "GPL SCAN ISS Pinger Revised";
/// An inbound rule of the sample ruleset, and one it ships disabled.
inline constexpr int kInboundSid = 2008598;
inline constexpr int kDisabledSid = 2100474;

/// The user's policies an update must carry over: the revised rule
/// dropped, the disabled one kept disabled, and filters of the revised and
/// the inbound rule by source, by destination and by both.
inline void storeUpdatePolicies(KIVO::IPS::Signature::SignatureManager& manager) {
  const struct {
    int sid;
    const char* action;
    const char* comment;
  } signaturePolicies[] = {{kRevisedSid, "drop", "revised upstream"}, {kDisabledSid, "disabled", ""}};
  for (const auto& p : signaturePolicies) {
    KIVO::IPS::Signature::SignaturePolicy policy;
    policy.sid = p.sid;
    policy.action = p.action;
    policy.comment = p.comment;
    manager.addSignaturePolicy(policy);
  }
  const struct {
    int sid;
    const char* src;
    const char* dst;
    const char* action;
  } filterPolicies[] = {
      {kRevisedSid, "203.0.113.1", "192.168.1.20", "alert"},
      {kInboundSid, "198.51.100.10", "", "drop"},
      {kInboundSid, "", "192.168.1.30", "disabled"},
  };
  for (const auto& f : filterPolicies) {
    KIVO::IPS::Signature::FilterPolicy policy;
    policy.sid = f.sid;
    policy.ip_src = f.src;
    policy.ip_dst = f.dst;
    policy.action = f.action;
    manager.addFilterPolicy(policy);
  }
}

/// Makes the ruleset folder `rulesDir` (a copy of the sample ruleset, or of
/// a part of it that holds attempted-recon) the next release.
inline void reviseRuleset(const std::string& rulesDir) {
  const std::string file = rulesDir + "/emerging-scan.rules";
  std::string text = readBytes(file);
  const std::string oldMsg = std::string("msg:\"") + kPreviousMsg + "\";";
  const std::string oldRev = "sid:2100465; rev:4;";
  const size_t at = text.find(oldMsg);
  const size_t rev = text.find(oldRev);
  if (at == std::string::npos || rev == std::string::npos) {
    throw std::runtime_error("sample ruleset changed: sid 2100465 not found");
  }
  text.replace(rev, oldRev.size(), "sid:2100465; rev:5;");
  text.replace(at, oldMsg.size(), std::string("msg:\"") + kRevisedMsg + "\";");
  if (!text.empty() && text.back() != '\n') {
    text += '\n';
  }
  text +=
      "alert tcp $EXTERNAL_NET any -> $HOME_NET 8291 (msg:\"ET SCAN Router Admin Port Probe\"; "
      "flags:S; classtype:attempted-recon; sid:2999001; rev:1; "
      "metadata:created_at 2026_01_01, signature_severity Major, updated_at 2026_01_01;)\n";
  writeBytes(file, text);
}

inline std::string nextReleaseTarball() {
  TarballRecipe recipe;
  recipe.edit = reviseRuleset;
  return makeRulesetTarball(recipe);
}

/// The previous release as installed (made once per test program).
inline const std::string& previousTarball() {
  static const std::string bytes = makeRulesetTarball();
  return bytes;
}

/// The next release as served (made once per test program).
inline const std::string& servedTarball() {
  static const std::string bytes = nextReleaseTarball();
  return bytes;
}

/// Short text as it is, longer content as its size and hash, so that a
/// difference stays readable in a failure message.
inline std::string digest(const std::string& content) {
  if (content.size() <= 200) {
    return content;
  }
  return "<" + std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content)) +
         ">";
}

/// Every entry below `dir`: relative path to its content (digest()), "<dir>" for a
/// folder, "-> target" for a link. Paths in `skip` (relative) are left out.
inline std::map<std::string, std::string> snapshotTree(const std::string& dir,
                                                       const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(dir)) {
    return entries;
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = fs::relative(entry.path(), dir).string();
    bool skipped = false;
    for (const std::string& s : skip) {
      skipped = skipped || relative == s;
    }
    if (skipped) {
      continue;
    }
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      entries[relative] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(status)) {
      entries[relative] = "<dir>";
    } else {
      entries[relative] = digest(readBytes(entry.path().string()));
    }
  }
  return entries;
}

/// Names in the scratch root's /var/run that a version download left.
inline std::vector<std::string> versionDownloadsLeft(const ScratchRoot& root) {
  std::vector<std::string> left;
  const std::string runDir = root.path("/var/run");
  for (const fs::directory_entry& entry : fs::directory_iterator(runDir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("zeb_new_version.txt", 0) == 0) {
      left.push_back(name);
    }
  }
  return left;
}

/// Files an update attempt may make and must not leave behind: besides the
/// named ones, the staging folders of unpacked releases (".extract.*").
inline std::vector<std::string> updateLeftovers(const ScratchRoot& root) {
  std::vector<std::string> left = versionDownloadsLeft(root);
  for (const fs::directory_entry& entry : fs::directory_iterator(root.path(KIVO::IPS::Paths::kRulesDir))) {
    if (entry.path().filename().string().rfind(".extract.", 0) == 0) {
      left.push_back(entry.path().string());
    }
  }
  for (const char* path : {KIVO::IPS::Paths::kNewRulesTarball, KIVO::IPS::Paths::kPreviousRulesTarball,
                           KIVO::IPS::Paths::kRulesTopDirBackup}) {
    if (root.exists(path)) {
      left.push_back(path);
    }
  }
  return left;
}

/// Points both ruleset sources at the loopback server and makes the
/// machine's wget the scratch root's.
inline void useLoopbackServer(ScratchRoot& root, const HttpServer& server) {
  root.installPassThrough(KIVO::IPS::Paths::kWget);
  root.writeFile(KIVO::IPS::Paths::kUpdaterSourceConf, "etopen_server=" + server.baseUrl() +
                                                            "\netpro_server=" + server.baseUrl() + kPaidPrefix +
                                                            "\n");
}

/// The state of a router that installed the previous release: its tarball,
/// its version, the record of that update, the shipped per-classtype
/// settings and the build marker. The engine folder is the caller's.
inline void installPreviousRelease(ScratchRoot& root, const std::string& tarball) {
  root.writeFile(KIVO::IPS::Paths::kOldRulesTarball, tarball);
  root.writeFile(KIVO::IPS::Paths::kEtOpenVersionFile, std::string(kInstalledVersion) + "\n");
  root.writeFile(KIVO::IPS::Paths::kUpdaterInfo, kPreviousInfo);
  root.writeFile(KIVO::IPS::Paths::kShippedSignatureConf, "[attempted-recon]\nenabled=yes\n");
  root.writeFile(KIVO::IPS::Paths::kBuildSignatureDatabaseMarker, "");
}

}  // namespace kivozeb::test

#endif
