/*
 * Turns a raw signature rule and its signature and filter policies into generated rule lines: a
 * main copy, one copy per filter, and addition rules for the traffic that pair filters leave over.
 * The builders first settle action and addresses in a record; a new copy's row is then recorded,
 * because the table hands out the sid, and only after that does its line go into the classtype's
 * companion file. The raw rule passed around must keep its raw sid, since it keys the policies and
 * rows. Both table accessors run on one connection, and the engine's address variables are loaded
 * once and shared by the builders.
 */
#include "signature/signature_manager.h"

#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ruleset/rule_parser.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/policy_input.h"
#include "utils/signature_utils.h"

namespace KIVO::IPS::Signature {

using Utils::RuleParser;
using Utils::SignatureUtils;

namespace {

using PolicyInput::kFirstCopySid;

// The classtype comes from the raw rule in hand, so "misc-activity" gives
// "misc-activity_modified", and a rule that now has another classtype has its copies written to
// that classtype's files.
std::string modifiedFile(const std::string& classtype) { return classtype + "_modified"; }
std::string filterFile(const std::string& classtype) { return classtype + "_filter"; }
std::string additionFile(const std::string& classtype) { return classtype + "_addition"; }

// Expects a numeric sid; std::stoi throws on text that does not begin with a number or does not
// fit an int. Pass the raw rule, never a copy whose sid was already replaced.
int rawSidOf(const _rule_info& rule) { return std::stoi(rule.sid); }

// The address pair identifies a filter within one raw sid; action, comment and copy sid play no
// part. The comparison is on text, so an empty side equals only another empty side.
bool sameAddresses(const FilterPolicy& a, const FilterPolicy& b) {
  return a.ip_src == b.ip_src && a.ip_dst == b.ip_dst;
}

// A filter with neither address applies to all of the signature's traffic
// that no more specific filter takes, which is exactly the traffic of the
// main copy and the additions: they carry its action, and its own copy
// stays commented out so that one line fires per packet.
const FilterPolicy* everywhereFilter(const std::vector<FilterPolicy>& filters) {
  for (const FilterPolicy& filter : filters) {
    if (filter.ip_src.empty() && filter.ip_dst.empty()) {
      return &filter;
    }
  }
  return nullptr;
}

// Returns a reference into one of the arguments, so both must outlive its use. With a policy of
// "drop" and a filter on neither address set to "alert", the result is "alert".
const std::string& copyAction(const SignaturePolicy& policy, const std::vector<FilterPolicy>& filters) {
  const FilterPolicy* everywhere = everywhereFilter(filters);
  return everywhere != nullptr ? everywhere->action : policy.action;
}

// How the filters of one raw sid share its traffic.
struct FilterLayout {
  std::map<std::string, std::set<std::string>> destinationsBySource;  // pair filters
  std::map<std::string, std::set<std::string>> sourcesByDestination;  // pair filters
  std::set<std::string> sourcesAlone;
  std::set<std::string> destinationsAlone;
  // Needed apart from sourcesAlone because a destination's addition rule must leave out paired
  // sources as well.
  std::set<std::string> filteredSources;  // sources alone and paired sources
};

// A filter with neither address adds nothing here, as it acts through copyAction() instead. The
// sets drop repeated addresses and fix the text order in which addition rules are later made.
FilterLayout layoutOf(const std::vector<FilterPolicy>& filters) {
  FilterLayout layout;
  for (const FilterPolicy& filter : filters) {
    const bool hasSrc = !filter.ip_src.empty();
    const bool hasDst = !filter.ip_dst.empty();
    if (hasSrc) {
      layout.filteredSources.insert(filter.ip_src);
    }
    if (hasSrc && hasDst) {
      layout.destinationsBySource[filter.ip_src].insert(filter.ip_dst);
      layout.sourcesByDestination[filter.ip_dst].insert(filter.ip_src);
    } else if (hasSrc) {
      layout.sourcesAlone.insert(filter.ip_src);
    } else if (hasDst) {
      layout.destinationsAlone.insert(filter.ip_dst);
    }
  }
  return layout;
}

std::set<std::string> unite(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------

SignatureManager::SignatureManager() {
  if (!policyDb.connect()) {
    KIVO_LOG_ERR("Failed to connect to db policy");
    throw IPSDataBaseException("Failed to connect to db policy");
  }
  // One connection: a change of policy rows and generated copies is one
  // transaction, with one commit.
  signatureDb.shareConnection(policyDb);
}

SignatureManager::SignatureManager(const DBBase& connection) {
  if (!connection.isConnected()) {
    KIVO_LOG_ERR("Failed to connect to db policy");
    throw IPSDataBaseException("Failed to connect to db policy");
  }
  policyDb.shareConnection(connection);
  signatureDb.shareConnection(connection);
}

SignatureManager::~SignatureManager() {
  signatureDb.close();
  policyDb.close();
}

// Takes the parser by reference and asks for its error inside the body, after the write has run,
// so callers can pass the write's result in the same call. The step hook is reached only on
// success.
void SignatureManager::requireRuleFileWritten(const Utils::RuleParser& parser, bool written) {
  if (!written && parser.getError() == Utils::WEBAPI_ERR_IPS_INVALID_PARAM) {
    // The parser logged the sid and the length.
    throw IPSParamException("Rule line longer than the engine loads");
  }
  if (!written) {
    KIVO_LOG_ERR("Failed to write rule file");
    throw IPSSystemException("Failed to write rule file");
  }
  reachChangeStep("rule file written");
}

void SignatureManager::recordNewCopies(std::vector<std::pair<_rule_info, int>>& copies) {
  const std::vector<int> sids = signatureDb.addModifiedSignature(copies);
  for (size_t i = 0; i < copies.size(); ++i) {
    // Relies on one sid per entry, in entry order. Until this runs, each record still carries the
    // raw rule's sid and must not be written to a file.
    copies[i].first.sid = std::to_string(sids[i]);
    copies[i].first.rev = 1;
  }
}

// ---- Raw rules and existing copies ------------------------------------------------

_rule_info SignatureManager::getRawRule(int sid) {
  // Copy sids start at kFirstCopySid, so a lower sid is taken as raw and needs no lookup in the
  // copy rows.
  const int rawSid = sid >= kFirstCopySid ? signatureDb.getRawSid(sid) : sid;
  return signatureDb.getDefaultSignature(rawSid);
}

std::map<int, _rule_info> SignatureManager::getRawRule(const std::set<int>& sids) {
  return signatureDb.getDefaultSignature(sids);
}

std::vector<ModifiedSignature> SignatureManager::getExistedModifiedSignature(const std::string& classtype,
                                                                             const std::set<int>& rawSids) {
  // A row alone does not prove that the copy is in force, because rows outlive their lines; the
  // file therefore decides which copies count as existing.
  const std::vector<ModifiedSignature> copies = signatureDb.getModifiedSignature(rawSids, MODIFIED_SIGNATURE_POLICY);
  std::set<int> copySids;
  for (const ModifiedSignature& copy : copies) {
    copySids.insert(copy.sig_sid);
  }
  RuleParser parser;
  const std::map<int, bool> present = parser.isRuleExist(modifiedFile(classtype), copySids);
  std::vector<ModifiedSignature> existing;
  for (const ModifiedSignature& copy : copies) {
    // at() throws std::out_of_range for a sid without an entry, so isRuleExist() has to answer for
    // each sid asked, absent ones included.
    if (present.at(copy.sig_sid)) {
      existing.push_back(copy);
    }
  }
  return existing;
}

std::vector<ModifiedSignature> SignatureManager::getExistedModifiedSignature(const std::string& classtype,
                                                                             int rawSid) {
  return getExistedModifiedSignature(classtype, std::set<int>{rawSid});
}

// ---- Main copy ------------------------------------------------------------------------

_rule_info SignatureManager::constructModifiedSignatureRuleInfo(const _rule_info& rule,
                                                                const SignaturePolicy& policy,
                                                                const std::vector<FilterPolicy>& filters) {
  _rule_info copy = rule;
  SignatureUtils::setRuleAction(copyAction(policy, filters), copy);
  for (const FilterPolicy& filter : filters) {
    if (!filter.ip_src.empty()) {
      copy.exclude_ip_src.insert(filter.ip_src);
    }
    if (!filter.ip_dst.empty()) {
      copy.exclude_ip_dst.insert(filter.ip_dst);
    }
  }
  copy.ip_src = exclusionForm(rule.ip_src, copy.exclude_ip_src);
  copy.ip_dst = exclusionForm(rule.ip_dst, copy.exclude_ip_dst);
  // Has to follow both the action and the final addresses: it tests those addresses, and its
  // "disabled" must replace the action set above.
  commentOutWhenEmpty(addresses(), copy);
  return copy;
}

void SignatureManager::commentOutWhenEmpty(const AddressSpace& addresses, _rule_info& copy) {
  if (addresses.matchesNothing(copy.ip_src) || addresses.matchesNothing(copy.ip_dst)) {
    SignatureUtils::setRuleAction("disabled", copy);
  }
}

// Looks at addresses alone, not at the copy's action, so a copy commented out by policy can still
// give true. One side without overlap is enough for false.
bool SignatureManager::canMatch(const ModifiedSignature& copy, const _rule_info& raw) {
  return !addresses().disjoint(copy.sig_ip_src, raw.ip_src) && !addresses().disjoint(copy.sig_ip_dst, raw.ip_dst);
}

const AddressSpace& SignatureManager::addresses() {
  // Loaded on first use and kept, so all copies built by one manager see the same variables; a
  // later change to them is not noticed by this object.
  if (!addressSpace) {
    addressSpace = AddressSpace::fromEngineVariables();
  }
  return *addressSpace;
}

void SignatureManager::addModifiedSignatureRule(const _rule_info& rule, const SignaturePolicy& policy,
                                                const std::vector<FilterPolicy>& filters) {
  _rule_info copy = constructModifiedSignatureRuleInfo(rule, policy, filters);
  // The row comes first because it yields the sid that the line must carry. If the file write then
  // fails, the exception leaves the row to the surrounding transaction.
  copy.sid = std::to_string(signatureDb.addModifiedSignature(copy, MODIFIED_SIGNATURE_POLICY));
  copy.rev = 1;
  RuleParser parser;
  requireRuleFileWritten(parser, parser.addRule(modifiedFile(rule.classtype), copy));
}

void SignatureManager::updateModifiedSignatureRule(const _rule_info& rule, const ModifiedSignature& existing,
                                                   const SignaturePolicy& policy,
                                                   const std::vector<FilterPolicy>& filters) {
  _rule_info copy = constructModifiedSignatureRuleInfo(rule, policy, filters);
  copy.sid = std::to_string(existing.sig_sid);
  // Row and line take the same raised revision, for example 3 becomes 4 in both. The raw sid and
  // raw revision are passed separately because the copy's own fields no longer hold them.
  copy.rev = existing.sig_rev + 1;
  signatureDb.updateModifiedSignature(copy, rawSidOf(rule), rule.rev, MODIFIED_SIGNATURE_POLICY);
  RuleParser parser;
  requireRuleFileWritten(parser, parser.setRule(modifiedFile(rule.classtype), copy));
}

// ---- Filter copies ----------------------------------------------------------------------

std::vector<FilterPolicy> SignatureManager::filtersWith(int rawSid, const FilterPolicy& filter) {
  std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(rawSid);
  for (FilterPolicy& stored : filters) {
    if (sameAddresses(stored, filter)) {
      // Replacing in place lets callers run this before or after storing the filter: either way
      // the list holds it once, with the new action, and the layout is computed against the state
      // being written.
      stored = filter;
      return filters;
    }
  }
  filters.push_back(filter);
  return filters;
}

// Leaves the policy table alone: the caller has to store the returned sid with the filter, or
// later rewrites will not find this copy.
int SignatureManager::addFilterSignatureRule(const _rule_info& rule, const FilterPolicy& filter) {
  _rule_info copy = constructFilterSignatureRuleInfo(addresses(), rule, filter, filtersWith(rawSidOf(rule), filter));
  const int sid = signatureDb.addModifiedSignature(copy, MODIFIED_SIGNATURE_FILTER);
  copy.sid = std::to_string(sid);
  copy.rev = 1;
  RuleParser parser;
  requireRuleFileWritten(parser, parser.addRule(filterFile(rule.classtype), copy));
  return sid;
}

void SignatureManager::updateFilterSignatureRule(const _rule_info& rule, const FilterPolicy& filter) {
  _rule_info copy = constructFilterSignatureRuleInfo(addresses(), rule, filter, filtersWith(rawSidOf(rule), filter));
  copy.sid = std::to_string(filter.filter_sid);
  // Used exactly as given, unlike the main copy's update, which adds 1 itself.
  copy.rev = filter.filter_rev;
  signatureDb.updateModifiedSignature(copy, rawSidOf(rule), rule.rev, MODIFIED_SIGNATURE_FILTER);
  RuleParser parser;
  requireRuleFileWritten(parser, parser.setRule(filterFile(rule.classtype), copy));
}

void SignatureManager::rewriteFilterCopies(const _rule_info& rule, const std::vector<FilterPolicy>& filters) {
  const int rawSid = rawSidOf(rule);
  std::vector<FilterPolicy> stored;
  std::set<int> copySids;
  for (const FilterPolicy& filter : filters) {
    // Read again by address, so that the sid and revision raised below come from the table and not
    // from the caller's list, which may hold older values.
    stored.push_back(policyDb.getFilterPolicy(rawSid, filter.ip_src, filter.ip_dst));
    if (stored.back().filter_sid >= kFirstCopySid) {
      copySids.insert(stored.back().filter_sid);
    }
  }
  RuleParser parser;
  const std::map<int, bool> present = parser.isRuleExist(filterFile(rule.classtype), copySids);

  std::list<_rule_info> rewritten;
  std::list<_rule_info> appended;
  for (FilterPolicy& filter : stored) {
    _rule_info copy = constructFilterSignatureRuleInfo(addresses(), rule, filter, filters);
    if (filter.filter_sid < kFirstCopySid) {
      // A policy whose copy was never made (or belongs to an older ruleset)
      // gets a new one.
      filter.filter_sid = signatureDb.addModifiedSignature(copy, MODIFIED_SIGNATURE_FILTER);
      filter.filter_rev = 1;
    } else {
      filter.filter_rev += 1;
      copy.sid = std::to_string(filter.filter_sid);
      copy.rev = filter.filter_rev;
      signatureDb.updateModifiedSignature(copy, rawSid, rule.rev, MODIFIED_SIGNATURE_FILTER);
    }
    // A newly made copy learns its sid and revision only in the branch above, and the file line
    // needs both.
    copy.sid = std::to_string(filter.filter_sid);
    copy.rev = filter.filter_rev;
    // A sid made in this loop was not among those looked up, so find() is used and the line is
    // appended. An older copy whose line is gone is appended too, under its old sid and raised
    // revision, since there is nothing to replace.
    const auto line = present.find(filter.filter_sid);
    (line != present.end() && line->second ? rewritten : appended).push_back(std::move(copy));
  }
  if (!rewritten.empty()) {
    requireRuleFileWritten(parser, parser.setRule(filterFile(rule.classtype), rewritten));
  }
  if (!appended.empty()) {
    requireRuleFileWritten(parser, parser.addRule(filterFile(rule.classtype), appended));
  }
  // Comes last, when each entry has its final sid and revision; the next rewrite starts from these
  // values.
  policyDb.updateFilterPolicySignatureUnique(stored);
}

// ---- Addition rules -----------------------------------------------------------------------

std::vector<std::pair<_rule_info, int>> SignatureManager::constructAdditionRuleInfos(
    const AddressSpace& addresses, const _rule_info& rule, const SignaturePolicy& policy, const std::vector<FilterPolicy>& filters) {
  const FilterLayout layout = layoutOf(filters);
  _rule_info base = rule;
  SignatureUtils::setRuleAction(copyAction(policy, filters), base);
  std::vector<std::pair<_rule_info, int>> additions;
  // The rest of a paired source's traffic: what neither its pairs nor the
  // destinations filtered alone take.
  for (const auto& [source, destinations] : layout.destinationsBySource) {
    // A filter on this source alone already takes what its pairs leave, so an addition here would
    // fire a second time on the same packet.
    if (layout.sourcesAlone.count(source) != 0) {
      continue;
    }
    _rule_info copy = base;
    bool outside = false;
    copy.ip_src = addresses.within(source, rule.ip_src, outside);
    // With pairs A to B and A to C and a filter on destination D alone, the rule for A excludes B,
    // C and D.
    copy.ip_dst = exclusionForm(rule.ip_dst, unite(destinations, layout.destinationsAlone));
    // The rule is still added when the address lies outside the raw rule's side, so it gets a row
    // and a sid but its line is commented out. The check below covers the other case, an exclusion
    // that leaves nothing.
    if (outside) {
      SignatureUtils::setRuleAction("disabled", copy);
    }
    commentOutWhenEmpty(addresses, copy);
    additions.emplace_back(std::move(copy), MODIFIED_SIGNATURE_ADDITION_SRC);
  }
  // The rest of a paired destination's traffic: from sources that no filter
  // names (a filtered source's traffic is laid out by its own lines).
  for (const auto& entry : layout.sourcesByDestination) {
    if (layout.destinationsAlone.count(entry.first) != 0) {
      continue;
    }
    _rule_info copy = base;
    bool outside = false;
    // Excludes all filtered sources, not just those paired with this destination. With pairs A to
    // B and C to D, traffic from C to B already belongs to C's addition rule, so the rule for B
    // must exclude both A and C.
    copy.ip_src = exclusionForm(rule.ip_src, layout.filteredSources);
    copy.ip_dst = addresses.within(entry.first, rule.ip_dst, outside);
    if (outside) {
      SignatureUtils::setRuleAction("disabled", copy);
    }
    commentOutWhenEmpty(addresses, copy);
    additions.emplace_back(std::move(copy), MODIFIED_SIGNATURE_ADDITION_DST);
  }
  return additions;
}

void SignatureManager::updateAdditionSignatureRule(const _rule_info& rule, const SignaturePolicy& policy,
                                                   const std::vector<FilterPolicy>& filters) {
  const int rawSid = rawSidOf(rule);
  RuleParser parser;
  std::set<int> oldSids;
  for (int type : {MODIFIED_SIGNATURE_ADDITION_SRC, MODIFIED_SIGNATURE_ADDITION_DST}) {
    // Collected before the new additions are recorded, so none of the new sids can end up in the
    // delete list. Rows stay after their lines are deleted, so the list can include sids that no
    // longer have a line.
    for (int sid : signatureDb.listModifiedSignature(rawSid, type)) {
      oldSids.insert(sid);
    }
  }
  if (!oldSids.empty()) {
    requireRuleFileWritten(parser, parser.deleteRule(additionFile(rule.classtype), oldSids));
  }

  std::vector<std::pair<_rule_info, int>> made = constructAdditionRuleInfos(addresses(), rule, policy, filters);
  // Sids must be assigned before the records are moved into the list below. The type matters only
  // for the rows, so the file lines go without it.
  recordNewCopies(made);
  std::list<_rule_info> additions;
  for (auto& [copy, type] : made) {
    additions.push_back(std::move(copy));
  }
  if (!additions.empty()) {
    requireRuleFileWritten(parser, parser.addRule(additionFile(rule.classtype), additions));
  }
}

}  // namespace KIVO::IPS::Signature
