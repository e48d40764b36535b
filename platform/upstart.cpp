#include "platform/upstart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace kivo::platform::upstart {
namespace {

namespace fs = std::filesystem;

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

bool isJobName(const std::string& job) {
  if (job.empty() || job[0] == '.') {
    return false;
  }
  for (char c : job) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

std::string statePath(const std::string& job) { return stateFolder() + "/" + job; }

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

bool writeLines(const std::string& path, const std::vector<std::string>& lines) {
  const std::string staging = path + ".new";
  {
    std::ofstream out(staging, std::ios::trunc);
    for (const std::string& line : lines) {
      out << line << "\n";
    }
    out.close();
    if (!out) {
      return false;
    }
  }
  return std::rename(staging.c_str(), path.c_str()) == 0;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

void journal(const std::string& command, const std::vector<std::string>& args, int status) {
  std::string line = detail::escapeField(command) + "\t" + std::to_string(status);
  for (const std::string& arg : args) {
    line += "\t" + detail::escapeField(arg);
  }
  line += "\n";
  FILE* file = std::fopen((stateFolder() + "/.calls").c_str(), "ae");
  if (file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

std::string failPath(const std::string& command, const std::string& job) {
  return stateFolder() + "/.fail-" + command + "-" + job;
}

// Consumes one forced failure of `command` for `job`.
bool forcedFailure(const std::string& command, const std::string& job) {
  const std::string path = failPath(command, job);
  const std::vector<std::string> lines = readLines(path);
  if (lines.empty()) {
    return false;
  }
  const int left = std::atoi(lines[0].c_str()) - 1;
  if (left > 0) {
    writeLines(path, {std::to_string(left)});
  } else {
    std::remove(path.c_str());
  }
  return true;
}

// Starts the job's definition in a session of its own; its pid, or -1.
pid_t spawnDefinition(const std::string& job, const std::vector<std::string>& definition,
                      const std::vector<std::string>& environment) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (middle == 0) {
    // A second fork detaches the job: it is nobody's child here and
    // outlives this program. It leads a session (and process group) of its
    // own, so that stop reaches its children too.
    const pid_t job_pid = fork();
    if (job_pid != 0) {
      const int sent = job_pid > 0 ? static_cast<int>(job_pid) : -1;
      (void)!write(pipeFds[1], &sent, sizeof sent);
      _exit(0);
    }
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open((statePath(job) + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) {
      dup2(in, STDIN_FILENO);
    }
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    for (const std::string& assignment : environment) {
      putenv(const_cast<char*>(assignment.c_str()));
    }
    std::vector<char*> argv;
    for (const std::string& arg : definition) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // The pipe is closed by a successful exec; a failed one says so.
    const int failed = -1;
    (void)!write(pipeFds[1], &failed, sizeof failed);
    _exit(127);
  }
  close(pipeFds[1]);
  int pid = -1;
  if (read(pipeFds[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) {
    pid = -1;
  }
  // End of file once the program runs (the job's copy of the pipe closes
  // at its exec); a value when the program could not be run.
  int failed = 0;
  ssize_t n = 0;
  while ((n = read(pipeFds[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  close(pipeFds[0]);
  waitpid(middle, nullptr, 0);
  if (n != 0) {
    return -1;
  }
  return pid;
}

// True while `pid` runs. A process that has exited but was not reaped (its
// parent may be a process 1 that does not reap, as in some containers)
// counts as gone.
bool processExists(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::string::size_type close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

void terminate(pid_t pid) {
  if (pid <= 0 || !processExists(pid)) {
    return;
  }
  // The group, and the process itself in case it has not made its group yet.
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processExists(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (processExists(pid)) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
}

int start(const std::string& job, const std::vector<std::string>& assignments) {
  if (isRunning(job)) {
    std::fprintf(stderr, "start: Job is already running: %s\n", job.c_str());
    return kRefused;
  }
  std::vector<std::string> state = assignments;
  const std::string definitionPath =
      platform::detail::rootedPath("/etc/init/" + job + ".exec");
  if (fs::exists(definitionPath)) {
    const std::vector<std::string> definition = readLines(definitionPath);
    const pid_t pid = definition.empty() ? -1 : spawnDefinition(job, definition, assignments);
    if (pid <= 0) {
      std::fprintf(stderr, "start: Job failed to start: %s\n", job.c_str());
      return kRefused;
    }
    state.push_back("pid=" + std::to_string(pid));
  }
  if (!writeLines(statePath(job), state)) {
    std::fprintf(stderr, "start: cannot record the state of %s\n", job.c_str());
    terminate(jobPid(job));
    return kRefused;
  }
  std::printf("%s start/running\n", job.c_str());
  return kDone;
}

int stop(const std::string& job) {
  if (!isRunning(job)) {
    // A job whose process is gone has stopped by itself.
    std::remove(statePath(job).c_str());
    std::fprintf(stderr, "stop: Unknown instance: %s\n", job.c_str());
    return kRefused;
  }
  terminate(jobPid(job));
  std::remove(statePath(job).c_str());
  std::printf("%s stop/waiting\n", job.c_str());
  return kDone;
}

int reload(const std::string& job) {
  if (!isRunning(job)) {
    std::fprintf(stderr, "reload: Unknown instance: %s\n", job.c_str());
    return kRefused;
  }
  const pid_t pid = jobPid(job);
  if (pid > 0) {
    kill(pid, SIGHUP);
  }
  return kDone;
}

int dispatch(const std::string& command, const std::vector<std::string>& args) {
  if (args.empty() || !isJobName(args[0]) || (command != "start" && command != "stop" && command != "reload")) {
    std::fprintf(stderr, "%s: usage: %s JOB [KEY=VALUE]...\n", command.c_str(), command.c_str());
    return kUsage;
  }
  const std::string& job = args[0];
  const std::vector<std::string> assignments(args.begin() + 1, args.end());
  for (const std::string& assignment : assignments) {
    if (assignment.find('=') == std::string::npos || assignment.find('\n') != std::string::npos) {
      std::fprintf(stderr, "%s: bad argument: %s\n", command.c_str(), assignment.c_str());
      return kUsage;
    }
  }
  if (forcedFailure(command, job)) {
    std::fprintf(stderr, "%s: failed on purpose: %s\n", command.c_str(), job.c_str());
    return kRefused;
  }
  if (command == "start") {
    return start(job, assignments);
  }
  return command == "stop" ? stop(job) : reload(job);
}

}  // namespace

std::string stateFolder() { return platform::detail::rootedPath("/var/run/upstart"); }

int runCommand(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> recorded{command};
  recorded.insert(recorded.end(), args.begin(), args.end());
  platform::detail::record("upstart", recorded);
  std::error_code ignored;
  fs::create_directories(stateFolder(), ignored);
  const int lock = open((stateFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) {
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  const int status = dispatch(command, args);
  journal(command, args, status);
  if (lock >= 0) {
    close(lock);
  }
  return status;
}

std::vector<Call> calls() {
  std::vector<Call> found;
  for (const std::string& line : readLines(stateFolder() + "/.calls")) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) {
      fields.push_back(unescape(field));
    }
    if (fields.size() < 2) {
      continue;
    }
    found.push_back({fields[0], std::vector<std::string>(fields.begin() + 2, fields.end()), std::atoi(fields[1].c_str())});
  }
  return found;
}

void clearCalls() { std::remove((stateFolder() + "/.calls").c_str()); }

bool isRunning(const std::string& job) {
  struct stat info;
  if (!isJobName(job) || stat(statePath(job).c_str(), &info) != 0) {
    return false;
  }
  // A job with a process runs only while that process lives.
  const pid_t pid = jobPid(job);
  return pid <= 0 || processExists(pid);
}

int jobPid(const std::string& job) {
  if (!isJobName(job)) {
    return 0;
  }
  for (const std::string& line : readLines(statePath(job))) {
    if (line.rfind("pid=", 0) == 0) {
      return std::atoi(line.c_str() + 4);
    }
  }
  return 0;
}

void failNext(const std::string& command, const std::string& job, int times) {
  if (times <= 0 || !isJobName(job)) {
    return;
  }
  std::error_code ignored;
  fs::create_directories(stateFolder(), ignored);
  writeLines(failPath(command, job), {std::to_string(times)});
}

}  // namespace kivo::platform::upstart
