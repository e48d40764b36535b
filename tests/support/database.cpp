#include "tests/support/database.h"

#include <libpq-fe.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/support/scratch_root.h"

namespace kivozeb::test {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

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

void run(PGconn* conn, const std::string& sql) {
  Result result(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("statement failed: " + sql.substr(0, 200) + ": " + PQerrorMessage(conn));
  }
}

}  // namespace

std::string schemaScriptPath() { return sourceDir() + "/db/schema/kivo_create_postgresql"; }

void recreateDatabase() {
  {
    Connection admin = connectTo("postgres");
    run(admin.get(), "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
    run(admin.get(), "CREATE DATABASE kivozeb");
  }
  const std::string schema = schemaScriptPath();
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
  return PQgetvalue(result.get(), 0, 0);
}

}  // namespace kivozeb::test
