#ifndef KIVOZEB_TESTS_SUPPORT_OUTPUT_CAPTURE_H
#define KIVOZEB_TESTS_SUPPORT_OUTPUT_CAPTURE_H

#include <unistd.h>

#include <string>

namespace kivozeb::test {

/// Sends one of this process's output descriptors (standard error unless
/// told, or standard output) to a temporary file while it lives, so that
/// what child processes and C libraries write there is caught too; text()
/// tells what was written so far.
class OutputCapture {
 public:
  explicit OutputCapture(int fd = STDERR_FILENO);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  /// Everything written to the descriptor since the capture began.
  std::string text() const;

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

}  // namespace kivozeb::test

#endif
