#ifndef KIVOZEB_TESTS_SUPPORT_LOG_CAPTURE_H
#define KIVOZEB_TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace kivozeb::test {

/// Collects every log line written while it lives.
class LogCapture {
 public:
  struct Line {
    int priority;
    std::string text;  // "source:line message"
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Line>& lines() const { return lines_; }
  /// True when some line contains `fragment`.
  bool contains(const std::string& fragment) const;
  /// Number of lines that contain `fragment`.
  size_t count(const std::string& fragment) const;
  /// Writes every line to standard error, each after "log: ", so that a
  /// failing test shows what was logged.
  void dump() const;

 private:
  std::vector<Line> lines_;
};

}  // namespace kivozeb::test

#endif
