#ifndef KIVO_PLATFORM_UPSTART_H
#define KIVO_PLATFORM_UPSTART_H

// Stand-in for the router's job control: the programs "/sbin/start",
// "/sbin/stop" and "/sbin/reload" (the program kivoupstart, run under one
// of those names or with the command as its first argument), and the state
// that KLIBServicectlIsJobRunning (platform/klibc.h) reads.
//
// Decisions this stand-in makes where the router's job control is closed:
// - A job runs while its state file "<KIVOZEB_ROOT>/var/run/upstart/<job>"
//   exists and, when a process was started for it, while that process
//   lives (a process that exited or was killed ends its job). The file
//   holds the KEY=VALUE arguments the job was started with (e.g.
//   "MODE=ips"), one a line, and, when a process was started, its identity:
//   "pid=<n>" and "started=<t>", its start time (field 22 of
//   /proc/<n>/stat). The job's process is the one with both: a pid that
//   another process has taken since (or a state without a readable start
//   time) names no process of the job, which has then ended. The stand-in
//   never signals a process it did not start.
// - A job may have a definition "<KIVOZEB_ROOT>/etc/init/<job>.exec": its
//   program and arguments, one a line (no shell). "start" then runs it in a
//   session of its own, with the KEY=VALUE arguments added to its
//   environment and its output appended to "<state folder>/<job>.log"
//   (a program that cannot be run fails the start, exit status 1);
//   "stop" sends SIGTERM to its process group and waits for it (SIGKILL
//   after 5 seconds); "reload" sends it SIGHUP. Without a definition a job
//   is only its state file.
// - Exit statuses: 0 done; 1 "start" of a running job ("Job is already
//   running"), "stop" or "reload" of a job that does not run ("Unknown
//   instance"; the state of a job whose process is gone is removed), a definition that cannot be started, or a forced failure;
//   2 a bad command line or job name (names are [A-Za-z0-9_.-], not
//   beginning with ".").
// - Every call is journaled in "<state folder>/.calls" with its exit status
//   (read with calls()), and recorded as "upstart" (the command, the job and
//   the arguments) with the platform recorder (see
//   platform/platform_testing.h), which reaches $KIVOZEB_PLATFORM_LOG.
// - failNext() makes the next calls of one command for one job exit 1
//   without changing anything; the count is kept in the state folder, so it
//   holds across processes.
// - Commands are serialised by a lock on "<state folder>/.lock".

#include <string>
#include <vector>

namespace kivo::platform::upstart {

/// "<KIVOZEB_ROOT>/var/run/upstart".
std::string stateFolder();

/// Runs one command ("start", "stop" or "reload") with its arguments (the
/// job name, then KEY=VALUE arguments) as the programs do, messages on
/// standard error. The exit status.
int runCommand(const std::string& command, const std::vector<std::string>& args);

/// One journaled call.
struct Call {
  std::string command;
  std::vector<std::string> args;  // the job, then its KEY=VALUE arguments
  int status;
};

/// The journal, oldest first.
std::vector<Call> calls();
/// Empties the journal.
void clearCalls();

/// True while the job's state file exists and its process (if any) lives.
bool isRunning(const std::string& job);
/// The process started for the job while it runs, 0 when none.
int jobPid(const std::string& job);

/// The next `times` calls of `command` for `job` exit 1 without doing
/// anything.
void failNext(const std::string& command, const std::string& job, int times = 1);

}  // namespace kivo::platform::upstart

#endif
