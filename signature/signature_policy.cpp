#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/klibc.h"
#include "signature/signature_manager.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/rule_parser.h"
#include "utils/signature_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Signature {

using Utils::RuleParser;
using Utils::SignatureUtils;

namespace {

constexpr int kFirstCopySid = 4000000;
constexpr int kSectionTableSize = 1024;
constexpr size_t kMaxCommentCharacters = 200;  // the policy tables' column size

const char* const kSignatureActions[] = {"alert", "drop", "disabled"};

std::string modifiedFile(const std::string& classtype) { return classtype + "_modified"; }
std::string filterFile(const std::string& classtype) { return classtype + "_filter"; }
std::string additionFile(const std::string& classtype) { return classtype + "_addition"; }

bool isSignatureAction(const std::string& action) {
  for (const char* known : kSignatureActions) {
    if (action == known) {
      return true;
    }
  }
  return false;
}

// ---- Input checks --------------------------------------------------------------

void requirePolicyAction(const std::string& action) {
  if (!isSignatureAction(action) && action != "unchange") {
    KIVO_LOG_ERR("Bad action for signature [%s]", action.c_str());
    throw IPSParamException("Bad action for signature");
  }
}

void requireSignatureAction(const std::string& action) {
  if (!isSignatureAction(action)) {
    KIVO_LOG_ERR("Bad action for signature [%s]", action.c_str());
    throw IPSParamException("Bad action for signature");
  }
}

void requireClassAction(const std::string& action) {
  if (action != "enabled" && action != "disabled") {
    KIVO_LOG_ERR("Get unknown class action from %s", action.c_str());
    throw IPSParamException("Unexpected class action");
  }
}

// 0.0.0.0 is refused too: the tables store it as the "any" of an empty
// address, so it would silently become a filter on every address.
void requireAddress(const std::string& address) {
  if (address.empty()) {
    return;
  }
  if (!Utils::isValidIPv4(address) || Utils::ipv4ToInt(address) == 0) {
    KIVO_LOG_ERR("Invalid IP address [%s]", address.c_str());
    throw IPSParamException("Invalid IP address");
  }
}

void requireSid(int sid) {
  if (sid <= 0) {
    KIVO_LOG_ERR("Invalid signature id %d", sid);
    throw IPSParamException("Invalid signature id");
  }
}

void requireRawSid(int sid) {
  if (sid <= 0 || sid >= kFirstCopySid) {
    KIVO_LOG_ERR("Invalid signature id %d", sid);
    throw IPSParamException("Invalid signature id");
  }
}

// A comment is stored as given: valid UTF-8 without NUL, at most the
// column's characters.
void requireComment(const std::string& comment) {
  if (!DBPolicy::isStorableText(comment, kMaxCommentCharacters)) {
    KIVO_LOG_ERR("Comment is not text of at most %zu characters", kMaxCommentCharacters);
    throw IPSParamException("Invalid comment");
  }
}

// A class name is looked up as given; a NUL would cut it short.
void requireClassName(const std::string& className) {
  if (!DBPolicy::isStorableText(className, 0)) {
    KIVO_LOG_ERR("Class name is not text");
    throw IPSParamException("Invalid class name");
  }
}

std::string signatureFile(const std::string& name) {
  return Utils::resolvePath(Paths::kSignatureDir) + "/" + name;
}

void runOnConnection(DBBase& db, const char* sql) {
  pg_result* result = nullptr;
  const bool ok = db.execCmd(sql, &result, false);
  db.clearResult(result);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsql: %s", sql);
    throw IPSDataBaseException("Failed to execute pgsql");
  }
}

void requireSignaturePolicyInput(const SignaturePolicy& policy) {
  requireSid(policy.sid);
  requirePolicyAction(policy.action);
  requireComment(policy.comment);
}

void requireFilterInput(const FilterPolicy& filter) {
  requireSid(filter.sid);
  requirePolicyAction(filter.action);
  requireAddress(filter.ip_src);
  requireAddress(filter.ip_dst);
  requireComment(filter.comment);
}

// The action the signature table shows for a signature under a policy:
// "unchange" leaves the raw rule's own.
std::string signatureTableAction(const std::string& policyAction, const _rule_info& rule) {
  return policyAction == "unchange" ? SignatureUtils::getRuleAction(rule.action) : policyAction;
}

// The policy as stored: under the raw sid of `rule`, with its message and
// classtype.
template <typename Policy>
Policy storedUnder(const _rule_info& rule, const Policy& policy) {
  Policy stored = policy;
  stored.sid = std::stoi(rule.sid);
  stored.name = DBPolicy::fitName(rule.msg);
  stored.class_name = rule.classtype;
  return stored;
}

bool sameAddresses(const FilterPolicy& a, const FilterPolicy& b) {
  return a.ip_src == b.ip_src && a.ip_dst == b.ip_dst;
}

// ---- The "policy" array of setPolicy ------------------------------------------------

struct ClassRequest {
  std::string className;
  std::string classAction;
  int classCode = 0;
  std::map<std::string, std::set<int>> sidsByAction;  // "alert", "drop", "disabled"
  std::set<int> sids;                                 // every sid listed, skipped ones included
  int classId = -1;
  std::map<int, _rule_info> rules;
};

[[noreturn]] void refusePolicy(const char* what, const Json::Value& element) {
  KIVO_LOG_ERR("Invalid policy (%s): %s", what, element.toStyledString().c_str());
  throw IPSParamException("Invalid policy");
}

const Json::Value& requireMember(const Json::Value& object, const char* key) {
  if (!object.isObject() || !object.isMember(key)) {
    refusePolicy(key, object);
  }
  return object[key];
}

}  // namespace

// ---- All-or-nothing changes ------------------------------------------------------------

class SignatureManager::ChangeScope {
 public:
  ChangeScope(SignatureManager& manager, const std::set<std::string>& classtypes) : manager_(manager) {
    manager_.beginChange(classtypes);
  }
  ~ChangeScope() {
    if (!done_) {
      manager_.abandonChange();
    }
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
  void commit() {
    done_ = true;
    manager_.commitChange();
  }

 private:
  SignatureManager& manager_;
  bool done_ = false;
};

void SignatureManager::beginChange(const std::set<std::string>& classtypes) {
  if (changeDepth == 0) {
    fileSnapshots.clear();
    changeFailed = false;
    // Links a killed process left behind (writers are serialised by the
    // update lock, so none belongs to a change in progress).
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(Utils::resolvePath(Paths::kSignatureDir), error)) {
      if (entry.path().filename().string().rfind(".undo.", 0) == 0) {
        std::filesystem::remove(entry.path(), error);
      }
    }
    runOnConnection(policyDb, "BEGIN");
    try {
      runOnConnection(signatureDb, "BEGIN");
    } catch (...) {
      pg_result* result = nullptr;
      policyDb.execCmd("ROLLBACK", &result, true);
      policyDb.clearResult(result);
      throw;
    }
  }
  ++changeDepth;
  for (const std::string& classtype : classtypes) {
    for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
      const std::string name = classtype + suffix;
      const std::string path = signatureFile(name);
      if (fileSnapshots.count(path) != 0) {
        continue;
      }
      FileSnapshot& snapshot = fileSnapshots[path];
      struct stat info {};
      if (lstat(path.c_str(), &info) != 0) {
        snapshot.readable = errno == ENOENT;
        continue;
      }
      if (!S_ISREG(info.st_mode)) {
        continue;
      }
      snapshot.present = true;
      snapshot.inode = info.st_ino;
      snapshot.size = static_cast<unsigned long long>(info.st_size);
      const std::string backup = signatureFile(".undo." + name + "." + std::to_string(getpid()));
      unlink(backup.c_str());
      if (link(path.c_str(), backup.c_str()) == 0) {
        snapshot.backup = backup;
        snapshot.readable = true;
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      snapshot.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      snapshot.readable = in.good() || in.eof();
    }
  }
}

void SignatureManager::releaseSnapshots() noexcept {
  for (const auto& [path, snapshot] : fileSnapshots) {
    if (!snapshot.backup.empty()) {
      unlink(snapshot.backup.c_str());
    }
  }
  fileSnapshots.clear();
}

void SignatureManager::commitChange() {
  if (changeDepth > 1) {
    --changeDepth;
    return;
  }
  if (changeFailed) {
    abandonChange();
    throw IPSSystemException("Failed to apply policy change");
  }
  // The generated copies and actions first: a policy row never outlives a
  // failed commit of what carries it to the engine.
  try {
    runOnConnection(signatureDb, "COMMIT");
  } catch (...) {
    abandonChange();
    throw;
  }
  changeDepth = 0;
  releaseSnapshots();
  runOnConnection(policyDb, "COMMIT");
}

void SignatureManager::abandonChange() noexcept {
  changeFailed = true;
  if (changeDepth > 1) {
    --changeDepth;
    return;
  }
  changeDepth = 0;
  for (DBBase* db : {static_cast<DBBase*>(&signatureDb), static_cast<DBBase*>(&policyDb)}) {
    pg_result* result = nullptr;
    db->execCmd("ROLLBACK", &result, true);
    db->clearResult(result);
  }
  for (const auto& [path, before] : fileSnapshots) {
    if (!before.readable) {
      continue;
    }
    if (!before.present) {
      unlink(path.c_str());
      continue;
    }
    if (!before.backup.empty()) {
      // A rewrite replaced the inode: the link holds the old one. Appends
      // only added to its end: cut them off.
      struct stat info {};
      const bool same = lstat(path.c_str(), &info) == 0 && info.st_ino == before.inode;
      if (!same && rename(before.backup.c_str(), path.c_str()) != 0) {
        KIVO_LOG_ERR("Failed to restore %s: %s", path.c_str(), std::strerror(errno));
        continue;
      }
      if (truncate(path.c_str(), static_cast<off_t>(before.size)) != 0) {
        KIVO_LOG_ERR("Failed to restore %s: %s", path.c_str(), std::strerror(errno));
      }
      continue;
    }
    try {
      std::ifstream in(path, std::ios::binary);
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in && now == before.content) {
        continue;
      }
      Utils::AtomicFile restored(path);
      restored.append(before.content);
      restored.commit();
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Failed to restore %s: %s", path.c_str(), e.what());
    }
  }
  releaseSnapshots();
}

bool SignatureManager::hasRuleLine(const std::string& classtype, int sid) {
  if (KLIBCFileExist(signatureFile(classtype).c_str()) == 0) {
    return false;
  }
  RuleParser parser;
  return parser.isRuleExist(classtype, std::set<int>{sid}).at(sid);
}

void SignatureManager::requireRuleLines(const std::string& classtype, const std::set<int>& sids) {
  std::map<int, int> lines;
  if (KLIBCFileExist(signatureFile(classtype).c_str()) != 0) {
    RuleParser parser;
    std::list<_rule_info> rules;
    if (!parser.parseSignature(classtype, rules)) {
      KIVO_LOG_ERR("Failed to read rule file %s", classtype.c_str());
      throw IPSSystemException("Failed to open rule file");
    }
    for (const _rule_info& rule : rules) {
      int sid = 0;
      try {
        sid = std::stoi(rule.sid);
      } catch (const std::exception&) {
        continue;
      }
      if (sids.count(sid) != 0) {
        ++lines[sid];
      }
    }
  }
  for (const int sid : sids) {
    if (lines[sid] == 0) {
      KIVO_LOG_ERR("Signature %d is no longer in the ruleset (%s)", sid, classtype.c_str());
      throw IPSDataBaseNotFoundException("Failed to find signature");
    }
    if (lines[sid] > 1) {
      KIVO_LOG_ERR("Signature %d has %d lines in %s", sid, lines[sid], classtype.c_str());
      throw IPSParamException("Signature line is not unique");
    }
  }
}

// ---- Shared steps ------------------------------------------------------------------------

SignaturePolicy SignatureManager::signaturePolicyOrUnchanged(int rawSid) {
  SignaturePolicy policy;
  policy.sid = rawSid;
  if (!policyDb.isSignaturePolicyExist(policy)) {
    KIVO_LOG_DEBUG("Not found signature policy, set unchanged policy");
    return policy;
  }
  return policyDb.getSignaturePolicy(rawSid);
}

void SignatureManager::refreshCopies(const _rule_info& rule, const std::vector<ModifiedSignature>& existing,
                                     const SignaturePolicy& policy, const std::vector<FilterPolicy>& filters) {
  if (existing.empty()) {
    RuleParser parser;
    requireRuleFileWritten(parser.disableRule(rule.classtype, std::stoi(rule.sid)));
    addModifiedSignatureRule(rule, policy, filters);
  } else {
    updateModifiedSignatureRule(rule, existing.front(), policy, filters);
  }
  updateAdditionSignatureRule(rule, policy, filters);
}

void SignatureManager::refreshFilteredCopies(const _rule_info& rule, const std::vector<ModifiedSignature>& existing) {
  const int rawSid = std::stoi(rule.sid);
  const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(rawSid);
  refreshCopies(rule, existing, signaturePolicyOrUnchanged(rawSid), filters);
  if (!filters.empty()) {
    rewriteFilterCopies(rule, filters);
  }
}

// ---- Class policies ------------------------------------------------------------------------

void SignatureManager::setClassPolicy(const ClassPolicy& policy) {
  requireClassAction(policy.action);
  requireComment(policy.comment);
  requireClassName(policy.class_name);
  signatureDb.getSignatureClassId(policy.class_name);
  if (policyDb.isClassPolicyExist(policy)) {
    policyDb.updateClassPolicy(policy);
    return;
  }
  policyDb.addClassPolicy(policy);
}

void SignatureManager::addClassPolicy(const ClassPolicy& policy) {
  requireClassAction(policy.action);
  requireComment(policy.comment);
  requireClassName(policy.class_name);
  signatureDb.getSignatureClassId(policy.class_name);
  policyDb.addClassPolicy(policy);
}

void SignatureManager::deleteClassPolicy(const ClassPolicy& policy) {
  requireClassName(policy.class_name);
  signatureDb.getSignatureClassId(policy.class_name);
  policyDb.deleteClassPolicy(policy);
}

bool SignatureManager::isClassEnabled(const std::string& classtype) {
  requireClassName(classtype);
  PKLIBSZHASH table = KLIBCSzHashAlloc(kSectionTableSize);
  if (table == nullptr) {
    KIVO_LOG_ERR("Failed to allocate memory");
    throw IPSSystemException("Failed to allocate memory");
  }
  // The section read may grow the table; the guard frees whatever it holds.
  const auto release = [](PKLIBSZHASH* held) { KLIBCSzHashFree(*held); };
  std::unique_ptr<PKLIBSZHASH, decltype(release)> guard(&table, release);

  const std::string path = Utils::resolvePath(Paths::kSignatureConf);
  if (KLIBCFileExist(path.c_str()) == 0) {
    KIVO_LOG_ERR("signature.conf doesn't exist");
    throw IPSSystemException("signature.conf doesn't exist");
  }
  if (KLIBCFileGetSection(path.c_str(), classtype.c_str(), &table) < 0) {
    KIVO_LOG_ERR("Failed to get section [%s] in [%s]", classtype.c_str(), path.c_str());
    throw IPSSystemException("Failed to get section from signature.conf");
  }
  bool enabled = true;
  if (const char* value = KLIBCSzHashGetValue(table, "enabled")) {
    enabled = std::string(value).compare(0, 2, "no") != 0;
  }
  for (const ClassPolicy& policy : policyDb.listClassPolicy()) {
    if (policy.class_name != classtype) {
      continue;
    }
    if (policy.action == "enabled") {
      return true;
    }
    if (policy.action == "disabled") {
      return false;
    }
    break;
  }
  return enabled;
}

void SignatureManager::setClassPolicyForSid(int sid) {
  requireSid(sid);
  const int rawSid = signatureDb.getRawSid(sid);
  const _rule_info rule = signatureDb.getDefaultSignature(rawSid);
  ClassPolicy policy;
  policy.class_name = rule.classtype;
  if (policyDb.isClassPolicyExist(policy)) {
    return;
  }
  policy.action = isClassEnabled(rule.classtype) ? "enabled" : "disabled";
  KIVO_LOG_DEBUG("class policy for %d -> %d does not exist, add it", sid, rawSid);
  policyDb.addClassPolicy(policy);
}

int SignatureManager::toClassAction(const std::string& action) {
  if (action == "enabled") {
    return 1;
  }
  if (action == "disabled") {
    return 2;
  }
  return action.empty() ? 3 : 0;
}

// ---- Signature policies -------------------------------------------------------------------

bool SignatureManager::isSignaturePolicyExist(const SignaturePolicy& policy) {
  requireSid(policy.sid);
  SignaturePolicy raw;
  raw.sid = signatureDb.getRawSid(policy.sid);
  return policyDb.isSignaturePolicyExist(raw);
}

void SignatureManager::addSignaturePolicy(const SignaturePolicy& policy) {
  requireSignaturePolicyInput(policy);
  const _rule_info rule = getRawRule(policy.sid);
  const SignaturePolicy stored = storedUnder(rule, policy);
  if (policyDb.isSignaturePolicyExist(stored)) {
    KIVO_LOG_ERR("Signature policy of %d already exists", stored.sid);
    throw IPSParamException("Signature policy already exists");
  }
  requireRuleLines(rule.classtype, {stored.sid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);
  const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(stored.sid);

  ChangeScope change(*this, {rule.classtype});
  policyDb.addSignaturePolicy(stored);
  refreshCopies(rule, existing, stored, filters);
  signatureDb.updateSignatureAction(stored.sid, signatureTableAction(stored.action, rule));
  change.commit();
  signatureDb.updateSignatureCount();
}

void SignatureManager::updateSignaturePolicy(const SignaturePolicy& policy) {
  requireSignaturePolicyInput(policy);
  const _rule_info rule = getRawRule(policy.sid);
  const SignaturePolicy stored = storedUnder(rule, policy);
  if (!policyDb.isSignaturePolicyExist(stored)) {
    KIVO_LOG_ERR("Not found signature policy %d", stored.sid);
    throw IPSDataBaseNotFoundException("Not found signature policy");
  }
  requireRuleLines(rule.classtype, {stored.sid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);
  const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(stored.sid);

  ChangeScope change(*this, {rule.classtype});
  policyDb.updateSignaturePolicy(stored.sid, stored.action, stored.comment);
  refreshCopies(rule, existing, stored, filters);
  signatureDb.updateSignatureAction(stored.sid, signatureTableAction(stored.action, rule));
  change.commit();
  signatureDb.updateSignatureCount();
}

void SignatureManager::deleteSignaturePolicy(const SignaturePolicy& policy) {
  requireSid(policy.sid);
  const _rule_info rule = getRawRule(policy.sid);
  SignaturePolicy stored;
  stored.sid = std::stoi(rule.sid);
  if (!policyDb.isSignaturePolicyExist(stored)) {
    KIVO_LOG_ERR("Not found signature policy %d", stored.sid);
    throw IPSDataBaseNotFoundException("Not found signature policy");
  }
  ChangeScope change(*this, {rule.classtype});
  policyDb.deleteSignaturePolicy(stored);
  // A signature the ruleset withdrew loses its policy and gets no copy.
  if (hasRuleLine(rule.classtype, stored.sid)) {
    requireRuleLines(rule.classtype, {stored.sid});
    const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);
    const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(stored.sid);
    // The default policy ("unchange") lets the copies fall back to the raw
    // rule's action while the remaining filters stay in force.
    refreshCopies(rule, existing, SignaturePolicy(), filters);
    signatureDb.updateSignatureAction(stored.sid, SignatureUtils::getRuleAction(rule.action));
  }
  change.commit();
  signatureDb.updateSignatureCount();
}

// ---- Filter policies ----------------------------------------------------------------------

bool SignatureManager::isFilterPolicyExist(const FilterPolicy& policy) {
  requireSid(policy.sid);
  requireAddress(policy.ip_src);
  requireAddress(policy.ip_dst);
  FilterPolicy raw = policy;
  raw.sid = signatureDb.getRawSid(policy.sid);
  return policyDb.isFilterPolicyExist(raw);
}

void SignatureManager::addFilterPolicy(const FilterPolicy& policy) {
  requireFilterInput(policy);
  const _rule_info rule = getRawRule(policy.sid);
  FilterPolicy stored = storedUnder(rule, policy);
  // The copy is made with the other filters' copies below, which records
  // its sid and revision.
  stored.filter_sid = -1;
  stored.filter_rev = -1;
  if (policyDb.isFilterPolicyExist(stored)) {
    KIVO_LOG_ERR("Filter policy of %d [%s -> %s] already exists", stored.sid, stored.ip_src.c_str(),
                 stored.ip_dst.c_str());
    throw IPSParamException("Filter policy already exists");
  }
  requireRuleLines(rule.classtype, {stored.sid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);

  ChangeScope change(*this, {rule.classtype});
  policyDb.addFilterPolicy(stored);
  refreshFilteredCopies(rule, existing);
  change.commit();
}

void SignatureManager::updateFilterPolicy(const FilterPolicy& policy) {
  requireFilterInput(policy);
  const FilterPolicy stored =
      policyDb.getFilterPolicy(signatureDb.getRawSid(policy.sid), policy.ip_src, policy.ip_dst);
  updateFilterPolicy(stored, policy);
}

void SignatureManager::updateFilterPolicy(const FilterPolicy& oldPolicy, const FilterPolicy& newPolicy) {
  requireFilterInput(newPolicy);
  requireSid(oldPolicy.sid);
  requireAddress(oldPolicy.ip_src);
  requireAddress(oldPolicy.ip_dst);
  const _rule_info rule = getRawRule(newPolicy.sid);
  const int rawSid = std::stoi(rule.sid);
  if (signatureDb.getRawSid(oldPolicy.sid) != rawSid) {
    KIVO_LOG_ERR("Filter policy of %d cannot move to %d", oldPolicy.sid, newPolicy.sid);
    throw IPSParamException("Filter policy belongs to another signature");
  }
  const FilterPolicy stored = policyDb.getFilterPolicy(rawSid, oldPolicy.ip_src, oldPolicy.ip_dst);
  FilterPolicy replacement = newPolicy;
  replacement.sid = rawSid;
  if (!sameAddresses(stored, replacement) && policyDb.isFilterPolicyExist(replacement)) {
    KIVO_LOG_ERR("Filter policy of %d [%s -> %s] already exists", rawSid, replacement.ip_src.c_str(),
                 replacement.ip_dst.c_str());
    throw IPSParamException("Filter policy already exists");
  }
  requireRuleLines(rule.classtype, {rawSid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, rawSid);

  // The copy keeps its sid; rewriting the filter copies gives it the next
  // revision.
  replacement.filter_sid = stored.filter_sid;
  replacement.filter_rev = stored.filter_rev;
  replacement.class_name = stored.class_name;
  replacement.name = stored.name;
  ChangeScope change(*this, {rule.classtype});
  policyDb.deleteFilterPolicy(stored);
  policyDb.addFilterPolicy(replacement);
  refreshFilteredCopies(rule, existing);
  change.commit();
}

void SignatureManager::deleteFilterPolicy(const FilterPolicy& policy) {
  requireSid(policy.sid);
  requireAddress(policy.ip_src);
  requireAddress(policy.ip_dst);
  const _rule_info rule = getRawRule(policy.sid);
  const int rawSid = std::stoi(rule.sid);
  const FilterPolicy stored = policyDb.getFilterPolicy(rawSid, policy.ip_src, policy.ip_dst);

  ChangeScope change(*this, {rule.classtype});
  policyDb.deleteFilterPolicy(stored);
  // A signature the ruleset withdrew loses the filter and gets no copy.
  if (hasRuleLine(rule.classtype, rawSid)) {
    requireRuleLines(rule.classtype, {rawSid});
    refreshFilteredCopies(rule, getExistedModifiedSignature(rule.classtype, rawSid));
  }
  if (stored.filter_sid >= kFirstCopySid) {
    RuleParser parser;
    requireRuleFileWritten(parser.deleteRule(filterFile(rule.classtype), stored.filter_sid));
  }
  change.commit();
}

// ---- Class-wide signature actions ------------------------------------------------------

std::map<int, _rule_info> SignatureManager::requireClassSignatures(const std::string& classtype,
                                                                  const std::set<int>& sids) {
  for (int sid : sids) {
    requireRawSid(sid);
  }
  std::map<int, _rule_info> rules = getRawRule(sids);
  for (int sid : sids) {
    const auto found = rules.find(sid);
    if (found == rules.end()) {
      KIVO_LOG_ERR("Failed to find signature for %d", sid);
      throw IPSDataBaseNotFoundException("Failed to find signature");
    }
    if (found->second.classtype != classtype) {
      KIVO_LOG_ERR("Signature %d is not in class %s", sid, classtype.c_str());
      throw IPSParamException("Signature not in class");
    }
  }
  if (!sids.empty()) {
    requireRuleLines(classtype, sids);
  }
  return rules;
}

void SignatureManager::setSignatureAction(const std::string& classtype, const std::set<int>& sids,
                                          const std::string& action) {
  requireSignatureAction(action);
  requireClassName(classtype);
  const int classId = signatureDb.getSignatureClassId(classtype);
  const std::map<int, _rule_info> rules = requireClassSignatures(classtype, sids);
  ChangeScope change(*this, {classtype});
  applySignatureAction(classtype, classId, sids, rules, action);
  change.commit();
}

void SignatureManager::applySignatureAction(const std::string& classtype, int classId, const std::set<int>& sids,
                                            const std::map<int, _rule_info>& rules, const std::string& action) {
  if (sids.empty()) {
    return;
  }
  // Filters decide how a new main copy is laid out, and a filter with
  // neither address keeps its action on the sid's main copy and additions.
  std::map<int, std::vector<FilterPolicy>> filtersBySid;
  std::set<int> keepAction;
  for (const FilterPolicy& filter : policyDb.listFilterPolicy()) {
    if (sids.count(filter.sid) == 0) {
      continue;
    }
    filtersBySid[filter.sid].push_back(filter);
    if (filter.ip_src.empty() && filter.ip_dst.empty()) {
      keepAction.insert(filter.sid);
    }
  }

  // Copies whose lines are in force take the action as their next revision.
  std::set<int> pending = sids;
  std::set<int> mainSids;
  // A copy that matches nothing stays commented out whatever the action.
  for (const ModifiedSignature& copy : getExistedModifiedSignature(classtype, sids)) {
    pending.erase(copy.raw_sid);
    if (keepAction.count(copy.raw_sid) == 0 && canMatch(copy, rules.at(copy.raw_sid))) {
      mainSids.insert(copy.sig_sid);
    }
  }
  std::set<int> additionCandidates;
  for (int type : {MODIFIED_SIGNATURE_ADDITION_SRC, MODIFIED_SIGNATURE_ADDITION_DST}) {
    for (const ModifiedSignature& copy : signatureDb.getModifiedSignature(sids, type)) {
      if (keepAction.count(copy.raw_sid) == 0 && canMatch(copy, rules.at(copy.raw_sid))) {
        additionCandidates.insert(copy.sig_sid);
      }
    }
  }
  RuleParser parser;
  std::set<int> additionSids;
  for (const auto& [sid, present] : parser.isRuleExist(additionFile(classtype), additionCandidates)) {
    if (present) {
      additionSids.insert(sid);
    }
  }
  std::set<int> bumped = mainSids;
  bumped.insert(additionSids.begin(), additionSids.end());
  signatureDb.updateModifiedSignatureAction(bumped, action);

  // A sid without a main copy in force gets one; all are recorded at once.
  SignaturePolicy policy;
  policy.action = action;
  std::vector<std::pair<_rule_info, int>> made;
  for (int sid : pending) {
    const auto filters = filtersBySid.find(sid);
    made.emplace_back(constructModifiedSignatureRuleInfo(rules.at(sid), policy,
                                                         filters == filtersBySid.end() ? std::vector<FilterPolicy>()
                                                                                       : filters->second),
                      MODIFIED_SIGNATURE_POLICY);
  }
  recordNewCopies(made);
  std::list<_rule_info> newCopies;
  for (auto& [copy, type] : made) {
    newCopies.push_back(std::move(copy));
  }

  const std::set<int> withPolicy = policyDb.listSignaturePolicyUniqueByClass(classtype);
  std::map<int, std::string> added;
  std::set<int> updated;
  for (int sid : sids) {
    if (withPolicy.count(sid) != 0) {
      updated.insert(sid);
    } else {
      added.emplace(sid, DBPolicy::fitName(rules.at(sid).msg));
    }
  }
  policyDb.addSignaturePolicy(classId, added, action);
  policyDb.updateSignaturePolicy(updated, action);
  signatureDb.updateSignatureAction(sids, action);

  if (!newCopies.empty()) {
    requireRuleFileWritten(parser.addRule(modifiedFile(classtype), newCopies));
  }
  requireRuleFileWritten(parser.disableRule(classtype, sids));
  if (!mainSids.empty()) {
    requireRuleFileWritten(parser.updateRuleAction(modifiedFile(classtype), mainSids, action));
  }
  if (!additionSids.empty()) {
    requireRuleFileWritten(parser.updateRuleAction(additionFile(classtype), additionSids, action));
  }
}

// ---- Bulk policy request --------------------------------------------------------------------

void SignatureManager::setPolicy(const Json::Value& policy) {
  try {
    if (!policy.isArray() || policy.empty()) {
      refusePolicy("not a non-empty array", policy);
    }
    // Read and check the whole request before anything changes.
    std::vector<ClassRequest> requests;
    std::map<int, std::string> actionBySid;
    for (const Json::Value& element : policy) {
      const Json::Value& name = requireMember(element, "class_name");
      const Json::Value& action = requireMember(element, "action");
      const Json::Value& signatures = requireMember(element, "signatures");
      if (!name.isString() || !action.isString() || !signatures.isArray()) {
        refusePolicy("member types", element);
      }
      ClassRequest request;
      request.className = name.asString();
      request.classAction = action.asString();
      request.classCode = toClassAction(request.classAction);
      if (request.classCode == 0) {
        KIVO_LOG_ERR("Get unknown class action from %s", request.classAction.c_str());
        throw IPSParamException("Unexpected class action");
      }
      for (const Json::Value& signature : signatures) {
        const Json::Value& sid = requireMember(signature, "sid");
        const Json::Value& sigAction = requireMember(signature, "action");
        if (!sid.isInt() || !sigAction.isString()) {
          refusePolicy("signature member types", signature);
        }
        const std::string text = sigAction.asString();
        if (SignatureUtils::getRuleAction(text) == RULES_ACTION_NONE) {
          KIVO_LOG_ERR("Bad action for signature [%s]", text.c_str());
          throw IPSParamException("Bad action for signature");
        }
        requireRawSid(sid.asInt());
        const auto given = actionBySid.emplace(sid.asInt(), text);
        if (!given.second && given.first->second != text) {
          refusePolicy("two actions for one signature", signature);
        }
        request.sids.insert(sid.asInt());
        // Other actions of the vocabulary ask for no signature change.
        if (isSignatureAction(text)) {
          request.sidsByAction[text].insert(sid.asInt());
        }
      }
      requireClassName(request.className);
      request.classId = signatureDb.getSignatureClassId(request.className);
      request.rules = requireClassSignatures(request.className, request.sids);
      requests.push_back(std::move(request));
    }

    std::set<std::string> classtypes;
    for (const ClassRequest& request : requests) {
      classtypes.insert(request.className);
    }
    ChangeScope change(*this, classtypes);
    for (const ClassRequest& request : requests) {
      if (request.classCode == 1 || request.classCode == 2) {
        ClassPolicy classPolicy;
        classPolicy.class_name = request.className;
        classPolicy.action = request.classAction;
        setClassPolicy(classPolicy);
      }
      for (const char* action : kSignatureActions) {
        const auto sids = request.sidsByAction.find(action);
        if (sids != request.sidsByAction.end()) {
          applySignatureAction(request.className, request.classId, sids->second, request.rules, action);
        }
      }
    }
    change.commit();
    signatureDb.updateSignatureCount();
  } catch (const IPSDataBaseException& e) {
    KIVO_LOG_ERR("Get Datbase Exception: %s", e.what());
    throw IPSDataBaseException("Failed to set policy");
  } catch (const IPSSystemException& e) {
    KIVO_LOG_ERR("Get System Exception: %s", e.what());
    throw IPSSystemException("Failed to set policy");
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Get unknown Exception: %s", e.what());
    throw IPSSystemException("Failed to set policy");
  }
}

}  // namespace KIVO::IPS::Signature
