// Database build from the rule files, re-patching of the stored policies
// into the freshly built companion files, re-application of the settings
// file's default actions, and the filter copy records that the policy
// operations share with the re-patching.

#include <charconv>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/klibc.h"
#include "ruleset/classification_info.h"
#include "ruleset/kivo_signature.h"
#include "ruleset/rule_convertor.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_manager.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"

namespace KIVO::IPS::Signature {

namespace {

using Utils::RuleParser;
using Utils::SignatureUtils;

// ---- Database build -----------------------------------------------------------

// Sid to revision to the class name of every stored signature row ("" when
// the row's class is not in sig_class).
using StoredRows = std::map<int, std::map<int, std::string>>;

bool parseSid(const std::string& text, int& sid) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [stop, error] = std::from_chars(first, last, sid);
  return error == std::errc() && stop == last && first != last;
}

// What the build does with the rules of the classtype files.
struct BuildPlan {
  StoredRows unused;                   // stored rows no file holds (yet)
  std::list<_rule_info> inserts;       // rows to load
  std::set<int> toDisable;             // stored sids the files hold commented out
  std::set<std::pair<int, int>> seen;  // (sid, rev) already taken from a file
};

// Decides what the build does with one rule of the classtype file
// `classtype`; true when the rule is to be loaded.
bool planRule(DBSignature& db, const KivoSignature& customActions, const std::string& classtype, _rule_info& rule,
              BuildPlan& plan) {
  int sid = 0;
  if (!parseSid(rule.sid, sid)) {
    KIVO_LOG_WARN("Skip rule with invalid sid [%s] in %s", rule.sid.c_str(), classtype.c_str());
    return false;
  }
  const CustomAction custom = customActions.GetSidCustomAction(sid);
  if (custom == CUSTOM_ACTION_PURGE) {
    return false;
  }
  if (!plan.seen.insert({sid, rule.rev}).second) {
    // A second line of the same revision would break the bulk load.
    KIVO_LOG_WARN("Skip duplicate rule %d rev %d in %s", sid, rule.rev, classtype.c_str());
    return false;
  }
  // The file a rule lies in is its classtype (a rule whose classtype cannot
  // name a file was filed under "others").
  rule.classtype = classtype;

  const auto stored = plan.unused.find(sid);
  if (stored == plan.unused.end() || stored->second.count(rule.rev) == 0) {
    return true;
  }
  const bool moved = stored->second[rule.rev] != classtype;
  stored->second.erase(rule.rev);
  if (stored->second.empty()) {
    plan.unused.erase(stored);
  }
  if (custom == CUSTOM_ACTION_DEFAULT && !moved) {
    if (rule.action == RULES_ACTION_DISABLED) {
      plan.toDisable.insert(sid);
    }
    return false;
  }
  // Written again from the file's current line and classtype.
  try {
    db.clearSignature(sid, rule.rev);
    return true;
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Failed to clear and insert: %s", rule.sid.c_str());
    return false;
  }
}

// ---- Re-patching ---------------------------------------------------------------

// The stored policies of every raw sid that has one.
struct PolicyIndex {
  std::set<int> sids;
  std::map<int, SignaturePolicy> signaturePolicies;
  std::map<int, std::vector<FilterPolicy>> filters;

  SignaturePolicy signaturePolicy(int sid) const {
    const auto found = signaturePolicies.find(sid);
    return found == signaturePolicies.end() ? SignaturePolicy() : found->second;
  }
  const std::vector<FilterPolicy>& filtersOf(int sid) const {
    static const std::vector<FilterPolicy> kNone;
    const auto found = filters.find(sid);
    return found == filters.end() ? kNone : found->second;
  }
};

PolicyIndex indexPolicies(const std::vector<SignaturePolicy>& signaturePolicies,
                          const std::vector<FilterPolicy>& filterPolicies) {
  PolicyIndex index;
  for (const FilterPolicy& filter : filterPolicies) {
    index.sids.insert(filter.sid);
    index.filters[filter.sid].push_back(filter);
  }
  for (const SignaturePolicy& policy : signaturePolicies) {
    index.sids.insert(policy.sid);
    index.signaturePolicies[policy.sid] = policy;
  }
  return index;
}

std::string signatureFilePath(const std::string& name) {
  return Utils::resolvePath(Paths::kSignatureDir) + "/" + name;
}

// The sids of `sids` that have a line, commented or not, in the classtype
// file. A classtype whose file is gone holds none.
std::set<int> sidsWithLine(RuleParser& parser, const std::string& classtype, const std::set<int>& sids) {
  std::set<int> present;
  if (KLIBCFileExist(signatureFilePath(classtype).c_str()) == 0) {
    return present;
  }
  for (const auto& [sid, exists] : parser.isRuleExist(classtype, sids)) {
    if (exists) {
      present.insert(sid);
    }
  }
  return present;
}

// Moves the policies of a signature that the ruleset moved to another
// classtype under the classtype of its raw rule, so that they are listed,
// counted and changed with the file their copies now lie in.
void refileMovedPolicies(DBPolicy& db, const _rule_info& raw, const PolicyIndex& policies, int sid) {
  const auto signaturePolicy = policies.signaturePolicies.find(sid);
  if (signaturePolicy != policies.signaturePolicies.end() && signaturePolicy->second.class_name != raw.classtype) {
    KIVO_LOG_INFO("Signature policy of %d moves from %s to %s", sid, signaturePolicy->second.class_name.c_str(),
                  raw.classtype.c_str());
    SignaturePolicy moved = signaturePolicy->second;
    moved.class_name = raw.classtype;
    moved.name = DBPolicy::fitName(raw.msg);
    db.deleteSignaturePolicy(moved);
    db.addSignaturePolicy(moved);
  }
  for (const FilterPolicy& filter : policies.filtersOf(sid)) {
    if (filter.class_name == raw.classtype) {
      continue;
    }
    KIVO_LOG_INFO("Filter policy of %d moves from %s to %s", sid, filter.class_name.c_str(), raw.classtype.c_str());
    FilterPolicy moved = filter;
    moved.class_name = raw.classtype;
    moved.name = DBPolicy::fitName(raw.msg);
    db.deleteFilterPolicy(moved);
    db.addFilterPolicy(moved);
  }
}

// The companion file of the classtype that holds copies of that type.
std::string companionFile(const std::string& classtype, int type) {
  switch (type) {
    case MODIFIED_SIGNATURE_POLICY:
      return classtype + "_modified";
    case MODIFIED_SIGNATURE_FILTER:
      return classtype + "_filter";
    default:
      return classtype + "_addition";
  }
}

void appendCopies(RuleParser& parser, const std::string& name, const std::list<_rule_info>& copies) {
  if (copies.empty()) {
    return;
  }
  if (!parser.addRule(name, copies)) {
    KIVO_LOG_ERR("Failed to append rule copies to %s", name.c_str());
    throw IPSSystemException("Failed to append rule copies");
  }
}

// ---- Default actions of the settings file ---------------------------------------

constexpr char kSignatureConfMissing[] = "/var/packages/Ormsgard/etc/signature.conf is not exist";

// The action that a "default_action" value gives, recognised by prefix.
RULES_ACTION defaultActionOf(const std::string& value, bool prevention) {
  if (value.compare(0, 4, "drop") == 0) {
    return prevention ? RULES_ACTION_DROP : RULES_ACTION_ALERT;
  }
  if (value.compare(0, 4, "pass") == 0) {
    return RULES_ACTION_PASS;
  }
  if (value.compare(0, 6, "reject") == 0) {
    return RULES_ACTION_REJECT;
  }
  return RULES_ACTION_ALERT;
}

// Copy type to the sids of the copies of that type.
using CopySids = std::map<int, std::set<int>>;

// The main copies and addition rules that keep their action whatever the
// settings file says: those of raw sids whose signature policy sets an
// action or that have a filter on neither address (both outrank the
// settings file), and those that match nothing (they stay commented out).
CopySids copiesKeepingTheirAction(DBSignature& signatureDb, DBPolicy& policyDb,
                                  const std::function<bool(const ModifiedSignature&, const _rule_info&)>& canMatch) {
  std::set<int> ownAction;
  for (const SignaturePolicy& policy : policyDb.listSignaturePolicy()) {
    if (SignatureUtils::getRuleAction(policy.action) != RULES_ACTION_UNCHANGE) {
      ownAction.insert(policy.sid);
    }
  }
  std::set<int> filtered;
  for (const FilterPolicy& filter : policyDb.listFilterPolicy()) {
    filtered.insert(filter.sid);
    if (filter.ip_src.empty() && filter.ip_dst.empty()) {
      ownAction.insert(filter.sid);
    }
  }
  // Only filters move a copy's addresses, so only copies of filtered sids
  // can match nothing.
  std::map<int, _rule_info> raws;
  try {
    raws = signatureDb.getDefaultSignature(filtered);
  } catch (const IPSDataBaseNotFoundException&) {
    // None of them is stored any more.
  }
  CopySids copies;
  for (const int type : {MODIFIED_SIGNATURE_POLICY, MODIFIED_SIGNATURE_ADDITION_SRC, MODIFIED_SIGNATURE_ADDITION_DST}) {
    for (const ModifiedSignature& copy : signatureDb.getModifiedSignature(ownAction, type)) {
      copies[type].insert(copy.sig_sid);
    }
    for (const ModifiedSignature& copy : signatureDb.getModifiedSignature(filtered, type)) {
      const auto raw = raws.find(copy.raw_sid);
      if (raw != raws.end() && !canMatch(copy, raw->second)) {
        copies[type].insert(copy.sig_sid);
      }
    }
  }
  return copies;
}

// The copies of the classtype of one type that follow the default action.
std::set<int> copiesFollowingDefault(DBSignature& db, const std::string& classtype, int type,
                                     const CopySids& policyCopies) {
  std::set<int> sids = db.listMSSidWithNoSPByClassAndType(classtype, type);
  const auto kept = policyCopies.find(type);
  if (kept == policyCopies.end()) {
    return sids;
  }
  for (const int sid : kept->second) {
    sids.erase(sid);
  }
  return sids;
}

// Rewrites one classtype's rule file and its copies with the default action,
// raising the copies' revisions in the files and in the table.
void applyDefaultAction(DBSignature& db, RuleParser& parser, const std::string& classtype, RULES_ACTION action,
                        const CopySids& policyCopies) {
  const std::string text = SignatureUtils::getRuleAction(action);
  const std::set<int> mainCopies = copiesFollowingDefault(db, classtype, MODIFIED_SIGNATURE_POLICY, policyCopies);
  const std::set<int> sourceCopies =
      copiesFollowingDefault(db, classtype, MODIFIED_SIGNATURE_ADDITION_SRC, policyCopies);
  const std::set<int> destinationCopies =
      copiesFollowingDefault(db, classtype, MODIFIED_SIGNATURE_ADDITION_DST, policyCopies);

  if (!parser.setRulesAction(classtype, action)) {
    KIVO_LOG_ERR("Failed to set rules action for %s to %s", classtype.c_str(), text.c_str());
    throw IPSSystemException("Failed to set rules action");
  }
  if (!mainCopies.empty() && !parser.setRulesAction(classtype + "_modified", mainCopies, action, true)) {
    KIVO_LOG_ERR("Failed to set rules action for %s modified to %s", classtype.c_str(), text.c_str());
    throw IPSSystemException("Failed to set rules action for modified");
  }
  if (!sourceCopies.empty() && !parser.setRulesAction(classtype + "_addition", sourceCopies, action, true)) {
    KIVO_LOG_ERR("Failed to set rules action for %s addition src to %s", classtype.c_str(), text.c_str());
    throw IPSSystemException("Failed to set rules action for addtion src");
  }
  if (!destinationCopies.empty() &&
      !parser.setRulesAction(classtype + "_addition", destinationCopies, action, true)) {
    KIVO_LOG_ERR("Failed to set rules action for %s addition dst to %s", classtype.c_str(), text.c_str());
    throw IPSSystemException("Failed to set rules action for addition dst");
  }
  db.updateModifiedSignatureAction(mainCopies, text);
  db.updateModifiedSignatureAction(sourceCopies, text);
  db.updateModifiedSignatureAction(destinationCopies, text);
  db.updateSignatureDefaultActionByClass(classtype, text);
}

struct SzHashFree {
  void operator()(KLIBSZHASH* hash) const { KLIBCSzHashFree(hash); }
};

}  // namespace

// ---- Filter copies ----------------------------------------------------------------

std::string SignatureManager::exclusionForm(const std::string& address, const std::set<std::string>& excluded) {
  if (excluded.empty()) {
    return address;
  }
  std::string joined;
  for (const std::string& item : excluded) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += item;
  }
  return "[" + address + ",![" + joined + "]]";
}

_rule_info SignatureManager::constructFilterSignatureRuleInfo(const AddressSpace& addresses, const _rule_info& rule,
                                                              const FilterPolicy& filter,
                                                              const std::vector<FilterPolicy>& filters) {
  _rule_info copy = rule;
  SignatureUtils::setRuleAction(filter.action, copy);
  const bool hasSrc = !filter.ip_src.empty();
  const bool hasDst = !filter.ip_dst.empty();
  if (!hasSrc && !hasDst) {
    // The main copy and the additions carry this filter's action.
    SignatureUtils::setRuleAction("disabled", copy);
    return copy;
  }
  // A filtered address counts only inside the rule's own side; outside it
  // the copy matches nothing and is written commented out.
  bool outside = false;
  const auto finish = [&](_rule_info& made) -> _rule_info& {
    if (outside) {
      SignatureUtils::setRuleAction("disabled", made);
    }
    commentOutWhenEmpty(addresses, made);
    return made;
  };
  if (hasSrc && hasDst) {
    bool srcOutside = false;
    copy.ip_src = addresses.within(filter.ip_src, rule.ip_src, srcOutside);
    copy.ip_dst = addresses.within(filter.ip_dst, rule.ip_dst, outside);
    outside = outside || srcOutside;
    return finish(copy);
  }
  if (hasSrc) {
    // The source's pairs are taken by their pair filters.
    std::set<std::string> paired;
    for (const FilterPolicy& other : filters) {
      if (other.ip_src == filter.ip_src && !other.ip_dst.empty()) {
        paired.insert(other.ip_dst);
      }
    }
    copy.ip_src = addresses.within(filter.ip_src, rule.ip_src, outside);
    copy.ip_dst = exclusionForm(rule.ip_dst, paired);
    return finish(copy);
  }
  // Sources filtered alone and the destination's pairs come first.
  std::set<std::string> taken;
  for (const FilterPolicy& other : filters) {
    const bool sourceOnly = !other.ip_src.empty() && other.ip_dst.empty();
    const bool pairedWithDst = !other.ip_src.empty() && other.ip_dst == filter.ip_dst;
    if (sourceOnly || pairedWithDst) {
      taken.insert(other.ip_src);
    }
  }
  copy.ip_src = exclusionForm(rule.ip_src, taken);
  copy.ip_dst = addresses.within(filter.ip_dst, rule.ip_dst, outside);
  return finish(copy);
}

// ---- Database build ---------------------------------------------------------------

void SignatureManager::buildSignatureDatabase() {
  RuleParser parser;
  RuleConvertor convertor;
  const KivoSignature customActions;
  std::vector<ClassificationInfo> classes;
  if (!convertor.readClassificationFileAndGetInfo(classes)) {
    throw IPSSystemException("Failed to read classification file");
  }
  KIVO_LOG_DEBUG("Start build signature database");
  signatureDb.clearUnusedModifiedSignature();

  BuildPlan plan;
  // Every stored (sid, revision) with its class, so that a rule that moved
  // to another classtype without a new revision is noticed too.
  plan.unused = signatureDb.listSignatureClassByRevision();
  for (const ClassificationInfo& info : classes) {
    if (!signatureDb.isSignatureClassExist(info.name)) {
      signatureDb.insertSignatureClass(info.name, info.description, info.priority);
    }
    std::list<_rule_info> rules;
    if (!parser.parseSignature(info.name, rules)) {
      KIVO_LOG_ERR("Failed to list signature for %s", info.name.c_str());
      throw IPSSystemException("Failed to list signature");
    }
    for (auto it = rules.begin(); it != rules.end();) {
      const auto next = std::next(it);
      if (planRule(signatureDb, customActions, info.name, *it, plan)) {
        plan.inserts.splice(plan.inserts.end(), rules, it);
      }
      it = next;
    }
  }

  std::map<int, std::set<int>> unusedRevisions;
  for (const auto& [sid, revisions] : plan.unused) {
    for (const auto& revision : revisions) {
      unusedRevisions[sid].insert(revision.first);
    }
  }
  signatureDb.deleteUnusingSignature(unusedRevisions);
  signatureDb.updateSignatureAction(plan.toDisable, "disabled");
  signatureDb.insertSignature(plan.inserts);
  signatureDb.updateSignatureCount();
}

// ---- Re-patching of the stored policies -----------------------------------------

void SignatureManager::patchPolicyRule() {
  const std::vector<std::string> classNames = signatureDb.listSignatureClass();
  const std::vector<SignaturePolicy> signaturePolicies = policyDb.listSignaturePolicy();
  const std::vector<FilterPolicy> filterPolicies = policyDb.listFilterPolicy();
  KIVO_LOG_DEBUG("Start patch policy rule");
  const PolicyIndex policies = indexPolicies(signaturePolicies, filterPolicies);

  std::map<int, _rule_info> rawRules;
  try {
    rawRules = getRawRule(policies.sids);
  } catch (const IPSDataBaseNotFoundException&) {
    // None of the sids is stored any more: every policy is skipped below.
  }

  // A policy follows its signature: the raw rule's classtype names the file
  // its line lies in, which may differ from the policy's class when the
  // ruleset moved the signature.
  std::map<std::string, std::set<int>> sidsByClass;
  for (const auto& [sid, rule] : rawRules) {
    sidsByClass[rule.classtype].insert(sid);
  }

  // Every copy is laid out first and recorded in one statement, in the order
  // that gives each its sid: classtype by classtype in the table's order, raw
  // sid by raw sid ascending, the main copy, the filter copies, the addition
  // rules. The rule files are written afterwards, classtype by classtype.
  RuleParser parser;
  std::vector<std::string> patchedClasses;
  std::map<std::string, std::set<int>> disabledByClass;
  std::set<int> patched;
  std::set<int> filtered;
  std::vector<std::pair<_rule_info, int>> copies;
  std::vector<std::pair<size_t, FilterPolicy>> filterCopyOf;  // entry of `copies`, its filter
  for (const std::string& classtype : classNames) {
    KIVO_LOG_DEBUG("Start process %s", classtype.c_str());
    const auto found = sidsByClass.find(classtype);
    if (found == sidsByClass.end()) {
      continue;
    }
    // A raw rule whose line the ruleset no longer holds gets no copy.
    std::set<int> sids = sidsWithLine(parser, classtype, found->second);
    if (sids.empty()) {
      continue;
    }
    for (const int sid : sids) {
      const _rule_info& raw = rawRules.at(sid);
      const SignaturePolicy policy = policies.signaturePolicy(sid);
      const std::vector<FilterPolicy>& filters = policies.filtersOf(sid);
      refileMovedPolicies(policyDb, raw, policies, sid);

      copies.emplace_back(constructModifiedSignatureRuleInfo(raw, policy, filters), MODIFIED_SIGNATURE_POLICY);
      for (const FilterPolicy& filter : filters) {
        filterCopyOf.emplace_back(copies.size(), filter);
        copies.emplace_back(constructFilterSignatureRuleInfo(addresses(), raw, filter, filters), MODIFIED_SIGNATURE_FILTER);
      }
      if (!filters.empty()) {
        for (auto& addition : constructAdditionRuleInfos(addresses(), raw, policy, filters)) {
          copies.push_back(std::move(addition));
        }
        filtered.insert(sid);
      }
      patched.insert(sid);
    }
    patchedClasses.push_back(classtype);
    disabledByClass[classtype] = std::move(sids);
  }

  // Addition rules of an earlier run leave the files before the new ones
  // are appended.
  std::map<std::string, std::set<int>> oldAdditionsByClass;
  for (const int type : {MODIFIED_SIGNATURE_ADDITION_SRC, MODIFIED_SIGNATURE_ADDITION_DST}) {
    for (const ModifiedSignature& old : signatureDb.getModifiedSignature(filtered, type)) {
      oldAdditionsByClass[rawRules.at(old.raw_sid).classtype].insert(old.sig_sid);
    }
  }

  recordNewCopies(copies);
  std::vector<FilterPolicy> patchedFilters;
  for (auto& [entry, filter] : filterCopyOf) {
    filter.filter_sid = std::stoi(copies[entry].first.sid);
    filter.filter_rev = 1;
    patchedFilters.push_back(std::move(filter));
  }
  std::map<std::string, std::list<_rule_info>> linesByFile;
  for (auto& [copy, type] : copies) {
    linesByFile[companionFile(copy.classtype, type)].push_back(std::move(copy));
  }

  for (const std::string& classtype : patchedClasses) {
    if (!parser.disableRule(classtype, disabledByClass[classtype])) {
      KIVO_LOG_ERR("Failed to disable rules in %s", classtype.c_str());
      throw IPSSystemException("Failed to disable rules");
    }
    const std::string additionFile = companionFile(classtype, MODIFIED_SIGNATURE_ADDITION_SRC);
    const std::set<int>& oldAdditions = oldAdditionsByClass[classtype];
    if (!oldAdditions.empty()) {
      requireRuleFileWritten(parser, parser.deleteRule(additionFile, oldAdditions));
    }
    const std::list<_rule_info>& additions = linesByFile[additionFile];
    if (!additions.empty()) {
      requireRuleFileWritten(parser, parser.addRule(additionFile, additions));
    }
    for (const int type : {MODIFIED_SIGNATURE_FILTER, MODIFIED_SIGNATURE_POLICY}) {
      const std::string file = companionFile(classtype, type);
      appendCopies(parser, file, linesByFile[file]);
    }
  }

  for (const int sid : policies.sids) {
    if (patched.count(sid) != 0) {
      continue;
    }
    KIVO_LOG_ERR("Failed to find raw rule for sid %d, skip", sid);
    // Its filters keep no reference to copies of an earlier ruleset.
    for (FilterPolicy filter : policies.filtersOf(sid)) {
      filter.filter_sid = -1;
      filter.filter_rev = -1;
      patchedFilters.push_back(std::move(filter));
    }
  }
  policyDb.updateFilterPolicySignatureUnique(patchedFilters);
  signatureDb.updateSignatureActionFromSignaturePolicy();
  signatureDb.updateSignatureCount();
}

// ---- Default actions of the settings file ---------------------------------------

void SignatureManager::patchRule(bool prevention) {
  const std::vector<std::string> classNames = signatureDb.listSignatureClass();
  const std::string confPath = Utils::resolvePath(Paths::kSignatureConf);
  if (KLIBCFileExist(confPath.c_str()) == 0) {
    KIVO_LOG_ERR("%s is not exist", Paths::kSignatureConf);
    throw IPSSystemException(kSignatureConfMissing);
  }
  std::unique_ptr<KLIBSZHASH, SzHashFree> section(KLIBCSzHashAlloc(1024));
  if (!section) {
    KIVO_LOG_ERR("Failed to alloc memory");
    throw IPSSystemException("Failed to alloc memory");
  }
  const CopySids policyCopies = copiesKeepingTheirAction(
      signatureDb, policyDb, [this](const ModifiedSignature& copy, const _rule_info& raw) { return canMatch(copy, raw); });
  RuleParser parser;
  for (const std::string& classtype : classNames) {
    // The table gathers keys across reads; each classtype starts empty.
    KLIBCHashRemoveAll(section.get());
    PKLIBSZHASH hash = section.get();
    const int read = KLIBCFileGetSection(confPath.c_str(), classtype.c_str(), &hash);
    if (hash != section.get()) {
      section.release();
      section.reset(hash);
    }
    if (read < 0) {
      KIVO_LOG_ERR("Failed to get section [%s] in [%s]", classtype.c_str(), Paths::kSignatureConf);
      throw IPSSystemException("Failed to get section from file");
    }
    const char* value = KLIBCSzHashGetValue(section.get(), "default_action");
    if (value == nullptr) {
      continue;
    }
    applyDefaultAction(signatureDb, parser, classtype, defaultActionOf(value, prevention), policyCopies);
  }
  signatureDb.updateSignatureActionFromSignaturePolicy();
  signatureDb.updateSignatureCount();
}

}  // namespace KIVO::IPS::Signature
