#include "ruleset/bounded_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace KIVO::IPS::Utils {

BoundedLines::BoundedLines(size_t longest, bool dropCr, Visit visit)
    : longest_(longest), dropCr_(dropCr), visit_(std::move(visit)) {}

void BoundedLines::feed(const char* data, size_t size) {
  // Room for the CR that is dropped.
  const size_t held = longest_ + (dropCr_ ? 1 : 0);
  while (!stopped_ && size > 0) {
    const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
    const size_t length = end != nullptr ? static_cast<size_t>(end - data) : size;
    if (!skipping_) {
      if (line_.size() + length > held) {
        skipping_ = true;
        line_.clear();
      } else {
        line_.append(data, length);
      }
    }
    started_ = started_ || length > 0;
    if (end == nullptr) {
      return;
    }
    finishLine();
    data += length + 1;
    size -= length + 1;
  }
}

void BoundedLines::finish() {
  if (!stopped_ && started_) {
    finishLine();
  }
}

void BoundedLines::finishLine() {
  if (!skipping_ && dropCr_ && !line_.empty() && line_.back() == '\r') {
    line_.pop_back();
  }
  if (skipping_ || line_.size() > longest_) {
    ++tooLong_;
  } else {
    stopped_ = !visit_(line_);
  }
  line_.clear();
  skipping_ = false;
  started_ = false;
}

bool readBoundedLines(int fd, BoundedLines& lines) {
  constexpr size_t kReadPiece = 256 * 1024;
  std::vector<char> piece(kReadPiece);
  while (!lines.stopped()) {
    const ssize_t got = read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    lines.feed(piece.data(), static_cast<size_t>(got));
  }
  lines.finish();
  return true;
}

}  // namespace KIVO::IPS::Utils
