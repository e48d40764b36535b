// The policy engine's read side: the policy list, the classtype rule lists
// and counts, and one rule as the engine sees it, against the private
// database.

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "db/db_policy.h"
#include "db/db_signature.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/signature_world.h"
#include "utils/ips_exception.h"

namespace {

using namespace KIVO::IPS;
using namespace KIVO::IPS::Signature;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::SignatureWorld;

// Member names, sorted by the JSON library.
std::vector<std::string> memberNames(const Json::Value& object) { return object.getMemberNames(); }

// A null Json::Value also reports size 0, so the type is checked too: the empty listing has to be
// [] and not null.
TEST(SignatureListingDbTest, ListsNoPolicyAsAnEmptyArray) {
  SignatureWorld world;
  SignatureManager manager;
  const Json::Value list = manager.listPolicy();
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(list.size(), 0u);
}

// The rows are written through DBPolicy directly, so filter_sid 4000123 and filter_rev 7 are the
// test's own numbers and no rule copy has to stand behind them. The three expected entries are
// then read by position, which is why the size is asserted before list[0] is touched.
TEST(SignatureListingDbTest, ListsClassThenSignatureThenFilterPolicies) {
  SignatureWorld world;
  {
    DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    // Added in the reverse of the listing's group order.
    FilterPolicy filter;
    filter.sid = 2000567;
    filter.filter_sid = 4000123;
    filter.filter_rev = 7;
    filter.class_name = "misc-attack";
    filter.name = "filter name";
    filter.action = "drop";
    filter.ip_src = "10.0.0.1";
    filter.comment = "f";
    policies.addFilterPolicy(filter);
    SignaturePolicy unchanged;
    unchanged.sid = 2000564;
    unchanged.class_name = "misc-attack";
    unchanged.name = "sig name";
    unchanged.action = "unchange";
    unchanged.comment = "s";
    policies.addSignaturePolicy(unchanged);
    ClassPolicy disabled;
    disabled.class_name = "trojan-activity";
    disabled.action = "disabled";
    disabled.comment = "c";
    policies.addClassPolicy(disabled);
  }
  SignatureManager manager;
  const Json::Value list = manager.listPolicy();
  ASSERT_EQ(list.size(), 3u);

  const Json::Value& klass = list[0];
  // Comparing the whole name list catches an added member as well as a lost one. A class entry
  // carries no "order", "sid" or "class_name"; its class stands in "name".
  EXPECT_EQ(memberNames(klass), (std::vector<std::string>{"action", "comment", "name", "severity", "type"}));
  EXPECT_EQ(klass["type"].asInt(), 1);
  EXPECT_EQ(klass["name"].asString(), "trojan-activity");
  // None of the policies above sets a severity, so the value has to be supplied by the listing. It
  // is compared letter for letter: "high" here, "Medium" for misc-attack below.
  EXPECT_EQ(klass["severity"].asString(), "high");
  EXPECT_EQ(klass["action"].asString(), "disabled");
  EXPECT_EQ(klass["comment"].asString(), "c");

  const Json::Value& signature = list[1];
  EXPECT_EQ(memberNames(signature), (std::vector<std::string>{"action", "class_name", "comment", "name", "order",
                                                              "severity", "sid", "type"}));
  EXPECT_EQ(signature["type"].asInt(), 2);
  EXPECT_TRUE(signature["order"].isInt());
  // "unchange" has no rank of its own and gets -1, the same number as an unknown action.
  EXPECT_EQ(signature["order"].asInt(), -1);
  EXPECT_TRUE(signature["sid"].isInt());
  EXPECT_EQ(signature["sid"].asInt(), 2000564);
  EXPECT_EQ(signature["name"].asString(), "sig name");
  EXPECT_EQ(signature["class_name"].asString(), "misc-attack");
  EXPECT_EQ(signature["severity"].asString(), "Medium");
  EXPECT_EQ(signature["action"].asString(), "unchange");
  EXPECT_EQ(signature["comment"].asString(), "s");

  const Json::Value& filter = list[2];
  EXPECT_EQ(memberNames(filter), (std::vector<std::string>{"action", "class_name", "comment", "ip_dst", "ip_src",
                                                           "name", "order", "severity", "sid", "type"}));
  // Signature and filter entries share type 2. What tells them apart is that a filter entry has
  // the ip_src and ip_dst members.
  EXPECT_EQ(filter["type"].asInt(), 2);
  EXPECT_EQ(filter["order"].asInt(), 1);
  EXPECT_EQ(filter["sid"].asInt(), 2000567);
  EXPECT_EQ(filter["ip_src"].asString(), "10.0.0.1");
  // Reading an absent member as a string would also give "". It is the name list above that proves
  // ip_dst is present and empty for a filter without a destination.
  EXPECT_EQ(filter["ip_dst"].asString(), "");
  EXPECT_EQ(filter["action"].asString(), "drop");
  EXPECT_EQ(filter["comment"].asString(), "f");
}

TEST(SignatureListingDbTest, PolicyOrderRanksTheAction) {
  SignatureWorld world;
  SignatureManager manager;
  // The match is exact: "Drop" and "drop " with a trailing blank both fall to -1, as do the empty
  // string and "pass".
  const struct {
    const char* action;
    int order;
  } cases[] = {{"drop", 1},  {"alert", 2},   {"disabled", 3}, {"unchange", -1},
               {"pass", -1}, {"Drop", -1},   {"", -1},        {"drop ", -1}};
  for (const auto& c : cases) {
    // The brackets make a trailing blank or an empty action visible in the failure text.
    EXPECT_EQ(manager.getPolicyOrder(c.action), c.order) << "[" << c.action << "]";
  }
}

TEST(SignatureListingDbTest, FailedPolicyReadIsReportedAsAListingFailure) {
  SignatureWorld world;
  // Just one of the policy tables is dropped. The listing must then fail as a whole instead of
  // returning the class and signature entries it could still read.
  queryValue("DROP TABLE policy_filter");
  SignatureManager manager;
  // The capture has to exist before the call, because the database cause is checked in the log
  // while the exception carries the general text.
  LogCapture log;
  try {
    manager.listPolicy();
    // ADD_FAILURE records the failure without leaving the test, so the log check below still runs.
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to list policy");
  }
  EXPECT_TRUE(log.contains("Get Datbase Exception: Failed to execute pgsql"));
}

TEST(SignatureListingDbTest, SignatureListAndCountsComeFromTheTable) {
  SignatureWorld world;
  SignatureManager manager;
  const Json::Value rules = manager.listSignature("misc-attack");
  ASSERT_TRUE(rules.isArray());
  // The set is for the lookup of one sid. The size check below uses the array itself, because the
  // set would hide a rule listed twice.
  std::set<std::string> sids;
  for (const Json::Value& rule : rules) {
    sids.insert(rule["sig_sid"].asString());
  }
  EXPECT_EQ(sids.count("2000564"), 1u);
  // The expected number is counted from the tables, so it follows the sample ruleset. Rules that
  // are not in use and rules marked noalert are left out of the list.
  EXPECT_EQ(rules.size(), std::stoul(queryValue(
                              "SELECT count(*) FROM signature JOIN sig_class USING (sig_class_id) WHERE "
                              "sig_class_name = 'misc-attack' AND sig_using AND NOT sig_noalert")));

  // Made-up totals show that getSignatureCount returns the stored columns, enabled first and total
  // second, and does not count signature rows again.
  queryValue("UPDATE sig_class SET sig_enabled_count = 5, sig_total_count = 9 WHERE sig_class_name = 'misc-attack'");
  EXPECT_EQ(manager.getSignatureCount("misc-attack"), std::make_pair(5, 9));
  // An unknown class is an error for the counts but an empty list for the rules, so callers have
  // to handle the two differently.
  EXPECT_THROW(manager.getSignatureCount("no-such-class"), IPSDataBaseNotFoundException);
  EXPECT_EQ(manager.listSignature("no-such-class").size(), 0u);
}

// 3999999 lies directly below 4000000, the first generated sid in the next test, so this checks
// the upper edge of the ruleset's range.
TEST(SignatureListingDbTest, RuleOfARulesetSidComesFromTheSignatureTable) {
  SignatureWorld world;
  _rule_info last;
  last.state = RULE_STATE_ACTIVE;
  last.action = RULES_ACTION_DROP;
  last.ip_proto = "tcp";
  last.ip_src = "any";
  last.port_src = "any";
  last.ip_dst = "$HOME_NET";
  last.port_dst = "80";
  last.msg = "TEST last ruleset sid";
  last.sid = "3999999";
  last.classtype = "misc-attack";
  last.raw_rule = "drop tcp any any -> $HOME_NET 80 (msg:\"TEST last ruleset sid\"; sid:3999999; rev:2;)";
  last.rev = 2;
  {
    DBSignature db;
    ASSERT_TRUE(db.connect());
    db.insertSignature({last});
  }
  SignatureManager manager;
  const _rule_info rule = manager.getRule(3999999, 2);
  EXPECT_EQ(rule.sid, "3999999");
  EXPECT_EQ(rule.rev, 2);
  EXPECT_EQ(rule.action, RULES_ACTION_DROP);
  EXPECT_EQ(rule.raw_rule, last.raw_rule);
  // The revision is part of the key: the sid exists with revision 2, and asking for 3 finds
  // nothing instead of falling back.
  EXPECT_THROW(manager.getRule(3999999, 3), IPSDataBaseNotFoundException);
}

TEST(SignatureListingDbTest, RuleOfAGeneratedSidShowsTheCopy) {
  SignatureWorld world;
  int first = 0;
  {
    DBSignature db;
    ASSERT_TRUE(db.connect());
    // This copy is made by hand for 2000565, a signature that gets no policy in this test. It must
    // still be readable after the patch run below.
    _rule_info copy = db.getDefaultSignature(2000565);
    copy.action = RULES_ACTION_DROP;
    first = db.addModifiedSignature(copy, MODIFIED_SIGNATURE_POLICY);
  }
  // In a fresh database the first generated sid is 4000000. The fixed sid in the getRule call
  // below depends on it.
  ASSERT_EQ(first, 4000000);

  // The pair and the signature policy concern the same sid with different actions, "alert" and
  // "drop", so the action of a generated line shows which policy it came from.
  FilterPolicy pair;
  pair.sid = 2000564;
  pair.class_name = "misc-attack";
  pair.action = "alert";
  pair.ip_src = "10.0.0.1";
  pair.ip_dst = "10.0.0.2";
  SignaturePolicy drop;
  drop.sid = 2000564;
  drop.class_name = "misc-attack";
  drop.action = "drop";
  {
    DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    policies.addSignaturePolicy(drop);
    policies.addFilterPolicy(pair);
  }
  SignatureManager manager;
  // The policies were stored as table rows alone; this run generates the copies and rule files
  // that the rest of the test reads.
  manager.patchPolicyRule();

  const _rule_info copy = manager.getRule(4000000, 1);
  EXPECT_EQ(copy.sid, "4000000");
  EXPECT_EQ(copy.action, RULES_ACTION_DROP);
  EXPECT_EQ(copy.msg, "ET EXPLOIT Pwdump3e Session Established Reg-Entry port 139");

  DBSignature db;
  ASSERT_TRUE(db.connect());
  const std::vector<ModifiedSignature> sources =
      db.getModifiedSignature(std::set<int>{2000564}, MODIFIED_SIGNATURE_ADDITION_SRC);
  // One source and destination pair yields exactly one addition by source.
  ASSERT_EQ(sources.size(), 1u);
  const ModifiedSignature& stored = sources[0];
  const _rule_info addition = manager.getRule(stored.sig_sid, stored.sig_rev);
  EXPECT_EQ(addition.sid, std::to_string(stored.sig_sid));
  EXPECT_EQ(addition.rev, 1);
  EXPECT_EQ(addition.state, RULE_STATE_ACTIVE);
  EXPECT_EQ(addition.action, RULES_ACTION_DROP);
  EXPECT_EQ(addition.ip_src, "10.0.0.1");
  EXPECT_EQ(addition.ip_dst, "[$HOME_NET,![10.0.0.2]]");
  const std::string head = "drop tcp 10.0.0.1 any -> [$HOME_NET,![10.0.0.2]] 445 ";
  // rfind with start position 0 can match at the beginning alone, which makes this a prefix test.
  EXPECT_EQ(addition.raw_rule.rfind(head, 0), 0u) << addition.raw_rule;
  // The text must carry the generated sid and its own revision, not those of the rule it was
  // copied from.
  EXPECT_NE(addition.raw_rule.find(" sid:" + addition.sid + ";"), std::string::npos);
  EXPECT_NE(addition.raw_rule.find(" rev:1;"), std::string::npos);
  // The line the engine reads is the same.
  const std::string additionFile = world.signatureFile("misc-attack", "_addition");
  // The appended newline requires the file's line to end where raw_rule ends, so a line with
  // further text would not match.
  EXPECT_NE(additionFile.find(addition.raw_rule + "\n"), std::string::npos);

  EXPECT_THROW(manager.getRule(stored.sig_sid, 2), IPSDataBaseNotFoundException);
}

}  // namespace
