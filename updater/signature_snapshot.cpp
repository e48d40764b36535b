#include "updater/signature_snapshot.h"

#include "utils/log.h"

namespace KIVO::IPS {
namespace {

// Every table a rebuild writes: the classtypes and their counts, the
// ruleset rows, the generated copies, and the policies (their copies' sids).
constexpr const char* kTables[] = {"sig_class",    "signature",        "modified_signature",
                                   "policy_class", "policy_signature", "policy_filter"};
constexpr char kCopyPrefix[] = "kivo_before_";

}  // namespace

bool SignatureDatabaseSnapshot::take() {
  taken = false;
  if (!connect()) {
    KIVO_LOG_ERR("Failed to connect database");
    return false;
  }
  std::string sql = "BEGIN ISOLATION LEVEL REPEATABLE READ;";
  for (const char* table : kTables) {
    sql += std::string("DROP TABLE IF EXISTS pg_temp.") + kCopyPrefix + table + ";CREATE TEMP TABLE " + kCopyPrefix +
           table + " AS TABLE " + table + ";";
  }
  sql += "COMMIT;";
  pg_result* result = nullptr;
  const bool ok = execTransaction(sql, &result);
  clearResult(result);
  if (!ok) {
    KIVO_LOG_ERR("Failed to copy the signature tables");
    return false;
  }
  taken = true;
  return true;
}

bool SignatureDatabaseSnapshot::restore() {
  if (!taken || !isConnected()) {
    KIVO_LOG_ERR("No copy of the signature tables to restore");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  std::string names;
  for (const char* table : kTables) {
    names += std::string(names.empty() ? "" : ", ") + table;
  }
  std::string sql = "BEGIN;TRUNCATE " + names + ";";
  for (const char* table : kTables) {
    sql += std::string("INSERT INTO ") + table + " SELECT * FROM " + kCopyPrefix + table + ";";
  }
  sql += "COMMIT;";
  pg_result* result = nullptr;
  const bool ok = execTransaction(sql, &result);
  clearResult(result);
  if (!ok) {
    KIVO_LOG_ERR("Failed to restore the signature tables");
    return false;
  }
  return true;
}

}  // namespace KIVO::IPS
