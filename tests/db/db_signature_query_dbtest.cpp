// Reading sig_class and signature back: rule records, listings, names,
// classes and counts.

#include <algorithm>
#include <functional>

#include "tests/db/signature_db_fixture.h"
#include "utils/ips_exception.h"
#include "utils/string_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::IPSDataBaseNotFoundException;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::RULES_ACTION_ALERT;
using KIVO::IPS::RULES_ACTION_DISABLED;
using KIVO::IPS::RULES_ACTION_DROP;
using KIVO::IPS::_rule_info;

using SignatureQueryTest = SignatureDbTest;

// These tests load rules through the fixture's db, where needed edit columns with plain SQL into
// states the insert did not produce, and then compare what the library's getters and listings
// return. Classes are normally added before the rules, because a rule's classtype is read back
// through sig_class. Ids such as class 1 rest on the order in which a test adds classes to a fresh
// table. The helper here compares two rule records field by field, except that both exclude lists
// must simply be empty. Missing rows, empty requests and unusable stored text each have a test of
// their own.
void expectSameRule(const _rule_info& actual, const _rule_info& expected) {
  EXPECT_EQ(actual.sid, expected.sid);
  EXPECT_EQ(actual.rev, expected.rev);
  EXPECT_EQ(actual.classtype, expected.classtype);
  EXPECT_EQ(actual.msg, expected.msg);
  EXPECT_EQ(actual.ip_proto, expected.ip_proto);
  EXPECT_EQ(actual.ip_src, expected.ip_src);
  EXPECT_EQ(actual.port_src, expected.port_src);
  EXPECT_EQ(actual.ip_dst, expected.ip_dst);
  EXPECT_EQ(actual.port_dst, expected.port_dst);
  EXPECT_EQ(actual.raw_rule, expected.raw_rule);
  EXPECT_EQ(actual.references, expected.references);
  EXPECT_EQ(actual.noalert, expected.noalert);
  EXPECT_EQ(actual.state, expected.state);
  EXPECT_EQ(actual.action, expected.action);
  EXPECT_TRUE(actual.exclude_ip_src.empty());
  EXPECT_TRUE(actual.exclude_ip_dst.empty());
}

TEST_F(SignatureQueryTest, ReadsBackTheLoadedRuleWithItsCurrentAction) {
  addClasses({"trojan-activity"});
  struct Case {
    const char* what;
    KIVO::IPS::RULES_ACTION action;
    int state;
  };
  const std::vector<Case> cases = {
      {"alert", RULES_ACTION_ALERT, 1}, {"drop", RULES_ACTION_DROP, 1}, {"disabled", RULES_ACTION_DISABLED, 2}};
  std::list<_rule_info> rules;
  int sid = 1;
  for (const Case& c : cases) {
    // The three rules get sids 1, 2 and 3, all at revision 3. The message mixes double quotes, an
    // apostrophe and a literal backslash before x41, so escaping on the way in or unescaping on
    // the way out would change it.
    _rule_info r = rule(sid++, 3, std::string("ET \"") + c.what + "\" \\x41, it's", "trojan-activity", c.action);
    // The second reference holds a comma after the one that ends its system name, so it comes back
    // whole only if commas do not separate references.
    r.references = {"cve,2020-1", "url,example.com/a,b"};
    // The drop rule is also a noalert rule, so this test shows too that getSignature returns such
    // rows, while listSignature leaves them out.
    r.noalert = c.action == RULES_ACTION_DROP;
    r.state = c.state;
    rules.push_back(r);
  }
  db.insertSignature(rules);

  for (const _rule_info& expected : rules) {
    SCOPED_TRACE(expected.msg);
    expectSameRule(db.getSignature(std::stoi(expected.sid), 3), expected);
  }
}

TEST_F(SignatureQueryTest, CurrentAndDefaultActionsAreReadFromTheirColumns) {
  // The rule goes in before its class exists, so the update below has to tie the row to class id 1
  // by hand.
  db.insertSignature({rule(1, 1, "a", "others")});
  sql("INSERT INTO sig_class (sig_class_name) VALUES ('others')");
  // The two action columns get different values, so a getter reading the wrong one fails. The
  // state follows the action that was read: 1 for drop, 2 for disabled.
  sql("UPDATE signature SET sig_class_id = 1, sig_action = 'drop', sig_default_action = 'disabled'");

  const _rule_info current = db.getSignature(1, 1);
  EXPECT_EQ(current.action, RULES_ACTION_DROP);
  EXPECT_EQ(current.state, 1);

  const _rule_info byDefault = db.getDefaultSignature(1);
  EXPECT_EQ(byDefault.action, RULES_ACTION_DISABLED);
  EXPECT_EQ(byDefault.state, 2);
}

TEST_F(SignatureQueryTest, DefaultSignatureIsTheHighestRevision) {
  addClasses({"c"});
  // Sid 7 differs between its revisions in message and action as well, so a record mixed from both
  // rows would be noticed.
  db.insertSignature({rule(7, 1, "old", "c"), rule(7, 2, "new", "c", RULES_ACTION_DROP), rule(8, 1, "x", "c")});

  const _rule_info newest = db.getDefaultSignature(7);
  EXPECT_EQ(newest.rev, 2);
  EXPECT_EQ(newest.msg, "new");
  EXPECT_EQ(newest.action, RULES_ACTION_DROP);

  // The set overload leaves out a sid without rows, here 999, as long as another one is found.
  // When none of them is found it throws, as MissingRowsAreNotFound checks.
  const std::map<int, _rule_info> bySid = db.getDefaultSignature(std::set<int>{7, 8, 999});
  ASSERT_EQ(bySid.size(), 2u);
  EXPECT_EQ(bySid.at(7).rev, 2);
  EXPECT_EQ(bySid.at(7).msg, "new");
  EXPECT_EQ(bySid.at(8).msg, "x");
}

TEST_F(SignatureQueryTest, MissingRowsAreNotFound) {
  addClasses({"c"});
  db.insertSignature({rule(7, 1, "a", "c")});
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // Sid 7 revision 1 is the one stored row, so the first case asks for a known sid with a wrong
  // revision and the others for keys that do not exist at all.
  const std::vector<Case> cases = {
      {"getSignature, wrong rev", [&] { db.getSignature(7, 2); }, "Failed to find signature"},
      {"getDefaultSignature", [&] { db.getDefaultSignature(8); }, "Failed to find signature"},
      {"getDefaultSignature(set)", [&] { db.getDefaultSignature(std::set<int>{8, 9}); }, "Failed to find signature"},
      {"getSignatureClass", [&] { db.getSignatureClass(8); }, "Failed to find signature class name"},
      {"getSignatureClassId", [&] { db.getSignatureClassId("nope"); }, "Failed to find signature class id"},
      {"getSignatureCount", [&] { db.getSignatureCount("nope"); }, "Returing is missed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      // This records the failure and lets the loop go on to the next case. An exception of another
      // type is not caught below and ends the test as failed.
      ADD_FAILURE() << "no exception";
    } catch (const IPSDataBaseNotFoundException& e) {
      // The text is compared character by character, so rewording a message in the library means
      // changing the table above with it.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// An empty set has to give an empty map without reaching the database, unlike a filled set that
// matches no row, which is an error.
TEST_F(SignatureQueryTest, EmptySidSetsSendNothing) {
  db.close();  // any statement would now fail
  EXPECT_TRUE(db.getDefaultSignature(std::set<int>{}).empty());
  EXPECT_TRUE(db.getSignatureNameMap(std::set<int>{}).empty());
}

TEST_F(SignatureQueryTest, StoredActionOutsideTheVocabularyIsRefused) {
  addClasses({"c"});
  db.insertSignature({rule(7, 1, "a", "c")});
  // The column itself takes the word; the refusal comes when the stored text is turned into an
  // action, and no default action is put in its place.
  sql("UPDATE signature SET sig_action = 'unknown'");
  EXPECT_THROW(db.getSignature(7, 1), IPSParamException);
}

TEST_F(SignatureQueryTest, ReferencesKeepStoredOrderAndDropPiecesWithoutComma) {
  addClasses({"c"});
  db.insertSignature({rule(7, 1, "a", "c")});
  // Split at the semicolons this gives "url,a,b", "nocomma", an empty piece, "cve,2020-1" and
  // another empty piece. The three without a comma are dropped, which leaves two references in
  // stored order.
  sql("UPDATE signature SET sig_ref = 'url,a,b;nocomma;;cve,2020-1;'");

  EXPECT_EQ(db.getSignature(7, 1).references, (std::vector<std::string>{"url,a,b", "cve,2020-1"}));

  // The listing cuts each reference at its first comma, so "url,a,b" becomes the system name "url"
  // and the tag "a,b".
  const Json::Value listed = db.listSignature("c");
  ASSERT_EQ(listed.size(), 1u);
  const Json::Value& references = listed[0]["references"];
  ASSERT_EQ(references.size(), 2u);
  EXPECT_EQ(references[0]["ref_system_name"].asString(), "url");
  EXPECT_EQ(references[0]["ref_tag"].asString(), "a,b");
  EXPECT_EQ(references[1]["ref_system_name"].asString(), "cve");
  EXPECT_EQ(references[1]["ref_tag"].asString(), "2020-1");
}

TEST_F(SignatureQueryTest, ListsInUseAlertingRowsOfTheClassWithEncodedMessages) {
  addClasses({"c", "other"});
  // The listing returns this message in base64 with encode set to true; the plain messages stay
  // readable with encode false.
  const std::string risky = "ET ATTACK_RESPONSE Command completed";
  // Six rows go in. Sid 3 is later marked noalert, sid 4 not in use, and sid 5 belongs to another
  // class, so 1/1, 1/2 and 2/1 remain.
  db.insertSignature({rule(1, 1, "plain \"msg\"", "c", RULES_ACTION_DROP), rule(1, 2, "plain rev 2", "c"),
                      rule(2, 1, risky, "c"), rule(3, 1, "noalert", "c"), rule(4, 1, "unused", "c"),
                      rule(5, 1, "other class", "other")});
  sql("UPDATE signature SET sig_noalert = true WHERE sig_sid = 3");
  sql("UPDATE signature SET sig_using = false WHERE sig_sid = 4");

  const Json::Value listed = db.listSignature("c");

  ASSERT_TRUE(listed.isArray());
  // Items are looked up by "sid/rev", so the test does not depend on the order of the listing.
  std::map<std::string, Json::Value> byKey;
  for (const Json::Value& item : listed) {
    byKey[item["sig_sid"].asString() + "/" + item["rev"].asString()] = item;
  }
  ASSERT_EQ(byKey.size(), 3u);
  const Json::Value& first = byKey.at("1/1");
  // Sid and revision are JSON strings, not numbers, and encode is a real boolean; readers of the
  // listing see these types.
  EXPECT_TRUE(first["sig_sid"].isString());
  EXPECT_TRUE(first["rev"].isString());
  EXPECT_EQ(first["msg"].asString(), "plain \"msg\"");
  EXPECT_FALSE(first["encode"].asBool());
  EXPECT_TRUE(first["encode"].isBool());
  EXPECT_EQ(first["action"].asString(), "drop");
  EXPECT_EQ(first["ip_proto"].asString(), "tcp");
  EXPECT_EQ(first["ip_src"].asString(), "$HOME_NET");
  EXPECT_EQ(first["ip_dst"].asString(), "$EXTERNAL_NET");
  EXPECT_EQ(first["port_src"].asString(), "any");
  EXPECT_EQ(first["port_dst"].asString(), "80");
  // A rule without references still carries an empty array, not null.
  EXPECT_TRUE(first["references"].isArray());
  EXPECT_EQ(first["references"].size(), 0u);
  EXPECT_EQ(byKey.at("1/2")["msg"].asString(), "plain rev 2");
  EXPECT_EQ(byKey.at("2/1")["msg"].asString(), KIVO::IPS::Utils::encode64(risky));
  EXPECT_TRUE(byKey.at("2/1")["encode"].asBool());

  // An unknown class gives an empty array, where getSignatureCount throws for one.
  const Json::Value none = db.listSignature("no-such-class");
  EXPECT_TRUE(none.isArray());
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(SignatureQueryTest, NameMapTakesTheNameOfTheHighestRevision) {
  // Class "c" is never added here, so names are found without a sig_class row. Sid 3 is asked for
  // but not stored, and is simply absent from the result.
  db.insertSignature({rule(1, 2, "second", "c"), rule(1, 1, "first", "c"), rule(1, 3, "third", "c"),
                      rule(2, 1, "other", "c")});
  EXPECT_EQ(db.getSignatureNameMap(std::set<int>{1, 2, 3}),
            (std::map<int, std::string>{{1, "third"}, {2, "other"}}));
}

TEST_F(SignatureQueryTest, ListsEveryStoredRevision) {
  db.insertSignature({rule(1, 1, "a", "c"), rule(1, 2, "a", "c"), rule(2, 5, "b", "c")});
  // Rows that are not in use still belong in this listing, so sid 2 must appear with its revision
  // 5.
  sql("UPDATE signature SET sig_using = false WHERE sig_sid = 2");
  EXPECT_EQ(db.listSignatureUnique(), (std::map<int, std::set<int>>{{1, {1, 2}}, {2, {5}}}));
}

// A rule that moved to another class keeps its revision: the listing tells
// its rows apart by class, in use or not, and names no class for a row whose
// class is not in sig_class.
TEST_F(SignatureQueryTest, ListsTheClassOfEveryStoredRevision) {
  addClasses({"first", "second"});
  db.insertSignature({rule(1, 1, "a", "first"), rule(1, 2, "a", "second"), rule(2, 5, "b", "gone")});
  sql("UPDATE signature SET sig_using = false WHERE sig_sid = 2");
  EXPECT_EQ(db.listSignatureClassByRevision(),
            (std::map<int, std::map<int, std::string>>{{1, {{1, "first"}, {2, "second"}}}, {2, {{5, ""}}}}));
}

TEST_F(SignatureQueryTest, AnswersClassNamesIdsExistenceAndCounts) {
  addClasses({"first", "second"});
  db.insertSignature({rule(1, 1, "a", "second")});
  // The numbers do not fit the single stored rule, which shows that getSignatureCount reads the
  // stored columns and does not count rows.
  sql("UPDATE sig_class SET sig_total_count = 5, sig_enabled_count = 3 WHERE sig_class_name = 'second'");

  std::vector<std::string> names = db.listSignatureClass();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  // The argument is a sid, not a class id: sid 1 belongs to "second", whose own id is 2.
  EXPECT_EQ(db.getSignatureClass(1), "second");
  EXPECT_EQ(db.getSignatureClassId("second"), 2);
  EXPECT_TRUE(db.isSignatureClassExist("first"));
  EXPECT_FALSE(db.isSignatureClassExist("third"));
  EXPECT_EQ(db.getSignatureCount("second"), std::make_pair(3, 5)) << "enabled first, total second";
}

}  // namespace
}  // namespace kivozeb::test
