#ifndef KIVOZEB_UPDATER_RULESET_UPDATER_H
#define KIVOZEB_UPDATER_RULESET_UPDATER_H

#include <json/json.h>

#include <string>

#include "config/settings_config.h"
#include "utils/error.h"

namespace KIVO::IPS {

class SignatureDatabaseSnapshot;

namespace Utils {
class UnpackedRuleset;
}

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
/// An update never puts a bad download in place: the tarball must read
/// without error and hold only regular files and folders under "rules/"
/// (nothing absolute, no ".." component, no line end in a name), of bounded
/// sizes and number, with at least one rule file holding a rule line, every
/// rule file and the classification list UTF-8 text without NUL, and
/// nothing but zero bytes after the gzip stream (Utils::UnpackedRuleset,
/// which reads the tarball as GNU tar reads it and checks
/// and unpacks the download in one reading; update() rebuilds from that
/// unpacked copy), and the version file's first line must be a version (1
/// to 64 letters, digits, ".", "_", "-") before the installed tarball is
/// replaced. The version file of the source and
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
  /// (Paths::kBuildSignatureDatabaseMarker) and the staging folders that
  /// killed unpackings left (Utils::removeLeftoverStagingFolders()), backs
  /// up the engine folder,
  /// downloads and checks the tarball and the version file, installs the
  /// tarball, copies the tables a rebuild changes (SignatureDatabaseSnapshot),
  /// rebuilds signatures, database and policy copies (updateSignatures),
  /// vacuums the database, touches the build marker, records the version
  /// file and "updater.info", and removes the backups. The database work
  /// runs over one session, the copy's: the server copies while the release
  /// is converted (the build waits for the copy), and vacuums while the
  /// marker, the record and the removals are done.
  ///
  /// All old or all new: until the rebuild completed, any failure leaves the
  /// engine folder, the tarball, the per-classtype settings, the version
  /// file, "updater.info" and the tables (signatures, copies, policies) as
  /// they were before the update; the build marker stays absent, so the
  /// next sensor start rebuilds (and would repair a database whose copy
  /// could not be put back, from the files put back). Once the rebuild
  /// completed, the new release is kept: a failure to touch the marker or to
  /// record the version and "updater.info" still returns false with its
  /// code, but rolls nothing back (the record is then the previous one, so
  /// the next status check offers the release again).
  ///
  /// Failures before anything changed: the marker cannot be removed (117),
  /// the backup cannot be made cleanly (117; a stale backup that cannot be
  /// removed fails here rather than having the copy nest inside it), a
  /// failed tarball download (no code, as downloadTarball()), a refused or
  /// failed download or install (their codes).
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
  /// are removed on every path. The tarball is installed with one rename
  /// while the installed one is kept aside (Paths::kPreviousRulesTarball, a
  /// hard link): the installed name always holds a whole tarball, and an
  /// install found stopped half-way (only the kept one left) is completed
  /// by moving the kept one back first.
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

  /// wget of the tarball to Paths::kNewRulesTarball, made afresh first (a
  /// stale file or a planted link at that name is removed, never written
  /// through). False on any failure ("Failed to get file [%s]"), with no
  /// error code of its own (an address failure keeps that code).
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
  /// Paths::kRulesTopDirBackup, after removing an old backup. False with
  /// code 117 when an old backup cannot be removed (a copy into it would
  /// nest the folder inside it) or the copy fails ("Failed to backup %s"; a
  /// partial copy is removed).
  bool backupAllSignature();
  /// Puts the backup in place of the engine folder by renames: the live
  /// folder is moved aside (Paths::kRulesTopDirFailed), the backup moved
  /// in, and the set-aside folder removed; when the backup cannot be moved
  /// in, the live folder is moved back, so the engine never lacks a rules
  /// folder. False when there is no backup, the set-aside name cannot be
  /// cleared ("Failed to remove %s") or a move fails ("Failed to restore
  /// %s").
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
  struct RollBack;

  bool readConfig(Json::Value& value);
  bool fetchRules(Download& download);
  bool installTarball();
  bool recordUpdate(const Download& download);
  void putBackPreviousTarball();
  void removePreviousTarball();
  bool getUrl(const char* freePath, const char* paidFormat, std::string& url);

  UpdaterConfig config;
  UpdaterInfo info;
  // While update() rebuilds: the release its check unpacked, and the copy
  // of the tables being taken meanwhile, awaited before the database build.
  Utils::UnpackedRuleset* release_ = nullptr;
  SignatureDatabaseSnapshot* snapshot_ = nullptr;
};

}  // namespace KIVO::IPS

#endif
