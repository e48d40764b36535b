#include "tests/support/upstart_jobs.h"

namespace kivozeb::test {

std::string upstartProgram() { return KIVOZEB_UPSTART_PROGRAM; }

std::string engineStandInProgram() { return KIVOZEB_ENGINE_STANDIN_PROGRAM; }

void installUpstart(const ScratchRoot& root) {
  for (const char* command : {"start", "stop", "reload"}) {
    root.installProgram(std::string("/sbin/") + command,
                        "exec '" + upstartProgram() + "' " + command + " \"$@\"");
  }
  // An engine job that answers its command socket as a start expects; a
  // test replaces it by writing a definition of its own.
  root.writeFile("/etc/init/kivosuricata.exec", engineStandInProgram() + "\n");
}

}  // namespace kivozeb::test
