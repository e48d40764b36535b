/*
 * Turns the JSON parts of a write request into plain structs and strings. Each reader tests the
 * shape first, converts the value next and checks its content last, because the conversions rely
 * on the type already being right. The single-value predicates hand the content rules to the
 * shared input and classtype checks. No state survives a call, and a false result may leave the
 * output partly filled, so callers must drop it then.
 */
#include "webapi/request_check.h"

#include "ruleset/classification_info.h"

namespace KIVO::RequestCheck {
namespace {

// An absent key reads as null and so is not text. Callers test isObject() first, since looking up
// a key in a number or string throws.
bool isText(const Json::Value& object, const char* key) { return object[key].isString(); }

}  // namespace

bool isPolicyAction(const std::string& action) { return IPS::PolicyInput::isSignatureAction(action); }

bool isClassAction(const std::string& action) { return IPS::PolicyInput::isClassAction(action); }

bool isPolicyAddress(const std::string& address) { return IPS::PolicyInput::isPolicyAddress(address); }

bool isValidComment(const std::string& comment) {
  return comment.size() <= kMaxCommentBytes && IPS::PolicyInput::isPolicyComment(comment);
}

bool isClassName(const std::string& name) { return IPS::isValidClasstypeName(name); }

bool isRawSid(int sid) { return IPS::PolicyInput::isRawSid(sid); }

// The range test refuses 2147483648, so asInt() cannot throw after a true result.
bool isIntValue(const Json::Value& value) {
  // isInt() alone also takes integral reals such as 1.0.
  return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
}

bool readSetRequest(const Json::Value& policy, std::vector<ClassSelection>& out, std::string& why) {
  out.clear();
  if (!policy.isArray() || policy.empty()) {
    why = "not a non-empty array";
    return false;
  }
  // Spans the whole request, so a conflict between two classtypes is found too.
  std::map<int, std::string> actionBySid;
  for (const Json::Value& element : policy) {
    if (!element.isObject() || !isText(element, "class_name") || !isText(element, "action") ||
        !element["signatures"].isArray()) {
      why = "a classtype is not {\"class_name\": text, \"action\": text, \"signatures\": array}";
      return false;
    }
    ClassSelection selection;
    selection.className = element["class_name"].asString();
    selection.action = element["action"].asString();
    if (!isClassName(selection.className)) {
      why = "bad classtype name";
      return false;
    }
    if (!selection.action.empty() && !isClassAction(selection.action)) {
      why = "bad class action";
      return false;
    }
    for (const Json::Value& signature : element["signatures"]) {
      if (!signature.isObject() || !isIntValue(signature["sid"]) || !isText(signature, "action")) {
        why = "a signature is not {\"sid\": integer, \"action\": text}";
        return false;
      }
      const int sid = signature["sid"].asInt();
      const std::string action = signature["action"].asString();
      if (!isRawSid(sid)) {
        why = "bad sid";
        return false;
      }
      if (!isPolicyAction(action)) {
        why = "bad signature action";
        return false;
      }
      // emplace() keeps the first action: sid 2000001 given "drop" twice passes, "drop" then
      // "alert" is refused.
      const auto given = actionBySid.emplace(sid, action);
      if (!given.second && given.first->second != action) {
        why = "two actions for one sid";
        return false;
      }
      selection.sidActions[sid] = action;
    }
    out.push_back(std::move(selection));
  }
  return true;
}

bool readClassElement(const Json::Value& element, std::string& className) {
  if (!element.isObject() || !isText(element, "class_name")) {
    return false;
  }
  className = element["class_name"].asString();
  return isClassName(className);
}

bool readSignatureElement(const Json::Value& element, SignatureSelection& out) {
  if (!element.isObject() || !isIntValue(element["sid"])) {
    return false;
  }
  // Clears addresses left by an earlier element when the caller reuses the object.
  out = SignatureSelection();
  out.sid = element["sid"].asInt();
  // Only a lower bound, unlike isRawSid(): sids from kFirstCopySid upward pass too.
  if (out.sid <= 0) {
    return false;
  }
  // An absent key leaves "", while a key present with null is refused.
  for (const auto& [key, address] : {std::make_pair("ip_src", &out.ip_src), std::make_pair("ip_dst", &out.ip_dst)}) {
    if (!element.isMember(key)) {
      continue;
    }
    if (!element[key].isString()) {
      return false;
    }
    *address = element[key].asString();
    if (!isPolicyAddress(*address)) {
      return false;
    }
  }
  return true;
}

}  // namespace KIVO::RequestCheck
