#ifndef KIVO_PLATFORM_WEBAPI_H
#define KIVO_PLATFORM_WEBAPI_H

// Stand-in for the router's web API host library: the request and response
// objects a plug-in's handlers work on, the layout of a plug-in's method
// table, and the host's side of a call (finding a row, running its handler,
// rendering the answer). Library kivowebapihost; the host program is
// kivowebapi.
//
// Decisions this stand-in makes where the router's host is closed:
// - A request carries its parameters as one JSON object (name -> value).
// - Parameter kinds are strict: no conversion between JSON types.
//   int:        a JSON integer that fits in int (1.0, "1" and true are not).
//   text:       a JSON string.
//   yes/no:     a JSON boolean ("true" and 1 are not).
//   array:      a JSON array, elements of any kind.
//   unit array: a JSON array whose elements all have one kind: all numbers,
//               all strings, all booleans, all objects or all arrays. The
//               members of object elements are not checked. An empty array
//               qualifies; a null element does not.
//   A JSON null is a value of the wrong kind, not an absent parameter.
// - A required parameter that is absent is invalid. An optional parameter
//   that is absent is valid and reads as the kind's default: 0, "", false,
//   or an empty array for both array kinds.
// - A present parameter of the wrong kind is invalid whatever its
//   necessity; Get() then gives the kind's default as well.
// - A validator, when given, sees only present values of the right kind;
//   returning false makes the parameter invalid.
// - The answer is the last SetSuccess or SetError call: a handler that sets
//   success and then an error answers the error.
// - A handler that sets no answer, or lets an exception escape, answers the
//   host's error WEBAPI_HOST_ERR_UNKNOWN.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace KIVO {

/// Whether a request must carry a parameter.
enum PARAM_NECESSITY {
  PARAM_REQUIRED = 0,
  PARAM_OPTIONAL = 1,
};

/// Error codes the host answers itself, when no handler's answer applies.
enum WEBAPI_HOST_ERR {
  WEBAPI_HOST_ERR_UNKNOWN = 100,         // handler threw or set no answer
  WEBAPI_HOST_ERR_NO_SUCH_API = 102,     // no row with that API name
  WEBAPI_HOST_ERR_NO_SUCH_METHOD = 103,  // API and version known, method not
  WEBAPI_HOST_ERR_NO_SUCH_VERSION = 104, // API known, version not
};

/// One fetched parameter, returned by value by the request's getters.
template <typename T>
class APIParameter {
 public:
  APIParameter(T value, bool present, bool invalid)
      : value_(std::move(value)), present_(present), invalid_(invalid) {}

  /// True when the parameter is unusable: required and absent, of the wrong
  /// kind, or refused by its validator.
  bool IsInvalid() const { return invalid_; }
  /// True when the request carries the parameter (of any kind).
  bool IsSet() const { return present_; }
  /// The value; the kind's default (0, "", false, empty array) when the
  /// parameter is absent or invalid.
  const T& Get() const { return value_; }

 private:
  T value_;
  bool present_;
  bool invalid_;
};

/// A request's parameters and their typed getters.
class APIRequest {
 public:
  template <typename T>
  using Validator = std::function<bool(const T&)>;

  /// A request without parameters.
  APIRequest();
  /// A request carrying `params`, which must be a JSON object or null (no
  /// parameters); anything else throws std::invalid_argument.
  explicit APIRequest(const Json::Value& params);

  APIParameter<int> GetAndCheckInt(const std::string& name, PARAM_NECESSITY necessity,
                                   const Validator<int>& validator = nullptr) const;
  APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                              const Validator<std::string>& validator = nullptr) const;
  APIParameter<bool> GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                     const Validator<bool>& validator = nullptr) const;
  /// A JSON array, elements of any kind.
  APIParameter<Json::Value> GetAndCheckArray(const std::string& name, PARAM_NECESSITY necessity,
                                             const Validator<Json::Value>& validator = nullptr) const;
  /// A JSON array whose elements all have one kind (see the top of this
  /// header).
  APIParameter<Json::Value> GetAndCheckUnitArray(const std::string& name, PARAM_NECESSITY necessity,
                                                 const Validator<Json::Value>& validator = nullptr) const;

  /// True when the request carries `name`.
  bool HasParam(const std::string& name) const;
  /// Every parameter, as one JSON object.
  const Json::Value& GetParams() const { return params_; }

 private:
  Json::Value params_;
};

/// A request's answer: success with data, or an error code with data.
class APIResponse {
 public:
  /// Answers success with `data` (null when there is none).
  void SetSuccess(const Json::Value& data = Json::Value());
  /// Answers failure with `code` and `data` (usually null).
  void SetError(int code, const Json::Value& data = Json::Value());

  /// True once SetSuccess or SetError was called.
  bool IsAnswered() const { return answered_; }
  /// True when the last answer is a success.
  bool IsSuccess() const { return answered_ && success_; }
  /// The last error's code; 0 unless the answer is an error.
  int GetErrorCode() const { return IsSuccess() ? 0 : errorCode_; }
  /// The data of the last answer.
  const Json::Value& GetData() const { return data_; }
  /// The answer as the host sends it: {"success":true,"data":DATA} or
  /// {"success":false,"error":{"code":N}} (with "data" inside "error" when
  /// the error's data is not null). An unanswered response renders as the
  /// error WEBAPI_HOST_ERR_UNKNOWN.
  Json::Value ToJson() const;

 private:
  bool answered_ = false;
  bool success_ = false;
  int errorCode_ = 0;
  Json::Value data_;
};

/// A handler of one table row. The request and response belong to the host
/// and stay valid for the call.
using APIHandler = void (*)(APIRequest* request, APIResponse* response);

/// One row of a plug-in's method table. The host reads the table by this
/// layout, so it is fixed: 32 bytes, four 8-byte fields. A table ends with a
/// row of all zero bytes.
struct APIEntry {
  const char* api;     // API name, e.g. "KIVO.ZEB.Signature"
  int64_t version;     // API version, 1 or more
  const char* method;  // method name, e.g. "list"
  APIHandler handler;
};
static_assert(sizeof(APIEntry) == 32, "a method table row is 32 bytes");
static_assert(offsetof(APIEntry, api) == 0 && offsetof(APIEntry, version) == 8 &&
                  offsetof(APIEntry, method) == 16 && offsetof(APIEntry, handler) == 24,
              "method table fields sit at 0, 8, 16 and 24");

/// The longest request text the host program reads from standard input
/// ("--request -"), the figure the plug-in bounds a request's parameters
/// by: it reads at most one byte more and refuses the request, instead of
/// holding whatever a sender pipes in.
inline constexpr size_t kMaxRequestTextBytes = 4u << 20;

/// The name under which a plug-in exports its table getter.
inline constexpr char kGetAPITableSymbol[] = "GetAPITable";
using GetAPITableFunction = const APIEntry* (*)();

/// The row of `table` (ended by an all-zero row) that serves (api, version,
/// method). Null when there is none, with *errorCode (when not null) set to
/// WEBAPI_HOST_ERR_NO_SUCH_API, _NO_SUCH_VERSION or _NO_SUCH_METHOD.
const APIEntry* FindAPIEntry(const APIEntry* table, const std::string& api, int64_t version,
                             const std::string& method, int* errorCode = nullptr);

/// Runs the row's handler on (request, response). An exception that
/// escapes the handler, or a handler that sets no answer, leaves the
/// response answering WEBAPI_HOST_ERR_UNKNOWN; the exception's text (or a
/// note that no answer was set) goes to *failure when not null.
void InvokeAPIEntry(const APIEntry& entry, APIRequest& request, APIResponse& response,
                    std::string* failure = nullptr);

}  // namespace KIVO

extern "C" {
/// Exported by each plug-in under its plain name: the plug-in's method
/// table. Calling it has no other effect.
const KIVO::APIEntry* GetAPITable(void);
}

#endif
