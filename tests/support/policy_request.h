#ifndef KIVOZEB_TESTS_SUPPORT_POLICY_REQUEST_H
#define KIVOZEB_TESTS_SUPPORT_POLICY_REQUEST_H

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace kivozeb::test {

/// The "policy" array of a bulk policy request with one element: the
/// classtype, its class action ("" for none) and, in order, each
/// signature's sid and action. Sids and actions are JSON values so that a
/// request can carry a wrong type.
Json::Value policyRequest(const std::string& className, const std::string& classAction,
                          const std::vector<std::pair<Json::Value, Json::Value>>& signatures);

}  // namespace kivozeb::test

#endif
