#ifndef KIVOZEB_DB_DB_RECOVERY_H
#define KIVOZEB_DB_DB_RECOVERY_H

namespace KIVO::IPS {

/// The reset of a damaged package database: the sensor stopped, the
/// database "kivozeb" dropped and created again from the package's schema
/// script with PostgreSQL's own tools, the marker of a built signature
/// database removed, and the sensor started again, whose start worker
/// rebuilds the signatures. Everything kept only in the database (events,
/// devices, policies) is gone afterwards.
class DBRecovery {
 public:
  DBRecovery() = default;
  virtual ~DBRecovery() = default;

  /// Runs the whole reset. Any failure is logged ("Failed to reset
  /// database. [<cause>]"), notified ("OrmsgardDatabaseResetFailed") and
  /// thrown as IPSDataBaseException "Failed to reset database."; the reset
  /// flag is removed then, so no status word stays stuck on
  /// "reset_signature_database", and the build marker is removed before
  /// the drop, so the next start rebuilds whatever step failed.
  virtual void resetDatabase();

  /// Ends the database's other sessions and drops it, up to ten attempts
  /// one second apart; IPSException "Failed to drop database." when every
  /// attempt failed.
  void DropDatabase();
  /// Creates the database and runs the schema script in it; IPSException
  /// "Failed to create database." or "Failed to create schema.".
  void CreateDatabase();
};

}  // namespace KIVO::IPS

#endif
