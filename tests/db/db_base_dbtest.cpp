// The connection base against the private cluster: connecting, the three
// ways of running statements, prepared-name bookkeeping, results handed out
// on failure, and the vacuum helper.

#include "db/db_base.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database_utils.h"
#include "db/db_signature.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "tests/support/statement_log.h"
#include "tests/support/output_capture.h"
#include "utils/ips_exception.h"
#include "utils/rule_info.h"
#include "utils/string_utils.h"

namespace {

using KIVO::IPS::DBBase;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::StatementLog;

// Exposes the protected state the contract speaks about.
class ProbeDB : public DBBase {
 public:
  using DBBase::DBBase;
  // Returns the live set rather than a copy, so a check made after close() or after a failed
  // PREPARE sees the bookkeeping as it stands at that moment.
  const std::set<std::string>& prepared() const { return preparedNames; }
  const std::string& name() const { return dbName; }
  // Kept apart from isConnected() so that a test can tell a connection that was released from one
  // whose handle is still held but unusable.
  bool holdsHandle() const { return conn != nullptr; }
};

// Deleter for results that DBBase hands out through an out parameter. PQclear() accepts null, and
// unique_ptr skips the call for null anyway, so a parameter that was left null can be wrapped too.
struct ResultRelease {
  void operator()(pg_result* result) const { PQclear(result); }
};
using Result = std::unique_ptr<pg_result, ResultRelease>;

// Runs a query on `db` and returns the first field of the first row.
std::string firstValue(const DBBase& db, const std::string& sql) {
  pg_result* raw = nullptr;
  const bool ok = db.execCmd(sql, &raw, false);
  // Ownership is taken before the outcome is looked at, because a failed statement can hand out a
  // result as well. Both returns below then release it, and the returned string is built before
  // that happens.
  Result result(raw);
  // The failure test comes first, so PQntuples() is reached only after success. "<failed>" matches
  // no value the tests expect, so a broken query shows up as a plain mismatch; an SQL NULL in the
  // field would read as an empty string.
  if (!ok || PQntuples(raw) == 0) {
    return "<failed>";
  }
  return PQgetvalue(raw, 0, 0);
}

bool tableExists(const std::string& table) {
  // to_regclass() gives NULL for an unknown name instead of raising an error, so a table that does
  // not exist yields "f" and not a failed query.
  return queryValue("SELECT to_regclass('" + table + "') IS NOT NULL") == "t";
}

// Makes `setting` on by default in the database, then connects `fresh`,
// whose session must read it as off all the same.
void connectOverDefaultOn(ProbeDB& fresh, const std::string& setting) {
  // A default set with ALTER DATABASE reaches sessions that start afterwards, not those already
  // open. `fresh` must therefore still be unconnected here, and the SHOW that follows proves the
  // default is in force before the library's own session is examined.
  queryValue("ALTER DATABASE kivozeb SET " + setting + " = on");
  ASSERT_EQ(queryValue("SHOW " + setting), "on");
  ASSERT_TRUE(fresh.connect());
  EXPECT_EQ(firstValue(fresh, "SHOW " + setting), "off");
}

class DBBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests create tables, replace functions and change database defaults, so each one starts
    // on a recreated database. Connecting has to come second, so that the session of `db` belongs
    // to the new database.
    kivozeb::test::recreateDatabase();
    ASSERT_TRUE(db.connect());
  }

  // Declared before `db`, hence constructed first and destroyed last: the scratch root is still
  // there while the connection is being closed.
  kivozeb::test::ScratchRoot root;
  ProbeDB db;
};

TEST(DBBaseConstructionTest, StartsUnconnectedOnTheNamedDatabase) {
  // No fixture and no server are needed here, since constructing the object must not connect by
  // itself.
  ProbeDB byDefault;
  EXPECT_EQ(byDefault.name(), "kivozeb");
  EXPECT_FALSE(byDefault.isConnected());
  EXPECT_FALSE(byDefault.holdsHandle());
  EXPECT_TRUE(byDefault.prepared().empty());
  EXPECT_EQ(byDefault.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE);

  ProbeDB named("other_db");
  EXPECT_EQ(named.name(), "other_db");
  EXPECT_FALSE(named.isConnected());
}

TEST(DBBaseConstructionTest, ConnectToMissingDatabaseFailsWith117AndKeepsNoHandle) {
  kivozeb::test::ScratchRoot root;
  LogCapture log;
  ProbeDB db("kivozeb_absent_database");
  EXPECT_FALSE(db.connect());
  EXPECT_FALSE(db.isConnected());
  // libpq returns a handle even for a connection that failed, so a null handle here means that
  // connect() released it and did not merely report the failure.
  EXPECT_FALSE(db.holdsHandle());
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to connect to database"));
}

TEST_F(DBBaseTest, ConnectInstallsTheImplicitAddressCastOnEveryConnection) {
  EXPECT_TRUE(db.isConnected());
  // 3232235777 is 192.168.1.1: host() accepts the bigint through the cast.
  EXPECT_EQ(firstValue(db, "SELECT host(3232235777::bigint)"), "192.168.1.1");

  // A second connection finds the cast in place and still connects.
  ProbeDB second;
  LogCapture log;
  ASSERT_TRUE(second.connect());
  EXPECT_EQ(firstValue(second, "SELECT host(167772161::bigint)"), "10.0.0.1");
  EXPECT_EQ(second.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE);
  // Creating a cast that already exists is an error on the server. A quiet log therefore shows
  // that the second connection recognised the existing cast and did not try to create it and
  // swallow the error.
  EXPECT_FALSE(log.contains("Failed to exec pq command"));
}

// A connection writes the cast's function only when it is missing or not
// the package's own: ordinary connections leave the catalog alone, and
// only look (the block that writes is dear on a new session).
TEST_F(DBBaseTest, ConnectRewritesTheCastFunctionOnlyWhenMissingOrChanged) {
  // xmin is the id of the transaction that wrote the catalog row. CREATE OR REPLACE FUNCTION
  // writes a new row version even when the body is the same, so an unchanged xmin proves that
  // nothing was rewritten, which comparing function bodies could not show.
  const std::string rowVersion =
      "SELECT xmin::text FROM pg_proc WHERE oid = to_regprocedure('int2inet(bigint)')";
  const std::string before = queryValue(rowVersion);
  ASSERT_NE(before, "");
  {
    StatementLog sent;
    ProbeDB again;
    ASSERT_TRUE(again.connect());
    // One statement naming the function and no DO block: the session looked and did not write.
    EXPECT_EQ(sent.count("int2inet"), 1u);
    EXPECT_EQ(sent.count("DO $do$"), 0u);
  }
  EXPECT_EQ(queryValue(rowVersion), before);

  queryValue("CREATE OR REPLACE FUNCTION int2inet(bigint) RETURNS inet AS $$ SELECT '1.1.1.1'::inet; $$ "
             "LANGUAGE sql");
  {
    ProbeDB repaired;
    ASSERT_TRUE(repaired.connect());
    EXPECT_EQ(firstValue(repaired, "SELECT host(3232235777::bigint)"), "192.168.1.1");
  }

  // The cast depends on the function, so a plain DROP would be refused. CASCADE removes both, and
  // the next connection has to bring back both for the bigint to be accepted again.
  queryValue("DROP FUNCTION int2inet(bigint) CASCADE");
  StatementLog sent;
  ProbeDB recreated;
  ASSERT_TRUE(recreated.connect());
  EXPECT_EQ(sent.count("DO $do$"), 1u);
  EXPECT_EQ(firstValue(recreated, "SELECT host(167772161::bigint)"), "10.0.0.1");
}

// No statement is compiled to machine code, whatever the database's
// default: the compilation cost more than it saved on every statement the
// library runs (the event log's keyword count took 0.3 s longer per run,
// and about 1 s longer on a session's first).
TEST_F(DBBaseTest, SessionCompilesNoStatementWhateverTheDatabaseDefault) {
  ProbeDB fresh;
  connectOverDefaultOn(fresh, "jit");
}

// Statement texts escape with backslashes: a database whose sessions
// default to standard-conforming strings must not change what they mean.
TEST_F(DBBaseTest, SessionReadsBackslashEscapesWhateverTheDatabaseDefault) {
  const std::string awkward = "it's a \\ back\\slash and 'quotes' \\'";
  ProbeDB fresh;
  // A fatal assertion inside the helper returns from the helper alone. The wrapper ends this test
  // too, so the statements below do not run on a session that failed to connect.
  ASSERT_NO_FATAL_FAILURE(connectOverDefaultOn(fresh, "standard_conforming_strings"));
  EXPECT_EQ(firstValue(fresh, "SELECT '" + KIVO::IPS::Utils::StringUtils::escapeSqlLiteral(awkward) + "'"),
            awkward);

  // The same through an accessor that writes text into its statement.
  KIVO::IPS::Signature::DBSignature table;
  // Connects after the database default was changed, so this accessor's session also has to
  // override it for the rule text to survive.
  ASSERT_TRUE(table.connect());
  table.insertSignatureClass("attempted-recon", "Attempted Information Leak", 2);
  KIVO::IPS::_rule_info rule;
  rule.sid = "2100465";
  rule.rev = 4;
  rule.msg = awkward;
  rule.classtype = "attempted-recon";
  rule.action = KIVO::IPS::RULES_ACTION_ALERT;
  rule.ip_src = "$EXTERNAL_NET";
  rule.ip_dst = "$HOME_NET";
  const std::vector<int> sids = table.addModifiedSignature({{rule, 1}});
  // Has to be fatal, because sids[0] is read next.
  ASSERT_EQ(sids.size(), 1u);
  EXPECT_EQ(queryValue("SELECT sig_name FROM modified_signature WHERE sig_sid = " + std::to_string(sids[0])),
            awkward);
}

// What the server says besides results (a NOTICE of "IF EXISTS", a
// WARNING) goes to the package log, whichever way the statement was sent,
// and never to the terminal of the program that uses the library.
TEST_F(DBBaseTest, ServerNoticesGoToTheLogNotToStandardError) {
  // Each of the two statements makes the server send exactly one message: DROP ... IF EXISTS on an
  // absent table gives a NOTICE, and the DO block raises a WARNING. Every case below can therefore
  // expect one of each, whichever way the statements travel.
  const char* const drop = "DROP TABLE IF EXISTS kivo_absent_table;";
  const char* const raise = "DO $$ BEGIN RAISE WARNING 'kivo warning raised'; END $$;";
  const struct {
    const char* label;
    std::function<bool()> run;
  } cases[] = {
      {"plain", [&] { return db.execCmd(drop) && db.execCmd(raise); }},
      {"transaction",
       [&] {
         pg_result* raw = nullptr;
         const bool ok = db.execTransaction(std::string("BEGIN;") + drop + raise + "COMMIT;", &raw);
         Result result(raw);
         return ok;
       }},
      {"sent transaction",
       [&] { return db.sendTransaction(std::string("BEGIN;") + drop + raise + "COMMIT;") && db.awaitTransaction(); }},
      {"shared connection",
       [&] {
         // The borrower never connects itself; its statements go out over the connection of `db`,
         // and their messages must still end up in the log.
         ProbeDB borrower;
         borrower.shareConnection(db);
         return borrower.execCmd(drop) && borrower.execCmd(raise);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    // Both captures are made anew for each case, so the counts below do not add up across cases.
    // libpq prints server messages to standard error unless told otherwise, and an empty capture
    // shows that this default was replaced for the connection in use.
    kivozeb::test::OutputCapture stderrText;
    ASSERT_TRUE(c.run());
    EXPECT_EQ(stderrText.text(), "");
    size_t notices = 0;
    size_t warnings = 0;
    for (const LogCapture::Line& line : log.lines()) {
      if (line.text.find("table \"kivo_absent_table\" does not exist, skipping") != std::string::npos) {
        ++notices;
        // Notices are routine chatter and go in at debug level, while a server warning keeps its
        // weight as LOG_WARNING.
        EXPECT_EQ(line.priority, LOG_DEBUG) << line.text;
      }
      if (line.text.find("kivo warning raised") != std::string::npos) {
        ++warnings;
        EXPECT_EQ(line.priority, LOG_WARNING) << line.text;
      }
    }
    // Exactly one of each: a count of 0 would be a lost message, and 2 would mean that it was
    // logged twice on its way.
    EXPECT_EQ(notices, 1u);
    EXPECT_EQ(warnings, 1u);
  }
}

TEST_F(DBBaseTest, CloseForgetsHandleAndPreparedNames) {
  ASSERT_TRUE(db.execPrepare("one", "PREPARE one AS SELECT 1"));
  ASSERT_EQ(db.prepared().count("one"), 1u);
  db.close();
  EXPECT_FALSE(db.isConnected());
  EXPECT_FALSE(db.holdsHandle());
  // Prepared statements live in the server session. A name left in the set would make
  // execPrepare() skip the PREPARE on the next connection, whose session does not know the
  // statement.
  EXPECT_TRUE(db.prepared().empty());
  db.close();  // closing twice is harmless
  EXPECT_FALSE(db.holdsHandle());
}

TEST_F(DBBaseTest, BadArgumentsSendNothingAndLeaveTheOutParameterAlone) {
  // An address that is compared but never dereferenced. If a call wrote to the out parameter, even
  // just null, the comparison after it would notice.
  pg_result* const sentinel = reinterpret_cast<pg_result*>(0x1);
  // Used by the null-out cases, where the text itself is valid. If it were sent in spite of the
  // bad argument, the table would exist at the end of the test.
  const std::string effect = "CREATE TABLE must_not_exist (a int)";
  struct Case {
    const char* label;
    std::function<bool(DBBase&, pg_result**)> call;
    bool nullOut;
  };
  const std::vector<Case> cases = {
      {"execCmd empty text", [](DBBase& d, pg_result** out) { return d.execCmd("", out, false); }, false},
      {"execCmd empty text, skipCheck", [](DBBase& d, pg_result** out) { return d.execCmd("", out, true); }, false},
      {"execCmd null out", [&](DBBase& d, pg_result** out) { return d.execCmd(effect, out, false); }, true},
      {"execTransaction empty text", [](DBBase& d, pg_result** out) { return d.execTransaction("", out); }, false},
      {"execTransaction null out",
       [&](DBBase& d, pg_result** out) { return d.execTransaction("BEGIN;" + effect + ";COMMIT;", out); }, true},
      {"execPreparedCmd null out", [](DBBase& d, pg_result** out) { return d.execPreparedCmd("x", {}, out); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A connection of its own for each case, so the error code of one case cannot satisfy the
    // check of the next. The code also separates a refusal from a server failure: the unprepared
    // name "x", if it were sent, would give the statement error instead of the general one.
    ProbeDB fresh;
    ASSERT_TRUE(fresh.connect());
    LogCapture log;
    pg_result* out = sentinel;
    EXPECT_FALSE(c.call(fresh, c.nullOut ? nullptr : &out));
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(fresh.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains("Bad parameter"));
  }
  EXPECT_FALSE(tableExists("must_not_exist"));
}

TEST_F(DBBaseTest, FailedStatementHandsOutItsResultWithCode403) {
  LogCapture log;
  pg_result* raw = nullptr;
  EXPECT_FALSE(db.execCmd("SELECT * FROM no_such_table", &raw, false));
  Result result(raw);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(PQresultStatus(raw), PGRES_FATAL_ERROR);
  // 42P01 is PostgreSQL's code for an undefined table. Finding it shows that the caller receives
  // the server's own error result with its details, and so has to release it although the call
  // returned false.
  EXPECT_STREQ(PQresultErrorField(raw, PG_DIAG_SQLSTATE), "42P01");
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_TRUE(log.contains("Failed to exec pq command = SELECT * FROM no_such_table, err = "));
}

TEST_F(DBBaseTest, PlainStatementTakesExactlyOneStatement) {
  pg_result* raw = nullptr;
  // The text is refused as a whole. Running the first statement and dropping the second would
  // leave first_one behind, which is why both tables are checked. Several statements in one text
  // belong in execTransaction() or sendTransaction().
  EXPECT_FALSE(db.execCmd("CREATE TABLE first_one (a int); CREATE TABLE second_one (a int)", &raw, false));
  db.clearResult(raw);
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_FALSE(tableExists("first_one"));
  EXPECT_FALSE(tableExists("second_one"));
}

TEST_F(DBBaseTest, SkipCheckReturnsTrueForAFailureWithoutLoggingOrDetecting) {
  // Raises an error with whatever SQLSTATE it is given, so a test can force server conditions that
  // are hard to bring about for real.
  ASSERT_EQ(queryValue("CREATE FUNCTION raise_code(code text) RETURNS void AS $$ BEGIN RAISE EXCEPTION "
                       "'forced' USING ERRCODE = code; END $$ LANGUAGE plpgsql"),
            "");
  LogCapture log;
  // One ordinary failure and one with XX002, PostgreSQL's code for a corrupted index. With the
  // check skipped, neither may be logged, set the error or create the marker file looked for
  // below.
  for (const char* sql : {"SELECT * FROM no_such_table", "SELECT raise_code('XX002')"}) {
    SCOPED_TRACE(sql);
    pg_result* raw = nullptr;
    // True says only that the check was skipped, not that the statement worked. A caller who
    // passes true must read the status from the result.
    EXPECT_TRUE(db.execCmd(sql, &raw, true));
    Result result(raw);
    EXPECT_EQ(PQresultStatus(raw), PGRES_FATAL_ERROR);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE);
  EXPECT_FALSE(root.exists("/tmp/.kivozeb_reset_signature_database"));
}

TEST_F(DBBaseTest, PrepareOncePerNameAndConnection) {
  ASSERT_TRUE(db.execPrepare("pick", "PREPARE pick AS SELECT 'first'"));
  // Same name, another text: nothing reaches the server, the first stays.
  EXPECT_TRUE(db.execPrepare("pick", "PREPARE pick AS SELECT 'second'"));
  EXPECT_TRUE(db.execPrepare("pick", "not even SQL"));
  // pg_prepared_statements lists the statements of the session that asks, so the count has to be
  // read through `db` itself.
  EXPECT_EQ(firstValue(db, "SELECT count(*) FROM pg_prepared_statements WHERE name = 'pick'"), "1");
  pg_result* raw = nullptr;
  ASSERT_TRUE(db.execPreparedCmd("pick", {}, &raw));
  EXPECT_STREQ(PQgetvalue(raw, 0, 0), "first");
  // Released here because `raw` is used again for the result from the new connection.
  db.clearResult(raw);

  // A new connection knows no prepared statement: the name is prepared anew.
  db.close();
  ASSERT_TRUE(db.connect());
  EXPECT_TRUE(db.prepared().empty());
  ASSERT_TRUE(db.execPrepare("pick", "PREPARE pick AS SELECT 'third'"));
  ASSERT_TRUE(db.execPreparedCmd("pick", {}, &raw));
  EXPECT_STREQ(PQgetvalue(raw, 0, 0), "third");
  db.clearResult(raw);
}

TEST_F(DBBaseTest, FailedPrepareLeavesTheNameOutAndIsSentAgain) {
  LogCapture log;
  EXPECT_FALSE(db.execPrepare("broken", "PREPARE broken AS SELECT * FROM no_such_table"));
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_EQ(db.prepared().count("broken"), 0u);
  EXPECT_TRUE(log.contains("Failed to exec pq command = PREPARE broken AS SELECT * FROM no_such_table"));

  // Creating the table makes the very same text valid. The second execPrepare() can succeed and
  // record the name only if the statement was really sent again.
  ASSERT_EQ(queryValue("CREATE TABLE no_such_table (a int)"), "");
  EXPECT_TRUE(db.execPrepare("broken", "PREPARE broken AS SELECT * FROM no_such_table"));
  EXPECT_EQ(db.prepared().count("broken"), 1u);
}

TEST_F(DBBaseTest, PreparedStatementGetsEveryParameterAsText) {
  ASSERT_TRUE(db.execPrepare("echo", "PREPARE echo (int4, text, int8) AS SELECT $1 + 1, $2, $3"));
  pg_result* raw = nullptr;
  // The values are handed over as plain text without escaping, and the server converts them to the
  // declared types: "41" becomes 41 and gives 42. 4294967296 is 2 to the 32nd, too large for int4,
  // so it shows that the int8 parameter is not narrowed.
  ASSERT_TRUE(db.execPreparedCmd("echo", {"41", "it's a back\\slash", "4294967296"}, &raw));
  Result result(raw);
  EXPECT_STREQ(PQgetvalue(raw, 0, 0), "42");
  EXPECT_STREQ(PQgetvalue(raw, 0, 1), "it's a back\\slash");
  EXPECT_STREQ(PQgetvalue(raw, 0, 2), "4294967296");
}

TEST_F(DBBaseTest, PreparedStatementFailuresGive403) {
  ASSERT_TRUE(db.execPrepare("typed", "PREPARE typed (int4) AS SELECT $1"));
  struct Case {
    const char* name;
    std::vector<std::string> params;
  };
  // Three ways to fail: a name never prepared, a value that does not convert to int4, and too few
  // parameters. All must give the same error code and the same log line with the statement's name.
  for (const Case& c : std::vector<Case>{{"unknown_name", {}}, {"typed", {"not a number"}}, {"typed", {}}}) {
    SCOPED_TRACE(c.name);
    db.clear();
    LogCapture log;
    pg_result* raw = nullptr;
    EXPECT_FALSE(db.execPreparedCmd(c.name, c.params, &raw));
    db.clearResult(raw);
    EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
    EXPECT_TRUE(log.contains(std::string("Failed to exec prepared command = ") + c.name + ", err = "));
  }
}

TEST_F(DBBaseTest, TransactionRunsAllStatementsTogether) {
  pg_result* raw = nullptr;
  ASSERT_TRUE(db.execTransaction(
      "BEGIN;CREATE TABLE tx (a int);INSERT INTO tx VALUES (1);INSERT INTO tx VALUES (2);COMMIT;", &raw));
  db.clearResult(raw);
  // queryValue() does not go through `db`, so it counts rows that were committed and not rows
  // merely visible inside an open transaction.
  EXPECT_EQ(queryValue("SELECT count(*) FROM tx"), "2");
}

TEST_F(DBBaseTest, FailedTransactionRollsBackAndHandsOutTheRollbackResult) {
  ASSERT_EQ(queryValue("CREATE TABLE tx (a int)"), "");
  LogCapture log;
  const std::string sql = "BEGIN;INSERT INTO tx VALUES (1);INSERT INTO no_such_table VALUES (1);COMMIT;";
  pg_result* raw = nullptr;
  EXPECT_FALSE(db.execTransaction(sql, &raw));
  Result result(raw);
  ASSERT_NE(raw, nullptr);
  // After an error the server skips the rest of the text, COMMIT included, and the session stays
  // in the failed transaction until a ROLLBACK is sent. The result handed out belongs to that
  // ROLLBACK and reports success, so callers must judge by the return value and the error code.
  EXPECT_EQ(PQresultStatus(raw), PGRES_COMMAND_OK);
  EXPECT_STREQ(PQcmdStatus(raw), "ROLLBACK");
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_TRUE(log.contains("Failed to exec pq command = " + sql));
  EXPECT_EQ(queryValue("SELECT count(*) FROM tx"), "0");
  // The connection is out of the failed transaction and serves on.
  EXPECT_EQ(firstValue(db, "SELECT 7"), "7");
}

// A text sent ahead runs on the server while the caller goes on; awaiting
// it reads every statement's result and leaves the connection serving.
TEST_F(DBBaseTest, SentTransactionIsAwaitedWhole) {
  ASSERT_TRUE(db.sendTransaction(
      "BEGIN;CREATE TABLE tx (a int);INSERT INTO tx VALUES (1);INSERT INTO tx VALUES (2);COMMIT;"));
  // Only one text at a time.
  LogCapture log;
  // Refused locally with the general error, and the text already on its way must not be disturbed:
  // its await still succeeds below.
  EXPECT_FALSE(db.sendTransaction("SELECT 1;"));
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL);
  // Drops the error of the refused send, so that isError() further down speaks for the await
  // alone.
  db.setError(KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE);
  EXPECT_TRUE(db.awaitTransaction());
  EXPECT_EQ(queryValue("SELECT count(*) FROM tx"), "2");
  EXPECT_EQ(firstValue(db, "SELECT 7"), "7");
  EXPECT_FALSE(db.isError());
  // Nothing left to await.
  EXPECT_FALSE(db.awaitTransaction());
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("No statement text was sent"));
}

TEST_F(DBBaseTest, FailedSentTransactionRollsBackWhenAwaited) {
  ASSERT_EQ(queryValue("CREATE TABLE tx (a int)"), "");
  LogCapture log;
  const std::string sql = "BEGIN;INSERT INTO tx VALUES (1);INSERT INTO no_such_table VALUES (1);COMMIT;";
  // Sending succeeds although the text is bound to fail, since no result has been read yet. The
  // failure comes out in awaitTransaction(), so a caller that skips the await would not learn of
  // it.
  ASSERT_TRUE(db.sendTransaction(sql));
  EXPECT_FALSE(db.awaitTransaction());
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_TRUE(log.contains("Failed to exec pq command = " + sql));
  EXPECT_TRUE(log.contains("no_such_table"));
  EXPECT_EQ(queryValue("SELECT count(*) FROM tx"), "0");
  // The connection is out of the failed transaction and serves on.
  EXPECT_EQ(firstValue(db, "SELECT 7"), "7");
}

TEST_F(DBBaseTest, StatementWithoutConnectionFailsPlainly) {
  ProbeDB unconnected;
  LogCapture log;
  pg_result* raw = nullptr;
  EXPECT_FALSE(unconnected.execCmd("SELECT 1", &raw, false));
  unconnected.clearResult(raw);
  // This is the statement error, not the general one that bad arguments give: the arguments were
  // fine and the statement could not be carried out.
  EXPECT_EQ(unconnected.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_FALSE(unconnected.isCommandSuccess(nullptr));
  // Having no connection must not be mistaken for a damaged database, so no marker file may
  // appear.
  EXPECT_FALSE(root.exists("/tmp/.kivozeb_reset_signature_database"));
}

TEST_F(DBBaseTest, TextRowsHoldTheNamedColumnsOfEveryRowInOrder) {
  KIVO::IPS::TextRows rows;
  // The four backslashes are two in the SQL text and one in the stored value, because the
  // library's sessions read backslash escapes.
  ASSERT_TRUE(db.execCmd("SELECT * FROM (VALUES (1, 'a', NULL), (2, 'it''s \\\\ x', 'y')) AS v (n, t, maybe) "
                         "ORDER BY n",
                         {"t", "n", "maybe", "absent"}, rows));
  EXPECT_EQ(rows.rowCount, 2u);
  EXPECT_EQ(rows.columnCount, 4u);
  // Cells follow the order of the names asked for, not the order of the query, row after row. The
  // first row is t, n, maybe, absent: "a", "1", "" for the NULL and "" for the unknown column.
  // NULL, empty text and an unknown name therefore look alike to the caller.
  EXPECT_EQ(rows.cells, (std::vector<std::string>{"a", "1", "", "", "it's \\ x", "2", "y", ""}));
  // Row 1, column 0 is cell 4 of the flat list: one full row of 4 columns comes before it.
  EXPECT_EQ(rows.at(1, 0), "it's \\ x");

  ASSERT_TRUE(db.execPrepare("echo_text", "PREPARE echo_text (text) AS SELECT $1 AS v, 7 AS w"));
  ASSERT_TRUE(db.execPreparedCmd("echo_text", {"z'"}, {"w", "v"}, rows));
  // The rows object still held the previous query's cells; a new statement replaces them instead
  // of adding to them.
  EXPECT_EQ(rows.cells, (std::vector<std::string>{"7", "z'"}));

  // A statement without rows gives none; no columns asked, only the count.
  ASSERT_TRUE(db.execCmd("CREATE TABLE counted (n int)", {}, rows));
  EXPECT_EQ(rows.rowCount, 0u);
  ASSERT_TRUE(db.execCmd("INSERT INTO counted VALUES (1), (2), (3)"));
  ASSERT_TRUE(db.execCmd("SELECT n FROM counted", {}, rows));
  EXPECT_EQ(rows.rowCount, 3u);
  EXPECT_TRUE(rows.cells.empty());
}

TEST_F(DBBaseTest, FailedTextRowsStatementsLeaveTheRowsAloneWithCode403) {
  LogCapture log;
  KIVO::IPS::TextRows rows;
  // Fills the rows first, so that the failures below have something they could wrongly clear.
  ASSERT_TRUE(db.execCmd("SELECT 'kept' AS v", {"v"}, rows));
  EXPECT_FALSE(db.execCmd("SELECT v FROM no_such_table", {"v"}, rows));
  EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_FALSE(db.execPreparedCmd("never_prepared", {}, {"v"}, rows));
  EXPECT_FALSE(db.execCmd("INSERT INTO no_such_table VALUES (1)"));
  EXPECT_EQ(rows.cells, (std::vector<std::string>{"kept"}));

  try {
    // queryText() turns the same failure into an exception. The caller's message is both what()
    // and a log line, and the server's details stay out of the exception text.
    KIVO::IPS::queryText(db, "SELECT v FROM no_such_table", "Failed to read the table", {"v"});
    ADD_FAILURE() << "no exception";
  } catch (const KIVO::IPS::IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to read the table");
  }
  EXPECT_TRUE(log.contains("Failed to read the table"));
  // Each failure ended its statement: the connection serves the next one.
  EXPECT_EQ(KIVO::IPS::queryText(db, "SELECT 5 AS five", "unexpected", {"five"}).cells,
            (std::vector<std::string>{"5"}));
}

TEST_F(DBBaseTest, CopyOutHandsOverEveryRowInOrderThenServesAgain) {
  ASSERT_TRUE(db.execCmd("CREATE TABLE copied (n int, t text)"));
  ASSERT_TRUE(db.execCmd("INSERT INTO copied VALUES (1, 'a'), (2, 'b,c'), (3, NULL)"));
  std::vector<std::string> handed;
  ASSERT_TRUE(db.copyOut("COPY (SELECT * FROM copied ORDER BY n) TO STDOUT (FORMAT CSV, HEADER)", "Failed to copy",
                         [&](const char* data, size_t size) { handed.emplace_back(data, size); }));
  // One call per row, line end included, with the header as the first. The value holding a comma
  // is quoted, and NULL is an empty field.
  EXPECT_EQ(handed, (std::vector<std::string>{"n,t\n", "1,a\n", "2,\"b,c\"\n", "3,\n"}));
  // libpq refuses other commands while a COPY is still open, so an answer here shows that the
  // exchange was read to its end.
  EXPECT_EQ(firstValue(db, "SELECT 5"), "5");
}

TEST_F(DBBaseTest, CopyOutFailuresAreLoggedWithCode403AndEndTheExchange) {
  const struct {
    const char* name;
    const char* sql;
    const char* logged;
    // What the receiver has been given by the time the call fails. In the last case n = 1 yields 1
    // / 1 = 1, which is handed over, and n = 2 divides by zero. A false return can therefore
    // follow rows already delivered, and the receiver must treat them as incomplete.
    std::vector<std::string> handed;
  } cases[] = {
      {"no copy", "SELECT 1", "Failed to exec pq command = SELECT 1, err = ", {}},
      {"missing table", "COPY no_such_table TO STDOUT", "Failed to exec pq command = COPY no_such_table", {}},
      // The first row is sent before the second one fails.
      {"failure on the way", "COPY (SELECT 1 / (2 - n) FROM generate_series(1, 3) AS n) TO STDOUT",
       "Failed to copy: ERROR:  division by zero", {"1\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ProbeDB fresh;
    ASSERT_TRUE(fresh.connect());
    std::vector<std::string> handed;
    EXPECT_FALSE(fresh.copyOut(c.sql, "Failed to copy",
                               [&](const char* data, size_t size) { handed.emplace_back(data, size); }));
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(fresh.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
    // The streamed part is evaluated only when the check fails. log.dump() is called there for its
    // effect, and the comma operator drops its result in favour of the empty string.
    EXPECT_TRUE(log.contains(c.logged)) << (log.dump(), "");
    EXPECT_EQ(firstValue(fresh, "SELECT 5"), "5");
  }
}

TEST(DBBaseTimestampTest, CutsFractionalSeconds) {
  const DBBase db;
  // Everything from the dot on is dropped, so a zone behind the fraction goes with it: ".789+08"
  // leaves nothing. Text without a dot comes back unchanged, and text that starts with one becomes
  // empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-01 12:34:56.789+08", "2024-03-01 12:34:56"},
      {"2024-03-01 12:34:56.5", "2024-03-01 12:34:56"},
      {"2024-03-01 12:34:56", "2024-03-01 12:34:56"},
      {"", ""},
      {".123", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(db.transTimestamp(text), expected) << text;
  }
}

TEST_F(DBBaseTest, VacuumDatabaseVacuumsThePackageDatabase) {
  // last_vacuum records manual vacuums and not those of autovacuum, so once it is empty here, a
  // value later on can come only from the helper's run.
  ASSERT_EQ(queryValue("SELECT last_vacuum IS NULL FROM pg_stat_user_tables WHERE relname = 'event'"), "t");
  LogCapture log;
  KIVO::IPS::Utils::DatabaseUtils::vacuumDatabase();
  EXPECT_FALSE(log.contains("Failed"));
  // Statistics reach other sessions once the vacuuming backend has ended.
  std::string vacuumed;
  for (int attempt = 0; attempt < 50 && vacuumed != "t"; ++attempt) {
    vacuumed = queryValue("SELECT last_vacuum IS NOT NULL FROM pg_stat_user_tables WHERE relname = 'event'");
    // Waits only after an unsuccessful look. With 50 attempts of 100 ms each, the test gives up
    // after about five seconds.
    if (vacuumed != "t") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(vacuumed, "t");
}

TEST_F(DBBaseTest, VacuumThatFailsIsLoggedNotThrown) {
  // A table locked by this connection makes the vacuum's wait for it time out.
  for (const char* sql : {"BEGIN", "LOCK TABLE event IN ACCESS EXCLUSIVE MODE"}) {
    pg_result* raw = nullptr;
    // LOCK TABLE is allowed only inside a transaction, hence the BEGIN. `db` leaves the
    // transaction open, so the lock is held for the rest of the test, and ACCESS EXCLUSIVE
    // conflicts with every other lock mode, the vacuum's included.
    ASSERT_TRUE(db.execCmd(sql, &raw, false)) << sql;
    db.clearResult(raw);
  }
  const char* previous = std::getenv("PGOPTIONS");
  // Copied because setenv() may invalidate the pointer that getenv() returned. Afterwards
  // `previous` serves only to tell an unset variable from an empty one.
  const std::string saved = previous != nullptr ? previous : "";
  // libpq reads PGOPTIONS when it connects. The helper's new connection gives up on a lock after
  // 50 ms, while `db`, connected earlier, keeps its settings.
  setenv("PGOPTIONS", "-c lock_timeout=50", 1);
  LogCapture log;
  EXPECT_NO_THROW(KIVO::IPS::Utils::DatabaseUtils::vacuumDatabase());
  if (previous != nullptr) {
    setenv("PGOPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("PGOPTIONS");
  }
  EXPECT_TRUE(log.contains("Failed to execute pgsl"));
  EXPECT_TRUE(log.contains("Failed to vacuum database"));
  EXPECT_FALSE(log.contains("Failed to connect to database"));
}

TEST(DBBaseVacuumTest, UnreachableServerIsLoggedNotThrown) {
  kivozeb::test::ScratchRoot root;
  const char* previous = std::getenv("PGPORT");
  const std::string saved = previous != nullptr ? previous : "";
  // Sends the helper's connection to a port where the test server does not listen. The variable is
  // put back before the log is checked, and the expectation in between is not fatal, so the
  // restoring code is reached either way.
  setenv("PGPORT", "1", 1);
  LogCapture log;
  EXPECT_NO_THROW(KIVO::IPS::Utils::DatabaseUtils::vacuumDatabase());
  if (previous != nullptr) {
    setenv("PGPORT", saved.c_str(), 1);
  } else {
    unsetenv("PGPORT");
  }
  EXPECT_TRUE(log.contains("Failed to connect to database"));
  // A failed connection has to end the helper before it tries the vacuum, so just the first of the
  // two messages may appear.
  EXPECT_FALSE(log.contains("Failed to vacuum database"));
}

}  // namespace
