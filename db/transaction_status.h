#ifndef KIVOZEB_DB_TRANSACTION_STATUS_H
#define KIVOZEB_DB_TRANSACTION_STATUS_H

#include <string>

#include "db/db_base.h"

namespace KIVO::IPS {

/// The id of the transaction open on `db` (one is assigned when it has
/// none yet), as decimal text. Throws IPSDataBaseException "Failed to read
/// transaction id" when it cannot be read.
std::string currentTransactionId(const DBBase& db);

/// What became of a transaction of this server.
enum class TransactionOutcome {
  Committed,
  Aborted,     // rolled back, or ended by a crash of its client or server
  InProgress,  // its session is still open
  Unknown,     // too old for the server to remember
};

/// The outcome of the transaction `id` (as currentTransactionId() gave it),
/// asked on `db`. Throws IPSParamException for an id that is not a decimal
/// number, IPSDataBaseException "Failed to read transaction status" when the
/// server cannot be asked.
TransactionOutcome transactionOutcome(const DBBase& db, const std::string& id);

/// The outcome of the transaction `id` of a process that is gone (killed,
/// or failed): while the server still counts it in progress (its session
/// not yet ended), asked again every 100 ms for up to 10 seconds; the last
/// answer is returned. Throws as transactionOutcome().
TransactionOutcome settledTransactionOutcome(const DBBase& db, const std::string& id);

}  // namespace KIVO::IPS

#endif
