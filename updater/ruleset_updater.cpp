#include "updater/ruleset_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "db/database_utils.h"
#include "platform/klibc.h"
#include "platform/schedule.h"
#include "ruleset/ruleset_tarball.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "updater/signature_snapshot.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS {
namespace {

using Utils::resolvePath;
using Utils::runSystemProgram;

constexpr char kPaidSource[] = "etPro";
constexpr char kFreeTarballPath[] = "/open/suricata-5.0/emerging.rules.tar.gz";
constexpr char kFreeVersionPath[] = "/open/suricata-5.0/version.txt";
constexpr char kPaidTarballFormat[] = "/%s/suricata-5.0/etpro.rules.tar.gz";
constexpr char kPaidVersionFormat[] = "/%s/suricata-5.0/version.txt";
constexpr char kFreeServerKey[] = "etopen_server";
constexpr char kPaidServerKey[] = "etpro_server";
constexpr char kDbSizeKey[] = "db_size";
// The one top folder of the vendor's tarball.
constexpr size_t kLongestVersion = 64;
constexpr int kBufferSize = 1024;

// wget's exit statuses that have codes of their own.
constexpr int kWgetNetworkFailure = 4;
constexpr int kWgetServerError = 8;

bool isPaid(const std::string& source) { return source == kPaidSource; }

bool beginsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A subscription code goes into the download path, so it may not bring its
// own "/", "?", ".." or blanks.
bool isSubscriptionCode(const std::string& code) {
  if (code.empty()) {
    return false;
  }
  for (char c : code) {
    if (!isWordCharacter(c)) {
      return false;
    }
  }
  return true;
}

// What the vendor's version file holds on its first line: a release number.
// An error page or binary junk served in its place is no version.
bool isVersionText(const std::string& text) {
  if (text.empty() || text.size() > kLongestVersion) {
    return false;
  }
  for (char c : text) {
    if (!isWordCharacter(c) && c != '.') {
      return false;
    }
  }
  return true;
}

// The address goes to wget as an argument: it must be a web address, never
// something wget could read as an option.
bool isServerAddress(const std::string& address) {
  const char* prefix = beginsWith(address, "https://") ? "https://" : beginsWith(address, "http://") ? "http://" : nullptr;
  if (prefix == nullptr || address.size() == std::strlen(prefix)) {
    return false;
  }
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// The base address of the source's server: the setting of the sources file
// when it has one, else the default.
bool serverOf(bool paid, std::string& server) {
  server = paid ? RulesetUpdater::kDefaultPaidServer : RulesetUpdater::kDefaultFreeServer;
  const std::string file = resolvePath(Paths::kUpdaterSourceConf);
  if (KLIBCFileExist(file.c_str()) != 1) {
    return true;
  }
  const char* key = paid ? kPaidServerKey : kFreeServerKey;
  char buffer[kBufferSize] = {};
  const int found = KLIBCFileGetKeyValue(file.c_str(), key, buffer, sizeof(buffer), 0);
  if (found < 0) {
    KIVO_LOG_ERR("Failed to read [%s] from [%s]", key, file.c_str());
    return false;
  }
  if (found == 0) {
    return true;
  }
  std::string value = buffer;
  while (!value.empty() && value.back() == '/') {
    value.pop_back();
  }
  if (!isServerAddress(value)) {
    KIVO_LOG_ERR("Bad server address [%s] for [%s] in [%s]", buffer, key, file.c_str());
    return false;
  }
  server = value;
  return true;
}

// The first line of a file without its trailing blanks and carriage return.
// False when the file cannot be opened; `read` false when it has no line.
bool readFirstLine(const std::string& path, std::string& line, bool& read) {
  std::ifstream in(path);
  if (!in.is_open()) {
    return false;
  }
  line.clear();
  read = static_cast<bool>(std::getline(in, line));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  return true;
}

// The weekday mask of a "weekday" member: its characters (a number is read
// as its digits) "0" to "6" set bits 0 to 6, "," is skipped. False with the
// offending character in `bad` (NUL for a member that is no text).
bool weekdayMaskOf(const Json::Value& weekday, int& mask, char& bad) {
  mask = 0;
  bad = '\0';
  if (!weekday.isNull() && !weekday.isString() && !weekday.isIntegral()) {
    return false;
  }
  const std::string text = weekday.isNull() ? std::string() : weekday.asString();
  for (char c : text) {
    if (c == ',') {
      continue;
    }
    if (c < '0' || c > '6') {
      bad = c;
      return false;
    }
    mask |= 1 << (c - '0');
  }
  return true;
}

// An integer member; absent or null reads as 0.
bool intMember(const Json::Value& value, const char* key, int& out) {
  const Json::Value& member = value[key];
  if (member.isNull()) {
    out = 0;
    return true;
  }
  if (!member.isInt()) {
    return false;
  }
  out = member.asInt();
  return true;
}

// Whether the schedule and code members a caller wants stored are sound.
bool isUpdaterSettingSound(const Json::Value& value) {
  if (!value.isObject()) {
    KIVO_LOG_ERR("Updater settings are not an object");
    return false;
  }
  int mask = 0;
  char bad = '\0';
  if (value.isMember("weekday") && !weekdayMaskOf(value["weekday"], mask, bad)) {
    KIVO_LOG_ERR("Invalid weekday [%s]", value["weekday"].toStyledString().c_str());
    return false;
  }
  const struct {
    const char* key;
    int low;
    int high;
  } ranges[] = {{"hour", 0, 23}, {"minute", 0, 59}};
  for (const auto& range : ranges) {
    int number = 0;
    if (value.isMember(range.key) && (!intMember(value, range.key, number) || number < range.low || number > range.high)) {
      KIVO_LOG_ERR("Invalid %s [%s]", range.key, value[range.key].toStyledString().c_str());
      return false;
    }
  }
  const Json::Value& code = value["code"];
  if (code.isString() && !code.asString().empty() && !isSubscriptionCode(code.asString())) {
    KIVO_LOG_ERR("Invalid subscription code");
    return false;
  }
  return true;
}

// Makes the download target afresh: whatever is at its name (a stale
// download, or a link planted there) is removed, never written through, and
// a new empty file is created in its place for wget to fill.
bool createDownloadFile(const std::string& path) {
  Utils::FreshFileFailure failure = Utils::FreshFileFailure::kNone;
  const Utils::FileDescriptor fd = Utils::FileUtils::CreateFresh(path, 0644, &failure);
  if (failure == Utils::FreshFileFailure::kRemove) {
    KIVO_LOG_ERR("Failed to remove %s: %s", path.c_str(), std::strerror(errno));
  } else if (failure == Utils::FreshFileFailure::kCreate) {
    KIVO_LOG_ERR("Failed to create %s: %s", path.c_str(), std::strerror(errno));
  }
  return fd.valid();
}

}  // namespace

// One download attempt: its settings and the temporary version file. The
// downloads never outlive it.
struct RulesetUpdater::Download {
  explicit Download(RulesetUpdater& owner) : owner(owner) {}
  ~Download() {
    if (!versionFile.empty()) {
      ::unlink(versionFile.c_str());
    }
    owner.clearUpdateFile();
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  RulesetUpdater& owner;
  std::string source;            // "use_code" when the download began
  std::string localVersionFile;  // the source's version file on disk
  std::string versionFile;       // the downloaded version file
  std::string version;           // its first line
  Utils::UnpackedRuleset release;  // the tarball, checked and unpacked once
};

// What a failed update puts back: the engine folder from its backup, the
// previous tarball, the per-classtype settings as they were, and the tables
// from the copy taken before the database build.
struct RulesetUpdater::RollBack {
  explicit RollBack(RulesetUpdater& owner) : owner(owner) {
    const std::string path = resolvePath(Paths::kSignatureConf);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
      settingsState = kAbsent;
    } else if (Utils::FileUtils::ReadContent(path, settings)) {
      settingsState = kRead;
    }
  }
  RollBack(const RollBack&) = delete;
  RollBack& operator=(const RollBack&) = delete;

  // `tables`: the database build may have begun, the copy goes back.
  void run(bool tables) {
    bool whole = true;
    if (tables && !snapshot.restore()) {
      // The marker stays absent: the sensor's next start rebuilds the
      // database from the files put back below.
      KIVO_LOG_ERR("Failed to restore signature database");
      whole = false;
    }
    if (!owner.restoreAllSignature()) {
      KIVO_LOG_ERR("Failed to restore all signature");
      whole = false;
    }
    owner.putBackPreviousTarball();
    restoreSettings();
    if (!whole) {
      owner.setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    }
  }

  void restoreSettings() {
    const std::string path = resolvePath(Paths::kSignatureConf);
    try {
      if (settingsState == kRead) {
        Utils::AtomicFile file(path);
        file.append(settings);
        file.commit();
      } else if (settingsState == kAbsent && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        KIVO_LOG_ERR("Failed to remove %s", path.c_str());
      }
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Failed to restore %s: %s", path.c_str(), e.what());
    }
  }

  RulesetUpdater& owner;
  SignatureDatabaseSnapshot snapshot;
  // The settings file before the update: absent, read into `settings`, or
  // there but unreadable (then left to the reset's copy).
  enum { kAbsent, kRead, kUnknown } settingsState = kUnknown;
  std::string settings;
};

// ---- The update ----------------------------------------------------------------

bool RulesetUpdater::update() {
  const std::string marker = resolvePath(Paths::kBuildSignatureDatabaseMarker);
  if (runSystemProgram(Paths::kRm, {"-rf", marker}) != 0) {
    KIVO_LOG_ERR("Failed to rm -rf %s", marker.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // Releases unpacked by updates or resets that were killed (each up to
  // the release bound) go before this one unpacks its own.
  Utils::removeLeftoverStagingFolders();
  if (!backupAllSignature()) {
    KIVO_LOG_ERR("Failed to backup all signature");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }

  Download download(*this);
  if (!fetchRules(download) || !installTarball()) {
    KIVO_LOG_ERR("Failed to update rules");
    // Nothing but the backup was made: the engine folder is untouched.
    if (!removeBackupSignature()) {
      KIVO_LOG_ERR("Failed to remove backup signature");
    }
    return false;
  }

  // From here on a failure brings back the old release whole: engine
  // folder, tarball, settings file and database.
  RollBack rollBack(*this);
  // The server copies the tables while the release is converted into rule
  // files; the rebuild waits for the copy before the database changes.
  if (!rollBack.snapshot.begin()) {
    KIVO_LOG_ERR("Failed to update signatures");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    rollBack.run(false);
    return false;
  }
  // The rebuild takes the release unpacked by the check: the tarball is
  // read once.
  release_ = &download.release;
  snapshot_ = &rollBack.snapshot;
  const bool rebuilt = updateSignatures();
  release_ = nullptr;
  snapshot_ = nullptr;
  if (!rebuilt) {
    KIVO_LOG_ERR("Failed to update signatures");
    // Without a copy the database was never touched: the files go back.
    rollBack.run(rollBack.snapshot.finish());
    return false;
  }
  // The engine folder, the tarball and the database follow the new release
  // together: this is kept whatever happens after.
  // The VACUUM runs on the server while the release is recorded and what
  // the update kept aside is removed.
  rollBack.snapshot.discard();
  const bool vacuuming = rollBack.snapshot.isConnected() && rollBack.snapshot.sendTransaction("VACUUM;");
  if (!vacuuming) {
    rollBack.snapshot.close();
    Utils::DatabaseUtils::vacuumDatabase();
  }
  bool recorded = true;
  if (runSystemProgram(Paths::kTouch, {marker}) != 0) {
    // Without the marker the sensor rebuilds from the new tarball: the same
    // release again.
    KIVO_LOG_ERR("Failed to touch %s", marker.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    recorded = false;
  }
  if (!recordUpdate(download)) {
    // The version file and "updater.info" stay those of the previous
    // release, so the next status check offers this one again.
    KIVO_LOG_ERR("Failed to record update");
    recorded = false;
  }
  removePreviousTarball();
  if (!removeBackupSignature()) {
    KIVO_LOG_ERR("Failed to remove backup signature");
  }
  if (vacuuming && !rollBack.snapshot.awaitTransaction()) {
    KIVO_LOG_ERR("Failed to vacuum database");
  }
  rollBack.snapshot.close();
  return recorded;
}

bool RulesetUpdater::updateRules() {
  Download download(*this);
  if (!fetchRules(download) || !installTarball()) {
    return false;
  }
  if (!recordUpdate(download)) {
    putBackPreviousTarball();
    return false;
  }
  removePreviousTarball();
  return true;
}

bool RulesetUpdater::readConfig(Json::Value& value) {
  if (!config.get(value)) {
    KIVO_LOG_ERR("Failed to get updater config");
    setError(config.getError());
    return false;
  }
  return true;
}

bool RulesetUpdater::fetchRules(Download& download) {
  Json::Value settings;
  if (!readConfig(settings)) {
    return false;
  }
  download.source = settings["use_code"].asString();
  download.localVersionFile =
      resolvePath(isPaid(download.source) ? Paths::kEtProVersionFile : Paths::kEtOpenVersionFile);

  if (!downloadTarball()) {
    KIVO_LOG_ERR("Failed to get remote rules");
    return false;
  }
  if (!download.release.unpack(resolvePath(Paths::kNewRulesTarball))) {
    KIVO_LOG_ERR("Failed to check downloaded rules");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (!downloadVersion(download.versionFile)) {
    KIVO_LOG_ERR("Failed to get remote version");
    return false;
  }
  bool read = false;
  if (!readFirstLine(download.versionFile, download.version, read) || !isVersionText(download.version)) {
    KIVO_LOG_ERR("Bad remote version [%s]", download.version.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

// Puts the download in place of the installed tarball with one rename,
// keeping the installed one aside (a hard link, or a copy) until the update
// is complete: at every moment the installed name holds a whole tarball.
bool RulesetUpdater::installTarball() {
  const std::string installed = resolvePath(Paths::kOldRulesTarball);
  const std::string previous = resolvePath(Paths::kPreviousRulesTarball);
  const std::string fresh = resolvePath(Paths::kNewRulesTarball);
  struct stat info;
  // An update that was stopped between the moves of an older installer may
  // have left only the tarball kept aside: it is the installed one.
  if (::lstat(installed.c_str(), &info) != 0 && ::lstat(previous.c_str(), &info) == 0 &&
      runSystemProgram(Paths::kMv, {previous, installed}) != 0) {
    KIVO_LOG_ERR("Failed to move updated rules");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const bool hadInstalled = ::lstat(installed.c_str(), &info) == 0;
  // A stale copy of an interrupted update must not pass for this one's; it
  // goes only while the installed tarball is there.
  if (runSystemProgram(Paths::kRm, {"-f", previous}) != 0 ||
      (hadInstalled && ::link(installed.c_str(), previous.c_str()) != 0 &&
       runSystemProgram(Paths::kCp, {installed, previous}) != 0)) {
    KIVO_LOG_ERR("Failed to move updated rules");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (runSystemProgram(Paths::kMv, {fresh, installed}) != 0) {
    KIVO_LOG_ERR("Failed to move updated rules");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    // The installed tarball was never replaced.
    removePreviousTarball();
    return false;
  }
  return true;
}

void RulesetUpdater::putBackPreviousTarball() {
  const std::string installed = resolvePath(Paths::kOldRulesTarball);
  const std::string previous = resolvePath(Paths::kPreviousRulesTarball);
  struct stat info;
  // The rename replaces the new tarball in one step. Without a previous
  // tarball there was none before this update.
  const int result = ::lstat(previous.c_str(), &info) == 0 ? runSystemProgram(Paths::kMv, {previous, installed})
                                                          : runSystemProgram(Paths::kRm, {"-f", installed});
  if (result != 0) {
    KIVO_LOG_ERR("Failed to put back previous rules [%s]", installed.c_str());
  }
}

void RulesetUpdater::removePreviousTarball() {
  const std::string previous = resolvePath(Paths::kPreviousRulesTarball);
  if (runSystemProgram(Paths::kRm, {"-f", previous}) != 0) {
    KIVO_LOG_WARN("Failed to remove %s", previous.c_str());
  }
}

// "updater.info" first: its write replaces the file in one rename, and it
// can be written back when the version file cannot be moved.
bool RulesetUpdater::recordUpdate(const Download& download) {
  Json::Value previous;
  if (!info.get(previous)) {
    KIVO_LOG_ERR("Failed to update info");
    setError(info.getError());
    return false;
  }
  Json::Value record;
  record["last_updated"] = getTime();
  record["last_source"] = download.source;
  if (!info.set(record)) {
    KIVO_LOG_ERR("Failed to update info");
    setError(info.getError());
    return false;
  }
  if (runSystemProgram(Paths::kMv, {download.versionFile, download.localVersionFile}) == 0) {
    return true;
  }
  KIVO_LOG_ERR("Failed to move version file");
  setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  const bool restored = previous["config_exist"].asBool() ? info.set(previous)
                                                          : ::unlink(resolvePath(info.getPath()).c_str()) == 0;
  if (!restored) {
    KIVO_LOG_ERR("Failed to restore %s", info.getPath().c_str());
  }
  return false;
}

bool RulesetUpdater::updateSignatures() {
  try {
    SignatureConfig signatures;
    std::optional<Signature::SignatureManager> manager;
    if (snapshot_ == nullptr) {
      manager.emplace();
    }
    if (!(release_ != nullptr ? signatures.resetRules(*release_) : signatures.resetRules())) {
      throw IPSSystemException("Failed to construct signatures");
    }
    if (snapshot_ != nullptr) {
      if (!snapshot_->finish()) {
        throw IPSSystemException("Failed to copy the signature tables");
      }
      // The rebuild runs over the session that holds the copy: one session
      // starts, and warms up, for the whole update.
      manager.emplace(*snapshot_);
    }
    manager->buildSignatureDatabase();
    SensorConfig sensor;
    Json::Value settings;
    if (!sensor.get(settings)) {
      throw IPSSystemException("Failed to get current sensor config");
    }
    const bool prevention = settings["enable_prevention"].asBool();
    if (!(snapshot_ != nullptr ? signatures.patchRules(prevention, *snapshot_) : signatures.patchRules(prevention))) {
      throw IPSSystemException("Failed to patch rules");
    }
    manager->patchPolicyRule();
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Fail to update signatures with exception %s", e.what());
  } catch (...) {
    KIVO_LOG_ERR("Fail to update signatures with exception %s", "of unknown type");
  }
  setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  return false;
}

// ---- Versions --------------------------------------------------------------------

bool RulesetUpdater::getStatus(bool& newVersion, std::string& remoteVersion) {
  newVersion = false;
  if (!getRemoteVersion(remoteVersion)) {
    KIVO_LOG_ERR("Failed to get remote version");
    return false;
  }
  std::string localVersion;
  if (!getLocalVersion(localVersion)) {
    KIVO_LOG_ERR("Failed to get local version");
    return false;
  }
  if (!isVersionText(localVersion) || !isVersionText(remoteVersion)) {
    KIVO_LOG_ERR("bad version [%s][%s]", localVersion.c_str(), remoteVersion.c_str());
    return false;
  }
  newVersion = isSourceChanged() || remoteVersion != localVersion;
  if (newVersion) {
    KIVO_LOG_INFO("new version available [%s]", remoteVersion.c_str());
  }
  return true;
}

bool RulesetUpdater::getUrl(const char* freePath, const char* paidFormat, std::string& url) {
  url.clear();
  Json::Value settings;
  if (!readConfig(settings)) {
    KIVO_LOG_INFO("update URL is [%s]", url.c_str());
    return false;
  }
  const bool paid = isPaid(settings["use_code"].asString());
  const std::string code = settings["code"].asString();
  std::string server;
  bool ok = true;
  if (paid && code.empty()) {
    KIVO_LOG_ERR("code is empty");
    ok = false;
  } else if (paid && !isSubscriptionCode(code)) {
    KIVO_LOG_ERR("code is invalid");
    ok = false;
  } else if (!serverOf(paid, server)) {
    ok = false;
  }
  if (!ok) {
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  } else {
    url = server + (paid ? Utils::StringUtils::format(paidFormat, code.c_str()) : std::string(freePath));
  }
  KIVO_LOG_INFO("update URL is [%s]", url.c_str());
  return ok;
}

bool RulesetUpdater::getUrlTarball(std::string& url) { return getUrl(kFreeTarballPath, kPaidTarballFormat, url); }

bool RulesetUpdater::getUrlVersion(std::string& url) { return getUrl(kFreeVersionPath, kPaidVersionFormat, url); }

bool RulesetUpdater::downloadTarball() {
  std::string url;
  if (!getUrlTarball(url)) {
    KIVO_LOG_ERR("Failed to get file [%s]", url.c_str());
    return false;
  }
  const std::string target = resolvePath(Paths::kNewRulesTarball);
  if (!createDownloadFile(target)) {
    KIVO_LOG_ERR("Failed to get file [%s]", url.c_str());
    return false;
  }
  KIVO_LOG_INFO("wget [%s] to [%s]", url.c_str(), target.c_str());
  if (runSystemProgram(Paths::kWget, {url, "-O", target}) != 0) {
    KIVO_LOG_ERR("Failed to get file [%s]", url.c_str());
    return false;
  }
  return true;
}

bool RulesetUpdater::downloadVersion(std::string& path) {
  std::string url;
  int status = -1;
  if (getUrlVersion(url)) {
    std::string pattern = resolvePath(Paths::kNewVersionFile) + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      KIVO_LOG_ERR("Failed to mstemp of %s", pattern.c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    } else {
      // Moved into place later as the version file, which others read.
      ::fchmod(fd, 0644);
      ::close(fd);
      path = pattern;
      KIVO_LOG_INFO("wget [%s] to [%s]", url.c_str(), path.c_str());
      status = runSystemProgram(Paths::kWget, {url, "-O", path});
      if (status == 0) {
        return true;
      }
      setError(status == kWgetNetworkFailure ? Utils::WEBAPI_ERR_IPS_VERSION_NETWORK
               : status == kWgetServerError  ? Utils::WEBAPI_ERR_IPS_VERSION_SERVER
                                             : Utils::WEBAPI_ERR_IPS_GENERAL);
    }
  }
  KIVO_LOG_ERR("Failed to get file [%s], error code [%d]", url.c_str(), status);
  return false;
}

bool RulesetUpdater::getRemoteVersion(std::string& version) {
  std::string path;
  const bool downloaded = downloadVersion(path);
  bool opened = false;
  bool read = false;
  if (downloaded) {
    opened = readFirstLine(path, version, read);
  }
  if (!path.empty()) {
    ::unlink(path.c_str());
  }
  if (!downloaded) {
    KIVO_LOG_ERR("Failed to download version");
    return false;
  }
  if (!opened) {
    KIVO_LOG_ERR("Failed to open [%s]", path.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (!read) {
    KIVO_LOG_ERR("Failed to get remote version");
  }
  return true;
}

bool RulesetUpdater::getLocalVersion(std::string& version) {
  Json::Value settings;
  if (!readConfig(settings)) {
    return false;
  }
  const std::string file =
      resolvePath(isPaid(settings["use_code"].asString()) ? Paths::kEtProVersionFile : Paths::kEtOpenVersionFile);
  bool read = false;
  if (!readFirstLine(file, version, read)) {
    KIVO_LOG_ERR("Failed to open [%s]", file.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (!read) {
    KIVO_LOG_ERR("Failed to get local version");
  }
  return true;
}

bool RulesetUpdater::isSourceChanged() {
  Json::Value recorded;
  if (!info.get(recorded)) {
    KIVO_LOG_ERR("Failed to get info");
    return false;
  }
  Json::Value settings;
  if (!config.get(settings)) {
    KIVO_LOG_ERR("Failed to get config");
    return false;
  }
  return settings["use_code"].asString() != recorded["last_source"].asString();
}

std::string RulesetUpdater::getTime() { return Utils::getNowTimestamp("%Y/%m/%d"); }

// ---- The engine folder backup ------------------------------------------------------

bool RulesetUpdater::backupAllSignature() {
  const std::string folder = resolvePath(Paths::kRulesTopDir);
  const std::string backup = resolvePath(Paths::kRulesTopDirBackup);
  // cp -r into a folder that is still there would copy the engine folder
  // inside it: a stale backup that cannot be removed fails the update.
  struct stat info;
  if (!removeBackupSignature() || ::lstat(backup.c_str(), &info) == 0) {
    KIVO_LOG_ERR("Failed to remove backup signature");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (runSystemProgram(Paths::kCp, {"-r", folder, backup}) != 0) {
    KIVO_LOG_ERR("Failed to backup %s", folder.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    if (!removeBackupSignature()) {
      KIVO_LOG_ERR("Failed to remove backup signature");
    }
    return false;
  }
  return true;
}

bool RulesetUpdater::restoreAllSignature() {
  const std::string folder = resolvePath(Paths::kRulesTopDir);
  const std::string backup = resolvePath(Paths::kRulesTopDirBackup);
  const std::string failed = resolvePath(Paths::kRulesTopDirFailed);
  struct stat info;
  if (::lstat(backup.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    KIVO_LOG_ERR("Failed to restore %s: no backup", folder.c_str());
    return false;
  }
  // The live folder is only moved aside, and back when the backup cannot
  // take its place: the engine always finds a whole rules folder. "-T":
  // never into a folder that happens to be at the target.
  if (runSystemProgram(Paths::kRm, {"-rf", failed}) != 0 || ::lstat(failed.c_str(), &info) == 0) {
    KIVO_LOG_ERR("Failed to remove %s", failed.c_str());
    return false;
  }
  const bool hadFolder = ::lstat(folder.c_str(), &info) == 0;
  if (hadFolder && runSystemProgram(Paths::kMv, {"-T", folder, failed}) != 0) {
    KIVO_LOG_ERR("Failed to restore %s", folder.c_str());
    return false;
  }
  if (runSystemProgram(Paths::kMv, {"-T", backup, folder}) != 0) {
    KIVO_LOG_ERR("Failed to restore %s", folder.c_str());
    if (hadFolder && runSystemProgram(Paths::kMv, {"-T", failed, folder}) != 0) {
      KIVO_LOG_ERR("Failed to move back %s", folder.c_str());
    }
    return false;
  }
  if (hadFolder && runSystemProgram(Paths::kRm, {"-rf", failed}) != 0) {
    KIVO_LOG_WARN("Failed to remove %s", failed.c_str());
  }
  return true;
}

bool RulesetUpdater::removeBackupSignature() {
  const std::string backup = resolvePath(Paths::kRulesTopDirBackup);
  if (runSystemProgram(Paths::kRm, {"-rf", backup}) != 0) {
    KIVO_LOG_ERR("Failed to remove %s", backup.c_str());
    return false;
  }
  return true;
}

void RulesetUpdater::clearUpdateFile() {
  if (runSystemProgram(Paths::kRm, {"-f", resolvePath(Paths::kNewRulesTarball)}) != 0) {
    KIVO_LOG_ERR("Failed to remove tmp rules");
  }
}

// ---- Settings and schedule -------------------------------------------------------

bool RulesetUpdater::getConfig(Json::Value& value) {
  if (!config.get(value)) {
    KIVO_LOG_ERR("Failed to get updater config");
    setError(config.getError());
    return false;
  }
  return true;
}

bool RulesetUpdater::getInfo(Json::Value& value) {
  if (!info.get(value)) {
    KIVO_LOG_ERR("Failed to get info");
    setError(info.getError());
    return false;
  }
  return true;
}

bool RulesetUpdater::applyConfig(const Json::Value& value) {
  if (!isUpdaterSettingSound(value)) {
    setError(Utils::WEBAPI_ERR_IPS_INVALID_PARAM);
    return false;
  }
  if (!config.set(value)) {
    KIVO_LOG_ERR("Failed to set updater config");
    setError(config.getError());
    return false;
  }
  if (!applyScheduler(value)) {
    KIVO_LOG_ERR("Failed to set scheduler");
    return false;
  }
  return true;
}

bool RulesetUpdater::applyScheduler(const Json::Value& value) {
  const bool automatic = value.isObject() && value["auto_update"].isBool() && value["auto_update"].asBool();
  return automatic ? setScheduler(value) : removeScheduler();
}

bool RulesetUpdater::setScheduler(const Json::Value& value) {
  if (!value.isObject()) {
    KIVO_LOG_ERR("Failed to parse %s", "schedule");
    return false;
  }
  KIVOSCHEDULE entry;
  std::memset(&entry, 0, sizeof(entry));
  char bad = '\0';
  if (!weekdayMaskOf(value["weekday"], entry.weekdayMask, bad)) {
    KIVO_LOG_ERR("Failed to parse weekday [%c]", bad);
    return false;
  }
  if (!intMember(value, "hour", entry.hour)) {
    KIVO_LOG_ERR("Failed to parse %s", "hour");
    return false;
  }
  if (!intMember(value, "minute", entry.minute)) {
    KIVO_LOG_ERR("Failed to parse %s", "minute");
    return false;
  }
  entry.repeatHours = 0;
  entry.lastHour = 23;
  std::strncpy(entry.command, kScheduleCommand, sizeof(entry.command) - 1);
  if (KIVOScheduleSet(&entry, 0) < 0) {
    KIVO_LOG_ERR("Failed to set schedule");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool RulesetUpdater::removeScheduler() {
  char command[KIVO_SCHEDULE_COMMAND_SIZE] = {};
  std::strncpy(command, kScheduleCommand, sizeof(command) - 1);
  if (KIVOScheduleRemove(command) < 0) {
    KIVO_LOG_ERR("Failed to remove schedule");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

// ---- Database size setting -----------------------------------------------------------

bool RulesetUpdater::setDbSizeToFile(const std::string& size) {
  const std::string file = resolvePath(Paths::kDbSizeConf);
  if (KLIBCFileExist(file.c_str()) != 1) {
    KIVO_LOG_ERR("Failed to get database size from %s", file.c_str());
  } else if (runSystemProgram(Paths::kTouch, {file}) != 0) {
    KIVO_LOG_ERR("Failed to touch %s", file.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const char* value = "500";
  if (size == "db_size_1gb") {
    value = "1024";
  } else if (size == "db_size_2gb") {
    value = "2048";
  } else if (size != "db_size_500mb") {
    KIVO_LOG_ERR("Unsupport database size, then use default value");
  }
  if (KLIBCFileSetKeyValue(file.c_str(), kDbSizeKey, value, "%s=%s\n") < 0) {
    KIVO_LOG_ERR("KLIBCFileSetKeyValue Failed, szKey=[%s][0x%04X %s:%d]", kDbSizeKey, KLIBCErrGet(),
                 KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  return true;
}

bool RulesetUpdater::getDbSizeFromFile(std::string& size) {
  const std::string file = resolvePath(Paths::kDbSizeConf);
  if (KLIBCFileExist(file.c_str()) != 1) {
    KIVO_LOG_ERR("Failed to get database size from %s, then create conf automatically", file.c_str());
    if (!setDbSizeToFile("db_size_500mb")) {
      KIVO_LOG_ERR("Failed to set default db size");
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  char buffer[kBufferSize] = {};
  if (KLIBCFileGetKeyValue(file.c_str(), kDbSizeKey, buffer, sizeof(buffer), 0) < 0) {
    KIVO_LOG_ERR("KLIBCFileGetKeyValue Failed, szKey=[%s][0x%04X %s:%d]", kDbSizeKey, KLIBCErrGet(),
                 KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  const std::string value = buffer;
  if (beginsWith(value, "1024")) {
    size = "db_size_1gb";
  } else if (beginsWith(value, "2048")) {
    size = "db_size_2gb";
  } else {
    size = "db_size_500mb";
  }
  return true;
}

}  // namespace KIVO::IPS
