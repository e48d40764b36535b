/*
 * Runs SQL text through a DBBase and reads results as strings. Both runners hand the raw result to
 * an owner that clears it, and differ in whether failure throws or gives null. The readers accept
 * that null, so an untested failure reads like an empty result.
 */
#include "db/pg_result.h"

#include <libpq-fe.h>

#include "utils/ips_exception.h"
#include "utils/log.h"

namespace KIVO::IPS::detail {

void ResultReleaser::operator()(pg_result* result) const {
  if (result != nullptr) {
    PQclear(result);
  }
}

PgResult runText(const DBBase& db, const std::string& sql, const char* failure) {
  pg_result* raw = nullptr;
  const bool ok = db.execCmd(sql, &raw, false);
  // Owned before the check, so a result returned along with a failure is released when the throw
  // unwinds.
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("%s", failure);
    throw IPSDataBaseException(failure);
  }
  return result;
}

PgResult runLogged(const DBBase& db, const std::string& sql) {
  pg_result* raw = nullptr;
  const bool ok = db.execCmd(sql, &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl");
    return nullptr;
  }
  return result;
}

int rowCount(const pg_result* result) { return result == nullptr ? 0 : PQntuples(result); }

std::string field(const pg_result* result, int row, const char* column) {
  if (result == nullptr) {
    return "";
  }
  // PQfnumber gives -1 for an unknown column, which the index overload answers with "".
  return field(result, row, PQfnumber(result, column));
}

std::string field(const pg_result* result, int row, int index) {
  if (result == nullptr || index < 0 || index >= PQnfields(result) || row < 0 || row >= PQntuples(result)) {
    return "";
  }
  return std::string(PQgetvalue(result, row, index), static_cast<size_t>(PQgetlength(result, row, index)));
}

}  // namespace KIVO::IPS::detail
