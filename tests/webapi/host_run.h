#ifndef KIVOZEB_TESTS_WEBAPI_HOST_RUN_H
#define KIVOZEB_TESTS_WEBAPI_HOST_RUN_H

// Runs the web API host program (kivowebapi) as a separate process, the way
// a person or a script drives a plug-in: arguments, optional standard
// input, extra environment; standard output (the answer line) and standard
// error (the plug-in's log lines with --log-stderr) are kept apart.

#include <json/json.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace kivozeb::test {

struct HostRun : ProgramRun {
  Json::Value answer;  ///< standard output read as JSON (null when it is not)

  bool success() const { return answer["success"].asBool(); }
  /// The error code of an error answer, 0 for a success.
  int code() const { return success() ? 0 : answer["error"]["code"].asInt(); }
  const Json::Value& data() const { return answer["data"]; }
};

/// Runs `program` with `args`; `input` on standard input; `env` holds
/// NAME=VALUE entries that replace or add to the test's environment.
inline HostRun runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "", const std::map<std::string, std::string>& env = {}) {
  HostRun run;
  static_cast<ProgramRun&>(run) = runCaptured(program, args, input, env);
  Json::CharReaderBuilder builder;
  std::istringstream text(run.out);
  std::string errors;
  if (!Json::parseFromStream(builder, text, &run.answer, &errors)) {
    run.answer = Json::Value();
  }
  return run;
}

/// The host program run with `args`.
inline HostRun runHost(const std::vector<std::string>& args, const std::string& input = "",
                       const std::map<std::string, std::string>& env = {}) {
  return runProgram(KIVOWEBAPI_PROGRAM, args, input, env);
}

/// One request against the signature plug-in, given whole on the command
/// line, with the plug-in's log lines on standard error.
inline HostRun callSignatureApi(const std::string& api, int version, const std::string& method,
                                const Json::Value& params = Json::Value(Json::objectValue),
                                const std::map<std::string, std::string>& env = {}) {
  Json::Value request(Json::objectValue);
  request["api"] = api;
  request["version"] = version;
  request["method"] = method;
  request["params"] = params;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return runHost({"--plugin", SIGNATURE_WEBAPI_PLUGIN, "--log-stderr", "--request", Json::writeString(writer, request)},
                 "", env);
}

}  // namespace kivozeb::test

#endif
