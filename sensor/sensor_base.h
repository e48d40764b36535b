#ifndef KIVOZEB_SENSOR_SENSOR_BASE_H
#define KIVOZEB_SENSOR_SENSOR_BASE_H

#include <json/json.h>

#include <functional>
#include <string>

#include "sensor/engine_command.h"
#include "sensor/rule_state_repair.h"
#include "utils/error.h"

namespace KIVO::IPS {

/// The system's handle on the inline engine: start (with the one-time
/// preparation of signatures and the migration of the predecessor package's
/// policies, run in a forked worker), stop, restart after a policy change,
/// the engine configuration, the NIC offloads of the inspected interfaces,
/// the package daemon job and the engine status word.
///
/// The settings ("sensor.conf" as SensorConfig reads it) are copied at
/// construction and read again only when a repair finished an interrupted
/// restore (repairThenReadSettings()): a sensor object lives for one
/// operation.
///
/// The bool operations log their failure and return false; none throws.
/// buildSignature() and migrate() throw IPSSystemException; only the start
/// worker calls them.
///
/// A start whose interface listing cannot be read fails ("Failed to list
/// interface"): the engine is never started, nor its firewall programmed,
/// for fewer interfaces than the router has.
class SensorBase : public Utils::Error {
 public:
  explicit SensorBase(const Json::Value& config);
  ~SensorBase() override;

  /// Replaces the firewall programme for the activated interfaces.
  virtual bool setIptable() = 0;
  /// `out` becomes the settings with "interface_list" replaced by
  /// getInterfaceIDList(); true.
  virtual bool getStatus(Json::Value& out);
  /// setIptable(), then the engine job started with "MODE=ips".
  virtual bool startSensorImpl() = 0;
  /// The engine job stopped, then the firewall programme removed; false
  /// only when the job could not be stopped.
  virtual bool stopSensorImpl() = 0;
  /// The engine job stopped, setIptable(), the job started again.
  virtual bool restartSensorImpl() = 0;
  /// Removes the firewall programme, whether or not the engine runs.
  virtual bool cleanIptable() = 0;

  /// "enable_sensor" of the settings file as it is now.
  static bool isEnabled();

  /// Checks, then forks the start worker; true as soon as the fork
  /// succeeded (the worker's outcome shows in the log, the status word and
  /// the engine job).
  bool start();
  /// stopSensor(), then the daemon job stopped.
  bool stop();
  /// Backup restore: reloadSensorRules() for a running engine (a reload
  /// when that is all the restore changed, else a restart) and reloads the
  /// daemon, or start()s a stopped one; true for a disabled sensor.
  bool restart();
  /// Offloads off, engine configuration, startSensorImpl(); true at once
  /// when the engine job already runs. A start that fails puts the
  /// offloads back on. True only once the started engine answers with
  /// every listed rule loaded (engineReady()); an engine that runs but does
  /// not is left running, and the answer is false.
  bool startSensor();
  /// Offloads restored, stopSensorImpl(), status file removed. With the
  /// engine job not running (stopped, or its process gone) the firewall
  /// programme is still removed.
  bool stopSensor();
  /// The restart of a running engine (a backup restore; a policy write
  /// whose change cannot be reloaded): engine configuration, restarting
  /// flag, restartSensorImpl(); the flag is removed on every way out. When
  /// the engine does not run afterwards, the offloads go back on. True
  /// only once the new engine answers with every listed rule loaded
  /// (engineReady()).
  bool restartSensor();
  /// The policy writes' (and a backup restore's) way to the engine. With
  /// the interrupted work repaired under the update lock: when the engine
  /// job runs and the configuration generated now (as applySuricataConf()
  /// makes it) differs from the one the job was started with only in what
  /// the engine reads again at a reload (SuricataConf::reloadTakes(): rule
  /// files and their list, address and port variables, classification,
  /// reference and threshold files), the engine reloads in place
  /// (EngineCommand::reloadRules, within EngineCommand::exchangeDeadline()
  /// for the listed rules): its connections are kept and every packet is
  /// judged meanwhile, where a restart picks a connection up again only
  /// from its next packet and leaves the queue unread while the engine
  /// starts. The reload counts only when the engine's rule statistics show
  /// every rule of the listed files loaded and none refused
  /// (rulesAllLoaded()); otherwise the answer is false with code 117 and
  /// no restart (it would load the same files), as it is, before any
  /// reload, when a listed rule file cannot be read ("Engine rules not
  /// reloaded: cannot read ..."). Any other configuration change, a reload
  /// the engine does not take or a socket that does not answer in time
  /// (logged): restartSensor(), whose answer it returns. The firewall
  /// programme is left as it is by a reload.
  bool reloadSensorRules();

  /// The status word: a flag's word while the flag exists (reset, then
  /// updating, then restarting), else the status file's first word when it
  /// is a status word, else "engine_stop". Flags and the status file count
  /// only as regular files of the system's own user: anyone may create
  /// files in their folder.
  std::string getEngineStatus() const;
  bool getEnabled() const;

  /// The ids to inspect: the configured "interface_list", or every id the
  /// interface listing reports when it is empty ("Failed to list
  /// interface" when the listing fails: the ids listed before the failure).
  Json::Value getInterfaceIDList() const;
  /// The ids of getInterfaceIDList() that are up ("%s is not activated,
  /// skip" for the others).
  Json::Value getActivatedIfIdList() const;
  /// The kernel names of getActivatedIfIdList() ("Failed to get interface
  /// name for %s, continue" drops an id).
  Json::Value getActivatedIfnameList() const;

  bool isSensorRunning();
  bool isKivozebdRunning();
  bool startKivozebd();
  bool stopKivozebd();
  bool reloadKivozebd();

  /// Writes the status word file (no newline) as a new file of the
  /// system's own, mode 0644, renamed over whatever was at the name.
  bool setStatus(const std::string& word);
  /// Waits while the predecessor package is still installed, one second
  /// at a time, at most 60 times. Never fails.
  void waitIPSUninstall();
  /// Builds the signature database unless the marker says it is built.
  void buildSignature();
  /// Migrates the predecessor package's policies and removes its settings
  /// folder. When some entries were refused, the folder is kept for the
  /// owner and a marker stops later starts from migrating it again (the
  /// entries that did migrate are never applied twice).
  void migrate();

  /// Regenerates "suricata.yaml" with the current addresses as home_net
  /// (the stored value kept, with a log line, when no interface or bridge
  /// has an address) and fail_open from "network_security_mode".
  bool applySuricataConf();
  /// "no" for "security", "yes" otherwise.
  std::string GetFailedOpenValue() const;

  /// NIC offloads of one kernel interface off / back to their defaults.
  bool disableNicOffload(const std::string& ifname);
  bool enableNicOffload(const std::string& ifname);

  /// The start worker's whole run in the calling process; its exit status
  /// (0 done or another worker's turn, 255 failed). Never throws. start()
  /// runs it in the forked child and leaves with _exit().
  int runStartWorker();

  /// repairRuleState(when); when the repair finished an interrupted
  /// restore, the settings are read again from the settings file, so that
  /// the work that follows uses those the repair put back or kept, never
  /// those read before. Throws as repairRuleState() does, and
  /// IPSSystemException ("Failed to get sensor config") when the settings
  /// cannot be read.
  void repairThenReadSettings(RebuildAt when);

  /// Replaces the fork of start() (an empty function restores it): tests
  /// install one that returns a process id without forking, so that a
  /// caller of start() can be checked without a worker running.
  using ForkFunction = std::function<int()>;
  static void setForkFunction(ForkFunction fork);

 protected:
  /// getInterfaceIDList() / getActivatedIfnameList(), false when the
  /// interface listing failed (the ids listed before the failure kept).
  bool listInterfaceIds(Json::Value& out) const;
  bool listActivatedIfnames(Json::Value& out) const;
  /// The activated ids of `ids`.
  Json::Value activatedIds(const Json::Value& ids) const;
  /// The settings' "default_detect" (true when absent).
  bool getDefaultDetect() const;
  /// Keeps a copy of the engine configuration as the engine job about to
  /// start will read it (Paths::kEngineStartedConf); the copy is removed
  /// when it cannot be made, so that no reload trusts a stale one.
  void recordEngineConfiguration();

  Json::Value config;

 private:
  /// enableNicOffload() for each kernel name of `ifnames`; never throws.
  void restoreNicOffloads(const Json::Value& ifnames);
  /// The reload of reloadSensorRules() for the generated configuration
  /// text `conf`, confirmed by the engine's rule statistics.
  bool reloadConfirmed(const std::string& conf);
  /// After the engine job was started: waits until the engine's command
  /// socket answers its rule statistics (within the exchange deadline for
  /// the listed rules) and checks them with rulesAllLoaded(). False, logged
  /// ("Engine not ready: ...", "Engine rules not checked: ...") with code
  /// 117, when it does not answer in time or the counts do not agree.
  bool engineReady();
  /// Whether the engine loaded every one of the `listed` rules and refused
  /// none; otherwise logged ("Engine rules not all loaded: ..." with the
  /// counts and the files of refused rules) and error code 117.
  bool rulesAllLoaded(const EngineCommand::RuleStats& stats, long long listed);
  bool startSensorChecked();
  bool restartSensorChecked();
  void prepareSignatures();
};

}  // namespace KIVO::IPS

#endif
