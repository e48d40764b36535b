#include "db/db_base.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "db/pg_result.h"
#include "platform/klibc.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/notify_utils.h"
#include "utils/paths.h"

namespace KIVO::IPS {
namespace {

using detail::PgResult;

constexpr char kDefaultDatabase[] = "kivozeb";
constexpr char kUser[] = "postgres";
constexpr char kResetJob[] = "kivozeb-reset-database";
constexpr char kNotifyCorrupted[] = "OrmsgardDatabaseCorrupted";
constexpr char kNotifyResetFailed[] = "OrmsgardDatabaseResetFailed";

// Statement texts escape quotes and backslashes with a backslash (and the
// LIKE patterns rely on it): every connection asks for that reading itself,
// in its start-up packet, instead of trusting the server's or the
// database's default. No statement is compiled to machine code: on the
// event store's large counts and groupings the compilation cost more than
// it saved (the first count of a session about a second more, each later
// one about 0.3 s), and the library's other statements are short.
constexpr char kSessionOptions[] = "-c standard_conforming_strings=off -c escape_string_warning=off -c jit=off";

// The implicit cast from a stored address number to inet: the function is
// (re)written only when it is missing or its body differs, so that an
// ordinary connection writes nothing to the catalog. The check and the
// block that writes test the package's own function by one text.
#define KIVOZEB_CAST_FUNCTION_IN_PLACE                                                  \
  "EXISTS (SELECT 1 FROM pg_proc WHERE oid = to_regprocedure('int2inet(bigint)') "     \
  "AND prosrc = ' SELECT ''0.0.0.0''::inet + $1; ' AND prorettype = 'inet'::regtype " \
  "AND prolang = (SELECT oid FROM pg_language WHERE lanname = 'sql'))"
constexpr char kInetCastInPlace[] =
    "SELECT " KIVOZEB_CAST_FUNCTION_IN_PLACE
    " AND EXISTS (SELECT 1 FROM pg_cast WHERE castsource = 'bigint'::regtype AND casttarget = 'inet'::regtype)";
constexpr char kInstallInetCast[] =
    "DO $do$ BEGIN "
    "IF NOT " KIVOZEB_CAST_FUNCTION_IN_PLACE
    " THEN "
    "CREATE OR REPLACE FUNCTION int2inet(bigint) RETURNS inet AS $$ SELECT '0.0.0.0'::inet + $1; $$ "
    "LANGUAGE 'sql'; "
    "END IF; "
    "BEGIN CREATE CAST (bigint AS inet) WITH FUNCTION int2inet(bigint) AS IMPLICIT; EXCEPTION "
    "WHEN duplicate_object THEN null; END; "
    "END $do$;";
#undef KIVOZEB_CAST_FUNCTION_IN_PLACE

// The server names the source file that raised an error. COPY raises
// 58P01 from these files when the file it was told to read or write is
// missing: an ordinary failure of the caller's file, not a damaged
// database.
bool raisedByCopyFile(const pg_result* result) {
  const char* source = PQresultErrorField(result, PG_DIAG_SOURCE_FILE);
  if (source == nullptr) {
    return false;
  }
  return std::strcmp(source, "copyfrom.c") == 0 || std::strcmp(source, "copyto.c") == 0 ||
         std::strcmp(source, "copy.c") == 0;
}

bool meansDamagedDatabase(const pg_result* result, const std::string& sqlState) {
  if (sqlState == "XX001" || sqlState == "XX002") {
    return true;
  }
  return sqlState == "58P01" && !raisedByCopyFile(result);
}

// Marker, notification, reset job; each step only after the previous one
// succeeded.
void startDatabaseReset() {
  KIVO_LOG_ERR("Database is corrupted. Try to reset.");
  const std::string marker = Utils::resolvePath(Paths::kResetDatabaseMarker);
  // Made as a new file of the system's own: whatever another user put at
  // the name (its folder is open to all) is replaced, never written through.
  try {
    Utils::AtomicFile file(marker, 0644);
    file.commit();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to touch file: [%s] (%s)", marker.c_str(), e.what());
    return;
  }
  if (!Utils::NotifyUtils::sendNotify(kNotifyCorrupted)) {
    KIVO_LOG_ERR("Failed to send notify: [%s]", kNotifyCorrupted);
    return;
  }
  const std::string start = Utils::resolvePath(Paths::kStart);
  if (KLIBCExec(start.c_str(), kResetJob, nullptr, nullptr, nullptr) != 0) {
    KIVO_LOG_ERR("Failed to start %s (upstart)", kResetJob);
    Utils::NotifyUtils::sendNotify(kNotifyResetFailed);
  }
}

// What the server says besides results (a NOTICE such as "table ... does
// not exist, skipping" from IF EXISTS, a WARNING) goes to the package log:
// libpq's default prints it on standard error, the terminal of whatever
// program runs the library. A warning keeps its weight; the rest is detail.
void logServerNotice(void*, const pg_result* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  std::string text = PQresultErrorMessage(result);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\n') {
      c = ' ';
    }
  }
  const bool warning = severity != nullptr && std::strcmp(severity, "WARNING") == 0;
  KIVO_LOG(warning ? LOG_WARNING : LOG_DEBUG, "Database server: %s", text.c_str());
}

// Only a marker of the system's own stands for a pending reset: one another
// user made must not keep a damaged database from its reset.
bool resetMarkerExists() { return Utils::FileUtils::IsOwnFile(Utils::resolvePath(Paths::kResetDatabaseMarker)); }

// The text of the named columns of every row of a result that reported
// success.
TextRows textOf(const pg_result* result, const std::vector<std::string>& columns) {
  std::vector<int> indexes;
  indexes.reserve(columns.size());
  for (const std::string& column : columns) {
    indexes.push_back(PQfnumber(result, column.c_str()));
  }
  TextRows rows;
  rows.rowCount = static_cast<size_t>(PQntuples(result));
  rows.columnCount = columns.size();
  rows.cells.reserve(rows.rowCount * rows.columnCount);
  for (int row = 0; row < static_cast<int>(rows.rowCount); ++row) {
    for (const int index : indexes) {
      if (index < 0) {
        rows.cells.emplace_back();
      } else {
        rows.cells.emplace_back(PQgetvalue(result, row, index), static_cast<size_t>(PQgetlength(result, row, index)));
      }
    }
  }
  return rows;
}

}  // namespace

DBBase::DBBase() : dbName(kDefaultDatabase) {}

DBBase::DBBase(const std::string& name) : dbName(name) {}

DBBase::~DBBase() {
  if (conn != nullptr) {
    close();
  }
}

bool DBBase::connect() {
  // A second connect replaces the connection instead of leaking it.
  close();
  // Options given here replace PGOPTIONS: keep the environment's and put
  // the package's own last, where they win.
  const char* environment = std::getenv("PGOPTIONS");
  const std::string options =
      environment != nullptr && *environment != '\0' ? std::string(environment) + " " + kSessionOptions
                                                      : std::string(kSessionOptions);
  conn = PQsetdbLogin(nullptr, nullptr, options.c_str(), nullptr, dbName.c_str(), kUser, nullptr);
  if (PQstatus(conn) != CONNECTION_OK) {
    KIVO_LOG_ERR("Failed to connect to database");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    PQfinish(conn);
    conn = nullptr;
    return false;
  }
  PQsetNoticeReceiver(conn, logServerNotice, nullptr);
  // A failure is ignored: a database without the cast still serves every
  // other query. Nearly every connection finds the cast in place: a plain
  // query sees that at a third of the cost of the block that would write
  // it (a new session loads no procedural language and raises no error).
  pg_result* checked = nullptr;
  execCmd(kInetCastInPlace, &checked, true);
  const PgResult check(checked);
  if (PQresultStatus(checked) == PGRES_TUPLES_OK && PQntuples(checked) == 1 &&
      std::strcmp(PQgetvalue(checked, 0, 0), "t") == 0) {
    return true;
  }
  pg_result* result = nullptr;
  execCmd(kInstallInetCast, &result, true);
  PgResult released(result);
  return true;
}

bool DBBase::isConnected() const { return conn != nullptr && PQstatus(conn) == CONNECTION_OK; }

void DBBase::close() {
  if (conn != nullptr && !sharedConnection) {
    PQfinish(conn);
  }
  conn = nullptr;
  sharedConnection = false;
  preparedNames.clear();
  sentText.clear();
}

void DBBase::shareConnection(const DBBase& owner) {
  close();
  conn = owner.conn;
  sharedConnection = true;
}

bool DBBase::execCmd(const std::string& sql, pg_result** out, bool skipCheck) const {
  if (sql.empty() || out == nullptr) {
    KIVO_LOG_ERR("Bad parameter");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // The parameterised form accepts exactly one statement per text.
  *out = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (skipCheck) {
    return true;
  }
  if (isCommandSuccess(*out)) {
    return true;
  }
  KIVO_LOG_ERR("Failed to exec pq command = %s, err = %s", sql.c_str(), PQerrorMessage(conn));
  setError(Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  return false;
}

bool DBBase::execCmd(const std::string& sql) const {
  pg_result* raw = nullptr;
  const bool ok = execCmd(sql, &raw, false);
  PgResult released(raw);
  return ok;
}

bool DBBase::execCmd(const std::string& sql, const std::vector<std::string>& columns, TextRows& rows) const {
  pg_result* raw = nullptr;
  const bool ok = execCmd(sql, &raw, false);
  const PgResult result(raw);
  if (ok) {
    rows = textOf(result.get(), columns);
  }
  return ok;
}

bool DBBase::execPreparedCmd(const std::string& name, const std::vector<std::string>& params,
                             pg_result** out) const {
  if (out == nullptr) {
    KIVO_LOG_ERR("Bad parameter");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& param : params) {
    values.push_back(param.c_str());
  }
  *out = PQexecPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                        nullptr, 0);
  if (isCommandSuccess(*out)) {
    return true;
  }
  KIVO_LOG_ERR("Failed to exec prepared command = %s, err = %s", name.c_str(), PQerrorMessage(conn));
  setError(Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  return false;
}

bool DBBase::execPreparedCmd(const std::string& name, const std::vector<std::string>& params,
                             const std::vector<std::string>& columns, TextRows& rows) const {
  pg_result* raw = nullptr;
  const bool ok = execPreparedCmd(name, params, &raw);
  const PgResult result(raw);
  if (ok) {
    rows = textOf(result.get(), columns);
  }
  return ok;
}

bool DBBase::execTransaction(const std::string& sql, pg_result** out) const {
  if (sql.empty() || out == nullptr) {
    KIVO_LOG_ERR("Bad parameter");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  *out = PQexec(conn, sql.c_str());
  if (isCommandSuccess(*out)) {
    return true;
  }
  KIVO_LOG_ERR("Failed to exec pq command = %s, err = %s", sql.c_str(), PQerrorMessage(conn));
  setError(Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  // The failed transaction is still open on the server: end it, so the
  // connection serves the next statement.
  PgResult failed(*out);
  *out = PQexec(conn, "ROLLBACK;");
  return false;
}

bool DBBase::sendTransaction(const std::string& sql) {
  if (sql.empty() || !sentText.empty() || PQsendQuery(conn, sql.c_str()) != 1) {
    KIVO_LOG_ERR("Failed to send pq command = %s, err = %s", sql.c_str(), PQerrorMessage(conn));
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  sentText = sql;
  return true;
}

bool DBBase::awaitTransaction() {
  if (sentText.empty()) {
    KIVO_LOG_ERR("No statement text was sent");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const std::string sql = std::move(sentText);
  sentText.clear();
  // One result per statement, then none: all are read, whatever failed.
  bool ok = true;
  std::string failure;
  while (pg_result* result = PQgetResult(conn)) {
    const PgResult held(result);
    if (ok && !isCommandSuccess(result)) {
      ok = false;
      failure = PQresultErrorMessage(result);
    }
  }
  if (ok && PQstatus(conn) != CONNECTION_OK) {
    ok = false;
    failure = PQerrorMessage(conn);
  }
  if (ok) {
    return true;
  }
  KIVO_LOG_ERR("Failed to exec pq command = %s, err = %s", sql.c_str(), failure.c_str());
  setError(Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
    const PgResult ended(PQexec(conn, "ROLLBACK;"));
  }
  return false;
}

bool DBBase::execPrepare(const std::string& name, const std::string& prepareSql) {
  if (preparedNames.count(name) != 0) {
    return true;
  }
  const PgResult result(PQexec(conn, prepareSql.c_str()));
  const bool ok = isCommandSuccess(result.get());
  if (ok) {
    preparedNames.insert(name);
  } else {
    KIVO_LOG_ERR("Failed to exec pq command = %s, err = %s", prepareSql.c_str(), PQerrorMessage(conn));
    setError(Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  }
  return ok;
}

bool DBBase::copyOut(const std::string& sql, const char* failure,
                     const std::function<void(const char* data, size_t size)>& sink) const {
  {
    const PgResult started(PQexec(conn, sql.c_str()));
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) {
      isCommandSuccess(started.get());  // the damaged-database check sees the failure too
      KIVO_LOG_ERR("Failed to exec pq command = %s, err = %s", sql.c_str(), PQerrorMessage(conn));
      setError(Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
      return false;
    }
  }
  for (;;) {
    char* data = nullptr;
    const int size = PQgetCopyData(conn, &data, 0);
    if (size < 0) {
      break;
    }
    const std::unique_ptr<char, void (*)(void*)> row(data, PQfreemem);
    sink(row.get(), static_cast<size_t>(size));
  }
  // The copy's outcome, then the end of the exchange.
  bool ok = true;
  while (const PgResult result{PQgetResult(conn)}) {
    if (!isCommandSuccess(result.get())) {
      KIVO_LOG_ERR("%s: %s", failure, PQerrorMessage(conn));
      ok = false;
    }
  }
  if (!ok) {
    setError(Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  }
  return ok;
}

bool DBBase::isCommandSuccess(pg_result* result) const {
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    return true;
  }
  if (status != PGRES_FATAL_ERROR || resetMarkerExists()) {
    return false;
  }
  // No SQLSTATE: no result at all, or a failure found on the client side.
  const char* sqlState = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (sqlState == nullptr) {
    return false;
  }
  if (meansDamagedDatabase(result, sqlState)) {
    startDatabaseReset();
  }
  return false;
}

void DBBase::clearResult(pg_result* result) const { detail::ResultReleaser()(result); }

TextRows queryText(const DBBase& db, const std::string& sql, const char* failure,
                   const std::vector<std::string>& columns) {
  TextRows rows;
  if (!db.execCmd(sql, columns, rows)) {
    KIVO_LOG_ERR("%s", failure);
    throw IPSDataBaseException(failure);
  }
  return rows;
}

std::string DBBase::transTimestamp(const std::string& text) const { return text.substr(0, text.find('.')); }

}  // namespace KIVO::IPS
