// The request frame of the write methods and the four listings.

#include "webapi/signature_handler.h"

#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ruleset/rule_convertor.h"
#include "sensor/rule_state_repair.h"
#include "sensor/suricata_conf.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "webapi/request_check.h"
#include "webapi/webapi_exception.h"
#include "webapi/webapi_log.h"

namespace KIVO {

using IPS::Utils::WEBAPI_ERR_IPS_DB_NOT_FOUND;
using IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT;
using IPS::Utils::WEBAPI_ERR_IPS_GENERAL;
using IPS::Utils::WEBAPI_ERR_IPS_INVALID_PARAM;
using IPS::Utils::WEBAPI_ERR_IPS_UPDATING;

// ---- Write frame ------------------------------------------------------------

void SignatureHandler::runWrite(WriteErrors errors, const WriteBody& body) {
  // Stands outside the try, so a failure to construct it goes to serve(). The lock is not yet
  // taken here; the body does that through takeLock().
  IPS::Utils::UpdateLock lock;
  // The body's objects (policy engine and its connections, engine
  // configuration, parameters) live on its own stack: they are gone before
  // a catch clause logs and answers.
  try {
    // The answer is set only once the body has returned. SetSuccess() is inside the try as well,
    // so if it throws, a clause below answers an error instead.
    const Json::Value data = body(lock);
    response->SetSuccess(data);
  } catch (const WebAPIParamException& e) {
    // The first matching clause wins, so the std::exception one has to stay last: placed above
    // this one, it would answer a bad parameter with 117 instead of 120.
    WEBAPI_LOG_ERR("Get Parameter Exeception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_INVALID_PARAM, Json::Value());
  } catch (const IPS::IPSParamException& e) {
    // The policy engine refused the request (a copy the engine would not
    // read as one line): a bad request like those refused above.
    WEBAPI_LOG_ERR("Get Parameter Exeception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_INVALID_PARAM, Json::Value());
  } catch (const IPS::IPSUpdatingException&) {
    // When takeLock() throws this, the repair has not run yet, so the refused call has left the
    // rule files alone.
    response->SetError(WEBAPI_ERR_IPS_UPDATING, Json::Value());
  } catch (const IPS::IPSSystemException& e) {
    // The kind of write changes only the log text here; both answer 117.
    if (errors == WriteErrors::Set) {
      WEBAPI_LOG_ERR("Get System Exeception %s", e.what());
    } else {
      WEBAPI_LOG_ERR("Get Exception %s", e.what());
    }
    response->SetError(WEBAPI_ERR_IPS_GENERAL, Json::Value());
  } catch (const IPS::IPSDataBaseException& e) {
    // Here the kind of write decides the code as well: the same failed statement answers 403 for
    // "set" and 117 for the other writes.
    if (errors == WriteErrors::Set) {
      WEBAPI_LOG_ERR("Get Database Exeception %s", e.what());
      response->SetError(WEBAPI_ERR_IPS_DB_STATEMENT, Json::Value());
    } else {
      WEBAPI_LOG_ERR("Get Exception %s", e.what());
      response->SetError(WEBAPI_ERR_IPS_GENERAL, Json::Value());
    }
  } catch (const std::exception& e) {
    // Takes the remaining standard exceptions, such as std::bad_alloc. Anything not derived from
    // std::exception passes on to serve().
    WEBAPI_LOG_ERR("Get Exception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_GENERAL, Json::Value());
  }
  // Reached after success and after every clause above, so also when the body failed before
  // takeLock() or the lock was refused. The answer is already set by then.
  lock.Unlock();
}

// A body must call this before it relies on the rule files. The lock comes first because the
// repair may rewrite those files, which another writer could be using. If the repair throws, the
// lock stays held until runWrite() has answered and unlocks it.
void SignatureHandler::takeLock(IPS::Utils::UpdateLock& lock) {
  if (!lock.Take(IPS::Utils::LockWait::none())) {
    throw IPS::IPSUpdatingException("Failed to lock");
  }
  // The rule files this write reads, changes and hands to the engine are
  // first those the tables call for.
  IPS::repairRuleState(IPS::RebuildAt::Now);
}

// Meant to run before the first change, so that a configuration that cannot be rebuilt stops the
// write while the stored policies are still untouched. It does not guarantee that
// applyConfiguration() succeeds later, as the files can change in between and the output is not
// written here.
void SignatureHandler::requireConfigurationReady(IPS::SuricataConf& conf) {
  const std::string templatePath = IPS::Utils::resolvePath(IPS::Paths::kSuricataTemplate);
  // access() tests with the real user ID, not the effective one, and does not open the file.
  if (::access(templatePath.c_str(), R_OK) != 0) {
    WEBAPI_LOG_ERR("Cannot read the engine configuration template [%s]", templatePath.c_str());
    throw IPS::IPSSystemException("Failed to apply suricata config");
  }
  // Throws the same text as the template failure above; only the extra log line there tells the
  // two apart.
  if (!conf.initReplaceMap()) {
    throw IPS::IPSSystemException("Failed to apply suricata config");
  }
}

// Turns a false result into an exception, so a body cannot run on to its success answer. Nothing
// is rolled back here: policy changes stored before the call remain.
void SignatureHandler::applyConfiguration(IPS::SuricataConf& conf) {
  if (!conf.apply()) {
    throw IPS::IPSSystemException("Failed to apply suricata config");
  }
}

// ---- Listings -----------------------------------------------------------------

void SignatureHandler::list() {
  try {
    Json::Value answer(Json::objectValue);
    // Created as an array so that an empty class map answers [] rather than null.
    Json::Value signatures(Json::arrayValue);
    std::map<std::string, IPS::_signature_info> classes;
    IPS::SignatureConfig config;
    IPS::Signature::SignatureManager manager;
    // The map is sorted by its key, which gives the answer its name order.
    if (!config.get(classes)) {
      throw IPS::IPSSystemException("Failed to get signature class map");
    }
    for (const auto& [name, info] : classes) {
      // Throws for a classtype the database lacks. That leaves the loop before any answer is set,
      // so the entries gathered so far are dropped with the local array.
      const auto [enabledCount, totalCount] = manager.getSignatureCount(name);
      Json::Value entry(Json::objectValue);
      entry["name"] = name;
      entry["enabled"] = info.enabled;
      entry["enabledCount"] = enabledCount;
      entry["totalCount"] = totalCount;
      signatures.append(std::move(entry));
    }
    answer["signatures"] = std::move(signatures);
    response->SetSuccess(answer);
  } catch (const IPS::IPSDataBaseNotFoundException& e) {
    // This clause must precede the std::exception one, or a missing classtype would answer 117
    // instead of 413.
    WEBAPI_LOG_ERR("Failed to list signature with database not found exception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_DB_NOT_FOUND, Json::Value());
  } catch (const std::exception& e) {
    WEBAPI_LOG_ERR("Failed to list signature with exception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_GENERAL, Json::Value());
  }
}

void SignatureHandler::listRules() {
  const APIParameter<std::string> name = request->GetAndCheckString("name", PARAM_REQUIRED);
  // Without a usable name the policy engine would be asked for a classtype
  // no rule can have.
  if (name.IsInvalid() || !RequestCheck::isClassName(name.Get())) {
    WEBAPI_LOG_ERR("Get Parameter Exeception %s", "Parameter [name] is invalid");
    response->SetError(WEBAPI_ERR_IPS_INVALID_PARAM, Json::Value());
    return;
  }
  try {
    Json::Value answer(Json::objectValue);
    IPS::Signature::SignatureManager manager;
    // A name the class table lacks is a request error, not a classtype
    // without rules.
    try {
      // Called only for its exception; the counts are discarded. Other failures leave the inner
      // try and answer 117 below.
      manager.getSignatureCount(name.Get());
    } catch (const IPS::IPSDataBaseNotFoundException&) {
      // The same exception answers 413 in list(), where the name comes from the configuration;
      // here it comes from the request, hence 120. The name is logged only after isClassName()
      // accepted it.
      WEBAPI_LOG_ERR("Get Parameter Exeception Parameter [name] is no classtype: %s", name.Get().c_str());
      response->SetError(WEBAPI_ERR_IPS_INVALID_PARAM, Json::Value());
      return;
    }
    answer["rules"] = manager.listSignature(name.Get());
    response->SetSuccess(answer);
  } catch (const std::exception& e) {
    WEBAPI_LOG_ERR("Failed to list rules with exception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_GENERAL, Json::Value());
  }
}

void SignatureHandler::listPolicy() {
  try {
    // Starts as null and becomes an object when "list" is assigned.
    Json::Value answer;
    IPS::Signature::SignatureManager manager;
    answer["list"] = manager.listPolicy();
    response->SetSuccess(answer);
  } catch (const WebAPIParamException& e) {
    WEBAPI_LOG_ERR("Get Parameter Exeception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_INVALID_PARAM, Json::Value());
  } catch (const std::exception& e) {
    WEBAPI_LOG_ERR("Get Exception %s", e.what());
    response->SetError(WEBAPI_ERR_IPS_GENERAL, Json::Value());
  }
}

// Has no try of its own, so an exception from the converter goes to serve(), which answers 117. An
// ordinary read failure travels through the error member instead.
void SignatureHandler::listClassification() {
  Json::Value answer(Json::objectValue);
  Json::Value signatures(Json::arrayValue);
  IPS::RuleConvertor convertor;
  std::vector<IPS::ClassificationInfo> classes;
  if (convertor.readClassificationFileAndGetInfo(classes)) {
    for (const IPS::ClassificationInfo& info : classes) {
      Json::Value entry(Json::objectValue);
      entry["name"] = info.name;
      entry["description"] = info.description;
      // The priority from the classification list is published under the name "severity".
      entry["severity"] = info.priority;
      signatures.append(std::move(entry));
    }
    answer["signatures"] = std::move(signatures);
  } else {
    error = convertor.getError();
    // A failed read that reports no code must not pass the test below as a success: false with
    // WEBAPI_ERR_IPS_NONE becomes 117.
    if (error == IPS::Utils::WEBAPI_ERR_IPS_NONE) {
      error = WEBAPI_ERR_IPS_GENERAL;
    }
  }
  // The member starts as WEBAPI_ERR_IPS_NONE and serve() builds a new handler for each request, so
  // no code from an earlier call can show up here.
  if (error != IPS::Utils::WEBAPI_ERR_IPS_NONE) {
    response->SetError(error, Json::Value());
    return;
  }
  response->SetSuccess(answer);
}

}  // namespace KIVO
