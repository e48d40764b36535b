// Filters mean what they say: for every (source, destination) pair the
// generated lines of one signature give exactly the action the policies
// assign, and at most one of them fires. The lines are read back from the
// rule files and their address expressions evaluated with fixed values of
// $HOME_NET and $EXTERNAL_NET over a grid of addresses.

#include <gtest/gtest.h>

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
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::SignaturePolicy;

// Filtered sources lie outside $HOME_NET, filtered destinations inside, as
// for filters made from events of an inbound rule. "S1" sorts before "S2"
// as text (10.0.0.10 < 10.0.0.2), likewise D1 and D2. H and E are
// unfiltered addresses on the rule's own sides, X and H2 on the other sides.
const std::map<std::string, std::string> kAddress = {
    {"S1", "10.0.0.10"},    {"S2", "10.0.0.2"},    {"S3", "10.0.7.1"},    {"H", "10.20.30.40"},
    {"X", "192.168.50.5"},  {"D1", "192.168.1.10"}, {"D2", "192.168.1.2"}, {"D3", "192.168.7.1"},
    {"E", "192.168.50.6"},  {"H2", "10.99.0.1"}};
const char* const kSources[] = {"S1", "S2", "S3", "H", "X"};
const char* const kDestinations[] = {"D1", "D2", "D3", "E", "H2"};

struct Filter {
  std::string src;  // a key of kAddress, or "" for any
  std::string dst;
  std::string action;
};

std::string address(const std::string& key) { return key.empty() ? "" : kAddress.at(key); }

// The policies a test has applied so far, kept apart from the database.
struct Intent {
  std::optional<std::string> signatureAction;
  std::vector<Filter> filters;
};

// What should fire for one pair: nothing, a filter's copy, or the
// signature's own lines (raw line, main copy, additions) with an action.
struct Expected {
  std::string action;          // "" when nothing may fire
  const Filter* filter = nullptr;
};

class FilterPrecedenceTest : public PolicyEngineTest {
 protected:
  void SetUp() override {
    PolicyEngineTest::SetUp();
    raw = inboundRule();
    rawSid = std::stoi(raw.sid);
    rawAction = KIVO::IPS::Utils::SignatureUtils::getRuleAction(raw.action);
  }

  // The action of a policy action text once the raw rule's own is applied.
  std::string effective(const std::string& action) const {
    if (action == "unchange") {
      return raw.state == KIVO::IPS::RULE_STATE_ACTIVE ? rawAction : "";
    }
    return action == "disabled" ? "" : action;
  }

  Expected expected(const Intent& intent, const std::string& s, const std::string& d) const {
    const Filter* pair = nullptr;
    const Filter* sourceOnly = nullptr;
    const Filter* destinationOnly = nullptr;
    const Filter* everywhere = nullptr;
    for (const Filter& filter : intent.filters) {
      if (filter.src == s && filter.dst == d) {
        pair = &filter;
      } else if (filter.src == s && filter.dst.empty()) {
        sourceOnly = &filter;
      } else if (filter.src.empty() && filter.dst == d) {
        destinationOnly = &filter;
      } else if (filter.src.empty() && filter.dst.empty()) {
        everywhere = &filter;
      }
    }
    if (pair != nullptr) {
      return {effective(pair->action), pair};
    }
    const bool rawMatches = evaluator.contains(raw.ip_src, ipv4Number(kAddress.at(s))) &&
                            evaluator.contains(raw.ip_dst, ipv4Number(kAddress.at(d)));
    if (!rawMatches) {
      return {};
    }
    for (const Filter* filter : {sourceOnly, destinationOnly}) {
      if (filter != nullptr) {
        return {effective(filter->action), filter};
      }
    }
    if (everywhere != nullptr) {
      return {effective(everywhere->action), nullptr};
    }
    return {effective(intent.signatureAction.value_or("unchange")), nullptr};
  }

  // The copy sid of the stored filter policy with these addresses.
  int filterCopySid(const Filter& filter) const {
    return std::stoi(queryValue("SELECT filter_sid FROM policy_filter WHERE raw_sid = " + std::to_string(rawSid) +
                                " AND ip_src = " + std::to_string(addressNumber(filter.src)) +
                                " AND ip_dst = " + std::to_string(addressNumber(filter.dst))));
  }
  static long long addressNumber(const std::string& key) { return key.empty() ? 0 : ipv4Number(address(key)); }

  void expectGrid(const Intent& intent, const std::string& step) {
    SCOPED_TRACE(step);
    expectFilesParse(raw.classtype);
    expectRowsMatchLines(raw.classtype, rawSid);
    const auto generated = signatureLines(raw.classtype, rawSid);
    std::vector<_rule_info> lines;
    std::map<int, int> typeOf;
    for (const auto& [line, type] : generated) {
      lines.push_back(line);
      typeOf[std::stoi(line.sid)] = type;
    }
    for (const char* s : kSources) {
      for (const char* d : kDestinations) {
        const std::vector<_rule_info> firing =
            firingLines(lines, evaluator, ipv4Number(kAddress.at(s)), ipv4Number(kAddress.at(d)));
        const Expected want = expected(intent, s, d);
        const std::string pairName = std::string(s) + " -> " + d;
        ASSERT_LE(firing.size(), 1u) << pairName << ": " << firing[0].sid << " and " << firing[1].sid << " both fire";
        if (want.action.empty()) {
          EXPECT_TRUE(firing.empty()) << pairName << ": " << (firing.empty() ? "" : firing[0].sid) << " fires";
          continue;
        }
        ASSERT_EQ(firing.size(), 1u) << pairName << ": nothing fires, expected " << want.action;
        EXPECT_EQ(KIVO::IPS::Utils::SignatureUtils::getRuleAction(firing[0].action), want.action) << pairName;
        const int type = typeOf.at(std::stoi(firing[0].sid));
        if (want.filter != nullptr) {
          EXPECT_EQ(std::stoi(firing[0].sid), filterCopySid(*want.filter)) << pairName << ": not the filter's copy";
        } else {
          EXPECT_NE(type, 2) << pairName << ": a filter copy fires for the signature's own traffic";
        }
      }
    }
  }

  static FilterPolicy record(int sid, const Filter& filter) {
    FilterPolicy policy;
    policy.sid = sid;
    policy.ip_src = address(filter.src);
    policy.ip_dst = address(filter.dst);
    policy.action = filter.action;
    return policy;
  }

  AddressEvaluator evaluator{{{"HOME_NET", "[192.168.0.0/16]"}, {"EXTERNAL_NET", "!$HOME_NET"}}};
  _rule_info raw;
  int rawSid = 0;
  std::string rawAction;
};

std::string rotate(const std::string& action) {
  return action == "alert" ? "drop" : action == "drop" ? "disabled" : "alert";
}

struct Case {
  const char* name;
  std::vector<Filter> filters;
  std::optional<std::string> signaturePolicy;
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.name; }

class FilterPrecedenceCase : public FilterPrecedenceTest, public ::testing::WithParamInterface<Case> {};

// Adds the signature policy and the filters one by one, changes every
// filter's action, moves the first filter to fresh addresses, changes and
// deletes the signature policy, then deletes the filters one by one; the
// grid is checked after every step.
TEST_P(FilterPrecedenceCase, EveryPairGetsThePrecedenceActionFromOneLine) {
  const Case& test = GetParam();
  Intent intent;
  expectGrid(intent, "no policy");
  SignaturePolicy signature;
  signature.sid = rawSid;
  if (test.signaturePolicy) {
    signature.action = *test.signaturePolicy;
    manager->addSignaturePolicy(signature);
    intent.signatureAction = test.signaturePolicy;
    expectGrid(intent, "signature policy added");
  }
  for (const Filter& filter : test.filters) {
    manager->addFilterPolicy(record(rawSid, filter));
    intent.filters.push_back(filter);
    expectGrid(intent, "added " + filter.src + " -> " + filter.dst);
  }
  for (Filter& filter : intent.filters) {
    filter.action = rotate(filter.action);
    manager->updateFilterPolicy(record(rawSid, filter));
    expectGrid(intent, "action of " + filter.src + " -> " + filter.dst + " changed");
  }
  if (!intent.filters.empty()) {
    Filter& moved = intent.filters.front();
    const FilterPolicy old = record(rawSid, moved);
    moved.src = moved.src.empty() ? "" : "S3";
    moved.dst = moved.dst.empty() ? "" : "D3";
    manager->updateFilterPolicy(old, record(rawSid, moved));
    expectGrid(intent, "first filter moved");
  }
  if (test.signaturePolicy) {
    signature.action = "alert";
    manager->updateSignaturePolicy(signature);
    intent.signatureAction = "alert";
    expectGrid(intent, "signature policy changed");
    manager->deleteSignaturePolicy(signature);
    intent.signatureAction.reset();
    expectGrid(intent, "signature policy deleted");
  }
  while (!intent.filters.empty()) {
    const Filter filter = intent.filters.back();
    manager->deleteFilterPolicy(record(rawSid, filter));
    intent.filters.pop_back();
    expectGrid(intent, "deleted " + filter.src + " -> " + filter.dst);
  }
}

std::vector<Case> cases() {
  const std::vector<Case> layouts = {
      {"NoFilter", {}, {}},
      {"OneSource", {{"S1", "", "alert"}}, {}},
      {"OneDestination", {{"", "D1", "alert"}}, {}},
      {"OnePair", {{"S1", "D1", "alert"}}, {}},
      {"OneSourceTwoDestinations", {{"S1", "D1", "alert"}, {"S1", "D2", "disabled"}}, {}},
      {"PairAndItsSourceAlone", {{"S1", "D1", "alert"}, {"S1", "", "disabled"}}, {}},
      {"SourceAloneAndDestinationAlone", {{"S1", "", "alert"}, {"", "D1", "disabled"}}, {}},
      {"PairAndAnotherDestinationAlone", {{"S1", "D1", "alert"}, {"", "D2", "disabled"}}, {}},
      {"PairAndAnotherSourceAlone", {{"S1", "D1", "alert"}, {"S2", "", "disabled"}}, {}},
      {"TwoUnrelatedPairs", {{"S1", "D1", "alert"}, {"S2", "D2", "disabled"}}, {}},
      {"PairItsDestinationAloneAnotherSourceAlone",
       {{"S1", "D1", "disabled"}, {"", "D1", "alert"}, {"S2", "", "alert"}}, {}},
      {"CrossedPairsWithSingles",
       {{"S1", "D1", "alert"}, {"S2", "D1", "disabled"}, {"S1", "D2", "disabled"}, {"S2", "", "alert"},
        {"", "D2", "alert"}}, {}},
      {"FilterOnNeitherAddressAmongOthers", {{"", "", "alert"}, {"S1", "", "disabled"}, {"S2", "D1", "drop"}}, {}},
  };
  std::vector<Case> all;
  for (const Case& layout : layouts) {
    all.push_back(layout);
    Case withPolicy = layout;
    withPolicy.signaturePolicy = "drop";
    all.push_back(withPolicy);
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FilterPrecedenceCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name) +
                                  (info.param.signaturePolicy ? "WithSignaturePolicy" : "");
                         });

}  // namespace
}  // namespace kivozeb::test
