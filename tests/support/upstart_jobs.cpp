#include "tests/support/upstart_jobs.h"

namespace kivozeb::test {

std::string upstartProgram() { return KIVOZEB_UPSTART_PROGRAM; }

void installUpstart(const ScratchRoot& root) {
  for (const char* command : {"start", "stop", "reload"}) {
    root.installProgram(std::string("/sbin/") + command,
                        "exec '" + upstartProgram() + "' " + command + " \"$@\"");
  }
}

}  // namespace kivozeb::test
