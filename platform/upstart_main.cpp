// The job-control programs of the stand-in (see upstart.h): run as
// "start", "stop" or "reload" (by name, e.g. through a link or a script in
// the scratch root), or as "kivoupstart COMMAND JOB [KEY=VALUE]...".

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/upstart.h"

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string command = slash != nullptr ? slash + 1 : argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  if (command != "start" && command != "stop" && command != "reload") {
    if (args.empty()) {
      std::fprintf(stderr, "usage: %s start|stop|reload JOB [KEY=VALUE]...\n", argv[0]);
      return 2;
    }
    command = args.front();
    args.erase(args.begin());
  }
  return kivo::platform::upstart::runCommand(command, args);
}
