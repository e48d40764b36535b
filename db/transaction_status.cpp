/*
 * Finds out how a PostgreSQL transaction ended by asking the server about its id. The caller reads
 * the id while the transaction is open and keeps it. Later that id is turned into an outcome, by
 * one query or by polling while it is in progress.
 */
#include "db/transaction_status.h"

#include <chrono>
#include <thread>

#include "db/pg_result.h"
#include "utils/ips_exception.h"
#include "utils/log.h"

namespace KIVO::IPS {

std::string currentTransactionId(const DBBase& db) {
  // Outside a transaction block the id would belong to this SELECT alone.
  const detail::PgResult result =
      detail::runText(db, "SELECT pg_current_xact_id()::text AS id", "Failed to read transaction id");
  const std::string id = detail::field(result.get(), 0, "id");
  if (id.empty()) {
    KIVO_LOG_ERR("No transaction id");
    throw IPSDataBaseException("Failed to read transaction id");
  }
  return id;
}

TransactionOutcome transactionOutcome(const DBBase& db, const std::string& id) {
  // The id is joined into the SQL text, so only digits may pass; 20 is the length of the largest
  // unsigned 64-bit number, 18446744073709551615.
  if (id.empty() || id.size() > 20 || id.find_first_not_of("0123456789") != std::string::npos) {
    KIVO_LOG_ERR("Invalid transaction id [%s]", id.c_str());
    throw IPSParamException("Invalid transaction id");
  }
  const detail::PgResult result = detail::runText(
      db, "SELECT coalesce(pg_xact_status('" + id + "'::xid8), 'unknown') AS status", "Failed to read transaction status");
  const std::string status = detail::field(result.get(), 0, "status");
  if (status == "committed") {
    return TransactionOutcome::Committed;
  }
  if (status == "aborted") {
    return TransactionOutcome::Aborted;
  }
  if (status == "in progress") {
    return TransactionOutcome::InProgress;
  }
  return TransactionOutcome::Unknown;
}

TransactionOutcome settledTransactionOutcome(const DBBase& db, const std::string& id) {
  constexpr int kWaits = 100;
  constexpr std::chrono::milliseconds kWait{100};
  TransactionOutcome outcome = transactionOutcome(db, id);
  // At most 101 queries: one before the loop and one after each of 100 sleeps, so InProgress can
  // still be the answer.
  for (int wait = 0; outcome == TransactionOutcome::InProgress && wait < kWaits; ++wait) {
    std::this_thread::sleep_for(kWait);
    outcome = transactionOutcome(db, id);
  }
  return outcome;
}

}  // namespace KIVO::IPS
