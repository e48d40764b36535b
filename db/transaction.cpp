#include "db/transaction.h"

#include "db/pg_result.h"
#include "utils/ips_exception.h"
#include "utils/log.h"

namespace KIVO::IPS {

void runStatement(const DBBase& db, const std::string& sql, const char* failure) {
  if (!db.execCmd(sql)) {
    KIVO_LOG_ERR("%s: %s", failure, sql.c_str());
    throw IPSDataBaseException(failure);
  }
}

Transaction::Transaction(const DBBase& connection, const std::string& begin, const char* failure)
    : db(connection) {
  runStatement(db, begin, failure);
  open = true;
}

Transaction::~Transaction() {
  if (open) {
    // Unchecked: after a failed statement or a lost connection there may be
    // nothing left to roll back, and a destructor has no one to tell.
    pg_result* raw = nullptr;
    db.execCmd("ROLLBACK;", &raw, true);
    const detail::PgResult released(raw);
  }
}

void Transaction::commit(const char* failure) {
  runStatement(db, "COMMIT;", failure);
  open = false;
}

}  // namespace KIVO::IPS
