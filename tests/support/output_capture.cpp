/*
 * Points a descriptor at a temporary file with dup2() and keeps a duplicate of the old target,
 * which the destructor puts back before deleting the file.
 */
#include "tests/support/output_capture.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kivozeb::test {

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  // Text still buffered by stdio belongs before the capture, so it goes out to the old target
  // first.
  std::fflush(nullptr);
  char name[] = "/tmp/kivozeb-output-XXXXXX";
  const int file = mkstemp(name);
  if (file < 0) {
    return;
  }
  path_ = name;
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

OutputCapture::~OutputCapture() {
  std::fflush(nullptr);
  if (saved_ >= 0) {
    dup2(saved_, fd_);
    close(saved_);
  }
  if (!path_.empty()) {
    std::remove(path_.c_str());
  }
}

std::string OutputCapture::text() const {
  if (path_.empty()) {
    return "<output not captured>";
  }
  std::fflush(nullptr);
  std::ifstream in(path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kivozeb::test
