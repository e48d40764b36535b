#ifndef KIVOZEB_UPDATER_SIGNATURE_SNAPSHOT_H
#define KIVOZEB_UPDATER_SIGNATURE_SNAPSHOT_H

#include "db/db_base.h"

namespace KIVO::IPS {

/// A copy of the tables that a ruleset rebuild changes (sig_class,
/// signature, modified_signature and the three policy tables), taken before
/// the rebuild and put back when it fails, so that the database is the old
/// one again, whole. The copy lives in temporary tables of this object's own
/// connection: it costs no disk writes that outlive the connection and
/// vanishes with it, also when the process dies. The sequence of the copies'
/// sids is left as it is, so that a sid handed out once is never handed out
/// again. Failures are logged and recorded (117 for a failed connection, 403
/// for a failed statement); nothing throws.
class SignatureDatabaseSnapshot : public DBBase {
 public:
  SignatureDatabaseSnapshot() = default;

  /// Connects and copies the tables in one transaction (one consistent
  /// view). False when the connection or a copy fails.
  bool take();
  /// take() in two halves, so that the server copies while the caller does
  /// work that leaves the tables alone: begin() connects and sends the
  /// copy; finish() waits for it and tells whether the copy was taken (the
  /// outcome is kept: a second finish() gives it again). Until finish()
  /// returned true the tables must not change. False from begin(): no
  /// connection, or the copy could not be sent.
  bool begin();
  bool finish();
  /// Replaces the content of the tables by the copy, in one transaction:
  /// either every table is back or none changed. False when there is no
  /// copy or a statement fails.
  bool restore();
  /// Forgets the copy: its tables are dropped and the connection stays for
  /// other work; when the drop fails the connection is closed, and the copy
  /// goes with it. Nothing can be restored afterwards.
  void discard();

 private:
  bool taken = false;
  bool pending = false;  // sent by begin(), not yet awaited by finish()
};

}  // namespace KIVO::IPS

#endif
