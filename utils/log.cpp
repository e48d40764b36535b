#include "utils/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace KIVO::IPS::Utils {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& sinkSlot() {
  static LogSink sink;
  return sink;
}

// "ruleset/rule_parser.cpp" -> "ruleset/rule_parser"
std::string sourceName(const char* file) {
  std::string name(file != nullptr ? file : "");
  const std::string::size_type slash = name.rfind('/');
  const std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    name.erase(dot);
  }
  return name;
}

// Where to cut the first `size` bytes of `text` so that no UTF-8 character
// is split: before the last character when it does not end within them.
size_t utf8Cut(const char* text, size_t size) {
  size_t start = size;
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      break;
    }
  }
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  return start + length > size ? start : size;
}

}  // namespace

void logWrite(int priority, const char* file, int line, const char* fmt, ...) {
  // Room for the longest message and the marker; formatting stops there.
  char buffer[kMaxLogMessageBytes + sizeof(kLogCutMarker)];
  const char* text = buffer;

  va_list args;
  va_start(args, fmt);
  const int length = std::vsnprintf(buffer, kMaxLogMessageBytes + 1, fmt, args);
  va_end(args);
  if (length < 0) {
    text = fmt;
  } else if (static_cast<size_t>(length) > kMaxLogMessageBytes) {
    std::memcpy(buffer + utf8Cut(buffer, kMaxLogMessageBytes), kLogCutMarker, sizeof(kLogCutMarker));
  }

  const std::string source = sourceName(file);
  syslog(priority, "%s:%d %s", source.c_str(), line, text);

  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sinkSlot()) {
    sinkSlot()(priority, source + ":" + std::to_string(line) + " " + text);
  }
}

void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace KIVO::IPS::Utils
