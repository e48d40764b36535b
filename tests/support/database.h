#ifndef KIVOZEB_TESTS_SUPPORT_DATABASE_H
#define KIVOZEB_TESTS_SUPPORT_DATABASE_H

#include <string>

namespace kivozeb::test {

/// Drops and re-creates the package database "kivozeb" on the private
/// cluster (reached through PGHOST/PGPORT) and loads the shipped schema
/// script into it when the project has one. Throws std::runtime_error with
/// the server's message when the cluster cannot be reached.
void recreateDatabase();

/// Keeps a copy of the package database under `name` (a database of the
/// cluster, replaced when it exists), to be put back by
/// restoreDatabase(); sessions still open on the package database are
/// ended first. Throws std::runtime_error on failure.
void saveDatabase(const std::string& name);
/// Replaces the package database by a copy of the database `name` made by
/// saveDatabase(), ending the sessions still open on it.
void restoreDatabase(const std::string& name);
/// Drops the database `name` made by saveDatabase() (none: nothing).
void dropSavedDatabase(const std::string& name);

/// Runs one statement on the package database as the user "postgres" and
/// returns the first column of the first row ("" when there is none).
/// Throws std::runtime_error on failure.
std::string queryValue(const std::string& sql);

/// Chooses this process's database cluster and takes it for the process's
/// lifetime, before any connection is made. When ctest hands out clusters
/// (a resource spec with "pg" slots: CTEST_RESOURCE_GROUP_0_PG is
/// "id:N,slots:1"), PGHOST and PGPORT are set to entry N of
/// KIVOZEB_PG_SLOTS ("socket-dir:port" entries separated by spaces). Either
/// way the socket folder of the chosen cluster is locked (flock, held until
/// the process ends), so two test programs never share one database, even
/// when ctest runs without the resource spec. Does nothing without PGHOST.
/// Throws std::runtime_error on a slot it cannot read or a lock it cannot
/// take.
void claimDatabaseCluster();

/// Path of the schema script in the source tree.
std::string schemaScriptPath();

}  // namespace kivozeb::test

#endif
