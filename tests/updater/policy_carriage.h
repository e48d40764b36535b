#ifndef KIVOZEB_TESTS_UPDATER_POLICY_CARRIAGE_H
#define KIVOZEB_TESTS_UPDATER_POLICY_CARRIAGE_H

// Checks, shared by the ruleset update tests, that the rule files enforce
// what the tables hold: every stored policy is carried by the copies the
// tables name, and the copies in the companion files are exactly those of
// the table.

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_policy.h"
#include "db/policy.h"
#include "ruleset/rule_parser.h"
#include "tests/support/database.h"
#include "utils/rule_info.h"
#include "utils/signature_utils.h"
#include "utils/time_utils.h"

namespace kivozeb::test {

/// Records of the rule lines of a file of the signature folder.
inline std::vector<KIVO::IPS::_rule_info> ruleLines(const std::string& name) {
  std::list<KIVO::IPS::_rule_info> parsed;
  KIVO::IPS::Utils::RuleParser parser;
  EXPECT_TRUE(parser.parseSignature(name, parsed)) << name;
  return {parsed.begin(), parsed.end()};
}

inline std::vector<KIVO::IPS::_rule_info> linesWithSid(const std::string& name, const std::set<int>& sids) {
  std::vector<KIVO::IPS::_rule_info> found;
  for (const KIVO::IPS::_rule_info& line : ruleLines(name)) {
    if (sids.count(std::stoi(line.sid)) != 0) {
      found.push_back(line);
    }
  }
  return found;
}

inline std::set<int> intSet(const std::string& commaSeparated) {
  std::set<int> values;
  std::istringstream in(commaSeparated);
  for (std::string item; std::getline(in, item, ',');) {
    values.insert(std::stoi(item));
  }
  return values;
}

/// Sids of the generated copies of one type made for a raw sid.
inline std::set<int> copySids(int rawSid, int type) {
  return intSet(queryValue("SELECT string_agg(sig_sid::text, ',') FROM modified_signature WHERE raw_sid = " +
                           std::to_string(rawSid) + " AND type = " + std::to_string(type)));
}

/// A filter policy row with the copy it names.
struct StoredFilter {
  int rawSid = 0;
  int filterSid = 0;
  int filterRev = 0;
  std::string classtype;
  std::string action;
  std::string ipSrc;
  std::string ipDst;
};

inline std::vector<StoredFilter> storedFilters() {
  std::vector<StoredFilter> filters;
  std::istringstream rows(queryValue(
      "SELECT string_agg(raw_sid || ' ' || filter_sid || ' ' || filter_rev || ' ' || sig_class_name || ' ' || action "
      "|| ' ' || ip_src || ' ' || ip_dst, ',') FROM policy_filter JOIN sig_class USING (sig_class_id)"));
  for (std::string row; std::getline(rows, row, ',');) {
    std::istringstream fields(row);
    StoredFilter f;
    unsigned long src = 0;
    unsigned long dst = 0;
    fields >> f.rawSid >> f.filterSid >> f.filterRev >> f.classtype >> f.action >> src >> dst;
    f.ipSrc = KIVO::IPS::Utils::intToIPv4(src);
    f.ipDst = KIVO::IPS::Utils::intToIPv4(dst);
    filters.push_back(f);
  }
  return filters;
}

/// The sids of the copies in the companion files and in the table agree:
/// no copy stands in a rule file that the table does not know (a second
/// main copy would fire beside the one the policies now name), and none is
/// missing.
inline void expectCopiesMatchTheTable() {
  std::set<int> inFiles;
  for (const std::string& name : KIVO::IPS::Utils::SignatureUtils::listSignatureNames()) {
    const size_t cut = name.rfind('_');
    if (cut == std::string::npos || (name.substr(cut) != "_modified" && name.substr(cut) != "_filter")) {
      continue;
    }
    for (const KIVO::IPS::_rule_info& line : ruleLines(name)) {
      inFiles.insert(std::stoi(line.sid));
    }
  }
  const std::string stored = queryValue("SELECT string_agg(DISTINCT sig_sid::text, ',') FROM modified_signature "
                                        "WHERE type IN (1, 2)");
  EXPECT_EQ(inFiles, stored.empty() ? std::set<int>{} : intSet(stored));
}

/// Every stored policy is in force through the rule files: the raw line of
/// each policy's sid is commented out, one main copy stands in
/// "<classtype>_modified" (with the signature policy's action, and the
/// message of the raw line it copies), and each filter policy names its own
/// copy in "<classtype>_filter", with the filter's action and addresses.
/// `rewritten`: every copy was written afresh by a rebuild (so each filter
/// copy is at revision 1). The main copies, by raw sid, go to `mainCopies`
/// when it is given.
inline void expectEveryPolicyCarried(bool rewritten, std::map<int, KIVO::IPS::_rule_info>* mainCopies = nullptr) {
  using KIVO::IPS::_rule_info;
  using KIVO::IPS::Signature::FilterPolicy;
  using KIVO::IPS::Signature::SignaturePolicy;
  KIVO::IPS::Signature::DBPolicy policies;
  ASSERT_TRUE(policies.connect());
  std::map<int, std::string> classOf;
  std::map<int, std::string> actionOf;
  for (const SignaturePolicy& p : policies.listSignaturePolicy()) {
    classOf[p.sid] = p.class_name;
    actionOf[p.sid] = p.action;
  }
  for (const FilterPolicy& f : policies.listFilterPolicy()) {
    classOf[f.sid] = f.class_name;
  }
  for (const auto& [sid, classtype] : classOf) {
    SCOPED_TRACE("sid " + std::to_string(sid));
    const std::vector<_rule_info> raw = linesWithSid(classtype, {sid});
    ASSERT_FALSE(raw.empty());
    for (const _rule_info& line : raw) {
      EXPECT_EQ(line.state, KIVO::IPS::RULE_STATE_COMMENTED);
    }
    const std::vector<_rule_info> main = linesWithSid(classtype + "_modified", copySids(sid, 1));
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].msg, raw.back().msg);
    const auto action = actionOf.find(sid);
    if (action != actionOf.end() && action->second == "disabled") {
      EXPECT_EQ(main[0].state, KIVO::IPS::RULE_STATE_COMMENTED);
    } else if (action != actionOf.end()) {
      EXPECT_EQ(main[0].state, KIVO::IPS::RULE_STATE_ACTIVE);
      EXPECT_EQ(KIVO::IPS::Utils::SignatureUtils::getRuleAction(main[0].action), action->second);
    }
    if (mainCopies != nullptr) {
      (*mainCopies)[sid] = main[0];
    }
  }
  for (const StoredFilter& f : storedFilters()) {
    SCOPED_TRACE("filter " + std::to_string(f.rawSid) + " " + f.ipSrc + " -> " + f.ipDst);
    if (rewritten) {
      EXPECT_EQ(f.filterRev, 1);
    }
    const std::vector<_rule_info> copy = linesWithSid(f.classtype + "_filter", {f.filterSid});
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].rev, f.filterRev);
    EXPECT_EQ(KIVO::IPS::Utils::SignatureUtils::getRuleAction(copy[0].action), f.action);
    // The filtered address, or its part inside a side given by variables.
    const auto names = [](const std::string& side, const std::string& address) {
      return side == address || side.rfind("[" + address + ",!", 0) == 0;
    };
    if (!f.ipSrc.empty()) {
      EXPECT_PRED2(names, copy[0].ip_src, f.ipSrc);
    }
    if (!f.ipDst.empty()) {
      EXPECT_PRED2(names, copy[0].ip_dst, f.ipDst);
    }
  }
}

}  // namespace kivozeb::test

#endif
