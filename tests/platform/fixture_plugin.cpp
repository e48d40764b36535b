// A small web API plug-in for the host tests: parameter echo, answers set in
// odd orders, and a method that calls into libkivozeb and catches the
// library's exceptions by type.

#include <stdexcept>
#include <string>

#include "platform/webapi.h"
#include "utils/ips_exception.h"
#include "utils/rule_info.h"
#include "utils/signature_utils.h"

namespace {

// Echoes its parameters; any invalid one answers 120 naming it.
void echo(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  const auto name = request->GetAndCheckString("name", KIVO::PARAM_REQUIRED);
  const auto count = request->GetAndCheckInt("count", KIVO::PARAM_OPTIONAL);
  const auto flag = request->GetAndCheckBool("flag", KIVO::PARAM_OPTIONAL);
  const auto tags = request->GetAndCheckUnitArray("tags", KIVO::PARAM_OPTIONAL);
  const std::pair<const char*, bool> checks[] = {{"name", name.IsInvalid()},
                                                 {"count", count.IsInvalid()},
                                                 {"flag", flag.IsInvalid()},
                                                 {"tags", tags.IsInvalid()}};
  for (const auto& [param, invalid] : checks) {
    if (invalid) {
      Json::Value data;
      data["invalid"] = param;
      response->SetError(120, data);
      return;
    }
  }
  Json::Value data;
  data["name"] = name.Get();
  data["count"] = count.Get();
  data["flag"] = flag.Get();
  data["tags"] = tags.Get();
  response->SetSuccess(data);
}

// Applies "action" to a rule through libkivozeb. The library throws
// IPSParamException for an unknown action; catching it here by its own type
// (not the std::exception fallback) answers 120.
void setAction(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  const auto action = request->GetAndCheckString("action", KIVO::PARAM_REQUIRED);
  KIVO::IPS::_rule_info rule;
  try {
    KIVO::IPS::Utils::SignatureUtils::setRuleAction(action.Get(), rule);
  } catch (const KIVO::IPS::IPSParamException& e) {
    Json::Value data;
    data["message"] = e.what();
    response->SetError(120, data);
    return;
  } catch (const std::exception&) {
    response->SetError(117);
    return;
  }
  Json::Value data;
  data["state"] = rule.state;
  data["action"] = static_cast<int>(rule.action);
  response->SetSuccess(data);
}

void throwing(KIVO::APIRequest*, KIVO::APIResponse* response) {
  response->SetSuccess();
  throw std::runtime_error("fixture failure");
}

void lateError(KIVO::APIRequest*, KIVO::APIResponse* response) {
  response->SetSuccess(Json::Value("first"));
  response->SetError(117);
}

void silent(KIVO::APIRequest*, KIVO::APIResponse*) {}

}  // namespace

extern "C" {

KIVO::APIEntry gTable[] = {
    {"Fixture.Echo", 1, "get", echo},
    {"Fixture.Echo", 1, "late_error", lateError},
    {"Fixture.Echo", 1, "silent", silent},
    {"Fixture.Rule", 1, "set", setAction},
    {"Fixture.Rule", 2, "set", throwing},
    {nullptr, 0, nullptr, nullptr},
};

const KIVO::APIEntry* GetAPITable(void) { return gTable; }

}  // extern "C"
