// The job-control programs of the stand-in (see upstart.h): run as
// "start", "stop" or "reload" (by name, e.g. through a link or a script in
// the scratch root), or as "kivoupstart COMMAND JOB [KEY=VALUE]...".
// --help prints the usage on standard output; a command line that is none
// of these forms is refused with the usage on standard error and status 2
// before any job state is touched.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/upstart.h"

namespace {

constexpr int kExitUsage = 2;

void printUsage(FILE* to, const std::string& program) {
  if (program == "start" || program == "stop" || program == "reload") {
    std::fprintf(to, "usage: %s JOB [KEY=VALUE]...\n       %s --help\n", program.c_str(), program.c_str());
  } else {
    std::fprintf(to, "usage: kivoupstart start|stop|reload JOB [KEY=VALUE]...\n       kivoupstart --help\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string command = slash != nullptr ? slash + 1 : argv[0];
  const std::string program = command;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout, program);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  if (command != "start" && command != "stop" && command != "reload") {
    if (args.empty() || (args.front() != "start" && args.front() != "stop" && args.front() != "reload")) {
      if (!args.empty()) {
        std::fprintf(stderr, "kivoupstart: unknown %s: %s\n",
                     !args.front().empty() && args.front()[0] == '-' ? "option" : "command", args.front().c_str());
      }
      printUsage(stderr, program);
      return kExitUsage;
    }
    command = args.front();
    args.erase(args.begin());
  }
  if (args.empty() || (!args.front().empty() && args.front()[0] == '-')) {
    if (args.empty()) {
      std::fprintf(stderr, "%s: missing job\n", command.c_str());
    } else {
      std::fprintf(stderr, "%s: unknown option: %s\n", command.c_str(), args.front().c_str());
    }
    printUsage(stderr, program);
    return kExitUsage;
  }
  return kivo::platform::upstart::runCommand(command, args);
}
