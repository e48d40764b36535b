#include "utils/program_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/klibc.h"
#include "utils/log.h"
#include "utils/paths.h"

extern char** environ;

namespace KIVO::IPS::Utils {
namespace {

// The longest piece of a printed line logged as one line: a program that
// never ends a line still costs bounded memory.
constexpr size_t kLoggedLineBytes = 4096;

}  // namespace

int runSystemProgram(const char* program, const std::vector<std::string>& args) {
  const char* argv[4] = {nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    argv[i] = args[i].c_str();
  }
  const std::string path = resolvePath(program);
  return KLIBCExec(path.c_str(), argv[0], argv[1], argv[2], argv[3]);
}

int runLoggedSystemProgram(const char* program, const std::vector<std::string>& args) {
  const std::string path = resolvePath(program);
  const std::string name = path.substr(path.rfind('/') + 1);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    KIVO_LOG_ERR("Failed to run %s: no pipe", path.c_str());
    return -1;
  }
  // One pipe for both streams keeps the order in which the program printed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    KIVO_LOG_ERR("Failed to run %s: %s", path.c_str(), std::strerror(spawned));
    return -1;
  }
  std::string pending;
  const auto logLine = [&name](const std::string& line) { KIVO_LOG_DEBUG("%s: %s", name.c_str(), line.c_str()); };
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        logLine(pending);
        pending.clear();
        continue;
      }
      pending += buffer[i];
      if (pending.size() >= kLoggedLineBytes) {
        logLine(pending);
        pending.clear();
      }
    }
  }
  if (!pending.empty()) {
    logLine(pending);
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int readSystemProgramOutput(const char* program, const std::vector<std::string>& args, std::string& output,
                            size_t limit) {
  output.clear();
  const char* argv[4] = {nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    argv[i] = args[i].c_str();
  }
  const std::string path = resolvePath(program);
  FILE* stream = KLIBCPopen(path.c_str(), "r", argv[0], argv[1], argv[2], argv[3], nullptr);
  if (stream == nullptr) {
    return -1;
  }
  char buffer[4096];
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
    if (output.size() < limit) {
      output.append(buffer, std::min(read, limit - output.size()));
    }
  }
  return KLIBCPclose(stream);
}

std::vector<std::string> outputWords(const std::string& output) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : output) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
      continue;
    }
    word.push_back(c);
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

bool readProgramLines(FILE* stream, std::vector<std::string>& lines) {
  if (stream == nullptr) {
    return false;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = ::getline(&buffer, &capacity, stream)) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  std::free(buffer);
  return KLIBCPclose(stream) == 0;
}

std::string outputFirstLine(const std::string& output) {
  const std::string line = output.substr(0, output.find('\n'));
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && isSpace(line[begin])) {
    ++begin;
  }
  while (end > begin && isSpace(line[end - 1])) {
    --end;
  }
  return line.substr(begin, end - begin);
}

}  // namespace KIVO::IPS::Utils
