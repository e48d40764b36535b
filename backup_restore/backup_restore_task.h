#ifndef KIVOZEB_BACKUP_RESTORE_BACKUP_RESTORE_TASK_H
#define KIVOZEB_BACKUP_RESTORE_BACKUP_RESTORE_TASK_H

#include <memory>
#include <set>
#include <string>

namespace KIVO::IPS {
class DBBase;
}

namespace KIVO::IPS::Backup {

/// One part of the package's state in a backup archive: writes its members
/// into a work folder and reads them back. The manager owns its tasks
/// through pointers to this base.
///
/// Failures are exceptions of the IPSException family whose text names
/// the task ("Failed to backup <part>", "Failed to restore <part>").
class BackupRestoreTask {
 public:
  virtual ~BackupRestoreTask() = default;

  /// Writes the task's members into the work folder `dir`. A live settings
  /// file that does not exist yet (its defaults hold) is left out.
  virtual void Backup(const std::string& dir) = 0;
  /// Reads the task's members from `dir`, an archive of format `version`,
  /// into the live settings and tables. A version the task does not read is
  /// logged ("<x> restore do not support version %d") and skipped. Values
  /// that Validate() already read from `dir` are applied as it read them,
  /// without reading their members again.
  virtual void Restore(const std::string& dir, int version) = 0;
  /// Restore() as one step of the manager's whole restore: settings files
  /// are written at once, table rows on `session`, inside the one
  /// transaction in which the manager replaces the tables and which it
  /// commits after the last task; the rule copies of the restored policies
  /// are the manager's to write after that commit. The default runs
  /// Restore() (a task without tables).
  virtual void RestoreInSession(const std::string& dir, int version, const DBBase& session);
  /// Sets the `keys` of the live key/value file `target` to their values in
  /// the backed-up file `source`; other live keys keep their values, keys
  /// the source lacks are logged and skipped. The new file is written beside
  /// the target and renamed onto it, so a failure leaves the target as it
  /// was. When the target does not exist, it becomes a copy of the source.
  /// Throws IPSSystemException ("Failed to read <source>", "Failed to
  /// write into temp file", "mkstemp failed") or IPSFileException ("Failed
  /// to rename as outFile").
  virtual void RestoreByKeys(const std::string& source, const std::string& target,
                             const std::set<std::string>& keys);
  /// Checks the task's members in `dir` for an archive of `version` the way
  /// Restore() will read them, without changing anything: every value
  /// Restore() would write is parsed and validated, every member read
  /// strictly (readMemberStrictly()). Throws IPSParamException saying what
  /// is wrong and where ("Invalid ... in <member> section [<name>] (line
  /// N)"). A task whose members hold sections (policies,
  /// devices, notification channels) keeps what it read as its plan, which
  /// the next Restore() of the same `dir` applies (and gives up); without a
  /// plan, Restore() reads the members itself, with the same checks.
  virtual void Validate(const std::string& dir, int version) = 0;

 protected:
  BackupRestoreTask() = default;
};

/// "sensor.conf": the switches, the detect default, the security mode and
/// the inspected interfaces (only those the router still has).
class BackupRestoreSensor : public BackupRestoreTask {
 public:
  void Backup(const std::string& dir) override;
  void Restore(const std::string& dir, int version) override;
  void Validate(const std::string& dir, int version) override;
  /// Version 1: the two switches, the interfaces, "default_detect" = yes.
  void Restore_V1(const std::string& dir);
  /// Version 2: the five keys and the interfaces.
  void Restore_V2(const std::string& dir);

 private:
  void restoreKeys(const std::string& dir, const std::set<std::string>& keys);
};

/// "updater.conf": the update schedule and the subscription.
class BackupRestoreSignature : public BackupRestoreTask {
 public:
  void Backup(const std::string& dir) override;
  void Restore(const std::string& dir, int version) override;
  void Validate(const std::string& dir, int version) override;
  void Restore_V1(const std::string& dir);
};

/// "notification.conf" (only when it exists; its absence from the archive
/// removes the live file) and the per-classtype channel switches of
/// "notification_filter.conf".
class BackupRestoreNotification : public BackupRestoreTask {
 public:
  void Backup(const std::string& dir) override;
  void Restore(const std::string& dir, int version) override;
  void Validate(const std::string& dir, int version) override;
  void Restore_V1(const std::string& dir);

 private:
  struct Plan;
  std::shared_ptr<const Plan> plan;
};

/// The user's class, signature and filter policies ("classPolicy.conf",
/// "signaturePolicy.conf", "filterPolicy.conf"). A restore applies the
/// per-classtype settings and replaces every policy by the archive's in one
/// transaction, then writes the generated copies of the stored policies
/// into the rule files. A policy whose classtype or signature the ruleset no
/// longer has is logged ("it may have been removed") and left out.
class BackupRestorePolicy : public BackupRestoreTask {
 public:
  void Backup(const std::string& dir) override;
  void Restore(const std::string& dir, int version) override;
  /// Replaces the policies on `session`, without a commit and without
  /// writing their copies.
  void RestoreInSession(const std::string& dir, int version, const DBBase& session) override;
  void Validate(const std::string& dir, int version) override;
  void Restore_V1(const std::string& dir);

  /// Gives the stored policies their rule copies again after the
  /// signature folder was rebuilt: the per-classtype settings applied with
  /// the live "enable_prevention", then every policy re-patched. Used when
  /// a restore stops after the rebuild and before the policies were
  /// replaced, so that the policies in force stay enforced. Throws what
  /// the policy engine throws.
  static void RepatchStoredPolicies();

 private:
  struct Plan;
  std::shared_ptr<const Plan> plan;
};

/// "db_size.conf": the event database's size limit.
class BackupRestoreLogSetting : public BackupRestoreTask {
 public:
  void Backup(const std::string& dir) override;
  void Restore(const std::string& dir, int version) override;
  void Validate(const std::string& dir, int version) override;
  void Restore_V1(const std::string& dir);
};

/// "device.conf": the LAN devices' names, detect flags and scores. Rows
/// are added or updated, never deleted, all in one transaction. Version 2
/// only.
class BackupRestoreDevice : public BackupRestoreTask {
 public:
  void Backup(const std::string& dir) override;
  void Restore(const std::string& dir, int version) override;
  /// Adds or updates the devices on `session`, without a commit.
  void RestoreInSession(const std::string& dir, int version, const DBBase& session) override;
  void Validate(const std::string& dir, int version) override;
  void Restore_V2(const std::string& dir);

 private:
  struct Plan;
  std::shared_ptr<const Plan> plan;
};

}  // namespace KIVO::IPS::Backup

#endif
