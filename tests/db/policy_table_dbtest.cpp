// The policy tables through DBPolicy against the shipped schema: records in
// and out of the three tables, the bulk statements, hostile texts stored
// exactly, addresses refused before any statement, and the failure texts.

#include "db/db_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"

namespace {

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::IPSDataBaseNotFoundException;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::Signature::ClassPolicy;
using KIVO::IPS::Signature::DBPolicy;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::SignaturePolicy;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;

// Sees which statements were prepared on the connection.
class ProbePolicy : public DBPolicy {
 public:
  // Hands out a reference to the set inherited from DBPolicy, so an expectation sees the names as
  // they stand at the moment of the call. The refusal tests need it empty; the preparation test
  // compares it with exact names.
  const std::set<std::string>& prepared() const { return preparedNames; }
};

// Severity is left empty on purpose of the record: it is no input here, and the value a listing
// returns follows from the priority of the class.
ClassPolicy classPolicy(const std::string& name, const std::string& action, const std::string& comment = "") {
  ClassPolicy policy;
  policy.class_name = name;
  policy.action = action;
  policy.comment = comment;
  return policy;
}

// Class and action have no defaults, so a caller that needs just the sid, such as a delete, passes
// them as empty strings.
SignaturePolicy signaturePolicy(int sid, const std::string& className, const std::string& action,
                                const std::string& name = "", const std::string& comment = "") {
  SignaturePolicy policy;
  policy.sid = sid;
  policy.class_name = className;
  policy.action = action;
  policy.name = name;
  policy.comment = comment;
  return policy;
}

// An empty address stands for an unspecified side and is stored as 0. The class is fixed to one
// that SetUp inserts; a test that wants another class has to change the returned record.
FilterPolicy filterPolicy(int sid, const std::string& ipSrc, const std::string& ipDst,
                          const std::string& action = "drop") {
  FilterPolicy policy;
  policy.sid = sid;
  // Derived from the sid alone, so 2010002 gives 4000002 and 2010003 gives 4000003. Filters with
  // one sid and different addresses therefore share this id, which the table accepts.
  policy.filter_sid = 4000000 + sid % 1000;
  policy.filter_rev = 1;
  policy.class_name = "trojan-activity";
  policy.name = "ET TROJAN test " + std::to_string(sid);
  policy.action = action;
  policy.ip_src = ipSrc;
  policy.ip_dst = ipDst;
  policy.comment = "filter " + std::to_string(sid);
  return policy;
}

// The table name is joined into the statement as it is, so pass literals. The result is text:
// compare it with "0", not with 0.
std::string count(const std::string& table) { return queryValue("SELECT count(*) FROM " + table); }

// Gives each test a newly created database with five known classes and one connected policy
// object. Most checks read the rows back with queryValue, which goes around DBPolicy, so a mistake
// in its reading code can't hide one in its writing code.
class PolicyTableTest : public ::testing::Test {
 protected:
  // The database has to be recreated before db connects to it, and the classes have to exist
  // before a test adds a policy, because policies name their class. A failed connect is fatal
  // here, so the test body doesn't run.
  void SetUp() override {
    kivozeb::test::recreateDatabase();
    queryValue(
        "INSERT INTO sig_class (sig_class_name, sig_class_description, sig_priority) VALUES "
        "('trojan-activity', 'A Network Trojan was detected', 1), "
        "('web-application-attack', 'Web Application Attack', 2), "
        "('bad-unknown', 'Potentially Bad Traffic', 3), "
        "('misc-activity', 'Misc activity', 4), "
        "('odd-priority', 'Priority outside the scale', 5)");
    ASSERT_TRUE(db.connect());
  }

  // The ids are assigned when the classes are inserted, so tests look them up instead of fixing
  // numbers. The name goes into the SQL unescaped and must be a plain literal. Callers of the bulk
  // insert turn the text into a number with std::stoi.
  std::string classId(const std::string& name) {
    return queryValue("SELECT sig_class_id FROM sig_class WHERE sig_class_name = '" + name + "'");
  }

  // Declared before db, so the scratch root is built first and destroyed last and covers the whole
  // life of the policy object.
  kivozeb::test::ScratchRoot root;
  ProbePolicy db;
};

// Needs no fixture and no database. The -1 ids matter beyond construction: filter listings leave
// filter_sid and filter_rev at this default, which tells a reader that they were not loaded.
TEST(PolicyRecordTest, DefaultsAskForNoChange) {
  const FilterPolicy filter;
  EXPECT_EQ(filter.sid, -1);
  EXPECT_EQ(filter.filter_sid, -1);
  EXPECT_EQ(filter.filter_rev, -1);
  EXPECT_EQ(filter.action, "unchange");
  EXPECT_TRUE(filter.ip_src.empty() && filter.ip_dst.empty() && filter.class_name.empty());
  const SignaturePolicy signature;
  EXPECT_EQ(signature.sid, -1);
  EXPECT_EQ(signature.action, "unchange");
  const ClassPolicy klass;
  EXPECT_EQ(klass.action, "unchange");
  EXPECT_TRUE(klass.class_name.empty() && klass.comment.empty() && klass.severity.empty());
}

TEST_F(PolicyTableTest, ClassPolicyLifecycle) {
  const ClassPolicy trojan = classPolicy("trojan-activity", "disabled", "too noisy");
  EXPECT_FALSE(db.isClassPolicyExist(trojan));
  db.addClassPolicy(trojan);
  EXPECT_TRUE(db.isClassPolicyExist(trojan));
  // The row refers to the class by id, not by name. The query has no WHERE because this is the one
  // row in the table.
  EXPECT_EQ(queryValue("SELECT sig_class_id FROM policy_class"), classId("trojan-activity"));

  std::vector<ClassPolicy> listed = db.listClassPolicy();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].class_name, "trojan-activity");
  EXPECT_EQ(listed[0].action, "disabled");
  EXPECT_EQ(listed[0].comment, "too noisy");
  // The record passed to the insert had no severity; "high" comes from priority 1 of the class.
  EXPECT_EQ(listed[0].severity, "high");

  db.updateClassPolicy(classPolicy("trojan-activity", "enabled", "back on"));
  listed = db.listClassPolicy();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].action, "enabled");
  EXPECT_EQ(listed[0].comment, "back on");

  // This record still says "disabled" and "too noisy" while the row now says "enabled" and "back
  // on". The delete works all the same, so the class name alone is the key.
  db.deleteClassPolicy(trojan);
  EXPECT_FALSE(db.isClassPolicyExist(trojan));
  EXPECT_TRUE(db.listClassPolicy().empty());
}

TEST_F(PolicyTableTest, AbsentClassesAndPoliciesChangeNothingAndAreNoFailure) {
  // An add for a class that sig_class doesn't hold returns without an exception and inserts no
  // row. A caller that must know whether the policy was stored has to ask with the matching exists
  // call.
  db.addClassPolicy(classPolicy("no-such-class", "disabled"));
  db.addSignaturePolicy(signaturePolicy(2000001, "no-such-class", "drop"));
  // The lambda runs at once and is there to replace the class, since filterPolicy always sets one
  // that exists.
  db.addFilterPolicy([] {
    FilterPolicy policy = filterPolicy(2000002, "10.0.0.1", "");
    policy.class_name = "no-such-class";
    return policy;
  }());
  // From here on the class is known but no policy row matches, a different case from the unknown
  // class above. Updates don't insert what they can't find, and deletes accept that there is
  // nothing to remove.
  db.updateClassPolicy(classPolicy("trojan-activity", "enabled"));
  db.updateSignaturePolicy(2000003, "drop", "none here");
  db.deleteClassPolicy(classPolicy("trojan-activity", "enabled"));
  db.deleteSignaturePolicy(signaturePolicy(2000003, "", ""));
  db.deleteFilterPolicy(filterPolicy(2000003, "10.0.0.1", ""));
  EXPECT_EQ(count("policy_class"), "0");
  EXPECT_EQ(count("policy_signature"), "0");
  EXPECT_EQ(count("policy_filter"), "0");
}

TEST_F(PolicyTableTest, SeverityFollowsTheClassPriority) {
  // Priority 1 gives "high", 2 gives "Medium", 3 and 4 both give "Low", and 5 gives an empty text.
  // The comparison is exact, including the letter case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trojan-activity", "high"}, {"web-application-attack", "Medium"}, {"bad-unknown", "Low"},
      {"misc-activity", "Low"},    {"odd-priority", ""},
  };
  for (const auto& [className, severity] : cases) {
    db.addClassPolicy(classPolicy(className, "enabled"));
    // The length of the class name makes the sid: 15, 22, 11, 13 and 12 characters give 2100015,
    // 2100022, 2100011, 2100013 and 2100012. A new case needs a name of another length, or its sid
    // is refused as a duplicate.
    db.addSignaturePolicy(signaturePolicy(static_cast<int>(2100000 + className.size()), className, "alert"));
  }
  std::map<std::string, std::string> byClass;
  for (const ClassPolicy& policy : db.listClassPolicy()) {
    byClass[policy.class_name] = policy.severity;
  }
  std::map<std::string, std::string> bySignatureClass;
  for (const SignaturePolicy& policy : db.listSignaturePolicy()) {
    bySignatureClass[policy.class_name] = policy.severity;
    // The single lookup and the listing both report a severity, and the two have to agree for
    // every stored sid.
    EXPECT_EQ(db.getSignaturePolicy(policy.sid).severity, policy.severity);
  }
  for (const auto& [className, severity] : cases) {
    EXPECT_EQ(byClass[className], severity) << className;
    EXPECT_EQ(bySignatureClass[className], severity) << className;
  }
}

TEST_F(PolicyTableTest, SignaturePolicyLifecycle) {
  const SignaturePolicy policy = signaturePolicy(2008581, "trojan-activity", "drop", "ET TROJAN Example", "mine");
  EXPECT_FALSE(db.isSignaturePolicyExist(policy));
  db.addSignaturePolicy(policy);
  EXPECT_TRUE(db.isSignaturePolicyExist(policy));

  SignaturePolicy stored = db.getSignaturePolicy(2008581);
  EXPECT_EQ(stored.sid, 2008581);
  EXPECT_EQ(stored.name, "ET TROJAN Example");
  EXPECT_EQ(stored.action, "drop");
  EXPECT_EQ(stored.comment, "mine");
  EXPECT_EQ(stored.severity, "high");
  EXPECT_EQ(stored.class_name, "");  // the lookup does not select it

  // Takes the sid, the action and the comment, but no name. The listing below still shows the
  // original name, so an update leaves it alone.
  db.updateSignaturePolicy(2008581, "alert", "changed");
  stored = db.getSignaturePolicy(2008581);
  EXPECT_EQ(stored.action, "alert");
  EXPECT_EQ(stored.comment, "changed");

  const std::vector<SignaturePolicy> listed = db.listSignaturePolicy();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sid, 2008581);
  EXPECT_EQ(listed[0].class_name, "trojan-activity");
  EXPECT_EQ(listed[0].name, "ET TROJAN Example");

  db.deleteSignaturePolicy(policy);
  EXPECT_FALSE(db.isSignaturePolicyExist(policy));
  // Set up right before the failing call so that it catches the message. The exception text is
  // general; the sid appears in the log alone.
  LogCapture log;
  try {
    db.getSignaturePolicy(2008581);
    // FAIL leaves the test function at once, so the log check below is skipped when nothing was
    // thrown. The loops in other tests use ADD_FAILURE instead, to go on with the remaining cases.
    FAIL() << "no exception";
  } catch (const IPSDataBaseNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Not found signature policy");
  }
  EXPECT_TRUE(log.contains("Not found signature policy 2008581"));
}

TEST_F(PolicyTableTest, SignaturePoliciesListedByClass) {
  db.addSignaturePolicy(signaturePolicy(30, "trojan-activity", "drop"));
  db.addSignaturePolicy(signaturePolicy(10, "trojan-activity", "alert"));
  db.addSignaturePolicy(signaturePolicy(20, "bad-unknown", "disabled"));
  // The rows went in as 30 and then 10, but the result is an ordered set, so insertion order plays
  // no part. Sid 20 belongs to the other class and must not show up.
  EXPECT_EQ(db.listSignaturePolicyUniqueByClass("trojan-activity"), (std::set<int>{10, 30}));
  EXPECT_EQ(db.listSignaturePolicyUniqueByClass("bad-unknown"), (std::set<int>{20}));
  // An unknown class gives an empty set, unlike the lookup of a single unknown sid, which throws.
  EXPECT_TRUE(db.listSignaturePolicyUniqueByClass("no-such-class").empty());
}

TEST_F(PolicyTableTest, HostileTextIsStoredExactly) {
  const std::vector<std::string> texts = {
      "it's",
      "back\\slash",
      "\\' ; DELETE FROM policy_class; --",
      "ends with a backslash \\",
      "quote then backslash '\\",
      "\"double\" and $1 and %s and 100%_",
      "tab\tand\nnewline",
  };
  // Each text uses three sids: for the first they are 2200001, 2201001 and 2202001. The ranges
  // stay apart as long as there are fewer than 1000 texts.
  int sid = 2200000;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ++sid;
    // A comment never holds a control character (refused, see below); a
    // rule's message as the name may.
    const std::string comment = text.find_first_of("\t\n") == std::string::npos ? text : "plain";
    // Prepared path: name and comment as parameters.
    db.addSignaturePolicy(signaturePolicy(sid, "trojan-activity", "drop", text, comment));
    const SignaturePolicy stored = db.getSignaturePolicy(sid);
    EXPECT_EQ(stored.name, text);
    EXPECT_EQ(stored.comment, comment);
    db.addClassPolicy(classPolicy("web-application-attack", "disabled", comment));
    EXPECT_EQ(db.listClassPolicy().at(0).comment, comment);
    // A class can have one policy, so the next round could not add its own while this row stays.
    // It also keeps the row under test at position 0 of the listing.
    db.deleteClassPolicy(classPolicy("web-application-attack", ""));

    // Bulk path: names inside the statement text.
    const int bulkSid = sid + 1000;
    const int plainSid = sid + 2000;
    // The plain name travels in the same statement as the hostile one. If quoting let the hostile
    // text run past its end, the neighbouring value would be damaged or the statement would fail.
    db.addSignaturePolicy(std::stoi(classId("bad-unknown")), {{bulkSid, text}, {plainSid, "plain"}}, "alert");
    EXPECT_EQ(db.getSignaturePolicy(bulkSid).name, text);
    EXPECT_EQ(db.getSignaturePolicy(plainSid).name, "plain");
    // Empty class and action are enough here because the delete goes by sid.
    db.deleteSignaturePolicy(signaturePolicy(plainSid, "", ""));
  }
  // The prepared row and the bulk row of each text remain, 2 * 7 = 14. Any other number means that
  // an insert was lost, a plain row survived its delete, or a text took effect as SQL.
  EXPECT_EQ(count("policy_signature"), std::to_string(2 * texts.size()));
}

TEST_F(PolicyTableTest, BulkSignaturePolicies) {
  const int bad = std::stoi(classId("bad-unknown"));
  // This overload takes the numeric class id, one action for all rows and no comment, so the
  // comments read back as empty. The sids are given out of order to show that the input need not
  // be sorted.
  db.addSignaturePolicy(bad, {{3, "three"}, {1, "one"}, {2, "two"}}, "drop");
  const std::vector<SignaturePolicy> listed = db.listSignaturePolicy();
  ASSERT_EQ(listed.size(), 3u);
  for (const SignaturePolicy& policy : listed) {
    EXPECT_EQ(policy.class_name, "bad-unknown");
    EXPECT_EQ(policy.action, "drop");
    EXPECT_EQ(policy.comment, "");
  }
  EXPECT_EQ(db.getSignaturePolicy(2).name, "two");

  // Sid 99 has no row. It is passed over without an error, and the count below stays at 3, so the
  // bulk update doesn't create rows. Sid 2 is not in the set and keeps "drop".
  db.updateSignaturePolicy(std::set<int>{1, 3, 99}, "disabled");
  EXPECT_EQ(db.getSignaturePolicy(1).action, "disabled");
  EXPECT_EQ(db.getSignaturePolicy(2).action, "drop");
  EXPECT_EQ(db.getSignaturePolicy(3).action, "disabled");
  EXPECT_EQ(count("policy_signature"), "3");
}

TEST_F(PolicyTableTest, EmptyBulkInputSendsNothing) {
  // An unconnected object fails any statement it sends.
  DBPolicy unconnected;
  EXPECT_NO_THROW(unconnected.addSignaturePolicy(1, {}, "drop"));
  EXPECT_NO_THROW(unconnected.updateSignaturePolicy(std::set<int>{}, "drop"));
  EXPECT_NO_THROW(unconnected.updateFilterPolicySignatureUnique({}));
  // The same three calls with one element each do throw. This shows that the quiet returns above
  // come from the empty input and not from a missing connection going unnoticed.
  EXPECT_THROW(unconnected.addSignaturePolicy(1, {{5, "x"}}, "drop"), IPSDataBaseException);
  EXPECT_THROW(unconnected.updateSignaturePolicy(std::set<int>{5}, "drop"), IPSDataBaseException);
  EXPECT_THROW(unconnected.updateFilterPolicySignatureUnique({filterPolicy(5, "", "")}), IPSDataBaseException);
}

TEST_F(PolicyTableTest, BulkActionOutsideTheVocabularyIsRefusedBeforeSending) {
  // Gives the bulk update below a row it could change. With no row for sid 7, an accepted action
  // would leave no trace.
  db.addSignaturePolicy(std::stoi(classId("bad-unknown")), {{7, "seven"}}, "alert");
  // The values try to close the quoted literal, differ from "drop" by case alone, are empty, or
  // end in a backslash that could affect a closing quote. The action has to equal a known word
  // exactly.
  for (const std::string& action : {std::string("drop' , 'x"), std::string("Drop"), std::string(""),
                                    std::string("alert\\")}) {
    SCOPED_TRACE(action);
    try {
      db.addSignaturePolicy(std::stoi(classId("bad-unknown")), {{8, "eight"}}, action);
      ADD_FAILURE() << "bulk insert accepted the action";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), "Bad action for signature");
    }
    EXPECT_THROW(db.updateSignaturePolicy(std::set<int>{7}, action), IPSParamException);
  }
  // Sid 8 was never inserted, and sid 7 below still has its first action.
  EXPECT_EQ(count("policy_signature"), "1");
  EXPECT_EQ(db.getSignaturePolicy(7).action, "alert");
}

TEST_F(PolicyTableTest, FilterPolicyLifecycle) {
  // The three records share the sid and differ in their addresses. Each one must be reported
  // absent before its own add although rows with this sid already exist, so the key is the sid
  // together with both addresses.
  const FilterPolicy sourceOnly = filterPolicy(2010000, "192.168.1.20", "");
  const FilterPolicy both = filterPolicy(2010000, "192.168.1.20", "8.8.8.8", "alert");
  const FilterPolicy destinationOnly = filterPolicy(2010000, "", "255.255.255.255", "disabled");
  for (const FilterPolicy& policy : {sourceOnly, both, destinationOnly}) {
    EXPECT_FALSE(db.isFilterPolicyExist(policy));
    db.addFilterPolicy(policy);
    EXPECT_TRUE(db.isFilterPolicyExist(policy));
  }
  // Addresses are stored as numbers with the first octet highest: 192 * 16777216 + 168 * 65536 + 1
  // * 256 + 20 = 3232235796. The condition ip_dst = 0 picks the row without a destination.
  EXPECT_EQ(queryValue("SELECT ip_src FROM policy_filter WHERE ip_dst = 0"), "3232235796");
  // The highest address is 4294967295, which is more than a signed 32-bit integer holds, so the
  // column and the conversion need a wider or unsigned type.
  EXPECT_EQ(queryValue("SELECT ip_dst FROM policy_filter WHERE ip_src = 0"), "4294967295");

  // The single lookup fills every field, including the copy ids and the class that the listing by
  // sid leaves at their defaults. The empty destination finds the row stored with 0 and comes back
  // as an empty text.
  const FilterPolicy stored = db.getFilterPolicy(2010000, "192.168.1.20", "");
  EXPECT_EQ(stored.sid, 2010000);
  EXPECT_EQ(stored.filter_sid, sourceOnly.filter_sid);
  EXPECT_EQ(stored.filter_rev, 1);
  EXPECT_EQ(stored.class_name, "trojan-activity");
  EXPECT_EQ(stored.name, sourceOnly.name);
  EXPECT_EQ(stored.severity, "high");
  EXPECT_EQ(stored.action, "drop");
  EXPECT_EQ(stored.ip_src, "192.168.1.20");
  EXPECT_EQ(stored.ip_dst, "");
  EXPECT_EQ(stored.comment, sourceOnly.comment);
  EXPECT_EQ(db.getFilterPolicy(2010000, "", "255.255.255.255").action, "disabled");

  // Listings leave the copy ids at -1; only the full listing has the class.
  const std::vector<FilterPolicy> bySid = db.listFilterPolicyBySid(2010000);
  ASSERT_EQ(bySid.size(), 3u);
  std::set<std::pair<std::string, std::string>> pairs;
  for (const FilterPolicy& policy : bySid) {
    EXPECT_EQ(policy.sid, 2010000);
    EXPECT_EQ(policy.filter_sid, -1);
    EXPECT_EQ(policy.filter_rev, -1);
    EXPECT_EQ(policy.class_name, "");
    EXPECT_EQ(policy.severity, "high");
    pairs.insert({policy.ip_src, policy.ip_dst});
  }
  // Compared as a set because the listing promises no order here. It also shows that a 0 on either
  // side comes back as an empty text and not as an address.
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{
                       {"192.168.1.20", ""}, {"192.168.1.20", "8.8.8.8"}, {"", "255.255.255.255"}}));
  for (const FilterPolicy& policy : db.listFilterPolicy()) {
    EXPECT_EQ(policy.class_name, "trojan-activity");
    EXPECT_EQ(policy.filter_sid, -1);
  }
  // A sid without filters gives an empty list, whereas getFilterPolicy throws when its row is
  // absent.
  EXPECT_TRUE(db.listFilterPolicyBySid(1).empty());

  // The row with the same sid and source but no destination must survive, so the delete has to
  // compare both addresses.
  db.deleteFilterPolicy(both);
  EXPECT_FALSE(db.isFilterPolicyExist(both));
  EXPECT_TRUE(db.isFilterPolicyExist(sourceOnly));
  EXPECT_EQ(count("policy_filter"), "2");
}

TEST_F(PolicyTableTest, FilterWithoutAddressesIsTheRowWithBothZero) {
  db.addFilterPolicy(filterPolicy(2010001, "", ""));
  EXPECT_EQ(queryValue("SELECT ip_src || ',' || ip_dst FROM policy_filter"), "0,0");
  const FilterPolicy stored = db.getFilterPolicy(2010001, "", "");
  EXPECT_EQ(stored.ip_src, "");
  EXPECT_EQ(stored.ip_dst, "");
  LogCapture log;
  try {
    db.getFilterPolicy(2010001, "10.0.0.1", "");
    FAIL() << "no exception";
  } catch (const IPSDataBaseNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Not found filter policy");
  }
  EXPECT_TRUE(log.contains("Not found filter policy 2010001"));
}

TEST_F(PolicyTableTest, CopyIdsUpdatedInBulkByNaturalKey) {
  // The first two rows start with the same copy id, 4000002, and differ by address; the third has
  // the address of the first but another sid. An update that matched on just part of the key would
  // change a wrong row.
  db.addFilterPolicy(filterPolicy(2010002, "10.0.0.1", ""));
  db.addFilterPolicy(filterPolicy(2010002, "", "10.0.0.2"));
  db.addFilterPolicy(filterPolicy(2010003, "10.0.0.1", ""));
  FilterPolicy first = filterPolicy(2010002, "10.0.0.1", "");
  first.filter_sid = 4000100;
  first.filter_rev = 5;
  FilterPolicy second = filterPolicy(2010002, "", "10.0.0.2");
  second.filter_sid = 4000101;
  second.filter_rev = 2;
  // One call carries different ids for each record, so every row has to receive the values of its
  // own record.
  db.updateFilterPolicySignatureUnique({first, second});

  EXPECT_EQ(db.getFilterPolicy(2010002, "10.0.0.1", "").filter_sid, 4000100);
  EXPECT_EQ(db.getFilterPolicy(2010002, "10.0.0.1", "").filter_rev, 5);
  EXPECT_EQ(db.getFilterPolicy(2010002, "", "10.0.0.2").filter_sid, 4000101);
  EXPECT_EQ(db.getFilterPolicy(2010002, "", "10.0.0.2").filter_rev, 2);
  // Same source address, other sid: untouched.
  EXPECT_EQ(db.getFilterPolicy(2010003, "10.0.0.1", "").filter_sid, filterPolicy(2010003, "", "").filter_sid);
}

TEST_F(PolicyTableTest, InvalidAddressesAreRefusedBeforeAnyStatement) {
  db.addFilterPolicy(filterPolicy(2010004, "10.0.0.1", ""));
  // Holds "2010004:4000004" for the one row. A delete, an added row or a changed copy id would
  // alter this text, so one comparison at the end covers all operations.
  const std::string before = queryValue("SELECT string_agg(raw_sid || ':' || filter_sid, ',') FROM policy_filter");
  const std::vector<std::string> badAddresses = {
      "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d",
      "10.0.0.1' OR '1'='1", "10.0.0.1; DELETE FROM policy_filter", "-1.2.3.4", "any",
      // Stored as 0, it would read back as "any address".
      "0.0.0.0",
  };
  // Each entry puts the bad address into one position of one operation, with the rest of the
  // record valid, so a refusal can come from nothing but that address.
  const std::vector<std::pair<const char*, std::function<void(DBPolicy&, const std::string&)>>> operations = {
      {"add, source", [](DBPolicy& d, const std::string& ip) { d.addFilterPolicy(filterPolicy(2010005, ip, "")); }},
      {"add, destination",
       [](DBPolicy& d, const std::string& ip) { d.addFilterPolicy(filterPolicy(2010005, "10.0.0.1", ip)); }},
      {"delete", [](DBPolicy& d, const std::string& ip) { d.deleteFilterPolicy(filterPolicy(2010004, ip, "")); }},
      {"exists", [](DBPolicy& d, const std::string& ip) { d.isFilterPolicyExist(filterPolicy(2010004, "", ip)); }},
      {"get", [](DBPolicy& d, const std::string& ip) { d.getFilterPolicy(2010004, ip, ""); }},
      {"copy ids, second of two",
       [](DBPolicy& d, const std::string& ip) {
         // The first record is valid and matches the stored row. If records were checked one at a
         // time while being sent, 4000999 would reach the table before the second was refused, and
         // the snapshot would show it.
         FilterPolicy good = filterPolicy(2010004, "10.0.0.1", "");
         good.filter_sid = 4000999;
         d.updateFilterPolicySignatureUnique({good, filterPolicy(2010004, ip, "")});
       }},
  };
  for (const auto& [label, operation] : operations) {
    for (const std::string& ip : badAddresses) {
      SCOPED_TRACE(std::string(label) + " [" + ip + "]");
      // The fixture's db has already prepared its insert statement, so its set is no longer empty.
      // A new object for each case starts with an empty set, and whatever appears there comes from
      // the call under test.
      ProbePolicy fresh;
      ASSERT_TRUE(fresh.connect());
      try {
        operation(fresh, ip);
        ADD_FAILURE() << "address accepted";
      } catch (const IPSParamException& e) {
        EXPECT_STREQ(e.what(), "Invalid IP address");
      }
      EXPECT_TRUE(fresh.prepared().empty());
    }
  }
  EXPECT_EQ(queryValue("SELECT string_agg(raw_sid || ':' || filter_sid, ',') FROM policy_filter"), before);
}

// Actions outside their vocabulary, texts that are not UTF-8, hold a NUL
// (a parameter would be cut there: "attempted-recon\0junk" would act on
// attempted-recon) or exceed their column never reach a statement.
TEST_F(PolicyTableTest, BadTextsAndActionsAreRefusedBeforeAnyStatement) {
  db.addClassPolicy(classPolicy("trojan-activity", "enabled"));
  // With the class policy above, this row gives the updates and deletes below something to hit.
  // Without them a wrongly accepted call could match nothing and leave the tables unchanged.
  db.addSignaturePolicy(signaturePolicy(2010004, "trojan-activity", "drop"));
  // The length 20 counts 15 characters of the class name, the NUL and 4 of "junk". Without it the
  // string would end at the NUL and be the plain, valid class name.
  const std::string nul("trojan-activity\0junk", 20);
  // In UTF-8 the byte E9 opens a sequence of three bytes, but the string ends right after it.
  const std::string notUtf8 = "caf\xe9";
  // These two bytes would decode to "/", which has a form of one byte; UTF-8 forbids the longer
  // one. A check that looks just at the pattern of lead and continuation bytes would let it pass.
  const std::string overlong = "\xc0\xaf";
  const std::string longName(301, 'n');
  // The label for the trace, the call to make, and the exact exception text it must give. Some
  // lambdas hold references to the strings above, which live until the end of the test.
  const struct {
    const char* name;
    std::function<void(DBPolicy&)> operation;
    const char* text;
  } cases[] = {
      {"class action pwned", [](DBPolicy& d) { d.addClassPolicy(classPolicy("bad-unknown", "pwned")); },
       "Unexpected class action"},
      {"class update pwned", [](DBPolicy& d) { d.updateClassPolicy(classPolicy("trojan-activity", "pwned")); },
       "Unexpected class action"},
      {"class comment with a line end",
       [](DBPolicy& d) { d.updateClassPolicy(classPolicy("trojan-activity", "disabled", "a\nb")); }, "Invalid text"},
      {"signature action of another vocabulary", [](DBPolicy& d) { d.updateSignaturePolicy(2010004, "pass", ""); },
       "Bad action for signature"},
      {"signature comment with a tab", [](DBPolicy& d) { d.updateSignaturePolicy(2010004, "alert", "a\tb"); },
       "Invalid text"},
      {"signature comment with a C1 control",
       [](DBPolicy& d) { d.updateSignaturePolicy(2010004, "alert", "next \xc2\x85"); }, "Invalid text"},
      {"class name with NUL", [&](DBPolicy& d) { d.deleteClassPolicy(classPolicy(nul, "enabled")); },
       "Invalid text"},
      {"class exists with NUL", [&](DBPolicy& d) { d.isClassPolicyExist(classPolicy(nul, "enabled")); },
       "Invalid text"},
      {"class comment not UTF-8",
       [&](DBPolicy& d) { d.updateClassPolicy(classPolicy("trojan-activity", "disabled", notUtf8)); },
       "Invalid text"},
      {"signature action pwned",
       [](DBPolicy& d) { d.addSignaturePolicy(signaturePolicy(2010005, "trojan-activity", "pwned")); },
       "Bad action for signature"},
      {"signature update pwned", [](DBPolicy& d) { d.updateSignaturePolicy(2010004, "pwned", ""); },
       "Bad action for signature"},
      {"signature comment overlong form", [&](DBPolicy& d) { d.updateSignaturePolicy(2010004, "alert", overlong); },
       "Invalid text"},
      {"signature name too long",
       [&](DBPolicy& d) {
         SignaturePolicy policy = signaturePolicy(2010005, "trojan-activity", "drop");
         policy.name = longName;
         d.addSignaturePolicy(policy);
       },
       "Invalid text"},
      {"signature class with NUL", [&](DBPolicy& d) { d.listSignaturePolicyUniqueByClass(nul); }, "Invalid text"},
      {"bulk name not UTF-8", [&](DBPolicy& d) { d.addSignaturePolicy(1, {{2010006, notUtf8}}, "drop"); },
       "Invalid text"},
      {"filter action pwned",
       [](DBPolicy& d) {
         FilterPolicy policy = filterPolicy(2010004, "10.0.0.1", "");
         policy.action = "pwned";
         d.addFilterPolicy(policy);
       },
       "Bad action for signature"},
      {"filter comment with NUL",
       [](DBPolicy& d) {
         FilterPolicy policy = filterPolicy(2010004, "10.0.0.1", "");
         // The explicit length 3 keeps the NUL and the "b" behind it in the string.
         policy.comment = std::string("a\0b", 3);
         d.addFilterPolicy(policy);
       },
       "Invalid text"},
  };
  // Turns whole rows into text, so a change in any column shows and not just a changed number of
  // rows.
  const auto state = [] {
    return queryValue("SELECT string_agg(t::text, '|') FROM policy_class t") + "\n" +
           queryValue("SELECT string_agg(t::text, '|') FROM policy_signature t") + "\n" +
           queryValue("SELECT string_agg(t::text, '|') FROM policy_filter t");
  };
  const std::string before = state();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ProbePolicy fresh;
    ASSERT_TRUE(fresh.connect());
    try {
      test.operation(fresh);
      ADD_FAILURE() << "accepted";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), test.text);
    }
    // Comes after the exception check: the call must have been refused before it even prepared its
    // statement, not merely before running it.
    EXPECT_TRUE(fresh.prepared().empty());
  }
  EXPECT_EQ(state(), before);
}

TEST_F(PolicyTableTest, NaturalKeysRefuseDuplicates) {
  db.addClassPolicy(classPolicy("trojan-activity", "disabled"));
  db.addSignaturePolicy(signaturePolicy(2020000, "trojan-activity", "drop"));
  db.addFilterPolicy(filterPolicy(2020000, "10.0.0.1", ""));
  // Each second add repeats the key but changes something else, so the other columns can't make it
  // a new row. The signature cases even name another class, which shows that a sid is unique
  // across classes, on the prepared and the bulk path alike.
  const std::vector<std::pair<const char*, std::function<void()>>> duplicates = {
      {"class", [&] { db.addClassPolicy(classPolicy("trojan-activity", "enabled")); }},
      {"signature", [&] { db.addSignaturePolicy(signaturePolicy(2020000, "bad-unknown", "alert")); }},
      {"signature, bulk",
       [&] { db.addSignaturePolicy(std::stoi(classId("bad-unknown")), {{2020000, "again"}}, "alert"); }},
      {"filter", [&] { db.addFilterPolicy(filterPolicy(2020000, "10.0.0.1", "", "alert")); }},
  };
  for (const auto& [label, add] : duplicates) {
    SCOPED_TRACE(label);
    try {
      add();
      ADD_FAILURE() << "duplicate accepted";
    } catch (const IPSDataBaseException& e) {
      // A duplicate is reported as a failed statement and not as a bad parameter, so callers have
      // to tell the two exception types apart.
      EXPECT_STREQ(e.what(), "Failed to execute pgsql command");
    }
  }
  EXPECT_EQ(count("policy_class"), "1");
  EXPECT_EQ(count("policy_signature"), "1");
  EXPECT_EQ(count("policy_filter"), "1");
  // The first row keeps its action: a repeated add neither replaces nor updates it.
  EXPECT_EQ(db.getSignaturePolicy(2020000).action, "drop");
}

TEST_F(PolicyTableTest, TooLongCommentIsRefusedBeforeTheStatement) {
  // 201 characters is one more than the accepted length of 200 below, so the pair fixes the limit
  // exactly.
  EXPECT_THROW(db.addClassPolicy(classPolicy("trojan-activity", "enabled", std::string(201, 'c'))),
               IPSParamException);
  db.addClassPolicy(classPolicy("trojan-activity", "enabled", std::string(200, 'c')));
  EXPECT_EQ(db.listClassPolicy().at(0).comment.size(), 200u);
  // Neither the refused comment nor the accepted one may create this file under the scratch root.
  EXPECT_FALSE(root.exists("/tmp/.kivozeb_reset_signature_database"));
}

TEST_F(PolicyTableTest, EachStatementIsPreparedOncePerConnection) {
  const ClassPolicy trojan = classPolicy("trojan-activity", "enabled");
  EXPECT_FALSE(db.isClassPolicyExist(trojan));
  db.addClassPolicy(trojan);
  EXPECT_TRUE(db.isClassPolicyExist(trojan));  // a second PREPARE would fail on the server
  // Exact equality shows two things: two calls of the exists check leave one name, and connecting
  // by itself prepares nothing, since a statement gets its name here at its first use.
  EXPECT_EQ(db.prepared(), (std::set<std::string>{"exists_class_policy", "add_class_policy"}));

  // PostgreSQL keeps prepared statements per session, so the record of names has to belong to the
  // object and its connection. If it were shared, this one would skip the preparation and run a
  // statement its session doesn't know.
  ProbePolicy second;
  ASSERT_TRUE(second.connect());
  EXPECT_TRUE(second.prepared().empty());
  EXPECT_TRUE(second.isClassPolicyExist(trojan));
  EXPECT_EQ(second.prepared(), std::set<std::string>{"exists_class_policy"});
}

TEST_F(PolicyTableTest, DeleteAllPolicyEmptiesTheThreeTablesTogether) {
  db.deleteAllPolicy();  // empty tables are fine

  db.addClassPolicy(classPolicy("trojan-activity", "disabled"));
  db.addSignaturePolicy(signaturePolicy(2030000, "trojan-activity", "drop"));
  db.addFilterPolicy(filterPolicy(2030000, "10.0.0.1", ""));
  db.deleteAllPolicy();
  EXPECT_EQ(count("policy_class"), "0");
  EXPECT_EQ(count("policy_signature"), "0");
  EXPECT_EQ(count("policy_filter"), "0");

  // When the last table cannot be emptied, none is.
  db.addClassPolicy(classPolicy("trojan-activity", "disabled"));
  db.addSignaturePolicy(signaturePolicy(2030000, "trojan-activity", "drop"));
  // Makes the delete on this table fail while the other two tables still have rows to lose.
  queryValue("DROP TABLE policy_filter");
  LogCapture log;
  try {
    db.deleteAllPolicy();
    FAIL() << "no exception";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute pgsql command");
  }
  EXPECT_TRUE(log.contains("Failed to execute pgsql command: BEGIN;DELETE FROM policy_class;"));
  // The deletes run inside one transaction, as the logged BEGIN shows, so the failure on the
  // missing table also undoes the delete on policy_class.
  EXPECT_EQ(count("policy_class"), "1");
  EXPECT_EQ(count("policy_signature"), "1");
}

TEST_F(PolicyTableTest, FailureTexts) {
  // Without its table a statement can neither be prepared nor run.
  struct Case {
    // The thrown text is compared as a whole, while the logged text need just be contained in the
    // log, so it may be the beginning of a longer message.
    const char* label;
    const char* dropTable;
    std::function<void(DBPolicy&)> call;
    const char* thrown;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"add class", "policy_class", [](DBPolicy& d) { d.addClassPolicy(classPolicy("trojan-activity", "enabled")); },
       "Failed to prepared add class policy pgsql", "Failed to prepared add class policy pgsql"},
      {"add signature", "policy_signature",
       [](DBPolicy& d) { d.addSignaturePolicy(signaturePolicy(1, "trojan-activity", "drop")); },
       "Failed to prepared dad signature policy pgsql", "Failed to prepared add signature policy pgsql"},
      {"get signature", "policy_signature", [](DBPolicy& d) { d.getSignaturePolicy(1); },
       "Failed to prepared get signature policy pgsql", "Failed to prepared get signature policy pgsql"},
      {"exists filter", "policy_filter", [](DBPolicy& d) { d.isFilterPolicyExist(filterPolicy(1, "", "")); },
       "Failed to prepared exists filter policy pgsql", "Failed to prepared exists filter policy pgsql"},
      {"list class policies", "policy_class", [](DBPolicy& d) { d.listClassPolicy(); },
       "Failed to execute pgsql", "Failed to execute pgsql command SELECT sig_class_name as class_name"},
      {"list signature policies", "policy_signature", [](DBPolicy& d) { d.listSignaturePolicy(); },
       "Failed to execute pgsql", "Failed to execute pgsql"},
      {"list filter policies", "policy_filter", [](DBPolicy& d) { d.listFilterPolicy(); },
       "Failed to execute pgsql", "Failed to execute pgsql command SELECT raw_sid, sig_name as name"},
      {"bulk add", "policy_signature", [](DBPolicy& d) { d.addSignaturePolicy(1, {{1, "x"}}, "drop"); },
       "Failed to execute pgsql command",
       "Failed to execute pgsql command: WITH given_values (raw_sid, sig_name) AS (VALUES )INSERT INTO "
       "policy_signature (raw_sid, sig_class_id, sig_name, action) SELECT raw_sid, %d as sig_class_id, sig_name, "
       "'%s' as action FROM given_values "},
      {"bulk update", "policy_signature",
       [](DBPolicy& d) { d.updateSignaturePolicy(std::set<int>{1}, "drop"); }, "Failed to execute pgsql command",
       "Failed to execute pgsql command: WITH given_values (raw_sid) AS (VALUES )UPDATE policy_signature SET "
       "action = '%s'"},
      {"bulk copy ids", "policy_filter",
       [](DBPolicy& d) { d.updateFilterPolicySignatureUnique({filterPolicy(1, "", "")}); },
       "Failed to execute pgsql command", "Failed to execute pgsql command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case drops a table, so each one starts from a new database. The order matters:
    // recreate, drop, then connect, so that the new object meets the missing table at its first
    // statement.
    kivozeb::test::recreateDatabase();
    queryValue(std::string("DROP TABLE ") + c.dropTable);
    DBPolicy fresh;
    ASSERT_TRUE(fresh.connect());
    LogCapture log;
    try {
      c.call(fresh);
      ADD_FAILURE() << "no exception";
    } catch (const IPSDataBaseException& e) {
      EXPECT_STREQ(e.what(), c.thrown);
    }
    EXPECT_TRUE(log.contains(c.logged));
    // The error code stays readable on the object after the exception, and it is the same whether
    // preparing or executing failed.
    EXPECT_EQ(fresh.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  }
}

TEST_F(PolicyTableTest, ExecutionFailureOfAPreparedStatement) {
  // Prepared first, then run against a table that refuses the value.
  db.addClassPolicy(classPolicy("trojan-activity", "enabled"));
  // The add before this leaves its statement prepared on db. Its row has to go, or the second add
  // would fail as a duplicate and not because of the constraint.
  queryValue("DELETE FROM policy_class");
  // Added after the preparation, so the statement itself is valid and the server refuses the value
  // when it runs.
  queryValue("ALTER TABLE policy_class ADD CONSTRAINT no_disabled CHECK (action <> 'disabled')");
  LogCapture log;
  try {
    db.addClassPolicy(classPolicy("trojan-activity", "disabled"));
    FAIL() << "no exception";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute pgsql command");
  }
  // The failure is logged twice, once with the operation in words and once with the name of the
  // prepared statement.
  EXPECT_TRUE(log.contains("Failed to execute pgsql command: add class policy"));
  EXPECT_TRUE(log.contains("Failed to exec prepared command = add_class_policy"));
}

}  // namespace
