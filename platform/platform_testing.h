#ifndef KIVO_PLATFORM_PLATFORM_TESTING_H
#define KIVO_PLATFORM_PLATFORM_TESTING_H

// Test control of the platform stand-ins: what they were asked, and forced
// failures. Not part of any router library; production code never includes
// this header.

#include <string>
#include <vector>

namespace kivo::platform::testing {

/// One recorded call: the function's name and its text arguments (program
/// and arguments for the exec calls, tag and folders for notifications, job
/// name for job queries, path for locks, ...).
struct Call {
  std::string function;
  std::vector<std::string> args;
};

/// Calls recorded in this process since the last clearRecordedCalls(), in
/// order. When the environment variable KIVOZEB_PLATFORM_LOG names a file,
/// each call is also appended to it as one line: the function, then the
/// arguments, separated by tabs (so calls of child processes are seen too);
/// a tab, line end or backslash inside a field is written as "\t", "\n" or
/// "\\".
std::vector<Call> recordedCalls();
std::vector<Call> recordedCalls(const std::string& function);
void clearRecordedCalls();

/// The next `times` calls of `function` (its exact name, e.g.
/// "KLIBCFileSetKeys") fail without doing anything: they return the
/// function's failure value and set the last error to KLIBC_ERR_FORCED.
void failCall(const std::string& function, int times = 1);
/// Forgets every pending forced failure.
void resetFailures();

}  // namespace kivo::platform::testing

#endif
