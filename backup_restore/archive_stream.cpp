#include "backup_restore/archive_stream.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "backup_restore/backup_archive.h"

namespace KIVO::IPS::Backup {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kChunk = 1 << 16;
// How much a decompressor feeding tar writes past what tar reads before it
// blocks on the pipe, with room to spare: the parts counted after the
// archive's end are counted this far.
constexpr unsigned long long kRunAheadBytes = 1 << 20;

unsigned long long padded(unsigned long long size) { return (size + kBlock - 1) / kBlock * kBlock; }

// An octal header field as tar reads it: leading blanks, digits, then a
// blank or NUL. False when the field holds no such number.
bool octalField(const unsigned char* field, size_t width, unsigned long long& value) {
  size_t at = 0;
  while (at < width && field[at] == ' ') {
    ++at;
  }
  const size_t first = at;
  value = 0;
  while (at < width && field[at] >= '0' && field[at] <= '7') {
    if (value > (~0ull >> 3)) {
      return false;
    }
    value = value * 8 + (field[at] - '0');
    ++at;
  }
  return at > first && (at == width || field[at] == ' ' || field[at] == '\0');
}

// A size field: octal, or GNU base-256 (first byte 0x80). False for a
// negative or unreadable one, which tar takes for a damaged header.
bool sizeField(const unsigned char* field, unsigned long long& value) {
  if (field[0] == 0x80) {
    value = 0;
    for (size_t at = 1; at < 12; ++at) {
      if (value > (~0ull >> 8)) {
        return false;
      }
      value = value << 8 | field[at];
    }
    return true;
  }
  return octalField(field, 12, value);
}

bool checksumMatches(const unsigned char* header) {
  unsigned long long stored = 0;
  if (!octalField(header + 148, 8, stored)) {
    return false;
  }
  long long unsignedSum = 0;
  long long signedSum = 0;
  for (size_t at = 0; at < kBlock; ++at) {
    const bool inField = at >= 148 && at < 156;
    unsignedSum += inField ? ' ' : header[at];
    signedSum += inField ? ' ' : static_cast<signed char>(header[at]);
  }
  return static_cast<long long>(stored) == unsignedSum || static_cast<long long>(stored) == signedSum;
}

// The magic of a POSIX or a GNU header.
bool hasTarMagic(const unsigned char* header) {
  return std::memcmp(header + 257, "ustar\0", 6) == 0 || std::memcmp(header + 257, "ustar  \0", 8) == 0;
}

// The decompressed archive, walked header by header as tar walks it while
// it lists: a zero block ends it; a block that is no header where a header
// belongs is refused (tar reads on past it, then fails); folders and hard
// links carry no data on tape.
class TarWalk {
 public:
  bool ended() const { return ended_; }

  void feed(const unsigned char* data, size_t size) {
    while (size > 0 && !ended_) {
      size_t used = 0;
      if (skip_ > 0) {
        used = static_cast<size_t>(skip_ < size ? skip_ : size);
        skip_ -= used;
      } else if (recordLeft_ > 0) {
        used = static_cast<size_t>(recordLeft_ < size ? recordLeft_ : size);
        record_.append(reinterpret_cast<const char*>(data), used);
        recordLeft_ -= used;
        if (recordLeft_ == 0) {
          takeRecord();
        }
      } else {
        used = kBlock - block_.size() < size ? kBlock - block_.size() : size;
        block_.append(reinterpret_cast<const char*>(data), used);
        if (block_.size() == kBlock) {
          takeBlock(reinterpret_cast<const unsigned char*>(block_.data()));
          block_.clear();
        }
      }
      read_ += used;
      if (read_ > static_cast<unsigned long long>(kMaxArchiveBytes)) {
        refuse("Backup file is too large when unpacked");
      }
      data += used;
      size -= used;
    }
  }

 private:
  void takeBlock(const unsigned char* block) {
    bool zero = true;
    for (size_t at = 0; at < kBlock && zero; ++at) {
      zero = block[at] == 0;
    }
    if (zero) {
      ended_ = true;
      return;
    }
    // Where a header belongs, tar takes a block it cannot read for a damaged
    // header and fails the archive after reading on; its numeric fields are
    // read more loosely than here (leading NULs and blanks, base 64), so a
    // block that is no header here could be one for tar.
    unsigned long long size = 0;
    if (!checksumMatches(block) || !sizeField(block + 124, size)) {
      refuse("Backup file cannot be read as an archive");
    }
    const char type = static_cast<char>(block[156]);
    if (type == 'L' || type == 'K') {
      if (size > kMaxLongNameBytes) {
        refuse("Backup file lists a member with too long a name");
      }
      skip_ = padded(size);
      return;
    }
    if (type == 'x' || type == 'X' || type == 'g') {
      if (size > kMaxExtendedHeaderBytes) {
        refuse("Backup file has too large an extended header");
      }
      recordType_ = type;
      record_.clear();
      recordLeft_ = size;
      recordPadding_ = padded(size) - size;
      if (size == 0) {
        takeRecord();
      }
      return;
    }
    if (++members_ > kMaxMembers) {
      refuse("Backup file holds too many members");
    }
    // Sparse members are read by tar with maps and blocks of their own,
    // which no backup holds; one larger than a member may be is named so.
    if (type == 'S') {
      const std::string name(reinterpret_cast<const char*>(block), strnlen(reinterpret_cast<const char*>(block), 100));
      unsigned long long realSize = 0;
      if (sizeField(block + 483, realSize) && realSize > static_cast<unsigned long long>(kMaxMemberBytes)) {
        refuse("Backup file member [" + name + "] is too large");
      }
      refuse("Backup file member [" + name + "] is a sparse file");
    }
    const long long extendedSize = nextSize_;
    nextSize_ = -1;
    if (extendedSize >= 0) {
      size = static_cast<unsigned long long>(extendedSize);
    }
    // A folder has no data on tape; a hard link none unless an extended
    // header gives it a size, which tar then passes over.
    if (type == '5' || (type == '1' && extendedSize < 0)) {
      return;
    }
    skip_ = padded(size);
  }

  // A whole pax record ("LENGTH KEY=VALUE\n" entries), read as tar reads
  // it: blanks or tabs before the length and after it, the key up to the
  // first "=", the records ending where a NUL stands for a length; a record
  // tar calls malformed fails the archive. Names are bounded, and an
  // extended header's "size" is the next member's size (a later extended
  // header replaces an earlier one). A size in a global header, which tar
  // applies to every later member, and sparse keys are refused.
  void takeRecord() {
    skip_ = recordPadding_;
    if (recordType_ != 'g') {
      nextSize_ = -1;
    }
    const std::string& text = record_;
    const size_t end = text.size();
    size_t at = 0;
    while (at < end) {
      size_t digit = at;
      while (digit < end && (text[digit] == ' ' || text[digit] == '\t')) {
        ++digit;
      }
      if (digit == end || text[digit] == '\0') {
        return;
      }
      if (text[digit] < '0' || text[digit] > '9') {
        refuse("Backup file cannot be read as an archive");
      }
      size_t length = 0;
      size_t blank = digit;
      while (blank < end && text[blank] >= '0' && text[blank] <= '9') {
        if (length > end) {
          refuse("Backup file cannot be read as an archive");
        }
        length = length * 10 + static_cast<size_t>(text[blank] - '0');
        ++blank;
      }
      if (length > end - at) {
        refuse("Backup file cannot be read as an archive");
      }
      const size_t next = at + length;
      size_t key = blank;
      while (key < end && (text[key] == ' ' || text[key] == '\t')) {
        ++key;
      }
      size_t equals = key;
      while (equals < end && text[equals] != '=' && text[equals] != '\0') {
        ++equals;
      }
      if (key == blank || equals >= next || text[equals] != '=' || text[next - 1] != '\n') {
        refuse("Backup file cannot be read as an archive");
      }
      takeValue(text.substr(key, equals - key), text.substr(equals + 1, next - 1 - (equals + 1)));
      at = next;
    }
  }

  void takeValue(const std::string& key, const std::string& value) {
    if ((key == "path" || key == "linkpath") && value.size() > kMaxLongNameBytes) {
      refuse("Backup file lists a member with too long a name");
    }
    if (key.compare(0, 11, "GNU.sparse.") == 0) {
      refuse("Backup file cannot be read as an archive");
    }
    if (key != "size") {
      return;
    }
    if (recordType_ == 'g') {
      refuse("Backup file cannot be read as an archive");
    }
    // The number as tar reads it: the digits up to the value's end or a NUL.
    const std::string digits = value.substr(0, value.find('\0'));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      refuse("Backup file cannot be read as an archive");
    }
    unsigned long long size = 0;
    for (const char digit : digits) {
      if (size > static_cast<unsigned long long>(kMaxArchiveBytes)) {
        refuse("Backup file is too large when unpacked");
      }
      size = size * 10 + static_cast<unsigned long long>(digit - '0');
    }
    nextSize_ = static_cast<long long>(size);
  }
  std::string block_;                  // a header block being gathered
  unsigned long long skip_ = 0;        // data (and padding) still to pass
  std::string record_;                 // a pax record being gathered
  unsigned long long recordLeft_ = 0;  // its bytes still to come
  unsigned long long recordPadding_ = 0;
  char recordType_ = 0;
  long long nextSize_ = -1;  // the next member's size from a pax record
  unsigned long long read_ = 0;
  size_t members_ = 0;
  bool ended_ = false;
};

// The archive file, read in pieces; never more than the archive bound.
class Input {
 public:
  explicit Input(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(kChunk) {}
  ~Input() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool opened() const { return fd_ >= 0; }
  const unsigned char* data() const { return buffer_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t count) { begin_ += count; }

  // At least `count` bytes at hand, or all that is left of the file.
  void ensure(size_t count) {
    while (size() < count && !eof_) {
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
      }
      const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        refuse("Backup file cannot be read as an archive");
      }
      eof_ = got == 0;
      end_ += static_cast<size_t>(got);
      total_ += static_cast<unsigned long long>(got);
      if (total_ > static_cast<unsigned long long>(kMaxArchiveBytes)) {
        refuse("Backup file is too large");
      }
    }
  }
  // Whether the file is read to its end and nothing of it is left.
  bool exhausted() const { return eof_ && size() == 0; }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  unsigned long long total_ = 0;
};

bool startsWith(const Input& input, const char* magic, size_t length) {
  return input.size() >= length && std::memcmp(input.data(), magic, length) == 0;
}

// One decompressor, part by part.
class Decoder {
 public:
  enum class Step { kMore, kPartEnd, kDamaged, kMemory };
  virtual ~Decoder() = default;
  // Whether a part begins at the input (enough of it at hand).
  virtual bool partBegins(const Input& input) const = 0;
  // Bytes before a part that the decompressor passes over (xz's padding).
  virtual bool passesZeros() const { return false; }
  // Whether only zeros may follow the last part: gzip reads on into
  // member forms of its own that no check here reads, and fails on other
  // bytes there (tar with it).
  virtual bool onlyZerosAfterParts() const { return false; }
  virtual void begin() = 0;
  // Decodes from `in` into `out`; `used` and `made` tell how much of each.
  virtual Step step(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize, size_t& used,
                    size_t& made) = 0;
};

// Points a decompressor's stream at the buffers, runs `code` once on it and
// tells how much of each buffer it used and made; gives what `code` gave.
template <typename Stream, typename Code>
auto runStream(Stream& stream, const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize,
               size_t& used, size_t& made, Code code) {
  stream.next_in = reinterpret_cast<decltype(stream.next_in)>(const_cast<unsigned char*>(in));
  stream.avail_in = static_cast<decltype(stream.avail_in)>(inSize);
  stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out);
  stream.avail_out = static_cast<decltype(stream.avail_out)>(outSize);
  const auto result = code();
  used = inSize - stream.avail_in;
  made = outSize - stream.avail_out;
  return result;
}

// The step a decompressor's result code stands for: the end of a part, more
// to read or to make, too little memory, else damaged data.
Decoder::Step stepOf(int result, int partEnd, std::initializer_list<int> more, std::initializer_list<int> memory) {
  if (result == partEnd) {
    return Decoder::Step::kPartEnd;
  }
  if (std::find(more.begin(), more.end(), result) != more.end()) {
    return Decoder::Step::kMore;
  }
  if (std::find(memory.begin(), memory.end(), result) != memory.end()) {
    return Decoder::Step::kMemory;
  }
  return Decoder::Step::kDamaged;
}

class GzipDecoder : public Decoder {
 public:
  ~GzipDecoder() override { end(); }
  bool partBegins(const Input& input) const override { return startsWith(input, "\x1f\x8b", 2); }
  bool onlyZerosAfterParts() const override { return true; }
  void begin() override {
    end();
    stream_ = z_stream{};
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      refuse("Backup file cannot be read as an archive");
    }
    started_ = true;
  }
  Step step(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize, size_t& used,
            size_t& made) override {
    // Stopping at every block's end lets the blocks be counted.
    const int result =
        runStream(stream_, in, inSize, out, outSize, used, made, [this] { return inflate(&stream_, Z_BLOCK); });
    if ((stream_.data_type & 128) != 0 && used > 0 && ++blocks_ > kMaxCompressedBlocks) {
      refuse("Backup file is compressed in too many blocks");
    }
    return stepOf(result, Z_STREAM_END, {Z_OK, Z_BUF_ERROR}, {Z_MEM_ERROR});
  }

 private:
  void end() {
    if (started_) {
      inflateEnd(&stream_);
      started_ = false;
    }
  }
  z_stream stream_{};
  bool started_ = false;
  size_t blocks_ = 0;  // in all members
};

class XzDecoder : public Decoder {
 public:
  ~XzDecoder() override { lzma_end(&stream_); }
  bool partBegins(const Input& input) const override { return startsWith(input, "\xfd" "7zXZ\0", 6); }
  bool passesZeros() const override { return true; }
  void begin() override {
    lzma_end(&stream_);
    stream_ = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream_, kMaxUnpackMemoryBytes, 0) != LZMA_OK) {
      refuse("Backup file cannot be read as an archive");
    }
  }
  Step step(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize, size_t& used,
            size_t& made) override {
    const lzma_ret result =
        runStream(stream_, in, inSize, out, outSize, used, made, [this] { return lzma_code(&stream_, LZMA_RUN); });
    return stepOf(result, LZMA_STREAM_END, {LZMA_OK, LZMA_BUF_ERROR}, {LZMA_MEMLIMIT_ERROR, LZMA_MEM_ERROR});
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class Bzip2Decoder : public Decoder {
 public:
  ~Bzip2Decoder() override { end(); }
  bool partBegins(const Input& input) const override {
    return startsWith(input, "BZh", 3) && input.size() >= 4 && input.data()[3] >= '1' && input.data()[3] <= '9';
  }
  void begin() override {
    end();
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
      refuse("Backup file cannot be read as an archive");
    }
    started_ = true;
  }
  Step step(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize, size_t& used,
            size_t& made) override {
    const int result =
        runStream(stream_, in, inSize, out, outSize, used, made, [this] { return BZ2_bzDecompress(&stream_); });
    return stepOf(result, BZ_STREAM_END, {BZ_OK}, {BZ_MEM_ERROR});
  }

 private:
  void end() {
    if (started_) {
      BZ2_bzDecompressEnd(&stream_);
      started_ = false;
    }
  }
  bz_stream stream_{};
  bool started_ = false;
};

// The other compressed forms tar recognises by their first bytes and would
// hand to a decompressor: compress, lzip, lzma, lzop, zstd.
bool otherCompressedForm(const Input& input) {
  static const struct {
    const char* magic;
    size_t length;
  } forms[] = {{"\x1f\x9d", 2}, {"LZIP", 4}, {"\xffLZMA", 5}, {"\x5d\x00\x00", 3}, {"\x89LZO", 4},
               {"\x28\xb5\x2f\xfd", 4}};
  for (const auto& form : forms) {
    if (startsWith(input, form.magic, form.length)) {
      return true;
    }
  }
  return false;
}

// What is left of the file after the last part: zeros only, else refused.
void refuseUnlessZeros(Input& input) {
  for (;;) {
    input.ensure(1);
    if (input.size() == 0) {
      return;
    }
    if (input.data()[0] == 0x1f) {
      refuse("Backup file is compressed in a form that is not read");
    }
    if (input.data()[0] != 0) {
      refuse("Backup file cannot be read as an archive");
    }
    input.consume(1);
  }
}

// Decompresses part after part, feeding the walk, until the file ends, a
// part is followed by bytes that begin no part, or the walk ended and the
// output passed what a decompressor feeding tar would get to write.
void decompress(Input& input, Decoder& decoder, TarWalk& walk) {
  std::vector<unsigned char> out(kChunk);
  unsigned long long produced = 0;
  size_t parts = 0;
  for (;;) {
    input.ensure(8);
    if (decoder.passesZeros()) {
      while (input.size() > 0 && input.data()[0] == 0) {
        input.consume(1);
        input.ensure(8);
      }
    }
    if (!decoder.partBegins(input)) {
      if (parts > 0 && decoder.onlyZerosAfterParts()) {
        refuseUnlessZeros(input);
      }
      return;
    }
    if (++parts > kMaxCompressedParts) {
      refuse("Backup file is compressed in too many parts");
    }
    decoder.begin();
    bool outputFull = false;
    for (;;) {
      if (input.size() == 0 && !outputFull) {
        input.ensure(1);
        if (input.size() == 0) {
          refuse("Backup file cannot be read as an archive");
        }
      }
      size_t used = 0;
      size_t made = 0;
      const Decoder::Step step = decoder.step(input.data(), input.size(), out.data(), out.size(), used, made);
      input.consume(used);
      outputFull = made == out.size();
      if (step == Decoder::Step::kDamaged || (step == Decoder::Step::kMore && used == 0 && made == 0 &&
                                               input.size() > 0)) {
        refuse("Backup file cannot be read as an archive");
      }
      if (step == Decoder::Step::kMemory) {
        refuse("Backup file needs too much memory to unpack");
      }
      walk.feed(out.data(), made);
      produced += made;
      if (walk.ended() && produced > static_cast<unsigned long long>(kMaxArchiveBytes) + kRunAheadBytes) {
        return;
      }
      if (step == Decoder::Step::kPartEnd) {
        break;
      }
    }
  }
}

}  // namespace

void checkArchiveStream(const std::string& path) {
  Input input(path);
  if (!input.opened()) {
    refuse("Backup file cannot be read as an archive");
  }
  TarWalk walk;
  input.ensure(kBlock);
  std::unique_ptr<Decoder> decoder;
  // In tar's order: a first block with a header's magic and checksum is a
  // plain archive, then the compressed forms by their first bytes, then a
  // plain archive again (an old header without magic may begin like a
  // compressed form, and tar then decompresses it).
  const bool plain = input.size() >= kBlock && hasTarMagic(input.data()) && checksumMatches(input.data());
  if (!plain && startsWith(input, "\x1f\x8b", 2)) {
    decoder = std::make_unique<GzipDecoder>();
  } else if (plain) {
    // Read below as it is.
  } else if (startsWith(input, "\xfd" "7zXZ\0", 6)) {
    decoder = std::make_unique<XzDecoder>();
  } else if (startsWith(input, "BZh", 3)) {
    decoder = std::make_unique<Bzip2Decoder>();
  } else if (otherCompressedForm(input)) {
    refuse("Backup file is compressed in a form that is not read");
  }
  if (decoder) {
    decompress(input, *decoder, walk);
    return;
  }
  while (!walk.ended() && !input.exhausted()) {
    input.ensure(1);
    walk.feed(input.data(), input.size());
    input.consume(input.size());
  }
}

}  // namespace KIVO::IPS::Backup
