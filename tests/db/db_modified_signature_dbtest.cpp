// Generated rule copies in modified_signature: sids from 4000000 up,
// revisions, and the look-ups by raw sid, type, class and filter.

#include <algorithm>

#include "tests/db/signature_db_fixture.h"
#include "utils/ips_exception.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::IPSDataBaseNotFoundException;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::RULES_ACTION_ALERT;
using KIVO::IPS::RULES_ACTION_DROP;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::ModifiedSignature;

class ModifiedSignatureTest : public SignatureDbTest {
 protected:
  void SetUp() override {
    SignatureDbTest::SetUp();
    addClasses({"trojan-activity", "web-application-attack"});
  }

  // The copy of a ruleset rule as the policy engine hands it over: the
  // ruleset rule's sid and rev, the copy's action and addresses.
  static _rule_info copyOf(int rawSid, int rawRev, const std::string& classtype,
                           KIVO::IPS::RULES_ACTION action = RULES_ACTION_DROP) {
    _rule_info r = rule(rawSid, rawRev, "ET copy of " + std::to_string(rawSid), classtype, action);
    r.ip_src = "[$HOME_NET,![10.0.0.2]]";
    return r;
  }

  static std::string revisions(int sid) {
    return queryValue("SELECT string_agg(sig_rev || ':' || sig_action, ',' ORDER BY sig_rev) FROM "
                      "modified_signature WHERE sig_sid = " +
                      std::to_string(sid));
  }
};

TEST_F(ModifiedSignatureTest, NewCopiesGetSidsFromFourMillionUp) {
  const int first = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity"), 1);
  const int second = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity"), 2);

  EXPECT_GE(first, 4000000);
  EXPECT_GT(second, first);
  EXPECT_EQ(db.getRawSid(first), 2001);
  EXPECT_EQ(db.getRawSid(second), 2001);
  EXPECT_EQ(db.getRawSid(2001), 2001) << "a ruleset sid maps to itself";

  const ModifiedSignature stored = db.getModifiedSignature(first, 1);
  EXPECT_EQ(stored.sig_sid, first);
  EXPECT_EQ(stored.sig_rev, 1);
  EXPECT_EQ(stored.raw_sid, 2001);
  EXPECT_EQ(stored.raw_rev, 3);
  EXPECT_EQ(stored.type, 1);
  EXPECT_EQ(stored.sig_name, "ET copy of 2001");
  EXPECT_EQ(stored.sig_class_name, "trojan-activity");
  EXPECT_EQ(stored.sig_action, "drop");
  EXPECT_EQ(stored.sig_ip_src, "[$HOME_NET,![10.0.0.2]]");
  EXPECT_EQ(stored.sig_ip_dst, "$EXTERNAL_NET");
}

TEST_F(ModifiedSignatureTest, CopyOfUnknownClassInsertsNothing) {
  try {
    db.addModifiedSignature(copyOf(2001, 1, "no-such-class"), 1);
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Returing is missed");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM modified_signature"), "0");

  ModifiedSignature orphan;
  orphan.sig_sid = 4000100;
  orphan.sig_rev = 2;
  orphan.type = 1;
  orphan.raw_sid = 2001;
  orphan.raw_rev = 1;
  orphan.sig_action = "drop";
  orphan.sig_class_name = "no-such-class";
  EXPECT_NO_THROW(db.updateModifiedSignature(orphan));
  EXPECT_EQ(sql("SELECT count(*) FROM modified_signature"), "0");
}

TEST_F(ModifiedSignatureTest, ChangesInsertTheNextRevision) {
  const int sid = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity"), 1);

  ModifiedSignature next = db.getModifiedSignature(sid, 1);
  next.sig_rev = 2;
  next.sig_action = "alert";
  next.sig_ip_dst = "[$EXTERNAL_NET,![9.0.0.1]]";
  db.updateModifiedSignature(next);

  _rule_info third = copyOf(2001, 3, "trojan-activity", RULES_ACTION_ALERT);
  third.sid = std::to_string(sid);
  third.rev = 3;
  third.msg = "renamed";
  db.updateModifiedSignature(third, 2001, 4, 1);

  EXPECT_EQ(revisions(sid), "1:drop,2:alert,3:alert");
  const ModifiedSignature second = db.getModifiedSignature(sid, 2);
  EXPECT_EQ(second.sig_ip_dst, "[$EXTERNAL_NET,![9.0.0.1]]");
  const ModifiedSignature latest = db.getModifiedSignature(sid, 3);
  EXPECT_EQ(latest.raw_rev, 4);
  EXPECT_EQ(latest.sig_name, "renamed");
  EXPECT_EQ(latest.sig_class_name, "trojan-activity");
}

TEST_F(ModifiedSignatureTest, ActionChangeCopiesTheHighestRevision) {
  const int sid = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity", RULES_ACTION_ALERT), 1);
  const int untouched = db.addModifiedSignature(copyOf(2002, 1, "trojan-activity", RULES_ACTION_ALERT), 1);
  ModifiedSignature second = db.getModifiedSignature(sid, 1);
  second.sig_rev = 2;
  second.sig_ip_src = "rev2-src";
  db.updateModifiedSignature(second);

  db.updateModifiedSignatureAction({sid}, "drop");

  EXPECT_EQ(revisions(sid), "1:alert,2:alert,3:drop");
  EXPECT_EQ(db.getModifiedSignature(sid, 3).sig_ip_src, "rev2-src");
  EXPECT_EQ(revisions(untouched), "1:alert");
}

TEST_F(ModifiedSignatureTest, EmptySetsSendNothing) {
  db.close();  // any statement would now fail
  EXPECT_NO_THROW(db.updateModifiedSignatureAction({}, "alert"));
  EXPECT_TRUE(db.getModifiedSignature(std::set<int>{}, 1).empty());
}

TEST_F(ModifiedSignatureTest, ReadsTheNewestRevisionOfEachCopyByRawSidAndType) {
  const int a = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 1);
  const int b = db.addModifiedSignature(copyOf(2002, 1, "trojan-activity"), 1);
  db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 2);  // other type
  db.addModifiedSignature(copyOf(2003, 1, "trojan-activity"), 1);  // raw sid not asked
  db.updateModifiedSignatureAction({a}, "alert");

  std::vector<ModifiedSignature> copies = db.getModifiedSignature(std::set<int>{2001, 2002}, 1);

  std::sort(copies.begin(), copies.end(),
            [](const ModifiedSignature& l, const ModifiedSignature& r) { return l.sig_sid < r.sig_sid; });
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].sig_sid, a);
  EXPECT_EQ(copies[0].sig_rev, 2);
  EXPECT_EQ(copies[0].sig_action, "alert");
  EXPECT_EQ(copies[1].sig_sid, b);
  EXPECT_EQ(copies[1].sig_rev, 1);
}

TEST_F(ModifiedSignatureTest, ListsDistinctCopySidsByRawSidOrClassAndType) {
  const int a = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 3);
  const int b = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 3);
  db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 4);
  const int web = db.addModifiedSignature(copyOf(2005, 1, "web-application-attack"), 3);
  db.updateModifiedSignatureAction({a}, "alert");  // a second revision of a

  std::vector<int> byRaw = db.listModifiedSignature(2001, 3);
  std::sort(byRaw.begin(), byRaw.end());
  EXPECT_EQ(byRaw, (std::vector<int>{a, b}));
  EXPECT_TRUE(db.listModifiedSignature(2001, 1).empty());

  EXPECT_EQ(db.listMSSidWithNoSPByClassAndType("trojan-activity", 3), (std::set<int>{a, b}));
  EXPECT_EQ(db.listMSSidWithNoSPByClassAndType("web-application-attack", 3), (std::set<int>{web}));
  EXPECT_TRUE(db.listMSSidWithNoSPByClassAndType("web-application-attack", 4).empty());

  EXPECT_TRUE(db.isModifiedSignatureExist(2001));
  EXPECT_FALSE(db.isModifiedSignatureExist(2002));
}

TEST_F(ModifiedSignatureTest, UniqueQueriesAnswerRevisionThenSid) {
  const int copy = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 1);
  db.updateModifiedSignatureAction({copy}, "alert");

  EXPECT_EQ(db.getModifiedSignatureUnique(2001, 1), std::make_pair(2, copy));
  try {
    db.getModifiedSignatureUnique(2001, 2);
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Returing is missed");
  }
}

TEST_F(ModifiedSignatureTest, FilterCopyIsFoundThroughItsFilterPolicy) {
  const int sourceOnly = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 2);
  const int both = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 2);
  db.updateModifiedSignatureAction({both}, "alert");
  // 10.0.0.1 = 167772161, 192.168.1.2 = 3232235778
  sql("INSERT INTO policy_filter (raw_sid, filter_sid, filter_rev, sig_class_id, action, ip_src, ip_dst) VALUES "
      "(2001, " + std::to_string(sourceOnly) + ", 1, 1, 'drop', 167772161, 0), "
      "(2001, " + std::to_string(both) + ", 2, 1, 'alert', 167772161, 3232235778)");

  struct Case {
    const char* src;
    const char* dst;
    std::pair<int, int> expected;
  };
  for (const Case& c : {Case{"10.0.0.1", "", {1, sourceOnly}}, Case{"10.0.0.1", "192.168.1.2", {2, both}}}) {
    FilterPolicy filter;
    filter.sid = 2001;
    filter.ip_src = c.src;
    filter.ip_dst = c.dst;
    EXPECT_EQ(db.getFilterSignatureUnique(filter), c.expected) << c.src << " -> " << c.dst;
  }

  FilterPolicy missing;
  missing.sid = 2001;
  missing.ip_dst = "192.168.1.2";
  try {
    db.getFilterSignatureUnique(missing);
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Not found unique for filter policy");
  }

  FilterPolicy bad;
  bad.sid = 2001;
  bad.ip_src = "10.0.0.256";
  EXPECT_THROW(db.getFilterSignatureUnique(bad), IPSParamException);
}

TEST_F(ModifiedSignatureTest, ClearKeepsExactlyTheRevisionsThatEventsName) {
  const int a = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 1);
  const int b = db.addModifiedSignature(copyOf(2002, 1, "trojan-activity"), 1);
  db.updateModifiedSignatureAction({a, b}, "alert");
  db.updateModifiedSignatureAction({a}, "drop");
  // Events name a/1 (an old revision) and b/2.
  sql("INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, timestamp, ts_epoch) VALUES (1, " +
      std::to_string(a) + ", 1, 1, now(), 0), (1, " + std::to_string(b) + ", 2, 1, now(), 0)");

  db.clearUnusedModifiedSignature();

  EXPECT_EQ(sql("SELECT string_agg(sig_sid || '/' || sig_rev, ',' ORDER BY sig_sid, sig_rev) FROM "
                "modified_signature"),
            std::to_string(a) + "/1," + std::to_string(b) + "/2");
}

}  // namespace
}  // namespace kivozeb::test
