// The five policy write methods. Each runs in the write frame of
// SignatureHandler::runWrite and checks its whole request (parameters, and
// against the database: classtypes, sids, the policies it replaces or
// deletes) before it changes anything.

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/policy.h"
#include "sensor/suricata_conf.h"
#include "signature/signature_manager.h"
#include "utils/ips_exception.h"
#include "utils/json_utils.h"
#include "webapi/webapi_log.h"
#include "webapi/engine_restart.h"
#include "webapi/request_check.h"
#include "webapi/signature_handler.h"
#include "webapi/webapi_exception.h"

namespace KIVO {
namespace {

using IPS::Signature::ClassPolicy;
using IPS::Signature::FilterPolicy;
using IPS::Signature::SignatureManager;
using IPS::Signature::SignaturePolicy;
using WriteLock = IPS::Utils::UpdateLock;

// For a non-empty address the result points into the caller's string, so it may be used only while
// that string lives; for an empty one it is a literal. An empty address stands for "any" in the
// log lines, while the policy itself keeps the empty string.
const char* orAny(const std::string& address) { return address.empty() ? "any" : address.c_str(); }
const char* orANY(const std::string& address) { return address.empty() ? "ANY" : address.c_str(); }

// Leaves by throwing, so the checks that call it need no return of their own and nothing after the
// call runs.
[[noreturn]] void refuse(const char* parameter) {
  throw WebAPIParamException(std::string("Parameter [") + parameter + "] is invalid");
}

// Refuses `parameter` when the host judged it invalid or `valid` is false.
template <typename T>
void require(const APIParameter<T>& value, const char* parameter, bool valid = true) {
  // The caller's `valid` expression has already been evaluated when this runs, even for a
  // parameter the host judged invalid. A check that must not run on such a value has to guard
  // itself, as the sid check in addPolicy() does.
  if (value.IsInvalid() || !valid) {
    refuse(parameter);
  }
}

// The answer {"need_force": true} tells the client that a policy with the requested key already
// exists and was left as it was; the same request with `force` set overwrites it.
Json::Value needForce() {
  Json::Value data(Json::objectValue);
  data["need_force"] = true;
  return data;
}

// The defaults serve existence checks and deletions, which name a policy by its sid alone;
// additions and updates pass the request's action and comment.
SignaturePolicy signaturePolicy(int sid, const std::string& action = "unchange", const std::string& comment = "") {
  SignaturePolicy policy;
  policy.sid = sid;
  policy.action = action;
  policy.comment = comment;
  return policy;
}

FilterPolicy filterPolicy(int sid, const std::string& ipSrc, const std::string& ipDst,
                          const std::string& action = "unchange", const std::string& comment = "") {
  FilterPolicy policy;
  policy.sid = sid;
  policy.action = action;
  policy.ip_src = ipSrc;
  policy.ip_dst = ipDst;
  policy.comment = comment;
  return policy;
}

ClassPolicy classPolicy(const std::string& className, const std::string& action = "unchange",
                        const std::string& comment = "") {
  ClassPolicy policy;
  policy.class_name = className;
  policy.action = action;
  policy.comment = comment;
  return policy;
}

// ---- Checks against the database ------------------------------------------------

bool signatureExists(SignatureManager& manager, int sid) {
  // A sid of 0 or below is answered here without a query.
  if (sid <= 0) {
    return false;
  }
  try {
    // The rule itself is not used; the lookup serves to see whether it throws the not-found
    // exception. Other exceptions pass through to the caller, so a failing database is not
    // mistaken for an unknown signature.
    manager.getRawRule(sid);
    return true;
  } catch (const IPS::IPSDataBaseNotFoundException&) {
    return false;
  }
}

bool classExists(SignatureManager& manager, const std::string& className) {
  // The form of the name is checked first, so a malformed name never reaches the database query.
  if (!RequestCheck::isClassName(className)) {
    return false;
  }
  try {
    // The count is dropped. A classtype counts as existing when this call returns at all, and as
    // unknown only when it throws the not-found exception.
    manager.getSignatureCount(className);
    return true;
  } catch (const IPS::IPSDataBaseNotFoundException&) {
    return false;
  }
}

bool signaturePolicyExists(SignatureManager& manager, int sid) {
  return sid > 0 && manager.isSignaturePolicyExist(signaturePolicy(sid));
}

bool filterPolicyExists(SignatureManager& manager, int sid, const std::string& ipSrc, const std::string& ipDst) {
  return sid > 0 && manager.isFilterPolicyExist(filterPolicy(sid, ipSrc, ipDst));
}

// Every classtype of a "set" request exists and every sid is a ruleset
// signature of its classtype.
bool selectionsStored(SignatureManager& manager, const std::vector<RequestCheck::ClassSelection>& selections,
                      std::string& why) {
  // Gathers the sids of all classtypes so that one query fetches every rule. A sid listed twice is
  // looked up once, but the second loop still checks each place it was listed.
  std::set<int> sids;
  for (const RequestCheck::ClassSelection& selection : selections) {
    if (!classExists(manager, selection.className)) {
      why = "unknown classtype " + selection.className;
      return false;
    }
    for (const auto& [sid, action] : selection.sidActions) {
      sids.insert(sid);
    }
  }
  // A request that sets only classtype actions is settled once its names are known, so the rule
  // query is skipped.
  if (sids.empty()) {
    return true;
  }
  std::map<int, IPS::_rule_info> rules;
  try {
    rules = manager.getRawRule(sids);
  } catch (const IPS::IPSDataBaseNotFoundException&) {
    why = "no sid of the request is stored";
    return false;
  }
  for (const RequestCheck::ClassSelection& selection : selections) {
    for (const auto& [sid, action] : selection.sidActions) {
      const auto rule = rules.find(sid);
      // The query may return fewer rules than were asked for. With sids 1001 and 1002 requested
      // and only 1001 in the result, 1002 is refused here, and `why` names it for the log.
      if (rule == rules.end()) {
        why = "unknown sid " + std::to_string(sid);
        return false;
      }
      // A sid has to be listed under its own classtype: a rule stored with another classtype is
      // refused although the sid itself exists.
      if (rule->second.classtype != selection.className) {
        why = "sid " + std::to_string(sid) + " is not in classtype " + selection.className;
        return false;
      }
    }
  }
  return true;
}

// The stored action of the signature policy of `sid` (no addresses) or of
// its filter policy (sid, ipSrc, ipDst); "" when there is none.
std::string storedAction(SignatureManager& manager, int sid, const std::string& ipSrc, const std::string& ipDst) {
  // One address is enough to make it a filter policy; only when both are empty is the signature
  // policy meant.
  const bool filter = !ipSrc.empty() || !ipDst.empty();
  for (const Json::Value& entry : manager.listPolicy()) {
    // Entries without a sid are passed over first. After that, the presence of "ip_src" tells a
    // filter policy from a signature policy of the same sid, so the two are never mixed up.
    if (!entry.isMember("sid") || entry["sid"].asInt() != sid || entry.isMember("ip_src") != filter) {
      continue;
    }
    if (filter && (entry["ip_src"].asString() != ipSrc || entry["ip_dst"].asString() != ipDst)) {
      continue;
    }
    return entry["action"].asString();
  }
  return "";
}

}  // namespace

// ---- add ---------------------------------------------------------------------------

void SignatureHandler::addPolicy() {
  runWrite(WriteErrors::Other, [this](WriteLock& lock) {
    SignatureManager manager;
    const APIParameter<int> sid = request->GetAndCheckInt("sid", PARAM_REQUIRED);
    const APIParameter<std::string> action = request->GetAndCheckString("action", PARAM_REQUIRED);
    const APIParameter<std::string> comment = request->GetAndCheckString("comment", PARAM_REQUIRED);
    const APIParameter<std::string> ipSrc = request->GetAndCheckString("ip_src", PARAM_OPTIONAL);
    const APIParameter<std::string> ipDst = request->GetAndCheckString("ip_dst", PARAM_OPTIONAL);
    const APIParameter<bool> force = request->GetAndCheckBool("force", PARAM_OPTIONAL);
    // Parameters are read before the lock is taken, but judged after it, because the sid check
    // reads the database: what it finds should still hold when the policy is written further down.
    takeLock(lock);

    // The test for an invalid parameter comes first inside the expression, so no lookup is made
    // with a sid the host has already rejected.
    require(sid, "sid", !sid.IsInvalid() && signatureExists(manager, sid.Get()));
    require(action, "action", RequestCheck::isPolicyAction(action.Get()));
    require(comment, "comment", RequestCheck::isValidComment(comment.Get()));
    require(ipSrc, "ip_src", RequestCheck::isPolicyAddress(ipSrc.Get()));
    require(ipDst, "ip_dst", RequestCheck::isPolicyAddress(ipDst.Get()));
    require(force, "force");

    WEBAPI_LOG_INFO("Add policy for signature %d with %s -> %s of %s", sid.Get(), orAny(ipSrc.Get()),
                  orAny(ipDst.Get()), action.Get().c_str());
    bool changed = true;
    Json::Value data;
    // Without addresses the policy covers the signature as a whole; with at least one it becomes a
    // filter policy. Both branches follow the same rule: a missing policy is added, an existing
    // one is overwritten with `force`, and without `force` it stays untouched and `changed` turns
    // false.
    if (ipSrc.Get().empty() && ipDst.Get().empty()) {
      const SignaturePolicy policy = signaturePolicy(sid.Get(), action.Get(), comment.Get());
      if (!manager.isSignaturePolicyExist(policy)) {
        manager.addSignaturePolicy(policy);
      } else if (force.Get()) {
        manager.updateSignaturePolicy(policy);
      } else {
        changed = false;
      }
    } else {
      const FilterPolicy policy = filterPolicy(sid.Get(), ipSrc.Get(), ipDst.Get(), action.Get(), comment.Get());
      if (!manager.isFilterPolicyExist(policy)) {
        manager.addFilterPolicy(policy);
      } else if (force.Get()) {
        manager.updateFilterPolicy(policy);
      } else {
        changed = false;
      }
    }
    if (!changed) {
      data = needForce();
    }
    // Runs on every path, also when the existing policy was left alone, and before the restart, so
    // that the engine is restarted only after the last database step of this request.
    manager.setClassPolicyForSid(sid.Get());
    if (changed) {
      // An answer of need_force changes no signature or filter policy, so the engine is not
      // disturbed for it.
      restartEngine();
    }
    return data;
  });
}

// ---- set ---------------------------------------------------------------------------

void SignatureHandler::setPolicy() {
  runWrite(WriteErrors::Set, [this](WriteLock& lock) {
    IPS::SuricataConf conf;
    SignatureManager manager;
    const APIParameter<Json::Value> policy = request->GetAndCheckArray("policy", PARAM_REQUIRED);
    takeLock(lock);

    // An empty selection is a valid request that asks for no change.
    if (!policy.IsInvalid() && policy.Get().empty()) {
      // Returns ahead of the configuration check and the restart, so an empty array succeeds
      // without either.
      WEBAPI_LOG_INFO("Set policy for no classtype: nothing to change");
      return Json::Value();
    }
    std::vector<RequestCheck::ClassSelection> selections;
    std::string why;
    // The order matters: the request is parsed into `selections` only if the host accepted it, and
    // `selections` is compared with the database only if parsing succeeded. `why` is still empty
    // when the host rejected the parameter, which the log line then reports as "not an array".
    if (policy.IsInvalid() || !RequestCheck::readSetRequest(policy.Get(), selections, why) ||
        !selectionsStored(manager, selections, why)) {
      WEBAPI_LOG_ERR("Refused policy request: %s", why.empty() ? "not an array" : why.c_str());
      refuse("policy");
    }
    // Placed ahead of the first write, so that a throw from here leaves the stored policies as
    // they were.
    requireConfigurationReady(conf);

    WEBAPI_LOG_INFO("Set policy for %s", IPS::Utils::toString(policy.Get()).c_str());
    // The change goes through three steps in a fixed order: the policies are stored, the
    // configuration is applied, and then the engine is restarted to load the result. Restarting
    // earlier would have it load the state from before the change.
    manager.setPolicy(policy.Get());
    applyConfiguration(conf);
    restartEngine();
    return Json::Value();
  });
}

// ---- update ------------------------------------------------------------------------

void SignatureHandler::updatePolicy() {
  runWrite(WriteErrors::Other, [this](WriteLock& lock) {
    IPS::SuricataConf conf;
    SignatureManager manager;
    const APIParameter<std::string> oldClassName = request->GetAndCheckString("old_class_name", PARAM_OPTIONAL);
    const APIParameter<int> oldSid = request->GetAndCheckInt("old_sid", PARAM_OPTIONAL);
    const APIParameter<std::string> oldAction = request->GetAndCheckString("old_action", PARAM_OPTIONAL);
    const APIParameter<std::string> oldIpSrc = request->GetAndCheckString("old_ip_src", PARAM_OPTIONAL);
    const APIParameter<std::string> oldIpDst = request->GetAndCheckString("old_ip_dst", PARAM_OPTIONAL);
    const APIParameter<std::string> className = request->GetAndCheckString("class_name", PARAM_OPTIONAL);
    const APIParameter<int> sid = request->GetAndCheckInt("sid", PARAM_OPTIONAL);
    const APIParameter<std::string> action = request->GetAndCheckString("action", PARAM_REQUIRED);
    const APIParameter<std::string> ipSrc = request->GetAndCheckString("ip_src", PARAM_OPTIONAL);
    const APIParameter<std::string> ipDst = request->GetAndCheckString("ip_dst", PARAM_OPTIONAL);
    const APIParameter<std::string> comment = request->GetAndCheckString("comment", PARAM_REQUIRED);
    const APIParameter<bool> force = request->GetAndCheckBool("force", PARAM_OPTIONAL);
    takeLock(lock);

    // The class branch needs both names. With only one of them given, the request is treated as
    // one about a sid, and that name is merely checked for its form.
    const bool classBranch = !oldClassName.Get().empty() && !className.Get().empty();
    // Class policies and policies of a sid have separate checks for their actions, so the branch
    // is settled before `old_action` and `action` are judged.
    const auto isBranchAction = classBranch ? RequestCheck::isClassAction : RequestCheck::isPolicyAction;
    const auto isOptionalName = [](const std::string& name) {
      return name.empty() || RequestCheck::isClassName(name);
    };
    // The parameters, in this order; then, for the branch taken, what they
    // name in the database.
    require(oldClassName, "old_class_name", isOptionalName(oldClassName.Get()));
    require(oldSid, "old_sid");
    // The old action is optional and informs only the log lines below; whether the action really
    // changes is decided from the stored policy through storedAction().
    require(oldAction, "old_action", oldAction.Get().empty() || isBranchAction(oldAction.Get()));
    require(oldIpSrc, "old_ip_src", RequestCheck::isPolicyAddress(oldIpSrc.Get()));
    require(oldIpDst, "old_ip_dst", RequestCheck::isPolicyAddress(oldIpDst.Get()));
    require(className, "class_name", isOptionalName(className.Get()));
    require(sid, "sid");
    require(action, "action", isBranchAction(action.Get()));
    require(comment, "comment", RequestCheck::isValidComment(comment.Get()));
    require(ipSrc, "ip_src", RequestCheck::isPolicyAddress(ipSrc.Get()));
    require(ipDst, "ip_dst", RequestCheck::isPolicyAddress(ipDst.Get()));
    require(force, "force");

    if (classBranch) {
      if (!classExists(manager, className.Get())) {
        refuse("class_name");
      }
      // Only the class branch needs the configuration to be ready, since it alone calls
      // applyConfiguration() in this method.
      requireConfigurationReady(conf);
      WEBAPI_LOG_INFO("update class policy for class [%s] of [%s] to [%s]", className.Get().c_str(),
                    oldAction.Get().c_str(), action.Get().c_str());
      manager.setClassPolicy(classPolicy(className.Get(), action.Get(), comment.Get()));
      applyConfiguration(conf);
      restartEngine();
      return Json::Value();
    }

    const bool oldIsFilter = !oldIpSrc.Get().empty() || !oldIpDst.Get().empty();
    const bool newIsFilter = !ipSrc.Get().empty() || !ipDst.Get().empty();
    // The policy to replace must exist; an old signature policy is replaced
    // only by a policy of the same sid (the request names no way to move it
    // to another signature).
    const bool oldExists = oldIsFilter ? filterPolicyExists(manager, oldSid.Get(), oldIpSrc.Get(), oldIpDst.Get())
                                       : signaturePolicyExists(manager, oldSid.Get());
    if (!oldExists) {
      refuse("old_sid");
    }
    // Example: a signature policy of sid 1001 cannot be turned into a policy of sid 1002, but a
    // filter policy of 1001 can, provided that 1002 is a stored signature.
    if (!signatureExists(manager, sid.Get()) || (!oldIsFilter && sid.Get() != oldSid.Get())) {
      refuse("sid");
    }

    WEBAPI_LOG_INFO("update policy from signature [%d] with [%s -> %s] of [%s] to [%s -> %s] of [%s]", sid.Get(),
                  orAny(oldIpSrc.Get()), orAny(oldIpDst.Get()), oldAction.Get().c_str(), orAny(ipSrc.Get()),
                  orAny(ipDst.Get()), action.Get().c_str());
    const FilterPolicy oldFilter = filterPolicy(oldSid.Get(), oldIpSrc.Get(), oldIpDst.Get());
    // Built from the new sid, which equals the old one whenever this object is used: the check
    // above has refused a signature policy whose sid would change.
    const SignaturePolicy oldSignature = signaturePolicy(sid.Get());
    // Called only once it is settled that the new policy will be written, so a request that ends
    // in need_force keeps its old policy.
    const auto deleteOld = [&] {
      if (oldIsFilter) {
        manager.deleteFilterPolicy(oldFilter);
      } else {
        manager.deleteSignaturePolicy(oldSignature);
      }
    };

    bool changed = true;
    bool needsForce = false;
    if (newIsFilter) {
      const FilterPolicy policy = filterPolicy(sid.Get(), ipSrc.Get(), ipDst.Get(), action.Get(), comment.Get());
      // The key is unchanged, so the policy is updated in place. An old signature policy never
      // matches here: both its addresses are empty, while at least one of the new ones is not.
      if (sid.Get() == oldSid.Get() && ipSrc.Get() == oldIpSrc.Get() && ipDst.Get() == oldIpDst.Get()) {
        // In place: the engine needs the change only when the action moves.
        changed = storedAction(manager, sid.Get(), ipSrc.Get(), ipDst.Get()) != action.Get();
        // The stored action had to be read before this call overwrites it. The update runs even
        // when the action is the same, so a new comment alone is stored without restarting the
        // engine.
        manager.updateFilterPolicy(policy);
      } else if (!manager.isFilterPolicyExist(policy)) {
        deleteOld();
        manager.addFilterPolicy(policy);
      } else if (force.Get()) {
        deleteOld();
        manager.updateFilterPolicy(policy);
      } else {
        // Neither the old policy nor the one at the new key has been touched at this point.
        changed = false;
        needsForce = true;
      }
    } else {
      const SignaturePolicy policy = signaturePolicy(sid.Get(), action.Get(), comment.Get());
      // Old and new are both signature policies, and of the same sid, so this is an update in
      // place and needs no `force`. The stored action is again read before it is overwritten.
      if (!oldIsFilter) {
        changed = storedAction(manager, sid.Get(), "", "") != action.Get();
        manager.updateSignaturePolicy(policy);
      } else if (!manager.isSignaturePolicyExist(policy)) {
        // Here a filter policy gives way to a policy for the whole signature, so the old one has a
        // different key and must be deleted separately.
        deleteOld();
        manager.addSignaturePolicy(policy);
      } else if (force.Get()) {
        deleteOld();
        manager.updateSignaturePolicy(policy);
      } else {
        changed = false;
        needsForce = true;
      }
    }
    manager.setClassPolicyForSid(sid.Get());
    if (changed) {
      restartEngine();
    }
    // `needsForce` is kept apart from `changed` because an update of the comment alone also leaves
    // `changed` false, yet has succeeded and must not ask for `force`.
    return needsForce ? needForce() : Json::Value();
  });
}

// ---- delete ------------------------------------------------------------------------

void SignatureHandler::deletePolicy() {
  runWrite(WriteErrors::Other, [this](WriteLock& lock) {
    IPS::SuricataConf conf;
    SignatureManager manager;
    const APIParameter<std::string> className = request->GetAndCheckString("class_name", PARAM_OPTIONAL);
    const APIParameter<int> sid = request->GetAndCheckInt("sid", PARAM_OPTIONAL);
    const APIParameter<std::string> ipSrc = request->GetAndCheckString("ip_src", PARAM_OPTIONAL);
    const APIParameter<std::string> ipDst = request->GetAndCheckString("ip_dst", PARAM_OPTIONAL);
    takeLock(lock);

    require(className, "class_name", className.Get().empty() || RequestCheck::isClassName(className.Get()));
    require(sid, "sid");
    require(ipSrc, "ip_src", RequestCheck::isPolicyAddress(ipSrc.Get()));
    require(ipDst, "ip_dst", RequestCheck::isPolicyAddress(ipDst.Get()));

    // A class name takes precedence: when one is given, the sid and the addresses are checked for
    // their form but play no part in what is deleted.
    const bool classBranch = !className.Get().empty();
    const bool filter = !ipSrc.Get().empty() || !ipDst.Get().empty();
    if (classBranch && !classExists(manager, className.Get())) {
      refuse("class_name");
    }
    // Without a class name the policy itself must exist, not merely the signature, so deleting a
    // policy that is not stored is refused under "sid".
    if (!classBranch && !(filter ? filterPolicyExists(manager, sid.Get(), ipSrc.Get(), ipDst.Get())
                                 : signaturePolicyExists(manager, sid.Get()))) {
      refuse("sid");
    }
    requireConfigurationReady(conf);

    if (classBranch) {
      WEBAPI_LOG_INFO("delete class policy for class [%s]", className.Get().c_str());
      manager.deleteClassPolicy(classPolicy(className.Get()));
    } else if (!filter) {
      WEBAPI_LOG_INFO("delete signature policy for signature [%d]", sid.Get());
      manager.deleteSignaturePolicy(signaturePolicy(sid.Get()));
    } else {
      WEBAPI_LOG_INFO("delete filter policy for signature [%d] with [%s -> %s]", sid.Get(), orAny(ipSrc.Get()),
                    orAny(ipDst.Get()));
      manager.deleteFilterPolicy(filterPolicy(sid.Get(), ipSrc.Get(), ipDst.Get()));
    }
    applyConfiguration(conf);
    restartEngine();
    return Json::Value();
  });
}

void SignatureHandler::deletePolicyV2() {
  runWrite(WriteErrors::Other, [this](WriteLock& lock) {
    IPS::SuricataConf conf;
    SignatureManager manager;
    const APIParameter<Json::Value> classes = request->GetAndCheckUnitArray("classes", PARAM_OPTIONAL);
    const APIParameter<Json::Value> signatures = request->GetAndCheckUnitArray("signatures", PARAM_OPTIONAL);

    // Both parameters and every element are read before the lock is taken:
    // a malformed request answers 120 even while another writer works.
    if (classes.IsInvalid()) {
      throw WebAPIParamException("Parameter is invalid: classes");
    }
    if (signatures.IsInvalid()) {
      throw WebAPIParamException("Parameter is invalid: signatures");
    }
    // Both helpers throw, so the loops below go on only with accepted elements. The message quotes
    // the offending element, which tells the client which entry of the list was refused.
    const auto refuseClass = [](const Json::Value& element) {
      throw WebAPIParamException("Failed to delete class policy for " + element.toStyledString());
    };
    const auto refuseSignature = [](const Json::Value& element) {
      throw WebAPIParamException("Failed to delete signature policy for " + element.toStyledString());
    };
    // Each parsed name is paired with its request element, so that the database check after the
    // lock can still quote that element when it refuses it.
    std::vector<std::pair<std::string, const Json::Value*>> classNames;
    for (const Json::Value& element : classes.Get()) {
      std::string name;
      if (!RequestCheck::readClassElement(element, name)) {
        refuseClass(element);
      }
      classNames.emplace_back(name, &element);
    }
    std::vector<std::pair<RequestCheck::SignatureSelection, const Json::Value*>> selections;
    std::set<std::tuple<int, std::string, std::string>> seen;
    for (const Json::Value& element : signatures.Get()) {
      RequestCheck::SignatureSelection selection;
      // The same policy twice would fail at its second deletion, after the
      // first one was made.
      if (!RequestCheck::readSignatureElement(element, selection) ||
          !seen.emplace(selection.sid, selection.ip_src, selection.ip_dst).second) {
        refuseSignature(element);
      }
      selections.emplace_back(selection, &element);
    }
    takeLock(lock);

    // All classes and signatures are looked up before the first deletion, so one unknown entry
    // refuses the request with no policy deleted.
    for (const auto& [name, element] : classNames) {
      if (!classExists(manager, name)) {
        refuseClass(*element);
      }
    }
    for (const auto& [selection, element] : selections) {
      const bool filter = !selection.ip_src.empty() || !selection.ip_dst.empty();
      if (!(filter ? filterPolicyExists(manager, selection.sid, selection.ip_src, selection.ip_dst)
                   : signaturePolicyExists(manager, selection.sid))) {
        refuseSignature(*element);
      }
    }
    requireConfigurationReady(conf);

    // The deletions run one after the other, and the configuration is applied and the engine
    // restarted once for the whole list rather than per policy.
    for (const auto& [name, element] : classNames) {
      manager.deleteClassPolicy(classPolicy(name));
      WEBAPI_LOG_INFO("Delete class policy for class [%s]", name.c_str());
    }
    for (const auto& [selection, element] : selections) {
      // Has to make the same choice as the existence check above, where one non-empty address
      // makes it a filter policy; otherwise a different policy would be deleted than the one that
      // was found.
      if (selection.ip_src.empty() && selection.ip_dst.empty()) {
        manager.deleteSignaturePolicy(signaturePolicy(selection.sid));
        WEBAPI_LOG_INFO("delete signature policy for signature [%d]", selection.sid);
      } else {
        manager.deleteFilterPolicy(filterPolicy(selection.sid, selection.ip_src, selection.ip_dst));
        WEBAPI_LOG_INFO("delete filter policy for signature [%d (%s -> %s)]", selection.sid,
                      orANY(selection.ip_src), orANY(selection.ip_dst));
      }
    }
    applyConfiguration(conf);
    restartEngine();
    return Json::Value();
  });
}

}  // namespace KIVO
