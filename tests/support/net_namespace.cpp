/*
 * Starts child processes for tests, either a program whose output is collected or a forked copy of
 * the test that has joined a network namespace. The namespace methods build an `ip` command line
 * and hand it to runCommand(), while runInside() forks, since entering a namespace in the test
 * process itself would move its calling thread off the host network. Both paths share one pattern:
 * the child writes to a pipe, the parent closes its own write end, reads to end of file, and only
 * then waits for the exit status.
 */
#include "tests/support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace kivozeb::test {
namespace {

// Numbers the objects of one process, so that together with the process id their names differ:
// process 4242 makes kvz-4242-0, then kvz-4242-1.
std::atomic<int> gNamespaceCount{0};

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return;
    }
    // A pipe may take only part of the text, so the next write starts after what went through.
    done += static_cast<size_t>(put);
  }
}

// In the child: joins the namespace and, when asked, mounts its sysfs.
// An error text, "" on success.
std::string enter(const std::string& name, const std::string& sysfsFolder) {
  const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "cannot open the namespace: " + std::string(std::strerror(errno));
  }
  const int joined = setns(fd, CLONE_NEWNET);
  close(fd);
  if (joined != 0) {
    return "setns failed: " + std::string(std::strerror(errno));
  }
  if (sysfsFolder.empty()) {
    return "";
  }
  // Without the recursive private remount, the sysfs mount below could propagate back to the
  // machine's own mount tree.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make a mount namespace: " + std::string(std::strerror(errno));
  }
  std::error_code ignored;
  std::filesystem::create_directories(sysfsFolder, ignored);
  // Sysfs shows the network devices of the namespace its mounter is in, so setns() has to come
  // first.
  if (mount("sysfs", sysfsFolder.c_str(), "sysfs", 0, nullptr) != 0) {
    return "cannot mount sysfs: " + std::string(std::strerror(errno));
  }
  return "";
}

}  // namespace

int runCommand(const std::vector<std::string>& args, std::string* output) {
  if (args.empty()) {
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies that dup2 makes
  // on 1 and 2 stay open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, readAll() would never see end of file.
  close(pipeFds[1]);
  // Reading comes before waiting because a program that prints more than the pipe holds blocks
  // until someone reads, and would never exit.
  const std::string text = spawned == 0 ? readAll(pipeFds[0]) : "";
  close(pipeFds[0]);
  if (output != nullptr) {
    *output = text;
  }
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NetNamespace::NetNamespace()
    : name_("kvz-" + std::to_string(getpid()) + "-" + std::to_string(gNamespaceCount++)) {
  if (geteuid() != 0) {
    why_ = "network namespaces need root; skipped";
    return;
  }
  std::string output;
  if (runCommand({"ip", "netns", "add", name_}, &output) != 0) {
    why_ = "the machine refuses network namespaces (ip netns add: " + output + "); skipped";
    return;
  }
  usable_ = true;
}

NetNamespace::~NetNamespace() {
  if (usable_) {
    runCommand({"ip", "netns", "del", name_});
  }
}

int NetNamespace::ip(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> full{"ip", "-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return runCommand(full, output);
}

int NetNamespace::exec(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), args.begin(), args.end());
  return runCommand(full, output);
}

void NetNamespace::mustIp(const std::vector<std::string>& args) const {
  std::string output;
  if (ip(args, &output) != 0) {
    std::string command = "ip -n " + name_;
    for (const std::string& arg : args) {
      command += " " + arg;
    }
    throw std::runtime_error(command + " failed: " + output);
  }
}

std::string NetNamespace::runInside(const std::function<std::string()>& body, const std::string& sysfsFolder) const {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    close(pipeFds[0]);
    int status = 0;
    std::string result;
    try {
      const std::string error = enter(name_, sysfsFolder);
      if (error.empty()) {
        result = body();
      } else {
        result = error;
        // A nonzero status makes the parent throw with the piped text in its message; 2 stands for
        // a failed entry, 3 for an exception.
        status = 2;
      }
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
      status = 3;
    } catch (...) {
      result = "unknown exception";
      status = 3;
    }
    writeAll(pipeFds[1], result);
    close(pipeFds[1]);
    // _exit() skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(status);
  }
  close(pipeFds[1]);
  const std::string result = readAll(pipeFds[0]);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("inside namespace " + name_ + ": " + (result.empty() ? "child died" : result));
  }
  return result;
}

}  // namespace kivozeb::test
