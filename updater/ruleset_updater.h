#ifndef KIVOZEB_UPDATER_RULESET_UPDATER_H
#define KIVOZEB_UPDATER_RULESET_UPDATER_H

#include <json/json.h>

#include <string>

#include "config/settings_config.h"
#include "utils/error.h"

namespace KIVO::IPS {

/// Brings a new Emerging Threats ruleset onto the router and rebuilds what
/// depends on it; compares the remote and the local ruleset versions; keeps
/// the weekly update entry of the system scheduler and the database size
/// setting.
///
/// Source: "use_code" of "updater.conf" equal to "etPro" selects the paid
/// ruleset (with the subscription code "code"), any other value the free
/// one. Downloads run "/usr/bin/wget URL -O FILE":
///   free: <free server>/open/suricata-5.0/emerging.rules.tar.gz and
///         <free server>/open/suricata-5.0/version.txt
///   paid: <paid server>/<code>/suricata-5.0/etpro.rules.tar.gz and
///         <paid server>/<code>/suricata-5.0/version.txt
/// The servers are kDefaultFreeServer and kDefaultPaidServer unless the
/// settings file Paths::kUpdaterSourceConf names others with the keys
/// "etopen_server" and "etpro_server" (one "key=value" line each; a missing
/// file or key keeps the default). A server is an "https://" or "http://"
/// address without blanks or control characters (trailing "/" ignored); any
/// other value fails the address with code 117, so that a setting can never
/// be taken by wget as an option. A subscription code is letters, digits,
/// "_" and "-" only.
///
/// An update never puts a bad download in place: the tarball must list
/// without error and hold only regular files and folders under "rules/"
/// (nothing absolute, no ".." component), and the version file's first line
/// must be a version (1 to 64 letters, digits, ".", "_", "-") before the
/// installed tarball is replaced. The version file of the source and
/// "updater.info" are written only once everything else succeeded (see
/// update() for what a failure restores). Every program runs through the
/// system library with an argument vector; an exit status other than 0 is a
/// failure.
///
/// Error codes (Utils::Error): 117 for local failures, 405 and 400 when the
/// version download failed in the network or with a server error, and the
/// settings files' own codes where noted. Nothing throws out of this class.
/// One update at a time: the caller serialises (the sensor's start worker
/// holds its start lock).
class RulesetUpdater : public Utils::Error {
 public:
  static constexpr char kDefaultFreeServer[] = "https://rules.emergingthreats.net";
  static constexpr char kDefaultPaidServer[] = "https://rules.emergingthreatspro.com";
  /// The command line of the weekly update entry.
  static constexpr char kScheduleCommand[] =
      "kivowebapi --exec api=KIVO.ZEB.Settings.Update version=1 method=start_update";

  RulesetUpdater() = default;
  ~RulesetUpdater() override = default;

  // ---- The update ------------------------------------------------------------

  /// The whole update: removes the build marker
  /// (Paths::kBuildSignatureDatabaseMarker), backs up the engine folder,
  /// downloads and checks the tarball and the version file, installs the
  /// tarball, rebuilds signatures, database and policy copies
  /// (updateSignatures), vacuums the database, touches the build marker,
  /// records the version file and "updater.info", and removes the backups.
  /// False when the marker cannot be removed or the backup cannot be made
  /// (nothing else changed). After that, any failure restores the engine
  /// folder, leaves the version file and "updater.info" as they were and
  /// the build marker absent (so the next sensor start rebuilds), and
  /// returns false with the failing step's code (none for a failed tarball
  /// download, as downloadTarball()). The installed tarball is the previous
  /// one again when the failure came before the database build began (a
  /// bad download, or a release that cannot be extracted or converted); once
  /// the database was rebuilt from the new release, the new tarball stays,
  /// so that the sensor's rebuild from the tarball on disk brings files and
  /// database to the same release. Database changes already made stay.
  bool update();

  /// Downloads and checks the tarball and the version file, installs the
  /// tarball, then records the version file and "updater.info". Failures:
  /// settings unreadable (their code), tarball download (no code), refused
  /// tarball (117, "Failed to check downloaded rules"), version download
  /// (as downloadVersion), refused version (117, "Bad remote version
  /// [%s]"), a failed move (117: "Failed to move updated rules", "Failed to
  /// move version file"), a failed "updater.info" write ("Failed to update
  /// info", its code). Nothing is replaced before both downloads passed; a
  /// failure while recording puts the previous tarball back. The downloads
  /// are removed on every path.
  bool updateRules();

  /// Rebuilds from the tarball on disk: SignatureConfig::resetRules,
  /// SignatureManager::buildSignatureDatabase, SignatureConfig::patchRules
  /// with the sensor's "enable_prevention", SignatureManager::patchPolicyRule.
  /// Any failure or exception is logged ("Fail to update signatures with
  /// exception %s") and returns false with code 117.
  bool updateSignatures();

  // ---- Versions ----------------------------------------------------------------

  /// Downloads the remote version and compares it with the local one:
  /// `newVersion` is true when they differ or when the source changed since
  /// the last update (isSourceChanged). False (newVersion false) when either
  /// version cannot be read (their codes) or either text is empty or not a
  /// version ("bad version [%s][%s]").
  bool getStatus(bool& newVersion, std::string& remoteVersion);

  /// The tarball's or the version file's address for the configured source
  /// (logged "update URL is [%s]", empty after a failure). Fails with the
  /// settings file's code when "updater.conf" cannot be read, with 117 for
  /// the paid source when "code" is empty ("code is empty") or not a code,
  /// and with 117 when the server setting is unreadable or not an address.
  bool getUrlTarball(std::string& url);
  bool getUrlVersion(std::string& url);

  /// wget of the tarball to Paths::kNewRulesTarball. False on any failure
  /// ("Failed to get file [%s]"), with no error code of its own (an address
  /// failure keeps that code).
  bool downloadTarball();

  /// wget of the version file to a new temporary file made from
  /// Paths::kNewVersionFile + ".XXXXXX", whose path is returned in `path`
  /// once it exists (the caller removes it). wget's exit status 4 (network)
  /// gives 405, 8 (server error answer) 400, any other failure 117 ("Failed
  /// to get file [%s], error code [%d]").
  bool downloadVersion(std::string& path);

  /// The first line of the downloaded version file (temporary file removed
  /// on every path). Fails as downloadVersion, or with 117 when the file
  /// cannot be opened; an empty file gives "" and true.
  bool getRemoteVersion(std::string& version);

  /// The first line of the source's local version file
  /// (Paths::kEtProVersionFile for the paid source, else
  /// Paths::kEtOpenVersionFile). Fails with the settings file's code, or
  /// with 117 when the version file cannot be opened; an empty file gives
  /// "" and true.
  bool getLocalVersion(std::string& version);

  /// True when "use_code" differs from "last_source" of "updater.info";
  /// false also when either file cannot be read.
  bool isSourceChanged();

  /// Today as "%Y/%m/%d" in local time.
  std::string getTime();

  // ---- The engine folder backup --------------------------------------------------

  /// Copies the engine folder (Paths::kRulesTopDir) to
  /// Paths::kRulesTopDirBackup, after removing an old backup. False when the
  /// copy fails ("Failed to backup %s"; a partial copy is removed).
  bool backupAllSignature();
  /// Replaces the engine folder by the backup. False when the folder cannot
  /// be removed ("Failed to remove %s") or the backup cannot be moved
  /// ("Failed to restore %s").
  bool restoreAllSignature();
  /// Removes the backup. False when it cannot be removed ("Failed to remove
  /// %s").
  bool removeBackupSignature();
  /// Removes Paths::kNewRulesTarball (a failure is only logged).
  void clearUpdateFile();

  // ---- Settings and schedule ---------------------------------------------------

  /// The values of "updater.conf" / "updater.info" (ConfigBase::get). On
  /// failure: false with the settings file's code ("Failed to get updater
  /// config" / "Failed to get info").
  bool getConfig(Json::Value& value);
  bool getInfo(Json::Value& value);

  /// Checks the schedule members that `value` holds ("weekday": digits 0 to
  /// 6 and ","; "hour": integer 0 to 23; "minute": integer 0 to 59) and
  /// "code" (empty or a code); a bad one fails with 120 before anything is
  /// written. Then writes "updater.conf" (failure: "Failed to set updater
  /// config", its code) and sets or removes the schedule entry
  /// (applyScheduler; failure: "Failed to set scheduler", its code).
  bool applyConfig(const Json::Value& value);

  /// "auto_update" true: setScheduler(value), otherwise removeScheduler().
  bool applyScheduler(const Json::Value& value);

  /// Installs the weekly entry: weekday mask from the digits of "weekday"
  /// (text or number; "," skipped; empty: mask 0), "hour", the fixed repeat
  /// fields 0 and 23, "minute", and kScheduleCommand, in a zeroed record. A
  /// weekday character other than a digit 0 to 6 or ",", or an hour or
  /// minute that is not an integer, fails with no code and no call ("Failed
  /// to parse weekday [%c]", "Failed to parse %s"). The service refusing
  /// the entry fails with 117 ("Failed to set schedule").
  bool setScheduler(const Json::Value& value);

  /// Removes the entry of kScheduleCommand; the service failing gives 117
  /// ("Failed to remove schedule").
  bool removeScheduler();

  // ---- Database size setting -------------------------------------------------------

  /// Writes "db_size" of Paths::kDbSizeConf: "db_size_500mb" as "500",
  /// "db_size_1gb" as "1024", "db_size_2gb" as "2048", anything else as
  /// "500" ("Unsupport database size, then use default value"). False with
  /// 117 when the existing file cannot be touched; false without a code when
  /// the key cannot be written.
  bool setDbSizeToFile(const std::string& size);

  /// Reads "db_size" back as a size name: a value beginning with "1024"
  /// gives "db_size_1gb", with "2048" "db_size_2gb", anything else
  /// "db_size_500mb". An absent file is created with "500" first (failure:
  /// 117, "Failed to set default db size"). False without a code when the
  /// file cannot be read.
  bool getDbSizeFromFile(std::string& size);

 private:
  struct Download;
  /// What a failed update does with the installed tarball.
  enum class TarballAfterFailure {
    kLeave,    // not replaced (or already put back)
    kPutBack,  // the previous one goes back
    kKeepNew,  // the new one stays; the previous one is dropped
  };

  /// updateSignatures(); `databaseTouched` tells whether the database build
  /// began (the files were rebuilt from the tarball).
  bool rebuildSignatures(bool& databaseTouched);
  bool readConfig(Json::Value& value);
  bool fetchRules(Download& download);
  bool isDownloadedTarballSound();
  bool installTarball();
  bool recordUpdate(const Download& download);
  void putBackPreviousTarball();
  void removePreviousTarball();
  bool restoreAfterFailure(TarballAfterFailure tarball);
  bool getUrl(const char* freePath, const char* paidFormat, std::string& url);

  UpdaterConfig config;
  UpdaterInfo info;
};

}  // namespace KIVO::IPS

#endif
