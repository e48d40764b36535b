// Writes of sig_class and signature: classes, counts, actions and removals.

#include "tests/db/signature_db_fixture.h"
#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::RULES_ACTION_ALERT;
using KIVO::IPS::RULES_ACTION_DISABLED;
using KIVO::IPS::RULES_ACTION_DROP;
using KIVO::IPS::_rule_info;

using SignatureWriteTest = SignatureDbTest;

// These tests change sig_class and signature through the library and read the outcome back with
// plain queries, so a mistake in the library's getters cannot hide one in its writes. This helper
// gives "current/default": "drop/alert" is a row set to drop whose default is still alert. Tests
// that close db first tell whether a call sends a statement, since a sent one fails with
// IPSDataBaseException. Rows that must stay as they are stand beside the changed ones in most
// tables, to show how far a statement reaches.
std::string actions(int sid, int rev) {
  return queryValue("SELECT sig_action || '/' || sig_default_action FROM signature WHERE sig_sid = " +
                    std::to_string(sid) + " AND sig_rev = " + std::to_string(rev));
}

// Gives "enabled/total", so "1/2" is one enabled rule of two. The name goes into the query text as
// it is, so it must not hold a quote.
std::string counts(const std::string& className) {
  return queryValue("SELECT sig_enabled_count || '/' || sig_total_count FROM sig_class WHERE sig_class_name = '" +
                    className + "'");
}

TEST_F(SignatureWriteTest, InsertsClassesAndMapsTheirNamesToIds) {
  db.insertSignatureClass("trojan-activity", "A Network Trojan was detected", 1);
  // An apostrophe, a backslash and double quotes must be stored as they stand and still lead to
  // the right id through the name map.
  db.insertSignatureClass("it's \\odd", "desc \"q\"", 3);

  const std::map<std::string, int> ids = db.listSignatureClassName();

  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::to_string(ids.at("trojan-activity")),
            sql("SELECT sig_class_id FROM sig_class WHERE sig_class_name = 'trojan-activity'"));
  EXPECT_EQ(sql("SELECT sig_class_description || '|' || sig_priority FROM sig_class WHERE sig_class_id = " +
                std::to_string(ids.at("it's \\odd"))),
            "desc \"q\"|3");
  // A class name can be stored once; a second insert is an error and not an update of the
  // description.
  EXPECT_THROW(db.insertSignatureClass("trojan-activity", "again", 1), IPSDataBaseException);
}

TEST_F(SignatureWriteTest, RecountsVisibleAndEnabledRowsOfEveryClass) {
  addClasses({"mixed", "all-disabled", "empty"});
  db.insertSignature({
      rule(1, 1, "alert", "mixed"),
      rule(2, 1, "disabled", "mixed", RULES_ACTION_DISABLED),
      rule(3, 1, "noalert", "mixed"),
      rule(4, 1, "not in use", "mixed"),
      rule(5, 1, "off rev 1", "all-disabled", RULES_ACTION_DISABLED),
      rule(5, 2, "off rev 2", "all-disabled", RULES_ACTION_DISABLED),
  });
  sql("UPDATE signature SET sig_noalert = true WHERE sig_sid = 3");
  sql("UPDATE signature SET sig_using = false WHERE sig_sid = 4");
  // Wrong numbers are put in first, so a class that the recount passes over shows up as "9/9".
  // This matters most for "empty", which has no rows and must still be set to zero.
  sql("UPDATE sig_class SET sig_total_count = 9, sig_enabled_count = 9");

  db.updateSignatureCount();

  // "mixed" has four rows, but the noalert row and the one not in use are not counted, leaving
  // two, one of them disabled. "all-disabled" has one sid in two revisions and both count, so its
  // total is 2.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"mixed", "1/2"}, {"all-disabled", "0/2"}, {"empty", "0/0"}};
  for (const auto& [name, enabledAndTotal] : expected) {
    EXPECT_EQ(counts(name), enabledAndTotal) << name;
  }
}

TEST_F(SignatureWriteTest, SetsTheCurrentActionOfEveryRevisionOfTheListedSids) {
  db.insertSignature({rule(3, 1, "a", "others"), rule(3, 2, "a", "others"), rule(4, 1, "b", "others"),
                      rule(5, 1, "c", "others")});

  db.updateSignatureAction(std::set<int>{5, 3}, "drop");

  // Both revisions of sid 3 change and sid 4, which was not listed, does not. The default action
  // stays alert throughout, since this call writes the current one.
  const std::vector<std::tuple<int, int, std::string>> expected = {
      {3, 1, "drop/alert"}, {3, 2, "drop/alert"}, {4, 1, "alert/alert"}, {5, 1, "drop/alert"}};
  for (const auto& [sid, rev, value] : expected) {
    EXPECT_EQ(actions(sid, rev), value) << sid << "/" << rev;
  }
}

// The action is written into the statement text: anything but an action
// word is refused before a statement is sent.
TEST_F(SignatureWriteTest, ActionOutsideTheVocabularyIsRefusedBeforeSending) {
  db.close();  // a statement sent now would fail with IPSDataBaseException
  // "Drop" is refused as well, so the words are matched with their letter case, and an empty word
  // does not count as one either.
  for (const std::string action : {"a'b\\c", "drop'; DELETE FROM signature; --", "Drop", ""}) {
    // The set must not be empty here: an empty one returns without an error, and the check of the
    // action would go unseen.
    EXPECT_THROW(db.updateSignatureAction(std::set<int>{4}, action), KIVO::IPS::IPSParamException) << action;
    EXPECT_THROW(db.updateModifiedSignatureAction({4000000}, action), KIVO::IPS::IPSParamException) << action;
  }
}

TEST_F(SignatureWriteTest, EmptySidSetSendsNothing) {
  db.close();  // any statement would now fail
  EXPECT_NO_THROW(db.updateSignatureAction(std::set<int>{}, "drop"));
}

TEST_F(SignatureWriteTest, ListedSidsAreSentInAscendingOrder) {
  // Without the table the statement has to fail, and the failure puts its text into the log, where
  // it can be compared. The set is written as 5, 3 but iterates as 3, 5.
  sql("DROP TABLE signature CASCADE");
  LogCapture log;
  EXPECT_THROW(db.updateSignatureAction(std::set<int>{5, 3}, "drop"), IPSDataBaseException);
  EXPECT_TRUE(log.contains("UPDATE signature SET sig_action = 'drop' WHERE sig_action <> 'drop' AND sig_sid IN(3,5)"));
}

// Listed rows end with the action whatever they carried; the rows that
// carried it already are not written again (their row version stays), and
// rows not listed keep theirs.
TEST_F(SignatureWriteTest, ListedSidsGetTheActionAndRowsThatHaveItStayUntouched) {
  db.insertSignature({rule(3, 1, "a", "others", RULES_ACTION_DISABLED), rule(3, 2, "a", "others"),
                      rule(4, 1, "b", "others", RULES_ACTION_DISABLED), rule(5, 1, "c", "others"),
                      rule(6, 1, "d", "others", RULES_ACTION_DROP)});
  // In PostgreSQL an UPDATE writes a new row version even when no value changes. xmin names the
  // transaction that wrote the version and ctid its place, so equal text before and after means
  // the row was not written.
  const auto version = [](int sid, int rev) {
    return queryValue("SELECT xmin::text || ctid::text FROM signature WHERE sig_sid = " + std::to_string(sid) +
                      " AND sig_rev = " + std::to_string(rev));
  };
  const std::string before31 = version(3, 1);
  const std::string before41 = version(4, 1);
  const std::string before61 = version(6, 1);

  // The choice is made row by row: revision 1 of sid 3 already has the action and is left alone,
  // while revision 2 is changed.
  db.updateSignatureAction(std::set<int>{3, 4, 6}, "disabled");
  EXPECT_EQ(actions(3, 1), "disabled/disabled");
  EXPECT_EQ(actions(3, 2), "disabled/alert");
  EXPECT_EQ(actions(4, 1), "disabled/disabled");
  EXPECT_EQ(actions(5, 1), "alert/alert");
  EXPECT_EQ(actions(6, 1), "disabled/drop");
  EXPECT_EQ(version(3, 1), before31);
  EXPECT_EQ(version(4, 1), before41);
  // Sid 6 did change, which proves that the version text moves when a row is written and that the
  // two equal results above mean something.
  EXPECT_NE(version(6, 1), before61);
}

TEST_F(SignatureWriteTest, SetsTheActionOfOneSid) {
  db.insertSignature({rule(3, 1, "a", "others"), rule(3, 2, "a", "others"), rule(4, 1, "b", "others")});

  // The overload for a single sid also reaches all its revisions, as the set overload does.
  db.updateSignatureAction(3, "drop");
  EXPECT_EQ(actions(3, 1), "drop/alert");
  EXPECT_EQ(actions(3, 2), "drop/alert");
  EXPECT_EQ(actions(4, 1), "alert/alert");

  _rule_info disabled = rule(4, 1, "b", "others", RULES_ACTION_DISABLED);
  // The overload for a record takes the sid and the action from it. The stored default stays
  // alert, although the record was built as disabled.
  db.updateSignatureAction(disabled);
  EXPECT_EQ(actions(4, 1), "disabled/alert");

  // A sid with trailing letters is an error; it must not be read as 4, which is what std::stoi
  // would make of it.
  disabled.sid = "4x";
  EXPECT_THROW(db.updateSignatureAction(disabled), IPSDataBaseException);
}

TEST_F(SignatureWriteTest, ClassDefaultActionSparesDisabledNoalertAndUnusedRows) {
  addClasses({"trojan-activity", "other-class"});
  struct Row {
    const char* what;
    int sid;
    const char* classtype;
    KIVO::IPS::RULES_ACTION action;
    const char* expected;
  };
  // The expected text is "current/default". Unlike updateSignatureAction, this call writes both
  // columns, so the alerting row ends as "drop/drop". A row that is disabled stays so, because a
  // new class default must not switch it on.
  const std::vector<Row> rows = {
      {"alerting row", 1, "trojan-activity", RULES_ACTION_ALERT, "drop/drop"},
      {"row with drop", 2, "trojan-activity", RULES_ACTION_DROP, "drop/drop"},
      {"row off by default", 3, "trojan-activity", RULES_ACTION_DISABLED, "disabled/disabled"},
      {"noalert row", 4, "trojan-activity", RULES_ACTION_ALERT, "alert/alert"},
      {"row not in use", 5, "trojan-activity", RULES_ACTION_ALERT, "alert/alert"},
      {"row of another class", 6, "other-class", RULES_ACTION_ALERT, "alert/alert"},
  };
  std::list<_rule_info> rules;
  for (const Row& row : rows) {
    rules.push_back(rule(row.sid, 1, row.what, row.classtype, row.action));
  }
  db.insertSignature(rules);
  // The marks are set after the insert and before the call under test, which has to see them to
  // spare sids 4 and 5.
  sql("UPDATE signature SET sig_noalert = true WHERE sig_sid = 4");
  sql("UPDATE signature SET sig_using = false WHERE sig_sid = 5");

  db.updateSignatureDefaultActionByClass("trojan-activity", "drop");

  for (const Row& row : rows) {
    EXPECT_EQ(actions(row.sid, 1), row.expected) << row.what;
  }
}

TEST_F(SignatureWriteTest, SignaturePolicyActionsOverrideInUseRows) {
  addClasses({"c"});
  db.insertSignature({rule(1, 1, "a", "c"), rule(1, 2, "a", "c"), rule(2, 1, "b", "c"), rule(3, 1, "c", "c")});
  sql("UPDATE signature SET sig_using = false WHERE sig_sid = 2");
  // Class id 1 is "c", the only class added. Sid 2 has a policy but is not in use, so it keeps its
  // action; sid 3 is in use but has no policy.
  sql("INSERT INTO policy_signature (raw_sid, sig_class_id, action) VALUES (1, 1, 'drop'), (2, 1, 'disabled')");

  db.updateSignatureActionFromSignaturePolicy();

  EXPECT_EQ(actions(1, 1), "drop/alert");
  EXPECT_EQ(actions(1, 2), "drop/alert");
  EXPECT_EQ(actions(2, 1), "alert/alert");
  EXPECT_EQ(actions(3, 1), "alert/alert");
}

TEST_F(SignatureWriteTest, ClearsExactlyOneRevision) {
  db.insertSignature({rule(3, 1, "a", "others"), rule(3, 2, "a", "others"), rule(4, 1, "b", "others")});
  // Sid and revision together pick the row: 3/2 shares the sid and 4/1 the revision, and both must
  // survive.
  db.clearSignature(3, 1);
  EXPECT_EQ(sql("SELECT string_agg(sig_sid || '/' || sig_rev, ',' ORDER BY sig_sid, sig_rev) FROM signature"),
            "3/2,4/1");
}

TEST_F(SignatureWriteTest, DeletesOnlyListedRowsThatNothingUses) {
  addClasses({"c"});
  std::list<_rule_info> rules;
  // Seven sids at revision 1, and below a second revision of sid 10 that is not listed for
  // removal, to show that the revision counts too.
  for (int sid = 10; sid <= 16; ++sid) {
    rules.push_back(rule(sid, 1, "r", "c"));
  }
  rules.push_back(rule(10, 2, "r", "c"));
  db.insertSignature(rules);
  sql("INSERT INTO policy_signature (raw_sid, sig_class_id, action) VALUES (11, 1, 'drop')");
  sql("INSERT INTO policy_filter (raw_sid, sig_class_id, action, ip_src) VALUES (12, 1, 'drop', 167772161)");
  // 4000000 is a copy of sid 14 and 4000001 a copy of sid 15. Only the first is named by an event
  // below, so a copy alone does not keep its original.
  sql("INSERT INTO modified_signature (sig_sid, sig_class_id, type, raw_sid, raw_rev, sig_action) VALUES "
      "(4000000, 1, 1, 14, 1, 'drop'), (4000001, 1, 1, 15, 1, 'drop')");
  // Sid 13 is used by an event directly, sid 14 through its copy; either is enough to keep the
  // row.
  sql("INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, timestamp, ts_epoch) VALUES "
      "(1, 13, 1, 1, now(), 0), (1, 4000000, 1, 1, now(), 0)");
  LogCapture log;

  db.deleteUnusingSignature({{10, {1}}, {11, {1}}, {12, {1}}, {13, {1}}, {14, {1}}, {15, {1}}});

  // 10/1 and 15/1 go: 11 has a signature policy, 12 a filter policy, 13 an
  // event, 14 a copy named by an event; 10/2 and 16 were not listed.
  EXPECT_EQ(sql("SELECT string_agg(sig_sid || '/' || sig_rev, ',' ORDER BY sig_sid, sig_rev) FROM signature"),
            "10/2,11/1,12/1,13/1,14/1,16/1");
  EXPECT_TRUE(log.contains("Removed 6 unused signatures"));
}

TEST_F(SignatureWriteTest, EmptyRemovalListStillRunsAndDeletesNothing) {
  db.insertSignature({rule(1, 1, "a", "others")});
  {
    LogCapture log;
    // Unlike updateSignatureAction, which returns early for an empty set, this call still sends
    // its statement, and that statement must then match no row at all.
    db.deleteUnusingSignature({});
    EXPECT_TRUE(log.contains("Removed 0 unused signatures"));
    EXPECT_EQ(count("true"), 1);
  }
  db.close();
  EXPECT_THROW(db.deleteUnusingSignature({}), IPSDataBaseException) << "the statement is sent even when empty";
}

}  // namespace
}  // namespace kivozeb::test
