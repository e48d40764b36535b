// The transaction guard and the single-statement helper against the private
// cluster: what a committed, an abandoned and a failed transaction leave
// behind, as seen from another connection.

#include "db/transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "db/db_base.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"

namespace {

using KIVO::IPS::DBBase;
using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::runStatement;
using KIVO::IPS::Transaction;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;

// Runs statements on one connection and counts rows through another, so a count shows what was
// really committed and not what the writer sees inside its own transaction. Every test starts on a
// fresh database with an empty probe table. The guard tests then open a transaction on the shared
// connection and let it commit, fail or go out of scope. Two of them write once more on that
// connection to show that a rollback left it usable.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivozeb::test::recreateDatabase();
    ASSERT_TRUE(db.connect());
    // The unique check is deferred to COMMIT, so inserting a duplicate succeeds and it is the
    // commit that fails.
    runStatement(db, "CREATE TABLE guard_probe (id int UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  }

  // Rows as another connection sees them.
  static std::string rows() { return queryValue("SELECT count(*) FROM guard_probe"); }

  kivozeb::test::ScratchRoot root;
  DBBase db;
};

TEST_F(TransactionTest, CommitKeepsTheWritesAndEndsTheGuard) {
  {
    Transaction transaction(db);
    runStatement(db, "INSERT INTO guard_probe VALUES (1)");
    EXPECT_EQ(rows(), "0");  // not visible before the commit
    EXPECT_TRUE(transaction.isOpen());
    transaction.commit();
    EXPECT_FALSE(transaction.isOpen());
  }
  EXPECT_EQ(rows(), "1");
}

TEST_F(TransactionTest, EveryWayOutWithoutCommitRollsBack) {
  struct Case {
    const char* name;
    bool throwInside;
  };
  for (const Case& c : {Case{"scope left", false}, Case{"exception", true}}) {
    try {
      Transaction transaction(db);
      runStatement(db, "INSERT INTO guard_probe VALUES (2)");
      if (c.throwInside) {
        // Unwinding runs the guard's destructor before the catch block is entered, so the rollback
        // is done by the time the rows are counted.
        throw std::runtime_error("inside");
      }
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(rows(), "0") << c.name;
    // The connection is out of the transaction: a statement commits on its own.
    runStatement(db, "INSERT INTO guard_probe VALUES (3)");
    // Had the guard left its transaction open, row 3 would be uncommitted and this count would
    // still be 0.
    EXPECT_EQ(rows(), "1") << c.name;
    // Without this the second case would start with one row where it expects none.
    runStatement(db, "DELETE FROM guard_probe");
  }
}

TEST_F(TransactionTest, TheBeginTextChoosesTheIsolationLevel) {
  Transaction transaction(db, "BEGIN ISOLATION LEVEL REPEATABLE READ;");
  // The level has to be read inside the transaction it belongs to. It is kept in a temporary
  // table, and row 7 is inserted only if it matches, so the committed row carries the answer to
  // the other connection.
  runStatement(db, "CREATE TEMP TABLE level AS SELECT current_setting('transaction_isolation') AS v");
  runStatement(db, "INSERT INTO guard_probe SELECT 7 FROM level WHERE v = 'repeatable read'");
  transaction.commit();
  EXPECT_EQ(queryValue("SELECT count(*) FROM guard_probe WHERE id = 7"), "1");
}

TEST_F(TransactionTest, AFailedBeginThrowsTheGivenMessage) {
  DBBase unconnected;
  LogCapture log;
  try {
    Transaction transaction(unconnected, "BEGIN;", "Failed to begin transaction");
    FAIL() << "BEGIN without a connection succeeded";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to begin transaction");
  }
  EXPECT_TRUE(log.contains("Failed to begin transaction: BEGIN;"));
}

TEST_F(TransactionTest, AFailedCommitThrowsAndTheDestructorRollsBack) {
  {
    Transaction transaction(db);
    // The deferred unique check fails at COMMIT.
    runStatement(db, "INSERT INTO guard_probe VALUES (5), (5)");
    try {
      transaction.commit("Failed to commit transaction");
      FAIL() << "COMMIT of a duplicate succeeded";
    } catch (const IPSDataBaseException& e) {
      EXPECT_STREQ(e.what(), "Failed to commit transaction");
    }
    // A failed commit does not close the guard, so the destructor still has the rollback to do.
    EXPECT_TRUE(transaction.isOpen());
  }
  EXPECT_EQ(rows(), "0");
  runStatement(db, "INSERT INTO guard_probe VALUES (5)");
  EXPECT_EQ(rows(), "1");
}

TEST_F(TransactionTest, RunStatementThrowsAndLogsOnFailure) {
  LogCapture log;
  try {
    runStatement(db, "INSERT INTO no_such_table VALUES (1)", "Failed to execute pgsql command");
    FAIL() << "a statement on a missing table succeeded";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute pgsql command");
  }
  EXPECT_TRUE(log.contains("Failed to execute pgsql command: INSERT INTO no_such_table VALUES (1)"));
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
}

}  // namespace
