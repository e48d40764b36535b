// Generated rule copies in modified_signature: sids from 4000000 up,
// revisions, and the look-ups by raw sid, type, class and filter.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/db/signature_db_fixture.h"
#include "utils/ips_exception.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::IPSDataBaseNotFoundException;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::RULES_ACTION_ALERT;
using KIVO::IPS::RULES_ACTION_DISABLED;
using KIVO::IPS::RULES_ACTION_DROP;
using KIVO::IPS::RULES_ACTION_NONE;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::ModifiedSignature;
using Copies = std::vector<std::pair<_rule_info, int>>;

// Each test adds copies through the inherited db and reads them back, either with its look-ups or
// with plain SQL. The static helpers build the rule copies and render stored rows as one string,
// so a single comparison covers many columns.
class ModifiedSignatureTest : public SignatureDbTest {
 protected:
  void SetUp() override {
    SignatureDbTest::SetUp();
    // A copy names its class by text while the table stores sig_class_id, so both classes must
    // exist before a test adds copies. With an unknown class the insert stores no row.
    addClasses({"trojan-activity", "web-application-attack"});
  }

  // The copy of a ruleset rule as the policy engine hands it over: the
  // ruleset rule's sid and rev, the copy's action and addresses.
  static _rule_info copyOf(int rawSid, int rawRev, const std::string& classtype,
                           KIVO::IPS::RULES_ACTION action = RULES_ACTION_DROP) {
    // Only the source address is replaced below. The destination stays as rule() built it, which
    // the first test reads back as $EXTERNAL_NET.
    _rule_info r = rule(rawSid, rawRev, "ET copy of " + std::to_string(rawSid), classtype, action);
    r.ip_src = "[$HOME_NET,![10.0.0.2]]";
    return r;
  }

  // Every column but the sid of the copies, one line per copy in sid order.
  static std::string rowsWithoutSid(const std::vector<int>& sids) {
    // Joins the sids with commas, so 7 and 8 give "7,8". At least one sid is needed, because
    // PostgreSQL rejects an empty IN list.
    std::string list;
    for (const int sid : sids) {
      list += (list.empty() ? "" : ",") + std::to_string(sid);
    }
    // The sid is left out because two sets of copies can never share it, but it still orders the
    // lines. concat_ws skips NULL columns, so a NULL shortens its line instead of leaving an empty
    // place.
    return queryValue("SELECT string_agg(concat_ws('|', sig_rev, sig_class_id, type, raw_sid, raw_rev, sig_name, "
                      "sig_action, sig_ip_src, sig_ip_dst), E'\\n' ORDER BY sig_sid) FROM modified_signature WHERE "
                      "sig_sid IN (" +
                      list + ")");
  }

  static std::string sequenceState() {
    // Both parts are needed: the first nextval on a fresh sequence leaves last_value as it is and
    // only turns is_called from false to true. PostgreSQL does not roll sequences back, so even a
    // failed statement that drew a number shows here.
    return queryValue("SELECT last_value || '/' || is_called FROM modified_signature_sig_sid_seq");
  }

  // Copies of every type, of two classes, with texts that need quoting.
  static Copies mixedCopies() {
    // Shares raw sid 2001 with the first entry but differs in type, action and both addresses, so
    // rows swapped between the two would be noticed.
    _rule_info filtered = copyOf(2001, 3, "trojan-activity", RULES_ACTION_ALERT);
    filtered.ip_src = "10.0.0.1";
    filtered.ip_dst = "[$EXTERNAL_NET,![10.0.0.9]]";
    _rule_info quoted = copyOf(2005, 1, "web-application-attack");
    // The stored text has an apostrophe, one backslash and double quotes, characters that break a
    // statement or array literal when they are not escaped.
    quoted.msg = "ET it's a \\ \"quoted\" name";
    // Tests address these entries by position: 1 is the filtered copy, 2 the quoted one and 3 the
    // disabled one. Keep the order when adding entries.
    return {{copyOf(2001, 3, "trojan-activity"), 1},
            {filtered, 2},
            {quoted, 3},
            {copyOf(2002, 7, "trojan-activity", RULES_ACTION_DISABLED), 4}};
  }

  static std::string revisions(int sid) {
    // Gives one "revision:action" item per stored row in revision order, such as "1:drop,2:alert",
    // so missing, extra and changed revisions all show in one comparison.
    return queryValue("SELECT string_agg(sig_rev || ':' || sig_action, ',' ORDER BY sig_rev) FROM "
                      "modified_signature WHERE sig_sid = " +
                      std::to_string(sid));
  }
};

TEST_F(ModifiedSignatureTest, NewCopiesGetSidsFromFourMillionUp) {
  const int first = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity"), 1);
  // The same ruleset rule is copied twice with different types. Each call must yield a new sid,
  // since a raw sid does not identify a single copy.
  const int second = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity"), 2);

  EXPECT_GE(first, 4000000);
  EXPECT_GT(second, first);
  EXPECT_EQ(db.getRawSid(first), 2001);
  EXPECT_EQ(db.getRawSid(second), 2001);
  EXPECT_EQ(db.getRawSid(2001), 2001) << "a ruleset sid maps to itself";

  // A new copy starts at its own revision 1. The ruleset rule's revision, 3 here, is kept apart in
  // raw_rev.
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
    // Reached only if the call returns normally. Without it the test would pass when no exception
    // is thrown.
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& e) {
    // The insert finds no class and so returns no sid, which is reported as an exception. The text
    // must match the thrown message letter for letter.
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
  // Unlike the insert, an update with an unknown class is silent: it throws nothing and stores
  // nothing, so a caller gets no sign that the revision is absent.
  EXPECT_NO_THROW(db.updateModifiedSignature(orphan));
  EXPECT_EQ(sql("SELECT count(*) FROM modified_signature"), "0");
}

TEST_F(ModifiedSignatureTest, BulkCopiesAreTheRowsOfOneByOneInsertsWithSequenceSidsInEntryOrder) {
  const Copies copies = mixedCopies();
  std::vector<int> oneByOne;
  for (const auto& [copy, type] : copies) {
    // These rows are the reference: the bulk insert of the same entries must store the same
    // columns.
    oneByOne.push_back(db.addModifiedSignature(copy, type));
  }

  const std::vector<int> bulk = db.addModifiedSignature(copies);

  ASSERT_EQ(bulk.size(), copies.size());
  for (size_t i = 0; i < bulk.size(); ++i) {
    // The bulk sids continue right after the last single insert. If that one got N, entry 0 gets
    // N+1 and entry 3 gets N+4.
    EXPECT_EQ(bulk[i], oneByOne.back() + 1 + static_cast<int>(i)) << "entry " << i;
  }
  // Same columns line by line in sid order: each entry got its own sid.
  EXPECT_EQ(rowsWithoutSid(bulk), rowsWithoutSid(oneByOne));
  // Compared with the literal text as well, because a quoting error common to both ways of
  // inserting would leave the two sets of rows equal.
  EXPECT_EQ(db.getModifiedSignature(bulk[2], 1).sig_name, "ET it's a \\ \"quoted\" name");
  // A later single insert must draw a number above the bulk ones, so the bulk insert has to
  // advance the sequence and not just compute sids.
  EXPECT_GT(db.addModifiedSignature(copyOf(2003, 1, "trojan-activity"), 1), bulk.back());
}

TEST_F(ModifiedSignatureTest, EmptyBulkSendsNothing) {
  db.close();  // any statement would now fail
  EXPECT_TRUE(db.addModifiedSignature(Copies()).empty());
}

TEST_F(ModifiedSignatureTest, RefusedOrFailedBulkRecordsNoCopy) {
  struct Case {
    const char* what;
    // Damages one entry of an otherwise valid list, so each case shows that a single bad entry
    // stops the whole bulk.
    std::function<void(Copies&)> spoil;
    bool sent;  // whether the statement reaches the server
    // Selects the expected exception type: IPSParamException when true, IPSDataBaseException when
    // false.
    bool refusedParameter;
    const char* message;
  };
  const Case cases[] = {
      {"class absent from sig_class", [](Copies& c) { c[2].first.classtype = "no-such-class"; }, true, false,
       "Failed to execute pgsql"},
      {"sid that is no number", [](Copies& c) { c[1].first.sid = "2001; DROP TABLE event"; }, false, false,
       "Failed to execute pgsql"},
      {"action outside the vocabulary", [](Copies& c) { c[3].first.action = RULES_ACTION_NONE; }, false, true,
       "Bad action for signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so the damage done by one case does not carry over to the next.
    Copies copies = mixedCopies();
    c.spoil(copies);
    const std::string sequenceBefore = sequenceState();
    db.clear();
    try {
      db.addModifiedSignature(copies);
      ADD_FAILURE() << "no exception";
    } catch (const IPSParamException& e) {
      EXPECT_TRUE(c.refusedParameter);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const IPSDataBaseException& e) {
      EXPECT_FALSE(c.refusedParameter);
      EXPECT_STREQ(e.what(), c.message);
    }
    // The three undamaged entries must be absent too: the bulk is stored as a whole or not at all.
    EXPECT_EQ(sql("SELECT count(*) FROM modified_signature"), "0");
    if (c.sent) {
      // The sequence is not compared in this branch, since a statement that fails on the server
      // may already have drawn numbers.
      EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
    } else {
      EXPECT_EQ(sequenceState(), sequenceBefore) << "nothing may reach the server";
    }
  }
}

TEST_F(ModifiedSignatureTest, ChangesInsertTheNextRevision) {
  const int sid = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity"), 1);

  ModifiedSignature next = db.getModifiedSignature(sid, 1);
  // The caller picks the new revision number. The row read back serves as a template, so fields
  // left alone carry over from revision 1.
  next.sig_rev = 2;
  next.sig_action = "alert";
  next.sig_ip_dst = "[$EXTERNAL_NET,![9.0.0.1]]";
  db.updateModifiedSignature(next);

  _rule_info third = copyOf(2001, 3, "trojan-activity", RULES_ACTION_ALERT);
  // In this overload the rule carries the copy's own sid and new revision, while the raw sid, raw
  // revision and type follow as separate arguments.
  third.sid = std::to_string(sid);
  third.rev = 3;
  third.msg = "renamed";
  db.updateModifiedSignature(third, 2001, 4, 1);

  // Updates add rows and never overwrite: revision 1 still says drop after two changes.
  EXPECT_EQ(revisions(sid), "1:drop,2:alert,3:alert");
  const ModifiedSignature second = db.getModifiedSignature(sid, 2);
  EXPECT_EQ(second.sig_ip_dst, "[$EXTERNAL_NET,![9.0.0.1]]");
  const ModifiedSignature latest = db.getModifiedSignature(sid, 3);
  // The 4 comes from the raw revision argument, not from the 3 given to copyOf.
  EXPECT_EQ(latest.raw_rev, 4);
  EXPECT_EQ(latest.sig_name, "renamed");
  EXPECT_EQ(latest.sig_class_name, "trojan-activity");
}

TEST_F(ModifiedSignatureTest, ActionChangeCopiesTheHighestRevision) {
  const int sid = db.addModifiedSignature(copyOf(2001, 3, "trojan-activity", RULES_ACTION_ALERT), 1);
  const int untouched = db.addModifiedSignature(copyOf(2002, 1, "trojan-activity", RULES_ACTION_ALERT), 1);
  ModifiedSignature second = db.getModifiedSignature(sid, 1);
  second.sig_rev = 2;
  // Marks revision 2, so the check below can tell whether revision 3 was copied from it or from
  // revision 1.
  second.sig_ip_src = "rev2-src";
  db.updateModifiedSignature(second);

  db.updateModifiedSignatureAction({sid}, "drop");

  // The action change adds one row above the highest revision and leaves the two alert rows as
  // they were.
  EXPECT_EQ(revisions(sid), "1:alert,2:alert,3:drop");
  EXPECT_EQ(db.getModifiedSignature(sid, 3).sig_ip_src, "rev2-src");
  EXPECT_EQ(revisions(untouched), "1:alert");
}

TEST_F(ModifiedSignatureTest, EmptySetsSendNothing) {
  db.close();  // any statement would now fail
  EXPECT_NO_THROW(db.updateModifiedSignatureAction({}, "alert"));
  // The set type is written out because a bare {} would also convert to the integer sid of the
  // other overload.
  EXPECT_TRUE(db.getModifiedSignature(std::set<int>{}, 1).empty());
}

TEST_F(ModifiedSignatureTest, ReadsTheNewestRevisionOfEachCopyByRawSidAndType) {
  const int a = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 1);
  const int b = db.addModifiedSignature(copyOf(2002, 1, "trojan-activity"), 1);
  db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 2);  // other type
  db.addModifiedSignature(copyOf(2003, 1, "trojan-activity"), 1);  // raw sid not asked
  // Gives the first copy a second revision, so the look-up has an older row to leave out.
  db.updateModifiedSignatureAction({a}, "alert");

  std::vector<ModifiedSignature> copies = db.getModifiedSignature(std::set<int>{2001, 2002}, 1);

  // Sorted here so that the test does not depend on the order in which the look-up returns the
  // copies.
  std::sort(copies.begin(), copies.end(),
            [](const ModifiedSignature& l, const ModifiedSignature& r) { return l.sig_sid < r.sig_sid; });
  // Of the five stored rows two remain: the other type, the raw sid not asked for and the first
  // copy's old revision all drop out.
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
  // A vector is compared, not a set, so the two revisions of the first copy would show as a
  // duplicate sid if the list were not distinct.
  EXPECT_EQ(byRaw, (std::vector<int>{a, b}));
  EXPECT_TRUE(db.listModifiedSignature(2001, 1).empty());

  EXPECT_EQ(db.listMSSidWithNoSPByClassAndType("trojan-activity", 3), (std::set<int>{a, b}));
  EXPECT_EQ(db.listMSSidWithNoSPByClassAndType("web-application-attack", 3), (std::set<int>{web}));
  // The class has a copy of type 3 and type 4 has a copy of another class, so only a query that
  // applies both conditions comes back empty.
  EXPECT_TRUE(db.listMSSidWithNoSPByClassAndType("web-application-attack", 4).empty());

  EXPECT_TRUE(db.isModifiedSignatureExist(2001));
  EXPECT_FALSE(db.isModifiedSignatureExist(2002));
}

TEST_F(ModifiedSignatureTest, UniqueQueriesAnswerRevisionThenSid) {
  const int copy = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 1);
  db.updateModifiedSignatureAction({copy}, "alert");

  // The pair holds the revision first and the sid second. Both are ints, so swapping them would
  // still compile. The revision is 2 because the action change added a row.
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
  // Raises this copy to revision 2, the revision its policy_filter row names below, so the look-up
  // must return the stored filter_rev and not simply 1.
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
  // Both rows have the same source, so an empty destination must match only the stored 0. If it
  // matched any destination, the first case would find two rows.
  for (const Case& c : {Case{"10.0.0.1", "", {1, sourceOnly}}, Case{"10.0.0.1", "192.168.1.2", {2, both}}}) {
    FilterPolicy filter;
    filter.sid = 2001;
    filter.ip_src = c.src;
    filter.ip_dst = c.dst;
    EXPECT_EQ(db.getFilterSignatureUnique(filter), c.expected) << c.src << " -> " << c.dst;
  }

  FilterPolicy missing;
  missing.sid = 2001;
  // The destination alone does not match the second row, whose source is not 0. An empty address
  // is a condition of its own, not a wildcard.
  missing.ip_dst = "192.168.1.2";
  try {
    db.getFilterSignatureUnique(missing);
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Not found unique for filter policy");
  }

  FilterPolicy bad;
  bad.sid = 2001;
  // The last octet exceeds 255, so the address is refused as a bad parameter instead of being
  // reported as not found.
  bad.ip_src = "10.0.0.256";
  EXPECT_THROW(db.getFilterSignatureUnique(bad), IPSParamException);
}

TEST_F(ModifiedSignatureTest, ClearKeepsExactlyTheRevisionsThatEventsName) {
  const int a = db.addModifiedSignature(copyOf(2001, 1, "trojan-activity"), 1);
  const int b = db.addModifiedSignature(copyOf(2002, 1, "trojan-activity"), 1);
  db.updateModifiedSignatureAction({a, b}, "alert");
  // The first copy now has revisions 1 to 3 and the second has 1 and 2.
  db.updateModifiedSignatureAction({a}, "drop");
  // Events name a/1 (an old revision) and b/2.
  sql("INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, timestamp, ts_epoch) VALUES (1, " +
      std::to_string(a) + ", 1, 1, now(), 0), (1, " + std::to_string(b) + ", 2, 1, now(), 0)");

  db.clearUnusedModifiedSignature();

  // Revisions 2 and 3 of the first copy and revision 1 of the second are gone. Being the newest
  // revision does not protect a row; only an event naming that exact sid and revision does.
  EXPECT_EQ(sql("SELECT string_agg(sig_sid || '/' || sig_rev, ',' ORDER BY sig_sid, sig_rev) FROM "
                "modified_signature"),
            std::to_string(a) + "/1," + std::to_string(b) + "/2");
}

}  // namespace
}  // namespace kivozeb::test
