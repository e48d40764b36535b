/*
 * Copies six signature and policy tables into temporary tables of one database session and can
 * write them back from there. begin() sends the copy as a single text and marks it pending,
 * finish() collects the outcome and marks it taken, and restore() refuses to work without that
 * mark. PostgreSQL ties temporary tables to their session, so the connection used by begin() must
 * last until restore().
 */
#include "updater/signature_snapshot.h"

#include <string>
#include <vector>

#include "db/transaction.h"
#include "utils/ips_exception.h"
#include "utils/log.h"

namespace KIVO::IPS {
namespace {

// Every table a rebuild writes: the classtypes and their counts, the
// ruleset rows, the generated copies, and the policies (their copies' sids).
constexpr const char* kTables[] = {"sig_class",    "signature",        "modified_signature",
                                   "policy_class", "policy_signature", "policy_filter"};
// Keeps a copy's name apart from the live one, as in kivo_before_signature. PostgreSQL by default
// looks in the temporary schema first, so a copy named signature would hide the live table.
constexpr char kCopyPrefix[] = "kivo_before_";

// Runs `statements` in one transaction begun by `begin`; false, with
// nothing changed, when one of them fails.
bool runTogether(const DBBase& db, const std::string& begin, const std::vector<std::string>& statements) {
  try {
    Transaction transaction(db, begin);
    for (const std::string& sql : statements) {
      runStatement(db, sql);
    }
    transaction.commit();
  } catch (const IPSDataBaseException&) {
    return false;
  }
  return true;
}

}  // namespace

bool SignatureDatabaseSnapshot::take() { return begin() && finish(); }

bool SignatureDatabaseSnapshot::begin() {
  taken = false;
  pending = false;
  if (!connect()) {
    KIVO_LOG_ERR("Failed to connect database");
    return false;
  }
  // One consistent view of all the tables.
  std::string text = "BEGIN ISOLATION LEVEL REPEATABLE READ;";
  for (const char* table : kTables) {
    // A copy already present in this session would make the CREATE fail; pg_temp limits the drop
    // to temporary tables.
    text += std::string("DROP TABLE IF EXISTS pg_temp.") + kCopyPrefix + table + ";";
    text += std::string("CREATE TEMP TABLE ") + kCopyPrefix + table + " AS TABLE " + table + ";";
  }
  text += "COMMIT;";
  if (!sendTransaction(text)) {
    KIVO_LOG_ERR("Failed to copy the signature tables");
    return false;
  }
  pending = true;
  return true;
}

bool SignatureDatabaseSnapshot::finish() {
  if (!pending) {
    return taken;
  }
  // Cleared before the wait, so that after a failure a second finish() answers false from taken
  // instead of waiting again.
  pending = false;
  if (!awaitTransaction()) {
    KIVO_LOG_ERR("Failed to copy the signature tables");
    return false;
  }
  taken = true;
  return true;
}

void SignatureDatabaseSnapshot::discard() {
  taken = false;
  pending = false;
  if (!isConnected()) {
    return;
  }
  std::string names;
  for (const char* table : kTables) {
    names += std::string(names.empty() ? "" : ", ") + "pg_temp." + kCopyPrefix + table;
  }
  if (!execCmd("DROP TABLE IF EXISTS " + names + ";")) {
    KIVO_LOG_ERR("Failed to drop the copy of the signature tables");
    close();
  }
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
  // One command names all six, since PostgreSQL refuses to truncate a table that a foreign key
  // refers to unless the referring table is in the same command.
  std::vector<std::string> statements{"TRUNCATE " + names + ";"};
  for (const char* table : kTables) {
    statements.push_back(std::string("INSERT INTO ") + table + " SELECT * FROM " + kCopyPrefix + table + ";");
  }
  if (!runTogether(*this, "BEGIN;", statements)) {
    KIVO_LOG_ERR("Failed to restore the signature tables");
    return false;
  }
  return true;
}

}  // namespace KIVO::IPS
