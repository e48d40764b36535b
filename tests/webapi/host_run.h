#ifndef KIVOZEB_TESTS_WEBAPI_HOST_RUN_H
#define KIVOZEB_TESTS_WEBAPI_HOST_RUN_H

// Runs the web API host program (kivowebapi) as a separate process, the way
// a person or a script drives a plug-in: arguments, optional standard
// input, extra environment; standard output (the answer line) and standard
// error (the plug-in's log lines with --log-stderr) are kept apart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kivozeb::test {

struct HostRun {
  int status = -1;       ///< exit status; -1 when it did not exit normally
  std::string out;       ///< standard output
  std::string err;       ///< standard error
  Json::Value answer;    ///< standard output read as JSON (null when it is not)

  bool success() const { return answer["success"].asBool(); }
  /// The error code of an error answer, 0 for a success.
  int code() const { return success() ? 0 : answer["error"]["code"].asInt(); }
  const Json::Value& data() const { return answer["data"]; }
};

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Runs `program` with `args`; `input` on standard input; `env` holds
/// NAME=VALUE entries that replace or add to the test's environment.
inline HostRun runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "", const std::map<std::string, std::string>& env = {}) {
  char dir[] = "/tmp/kivozeb-host-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::ofstream(in, std::ios::binary) << input;

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    merged[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  for (const auto& [name, value] : env) {
    merged[name] = value;
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) {
    envText.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : envText) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  HostRun run;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << program;
  } else {
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = readWhole(out);
  run.err = readWhole(err);
  for (const std::string& path : {in, out, err}) {
    std::remove(path.c_str());
  }
  rmdir(dir);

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
