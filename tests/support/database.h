#ifndef KIVOZEB_TESTS_SUPPORT_DATABASE_H
#define KIVOZEB_TESTS_SUPPORT_DATABASE_H

#include <string>

namespace kivozeb::test {

/// Drops and re-creates the package database "kivozeb" on the private
/// cluster (reached through PGHOST/PGPORT) and loads the shipped schema
/// script into it when the project has one. Throws std::runtime_error with
/// the server's message when the cluster cannot be reached.
void recreateDatabase();

/// Runs one statement on the package database as the user "postgres" and
/// returns the first column of the first row ("" when there is none).
/// Throws std::runtime_error on failure.
std::string queryValue(const std::string& sql);

/// Path of the schema script in the source tree.
std::string schemaScriptPath();

}  // namespace kivozeb::test

#endif
