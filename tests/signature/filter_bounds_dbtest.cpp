// A filter never widens its rule, and no generated line holds an address
// group with nothing left. Rules whose sides are single literal addresses,
// literal lists, CIDR blocks, variables and negations get tables of filter
// layouts (addresses inside and outside the rule's sides, a filter equal to
// the rule's only address); after every step the generated lines are
// evaluated for every (source, destination) pair of a grid: at most one
// fires, nothing fires where the raw rule does not match, and where it
// matches the policies' precedence decides the action.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/signature/policy_fixture.h"
#include "tests/signature/rule_evaluator.h"
#include "utils/signature_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::SignatureUtils;

// The rules under test, each in its own classtype so that its files hold
// nothing else. HOME_NET is 192.168.0.0/16 in these tests.
struct RuleShape {
  const char* name;
  const char* classtype;
  const char* header;  // action to destination port
};

const RuleShape kRules[] = {
    {"LiteralListDestination", "bad-unknown", "alert udp $HOME_NET any -> [82.163.143.135,82.163.142.137] any"},
    {"SingleLiteralDestination", "attempted-recon", "alert udp any 1985 -> 224.0.0.2 1985"},
    {"BracketedSingleDestination", "trojan-activity", "alert ip $HOME_NET any -> [162.243.103.246] any"},
    {"VariablesInbound", "attempted-admin", "alert tcp $EXTERNAL_NET any -> $HOME_NET any"},
    {"VariableOfAVariable", "attempted-user", "alert tcp $EXTERNAL_NET any -> $SQL_SERVERS 1433"},
    {"NegationAndBlock", "policy-violation", "alert tcp !$HOME_NET any -> 10.20.0.0/16 any"},
    {"LiteralNegationList", "misc-activity", "alert ip [10.20.0.0/16,!10.20.5.5] any -> any any"},
};

const std::vector<std::string> kGrid = {"192.168.1.50",   "192.168.1.60",   "10.77.0.10",      "198.51.100.10",
                                        "82.163.143.135", "82.163.142.137", "224.0.0.2",       "162.243.103.246",
                                        "10.20.5.5",      "10.20.1.1",      "10.20.9.9",       "8.8.8.8",
                                        "192.168.9.9",    "8.8.4.4"};

struct Filter {
  std::string src;  // "" for any
  std::string dst;
  std::string action;
};

struct Layout {
  const char* name;
  std::vector<Filter> filters;
};

// Filters on addresses inside and outside every rule's sides.
const std::vector<Layout> kLayouts = {
    {"SourceInsideHome", {{"192.168.1.50", "", "drop"}}},
    {"SourceOutsideHome", {{"10.77.0.10", "", "drop"}}},
    {"DestinationEqualToOnlyAddress", {{"", "224.0.0.2", "drop"}}},
    {"DestinationEqualToBracketedAddress", {{"", "162.243.103.246", "drop"}}},
    {"DestinationOutsideLiteral", {{"", "198.51.100.10", "drop"}, {"", "10.77.0.10", "alert"}}},
    {"BothListMembers", {{"", "82.163.143.135", "drop"}, {"", "82.163.142.137", "alert"}}},
    {"PairOutsideSource", {{"10.77.0.10", "198.51.100.10", "drop"}, {"10.77.0.10", "192.168.1.60", "alert"}}},
    {"PairsAndSingles",
     {{"198.51.100.10", "192.168.1.50", "drop"}, {"192.168.1.50", "10.20.1.1", "alert"}, {"10.20.5.5", "", "drop"},
      {"", "192.168.1.60", "disabled"}, {"8.8.8.8", "", "alert"}}},
    {"NeitherAddressAmongOthers", {{"", "", "drop"}, {"8.8.8.8", "224.0.0.2", "alert"}}},
};

std::string rulesetDir() {
  std::vector<std::string> lines;
  int sid = 3100001;
  for (const RuleShape& rule : kRules) {
    lines.push_back(rulesetLine(rule.header, std::string("ET TEST ") + rule.name, rule.classtype, sid++));
  }
  return makeRulesetDir(lines);
}

class FilterBoundsTest : public PolicyEngineTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // A scratch root and database with only the rules under test.
  FilterBoundsTest() : FilterBoundsTest(rulesetDir()) {}
  explicit FilterBoundsTest(const std::string& folder) : PolicyEngineTest(folder), dir(folder) {}

  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    PolicyEngineTest::SetUp();
  }
  void TearDown() override {
    PolicyEngineTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  const AddressEvaluator evaluator{
      {{"HOME_NET", kHomeNet}, {"EXTERNAL_NET", "!$HOME_NET"}, {"SQL_SERVERS", "$HOME_NET"}}};
  std::string dir;
};

struct Intent {
  std::optional<std::string> signatureAction;
  std::vector<Filter> filters;
};

std::string effective(const std::string& action, const std::string& rawAction) {
  if (action == "unchange") {
    return rawAction;
  }
  return action == "disabled" ? "" : action;
}

// The action the policies give a packet the raw rule matches.
std::string expectedAction(const Intent& intent, const std::string& s, const std::string& d,
                           const std::string& rawAction) {
  const Filter* found[4] = {nullptr, nullptr, nullptr, nullptr};  // pair, source, destination, neither
  for (const Filter& filter : intent.filters) {
    if (filter.src == s && filter.dst == d) {
      found[0] = &filter;
    } else if (filter.src == s && filter.dst.empty()) {
      found[1] = &filter;
    } else if (filter.src.empty() && filter.dst == d) {
      found[2] = &filter;
    } else if (filter.src.empty() && filter.dst.empty()) {
      found[3] = &filter;
    }
  }
  for (const Filter* filter : found) {
    if (filter != nullptr) {
      return effective(filter->action, rawAction);
    }
  }
  return effective(intent.signatureAction.value_or("unchange"), rawAction);
}

KIVO::IPS::Signature::FilterPolicy record(int sid, const Filter& filter) {
  return filterPolicy(sid, filter.src, filter.dst, filter.action);
}

// Adds the layout's filters one by one on every rule, checks the grid of
// each rule after each, gives every signature a class-wide action, rebuilds
// the signature folder and re-patches every policy into it, then deletes
// the filters; the grid is checked after every step.
TEST_P(FilterBoundsTest, FiltersStayInsideTheRuleAndLeaveNoEmptyGroup) {
  const Layout& layout = kLayouts[GetParam()];
  struct Subject {
    _rule_info raw;
    int sid = 0;
    std::string action;
  };
  std::vector<Subject> subjects;
  for (const RuleShape& shape : kRules) {
    Subject subject;
    subject.raw = findRule([&](const _rule_info& rule) { return rule.classtype == shape.classtype; });
    subject.sid = std::stoi(subject.raw.sid);
    subject.action = SignatureUtils::getRuleAction(subject.raw.action);
    subjects.push_back(subject);
  }

  const auto expectGrid = [&](const Subject& subject, const Intent& intent, bool rows) {
    const _rule_info& raw = subject.raw;
    SCOPED_TRACE(raw.msg);
    if (rows) {
      expectFilesParse(raw.classtype);
      expectRowsMatchLines(raw.classtype, subject.sid);
    }
    std::vector<_rule_info> lines;
    for (const auto& [line, type] : signatureLines(raw.classtype, subject.sid)) {
      lines.push_back(line);
      // Every side the engine reads holds addresses; the grid has an
      // address in every part a layout leaves of a rule's sides, so an
      // active side that holds none of them is an empty group.
      for (const std::string* side : {&line.ip_src, &line.ip_dst}) {
        bool holds = line.state != KIVO::IPS::RULE_STATE_ACTIVE;
        for (const std::string& address : kGrid) {
          holds = holds || evaluator.contains(*side, ipv4Number(address));
        }
        EXPECT_TRUE(holds) << "nothing left in " << *side << ": " << line.raw_rule;
      }
    }
    for (const std::string& s : kGrid) {
      for (const std::string& d : kGrid) {
        const auto firing = firingLines(lines, evaluator, ipv4Number(s), ipv4Number(d));
        const std::string pair = s + " -> " + d;
        ASSERT_LE(firing.size(), 1u) << pair << ": " << firing[0].raw_rule << " and " << firing[1].raw_rule;
        const bool rawMatches =
            evaluator.contains(raw.ip_src, ipv4Number(s)) && evaluator.contains(raw.ip_dst, ipv4Number(d));
        const std::string want = rawMatches ? expectedAction(intent, s, d, subject.action) : "";
        if (want.empty()) {
          EXPECT_TRUE(firing.empty()) << pair << ": " << firing[0].raw_rule << " fires"
                                      << (rawMatches ? "" : " where the rule does not match");
          continue;
        }
        ASSERT_EQ(firing.size(), 1u) << pair << ": nothing fires, expected " << want;
        EXPECT_EQ(SignatureUtils::getRuleAction(firing[0].action), want) << pair << ": " << firing[0].raw_rule;
      }
    }
  };
  const auto expectAll = [&](const Intent& intent, const std::string& step, bool rows) {
    SCOPED_TRACE(step);
    for (const Subject& subject : subjects) {
      expectGrid(subject, intent, rows);
    }
  };

  Intent intent;
  for (const Filter& filter : layout.filters) {
    for (const Subject& subject : subjects) {
      manager->addFilterPolicy(record(subject.sid, filter));
    }
    intent.filters.push_back(filter);
    expectAll(intent, "added " + filter.src + " -> " + filter.dst, false);
  }
  for (const Subject& subject : subjects) {
    manager->setSignatureAction(subject.raw.classtype, {subject.sid}, "drop");
  }
  intent.signatureAction = "drop";
  expectAll(intent, "class-wide action drop", true);

  convertInstalledRuleset();
  manager->patchPolicyRule();
  expectAll(intent, "re-patched into a rebuilt signature folder", true);

  while (!intent.filters.empty()) {
    const Filter filter = intent.filters.back();
    for (const Subject& subject : subjects) {
      manager->deleteFilterPolicy(record(subject.sid, filter));
    }
    intent.filters.pop_back();
    expectAll(intent, "deleted " + filter.src + " -> " + filter.dst, intent.filters.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FilterBoundsTest, ::testing::Range<size_t>(0, kLayouts.size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kLayouts[info.param].name; });

}  // namespace
}  // namespace kivozeb::test
