#ifndef KIVOZEB_TESTS_SUPPORT_CRAFTED_ARCHIVE_H
#define KIVOZEB_TESTS_SUPPORT_CRAFTED_ARCHIVE_H

// A small tar and gzip writer for tests that need archives no tar program
// makes: any header field, type, format and name as given, header records,
// archives without end blocks or with data after them, gzip streams of
// several members or with bytes after them.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kivozeb::test {

/// The header layout a member is written in: POSIX ustar ("ustar\0" "00",
/// with a prefix field), GNU ("ustar  \0") or the old v7 layout (no magic).
enum class TarLayout { kUstar, kGnu, kV7 };

/// One header block and what follows it.
struct TarMember {
  TarMember(std::string name, char type = '0', std::string data = "", unsigned mode = 0644)
      : name(std::move(name)), type(type), data(std::move(data)), mode(mode) {}

  std::string name;
  char type = '0';
  /// Written after the header, padded to whole blocks.
  std::string data;
  unsigned mode = 0644;
  /// The size field; by default the size of `data`.
  std::int64_t size = -1;
  /// The link name field (hard and symbolic links).
  std::string link;
  /// The ustar prefix field (ustar layout only).
  std::string prefix;
  TarLayout layout = TarLayout::kUstar;
};

inline void putTarOctal(std::string& header, size_t offset, size_t width, std::uint64_t value) {
  char field[32];
  std::snprintf(field, sizeof(field), "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
  header.replace(offset, width - 1, field, width - 1);
}

/// Fills the checksum field of `header` with spaces, as the sum counts it,
/// and gives the sum as six octal digits.
inline std::string blankedTarChecksum(std::string& header) {
  header.replace(148, 8, "        ");
  unsigned long sum = 0;
  for (const char c : header) {
    sum += static_cast<unsigned char>(c);
  }
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%06lo", sum);
  return digits;
}

/// The 512-byte header of `member`, its checksum right.
inline std::string tarHeader(const TarMember& member) {
  std::string header(512, '\0');
  header.replace(0, member.name.size() < 100 ? member.name.size() : 100, member.name.substr(0, 100));
  putTarOctal(header, 100, 8, member.mode);
  putTarOctal(header, 108, 8, 0);
  putTarOctal(header, 116, 8, 0);
  putTarOctal(header, 124, 12, member.size >= 0 ? static_cast<std::uint64_t>(member.size) : member.data.size());
  putTarOctal(header, 136, 12, 1700000000);
  header[156] = member.type;
  header.replace(157, member.link.size() < 100 ? member.link.size() : 100, member.link.substr(0, 100));
  if (member.layout == TarLayout::kUstar) {
    header.replace(257, 8, std::string("ustar\0" "00", 8));
    header.replace(345, member.prefix.size(), member.prefix);
  } else if (member.layout == TarLayout::kGnu) {
    header.replace(257, 8, std::string("ustar  \0", 8));
  }
  header.replace(148, 7, blankedTarChecksum(header) + '\0');
  return header;
}

/// Header, data and the padding of the data to whole blocks.
inline std::string tarMember(const TarMember& member) {
  return tarHeader(member) + member.data + std::string((512 - member.data.size() % 512) % 512, '\0');
}

/// The two zero blocks that end an archive.
inline std::string tarEnd() { return std::string(1024, '\0'); }

/// The members one after another, then the end blocks unless `end` is false.
inline std::string tarOf(const std::vector<TarMember>& members, bool end = true) {
  std::string archive;
  for (const TarMember& member : members) {
    archive += tarMember(member);
  }
  return end ? archive + tarEnd() : archive;
}

/// One record "LENGTH KEY=VALUE\n" of a pax extended or global header.
inline std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) {
    ++length;
  }
  return std::to_string(length) + body;
}

/// The members a backup holds, under the "./" top folder as the backup
/// packs them.
inline std::vector<TarMember> backupMembers() {
  std::vector<TarMember> members = {{"./", '5', "", 0755},
                                    {"./backup.info", '0', "VERSION=2\n"},
                                    {"./sensor.conf", '0', "enable_prevention=no\n"}};
  for (TarMember& member : members) {
    member.layout = TarLayout::kGnu;
  }
  return members;
}

/// Writes gzip members: every member() call ends the member being written
/// and starts another; bytes() gives the whole stream written so far.
class GzipWriter {
 public:
  explicit GzipWriter(int level = 1) : level_(level) { start(); }
  ~GzipWriter() { deflateEnd(&stream_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  GzipWriter& add(const std::string& data) {
    deflateSome(data.data(), data.size(), Z_NO_FLUSH);
    return *this;
  }
  /// `count` bytes `byte`, without holding them all.
  GzipWriter& addFill(char byte, std::uint64_t count) {
    const std::string piece(1 << 20, byte);
    while (count > 0) {
      const size_t size = count < piece.size() ? static_cast<size_t>(count) : piece.size();
      deflateSome(piece.data(), size, Z_NO_FLUSH);
      count -= size;
    }
    return *this;
  }
  GzipWriter& addZeros(std::uint64_t count) { return addFill('\0', count); }
  /// Ends the current member and starts the next.
  GzipWriter& member() {
    finishMember();
    deflateEnd(&stream_);
    start();
    return *this;
  }
  /// The stream with the current member ended.
  std::string bytes() {
    finishMember();
    return out_;
  }

 private:
  void start() {
    stream_ = z_stream{};
    finished_ = false;
    if (deflateInit2(&stream_, level_, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  void finishMember() {
    if (!finished_) {
      deflateSome(nullptr, 0, Z_FINISH);
      finished_ = true;
    }
  }
  void deflateSome(const char* data, size_t size, int flush) {
    if (finished_) {
      throw std::runtime_error("gzip member already ended");
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    char buffer[1 << 16];
    int result = Z_OK;
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof(buffer);
      result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) {
        throw std::runtime_error("deflate failed");
      }
      out_.append(buffer, sizeof(buffer) - stream_.avail_out);
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  }

  int level_;
  z_stream stream_{};
  bool finished_ = false;
  std::string out_;
};

/// `data` as one gzip member.
inline std::string gzipOf(const std::string& data) {
  GzipWriter writer;
  writer.add(data);
  return writer.bytes();
}

}  // namespace kivozeb::test

#endif
