#include "platform/upstart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// A process as the job control knows it: its pid and when it started
// (field 22 of /proc/<pid>/stat, clock ticks since boot). Once a job's
// process has ended its pid can be given to any other process: only both
// together name the job's own.
struct Identity {
  int pid;
  unsigned long long started;
};

// The state letter and start time of `pid` from /proc/<pid>/stat; false
// when there is no such process or the line cannot be read.
bool readStat(pid_t pid, char& state, unsigned long long& started) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (pid <= 0 || !std::getline(stat, text)) {
    return false;
  }
  // The name (second field) is in parentheses and may hold anything: the
  // fields are counted after its last ")". The state is field 3.
  const std::string::size_type close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return false;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) {
      return false;
    }
    if (number == 3) {
      state = field[0];
    }
  }
  if (field.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  started = std::strtoull(field.c_str(), nullptr, 10);
  return errno == 0;
}

bool startTimeOf(pid_t pid, unsigned long long& started) {
  char state = 0;
  return readStat(pid, state, started);
}

// True while the process of `identity` runs: its pid names a process that
// started at the recorded time and has not exited. A process that exited
// but was not reaped (its parent may be a process 1 that does not reap, as
// in some containers) counts as gone.
bool isAlive(const Identity& identity) {
  char state = 0;
  unsigned long long started = 0;
  return readStat(identity.pid, state, started) && started == identity.started && state != 'Z';
}

// The process recorded in the job's state: false when the state names none
// ("pid=" absent). A pid without a readable start time gives an identity
// that no process has.
bool recordedProcess(const std::string& job, Identity& identity) {
  bool hasPid = false;
  bool hasStart = false;
  identity = {0, 0};
  for (const std::string& line : readLines(statePath(job))) {
    const bool pidLine = line.rfind("pid=", 0) == 0;
    const bool startLine = line.rfind("started=", 0) == 0;
    if (!pidLine && !startLine) {
      continue;
    }
    const std::string value = line.substr(line.find('=') + 1);
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    const bool valid = !value.empty() && std::isdigit(static_cast<unsigned char>(value[0])) && *end == '\0' &&
                       errno == 0;
    if (pidLine) {
      hasPid = true;
      identity.pid = valid && number <= 0x7fffffffULL ? static_cast<int>(number) : 0;
    } else if (valid) {
      hasStart = true;
      identity.started = number;
    }
  }
  if (hasPid && !hasStart) {
    identity.pid = 0;  // names no process
  }
  return hasPid;
}

// Sends `signal` to the process of `identity` (and, with `group`, to the
// process group it leads) only while that process is the one started: a
// pid taken over by another process is never signalled. Where the kernel
// has pid file descriptors, the process's signal goes through one opened
// before the check, so it reaches the process checked even if that process
// ends and its pid is taken in between.
void signalOwn(const Identity& identity, int signal, bool group) {
  if (identity.pid <= 0) {
    return;
  }
  int pidFd = -1;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  pidFd = static_cast<int>(syscall(SYS_pidfd_open, identity.pid, 0));
#endif
  if (isAlive(identity)) {
    // The group first: while its leader lives, no other group bears its
    // number. The process itself too, in case it has not made its group
    // yet.
    if (group) {
      kill(-identity.pid, signal);
    }
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    if (pidFd >= 0) {
      syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0);
    } else {
      kill(identity.pid, signal);
    }
#else
    kill(identity.pid, signal);
#endif
  }
  if (pidFd >= 0) {
    close(pidFd);
  }
}

// Starts the job's definition in a session of its own; its identity, or
// a pid of -1.
Identity spawnDefinition(const std::string& job, const std::vector<std::string>& definition,
                         const std::vector<std::string>& environment) {
  const Identity none{-1, 0};
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return none;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return none;
  }
  if (middle == 0) {
    // A second fork detaches the job: it is nobody's child here and
    // outlives this program. It leads a session (and process group) of its
    // own, so that stop reaches its children too.
    const pid_t job_pid = fork();
    if (job_pid != 0) {
      // The job is this process's child until this process exits: its pid
      // cannot be taken by another process yet, so its start time read
      // here is the job's own.
      Identity sent{job_pid > 0 ? static_cast<int>(job_pid) : -1, 0};
      if (job_pid > 0 && !startTimeOf(job_pid, sent.started)) {
        sent.pid = -1;
      }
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
  Identity identity = none;
  if (read(pipeFds[0], &identity, sizeof identity) != static_cast<ssize_t>(sizeof identity)) {
    identity = none;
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
    return none;
  }
  return identity;
}

void terminate(const Identity& identity) {
  if (!isAlive(identity)) {
    return;
  }
  signalOwn(identity, SIGTERM, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (isAlive(identity) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  signalOwn(identity, SIGKILL, true);
}

// The job's own process: its identity when the state records one that
// still runs, else a pid of 0.
Identity ownProcess(const std::string& job) {
  Identity identity{0, 0};
  if (!recordedProcess(job, identity) || !isAlive(identity)) {
    identity = {0, 0};
  }
  return identity;
}

int start(const std::string& job, const std::vector<std::string>& assignments) {
  if (isRunning(job)) {
    std::fprintf(stderr, "start: Job is already running: %s\n", job.c_str());
    return kRefused;
  }
  std::vector<std::string> state = assignments;
  Identity spawned{0, 0};
  const std::string definitionPath =
      platform::detail::rootedPath("/etc/init/" + job + ".exec");
  if (fs::exists(definitionPath)) {
    const std::vector<std::string> definition = readLines(definitionPath);
    spawned = definition.empty() ? Identity{-1, 0} : spawnDefinition(job, definition, assignments);
    if (spawned.pid <= 0) {
      std::fprintf(stderr, "start: Job failed to start: %s\n", job.c_str());
      return kRefused;
    }
    state.push_back("pid=" + std::to_string(spawned.pid));
    state.push_back("started=" + std::to_string(spawned.started));
  }
  if (!writeLines(statePath(job), state)) {
    std::fprintf(stderr, "start: cannot record the state of %s\n", job.c_str());
    terminate(spawned);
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
  terminate(ownProcess(job));
  std::remove(statePath(job).c_str());
  std::printf("%s stop/waiting\n", job.c_str());
  return kDone;
}

int reload(const std::string& job) {
  if (!isRunning(job)) {
    std::fprintf(stderr, "reload: Unknown instance: %s\n", job.c_str());
    return kRefused;
  }
  signalOwn(ownProcess(job), SIGHUP, false);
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
  // A job with a process runs only while that very process lives.
  Identity identity{0, 0};
  return !recordedProcess(job, identity) || isAlive(identity);
}

int jobPid(const std::string& job) { return isJobName(job) ? ownProcess(job).pid : 0; }

void failNext(const std::string& command, const std::string& job, int times) {
  if (times <= 0 || !isJobName(job)) {
    return;
  }
  std::error_code ignored;
  fs::create_directories(stateFolder(), ignored);
  writeLines(failPath(command, job), {std::to_string(times)});
}

}  // namespace kivo::platform::upstart
