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
};

}  // namespace KIVO::IPS::Utils

#endif
