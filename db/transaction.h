#ifndef KIVOZEB_DB_TRANSACTION_H
#define KIVOZEB_DB_TRANSACTION_H

#include <string>

#include "db/db_base.h"

namespace KIVO::IPS {

/// Runs one statement whose result is not wanted and releases the result.
/// A failed statement logs "`failure`: `sql`" and throws
/// IPSDataBaseException(`failure`); the accessor's error code is set as by
/// DBBase::execCmd.
void runStatement(const DBBase& db, const std::string& sql, const char* failure = "Failed to execute pgsql");

/// One transaction on the connection of an accessor (`connection`): begun by the
/// constructor, ended by commit(); the destructor sends ROLLBACK unless
/// commit() succeeded, so every way out of a scope that does not commit
/// leaves the database as it was. The accessor must outlive the guard.
class Transaction {
 public:
  /// Sends `begin` ("BEGIN;" or a BEGIN with its isolation level); throws
  /// IPSDataBaseException(`failure`) when it fails, no transaction held.
  explicit Transaction(const DBBase& connection, const std::string& begin = "BEGIN;",
                       const char* failure = "Failed to execute pgsql");
  /// Rolls back unless committed; never throws.
  ~Transaction();

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  /// Sends COMMIT. On failure throws IPSDataBaseException(`failure`) and
  /// the transaction still counts as open: the destructor rolls it back.
  void commit(const char* failure = "Failed to execute pgsql");
  /// True until commit() has succeeded.
  bool isOpen() const { return open; }

 private:
  const DBBase& db;
  bool open = false;
};

}  // namespace KIVO::IPS

#endif
