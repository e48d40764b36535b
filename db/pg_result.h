#ifndef KIVOZEB_DB_PG_RESULT_H
#define KIVOZEB_DB_PG_RESULT_H

// Internal helpers of the database accessors for running statements and
// reading libpq results. Not installed; include only from .cpp files.

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "db/db_base.h"
#include "utils/ips_exception.h"
#include "utils/log.h"

namespace KIVO::IPS::detail {

/// Owns a result and releases it on every way out.
struct ResultReleaser {
  void operator()(pg_result* result) const {
    if (result != nullptr) {
      PQclear(result);
    }
  }
};
using PgResult = std::unique_ptr<pg_result, ResultReleaser>;

/// Runs a statement text; logs and throws IPSDataBaseException(`failure`)
/// when it fails.
inline PgResult runText(const DBBase& db, const std::string& sql, const char* failure) {
  pg_result* raw = nullptr;
  const bool ok = db.execCmd(sql, &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("%s", failure);
    throw IPSDataBaseException(failure);
  }
  return result;
}

inline int rowCount(const pg_result* result) { return result == nullptr ? 0 : PQntuples(result); }

/// The text of a column of a row; "" for NULL, an unknown column or a row
/// past the end.
inline std::string field(const pg_result* result, int row, const char* column) {
  if (result == nullptr) {
    return "";
  }
  const int index = PQfnumber(result, column);
  if (index < 0 || row < 0 || row >= PQntuples(result)) {
    return "";
  }
  return std::string(PQgetvalue(result, row, index), static_cast<size_t>(PQgetlength(result, row, index)));
}

/// The text of the column at `index`; "" as above.
inline std::string field(const pg_result* result, int row, int index) {
  if (result == nullptr || index < 0 || index >= PQnfields(result) || row < 0 || row >= PQntuples(result)) {
    return "";
  }
  return std::string(PQgetvalue(result, row, index), static_cast<size_t>(PQgetlength(result, row, index)));
}

}  // namespace KIVO::IPS::detail

#endif
