/*
 * Implements the host's side of a plug-in call. A table search picks the row for an API, version
 * and method, or says which of the three was unknown; the row's handler then reads typed
 * parameters from the request and leaves its answer in the response, which is rendered as JSON.
 * The getters share one template that reports bad parameters through flags instead of exceptions.
 * Invocation turns a handler's exception or silence into a host error, so use a fresh response for
 * each call: an answer left from before would hide that silence.
 */
#include "platform/webapi.h"

#include <exception>
#include <stdexcept>

namespace KIVO {
namespace {

// Coarse kind of a JSON value for the unit-array rule: every number type is
// one kind, so [1, 2.5, -3] qualifies.
enum class JsonKind { Null, Number, String, Bool, Array, Object };

JsonKind kindOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return JsonKind::Number;
    case Json::stringValue:
      return JsonKind::String;
    case Json::booleanValue:
      return JsonKind::Bool;
    case Json::arrayValue:
      return JsonKind::Array;
    case Json::objectValue:
      return JsonKind::Object;
    case Json::nullValue:
      break;
  }
  return JsonKind::Null;
}

bool isIntValue(const Json::Value& value) {
  // isInt() also accepts integral reals such as 1.0; the host wants a JSON
  // integer.
  const Json::ValueType type = value.type();
  // The type test refuses 1.0, and isInt() refuses integers out of range such as 3000000000, so
  // the later asInt() cannot fail.
  return (type == Json::intValue || type == Json::uintValue) && value.isInt();
}

bool isUnitArray(const Json::Value& value) {
  if (!value.isArray()) {
    return false;
  }
  if (value.empty()) {
    return true;
  }
  // The first element sets the kind for the rest. Refusing null here is enough to refuse it
  // everywhere, because a later null differs from a non-null first kind.
  const JsonKind first = kindOf(value[0]);
  if (first == JsonKind::Null) {
    return false;
  }
  for (const Json::Value& element : value) {
    if (kindOf(element) != first) {
      return false;
    }
  }
  return true;
}

// The common rule of every getter: absence against necessity, then kind,
// then the caller's validator.
template <typename T, typename IsKind, typename Convert>
APIParameter<T> fetch(const Json::Value& params, const std::string& name, PARAM_NECESSITY necessity,
                      const APIRequest::Validator<T>& validator, T fallback, IsKind isKind,
                      Convert convert) {
  if (!params.isMember(name)) {
    // Absence is tested by membership, so a parameter sent as null goes on to the kind check and
    // is invalid even when optional.
    return APIParameter<T>(std::move(fallback), false, necessity != PARAM_OPTIONAL);
  }
  const Json::Value& raw = params[name];
  // Must come before convert, which relies on the kind being right; the validator therefore never
  // sees a fallback.
  if (!isKind(raw)) {
    return APIParameter<T>(std::move(fallback), true, true);
  }
  T value = convert(raw);
  if (validator && !validator(value)) {
    // The refused value itself stays in the result, so a caller has to test IsInvalid() before
    // using Get().
    return APIParameter<T>(std::move(value), true, true);
  }
  return APIParameter<T>(std::move(value), true, false);
}

}  // namespace

APIRequest::APIRequest() : params_(Json::objectValue) {}

// Starts from an empty object so that null input still leaves params_ an object, which the
// membership tests in fetch and HasParam rely on.
APIRequest::APIRequest(const Json::Value& params) : params_(Json::objectValue) {
  if (params.isNull()) {
    return;
  }
  if (!params.isObject()) {
    throw std::invalid_argument("request parameters must be a JSON object");
  }
  params_ = params;
}

APIParameter<int> APIRequest::GetAndCheckInt(const std::string& name, PARAM_NECESSITY necessity,
                                             const Validator<int>& validator) const {
  return fetch<int>(params_, name, necessity, validator, 0, isIntValue,
                    [](const Json::Value& v) { return v.asInt(); });
}

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name,
                                                         PARAM_NECESSITY necessity,
                                                         const Validator<std::string>& validator) const {
  return fetch<std::string>(params_, name, necessity, validator, std::string(),
                            [](const Json::Value& v) { return v.isString(); },
                            [](const Json::Value& v) { return v.asString(); });
}

APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                               const Validator<bool>& validator) const {
  return fetch<bool>(params_, name, necessity, validator, false,
                     [](const Json::Value& v) { return v.isBool(); },
                     [](const Json::Value& v) { return v.asBool(); });
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(const std::string& name,
                                                       PARAM_NECESSITY necessity,
                                                       const Validator<Json::Value>& validator) const {
  // The empty-array fallback lets a handler iterate over Get() without first testing whether an
  // optional parameter was sent.
  return fetch<Json::Value>(params_, name, necessity, validator, Json::Value(Json::arrayValue),
                            [](const Json::Value& v) { return v.isArray(); },
                            [](const Json::Value& v) { return v; });
}

APIParameter<Json::Value> APIRequest::GetAndCheckUnitArray(const std::string& name,
                                                           PARAM_NECESSITY necessity,
                                                           const Validator<Json::Value>& validator) const {
  return fetch<Json::Value>(params_, name, necessity, validator, Json::Value(Json::arrayValue),
                            isUnitArray, [](const Json::Value& v) { return v; });
}

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

void APIResponse::SetSuccess(const Json::Value& data) {
  answered_ = true;
  success_ = true;
  errorCode_ = 0;
  data_ = data;
}

// Replaces the whole previous answer, including its data, so nothing from an earlier SetSuccess
// reaches the rendered error.
void APIResponse::SetError(int code, const Json::Value& data) {
  answered_ = true;
  success_ = false;
  errorCode_ = code;
  data_ = data;
}

Json::Value APIResponse::ToJson() const {
  Json::Value answer(Json::objectValue);
  if (IsSuccess()) {
    answer["success"] = true;
    // Success carries "data" even when it is null, whereas an error leaves the member out.
    answer["data"] = data_;
    return answer;
  }
  Json::Value error(Json::objectValue);
  error["code"] = answered_ ? errorCode_ : static_cast<int>(WEBAPI_HOST_ERR_UNKNOWN);
  if (answered_ && !data_.isNull()) {
    error["data"] = data_;
  }
  answer["success"] = false;
  answer["error"] = error;
  return answer;
}

const APIEntry* FindAPIEntry(const APIEntry* table, const std::string& api, int64_t version,
                             const std::string& method, int* errorCode) {
  // These flags gather over the whole table, since rows of one API need not be adjacent. With rows
  // (A, 1, list) and (A, 2, get), asking for A, 2, list gives 103, A, 3, list gives 104, and B
  // gives 102.
  bool apiKnown = false;
  bool versionKnown = false;
  // A null table is treated like an empty one and ends in the unknown-API code.
  for (const APIEntry* row = table; row != nullptr && row->api != nullptr; ++row) {
    if (api != row->api) {
      continue;
    }
    apiKnown = true;
    if (row->version != version) {
      continue;
    }
    versionKnown = true;
    // A row without a method or handler is never returned, though it still marks its API and
    // version as known. The first full match wins, and errorCode is then left unwritten.
    if (row->method != nullptr && method == row->method && row->handler != nullptr) {
      return row;
    }
  }
  if (errorCode != nullptr) {
    *errorCode = !apiKnown       ? WEBAPI_HOST_ERR_NO_SUCH_API
                 : !versionKnown ? WEBAPI_HOST_ERR_NO_SUCH_VERSION
                                 : WEBAPI_HOST_ERR_NO_SUCH_METHOD;
  }
  return nullptr;
}

void InvokeAPIEntry(const APIEntry& entry, APIRequest& request, APIResponse& response,
                    std::string* failure) {
  std::string reason;
  try {
    // The handler pointer is not checked here; rows returned by FindAPIEntry have one.
    entry.handler(&request, &response);
    if (!response.IsAnswered()) {
      reason = "handler set no answer";
    }
  } catch (const std::exception& e) {
    // The prefix keeps reason non-empty even if what() is empty, and an empty reason is what marks
    // the call as good below.
    reason = std::string("handler threw: ") + e.what();
  } catch (...) {
    reason = "handler threw a non-standard exception";
  }
  if (reason.empty()) {
    return;
  }
  // Overrides anything the handler set before it threw, so a success followed by an exception
  // still answers 100.
  response.SetError(WEBAPI_HOST_ERR_UNKNOWN);
  if (failure != nullptr) {
    *failure = reason;
  }
}

}  // namespace KIVO
