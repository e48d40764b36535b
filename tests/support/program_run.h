#ifndef KIVOZEB_TESTS_SUPPORT_PROGRAM_RUN_H
#define KIVOZEB_TESTS_SUPPORT_PROGRAM_RUN_H

// Runs a program as a separate process the way a person or a script drives
// it: arguments, optional standard input, extra environment; standard
// output and standard error are kept apart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kivozeb::test {

struct ProgramRun {
  int status = -1;  ///< exit status; -1 when the program did not exit normally
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The argument vector of `all` for exec: pointers into `all`, then null.
inline std::vector<char*> argvOf(std::vector<std::string>& all) {
  std::vector<char*> argv;
  for (std::string& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  return argv;
}

/// Runs `program` with `args`; `input` on standard input; `env` holds
/// NAME=VALUE entries that replace or add to the test's environment.
inline ProgramRun runCaptured(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input = "", const std::map<std::string, std::string>& env = {}) {
  char dir[] = "/tmp/kivozeb-run-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::ofstream(in, std::ios::binary) << input;

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argvOf(all);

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
  std::vector<char*> envp = argvOf(envText);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  ProgramRun run;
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
  return run;
}

}  // namespace kivozeb::test

#endif
