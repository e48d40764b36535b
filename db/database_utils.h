#ifndef KIVOZEB_UTILS_DATABASE_UTILS_H
#define KIVOZEB_UTILS_DATABASE_UTILS_H

namespace KIVO::IPS::Utils {

/// Maintenance of the package database. Static functions only.
class DatabaseUtils {
 public:
  /// Vacuums the package database on a connection of its own. Failures
  /// are logged ("Failed to connect to database", "Failed to vacuum
  /// database"); nothing is reported to the caller and nothing is thrown.
  static void vacuumDatabase();
  /// Brings a package database made by an earlier schema script up to the
  /// current one: creates, each only where it is missing, what later
  /// scripts added (the keyword search's signature name indexes), in one
  /// transaction on a connection of its own. Safe to run at every start;
  /// on a database of the current script it changes nothing. Building an index over a large store takes seconds and holds
  /// off writers of that table meanwhile. False (logged, "Failed to upgrade
  /// the database schema") when the database cannot be reached or a step
  /// fails: then nothing is changed, and the statements still answer the
  /// same, only without those indexes.
  static bool upgradeSchema();
};

}  // namespace KIVO::IPS::Utils

#endif
