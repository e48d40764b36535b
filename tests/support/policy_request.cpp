/*
 * Builds the JSON by nesting: signature objects go into one class element, which goes into the
 * outer array.
 */
#include "tests/support/policy_request.h"

namespace kivozeb::test {

Json::Value policyRequest(const std::string& className, const std::string& classAction,
                          const std::vector<std::pair<Json::Value, Json::Value>>& signatures) {
  Json::Value element;
  element["class_name"] = className;
  element["action"] = classAction;
  // Set before the loop so that an empty `signatures` still gives [] instead of a missing member.
  element["signatures"] = Json::Value(Json::arrayValue);
  for (const auto& [sid, action] : signatures) {
    Json::Value signature;
    signature["sid"] = sid;
    signature["action"] = action;
    element["signatures"].append(signature);
  }
  Json::Value array(Json::arrayValue);
  array.append(element);
  return array;
}

}  // namespace kivozeb::test
