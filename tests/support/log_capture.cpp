/*
 * Registers a sink that appends each log line to a vector of this object, which the search and
 * dump methods then walk.
 */
#include "tests/support/log_capture.h"

#include <iostream>

#include "utils/log.h"

namespace kivozeb::test {

LogCapture::LogCapture() {
  // The sink holds `this`, so the destructor must clear it before the vector goes.
  KIVO::IPS::Utils::setLogSink(
      [this](int priority, const std::string& text) { lines_.push_back({priority, text}); });
}

LogCapture::~LogCapture() { KIVO::IPS::Utils::setLogSink({}); }

bool LogCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

size_t LogCapture::count(const std::string& fragment) const {
  size_t found = 0;
  for (const Line& line : lines_) {
    if (line.text.find(fragment) != std::string::npos) {
      ++found;
    }
  }
  return found;
}

void LogCapture::dump() const {
  for (const Line& line : lines_) {
    std::cerr << "log: " << line.text << "\n";
  }
}

}  // namespace kivozeb::test
