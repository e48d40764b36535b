/*
 * Checks the plug-in side of the web API inside the test process, without starting the host
 * program. A request wraps a JSON object and hands out typed parameters that carry their own
 * validity, a response keeps the latest answer and renders it, and a table search picks the
 * handler that is then invoked with both. The tests follow that path in order: reading parameters,
 * answering, finding the table row, and turning a handler's failure into an error answer. Most of
 * them are tables of cases, and the lookup and invocation tests share one handler table whose row
 * order they rely on.
 */
#include "platform/webapi.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/json_text.h"

namespace {

using kivozeb::test::parseJson;

using KIVO::APIEntry;
using KIVO::APIRequest;
using KIVO::APIResponse;
using KIVO::PARAM_OPTIONAL;
using KIVO::PARAM_REQUIRED;

// One parameter rule: the request's "p" given as JSON text ("" = absent),
// the getter, the necessity, and what the host must make of it.
struct ParamCase {
  const char* json;
  // Selects the getter in fetch: "int", "text", "bool", "array" or "unit".
  const char* kind;
  KIVO::PARAM_NECESSITY necessity;
  // Independent of `set`: an absent required parameter is invalid and not set, while one of the
  // wrong kind is invalid and set.
  bool invalid;
  bool set;
  const char* value;  // Get() rendered as JSON text
};

// The getters return different types, so this reduces each result to two flags and a JSON value
// that one loop can compare.
Json::Value fetch(const APIRequest& request, const ParamCase& c, bool* invalid, bool* set) {
  const std::string kind = c.kind;
  // Generic because the parameter type differs from getter to getter; the JSON value is built from
  // whatever type Get() returns.
  auto take = [&](const auto& param) {
    *invalid = param.IsInvalid();
    *set = param.IsSet();
    return Json::Value(param.Get());
  };
  if (kind == "int") return take(request.GetAndCheckInt("p", c.necessity));
  if (kind == "text") return take(request.GetAndCheckString("p", c.necessity));
  if (kind == "bool") return take(request.GetAndCheckBool("p", c.necessity));
  if (kind == "array") return take(request.GetAndCheckArray("p", c.necessity));
  if (kind == "unit") return take(request.GetAndCheckUnitArray("p", c.necessity));
  // A misspelt kind in the table fails the test here. ADD_FAILURE does not leave the function, so
  // a null value is still returned.
  ADD_FAILURE() << "unknown kind " << kind;
  return Json::Value();
}

TEST(APIRequestTest, ParameterKindsAndNecessity) {
  // The int rows include both sides of the 32-bit limit: 2147483647 is read, 2147483648 is invalid
  // and reads as 0. "1.0" is refused although its value is whole. A unit array takes all numbers
  // or all objects, so [1,2.5,-3] passes while [1,"x"] and [{},[]] do not.
  const ParamCase cases[] = {
      // Absent: required is invalid, optional reads as the kind's default.
      {"", "int", PARAM_REQUIRED, true, false, "0"},
      {"", "int", PARAM_OPTIONAL, false, false, "0"},
      {"", "text", PARAM_REQUIRED, true, false, "\"\""},
      {"", "text", PARAM_OPTIONAL, false, false, "\"\""},
      {"", "bool", PARAM_OPTIONAL, false, false, "false"},
      {"", "bool", PARAM_REQUIRED, true, false, "false"},
      {"", "array", PARAM_OPTIONAL, false, false, "[]"},
      {"", "array", PARAM_REQUIRED, true, false, "[]"},
      {"", "unit", PARAM_OPTIONAL, false, false, "[]"},
      {"", "unit", PARAM_REQUIRED, true, false, "[]"},
      // Right kind.
      {"42", "int", PARAM_REQUIRED, false, true, "42"},
      {"-7", "int", PARAM_OPTIONAL, false, true, "-7"},
      {"2147483647", "int", PARAM_REQUIRED, false, true, "2147483647"},
      {"\"a b\"", "text", PARAM_REQUIRED, false, true, "\"a b\""},
      {"\"\"", "text", PARAM_REQUIRED, false, true, "\"\""},
      {"true", "bool", PARAM_REQUIRED, false, true, "true"},
      {"[1,\"x\",{}]", "array", PARAM_REQUIRED, false, true, "[1,\"x\",{}]"},
      {"[]", "unit", PARAM_REQUIRED, false, true, "[]"},
      {"[1,2.5,-3]", "unit", PARAM_REQUIRED, false, true, "[1,2.5,-3]"},
      {"[{\"sid\":1},{\"sid\":\"x\"}]", "unit", PARAM_OPTIONAL, false, true,
       "[{\"sid\":1},{\"sid\":\"x\"}]"},
      // Wrong kind: invalid even when optional, and Get() is the default.
      {"2147483648", "int", PARAM_OPTIONAL, true, true, "0"},
      {"1.0", "int", PARAM_REQUIRED, true, true, "0"},
      {"\"5\"", "int", PARAM_REQUIRED, true, true, "0"},
      {"true", "int", PARAM_OPTIONAL, true, true, "0"},
      {"null", "int", PARAM_OPTIONAL, true, true, "0"},
      {"5", "text", PARAM_OPTIONAL, true, true, "\"\""},
      {"null", "text", PARAM_OPTIONAL, true, true, "\"\""},
      {"\"true\"", "bool", PARAM_OPTIONAL, true, true, "false"},
      {"1", "bool", PARAM_REQUIRED, true, true, "false"},
      {"{}", "array", PARAM_REQUIRED, true, true, "[]"},
      {"\"[]\"", "array", PARAM_OPTIONAL, true, true, "[]"},
      {"[1,\"x\"]", "unit", PARAM_REQUIRED, true, true, "[]"},
      {"[{},[]]", "unit", PARAM_OPTIONAL, true, true, "[]"},
      {"[null]", "unit", PARAM_OPTIONAL, true, true, "[]"},
      {"[true,false,1]", "unit", PARAM_OPTIONAL, true, true, "[]"},
      {"{\"a\":1}", "unit", PARAM_OPTIONAL, true, true, "[]"},
  };
  for (const ParamCase& c : cases) {
    Json::Value params(Json::objectValue);
    // Keeps the object from being empty, so the absent cases test a missing key among others.
    params["other"] = 1;
    // "null" is not the same as absent: it adds the key with a null value, which is set but of the
    // wrong kind.
    if (*c.json != '\0') {
      params["p"] = parseJson(c.json);
    }
    const APIRequest request(params);
    bool invalid = false;
    bool set = false;
    const Json::Value value = fetch(request, c, &invalid, &set);
    SCOPED_TRACE(std::string(c.kind) + " " + (c.necessity == PARAM_OPTIONAL ? "optional " : "required ") +
                 (*c.json ? c.json : "(absent)"));
    EXPECT_EQ(invalid, c.invalid);
    EXPECT_EQ(set, c.set);
    // JsonCpp's comparison includes the type, so a default of false would not pass for 0, nor an
    // empty string for an empty array.
    EXPECT_EQ(value, parseJson(c.value));
  }
}

TEST(APIRequestTest, ValidatorSeesOnlyPresentWellTypedValues) {
  int calls = 0;
  // Counts its runs, so the test can tell a value that the validator refused from one that never
  // reached it.
  auto positive = [&calls](const int& v) {
    ++calls;
    return v > 0;
  };
  const APIRequest request(parseJson(R"({"good": 3, "bad": -3, "text": "3"})"));
  EXPECT_FALSE(request.GetAndCheckInt("good", PARAM_REQUIRED, positive).IsInvalid());
  const auto bad = request.GetAndCheckInt("bad", PARAM_REQUIRED, positive);
  EXPECT_TRUE(bad.IsInvalid());
  // A value refused by the validator is still returned, unlike one of the wrong kind, which reads
  // as the default.
  EXPECT_EQ(bad.Get(), -3);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(request.GetAndCheckInt("text", PARAM_OPTIONAL, positive).IsInvalid());
  // The default 0 would fail v > 0, so an absent optional parameter is valid only because the
  // validator is not run on it.
  EXPECT_FALSE(request.GetAndCheckInt("absent", PARAM_OPTIONAL, positive).IsInvalid());
  // Still two, from "good" and "bad": neither the text value nor the absent one was passed on.
  EXPECT_EQ(calls, 2);

  auto nonEmpty = [](const Json::Value& v) { return !v.empty(); };
  // An empty array is a valid unit array by kind, so here the validator alone makes it invalid.
  EXPECT_TRUE(APIRequest(parseJson(R"({"a": []})")).GetAndCheckUnitArray("a", PARAM_OPTIONAL, nonEmpty).IsInvalid());
}

TEST(APIRequestTest, ParametersMustBeAnObject) {
  EXPECT_THROW(APIRequest(parseJson("[1]")), std::invalid_argument);
  EXPECT_THROW(APIRequest(parseJson("\"x\"")), std::invalid_argument);
  // A null value is accepted as a request without parameters; other values that are not objects
  // throw.
  const APIRequest empty{Json::Value()};
  EXPECT_FALSE(empty.HasParam("x"));
  EXPECT_TRUE(empty.GetAndCheckString("x", PARAM_REQUIRED).IsInvalid());
  // HasParam asks whether the key is there, not whether its value is usable.
  EXPECT_TRUE(APIRequest(parseJson(R"({"x": null})")).HasParam("x"));
}

TEST(APIResponseTest, LastAnswerWinsAndRendersAsTheHostSendsIt) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*answer)(APIResponse&);
    bool success;
    int code;
    const char* rendered;
  };
  // An unanswered response reports code 0 yet renders as error 100, so the code alone does not
  // show success. Success without data renders "data" as null, while an error with null data
  // leaves the member out.
  const Case cases[] = {
      {"unanswered", [](APIResponse&) {}, false, 0, R"({"success":false,"error":{"code":100}})"},
      {"success without data", [](APIResponse& r) { r.SetSuccess(); }, true, 0,
       R"({"success":true,"data":null})"},
      {"success with data", [](APIResponse& r) { r.SetSuccess(parseJson(R"({"n":[1]})")); }, true, 0,
       R"({"success":true,"data":{"n":[1]}})"},
      {"error", [](APIResponse& r) { r.SetError(410, Json::Value()); }, false, 410,
       R"({"success":false,"error":{"code":410}})"},
      {"error with data", [](APIResponse& r) { r.SetError(120, Json::Value("why")); }, false, 120,
       R"({"success":false,"error":{"code":120,"data":"why"}})"},
      {"success then error",
       [](APIResponse& r) {
         r.SetSuccess(Json::Value(1));
         r.SetError(117);
       },
       false, 117, R"({"success":false,"error":{"code":117}})"},
      {"error then success",
       [](APIResponse& r) {
         // The later success must also clear the 117, since the expected code is 0.
         r.SetError(117);
         r.SetSuccess(Json::Value(1));
       },
       true, 0, R"({"success":true,"data":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APIResponse response;
    c.answer(response);
    EXPECT_EQ(response.IsSuccess(), c.success);
    EXPECT_EQ(response.GetErrorCode(), c.code);
    EXPECT_EQ(response.ToJson(), parseJson(c.rendered));
  }
}

void answerOne(APIRequest*, APIResponse* response) { response->SetSuccess(Json::Value(1)); }
void answerTwo(APIRequest*, APIResponse* response) { response->SetSuccess(Json::Value(2)); }
// Returns without answering, which the host must treat as a failure.
void answerNothing(APIRequest*, APIResponse*) {}
// Answers before it throws, so the test shows that an earlier success does not survive the
// exception.
void throwAfterAnswer(APIRequest*, APIResponse* response) {
  response->SetSuccess();
  throw std::logic_error("boom");
}
// Not derived from std::exception, so only a catch-all handler stops it.
void throwInt(APIRequest*, APIResponse*) { throw 7; }

// The row with the null name ends the table. The row for "C" lies behind it to prove that the
// search stops there. Tests refer to rows by index, so a new row placed before the end shifts the
// numbers in their cases.
const APIEntry kTable[] = {
    {"A", 1, "list", answerOne},
    {"A", 2, "list", answerTwo},
    {"A", 1, "get", answerNothing},
    {"B", 1, "run", throwAfterAnswer},
    {"B", 1, "int", throwInt},
    {nullptr, 0, nullptr, nullptr},
    {"C", 1, "after-end", answerOne},
};

TEST(FindAPIEntryTest, MatchesNameVersionAndMethod) {
  struct Case {
    const char* api;
    int64_t version;
    const char* method;
    int row;  // index in kTable, -1 none
    int code;
  };
  // The error tells how far the match got: name, then version, then method. "A" 2 "get" has a
  // known version but no such method there, although version 1 has one; "A" 3 fails on the version
  // already. Names and methods are case-sensitive.
  const Case cases[] = {
      {"A", 1, "list", 0, 0},
      {"A", 2, "list", 1, 0},
      {"A", 1, "get", 2, 0},
      {"B", 1, "run", 3, 0},
      {"A", 2, "get", -1, KIVO::WEBAPI_HOST_ERR_NO_SUCH_METHOD},
      {"A", 3, "list", -1, KIVO::WEBAPI_HOST_ERR_NO_SUCH_VERSION},
      {"a", 1, "list", -1, KIVO::WEBAPI_HOST_ERR_NO_SUCH_API},
      {"A", 1, "List", -1, KIVO::WEBAPI_HOST_ERR_NO_SUCH_METHOD},
      {"C", 1, "after-end", -1, KIVO::WEBAPI_HOST_ERR_NO_SUCH_API},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api) + "/" + std::to_string(c.version) + "/" + c.method);
    int code = 0;
    const APIEntry* found = KIVO::FindAPIEntry(kTable, c.api, c.version, c.method, &code);
    // Compares addresses: the result points into the table itself and is null when nothing
    // matches.
    EXPECT_EQ(found, c.row < 0 ? nullptr : &kTable[c.row]);
    if (c.row < 0) {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(InvokeAPIEntryTest, HandlerFailuresBecomeTheHostError) {
  struct Case {
    int row;
    bool success;
    const char* failure;  // fragment of the reported failure, "" none
  };
  const Case cases[] = {
      {0, true, ""},
      {2, false, "no answer"},
      {3, false, "boom"},
      {4, false, "non-standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    APIRequest request;
    // Fresh for each case, so an answer from the previous handler cannot pass for this one's.
    APIResponse response;
    std::string failure;
    KIVO::InvokeAPIEntry(kTable[c.row], request, response, &failure);
    EXPECT_EQ(response.IsSuccess(), c.success);
    if (*c.failure == '\0') {
      EXPECT_EQ(failure, "");
      continue;
    }
    // No answer, a standard exception and a thrown int all give the same code; only the failure
    // text tells them apart.
    EXPECT_EQ(response.GetErrorCode(), KIVO::WEBAPI_HOST_ERR_UNKNOWN);
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

}  // namespace
