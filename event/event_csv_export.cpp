/*
 * Streams the event table through COPY into a hidden temporary file, then syncs, closes and
 * renames it, so the final name shows either the earlier file or a complete new one. exportTo owns
 * both descriptors and the cleanup, while streamRows only fills the descriptor it is given. Once
 * the folder is open, the rename and the removal go through its descriptor, so they stay in that
 * directory even if its path is replaced meanwhile.
 */
#include "event/event_csv_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "utils/file_utils.h"
#include "utils/log.h"

namespace KIVO::IPS::Event {
namespace {

constexpr char kCopyEvents[] = "COPY event TO STDOUT (FORMAT CSV, HEADER)";
// Rows are gathered up to this size before each write.
constexpr size_t kWriteChunk = 256 * 1024;

// A write may take fewer bytes than asked: of 262144 bytes with 100000 taken, 162144 remain for
// the next turn. An interrupted call is repeated with nothing advanced.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The process id separates concurrent processes and the counter separates calls within one:
// "a.csv" in process 812 gives ".a.csv.812.0", then ".a.csv.812.1".
std::string hiddenName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

}  // namespace

bool EventCsvExport::exportTo(const std::string& folder, const std::string& name) {
  // A slash or a dot name would let the final rename address something other than a file directly
  // in the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    KIVO_LOG_ERR("Invalid export file name [%s]", name.c_str());
    return false;
  }
  if (!isConnected() && !connect()) {
    KIVO_LOG_ERR("Failed to connect database for exporting events");
    return false;
  }
  const Utils::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    KIVO_LOG_ERR("Failed to open export folder %s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  const std::string temporary = hiddenName(name);
  Utils::FileDescriptor file = Utils::FileUtils::CreateFresh(temporary, 0644, nullptr, dir.get());
  if (!file.valid()) {
    KIVO_LOG_ERR("Failed to create export file %s/%s: %s", folder.c_str(), temporary.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = streamRows(file.get());
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. The close is checked too, since it can report a late write error.
  if (ok && (::fsync(file.get()) != 0 || !file.close())) {
    KIVO_LOG_ERR("Failed to write export file %s/%s: %s", folder.c_str(), temporary.c_str(), std::strerror(errno));
    ok = false;
  }
  if (ok && ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    KIVO_LOG_ERR("Failed to rename export file onto %s/%s: %s", folder.c_str(), name.c_str(), std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
  }
  return ok;
}

bool EventCsvExport::streamRows(int fd) {
  std::vector<char> chunk;
  chunk.reserve(kWriteChunk);
  // After a failed write the rest of the rows is still taken from the
  // server, so that the exchange ends and the connection serves again.
  bool written = true;
  const bool copied = copyOut(kCopyEvents, "Failed to copy events", [&](const char* row, size_t size) {
    if (!written) {
      return;
    }
    chunk.insert(chunk.end(), row, row + size);
    // The test follows the insertion, so a chunk can exceed the limit by part of the last piece.
    // Clearing the vector keeps its capacity for the next round.
    if (chunk.size() >= kWriteChunk) {
      written = writeAll(fd, chunk.data(), chunk.size());
      chunk.clear();
    }
  });
  if (written && !chunk.empty()) {
    written = writeAll(fd, chunk.data(), chunk.size());
  }
  if (!written) {
    KIVO_LOG_ERR("Failed to write exported events: %s", std::strerror(errno));
  }
  // Both results count, because a copy that the server breaks off may still have written its
  // earlier rows without error.
  return copied && written;
}

}  // namespace KIVO::IPS::Event
