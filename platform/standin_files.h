#ifndef KIVO_PLATFORM_STANDIN_FILES_H
#define KIVO_PLATFORM_STANDIN_FILES_H

// Internal helpers of the stand-ins that keep their state in files: where
// those files are, and reading them. Not part of any router library.

#include <string>
#include <vector>

namespace kivo::platform::detail {

/// The folder under which the stand-ins of the router's own libraries read
/// their state (WAN port names, PPPoE connections, USB modems), before the
/// root prefix.
inline constexpr char kStandInStateDir[] = "/var/run/kivo-platform";

/// `path` prefixed with the value of KIVOZEB_ROOT (read at each call), the
/// same rule the package applies to its own fixed paths; unset or empty:
/// `path` as it stands.
std::string rootedPath(const std::string& path);

/// The whole content of the file at `path` (used as given); false when it
/// cannot be opened or read.
bool readTextFile(const std::string& path, std::string& text);

/// The entry names of the folder at `path`, sorted, without "." and "..";
/// false when it cannot be opened (also when it is absent).
bool listFolder(const std::string& path, std::vector<std::string>& names);

/// `text` with each tab, line end and backslash written as a backslash
/// followed by "t", "n" or a backslash, so that it stands as one field of
/// a tab-separated, one-entry-per-line log.
std::string escapeField(const std::string& text);

/// Runs `args` (program path first) with an argument vector and waits, its
/// standard output and error thrown away. The exit status; -1 when it did
/// not start or did not exit normally. Not recorded.
int runQuietly(const std::vector<std::string>& args);

}  // namespace kivo::platform::detail

#endif
