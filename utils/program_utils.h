#ifndef KIVOZEB_UTILS_PROGRAM_UTILS_H
#define KIVOZEB_UTILS_PROGRAM_UTILS_H

#include <string>
#include <vector>

namespace KIVO::IPS::Utils {

/// Runs the system program at the fixed path `program` (resolved with
/// resolvePath()) with the first four of `args` and waits for it. Returns
/// its exit status; below 0 when it did not start or did not exit normally.
int runSystemProgram(const char* program, const std::vector<std::string>& args);

}  // namespace KIVO::IPS::Utils

#endif
