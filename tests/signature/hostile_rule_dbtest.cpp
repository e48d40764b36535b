// Ruleset rules of awkward shapes: a message with a carriage return, a
// message longer than the policy tables' name column, options holding a
// second "sid:" text after the rule's own, and a byte that is not UTF-8
// outside the message. A policy on such a rule either works (the rule's
// own line and only it is replaced by its copies) or is refused with
// nothing changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/signature/policy_fixture.h"
#include "utils/signature_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Signature::SignatureManager;

constexpr char kClass[] = "attempted-admin";
constexpr char kHeader[] = "alert tcp $EXTERNAL_NET any -> $HOME_NET 80";

const std::vector<std::string>& hostileLines() {
  static const std::vector<std::string> lines = {
      rulesetLine(kHeader, "ET TEST carriage\rreturn", kClass, 3200001),
      rulesetLine(kHeader, "ET TEST long " + std::string(400, 'x'), kClass, 3200002),
      rulesetLine(kHeader, "ET TEST second sid", kClass, 3200003, "", "content:\"sid:3200004;\"; "),
      // A revision of its own, so that a parser that takes the last "sid:"
      // text of the line before does not store two rows under one key.
      rulesetLine(kHeader, "ET TEST neighbour", kClass, 3200004, "", "", 4),
      rulesetLine(kHeader, "ET TEST byte", kClass, 3200005, "content:\"caf\xe9\"; "),
  };
  return lines;
}

class HostileRuleTest : public PolicyEngineTest {
 protected:
  void SetUp() override {
    dir = makeRulesetDir(hostileLines());
    ASSERT_FALSE(dir.empty());
    SetUpFrom(dir);
  }
  void TearDown() override {
    PolicyEngineTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  // Active lines of the classtype file by their text.
  std::vector<std::string> activeLines() const {
    std::vector<std::string> active;
    for (const std::string& line : world.signatureLines(kClass)) {
      if (!line.empty() && line[0] != '#') {
        active.push_back(line);
      }
    }
    return active;
  }

  std::string dir;
};

TEST_F(HostileRuleTest, PolicyOnAnAwkwardRuleWorksOrChangesNothing) {
  const std::vector<std::pair<const char*, std::function<void(SignatureManager&, int)>>> operations = {
      {"signature policy", [](SignatureManager& m, int sid) { m.addSignaturePolicy(signaturePolicy(sid, "drop")); }},
      {"filter policy",
       [](SignatureManager& m, int sid) { m.addFilterPolicy(filterPolicy(sid, "10.0.0.1", "", "drop")); }},
      {"class-wide action", [](SignatureManager& m, int sid) { m.setSignatureAction(kClass, {sid}, "drop"); }},
  };
  int worked = 0;
  for (const int sid : {3200001, 3200002, 3200003, 3200004, 3200005}) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(std::string(name) + " on " + std::to_string(sid));
      std::filesystem::remove_all(dir);
      SetUp();
      const std::vector<std::string> activeBefore = activeLines();
      const std::string before = snapshot();
      const Thrown thrown = thrownBy([&] { operation(*manager, sid); });
      if (thrown.kind != "none") {
        EXPECT_EQ(snapshot(), before) << thrown.kind << " " << thrown.text;
        continue;
      }
      ++worked;
      // Exactly the rule's own line left the engine, and a copy carrying
      // the sid's own options stands in for it.
      const std::vector<std::string> activeAfter = activeLines();
      EXPECT_EQ(activeAfter.size() + 1, activeBefore.size());
      for (const std::string& line : activeAfter) {
        EXPECT_NE(std::find(activeBefore.begin(), activeBefore.end(), line), activeBefore.end()) << line;
      }
      expectFilesParse(kClass);
      expectRowsMatchLines(kClass, sid);
      const auto copies = signatureLines(kClass, sid);
      int active = 0;
      for (const auto& [line, type] : copies) {
        active += type != 0 && line.state == KIVO::IPS::RULE_STATE_ACTIVE ? 1 : 0;
        if (type != 0) {
          EXPECT_EQ(line.raw_rule.find("sid:" + std::to_string(sid) + ";"), std::string::npos) << line.raw_rule;
        }
      }
      EXPECT_GE(active, 1);
      // The stored name fits its column.
      const std::string stored = queryValue("SELECT sig_name FROM policy_signature WHERE raw_sid = " +
                                            std::to_string(sid) + " UNION SELECT sig_name FROM policy_filter "
                                            "WHERE raw_sid = " + std::to_string(sid) + " LIMIT 1");
      EXPECT_LE(stored.size(), 300u);
    }
  }
  // The long message and the byte outside it at least are served.
  EXPECT_GE(worked, 6);
}

// The rule whose options hold a byte that is not UTF-8 cannot be stored as
// text: the load skips it with a warning, and a policy on it is refused with
// its own line left in force, untouched.
TEST_F(HostileRuleTest, RuleThatCannotBeStoredTakesNoPolicyAndStaysInForce) {
  const std::string before = world.signatureFile(kClass);
  EXPECT_THROW(manager->getRule(3200005, 3), std::exception);
  EXPECT_THROW(manager->addSignaturePolicy(signaturePolicy(3200005, "drop")), std::exception);
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_signature WHERE raw_sid = 3200005"), "0");
  EXPECT_EQ(queryValue("SELECT count(*) FROM modified_signature WHERE raw_sid = 3200005"), "0");
  EXPECT_EQ(world.signatureFile(kClass), before);
  const std::vector<std::string> active = activeLines();
  EXPECT_EQ(std::count_if(active.begin(), active.end(),
                          [](const std::string& line) { return line.find("caf\xe9") != std::string::npos; }),
            1);
}

// The signature table takes no action outside the vocabulary, after which
// the rule could not be read back.
TEST_F(HostileRuleTest, SignatureActionOutsideTheVocabularyIsRefused) {
  KIVO::IPS::Signature::DBSignature table;
  ASSERT_TRUE(table.connect());
  EXPECT_THROW(table.updateSignatureAction(3200004, "pwned"), KIVO::IPS::IPSParamException);
  EXPECT_THROW(table.updateSignatureDefaultActionByClass(kClass, "pwned"), KIVO::IPS::IPSParamException);
  EXPECT_EQ(KIVO::IPS::Utils::SignatureUtils::getRuleAction(manager->getRule(3200004, 4).action), "alert");
}

}  // namespace
}  // namespace kivozeb::test
