#include "utils/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

// "utils/rule_parser.cpp" -> "utils/rule_parser"
std::string sourceName(const char* file) {
  std::string name(file != nullptr ? file : "");
  const std::string::size_type slash = name.rfind('/');
  const std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    name.erase(dot);
  }
  return name;
}

}  // namespace

void logWrite(int priority, const char* file, int line, const char* fmt, ...) {
  char stackBuffer[1024];
  std::vector<char> heapBuffer;
  char* text = stackBuffer;

  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(stackBuffer, sizeof(stackBuffer), fmt, args);
  va_end(args);
  if (length >= static_cast<int>(sizeof(stackBuffer))) {
    heapBuffer.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(heapBuffer.data(), heapBuffer.size(), fmt, copy);
    text = heapBuffer.data();
  } else if (length < 0) {
    text = const_cast<char*>(fmt);
  }
  va_end(copy);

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
