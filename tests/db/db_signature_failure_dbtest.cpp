// Every operation of the signature accessor turns a failed statement into
// IPSDataBaseException with its own message, and records code 403.

#include <functional>

#include "tests/db/signature_db_fixture.h"
#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"

namespace kivozeb::test {
namespace {

// A record whose action is of the vocabulary, so that the statement is sent.
KIVO::IPS::_rule_info alertRule() {
  KIVO::IPS::_rule_info rule;
  rule.action = KIVO::IPS::RULES_ACTION_ALERT;
  return rule;
}

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::Signature::DBSignature;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::ModifiedSignature;

// One row of the failure tables: the call is run on an accessor, the exception text is compared
// with message, and name marks the row in a failure report.
struct Operation {
  const char* name;
  std::function<void(DBSignature&)> call;
  const char* message;
  // Null means the log must hold the message itself. updateSignatureCount leaves it null, so
  // kExecute is looked for in both places, while listSignatureClassName throws kExecute but must
  // log kExecuteLogged.
  const char* logged = nullptr;  // the logged text when it differs from the message
};

constexpr char kExecute[] = "Failed to execute pgsql";
// Spelled pgsl where the exception says pgsql. Neither text contains the other, so a row that
// names the wrong one of the two fails the log check.
constexpr char kExecuteLogged[] = "Failed to execute pgsl";

// With the tables gone, a PREPARE fails already; plain statements fail when
// they run.
const std::vector<Operation>& operations() {
  // Built on the first call and kept for the whole run, so the references handed out by the loop
  // stay valid. The lambdas capture nothing and receive their accessor at call time, which lets
  // one table serve a new accessor per row. Arguments have to get as far as a statement: a call
  // that returned early would end in "no exception". Even insertSignature with an empty list is
  // expected to fail here.
  static const std::vector<Operation> list = {
      {"listSignatureClassName", [](DBSignature& db) { db.listSignatureClassName(); }, kExecute, kExecuteLogged},
      {"insertSignatureClass", [](DBSignature& db) { db.insertSignatureClass("c", "", 1); },
       "Failed to prepared insert signature class pgsql"},
      {"updateSignatureCount", [](DBSignature& db) { db.updateSignatureCount(); }, kExecute},
      {"updateSignatureAction(set)", [](DBSignature& db) { db.updateSignatureAction(std::set<int>{1}, "drop"); },
       kExecute},
      {"updateSignatureAction(sid)", [](DBSignature& db) { db.updateSignatureAction(1, "drop"); },
       "Failed to prepared update signature action pgsql"},
      {"updateSignatureDefaultActionByClass",
       [](DBSignature& db) { db.updateSignatureDefaultActionByClass("c", "drop"); },
       "Failed to prepared update signature default action by class pgsql"},
      {"updateSignatureActionFromSignaturePolicy",
       [](DBSignature& db) { db.updateSignatureActionFromSignaturePolicy(); }, kExecute},
      {"clearSignature", [](DBSignature& db) { db.clearSignature(1, 1); }, "Failed to prepared clear signature pgsql"},
      {"deleteUnusingSignature", [](DBSignature& db) { db.deleteUnusingSignature({{1, {1}}}); }, kExecute},
      {"insertSignature", [](DBSignature& db) { db.insertSignature({}); }, kExecute, kExecuteLogged},
      {"addModifiedSignature", [](DBSignature& db) { db.addModifiedSignature(alertRule(), 1); },
       "Failed to prepared insert modified signature pgsql"},
      {"updateModifiedSignature(copy)", [](DBSignature& db) { ModifiedSignature copy; copy.sig_action = "alert"; db.updateModifiedSignature(copy); },
       "Failed to prepared insert modified signature with update rev pgsql"},
      {"updateModifiedSignature(rule)",
       [](DBSignature& db) { db.updateModifiedSignature(alertRule(), 1, 1, 1); },
       "Failed to prepared insert modified signature with update rev pgsql"},
      {"updateModifiedSignatureAction", [](DBSignature& db) { db.updateModifiedSignatureAction({4000000}, "drop"); },
       kExecute},
      {"getModifiedSignature(sid, rev)", [](DBSignature& db) { db.getModifiedSignature(4000000, 1); },
       "Failed to prepared get modified signature pgsql"},
      {"getModifiedSignature(set)", [](DBSignature& db) { db.getModifiedSignature(std::set<int>{1}, 1); },
       kExecute},
      {"getRawSid", [](DBSignature& db) { db.getRawSid(4000000); }, "Failed to prepared get raw sid pgsql"},
      {"listModifiedSignature", [](DBSignature& db) { db.listModifiedSignature(1, 1); },
       "Failed to prepared list distinct sid modified signature by type pgsql"},
      {"listMSSidWithNoSPByClassAndType", [](DBSignature& db) { db.listMSSidWithNoSPByClassAndType("c", 1); },
       "Failed to prepared get list modified signature sid by class and type pgsql"},
      {"getFilterSignatureUnique", [](DBSignature& db) { db.getFilterSignatureUnique(FilterPolicy()); },
       "Failed to prepared get filter signature unique pgsql"},
      {"getModifiedSignatureUnique", [](DBSignature& db) { db.getModifiedSignatureUnique(1, 1); },
       "Failed to prepared get modified signature unique pgsql"},
      {"isModifiedSignatureExist", [](DBSignature& db) { db.isModifiedSignatureExist(1); },
       "Failed to prepared exists modified signature pgsql"},
      {"clearUnusedModifiedSignature", [](DBSignature& db) { db.clearUnusedModifiedSignature(); }, kExecute,
       kExecuteLogged},
      {"getSignature", [](DBSignature& db) { db.getSignature(1, 1); }, "Failed to prepared get signature pgsql"},
      {"getDefaultSignature(sid)", [](DBSignature& db) { db.getDefaultSignature(1); },
       "Failed to prepared get default signature pgsql"},
      {"getDefaultSignature(set)", [](DBSignature& db) { db.getDefaultSignature(std::set<int>{1}); }, kExecute},
      {"listSignature", [](DBSignature& db) { db.listSignature("c"); },
       "Failed to prepared list signature by class pgsql"},
      {"getSignatureNameMap", [](DBSignature& db) { db.getSignatureNameMap(std::set<int>{1}); }, kExecute},
      {"listSignatureUnique", [](DBSignature& db) { db.listSignatureUnique(); }, kExecute},
      {"listSignatureClass", [](DBSignature& db) { db.listSignatureClass(); }, kExecute},
      {"getSignatureClass", [](DBSignature& db) { db.getSignatureClass(1); },
       "Failed to prepared get signature class pgsql"},
      {"getSignatureClassId", [](DBSignature& db) { db.getSignatureClassId("c"); },
       "Failed to prepared get signature class id pgsql"},
      {"isSignatureClassExist", [](DBSignature& db) { db.isSignatureClassExist("c"); },
       "Failed to prepared exists signature class psql"},
      {"getSignatureCount", [](DBSignature& db) { db.getSignatureCount("c"); },
       "Failed to prepared get signature count by class pgsql"},
  };
  return list;
}

using SignatureFailureTest = SignatureDbTest;

TEST_F(SignatureFailureTest, FailedStatementsThrowDatabaseException) {
  // One statement drops the tables together, and CASCADE also takes the objects that depend on
  // them. A table left behind could let a row's statement succeed, and that row would then report
  // "no exception".
  sql("DROP TABLE sig_class, signature, modified_signature, policy_signature, policy_filter, event CASCADE");
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // A new accessor per row also means that the error code read at the end of the loop body is
    // not one an earlier row left on the same object.
    DBSignature fresh;  // a connection of its own: nothing prepared yet
    ASSERT_TRUE(fresh.connect());
    // Declared inside the loop so that each row searches its own capture. Many rows share the text
    // of kExecute, and with one capture for the whole loop an earlier row's log line could satisfy
    // a later row.
    LogCapture log;
    try {
      op.call(fresh);
      // Reached when the call returns normally. ADD_FAILURE records the failure without throwing,
      // so the remaining rows still run. An exception of another type is not caught here and ends
      // the test as failed.
      ADD_FAILURE() << "no exception";
    } catch (const IPSDataBaseException& e) {
      // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(e.what(), op.message);
      EXPECT_TRUE(log.contains(op.logged != nullptr ? op.logged : op.message));
    }
    // Placed after the catch block, so the recorded code is checked whether or not the call threw.
    EXPECT_EQ(fresh.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  }
}

// Statements that prepare well but fail when they run.
TEST_F(SignatureFailureTest, FailedExecutionOfPreparedStatementThrows) {
  // Seeds the row that the case below collides with. It runs outside the try block, so it must
  // succeed. It also leaves the insert already prepared well once with the tables in place, which
  // is why the repeated call is expected to give the execute message and not "Failed to prepared
  // insert signature class pgsql".
  db.insertSignatureClass("c", "", 1);
  const std::vector<Operation> cases = {
      {"duplicate class", [](DBSignature& db) { db.insertSignatureClass("c", "", 1); }, kExecute},
  };
  for (const Operation& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Uses the fixture's accessor, the same one that stored the first row, in contrast to the
      // fresh accessor per row in the test above.
      c.call(db);
      ADD_FAILURE() << "no exception";
    } catch (const IPSDataBaseException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kivozeb::test
