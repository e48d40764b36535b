#ifndef KIVOZEB_DB_PG_RESULT_H
#define KIVOZEB_DB_PG_RESULT_H

// The one owner of libpq results and the helpers the database accessors read
// results with. Free of libpq's headers, so that a header of this folder may
// name the owner; only the database layer holds results: the floors above it
// get text (TextRows of db_base.h) or typed records.

#include <memory>
#include <string>

#include "db/db_base.h"

namespace KIVO::IPS::detail {

/// Releases a result; null is allowed.
struct ResultReleaser {
  void operator()(pg_result* result) const;
};
/// Owns a result and releases it on every way out.
using PgResult = std::unique_ptr<pg_result, ResultReleaser>;

/// Runs a statement text; logs and throws IPSDataBaseException(`failure`)
/// when it fails.
PgResult runText(const DBBase& db, const std::string& sql, const char* failure);

/// Runs a statement text; when it fails, logs "Failed to execute pgsl" and
/// gives null (the failed result released), so that a caller that reports
/// failure by returning false tests the owner.
PgResult runLogged(const DBBase& db, const std::string& sql);

/// The rows of a result; 0 for null.
int rowCount(const pg_result* result);

/// The text of a column of a row; "" for NULL, an unknown column or a row
/// past the end.
std::string field(const pg_result* result, int row, const char* column);

/// The text of the column at `index`; "" as above.
std::string field(const pg_result* result, int row, int index);

}  // namespace KIVO::IPS::detail

#endif
