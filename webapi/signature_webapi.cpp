// The plug-in's entry: the method table the web API host reads once, and
// one entry function per table row.

#include <exception>
#include <string>

#include "platform/webapi.h"
#include "utils/error.h"
#include "webapi/request_bounds.h"
#include "webapi/signature_handler.h"
#include "webapi/webapi_log.h"

namespace {

// Runs one handler method. Nothing escapes into the host: an exception that
// leaves the method (a step outside its own guarded region, such as
// preparing the update lock or reading the classification list) is logged
// and answered 117, replacing any answer set before it.
//
// A request beyond the request bounds answers 120 before the method starts,
// so it never holds the update lock.
template <void (KIVO::SignatureHandler::*Method)()>
void serve(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  try {
    std::string why;
    if (!KIVO::RequestBounds::withinRequestBounds(request->GetParams(), why)) {
      WEBAPI_LOG_ERR("Refused request: %s", why.c_str());
      response->SetError(KIVO::IPS::Utils::WEBAPI_ERR_IPS_INVALID_PARAM, Json::Value());
      return;
    }
    KIVO::SignatureHandler handler(request, response);
    (handler.*Method)();
  } catch (const std::exception& e) {
    WEBAPI_LOG_ERR("Get Exception %s", e.what());
    response->SetError(KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, Json::Value());
  } catch (...) {
    WEBAPI_LOG_ERR("Get Exception %s", "of unknown type");
    response->SetError(KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, Json::Value());
  }
}

}  // namespace

extern "C" {

void APIList_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::list>(request, response);
}

void APIRuleList_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::listRules>(request, response);
}

void APIPolicyAdd_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::addPolicy>(request, response);
}

void APIPolicySet_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::setPolicy>(request, response);
}

void APIPolicyUpdate_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::updatePolicy>(request, response);
}

void APIPolicyList_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::listPolicy>(request, response);
}

void APIPolicyDelete_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::deletePolicy>(request, response);
}

void APIPolicyDelete_v2(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::deletePolicyV2>(request, response);
}

void APIClassificationList_v1(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  serve<&KIVO::SignatureHandler::listClassification>(request, response);
}

// The host reads this table by its fixed layout (32-byte rows, ended by a
// row of zero bytes).
KIVO::APIEntry gTable[10] = {
    {"KIVO.ZEB.Signature", 1, "list", APIList_v1},
    {"KIVO.ZEB.Signature.Rule", 1, "list", APIRuleList_v1},
    {"KIVO.ZEB.Signature.Policy", 1, "add", APIPolicyAdd_v1},
    {"KIVO.ZEB.Signature.Policy", 1, "set", APIPolicySet_v1},
    {"KIVO.ZEB.Signature.Policy", 1, "update", APIPolicyUpdate_v1},
    {"KIVO.ZEB.Signature.Policy", 1, "list", APIPolicyList_v1},
    {"KIVO.ZEB.Signature.Policy", 1, "delete", APIPolicyDelete_v1},
    {"KIVO.ZEB.Signature.Policy", 2, "delete", APIPolicyDelete_v2},
    {"KIVO.ZEB.Signature.Classification", 1, "list", APIClassificationList_v1},
    {nullptr, 0, nullptr, nullptr},
};

const KIVO::APIEntry* GetAPITable(void) { return gTable; }

}  // extern "C"
