/*
 * Creates, copies, drops and queries PostgreSQL databases through libpq, opening a fresh
 * connection per call that its owning pointer closes on return or throw. The cluster is picked
 * through PGHOST and PGPORT in the environment, so claimDatabaseCluster() has to run before the
 * other calls connect. Statements that create or drop a database are sent from the "postgres"
 * database, because the server refuses to drop the one a session is connected to. Server failures
 * become std::runtime_error.
 */
#include "tests/support/database.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/support/scratch_root.h"

namespace kivozeb::test {
namespace {

// A new database is made by copying the template's files rather than by
// writing every page of it to the write-ahead log: several times faster on
// these clusters, which never sync to disk.
constexpr char kCopyFiles[] = " STRATEGY FILE_COPY";

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Host and port are passed as null, which makes libpq take them from PGHOST and PGPORT; this is
// how the choice made by claimDatabaseCluster() takes effect.
Connection connectTo(const char* database) {
  Connection conn(PQsetdbLogin(nullptr, nullptr, nullptr, nullptr, database, "postgres", nullptr),
                  &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("cannot reach the test database server (is PGHOST set? "
                                         "see scripts/pg-cluster.sh): ") +
                             PQerrorMessage(conn.get()));
  }
  return conn;
}

// PQexec accepts several statements in one string, which lets recreateDatabase() send a complete
// script. The error text quotes at most 200 characters of it.
void run(PGconn* conn, const std::string& sql) {
  Result result(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("statement failed: " + sql.substr(0, 200) + ": " + PQerrorMessage(conn));
  }
}

// "id:N,slots:1" -> N; -1 when the text does not hold one.
long slotId(const std::string& allocation) {
  const std::string key = "id:";
  const size_t at = allocation.find(key);
  if (at == std::string::npos) {
    return -1;
  }
  // For "id:12,slots:1" the comma is at 5, so 5 - 0 - 3 gives two characters, "12". Without a
  // comma the count is huge and substr stops at the end of the text.
  const std::string digits = allocation.substr(at + key.size(), allocation.find(',', at) - at - key.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::strtol(digits.c_str(), nullptr, 10);
}

}  // namespace

void claimDatabaseCluster() {
  const char* allocation = std::getenv("CTEST_RESOURCE_GROUP_0_PG");
  const char* slots = std::getenv("KIVOZEB_PG_SLOTS");
  if (allocation != nullptr && slots != nullptr) {
    const long id = slotId(allocation);
    std::istringstream entries(slots);
    std::string entry;
    // An id of -1 skips the loop, and an id past the last entry runs out of words; both leave
    // `allocation` set, which is the sign of failure tested below.
    for (long i = 0; i <= id && entries >> entry; ++i) {
      if (i != id) {
        continue;
      }
      // The last colon splits the entry, so the folder may hold colons itself: "/run/a:b:5433"
      // gives "/run/a:b" and "5433".
      const size_t colon = entry.rfind(':');
      if (colon == std::string::npos) {
        break;
      }
      setenv("PGHOST", entry.substr(0, colon).c_str(), 1);
      setenv("PGPORT", entry.substr(colon + 1).c_str(), 1);
      allocation = nullptr;
    }
    if (allocation != nullptr) {
      throw std::runtime_error(std::string("no database cluster for the slot \"") + allocation +
                               "\" in KIVOZEB_PG_SLOTS=\"" + slots + "\"");
    }
  }
  const char* host = std::getenv("PGHOST");
  if (host == nullptr || *host == '\0') {
    return;
  }
  // Left open on purpose: the lock lasts as long as the process.
  const int fd = open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(std::string("cannot open the cluster's socket folder ") + host + ": " +
                             std::strerror(errno));
  }
  // Blocks until another process holding the lock lets go; a signal that interrupts the wait just
  // starts it again.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw std::runtime_error(std::string("cannot lock ") + host + ": " + std::strerror(errno));
    }
  }
}

std::string schemaScriptPath() { return sourceDir() + "/db/schema/kivo_create_postgresql"; }

void saveDatabase(const std::string& name) {
  Connection admin = connectTo("postgres");
  run(admin.get(), "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  // A database with sessions cannot be copied.
  run(admin.get(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'kivozeb'");
  run(admin.get(), "CREATE DATABASE \"" + name + "\" TEMPLATE kivozeb" + kCopyFiles);
}

void restoreDatabase(const std::string& name) {
  Connection admin = connectTo("postgres");
  run(admin.get(), "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
  // The saved database only serves as the template and stays, so one save can be restored
  // repeatedly.
  run(admin.get(), "CREATE DATABASE kivozeb TEMPLATE \"" + name + "\"" + kCopyFiles);
}

void dropSavedDatabase(const std::string& name) {
  Connection admin = connectTo("postgres");
  run(admin.get(), "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
}

void recreateDatabase() {
  {
    Connection admin = connectTo("postgres");
    run(admin.get(), "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
    run(admin.get(), std::string("CREATE DATABASE kivozeb") + kCopyFiles);
  }
  const std::string schema = schemaScriptPath();
  // Without a script the new database stays empty and no error is raised.
  if (!std::filesystem::exists(schema)) {
    return;
  }
  std::ifstream in(schema);
  std::stringstream text;
  text << in.rdbuf();
  Connection conn = connectTo("kivozeb");
  run(conn.get(), text.str());
}

std::string queryValue(const std::string& sql) {
  Connection conn = connectTo("kivozeb");
  Result result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("query failed: " + sql + ": " + PQerrorMessage(conn.get()));
  }
  if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0) {
    return "";
  }
  // SQL NULL also comes back as "", since PQgetvalue gives an empty string for it.
  return PQgetvalue(result.get(), 0, 0);
}

}  // namespace kivozeb::test
