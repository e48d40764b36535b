// Migration of the predecessor package's per-classtype settings into class
// and signature policies, against the converted sample ruleset and its
// loaded database.

#include <gtest/gtest.h>
#include <syslog.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/signature/policy_fixture.h"
#include "tests/support/database.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::queryValue;

constexpr int kAbsentSid = 999999001;
constexpr int kOtherAbsentSid = 999999002;

class SignatureMigrationTest : public kivozeb::test::PolicyEngineTest {
 protected:
  /// `count` active rules of the classtype that count as enabled (no
  /// noalert flowbit) and whose copies fit a rule file's line, in file order.
  std::vector<int> sidsOf(const std::string& classtype, size_t count) const {
    std::vector<int> sids;
    for (const _rule_info& rule : lines(classtype)) {
      if (rule.state == RULE_STATE_ACTIVE && !rule.noalert && sids.size() < count) {
        sids.push_back(std::stoi(rule.sid));
      }
    }
    EXPECT_EQ(sids.size(), count) << classtype << " has too few rules for the test";
    return sids;
  }

  void writePredecessorFile(const std::string& content) {
    world.root().writeFile(Paths::kPredecessorSignatureConf, content);
  }

  static std::string classPolicy(const std::string& classtype) {
    return queryValue(
        "SELECT p.action FROM policy_class p JOIN sig_class c ON c.sig_class_id = p.sig_class_id "
        "WHERE c.sig_class_name = '" + classtype + "'");
  }
  /// "sid:action" of every signature policy, in sid order.
  static std::string signaturePolicies() {
    return queryValue("SELECT string_agg(raw_sid || ':' || action, ',' ORDER BY raw_sid) FROM policy_signature");
  }
  /// The raw sids that have generated copies, in sid order.
  static std::string copiedSids() {
    return queryValue(
        "SELECT string_agg(raw_sid::text, ',' ORDER BY raw_sid) FROM (SELECT DISTINCT raw_sid FROM "
        "modified_signature) copied");
  }
  /// The action of the sid's main copy line in "<classtype>_modified"; ""
  /// when it has none.
  std::string mainCopyAction(const std::string& classtype, int sid) const {
    const std::string copy =
        queryValue("SELECT max(sig_sid) FROM modified_signature WHERE type = 1 AND raw_sid = " + std::to_string(sid));
    if (copy.empty()) {
      return "";
    }
    const std::vector<_rule_info> found = linesOf(classtype, "_modified", std::stoi(copy));
    return found.size() == 1 ? Utils::SignatureUtils::getRuleAction(found[0].action) : "<" + std::to_string(found.size()) + " lines>";
  }
  /// Whether the sid's raw line in its classtype file is active.
  bool rawLineActive(const std::string& classtype, int sid) const {
    const std::vector<_rule_info> found = linesOf(classtype, "", sid);
    return found.size() == 1 && found[0].state == RULE_STATE_ACTIVE;
  }
};

TEST_F(SignatureMigrationTest, WithoutThePredecessorsFileNothingChanges) {
  const std::string before = snapshot();
  EXPECT_TRUE(manager->updateRulesFromIPS());
  EXPECT_EQ(snapshot(), before);
  const std::string expected = world.root().path(Paths::kPredecessorSignatureConf) +
                               " does not exist. skip migrate signature.conf";
  ASSERT_EQ(log.count(expected), 1u);
  for (const kivozeb::test::LogCapture::Line& line : log.lines()) {
    if (line.text.find(expected) != std::string::npos) {
      EXPECT_EQ(line.priority, LOG_ERR);
    }
  }
}

TEST_F(SignatureMigrationTest, EnabledValuesBecomeClassPolicies) {
  struct Case {
    std::string classtype;
    std::string value;
    std::string existing;  // class policy before the migration; "" for none
    std::string expected;  // class policy after it; "" for none
  };
  const std::vector<Case> cases = {
      // The predecessor shipped these three off: its "no" is not carried over.
      {"misc-activity", "no", "", ""},
      {"policy-violation", "no", "", ""},
      {"others", "no", "", ""},
      {"misc-activity", "yes", "", "enabled"},
      {"trojan-activity", "no", "", "disabled"},
      {"attempted-dos", "yes", "", "enabled"},
      {"trojan-activity", "no", "enabled", "disabled"},
      {"attempted-dos", "yes", "disabled", "enabled"},
      {"attempted-recon", "nope", "", ""},
      {"attempted-recon", "Yes", "", ""},
      {"attempted-recon", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classtype + " enabled=" + c.value + " over [" + c.existing + "]");
    queryValue("DELETE FROM policy_class");
    if (!c.existing.empty()) {
      Signature::ClassPolicy policy;
      policy.class_name = c.classtype;
      policy.action = c.existing;
      manager->addClassPolicy(policy);
    }
    writePredecessorFile("[" + c.classtype + "]\nenabled=" + c.value + "\n");
    EXPECT_TRUE(manager->updateRulesFromIPS());
    EXPECT_EQ(classPolicy(c.classtype), c.expected.empty() ? c.existing : c.expected);
    EXPECT_EQ(queryValue("SELECT count(*) FROM policy_class"), c.expected.empty() && c.existing.empty() ? "0" : "1");
  }
  EXPECT_TRUE(log.contains("skip migrating default class policy: [misc-activity] enabled = no"));
  EXPECT_TRUE(log.contains("skip migrate invalid class policy: [attempted-recon] enabled = nope"));
  // "nope" and "Yes" are logged, the empty value is not.
  EXPECT_EQ(log.count("skip migrate invalid class policy: [attempted-recon]"), 2u);
  EXPECT_EQ(signaturePolicies(), "");
}

TEST_F(SignatureMigrationTest, SidListsBecomeSignaturePolicies) {
  const std::vector<int> trojan = sidsOf("trojan-activity", 1);
  const std::vector<int> dos = sidsOf("attempted-dos", 5);
  const std::vector<int> violation = sidsOf("policy-violation", 1);
  const std::string dosCounts = counts("attempted-dos");
  auto s = [](int sid) { return std::to_string(sid); };

  writePredecessorFile(
      // Keys are taken in text order, each overwriting: alertsid, then
      // default_action, disablesid, dropsid, enabled, enablesid.
      "[trojan-activity]\nalertsid=" + s(trojan[0]) + "\nenablesid= " + s(trojan[0]) + "\n" +
      "[attempted-dos]\nenablesid=" + s(dos[0]) + "\nalertsid=" + s(dos[1]) + "," + s(dos[2]) + "\ndropsid=" +
      s(dos[2]) + "\ndisablesid=" + s(dos[3]) + "\ndefault_action=drop\n" +
      // Absent sids are skipped; the others of the list are migrated.
      "[policy-violation]\ndropsid=" + s(kAbsentSid) + "," + s(violation[0]) + ",\n" +
      // A sid the table holds under another classtype never acted on this
      // section's rules: skipped.
      "[misc-attack]\nalertsid=" + s(dos[4]) + "\n");
  EXPECT_TRUE(manager->updateRulesFromIPS());

  struct Expected {
    std::string classtype;
    int sid;
    std::string action;
  };
  const std::vector<Expected> expected = {
      {"trojan-activity", trojan[0], "drop"},   // enablesid in trojan-activity, after alertsid
      {"attempted-dos", dos[0], "alert"},       // enablesid elsewhere
      {"attempted-dos", dos[1], "alert"},
      {"attempted-dos", dos[2], "drop"},        // dropsid after alertsid
      {"attempted-dos", dos[3], "disabled"},
      {"policy-violation", violation[0], "drop"},
  };
  std::set<int> sids;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.classtype + " " + s(e.sid));
    sids.insert(e.sid);
    EXPECT_EQ(policyAction(e.sid), e.action);
    EXPECT_EQ(signatureAction(e.sid), e.action);
    EXPECT_EQ(mainCopyAction(e.classtype, e.sid), e.action);
    EXPECT_FALSE(rawLineActive(e.classtype, e.sid)) << "the raw line must give way to its copy";
  }
  std::string all;
  for (int sid : sids) {
    all += (all.empty() ? "" : ",") + s(sid) + ":" + policyAction(sid);
  }
  EXPECT_EQ(signaturePolicies(), all) << "no other sid may get a policy";
  EXPECT_TRUE(rawLineActive("attempted-dos", dos[4]));
  EXPECT_TRUE(log.contains("sid " + s(kAbsentSid) + " doesn't exist, skip."));
  EXPECT_TRUE(log.contains("skip migrating default signature policy: [attempted-dos] default_action = drop"));
  // The recount sees the disabled signature.
  const size_t colon = dosCounts.find(':');
  EXPECT_EQ(counts("attempted-dos"),
            s(std::stoi(dosCounts.substr(0, colon)) - 1) + dosCounts.substr(colon));
  expectFilesParse("attempted-dos");
  expectFilesParse("trojan-activity");
}

TEST_F(SignatureMigrationTest, ListOfAbsentSidsIsSkippedWithOneLogLine) {
  writePredecessorFile("[attempted-dos]\ndropsid=" + std::to_string(kAbsentSid) + "," +
                       std::to_string(kOtherAbsentSid) + "\n");
  const std::string before = snapshot();
  EXPECT_TRUE(manager->updateRulesFromIPS());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(log.count("Get exception while getting sid set:"), 1u);
  EXPECT_FALSE(log.contains("Get signature.conf migration exception"));
}

// A bad entry changes nothing of its own, is reported, and does not keep
// the other entries from being migrated; the caller learns that the
// migration is incomplete.
TEST_F(SignatureMigrationTest, BadEntriesAreReportedAndTheRestIsMigrated) {
  const std::vector<int> dos = sidsOf("attempted-dos", 6);
  const std::vector<int> trojan = sidsOf("trojan-activity", 1);
  auto s = [](int sid) { return std::to_string(sid); };
  struct Bad {
    std::string entry;
    std::string logged;
  };
  const std::vector<Bad> bad = {
      {"[attempted-dos] alertsid: an item that is not a number", "Invalid sid [abc]"},
      {"[attempted-dos] colour: a key that is not a sid list", "Unknown key [colour] in section [attempted-dos]"},
      {"[attempted-dos] dropsid: an empty item between two commas", "Invalid sid []"},
      {"[no-such-class] dropsid: an unknown classtype", "Get exception while migrating signature policies"},
      {"[no-such-class] enabled: an unknown classtype", "Get exception while migrating class policy"},
  };
  writePredecessorFile("[attempted-dos]\nalertsid=" + s(dos[0]) + ",abc\ncolour=" + s(dos[1]) +
                       "\nnote=\ndropsid=" + s(dos[2]) + ",," + s(dos[3]) + "\ndisablesid=" + s(dos[4]) +
                       "\nenabled=yes\n"
                       "[no-such-class]\nenabled=yes\ndropsid=" + s(dos[5]) + "\n"
                       "[trojan-activity]\nenablesid=" + s(trojan[0]) + "\n");

  EXPECT_FALSE(manager->updateRulesFromIPS());

  EXPECT_EQ(log.count("Get signature.conf migration exception"), bad.size());
  for (const Bad& b : bad) {
    EXPECT_TRUE(log.contains(b.logged)) << b.entry;
  }
  // Only the good entries changed anything.
  const std::map<int, std::string> migrated = {{dos[4], "disabled"}, {trojan[0], "drop"}};
  std::string policies;
  std::string copied;
  for (const auto& [sid, action] : migrated) {
    policies += (policies.empty() ? "" : ",") + s(sid) + ":" + action;
    copied += (copied.empty() ? "" : ",") + s(sid);
  }
  EXPECT_EQ(signaturePolicies(), policies);
  EXPECT_EQ(copiedSids(), copied);
  EXPECT_EQ(classPolicy("attempted-dos"), "enabled");
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_class"), "1");
  for (int sid : {dos[0], dos[1], dos[2], dos[3], dos[5]}) {
    EXPECT_TRUE(rawLineActive("attempted-dos", sid)) << sid;
  }
  EXPECT_EQ(world.signatureFile("attempted-dos", "_modified").find(s(dos[0])), std::string::npos);
}

}  // namespace
