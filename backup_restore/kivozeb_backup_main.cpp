// kivozeb-backup: takes a backup of the package's settings, policies and
// devices, or restores one.
//
//   kivozeb-backup [--log-stderr] backup          prints the new archive's path
//   kivozeb-backup [--log-stderr] restore PATH    restores the archive, prints "restored PATH"
//   kivozeb-backup --help                         prints the usage
//
// Exit status: 0 done (or --help), 1 failed (the reason on standard error,
// after "kivozeb-backup: error: "), 2 bad command line (the usage on
// standard error). Programs run on the way (the job control, the
// firewall) write to standard error, so standard output holds only the
// answer; tar's listing and the library's log lines go to the system log
// (and, with --log-stderr, to standard error too; without it, a failure is
// preceded by the run's error-level log lines).

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "backup_restore/backup_restore_manager.h"
#include "utils/ips_exception.h"
#include "utils/log.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: kivozeb-backup [--log-stderr] backup\n"
    "       kivozeb-backup [--log-stderr] restore PATH\n"
    "       kivozeb-backup --help\n";

const char kHelp[] =
    "\n"
    "backup          writes a new archive of the package's settings, policies and\n"
    "                devices into the shared temporary folder and prints its path\n"
    "restore PATH    restores the archive at PATH and prints \"restored PATH\"\n"
    "--log-stderr    writes the log lines (always sent to the system log) to\n"
    "                standard error too; without it, a failure is preceded by\n"
    "                the run's error lines\n"
    "--help, -h      prints this text\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason on standard error), 2 bad command line.\n";

struct Command {
  bool help = false;
  bool logToStderr = false;
  std::string verb;        // "backup" or "restore"
  std::string archive;     // the archive of a restore
};

// Reads the command line; false when it is not one of the usage's forms.
bool parseArguments(int argc, char** argv, Command* command) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      command->help = true;
    } else if (argument == "--log-stderr") {
      command->logToStderr = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      std::fprintf(stderr, "kivozeb-backup: unknown option: %s\n", argument.c_str());
      return false;
    } else {
      words.push_back(argument);
    }
  }
  if (command->help) {
    return true;
  }
  if (words.size() == 1 && words[0] == "backup") {
    command->verb = words[0];
    return true;
  }
  if (words.size() == 2 && words[0] == "restore") {
    command->verb = words[0];
    command->archive = words[1];
    return true;
  }
  if (words.empty()) {
    std::fprintf(stderr, "kivozeb-backup: missing command\n");
  } else if (words[0] == "restore" && words.size() == 1) {
    std::fprintf(stderr, "kivozeb-backup: restore needs the archive's path\n");
  } else if (words[0] == "backup" || words[0] == "restore") {
    std::fprintf(stderr, "kivozeb-backup: unexpected argument: %s\n", words.back().c_str());
  } else {
    std::fprintf(stderr, "kivozeb-backup: unknown command: %s\n", words[0].c_str());
  }
  return false;
}

// The archive of a restore must open before anything else is tried; when
// it does not, the error names it with the system's reason.
std::string unopenableArchive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  const int error = errno;
  const char* what =
      error == ENOENT || error == ENOTDIR ? "Restore file is not exist" : "Backup file cannot be opened";
  return std::string(what) + ": " + path + ": " + std::strerror(error);
}

// The error-level log lines of this run, shown after a failure: they carry
// the files and the system's reasons that the error's text leaves out.
std::vector<std::string>& errorLines() {
  static std::vector<std::string> lines;
  return lines;
}

int fail(FILE* answer, const std::string& reason) {
  std::fflush(stdout);
  for (const std::string& line : errorLines()) {
    std::fprintf(stderr, "kivozeb-backup: %s\n", line.c_str());
  }
  std::fprintf(stderr, "kivozeb-backup: error: %s\n", reason.c_str());
  if (answer != nullptr) {
    std::fclose(answer);
  }
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  if (!parseArguments(argc, argv, &command)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (command.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? kExitDone : kExitFailed;
  }
  if (command.logToStderr) {
    ::openlog("kivozeb-backup", LOG_PERROR, LOG_USER);
  } else {
    KIVO::IPS::Utils::setLogSink([](int priority, const std::string& text) {
      if (priority <= LOG_ERR) {
        errorLines().push_back(text);
      }
    });
  }
  if (command.verb == "restore") {
    const std::string refusal = unopenableArchive(command.archive);
    if (!refusal.empty()) {
      return fail(nullptr, refusal);
    }
  }
  // The answer goes to the original standard output; everything else,
  // children included, to standard error.
  std::fflush(stdout);
  const int answerFd = dup(STDOUT_FILENO);
  if (answerFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("kivozeb-backup");
    return kExitFailed;
  }
  FILE* answer = fdopen(answerFd, "w");
  if (answer == nullptr) {
    std::perror("kivozeb-backup");
    return kExitFailed;
  }
  try {
    KIVO::IPS::Backup::BackupRestoreManager manager;
    if (command.verb == "backup") {
      const std::string path = manager.Backup();
      std::fprintf(answer, "%s\n", path.c_str());
    } else {
      manager.Restore(command.archive);
      std::fprintf(answer, "restored %s\n", command.archive.c_str());
    }
  } catch (const KIVO::IPS::IPSParamException& e) {
    // A refused restore is the archive's fault: name it.
    return fail(answer, command.verb == "restore" ? std::string(e.what()) + ": " + command.archive : e.what());
  } catch (const std::exception& e) {
    return fail(answer, e.what());
  }
  std::fflush(stdout);
  return std::fclose(answer) == 0 ? kExitDone : kExitFailed;
}
