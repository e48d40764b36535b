#include "sensor/sensor_base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>
#include <set>
#include <string>
#include <utility>

#include "config/settings_config.h"
#include "db/database_utils.h"
#include "platform/klibc.h"
#include "platform/net.h"
#include "sensor/engine_command.h"
#include "sensor/offload_config.h"
#include "sensor/rule_state_repair.h"
#include "sensor/suricata_conf.h"
#include "sensor/system_info.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "updater/ruleset_updater.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/sleep_utils.h"
#include "utils/update_lock.h"

namespace KIVO::IPS {

namespace {

using Utils::resolvePath;
using Utils::SystemInfo;

constexpr char kEngineJob[] = "kivosuricata";
constexpr char kDaemonJob[] = "kivozebd";
constexpr int kUninstallWaits = 60;

const char* const kStatusWords[] = {
    "engine_stop",         "engine_init",           "engine_start",
    "updating_signature",  "migrate_event",         "build_signature_database",
    "reset_signature_database",
};

SensorBase::ForkFunction& forkFunction() {
  static SensorBase::ForkFunction function;
  return function;
}

// Others may create files in the flags' folder: only a flag the system (or
// the package's own programs, running as the same user) made counts.
bool flagPresent(const char* path) { return Utils::FileUtils::IsOwnFile(resolvePath(path)); }

// Writes `content` as a new file of the system's own at `path`, readable by
// all (the web UI reads the status word and the flags): whatever another
// user put at the name is replaced, never written through, and lends the
// file neither its mode nor its owner.
bool writeOwnFile(const std::string& path, const std::string& content) {
  try {
    Utils::AtomicFile file(path, 0644);
    file.append(content);
    file.commit();
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to write %s: %s", path.c_str(), e.what());
    return false;
  }
}

// Takes a system-library file lock, waiting while another process holds it:
// a second start worker waits for the first (and then finds the signatures
// built) instead of giving up and losing its start. Other failures (the
// file cannot be opened) end at once.
bool lockWaiting(const std::string& path, int& fd) {
  while (KLIBCFileLockByFile(path.c_str(), 1, &fd) == 0) {
    if (KLIBCErrGet() != KLIBC_ERR_LOCK) {
      return false;
    }
  }
  return true;
}

void unlockLogged(int fd, const std::string& path) {
  if (KLIBCFileUnlockByFile(fd) == 0) {
    KIVO_LOG_ERR("Failed to unlock of %s", path.c_str());
  }
}

// The update lock held, and whatever interrupted work left in the rule
// files repaired (rebuilt from the tables when needed), then the settings
// read again when the repair put some back, before the engine is handed
// the rule files. The lock, which every writer of rule files, copies and
// policies holds (the web API's writers answer "busy" meanwhile), is
// waited for while a writer holds it, and released with the object.
class RepairedRuleState {
 public:
  explicit RepairedRuleState(SensorBase& sensor) {
    lock.Hold(Utils::LockWait::forever());
    sensor.repairThenReadSettings(RebuildAt::Now);
  }

 private:
  Utils::UpdateLock lock;
};

}  // namespace

SensorBase::SensorBase(const Json::Value& settings) : config(settings) {}

SensorBase::~SensorBase() = default;

void SensorBase::repairThenReadSettings(RebuildAt when) {
  if (!repairRuleState(when)) {
    return;
  }
  Json::Value settings;
  if (!SensorConfig().get(settings)) {
    KIVO_LOG_ERR("Failed to get sensor config after the repair of an interrupted restore");
    throw IPSSystemException("Failed to get sensor config");
  }
  KIVO_LOG_INFO("Settings read again after the repair of an interrupted restore");
  config = settings;
}

void SensorBase::setForkFunction(ForkFunction fork) { forkFunction() = std::move(fork); }

bool SensorBase::getEnabled() const {
  const Json::Value& value = config["enable_sensor"];
  return value.isBool() && value.asBool();
}

bool SensorBase::getDefaultDetect() const {
  const Json::Value& value = config["default_detect"];
  return !value.isBool() || value.asBool();
}

// ---- Interface lists ----------------------------------------------------------

bool SensorBase::listInterfaceIds(Json::Value& out) const {
  out = Json::Value(Json::arrayValue);
  const Json::Value& configured = config["interface_list"];
  if (configured.isArray() && !configured.empty()) {
    for (const Json::Value& id : configured) {
      if (id.isString()) {
        out.append(id.asString());
      }
    }
    return true;
  }
  Json::Value listing(Json::arrayValue);
  const bool listed = SystemInfo::listInterface(listing);
  for (const Json::Value& entry : listing) {
    if (entry.isObject() && entry["if_id"].isString()) {
      out.append(entry["if_id"].asString());
    }
  }
  if (!listed) {
    KIVO_LOG_ERR("Failed to list interface");
  }
  return listed;
}

Json::Value SensorBase::activatedIds(const Json::Value& ids) const {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& id : ids) {
    const std::string text = id.asString();
    if (SystemInfo::isInterfaceActivated(text)) {
      out.append(text);
    } else {
      KIVO_LOG_INFO("%s is not activated, skip", text.c_str());
    }
  }
  return out;
}

bool SensorBase::listActivatedIfnames(Json::Value& out) const {
  Json::Value ids;
  const bool listed = listInterfaceIds(ids);
  out = Json::Value(Json::arrayValue);
  for (const Json::Value& id : activatedIds(ids)) {
    const std::string text = id.asString();
    std::string ifname;
    if (SystemInfo::getIfname(text, ifname)) {
      KIVO_LOG_DEBUG("get %s for %s", ifname.c_str(), text.c_str());
      out.append(ifname);
    } else {
      KIVO_LOG_ERR("Failed to get interface name for %s, continue", text.c_str());
    }
  }
  return listed;
}

Json::Value SensorBase::getInterfaceIDList() const {
  Json::Value ids;
  listInterfaceIds(ids);
  return ids;
}

Json::Value SensorBase::getActivatedIfIdList() const { return activatedIds(getInterfaceIDList()); }

Json::Value SensorBase::getActivatedIfnameList() const {
  Json::Value names;
  listActivatedIfnames(names);
  return names;
}

bool SensorBase::getStatus(Json::Value& out) {
  out = config;
  out["interface_list"] = getInterfaceIDList();
  return true;
}

// ---- Engine configuration and offloads ------------------------------------------

std::string SensorBase::GetFailedOpenValue() const {
  const Json::Value& value = config["network_security_mode"];
  const std::string mode = value.isString() ? value.asString() : "";
  if (mode == "availability") {
    return "yes";
  }
  if (mode == "security") {
    return "no";
  }
  KIVO_LOG_ERR("Invalid network security mode: %s, use default value.", mode.c_str());
  return "yes";
}

bool SensorBase::applySuricataConf() {
  try {
    SuricataConf conf;
    std::set<std::string> addresses;
    Json::Value ids;
    if (!listInterfaceIds(ids)) {
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    for (const Json::Value& id : activatedIds(ids)) {
      const std::string text = id.asString();
      std::string address;
      if (!SystemInfo::getIpAddr(text, address)) {
        KIVO_LOG_ERR("Failed to get ip addr [%s]", text.c_str());
        setError(Utils::WEBAPI_ERR_IPS_GENERAL);
        return false;
      }
      KIVO_LOG_DEBUG("%s -> %s", text.c_str(), address.c_str());
      if (!address.empty()) {
        addresses.insert(address);
      }
    }
    std::list<std::string> subnets;
    if (!SystemInfo::getBridgeSubnets(subnets)) {
      KIVO_LOG_ERR("Failed to get subnet");
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    addresses.insert(subnets.begin(), subnets.end());

    Json::Value vars;
    if (!conf.getVariables(vars)) {
      KIVO_LOG_ERR("Failed to get variables");
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    if (addresses.empty()) {
      // The engine refuses an empty address group ("[]") and with it the
      // whole configuration: keep the stored home network instead.
      KIVO_LOG_WARN("No interface or bridge address, home_net keeps its value %s",
                    vars["home_net"].asString().c_str());
    } else {
      std::string homeNet = "[";
      for (const std::string& address : addresses) {
        homeNet += (homeNet.size() > 1 ? "," : "") + address;
      }
      vars["home_net"] = homeNet + "]";
    }
    vars["fail_open"] = GetFailedOpenValue();
    if (!conf.setVariables(vars)) {
      KIVO_LOG_ERR("Failed to set variables");
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    if (!conf.apply()) {
      KIVO_LOG_ERR("Failed to apply suricata.yaml config");
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to apply suricata config with exception %s", e.what());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
}

bool SensorBase::disableNicOffload(const std::string& ifname) {
  OffloadConfig(ifname).DisableOffload();
  return true;
}

bool SensorBase::enableNicOffload(const std::string& ifname) {
  OffloadConfig(ifname).RestoreOffload();
  return true;
}

// ---- Engine start, stop and restart ------------------------------------------------

bool SensorBase::startSensor() {
  try {
    const RepairedRuleState repaired(*this);
    return startSensorChecked();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to start sensor with exception %s", e.what());
    return false;
  }
}

bool SensorBase::startSensorChecked() {
  if (isSensorRunning()) {
    return true;
  }
  if (!getEnabled()) {
    KIVO_LOG_ERR("Ormsgard is disabled");
    return false;
  }
  Json::Value ifnames;
  if (!listActivatedIfnames(ifnames)) {
    // Starting now would leave interfaces the listing could not name
    // without inspection while the start reports success.
    return false;
  }
  for (const Json::Value& ifname : ifnames) {
    disableNicOffload(ifname.asString());
  }
  // Offloads are off only for an engine that inspects: a start that fails
  // on any way out puts them back, as a stop would.
  struct OffloadsBack {
    SensorBase& sensor;
    const Json::Value& ifnames;
    bool started = false;
    ~OffloadsBack() {
      if (!started) {
        sensor.restoreNicOffloads(ifnames);
      }
    }
  } back{*this, ifnames};
  if (!applySuricataConf()) {
    KIVO_LOG_ERR("Failed to apply suricata config");
    return false;
  }
  if (!startSensorImpl()) {
    KIVO_LOG_ERR("Failed to start sensor with subclass");
    return false;
  }
  // The engine runs (and inspects) from here, whatever it loaded.
  back.started = true;
  return engineReady();
}

void SensorBase::restoreNicOffloads(const Json::Value& ifnames) {
  for (const Json::Value& ifname : ifnames) {
    try {
      enableNicOffload(ifname.asString());
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Failed to restore offloads of %s with exception %s", ifname.asString().c_str(), e.what());
    }
  }
}

bool SensorBase::stopSensor() {
  try {
    Json::Value ifnames;
    listActivatedIfnames(ifnames);  // best effort: restore what can be named
    for (const Json::Value& ifname : ifnames) {
      enableNicOffload(ifname.asString());
    }
    if (!isSensorRunning()) {
      // An engine that died, or a start that failed half-way, may have
      // left its programme behind.
      if (!cleanIptable()) {
        KIVO_LOG_ERR("Failed to clean iptable");
      }
      return true;
    }
    if (!stopSensorImpl()) {
      KIVO_LOG_ERR("Failed to stop sensor with subclass");
      return false;
    }
    unlink(resolvePath(Paths::kRunningStatus).c_str());
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to stop sensor with exception %s", e.what());
    return false;
  }
}

bool SensorBase::stop() {
  if (!stopSensor()) {
    KIVO_LOG_ERR("Failed to stop sensor");
    return false;
  }
  if (!stopKivozebd()) {
    KIVO_LOG_ERR("Failed to stop kivozebd");
    return false;
  }
  return true;
}

bool SensorBase::restartSensor() {
  // The restarting flag goes on every way out, exceptions included.
  struct FlagRemover {
    ~FlagRemover() { unlink(resolvePath(Paths::kSensorRestartingFlag).c_str()); }
  } remover;
  try {
    const RepairedRuleState repaired(*this);
    return restartSensorChecked();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to restart sensor with exception %s", e.what());
    return false;
  }
}

bool SensorBase::restartSensorChecked() {
  if (!isSensorRunning()) {
    if (!startSensor()) {
      KIVO_LOG_ERR("Failed to start sensor");
      return false;
    }
    return true;
  }
  if (!getEnabled()) {
    KIVO_LOG_ERR("Ormsgard is disabled");
    return false;
  }
  if (!applySuricataConf()) {
    KIVO_LOG_ERR("Failed to apply suricata config");
    return false;
  }
  const std::string flag = resolvePath(Paths::kSensorRestartingFlag);
  if (!writeOwnFile(flag, "")) {
    KIVO_LOG_ERR("Failed to touch %s", flag.c_str());
    return false;
  }
  if (!restartSensorImpl()) {
    KIVO_LOG_ERR("Failed to restart sensor with subclass implement");
    if (!isSensorRunning()) {
      // The engine did not come back: its offloads go back on, as after a
      // failed start.
      Json::Value ifnames;
      listActivatedIfnames(ifnames);
      restoreNicOffloads(ifnames);
    }
    return false;
  }
  return engineReady();
}

bool SensorBase::engineReady() {
  std::string conf;
  std::string why;
  long long listed = 0;
  if (!Utils::FileUtils::ReadContent(resolvePath(Paths::kSuricataConf), conf) ||
      !SuricataConf::countListedRules(conf, listed, why)) {
    KIVO_LOG_ERR("Engine rules not checked: %s", why.empty() ? "configuration unreadable" : why.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  EngineCommand::RuleStats stats;
  // An engine that ends while loading is not waited for.
  if (!EngineCommand::waitRuleStats(why, stats, EngineCommand::exchangeDeadline(listed),
                                    [this] { return isSensorRunning(); })) {
    KIVO_LOG_ERR("Engine not ready: %s", why.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (!rulesAllLoaded(stats, listed)) {
    return false;
  }
  KIVO_LOG_INFO("Engine ready (%lld rules)", stats.loaded);
  return true;
}

bool SensorBase::reloadSensorRules() {
  try {
    const RepairedRuleState repaired(*this);
    if (isSensorRunning() && getEnabled() && applySuricataConf()) {
      std::string started;
      std::string current;
      std::string differing;
      if (!Utils::FileUtils::ReadContent(resolvePath(Paths::kEngineStartedConf), started) ||
          !Utils::FileUtils::ReadContent(resolvePath(Paths::kSuricataConf), current)) {
        KIVO_LOG_INFO("Engine configuration not the one the engine started with, restart it");
      } else if (!SuricataConf::reloadTakes(started, current, differing)) {
        // What changed is read only when the engine starts.
        KIVO_LOG_INFO("Engine configuration not the one the engine started with (%s changed), restart it",
                      differing.c_str());
      } else {
        return reloadConfirmed(current);
      }
    }
  } catch (const std::exception& e) {
    KIVO_LOG_WARN("Failed to reload engine rules with exception %s, restart the engine", e.what());
  }
  return restartSensor();
}

bool SensorBase::reloadConfirmed(const std::string& conf) {
  long long listed = 0;
  std::string why;
  if (!SuricataConf::countListedRules(conf, listed, why)) {
    // A reload now would swap in fewer rules than the files are meant to
    // hold: the engine keeps the ones it has.
    KIVO_LOG_ERR("Engine rules not reloaded: %s", why.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  EngineCommand::RuleStats stats;
  if (!EngineCommand::reloadRules(why, stats, EngineCommand::exchangeDeadline(listed))) {
    KIVO_LOG_WARN("Failed to reload engine rules (%s), restart the engine", why.c_str());
    return restartSensor();
  }
  if (!rulesAllLoaded(stats, listed)) {
    // The engine judges with the rules it did load; a restart would load
    // the same files. The next write or restart reloads them again.
    return false;
  }
  KIVO_LOG_INFO("Engine rules reloaded (%lld rules)", stats.loaded);
  return true;
}

bool SensorBase::rulesAllLoaded(const EngineCommand::RuleStats& stats, long long listed) {
  if (stats.loaded >= listed && stats.failed == 0) {
    return true;
  }
  std::string files;
  for (const std::string& file : stats.failedFiles) {
    files += (files.empty() ? " (refused in " : ", ") + file;
  }
  if (!files.empty()) {
    files += ")";
  }
  KIVO_LOG_ERR("Engine rules not all loaded: %lld of %lld loaded, %lld failed%s", stats.loaded, listed,
               stats.failed, files.c_str());
  setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  return false;
}

void SensorBase::recordEngineConfiguration() {
  const std::string record = resolvePath(Paths::kEngineStartedConf);
  try {
    std::string content;
    const std::string folder = record.substr(0, record.rfind('/'));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      KIVO_LOG_ERR("Failed to make %s, errno=[%d/%m]", folder.c_str(), errno);
    }
    if (Utils::FileUtils::ReadContent(resolvePath(Paths::kSuricataConf), content)) {
      Utils::AtomicFile copy(record);
      copy.append(content);
      copy.commit();
      return;
    }
    KIVO_LOG_ERR("Failed to read %s", Paths::kSuricataConf);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to record the engine configuration with exception %s", e.what());
  }
  unlink(record.c_str());
}

bool SensorBase::restart() {
  if (!getEnabled()) {
    KIVO_LOG_ERR("Ormsgard is disabled");
    return true;
  }
  if (isSensorRunning()) {
    // A restore that changed only what a reload reads is taken in place.
    if (!reloadSensorRules()) {
      KIVO_LOG_ERR("Failed to restart sensor");
      return false;
    }
    if (!reloadKivozebd()) {
      KIVO_LOG_ERR("Failed to reload kivozebd");
      return false;
    }
    return true;
  }
  if (!start()) {
    KIVO_LOG_ERR("Failed to start");
    return false;
  }
  return true;
}

bool SensorBase::start() {
  if (!getEnabled()) {
    KIVO_LOG_ERR("Ormsgard is disabled");
    return false;
  }
  if (isSensorRunning()) {
    KIVO_LOG_ERR("Suricata daemon is running, please stop first");
    return false;
  }
  // Buffered output would otherwise be written twice, once by each process.
  fflush(nullptr);
  const int pid = forkFunction() ? forkFunction()() : KLIBCProcForkChildNoWait();
  if (pid < 0) {
    KIVO_LOG_ERR("Failed to fork");
    return false;
  }
  if (pid > 0) {
    return true;
  }
  // The worker never returns into its caller's code: whatever happens, it
  // leaves here with its status.
  int status = 255;
  try {
    status = runStartWorker();
  } catch (...) {
    status = 255;
  }
  fflush(nullptr);
  _exit(status);
}

int SensorBase::runStartWorker() {
  const std::string lockPath = resolvePath(Paths::kStartLock);
  int fd = -1;
  try {
    // A lock file another user made there is refused, never locked.
    Utils::FileUtils::PrepareLockFile(lockPath);
    if (!lockWaiting(lockPath, fd)) {
      KIVO_LOG_ERR("Failed to get lock of %s", lockPath.c_str());
      if (fd >= 0) {
        unlockLogged(fd, lockPath);
      }
      return 0;
    }
    bool ready = false;
    try {
      prepareSignatures();
      ready = true;
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Failed to execute pre-start with exception %s", e.what());
    }
    if (ready && !getEnabled()) {
      // The settings the preparation's repair put back switch the sensor
      // off: nothing is started, as for any start of a disabled sensor.
      KIVO_LOG_ERR("Ormsgard is disabled");
      ready = false;
    }
    if (ready && !startKivozebd()) {
      KIVO_LOG_ERR("Failed to start kivozebd");
      ready = false;
    }
    if (ready && !startSensor()) {
      KIVO_LOG_ERR("Failed to start daemon");
      ready = false;
    }
    unlockLogged(fd, lockPath);
    if (!ready) {
      unlink(resolvePath(Paths::kRunningStatus).c_str());
      return 255;
    }
    return 0;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to run the start worker: %s", e.what());
    if (fd >= 0) {
      KLIBCFileUnlockByFile(fd);
    }
    unlink(resolvePath(Paths::kRunningStatus).c_str());
    return 255;
  } catch (...) {
    KIVO_LOG_ERR("Failed to run the start worker: unexpected exception");
    if (fd >= 0) {
      KLIBCFileUnlockByFile(fd);
    }
    unlink(resolvePath(Paths::kRunningStatus).c_str());
    return 255;
  }
}

void SensorBase::prepareSignatures() {
  waitIPSUninstall();
  Utils::UpdateLock lock;
  lock.Hold(Utils::LockWait::forever());
  // A database made by an earlier package version gains the indexes the
  // current schema adds. Without them every statement still answers the
  // same, only slower, so a failure here does not stop the start.
  Utils::DatabaseUtils::upgradeSchema();
  // What interrupted work left is repaired; a rebuild it calls for is the
  // build's below.
  repairThenReadSettings(RebuildAt::NextBuild);
  buildSignature();
  migrate();
}

// ---- Start worker steps -------------------------------------------------------------

void SensorBase::waitIPSUninstall() {
  const std::string dir = resolvePath(Paths::kPredecessorInstallDir);
  for (int i = 0; i < kUninstallWaits && KLIBCFileCheckDir(dir.c_str()) != 0; ++i) {
    KIVO_LOG_INFO("%s still exists, wait 1 second.", "Pellicor");
    Utils::sleepSeconds(1);
  }
}

void SensorBase::buildSignature() {
  KIVO_LOG_DEBUG("Start build signature");
  const std::string marker = resolvePath(Paths::kBuildSignatureDatabaseMarker);
  if (KLIBCFileExist(marker.c_str()) == 1) {
    return;
  }
  RulesetUpdater updater;
  SignatureConfig signatureConfig;
  Signature::SignatureManager manager;

  const std::string word = flagPresent(Paths::kResetDatabaseMarker) ? "reset_signature_database"
                                                                     : "build_signature_database";
  if (!setStatus(word)) {
    KIVO_LOG_ERR("Failed to set status [%s]", word.c_str());
    throw IPSSystemException("failed to set status");
  }
  if (!updater.update()) {
    KIVO_LOG_ERR("Failed to update signature, use old rules");
    if (!signatureConfig.resetRules()) {
      KIVO_LOG_ERR("Failed to reset rules");
      throw IPSSystemException("failed to reset rules");
    }
    manager.buildSignatureDatabase();
    const Json::Value& prevention = config["enable_prevention"];
    if (!signatureConfig.patchRules(!prevention.isBool() || prevention.asBool())) {
      KIVO_LOG_ERR("Failed to patch rules");
      throw IPSSystemException("failed to patch rules");
    }
    manager.patchPolicyRule();
    if (Utils::runSystemProgram(Paths::kTouch, {marker}) < 0) {
      KIVO_LOG_ERR("Failed to touch %s", marker.c_str());
      throw IPSSystemException("Failed to touch/var/packages/Ormsgard/etc/build_signature_database.conf");
    }
  }
  const std::string resetFlag = resolvePath(Paths::kResetDatabaseMarker);
  if (Utils::runSystemProgram(Paths::kRm, {"-rf", resetFlag}) < 0) {
    KIVO_LOG_ERR("Failed to rm -rf %s", resetFlag.c_str());
  }
}

void SensorBase::migrate() {
  KIVO_LOG_DEBUG("Start migrate");
  if (!setStatus("migrate_event")) {
    KIVO_LOG_ERR("Failed to set status");
    throw IPSSystemException("failed to set status");
  }
  const std::string migrated = resolvePath(Paths::kPredecessorMigratedMarker);
  if (KLIBCFileExist(migrated.c_str()) == 1) {
    // An earlier start migrated what it could; the rest stays in the
    // predecessor's folder for the owner, and nothing is applied twice.
    return;
  }
  bool complete = false;
  try {
    Signature::SignatureManager manager;
    complete = manager.updateRulesFromIPS();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to migrate sig/class policies from ips with exception %s", e.what());
    throw IPSSystemException("Failed to migrate sig/class policies");
  }
  const std::string settings = resolvePath(Paths::kPredecessorSettingsDir);
  if (!complete) {
    KIVO_LOG_ERR("Some sig/class policies were not migrated, %s is kept", settings.c_str());
    if (KLIBCFileTouch(migrated.c_str()) != 0) {
      KIVO_LOG_ERR("Failed to touch %s", migrated.c_str());
      throw IPSSystemException("Failed to migrate sig/class policies");
    }
    return;
  }
  if (Utils::runSystemProgram(Paths::kRm, {"-rf", settings}) < 0) {
    KIVO_LOG_ERR("Failed to remove kivoips's settings");
    throw IPSSystemException("Failed to remove kivoips's settings");
  }
}

// ---- Jobs -----------------------------------------------------------------------------

bool SensorBase::isSensorRunning() { return KLIBServicectlIsJobRunning(kEngineJob, 0) == 1; }

bool SensorBase::isKivozebdRunning() { return KLIBServicectlIsJobRunning(kDaemonJob, 0) == 1; }

bool SensorBase::startKivozebd() {
  if (isKivozebdRunning() || Utils::runSystemProgram(Paths::kStart, {kDaemonJob}) == 0) {
    return true;
  }
  KIVO_LOG_ERR("Failed to start kivozebd");
  return false;
}

bool SensorBase::stopKivozebd() {
  if (isKivozebdRunning() && Utils::runSystemProgram(Paths::kStop, {kDaemonJob}) != 0) {
    KIVO_LOG_ERR("Failed to stop kivozebd");
    return false;
  }
  return true;
}

bool SensorBase::reloadKivozebd() {
  if (isKivozebdRunning() && Utils::runSystemProgram(Paths::kReload, {kDaemonJob}) != 0) {
    KIVO_LOG_ERR("Failed to restart kivozebd");
    return false;
  }
  return true;
}

// ---- Status -------------------------------------------------------------------------

bool SensorBase::setStatus(const std::string& word) {
  const std::string path = resolvePath(Paths::kRunningStatus);
  if (!writeOwnFile(path, word)) {
    KIVO_LOG_ERR("Failed to write file %s", path.c_str());
    return false;
  }
  return true;
}

std::string SensorBase::getEngineStatus() const {
  if (flagPresent(Paths::kResetDatabaseMarker)) {
    return "reset_signature_database";
  }
  if (flagPresent(Paths::kUpdatingFlag)) {
    return "updating_signature";
  }
  if (flagPresent(Paths::kSensorRestartingFlag)) {
    return "engine_init";
  }
  const std::string path = resolvePath(Paths::kRunningStatus);
  FILE* file = Utils::FileUtils::IsOwnFile(path) ? fopen(path.c_str(), "r") : nullptr;
  if (file == nullptr) {
    return "engine_stop";
  }
  char word[64] = {0};
  const int read = fscanf(file, "%63s", word);
  fclose(file);
  if (read == 1) {
    for (const char* known : kStatusWords) {
      if (std::string(word) == known) {
        return word;
      }
    }
  }
  return "engine_stop";
}

}  // namespace KIVO::IPS
