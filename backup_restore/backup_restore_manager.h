#ifndef KIVOZEB_BACKUP_RESTORE_BACKUP_RESTORE_MANAGER_H
#define KIVOZEB_BACKUP_RESTORE_BACKUP_RESTORE_MANAGER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup_restore/backup_restore_task.h"

namespace KIVO::IPS::Backup {

/// The archive's name in the temporary folder.
inline constexpr char kArchiveName[] = "Ormsgard.vkb";
/// The version file of an archive, and the format version written.
inline constexpr char kVersionMember[] = "backup.info";
inline constexpr int kArchiveVersion = 2;

/// Saves the package's settings, policies and devices into one archive and
/// restores them from one. The work is done by six tasks, in this order for
/// a backup and a restore: sensor, signature (updater), notification,
/// policy, log setting, device.
///
/// The archive is a tar file made by "/bin/tar" from a work folder: the
/// member "backup.info" (VERSION=2) and the tasks' members, all plain files
/// at its top.
///
/// Failures are thrown (IPSException family); the work folder is removed on
/// every way out. Both ways hold the update lock while they read or change
/// state.
class BackupRestoreManager {
 public:
  BackupRestoreManager();
  virtual ~BackupRestoreManager();
  BackupRestoreManager(const BackupRestoreManager&) = delete;
  BackupRestoreManager& operator=(const BackupRestoreManager&) = delete;

  /// Writes a new archive at GetTmpFolder() + "/Ormsgard.vkb" and returns
  /// its path. Whatever is at that name (an earlier archive, a link) is
  /// removed first and never written through. The state is read under the
  /// update lock (waited for up to a minute; IPSSystemException "Failed to
  /// lock" when it stays held, or at once, naming the file and the reason,
  /// when the lock file cannot be opened), after what interrupted work left
  /// was repaired (repairRuleState()), so that an archive holds one whole
  /// state. tar makes the archive inside the private work folder, and it is
  /// copied into a file created afresh (exclusive, not following links;
  /// mode 0600, since it holds the subscription code). Throws
  /// IPSSystemException "mkdtemp failed", "Failed to tar -cvf work foler
  /// into backup file" (tar did not start or did not succeed), "Failed to
  /// create backup file", a task's "Failed to backup <part>", or what the
  /// repair throws; no archive is left after a failure.
  std::string Backup();

  /// Restores the archive at `path`:
  /// 1. connects to the database (its exception when it cannot);
  /// 2. opens the archive: it must exist (IPSParamException "Restore file
  ///    is not exist"), be a regular file ("Backup file is not a regular
  ///    file"; a FIFO or device is never read) of at most kMaxArchiveBytes;
  /// 3. takes the update lock (waiting up to a minute for its holder;
  ///    IPSSystemException "Failed to lock" when it stays held, or at once,
  ///    naming the file and the reason, when the lock file cannot be
  ///    opened), repairs what interrupted work left, makes the work folder
  ///    and writes the restore marker (Paths::kRestoreMarker);
  /// 4. checks the archive before anything changes: a private copy of it
  ///    must list without error through tar, within the bounds on member
  ///    count and sizes, hold only plain files with plain names (no link,
  ///    hard link, FIFO, device, folder, absolute name or ".."), carry
  ///    VERSION 1 or 2, and every member a task reads must be read strictly
  ///    (line forms, known keys, "yes"/"no" booleans, values within their
  ///    bounds) and validate. A refusal throws IPSParamException saying why
  ///    (with the member and line where one is at fault) and changes
  ///    nothing;
  /// 5. keeps the settings aside and marks the restore as changing live
  ///    state, resets the ruleset ("Failed to reset rules"), rebuilds the
  ///    signature database, runs the tasks' restores on one transaction,
  ///    which apply what step 4 read, commits it, then writes the rule
  ///    copies of the restored policies. A failure before the commit is
  ///    repaired at once (the settings put back, the rule files rebuilt
  ///    from the tables as they were) and thrown. A failure after the
  ///    commit (a rule copy that cannot be written) is repaired at once too
  ///    (the rule files rebuilt from the restored tables), logged, and the
  ///    restore goes on as a success; when that repair fails, it is thrown;
  /// 6. removes the work folder and the marker, releases the lock, then
  ///    restarts the engine when the sensor is enabled ("Failed to
  ///    restart") or stops it (a failed stop is only logged);
  ///    IPSSystemException "Failed to create sensor" when the sensor cannot
  ///    be built.
  /// A restore that stops after it began changing live state (killed, or a
  /// failure whose repair failed) leaves the marker for
  /// finishInterruptedRestore(), which the next start, restore, backup or
  /// web API write runs first: before the commit it undoes the restore,
  /// after it completes it.
  void Restore(const std::string& path);

  /// The shared temporary folder of the best writable volume: an internal
  /// volume (type 1) with more than 1048575 free, else another volume with
  /// more than that, else the internal one with some space and at least
  /// the other's, else the other with some space. Throws
  /// IPSSystemException "Failed to get volume tmp path" when there is none
  /// or its folder cannot be had.
  std::string GetVolumeTmpPath();
  /// GetVolumeTmpPath() + "/", or "/tmp/" (resolved under the package
  /// root) when it throws. Never throws.
  std::string GetTmpFolder();

  /// Called by Restore() with the name of each step it has just completed
  /// ("validated", "rules reset", "database built", "task <name>" for each
  /// task, "committed", "finished"), so that a test can stop a restore at a
  /// chosen point.
  /// An empty function (the default) is never called.
  using StepHook = std::function<void(const std::string& step)>;
  static void setStepHook(StepHook hook);

 private:
  std::vector<std::shared_ptr<BackupRestoreTask>> tasks;
};

}  // namespace KIVO::IPS::Backup

#endif
