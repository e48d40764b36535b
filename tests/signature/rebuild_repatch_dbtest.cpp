// A full rebuild of the signature folder (rule files converted again from
// the ruleset, database build, stored policies patched in again) must leave
// the engine with the same behaviour as the policy writes that made those
// policies one by one: for every (source, destination) pair of a grid the
// generated lines of the signature give the same action, or none.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_base.h"
#include "signature/signature_config.h"
#include "tests/signature/policy_fixture.h"
#include "tests/signature/rule_evaluator.h"
#include "utils/signature_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;

constexpr int kSid = 3200001;
constexpr char kClasstype[] = "misc-attack";

// The filtered source lies outside $HOME_NET, the filtered destination
// inside, as for filters made from events of an inbound rule; the others
// are unfiltered addresses on either side.
constexpr char kSource[] = "10.0.0.5";
constexpr char kDestination[] = "192.168.1.20";
const char* const kSources[] = {kSource, "10.0.0.6", "192.168.1.30"};
const char* const kDestinations[] = {kDestination, "192.168.1.21", "10.0.0.7"};

struct Filter {
  const char* src;  // "" for any
  const char* dst;
};

struct Layout {
  const char* name;
  std::vector<Filter> filters;
};

const std::vector<Layout> kLayouts = {
    {"Source", {{kSource, ""}}},
    {"Destination", {{"", kDestination}}},
    {"Pair", {{kSource, kDestination}}},
    {"SourceAndDestinationApart", {{kSource, ""}, {"", kDestination}}},
};

struct Case {
  std::string name;
  std::optional<std::string> signatureAction;
  std::vector<Filter> filters;
  std::string filterAction;
  bool classDisabled = false;
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.name; }

std::string capitalized(std::string text) {
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const std::optional<std::string>& signature :
       {std::optional<std::string>(), std::optional<std::string>("alert"), std::optional<std::string>("drop"),
        std::optional<std::string>("disabled")}) {
    for (const Layout& layout : kLayouts) {
      for (const char* action : {"alert", "drop", "disabled"}) {
        Case c;
        c.name = (signature ? "Signature" + capitalized(*signature) : std::string("NoSignaturePolicy")) + "Filter" +
                 layout.name + capitalized(action);
        c.signatureAction = signature;
        c.filters = layout.filters;
        c.filterAction = action;
        all.push_back(c);
      }
    }
  }
  // A disabled classtype as a whole changes no generated line, neither when
  // written nor when re-patched.
  all.push_back({"ClassDisabledAlone", std::nullopt, {}, "", true});
  all.push_back({"ClassDisabledSignatureAlertFilterSourceDisabled", "alert", {{kSource, ""}}, "disabled", true});
  all.push_back({"ClassDisabledSignatureDropFilterPairAlert", "drop", {{kSource, kDestination}}, "alert", true});
  return all;
}

class RebuildRepatchTest : public PolicyEngineTest, public ::testing::WithParamInterface<Case> {
 protected:
  // A ruleset with the signature under test and a neighbour in its
  // classtype, so that the rebuild has more than one line to keep apart.
  RebuildRepatchTest()
      : RebuildRepatchTest(makeRulesetDir({
            rulesetLine("alert tcp $EXTERNAL_NET any -> $HOME_NET 80", "ET TEST inbound", kClasstype, kSid,
                        "content:\"x\"; "),
            rulesetLine("alert tcp $HOME_NET any -> $EXTERNAL_NET 25", "ET TEST outbound", kClasstype, kSid + 1),
        })) {}
  explicit RebuildRepatchTest(const std::string& folder) : PolicyEngineTest(folder), dir(folder) {}

  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    PolicyEngineTest::SetUp();
  }
  void TearDown() override {
    PolicyEngineTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  // (source -> destination) to the action of the one line that fires, "none"
  // when no line fires, or every firing action when several do.
  std::map<std::string, std::string> grid() const {
    std::vector<_rule_info> generated;
    for (const auto& [line, type] : signatureLines(kClasstype, kSid)) {
      generated.push_back(line);
    }
    std::map<std::string, std::string> actions;
    for (const char* s : kSources) {
      for (const char* d : kDestinations) {
        std::string fired;
        for (const _rule_info& line : firingLines(generated, evaluator, ipv4Number(s), ipv4Number(d))) {
          fired += (fired.empty() ? "" : " and ") + KIVO::IPS::Utils::SignatureUtils::getRuleAction(line.action) +
                   " (" + line.sid + ")";
        }
        actions[std::string(s) + " -> " + d] = fired.empty() ? "none" : fired;
      }
    }
    return actions;
  }

  // The copy sids hold no meaning of their own: a rebuild numbers them
  // afresh. Only the actions are compared.
  static std::map<std::string, std::string> withoutSids(std::map<std::string, std::string> actions) {
    for (auto& [pair, action] : actions) {
      std::string plain;
      bool inSid = false;
      for (char c : action) {
        inSid = c == '(' ? true : inSid;
        if (!inSid) {
          plain += c;
        }
        inSid = c == ')' ? false : inSid;
      }
      while (!plain.empty() && plain.back() == ' ') {
        plain.pop_back();
      }
      action = plain;
    }
    return actions;
  }

  static std::string describe(const std::map<std::string, std::string>& actions) {
    std::ostringstream out;
    for (const auto& [pair, action] : actions) {
      out << "\n  " << pair << ": " << action;
    }
    return out.str();
  }

  std::string generatedFiles() const {
    std::string text;
    for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
      text += std::string("\n== ") + kClasstype + suffix + "\n" + world.signatureFile(kClasstype, suffix);
    }
    return text;
  }

  const AddressEvaluator evaluator{{{"HOME_NET", kHomeNet}, {"EXTERNAL_NET", "!$HOME_NET"}}};
  std::string dir;
};

TEST_P(RebuildRepatchTest, RebuildWithRepatchGivesTheActionsOfTheStepByStepWrites) {
  const Case& test = GetParam();
  if (test.classDisabled) {
    KIVO::IPS::Signature::ClassPolicy policy;
    policy.class_name = kClasstype;
    policy.action = "disabled";
    manager->setClassPolicy(policy);
  }
  if (test.signatureAction) {
    manager->addSignaturePolicy(signaturePolicy(kSid, *test.signatureAction));
  }
  for (const Filter& filter : test.filters) {
    manager->addFilterPolicy(filterPolicy(kSid, filter.src, filter.dst, test.filterAction));
  }
  const std::map<std::string, std::string> written = grid();
  const std::string writtenFiles = generatedFiles();
  for (const auto& [pair, action] : written) {
    ASSERT_EQ(action.find(" and "), std::string::npos) << pair << " fires several lines after the writes"
                                                      << writtenFiles;
  }

  // The full rebuild as at an engine start without the build marker or
  // after a restore: fresh rule files, the database built from them, the
  // settings file's default action (the rule's own here), the stored
  // policies patched in again.
  manager.reset();
  convertInstalledRuleset();
  world.root().writeFile(KIVO::IPS::Paths::kSignatureConf, std::string("[") + kClasstype + "]\ndefault_action=alert\n");
  {
    // As an update rebuilds: every step over one session.
    KIVO::IPS::DBBase session;
    ASSERT_TRUE(session.connect());
    KIVO::IPS::Signature::SignatureManager rebuilder(session);
    rebuilder.buildSignatureDatabase();
    ASSERT_TRUE(KIVO::IPS::SignatureConfig().patchRules(true, session));
    rebuilder.patchPolicyRule();
  }
  const std::map<std::string, std::string> rebuilt = grid();

  EXPECT_EQ(withoutSids(rebuilt), withoutSids(written))
      << "after the writes:" << describe(written) << writtenFiles << "\nafter the rebuild:" << describe(rebuilt)
      << generatedFiles();
  expectFilesParse(kClasstype);
  expectRowsMatchLines(kClasstype, kSid);
}

TEST(RebuildOverGivenConnectionTest, ManagerNeedsAConnectedSession) {
  const KIVO::IPS::DBBase unconnected;
  EXPECT_THROW(KIVO::IPS::Signature::SignatureManager manager(unconnected), KIVO::IPS::IPSDataBaseException);
}

INSTANTIATE_TEST_SUITE_P(Policies, RebuildRepatchTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace kivozeb::test
