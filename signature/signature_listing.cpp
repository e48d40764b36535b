// The read side of the policy engine: the policy list, the per-classtype
// rule lists and counts, and the reconstruction of one rule as the engine
// sees it.

#include <string>
#include <utility>
#include <vector>

#include "db/modified_signature.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_manager.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/signature_utils.h"

namespace KIVO::IPS::Signature {

namespace {

// Sids of the ruleset end here; above are generated copies.
constexpr int kLastRawSid = 3999999;

constexpr int kClassPolicyType = 1;
constexpr int kSignaturePolicyType = 2;

// Member names are static strings: a list of a thousand policies then
// holds (and a copy of it duplicates) no allocated key.
Json::Value classPolicyObject(const ClassPolicy& policy) {
  Json::Value object(Json::objectValue);
  object[Json::StaticString("type")] = kClassPolicyType;
  object[Json::StaticString("name")] = policy.class_name;
  object[Json::StaticString("severity")] = policy.severity;
  object[Json::StaticString("action")] = policy.action;
  object[Json::StaticString("comment")] = policy.comment;
  return object;
}

// The members a signature policy and a filter policy share in the list.
template <typename Policy>
Json::Value signaturePolicyObject(const Policy& policy, int order) {
  Json::Value object(Json::objectValue);
  object[Json::StaticString("type")] = kSignaturePolicyType;
  object[Json::StaticString("order")] = order;
  object[Json::StaticString("sid")] = policy.sid;
  object[Json::StaticString("name")] = policy.name;
  object[Json::StaticString("class_name")] = policy.class_name;
  object[Json::StaticString("severity")] = policy.severity;
  object[Json::StaticString("action")] = policy.action;
  object[Json::StaticString("comment")] = policy.comment;
  return object;
}

}  // namespace

Json::Value SignatureManager::listPolicy() {
  std::vector<ClassPolicy> classPolicies;
  std::vector<SignaturePolicy> signaturePolicies;
  std::vector<FilterPolicy> filterPolicies;
  try {
    classPolicies = policyDb.listClassPolicy();
    signaturePolicies = policyDb.listSignaturePolicy();
    filterPolicies = policyDb.listFilterPolicy();
  } catch (const IPSDataBaseException& e) {
    KIVO_LOG_ERR("Get Datbase Exception: %s", e.what());
    throw IPSDataBaseException("Failed to list policy");
  }

  Json::Value list(Json::arrayValue);
  for (const ClassPolicy& policy : classPolicies) {
    list.append(classPolicyObject(policy));
  }
  for (const SignaturePolicy& policy : signaturePolicies) {
    list.append(signaturePolicyObject(policy, getPolicyOrder(policy.action)));
  }
  for (const FilterPolicy& policy : filterPolicies) {
    Json::Value object = signaturePolicyObject(policy, getPolicyOrder(policy.action));
    object[Json::StaticString("ip_src")] = policy.ip_src;
    object[Json::StaticString("ip_dst")] = policy.ip_dst;
    list.append(std::move(object));
  }
  return list;
}

int SignatureManager::getPolicyOrder(std::string action) {
  if (action == "drop") {
    return 1;
  }
  if (action == "alert") {
    return 2;
  }
  if (action == "disabled") {
    return 3;
  }
  return -1;
}

Json::Value SignatureManager::listSignature(const std::string& classtype) {
  return signatureDb.listSignature(classtype);
}

std::pair<int, int> SignatureManager::getSignatureCount(const std::string& classtype) {
  return signatureDb.getSignatureCount(classtype);
}

_rule_info SignatureManager::getRule(int sid, int rev) {
  if (sid <= kLastRawSid) {
    return signatureDb.getSignature(sid, rev);
  }
  const ModifiedSignature copy = signatureDb.getModifiedSignature(sid, rev);
  _rule_info rule = signatureDb.getSignature(copy.raw_sid, copy.raw_rev);
  Utils::SignatureUtils::setRuleAction(copy.sig_action, rule);
  rule.sid = std::to_string(copy.sig_sid);
  rule.rev = copy.sig_rev;
  rule.ip_src = copy.sig_ip_src;
  rule.ip_dst = copy.sig_ip_dst;
  rule.raw_rule = Utils::RuleParser().getModifiedRawRule(rule);
  return rule;
}

}  // namespace KIVO::IPS::Signature
