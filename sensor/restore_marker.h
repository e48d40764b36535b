#ifndef KIVOZEB_SENSOR_RESTORE_MARKER_H
#define KIVOZEB_SENSOR_RESTORE_MARKER_H

#include <string>
#include <vector>

namespace KIVO::IPS {

/// The marker of one backup restore under way (Paths::kRestoreMarker): it
/// names the restore's work folder, says whether live state is being
/// changed and, once the tables are being replaced, names the transaction
/// that replaces them. With it, the settings files as they were before the
/// restore are kept aside (Paths::kRestoreKeptDir), so that a restore that
/// stops before its tables are committed is undone whole, and one that
/// stops after is completed whole (finishInterruptedRestore()).
///
/// Written by the constructor ("not changing yet"); rewritten by changing()
/// before the first change of live state and by tablesChanging() and
/// tablesUnchanged(); removed by finished(), or by the destructor while
/// nothing live was changed. A restore that stops after it began changing
/// leaves it for finishInterruptedRestore(). Write failures throw
/// (IPSException family).
class RestoreMarker {
 public:
  explicit RestoreMarker(const std::string& work);
  ~RestoreMarker();
  RestoreMarker(const RestoreMarker&) = delete;
  RestoreMarker& operator=(const RestoreMarker&) = delete;

  /// Keeps the settings files `settings` (system paths of files directly in
  /// the package's settings folder, Paths::kEtcDir) aside as they are now,
  /// a missing one as missing, then records that live state is being
  /// changed.
  void changing(const std::vector<std::string>& settings);
  /// Records the id of the transaction in which the restore replaces the
  /// tables: once it committed, the restored settings stay.
  void tablesChanging(const std::string& transaction);
  /// Records that the tables' transaction ended without a commit.
  void tablesUnchanged();
  /// The restore is complete: the settings kept aside and the marker go.
  void finished();

 private:
  void write();

  std::string path_;
  std::string work_;
  bool changing_ = false;
  std::string transaction_;
};

/// Finishes what an interrupted restore (killed, or failed in a way its
/// own repair could not finish) left behind, as found from the restore
/// marker; nothing to do without a marker. The caller holds the update
/// lock.
///
/// When the restore had begun changing live state, the restore is made
/// whole one way or the other: when its tables' transaction committed, the
/// restored settings stay; otherwise (not begun, rolled back, or unknown to
/// the server) the settings kept aside are put back (and the update
/// schedule installed again from them). Either way the build marker
/// (Paths::kBuildSignatureDatabaseMarker) is removed, so that the rule
/// files are rebuilt from the tables, and true is returned. Then the
/// settings kept aside, the work folder (which holds the subscription code)
/// and the marker go; one that cannot be removed is logged and left. An
/// unreadable marker counts as one of a restore that was changing and did
/// not commit.
///
/// Throws, the marker staying for the next try, IPSDataBaseException when
/// the database cannot be reached to learn the transaction's outcome,
/// IPSSystemException when that transaction is still open after a wait,
/// or when the build marker or a settings file cannot be written.
bool finishInterruptedRestore();

}  // namespace KIVO::IPS

#endif
