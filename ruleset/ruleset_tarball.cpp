#include "ruleset/ruleset_tarball.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "ruleset/bounded_lines.h"
#include "ruleset/rule_parser.h"
#include "ruleset/ruleset_config.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/string_utils.h"
#include "utils/utf8_text.h"

namespace KIVO::IPS::Utils {
namespace {

constexpr size_t kBlock = 512;
// The classification list of the ruleset folder.
constexpr char kClassificationList[] = "rules/classification.config";
// Pieces in which the archive is decompressed and members are written.
constexpr size_t kReadChunk = 256 * 1024;
// The largest long-name or extended-header record read.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;
// Header fields of a tar member (offset, width).
constexpr size_t kNameAt = 0, kNameWidth = 100;
constexpr size_t kModeAt = 100, kModeWidth = 8;
constexpr size_t kSizeAt = 124, kSizeWidth = 12;
constexpr size_t kChecksumAt = 148, kChecksumWidth = 8;
constexpr size_t kTypeAt = 156;
constexpr size_t kMagicAt = 257;
constexpr size_t kPrefixAt = 345, kPrefixWidth = 155;
// The real size of a GNU sparse member.
constexpr size_t kRealSizeAt = 483, kRealSizeWidth = 12;

// A name as it can be logged on one line: control characters escaped.
std::string printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A number field of a header: octal digits (blanks before, blank or NUL
// after), or the base-256 form for large values.
bool numberField(const char* header, size_t at, size_t width, std::uint64_t& value) {
  const auto* field = reinterpret_cast<const unsigned char*>(header + at);
  value = 0;
  if (field[0] & 0x80) {
    if (field[0] != 0x80) {
      return false;  // negative, or too large to be a size
    }
    for (size_t i = 1; i < width; ++i) {
      if (value >> 56) {
        return false;
      }
      value = (value << 8) | field[i];
    }
    return true;
  }
  size_t i = 0;
  while (i < width && field[i] == ' ') {
    ++i;
  }
  bool digits = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) {
      return false;
    }
    value = value * 8 + (field[i] - '0');
    digits = true;
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') {
      return false;
    }
  }
  return digits;
}

bool isZeroBlock(const char* block) {
  for (size_t i = 0; i < kBlock; ++i) {
    if (block[i] != '\0') {
      return false;
    }
  }
  return true;
}

// The header checksum: the sum of its bytes with the checksum field read as
// blanks (unsigned, as POSIX says, or signed, as some old writers made it).
bool isChecksumRight(const char* header) {
  std::uint64_t stored = 0;
  if (!numberField(header, kChecksumAt, kChecksumWidth, stored)) {
    return false;
  }
  long unsignedSum = 0;
  long signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= kChecksumAt && i < kChecksumAt + kChecksumWidth;
    unsignedSum += inField ? ' ' : static_cast<unsigned char>(header[i]);
    signedSum += inField ? ' ' : static_cast<signed char>(header[i]);
  }
  return static_cast<long>(stored) == unsignedSum || static_cast<long>(stored) == signedSum;
}

std::string textField(const char* header, size_t at, size_t width) {
  const char* field = header + at;
  return std::string(field, strnlen(field, width));
}

// The decompressed archive, read in exact amounts. Gzip members that follow
// one another are one stream, as gzip reads them; after the last member
// only zero bytes may follow (padding that gzip, too, passes over): any
// other byte there makes the stream a damaged one.
class ArchiveReader {
 public:
  explicit ArchiveReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), input_(kReadChunk) {}
  ~ArchiveReader() {
    if (inflating_) {
      inflateEnd(&stream_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  bool opened() const { return fd_ >= 0; }

  // Whether the file begins as a gzip stream; if so, decompression starts.
  bool start() {
    if (!ensure(2) || stream_.avail_in < 2 || stream_.next_in[0] != 0x1f || stream_.next_in[1] != 0x8b) {
      return false;
    }
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      return fail("cannot start decompression");
    }
    inflating_ = true;
    return true;
  }

  // Up to `size` bytes, at least one unless the stream ended (ended()) or
  // failed (error()).
  size_t readSome(char* data, size_t size) {
    if (ended_ || failed_ || size == 0) {
      return 0;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(data);
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out == size) {
      if (memberEnded_) {
        if (!nextMember()) {
          return 0;
        }
        continue;
      }
      if (stream_.avail_in == 0) {
        if (!ensure(1)) {
          return 0;
        }
        if (stream_.avail_in == 0) {
          fail("compressed stream cut short");
          return 0;
        }
      }
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        fail(stream_.msg != nullptr ? stream_.msg : "damaged compressed stream");
        return 0;
      }
    }
    const size_t produced = size - stream_.avail_out;
    produced_ += produced;
    return produced;
  }

  // Exactly `size` bytes; false at an early end or a damaged stream.
  bool read(char* data, size_t size) {
    while (size > 0) {
      const size_t got = readSome(data, size < kReadChunk ? size : kReadChunk);
      if (got == 0) {
        return false;
      }
      data += got;
      size -= got;
    }
    return true;
  }

  // Skips `size` bytes.
  bool skip(std::uint64_t size, std::vector<char>& buffer) {
    while (size > 0) {
      const size_t want = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
      if (!read(buffer.data(), want)) {
        return false;
      }
      size -= want;
    }
    return true;
  }

  // Reads on for at most `size` bytes: false when the stream turns out
  // damaged within them (or followed by other data), true when it ends
  // cleanly within them or goes on beyond them (which is never read).
  bool readOn(std::uint64_t size, std::vector<char>& buffer) {
    while (size > 0) {
      const size_t want = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
      const size_t got = readSome(buffer.data(), want);
      if (got == 0) {
        return ended_;
      }
      size -= got;
    }
    return true;
  }

  // True once the stream ended cleanly and all of it was read.
  bool ended() const { return ended_; }
  // The decompressed bytes read so far.
  std::uint64_t position() const { return produced_; }

  // Why the last read gave nothing.
  std::string error() const { return failed_ ? error_ : "unexpected end of archive"; }

 private:
  bool fail(const std::string& why) {
    if (!failed_) {
      failed_ = true;
      error_ = why;
    }
    return false;
  }

  // At least `count` bytes of compressed input at hand, or all that is left
  // of the file; false on a read error.
  bool ensure(size_t count) {
    while (stream_.avail_in < count && !eof_) {
      if (stream_.avail_in > 0 && stream_.next_in != input_.data()) {
        std::memmove(input_.data(), stream_.next_in, stream_.avail_in);
      }
      stream_.next_in = input_.data();
      const ssize_t got = ::read(fd_, input_.data() + stream_.avail_in, input_.size() - stream_.avail_in);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        return fail(std::strerror(errno));
      }
      if (got == 0) {
        eof_ = true;
      }
      stream_.avail_in += static_cast<uInt>(got);
    }
    return true;
  }

  // After a member: the next member, or the end of the stream (the end of
  // the file, after nothing but zero bytes). False when there is no next
  // member (ended_ or failed_ says why).
  bool nextMember() {
    if (!ensure(2)) {
      return false;
    }
    if (stream_.avail_in >= 2 && stream_.next_in[0] == 0x1f && stream_.next_in[1] == 0x8b) {
      if (inflateReset(&stream_) != Z_OK) {
        return fail("cannot restart decompression");
      }
      memberEnded_ = false;
      return true;
    }
    for (;;) {
      for (uInt i = 0; i < stream_.avail_in; ++i) {
        if (stream_.next_in[i] != 0) {
          return fail("data after the compressed stream");
        }
      }
      stream_.next_in += stream_.avail_in;
      stream_.avail_in = 0;
      if (!ensure(1)) {
        return false;
      }
      if (stream_.avail_in == 0) {
        ended_ = true;
        return false;
      }
    }
  }

  int fd_;
  std::vector<unsigned char> input_;
  z_stream stream_{};
  bool inflating_ = false;
  bool eof_ = false;          // the file is read to its end
  bool memberEnded_ = false;  // the current gzip member is complete
  bool ended_ = false;        // the stream ended cleanly
  bool failed_ = false;
  std::string error_;
  std::uint64_t produced_ = 0;
};

// Finds the first line of a rule file that the conversion turns into a
// rule (RuleParser::isConvertedRulesetLine). Lines are assembled across
// pieces only until one is found, and only up to the longest rule line:
// what a longer line holds is never looked at, so a file of huge lines
// costs its reading only. The longer lines seen are counted.
class RuleLineFinder {
 public:
  bool found() const { return lines_.stopped(); }
  size_t tooLong() const { return lines_.tooLong(); }
  void feed(const char* data, size_t size) { lines_.feed(data, size); }
  // The last line, when the file does not end with a line end.
  void finish() { lines_.finish(); }

 private:
  BoundedLines lines_{RuleParser::kLongestRulesetLine, true,
                      [](const std::string& line) { return !RuleParser::isConvertedRulesetLine(line); }};
};

// What long-name and extended headers say about the member that follows.
struct PendingHeader {
  std::string path;
  bool hasPath = false;
  std::uint64_t size = 0;
  bool hasSize = false;
  bool sparse = false;
};

// The records "LENGTH KEY=VALUE\n" of a pax extended header.
bool readPaxRecords(const std::string& data, PendingHeader& pending) {
  size_t at = 0;
  while (at < data.size()) {
    if (data[at] == '\0') {
      break;  // padding some writers leave
    }
    size_t blank = data.find(' ', at);
    if (blank == std::string::npos) {
      return false;
    }
    std::uint64_t length = 0;
    for (size_t i = at; i < blank; ++i) {
      if (data[i] < '0' || data[i] > '9' || length > kMaxRecordBytes) {
        return false;
      }
      length = length * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (blank == at || length <= blank - at + 1 || at + length > data.size() || data[at + length - 1] != '\n') {
      return false;
    }
    const std::string record = data.substr(blank + 1, at + length - 1 - (blank + 1));
    const size_t equals = record.find('=');
    if (equals == std::string::npos) {
      return false;
    }
    const std::string key = record.substr(0, equals);
    const std::string value = record.substr(equals + 1);
    if (key == "path") {
      pending.path = value;
      pending.hasPath = true;
    } else if (key == "size") {
      char* end = nullptr;
      errno = 0;
      pending.size = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || errno != 0 || *end != '\0' || value[0] < '0' || value[0] > '9') {
        return false;
      }
      pending.hasSize = true;
    } else if (key.compare(0, 11, "GNU.sparse.") == 0) {
      pending.sparse = true;
    }
    at += length;
  }
  return true;
}

// The components of a member name below the top folder, or false when the
// name is not the top folder or a path below it. A trailing "/" (folders)
// is dropped; no component may be empty, "." or "..".
bool splitMemberName(const std::string& name, std::string& clean) {
  std::string trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const std::vector<std::string> components = StringUtils::split(trimmed, '/');
  if (components.empty() || components[0] != kRulesetTopFolder) {
    return false;
  }
  for (const std::string& component : components) {
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
  }
  clean = trimmed;
  return true;
}

// A rule file of the ruleset folder itself: a file directly below the top
// folder whose name the conversion's lister takes for a rule file.
bool isRuleFile(const std::string& name) {
  const std::string top = std::string(kRulesetTopFolder) + "/";
  if (name.compare(0, top.size(), top) != 0) {
    return false;
  }
  const std::string file = name.substr(top.size());
  return file.find('/') == std::string::npos && isRulesetFileName(file);
}

// Makes the folder `relative` (and its parents) below `base`. Only folders
// and regular files are ever made there, so no component can be a link.
bool makeFolders(const std::string& base, const std::string& relative) {
  std::string path = base;
  for (const std::string& component : StringUtils::split(relative, '/')) {
    path += "/" + component;
    if (::mkdir(path.c_str(), 0755) == 0) {
      continue;
    }
    struct stat info;
    if (errno != EEXIST || ::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      KIVO_LOG_ERR("Failed to create folder [%s]: %s", printable(path).c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// One reading of the archive: checks each member from its header, then
// writes it below the staging folder.
class Unpacker {
 public:
  Unpacker(const std::string& tarball, const std::string& staging, const RulesetBounds& bounds)
      : tarball_(tarball), staging_(staging), bounds_(bounds), in_(tarball), buffer_(kReadChunk) {}

  std::uint64_t bytesRead() { return in_.opened() ? in_.position() : 0; }

  bool run() {
    if (!in_.opened()) {
      KIVO_LOG_ERR("Failed to list tarball [%s]: %s", tarball_.c_str(), std::strerror(errno));
      return false;
    }
    if (!in_.start()) {
      KIVO_LOG_ERR("Failed to list tarball [%s]: not gzip-compressed", tarball_.c_str());
      return false;
    }
    char header[kBlock];
    PendingHeader pending;
    for (;;) {
      // The stream may end where a header would begin: an archive without
      // end blocks, which tar reads to that point.
      const size_t first = in_.readSome(header, kBlock);
      if (first == 0 && in_.ended()) {
        break;
      }
      if (first == 0 || (first < kBlock && !in_.read(header + first, kBlock - first))) {
        KIVO_LOG_ERR("Failed to list tarball [%s]: %s", tarball_.c_str(), in_.error().c_str());
        return false;
      }
      if (isZeroBlock(header)) {
        // The end of the archive, as tar takes the first zero block. What
        // follows is read for a bounded distance only, enough to see the
        // compressed stream end there cleanly when it does.
        if (!in_.readOn(kRulesetEndSlackBytes, buffer_)) {
          KIVO_LOG_ERR("Failed to list tarball [%s]: %s", tarball_.c_str(), in_.error().c_str());
          return false;
        }
        break;
      }
      if (!isChecksumRight(header)) {
        KIVO_LOG_ERR("Failed to list tarball [%s]: not a tar archive", tarball_.c_str());
        return false;
      }
      std::uint64_t size = 0;
      if (!numberField(header, kSizeAt, kSizeWidth, size)) {
        KIVO_LOG_ERR("Failed to list tarball [%s]: a member without a size", tarball_.c_str());
        return false;
      }
      const char type = header[kTypeAt];
      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        if (!readRecord(type, size, pending)) {
          return false;
        }
        continue;
      }
      if (!member(header, type, size, pending)) {
        return false;
      }
      pending = PendingHeader();
    }
    return isComplete();
  }

 private:
  // A long-name ('L'), long-link ('K'), extended ('x') or global ('g')
  // header: read whole, it describes the member that follows.
  bool readRecord(char type, std::uint64_t size, PendingHeader& pending) {
    if (size > kMaxRecordBytes) {
      KIVO_LOG_ERR("Tarball [%s] holds a header record of %llu bytes", tarball_.c_str(),
                   static_cast<unsigned long long>(size));
      return false;
    }
    // A record costs its reading as a member does: its header and its
    // blocks count against the size bound, so that no run of records (a
    // release of nothing but empty global headers) is read without bound.
    const std::uint64_t padding = (kBlock - size % kBlock) % kBlock;
    if (!isTotalBounded(kBlock + size + padding)) {
      return false;
    }
    std::string data(static_cast<size_t>(size), '\0');
    if (!in_.read(data.data(), data.size()) || !in_.skip(padding, buffer_)) {
      KIVO_LOG_ERR("Failed to list tarball [%s]: %s", tarball_.c_str(), in_.error().c_str());
      return false;
    }
    if (type == 'L') {
      pending.path = data.substr(0, strnlen(data.c_str(), data.size()));
      pending.hasPath = true;
    } else if (type == 'x' && !readPaxRecords(data, pending)) {
      KIVO_LOG_ERR("Failed to list tarball [%s]: a damaged extended header", tarball_.c_str());
      return false;
    }
    return true;
  }

  bool member(const char* header, char type, std::uint64_t size, const PendingHeader& pending) {
    std::string name = pending.hasPath ? pending.path : textField(header, kNameAt, kNameWidth);
    const std::string prefix = textField(header, kPrefixAt, kPrefixWidth);
    // Only the POSIX header has a prefix field; GNU's keeps other data there
    // and the old v7 header ends before it.
    if (!pending.hasPath && std::memcmp(header + kMagicAt, "ustar\0", 6) == 0 && !prefix.empty()) {
      name = prefix + "/" + name;
    }
    if (pending.hasSize) {
      size = pending.size;
    }
    if (++members_ > bounds_.members) {
      KIVO_LOG_ERR("Tarball [%s] holds more than %zu members", tarball_.c_str(), bounds_.members);
      return false;
    }
    for (unsigned char c : name) {
      if (c == '\n' || c == '\r') {
        KIVO_LOG_ERR("Tarball [%s] holds member [%s] whose name has a line end", tarball_.c_str(),
                     printable(name).c_str());
        return false;
      }
      if (c < 0x20 || c == 0x7f) {
        KIVO_LOG_ERR("Tarball [%s] holds member [%s] whose name has a control character", tarball_.c_str(),
                     printable(name).c_str());
        return false;
      }
    }
    if (type == 'S') {
      // A sparse member: its real size counts.
      std::uint64_t real = 0;
      if (numberField(header, kRealSizeAt, kRealSizeWidth, real) && !isSizeBounded(name, real)) {
        return false;
      }
    }
    // A regular member (plain, or contiguous: '7') whose name ends in "/"
    // is a folder, as old writers mark folders and as tar reads them.
    const bool regular = (type == '0' || type == '\0' || type == '7') && !pending.sparse;
    const bool slash = !name.empty() && name.back() == '/';
    const bool folder = type == '5' || (regular && slash);
    const bool file = regular && !slash;
    // Names as "tar czf x ./rules" or "tar -C dir czf x ." make them: the
    // leading "./" names the same path, and "./" itself the folder that is
    // unpacked into, which a folder member leaves as it is.
    std::string relative = name;
    while (relative.compare(0, 2, "./") == 0) {
      relative.erase(0, 2);
    }
    const bool top = relative.empty() || relative == ".";
    std::string clean;
    if (top ? !folder : !splitMemberName(relative, clean)) {
      KIVO_LOG_ERR("Tarball [%s] holds member [%s] outside %s/", tarball_.c_str(), name.c_str(), kRulesetTopFolder);
      return false;
    }
    if (!folder && !file) {
      KIVO_LOG_ERR("Tarball [%s] holds a member that is neither file nor folder [%s] (type %c)", tarball_.c_str(),
                   name.c_str(), type != '\0' ? type : '0');
      return false;
    }
    std::uint64_t mode = 0;
    if (!numberField(header, kModeAt, kModeWidth, mode)) {
      KIVO_LOG_ERR("Failed to list tarball [%s]: member [%s] without a mode", tarball_.c_str(), name.c_str());
      return false;
    }
    // Unpacked as root by tar, such a bit would turn a ruleset file into a
    // privileged program. A folder's bits are never applied (folders are
    // made 0755): a set-group-id folder, as one made in a group-shared
    // folder is, means nothing here.
    if (file && (mode & (S_ISUID | S_ISGID)) != 0) {
      KIVO_LOG_ERR("Tarball [%s] holds [%s] with a set-id bit", tarball_.c_str(), name.c_str());
      return false;
    }
    if (!isSizeBounded(name, size)) {
      return false;
    }
    const std::uint64_t padding = (kBlock - size % kBlock) % kBlock;
    if (top) {
      return skipData(size + padding);
    }
    if (!names_.insert(clean).second) {
      KIVO_LOG_ERR("Tarball [%s] holds member [%s] twice", tarball_.c_str(), name.c_str());
      return false;
    }
    if (folder) {
      // The conversion lists the rule files by name: a folder there would be
      // listed and fail it.
      if (isRuleFile(clean)) {
        KIVO_LOG_ERR("Tarball [%s] holds folder [%s] with the name of a rule file", tarball_.c_str(), name.c_str());
        return false;
      }
      // A folder's data, if any, means nothing.
      if (!makeFolders(staging_, clean) || !skipData(size + padding)) {
        return false;
      }
      return true;
    }
    return writeFile(clean, size) && skipData(padding);
  }

  bool isSizeBounded(const std::string& name, std::uint64_t size) {
    if (size > bounds_.memberBytes) {
      KIVO_LOG_ERR("Tarball [%s] holds member [%s] of %llu bytes, more than %llu", tarball_.c_str(), name.c_str(),
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(bounds_.memberBytes));
      return false;
    }
    return isTotalBounded(size);
  }

  // Adds `size` to what the archive holds.
  bool isTotalBounded(std::uint64_t size) {
    total_ += size;
    if (total_ > bounds_.totalBytes) {
      KIVO_LOG_ERR("Tarball [%s] holds more than %llu bytes", tarball_.c_str(),
                   static_cast<unsigned long long>(bounds_.totalBytes));
      return false;
    }
    return true;
  }

  bool skipData(std::uint64_t size) {
    if (!in_.skip(size, buffer_)) {
      KIVO_LOG_ERR("Failed to list tarball [%s]: %s", tarball_.c_str(), in_.error().c_str());
      return false;
    }
    return true;
  }

  // Writes a regular member as a new file, checking the text of rule files
  // as it passes.
  bool writeFile(const std::string& name, std::uint64_t size) {
    const size_t slash = name.rfind('/');
    if (!makeFolders(staging_, name.substr(0, slash))) {
      return false;
    }
    const std::string path = staging_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      KIVO_LOG_ERR("Failed to create [%s]: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    const bool ruleFile = isRuleFile(name);
    const bool counted = ruleFile && !isWithdrawnRuleList(name.substr(slash + 1));
    // The classification list goes to the engine and the class table as it
    // stands: its text is checked as a rule file's is.
    const bool text = ruleFile || name == kClassificationList;
    ruleFiles_ = ruleFiles_ || counted;
    Utf8TextChecker checker;
    RuleLineFinder finder;
    bool sound = true;
    for (std::uint64_t left = size; sound && left > 0;) {
      const size_t want = left < buffer_.size() ? static_cast<size_t>(left) : buffer_.size();
      if (!in_.read(buffer_.data(), want)) {
        KIVO_LOG_ERR("Tarball [%s] ends inside member [%s]: %s", tarball_.c_str(), name.c_str(),
                     in_.error().c_str());
        sound = false;
        break;
      }
      left -= want;
      if (text && !checker.feed(buffer_.data(), want)) {
        KIVO_LOG_ERR("File [%s] of tarball [%s] is not UTF-8 text (byte %zu)", name.c_str(), tarball_.c_str(),
                     checker.badOffset());
        sound = false;
        break;
      }
      if (counted && !ruleLine_) {
        finder.feed(buffer_.data(), want);
      }
      if (!writeAll(fd, buffer_.data(), want)) {
        KIVO_LOG_ERR("Failed to write [%s]: %s", path.c_str(), std::strerror(errno));
        sound = false;
      }
    }
    if (sound && text && !checker.complete()) {
      KIVO_LOG_ERR("File [%s] of tarball [%s] is not UTF-8 text (ends inside a character)", name.c_str(),
                   tarball_.c_str());
      sound = false;
    }
    if (::close(fd) != 0 && sound) {
      KIVO_LOG_ERR("Failed to write [%s]: %s", path.c_str(), std::strerror(errno));
      sound = false;
    }
    if (sound && counted && !ruleLine_) {
      finder.finish();
      ruleLine_ = finder.found();
      longLines_ += finder.tooLong();
    }
    return sound;
  }

  bool isComplete() const {
    if (members_ == 0) {
      KIVO_LOG_ERR("Tarball [%s] holds no %s/ folder", tarball_.c_str(), kRulesetTopFolder);
      return false;
    }
    if (!ruleFiles_) {
      KIVO_LOG_ERR("Tarball [%s] holds no rule file", tarball_.c_str());
      return false;
    }
    if (!ruleLine_ && longLines_ != 0) {
      KIVO_LOG_ERR("Tarball [%s] holds no rule line in its rule files (%zu lines longer than the engine loads)",
                   tarball_.c_str(), longLines_);
      return false;
    }
    if (!ruleLine_) {
      KIVO_LOG_ERR("Tarball [%s] holds no rule line in its rule files", tarball_.c_str());
      return false;
    }
    return true;
  }

  const std::string& tarball_;
  const std::string& staging_;
  const RulesetBounds& bounds_;
  ArchiveReader in_;
  std::vector<char> buffer_;
  std::set<std::string> names_;
  size_t members_ = 0;
  std::uint64_t total_ = 0;
  bool ruleFiles_ = false;
  bool ruleLine_ = false;
  size_t longLines_ = 0;  // lines of the rule files too long to be rules
};

}  // namespace

namespace {

constexpr char kStagingPrefix[] = ".extract.";
// Tries to make a staging folder again when a removal of left-over folders
// took the new one before its lock was held.
constexpr int kStagingAttempts = 5;

// Opens the folder `path` for its lock; -1 when it is no folder.
int openFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

UnpackedRuleset::~UnpackedRuleset() {
  if (!staging_.empty() && runSystemProgram(Paths::kRm, {"-rf", staging_}) != 0) {
    KIVO_LOG_WARN("Failed to remove staging folder [%s]", staging_.c_str());
  }
  if (stagingLock_ >= 0) {
    ::close(stagingLock_);
  }
}

bool UnpackedRuleset::unpack(const std::string& tarball) {
  if (!staging_.empty()) {
    KIVO_LOG_ERR("Tarball [%s] unpacked twice", tarball.c_str());
    return false;
  }
  for (int attempt = 0; staging_.empty(); ++attempt) {
    std::string pattern = resolvePath(Paths::kRulesDir) + "/" + kStagingPrefix + "XXXXXX";
    if (attempt == kStagingAttempts || ::mkdtemp(pattern.data()) == nullptr) {
      KIVO_LOG_ERR("Failed to create staging folder [%s]: %s", pattern.c_str(), std::strerror(errno));
      return false;
    }
    // Locked before anything is written into it. A removal of left-overs
    // may have taken the folder in between: it is then gone (or going,
    // which the lock waits for) and another one is made.
    const int fd = openFolder(pattern);
    struct stat info {};
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      staging_ = pattern;
      stagingLock_ = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  Unpacker unpacker(tarball, staging_, bounds_);
  unpacked_ = unpacker.run();
  bytesRead_ = unpacker.bytesRead();
  return unpacked_;
}

void removeLeftoverStagingFolders() {
  const std::string rulesDir = resolvePath(Paths::kRulesDir);
  DIR* dir = ::opendir(rulesDir.c_str());
  if (dir == nullptr) {
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, kStagingPrefix, std::strlen(kStagingPrefix)) == 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = rulesDir + "/" + name;
    const int fd = openFolder(path);
    if (fd < 0) {
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody unpacks into it: what a killed unpacking left.
      if (FileUtils::RemoveAll(path.c_str())) {
        KIVO_LOG_WARN("Removed staging folder [%s] left by an interrupted unpacking", path.c_str());
      } else {
        KIVO_LOG_ERR("Failed to remove staging folder [%s]", path.c_str());
      }
    }
    ::close(fd);
  }
}

std::string UnpackedRuleset::rulesFolder() const { return staging_ + "/" + kRulesetTopFolder; }

bool isWithdrawnRuleList(const std::string& name) {
  return name == "deleted.rules" || name == "emerging-deleted.rules";
}

}  // namespace KIVO::IPS::Utils
