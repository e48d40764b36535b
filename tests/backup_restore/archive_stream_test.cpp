// What a backup archive may cost before tar reads it: compressed parts that
// hold nothing, names tar would hold whole, data a pax record says follows,
// compressed forms that cannot be counted. Each hostile archive is refused
// with its reason before tar (and the decompressor it would start) runs at
// all; ordinary archives, plain or compressed, still reach tar and pass.

#include "backup_restore/archive_stream.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_restore/backup_archive.h"
#include "tests/backup_restore/archive_check.h"
#include "tests/support/crafted_archive.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace kivozeb::test {
namespace {

namespace Backup = KIVO::IPS::Backup;
namespace Paths = KIVO::IPS::Paths;

std::string backupTar() { return tarOf(backupMembers()); }

// The backup's members, `inserted` placed after its first member.
std::string backupTarWith(const std::string& inserted) {
  const std::string backup = backupTar();
  return backup.substr(0, 512) + inserted + backup.substr(512);
}

std::string xzOf(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t written = 0;
  if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<uint8_t*>(out.data()), &written,
                              out.size()) != LZMA_OK) {
    throw std::runtime_error("xz encoding failed");
  }
  out.resize(written);
  return out;
}

std::string bzip2Of(const std::string& data) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 1, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 encoding failed");
  }
  out.resize(size);
  return out;
}

// The start of an xz stream whose one block asks for a dictionary of
// 4 GiB - 1 (LZMA2 property 40); the data that would follow is never read.
std::string xzAskingForAHugeDictionary() {
  const auto crc = [](const std::string& bytes) {
    const uLong sum = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
      out[i] = static_cast<char>((sum >> (8 * i)) & 0xff);
    }
    return out;
  };
  const std::string flags("\x00\x01", 2);  // CRC32 check
  const std::string block("\x02\x00\x21\x01\x28\x00\x00\x00", 8);  // LZMA2, property 40
  return std::string("\xfd" "7zXZ\0", 6) + flags + crc(flags) + block + crc(block) + std::string(64, '\x01');
}

std::string repeated(const std::string& part, size_t count) {
  std::string out;
  out.reserve(part.size() * count);
  for (size_t i = 0; i < count; ++i) {
    out += part;
  }
  return out;
}

// `header` with the bytes at `offset` replaced and its checksum made right
// again (the field written as given by `checksum` when not empty).
std::string headerWith(std::string header, size_t offset, const std::string& bytes,
                       const std::string& checksum = "") {
  header.replace(offset, bytes.size(), bytes);
  const std::string digits = blankedTarChecksum(header);
  const std::string field = checksum.empty() ? std::string(digits) + '\0' + ' ' : checksum;
  std::string filled = field;
  const size_t at = filled.find('#');
  if (at != std::string::npos) {
    filled.replace(at, 1, digits);
  }
  header.replace(148, 8, filled.substr(0, 8));
  return header;
}

// The blocks tar reads only when it reads the archive as tar does: a GNU
// long name over the bound, a member and the end.
std::string hiddenLongName() {
  TarMember longName("././@LongLink", 'L', std::string(Backup::kMaxLongNameBytes + 1, 'h'));
  longName.layout = TarLayout::kGnu;
  return tarMember(longName) + tarMember({"./device.conf", '0', "x\n"}) + tarEnd();
}

// A pax extended header of type `type` holding `records` as written.
std::string paxHeader(char type, const std::string& records) { return tarMember({"./PaxHeaders/p", type, records}); }

// A pax record whose text is `pattern` with "#" replaced by its own length.
std::string paxRecordAs(const std::string& pattern) {
  for (size_t length = 1; length < 200; ++length) {
    std::string record = pattern;
    record.replace(record.find('#'), 1, std::to_string(length));
    if (record.size() == length) {
      return record;
    }
  }
  throw std::runtime_error("no length fits");
}

// The backup's first member, then `inserted`, a member without data whose
// next block ends the archive unless something says that block is data,
// then the hidden long name.
std::string afterEmptyMember(const std::string& inserted, char type = '0') {
  return backupTar().substr(0, 512) + inserted + tarHeader(TarMember("./y", type)) + std::string(512, '\0') +
         hiddenLongName();
}

// A raw deflate stream of `data` with the gzip trailer (CRC and size).
std::string deflatedWithTrailer(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, data.size()) + 8, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  const uLong sum = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (const uLong value : {sum, static_cast<uLong>(data.size())}) {
    for (int i = 0; i < 4; ++i) {
      out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }
  return out;
}

// A first block that is a header of the old layout (no magic) with a right
// checksum and at the same time the start of a gzip member: its extra field
// runs over the rest of the block and a zero block, after which the member
// holds `data`.
std::string headerThatIsAGzipStart(const std::string& data) {
  const std::string gzipStart("\x1f\x8b\x08\x04\0\0\0\0\0\xff\xf4\x03", 12);  // extra field of 1012 bytes
  TarMember front(gzipStart);
  front.layout = TarLayout::kV7;
  return tarHeader(front) + std::string(512, '\0') + deflatedWithTrailer(data);
}

// `data` as one gzip member whose deflate stream holds `emptyBlocks` empty
// stored blocks after the data (each costs the decompressor a step).
std::string gzipWithEmptyBlocks(const std::string& data, size_t emptyBlocks) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string deflated(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  deflate(&stream, Z_SYNC_FLUSH);
  deflated.resize(deflated.size() - stream.avail_out);
  deflateEnd(&stream);
  std::string member("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  member += deflated + repeated(std::string("\0\0\0\xff\xff", 5), emptyBlocks) + std::string("\x03\0", 2);
  const uLong sum = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (const uLong value : {sum, static_cast<uLong>(data.size())}) {
    for (int i = 0; i < 4; ++i) {
      member += static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }
  return member;
}

// `data` as a gzip member in the old form gzip still reads after a member.
std::string oldFormGzipOf(const std::string& data) {
  std::string member = gzipOf(data);
  member[1] = '\x9e';
  return member;
}

class ArchiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tar as it is, leaving a line for every run in `started`.
    root.installProgram(Paths::kTar, "echo run >> '" + started + "'\nexec '" + std::string(Paths::kTar) + "' \"$@\"");
  }

  // The refusal the check gives for `bytes`, "" when it accepts them.
  std::string check(const std::string& bytes) const { return archiveRefusal(root, bytes); }

  bool tarRan() const { return !readWhole(started).empty(); }

  ScratchRoot root;
  const std::string started = root.path("/tmp/tar-started");
};

TEST_F(ArchiveStreamTest, HostileArchivesAreRefusedBeforeTarRuns) {
  const std::string emptyGzip = GzipWriter().bytes();
  const std::string emptyXz = xzOf("");
  const std::string emptyBzip2 = bzip2Of("");
  const size_t overParts = Backup::kMaxCompressedParts + 1;

  TarMember longName("././@LongLink", 'L', std::string(Backup::kMaxLongNameBytes + 1, 'n'));
  longName.layout = TarLayout::kGnu;
  TarMember hugeName("././@LongLink", 'L', std::string(40 << 20, 'a'));
  hugeName.layout = TarLayout::kGnu;
  const std::string named = tarMember({"./device.conf", '0', "x\n"});
  const std::string longPath = tarMember({"./PaxHeaders/p", 'x', paxRecord("path", std::string(Backup::kMaxLongNameBytes + 1, 'p'))});
  const std::string largeExtended =
      tarMember({"./PaxHeaders/c", 'x', paxRecord("comment", std::string(Backup::kMaxExtendedHeaderBytes, 'c'))});
  // A pax record gives the next member more data than its header says:
  // zeros beyond what an archive may unpack to, and the end blocks after.
  GzipWriter paxSize;
  const unsigned long long paxDataBytes = Backup::kMaxArchiveBytes + (1 << 20);
  paxSize.add(backupTar().substr(0, 512))
      .add(tarMember({"./PaxHeaders/s", 'x', paxRecord("size", std::to_string(paxDataBytes))}))
      .add(tarHeader(TarMember("./device.conf")))
      .addZeros(paxDataBytes)
      .add(backupTar().substr(512));
  std::string damaged = gzipOf(backupTar());
  damaged[damaged.size() - 6] ^= 0x01;  // the stored CRC

  const struct {
    const char* name;
    std::string bytes;
    std::string refusal;
  } cases[] = {
      {"empty gzip members in front, one over the bound", repeated(emptyGzip, overParts) + gzipOf(backupTar()),
       "Backup file is compressed in too many parts"},
      {"empty gzip members after the archive", gzipOf(backupTar()) + repeated(emptyGzip, overParts),
       "Backup file is compressed in too many parts"},
      {"empty xz streams in front", repeated(emptyXz, overParts) + xzOf(backupTar()),
       "Backup file is compressed in too many parts"},
      {"empty bzip2 streams in front", repeated(emptyBzip2, overParts) + bzip2Of(backupTar()),
       "Backup file is compressed in too many parts"},
      {"empty deflate blocks in one gzip member, one over the bound",
       gzipWithEmptyBlocks(backupTar(), Backup::kMaxCompressedBlocks + 1), "Backup file is compressed in too many blocks"},
      {"a long name one byte over the bound", gzipOf(backupTarWith(tarMember(longName) + named)),
       "Backup file lists a member with too long a name"},
      {"a 40 MiB long name, xz-compressed", xzOf(backupTarWith(tarMember(hugeName) + named)),
       "Backup file lists a member with too long a name"},
      {"a 40 MiB long name, bzip2-compressed", bzip2Of(backupTarWith(tarMember(hugeName) + named)),
       "Backup file lists a member with too long a name"},
      {"a pax path over the bound", gzipOf(backupTarWith(longPath + named)),
       "Backup file lists a member with too long a name"},
      {"a pax header over its bound", gzipOf(backupTarWith(largeExtended + named)),
       "Backup file has too large an extended header"},
      {"a pax size beyond the archive bound", paxSize.bytes(), "Backup file is too large when unpacked"},
      {"a damaged gzip member", damaged, "Backup file cannot be read as an archive"},
      {"an xz stream asking for a 4 GiB dictionary", xzAskingForAHugeDictionary(),
       "Backup file needs too much memory to unpack"},
      {"zstd-compressed", std::string("\x28\xb5\x2f\xfd", 4) + std::string(64, '\0'),
       "Backup file is compressed in a form that is not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(started.c_str());
    EXPECT_EQ(check(c.bytes), c.refusal);
    EXPECT_FALSE(tarRan()) << "tar was started";
  }
}

TEST_F(ArchiveStreamTest, ArchivesTarReadsOtherwiseAreRefusedBeforeTarRuns) {
  // Each archive, read the way the check read it before, ends (or is
  // damaged) before the long name; tar reads on and holds the name.
  const std::string sizeRecord = paxRecord("size", "512");
  TarMember sparse("./s", 'S');
  sparse.layout = TarLayout::kGnu;
  std::string sparseHeader = tarHeader(sparse);
  sparseHeader = headerWith(sparseHeader, 482, std::string(1, '\x01'));
  const std::string longNameHeader = hiddenLongName().substr(0, 512);
  const std::string longNameRest = hiddenLongName().substr(512);
  const struct {
    const char* name;
    std::string bytes;
    std::string refusal;
  } cases[] = {
      {"a first header of the old layout that is also a gzip start",
       headerThatIsAGzipStart(backupTar().substr(0, 512) + hiddenLongName()),
       "Backup file lists a member with too long a name"},
      {"an old-form gzip member after a gzip member",
       gzipOf(backupTar().substr(0, 512)) + oldFormGzipOf(hiddenLongName()),
       "Backup file is compressed in a form that is not read"},
      {"bytes after a gzip member that begin no member", gzipOf(backupTar()) + "garbage",
       "Backup file cannot be read as an archive"},
      {"a checksum field beginning with a NUL",
       backupTar().substr(0, 512) + headerWith(longNameHeader, 0, "", std::string("\0#", 2) + " ") + longNameRest,
       "Backup file cannot be read as an archive"},
      {"a checksum field beginning with a tab",
       backupTar().substr(0, 512) + headerWith(longNameHeader, 0, "", std::string("\t#\0", 3)) + longNameRest,
       "Backup file cannot be read as an archive"},
      {"a size field beginning with a tab",
       backupTar().substr(0, 512) + headerWith(longNameHeader, 124, "\t0000040001 ") + longNameRest,
       "Backup file cannot be read as an archive"},
      {"a size field in base 64",
       backupTar().substr(0, 512) + headerWith(longNameHeader, 124, "+AAAAAAAEAB ") + longNameRest,
       "Backup file cannot be read as an archive"},
      {"a pax size after two blanks", afterEmptyMember(paxHeader('x', paxRecordAs("#  size=512\n"))),
       "Backup file lists a member with too long a name"},
      {"a pax size after a leading blank", afterEmptyMember(paxHeader('x', paxRecordAs(" # size=512\n"))),
       "Backup file lists a member with too long a name"},
      {"a pax size after a tab", afterEmptyMember(paxHeader('x', paxRecordAs("#\tsize=512\n"))),
       "Backup file lists a member with too long a name"},
      {"a pax size ended by a NUL", afterEmptyMember(paxHeader('x', paxRecordAs(std::string("# size=512\0z\n", 13)))),
       "Backup file lists a member with too long a name"},
      {"a pax size of 19 digits", afterEmptyMember(paxHeader('x', paxRecord("size", "0000000000000000512"))),
       "Backup file lists a member with too long a name"},
      {"a pax size given to a hard link", afterEmptyMember(paxHeader('x', sizeRecord), '1'),
       "Backup file lists a member with too long a name"},
      {"an extended header of the other type letter", afterEmptyMember(paxHeader('X', sizeRecord)),
       "Backup file lists a member with too long a name"},
      {"a size in a global header", afterEmptyMember(paxHeader('g', sizeRecord)),
       "Backup file cannot be read as an archive"},
      {"a sparse size", afterEmptyMember(paxHeader('x', paxRecord("GNU.sparse.size", "512"))),
       "Backup file cannot be read as an archive"},
      {"a sparse member with an extension block", backupTar().substr(0, 512) + sparseHeader + hiddenLongName(),
       "Backup file member [./s] is a sparse file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(started.c_str());
    EXPECT_EQ(check(c.bytes), c.refusal);
    EXPECT_FALSE(tarRan()) << "tar was started";
  }
}

TEST_F(ArchiveStreamTest, OrdinaryArchivesReachTarAndPass) {
  // The backup split into as many gzip members as an archive may have.
  std::string parts = gzipOf(backupTar());
  parts += repeated(GzipWriter().bytes(), Backup::kMaxCompressedParts - 1);
  std::vector<TarMember> v7Members = backupMembers();
  for (TarMember& member : v7Members) {
    member.layout = TarLayout::kV7;
  }
  const std::string v7Tar = tarOf(v7Members);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain", backupTar()},
      {"gzip-compressed", gzipOf(backupTar())},
      {"xz-compressed", xzOf(backupTar())},
      {"bzip2-compressed", bzip2Of(backupTar())},
      {"xz streams with padding between them", xzOf(backupTar().substr(0, 1024)) + std::string(8, '\0') +
                                                    xzOf(backupTar().substr(1024))},
      {"gzip members up to the bound", parts},
      {"a gzip member with empty blocks up to the bound",
       gzipWithEmptyBlocks(backupTar(), Backup::kMaxCompressedBlocks - 8)},
      {"a gzip member followed by zeros", gzipOf(backupTar()) + std::string(7, '\0')},
      {"headers of the old layout", v7Tar},
      {"a pax header giving the size of a member",
       gzipOf(backupTarWith(tarMember({"./PaxHeaders/s", 'x', paxRecord("size", "3")}) +
                            tarHeader(TarMember("./device.conf")) + "x\n\n" + std::string(509, '\0')))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(started.c_str());
    EXPECT_EQ(check(c.bytes), "");
    EXPECT_TRUE(tarRan());
  }
}

}  // namespace
}  // namespace kivozeb::test
