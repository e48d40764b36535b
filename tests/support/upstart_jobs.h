#ifndef KIVOZEB_TESTS_SUPPORT_UPSTART_JOBS_H
#define KIVOZEB_TESTS_SUPPORT_UPSTART_JOBS_H

#include <string>

#include "tests/support/scratch_root.h"

namespace kivozeb::test {

/// The job-control stand-in program (kivoupstart) of this build.
std::string upstartProgram();

/// The engine's command-socket stand-in program of this build.
std::string engineStandInProgram();

/// Installs "/sbin/start", "/sbin/stop" and "/sbin/reload" in the scratch
/// root as the job-control stand-in (platform/upstart.h): job state in the
/// root's "/var/run/upstart", each run also in the root's program log. The
/// engine job "kivosuricata" is defined to run engineStandInProgram(): its
/// command socket answers the rule statistics of the generated
/// configuration, as an engine that loaded every listed rule, and refuses
/// every other command.
void installUpstart(const ScratchRoot& root);

}  // namespace kivozeb::test

#endif
