#ifndef KIVO_PLATFORM_PLATFORM_TESTING_H
#define KIVO_PLATFORM_PLATFORM_TESTING_H

// Test control of the platform stand-ins: what they were asked, and forced
// failures. Not part of any router library; production code never includes
// this header.

#include <cstddef>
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

/// Calls are kept in this process only while a test asks for them: from
/// clearRecordedCalls() (which forgets what was kept and starts a fresh
/// record) to stopRecording(). Nothing is kept otherwise, so a program that
/// makes many calls does not grow. The record is bounded: beyond
/// recordLimit() calls the oldest are dropped (droppedCalls() counts them).
///
/// When the environment variable KIVOZEB_PLATFORM_LOG names a file, each
/// call is also appended to it as one line, whether or not calls are kept
/// in the process: the function, then the arguments, separated by tabs (so
/// calls of child processes are seen too); a tab, line end or backslash
/// inside a field is written as "\t", "\n" or "\\".
std::vector<Call> recordedCalls();
std::vector<Call> recordedCalls(const std::string& function);
void clearRecordedCalls();
void stopRecording();
bool isRecording();

/// The most calls kept at once (10000 unless set); setting it drops the
/// oldest calls beyond it.
inline constexpr size_t kDefaultRecordLimit = 10000;
size_t recordLimit();
void setRecordLimit(size_t limit);
/// Calls dropped from the record since the last clearRecordedCalls().
size_t droppedCalls();

/// The next `times` calls of `function` (its exact name, e.g.
/// "KLIBCFileSetKeys") fail without doing anything: they return the
/// function's failure value and set the last error to KLIBC_ERR_FORCED.
void failCall(const std::string& function, int times = 1);
/// Forgets every pending forced failure.
void resetFailures();

}  // namespace kivo::platform::testing

#endif
