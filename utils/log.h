#ifndef KIVOZEB_UTILS_LOG_H
#define KIVOZEB_UTILS_LOG_H

#include <syslog.h>

#include <cstddef>
#include <functional>
#include <string>

namespace KIVO::IPS::Utils {

/// Longest message of one log line, in bytes (the prefix not counted).
inline constexpr size_t kMaxLogMessageBytes = 8192;
/// What ends a message that was cut to kMaxLogMessageBytes.
inline constexpr char kLogCutMarker[] = " [...cut]";

/// Writes one syslog line at `priority` (LOG_ERR, LOG_WARNING, LOG_INFO,
/// LOG_DEBUG), prefixed "%s:%d " with the source path (without its
/// extension, e.g. "ruleset/rule_parser") and the line number. A message
/// longer than kMaxLogMessageBytes (a request or a file quoted whole) is cut
/// before a UTF-8 character that would cross that length, and ends with
/// kLogCutMarker; it is never formatted in full.
void logWrite(int priority, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

/// Receives every line written by logWrite (already prefixed), besides
/// syslog. Tests install one to see what was logged; pass an empty function
/// to remove it.
using LogSink = std::function<void(int priority, const std::string& text)>;
void setLogSink(LogSink sink);

}  // namespace KIVO::IPS::Utils

#define KIVO_LOG(priority, ...) ::KIVO::IPS::Utils::logWrite((priority), __FILE__, __LINE__, __VA_ARGS__)
#define KIVO_LOG_ERR(...) KIVO_LOG(LOG_ERR, __VA_ARGS__)
#define KIVO_LOG_WARN(...) KIVO_LOG(LOG_WARNING, __VA_ARGS__)
#define KIVO_LOG_INFO(...) KIVO_LOG(LOG_INFO, __VA_ARGS__)
#define KIVO_LOG_DEBUG(...) KIVO_LOG(LOG_DEBUG, __VA_ARGS__)

#endif
