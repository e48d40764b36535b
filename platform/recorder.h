#ifndef KIVO_PLATFORM_RECORDER_H
#define KIVO_PLATFORM_RECORDER_H

// Internal hooks shared by the platform stand-ins: each stand-in call reports
// itself here and asks whether a test forced it to fail. Tests read and steer
// this state through platform/platform_testing.h. Safe to call from several
// threads.

#include <string>
#include <vector>

namespace kivo::platform::detail {

/// Records one call of `function` with its text arguments: kept in-process
/// while a test records (bounded), and appended to $KIVOZEB_PLATFORM_LOG
/// when that names a file.
void record(const char* function, std::vector<std::string> args);

/// True when a forced failure is pending for `function`; consumes one.
bool shouldFail(const char* function);

}  // namespace kivo::platform::detail

#endif
