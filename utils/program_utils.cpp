#include "utils/program_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "utils/log.h"
#include "utils/paths.h"

extern char** environ;

namespace KIVO::IPS::Utils {
namespace {

// The longest piece of a printed line logged as one line: a program that
// never ends a line still costs bounded memory.
constexpr size_t kLoggedLineBytes = 4096;

// Lines printed by a program, each logged at debug level after its name.
class LineLogger {
 public:
  explicit LineLogger(std::string name) : name_(std::move(name)) {}
  void add(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        flush();
        continue;
      }
      pending_ += data[i];
      if (pending_.size() >= kLoggedLineBytes) {
        flush();
      }
    }
  }
  void finish() {
    if (!pending_.empty()) {
      flush();
    }
  }

 private:
  void flush() {
    KIVO_LOG_DEBUG("%s: %s", name_.c_str(), pending_.c_str());
    pending_.clear();
  }
  std::string name_;
  std::string pending_;
};

// Runs `path` with `args`, no shell, and waits for it. Its standard input
// is `input` (through a socket, written while the program runs, so neither
// side waits on a full buffer; a program that stops reading early gets no
// more of it), or empty without. With `output`, its standard output is collected there (the first
// `limit` bytes; the rest is read and dropped so that the program never
// waits on a full pipe) and its standard error is logged; without, both are
// logged, through one pipe, so in the order printed. Returns the exit
// status; below 0 when it did not start or did not exit normally.
int runProgram(const std::string& path, const std::vector<std::string>& args, std::string* output, size_t limit,
               const std::string* input = nullptr) {
  LineLogger logged(path.substr(path.rfind('/') + 1));
  int errFds[2];
  int outFds[2] = {-1, -1};
  int inFds[2] = {-1, -1};
  if (pipe2(errFds, O_CLOEXEC) != 0) {
    KIVO_LOG_ERR("Failed to run %s: no pipe", path.c_str());
    return -1;
  }
  if ((output != nullptr && pipe2(outFds, O_CLOEXEC) != 0) ||
      (input != nullptr && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inFds) != 0)) {
    for (const int fd : {errFds[0], errFds[1], outFds[0], outFds[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    KIVO_LOG_ERR("Failed to run %s: no pipe", path.c_str());
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, inFds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, output != nullptr ? outFds[1] : errFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(errFds[1]);
  for (const int fd : {outFds[1], inFds[0]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  if (spawned != 0) {
    for (const int fd : {errFds[0], outFds[0], inFds[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    KIVO_LOG_ERR("Failed to run %s: %s", path.c_str(), std::strerror(spawned));
    return -1;
  }
  // The readers first, then the writer of the input (a negative
  // descriptor is left out by poll).
  pollfd fds[3] = {{errFds[0], POLLIN, 0}, {outFds[0], POLLIN, 0}, {inFds[1], POLLOUT, 0}};
  const nfds_t count = output != nullptr ? 2 : 1;
  size_t written = 0;
  if (input != nullptr && input->empty()) {
    close(fds[2].fd);
    fds[2].fd = -1;
  }
  char buffer[4096];
  for (size_t open = count + (fds[2].fd >= 0 ? 1 : 0); open > 0;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = send(fds[2].fd, input->data() + written, input->size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      if ((n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) || written == input->size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
        --open;
      }
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else if (i == 0) {
        logged.add(buffer, static_cast<size_t>(n));
      } else if (output->size() < limit) {
        output->append(buffer, std::min(static_cast<size_t>(n), limit - output->size()));
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  logged.finish();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runSystemProgram(const char* program, const std::vector<std::string>& args) {
  return runProgram(resolvePath(program), args, nullptr, 0);
}

int readSystemProgramOutput(const char* program, const std::vector<std::string>& args, std::string& output,
                            size_t limit) {
  output.clear();
  return runProgram(resolvePath(program), args, &output, limit);
}

int runSystemProgramWithInput(const char* program, const std::vector<std::string>& args, const std::string& input) {
  return runProgram(resolvePath(program), args, nullptr, 0, &input);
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
