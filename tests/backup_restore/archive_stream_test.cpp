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

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_restore/backup_archive.h"
#include "tests/support/crafted_archive.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::IPSParamException;
namespace Backup = KIVO::IPS::Backup;
namespace Paths = KIVO::IPS::Paths;

std::string tarOf(const std::vector<TarMember>& members) {
  std::string archive;
  for (const TarMember& member : members) {
    archive += tarMember(member);
  }
  return archive + tarEnd();
}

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

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ArchiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tar as it is, leaving a line for every run in `started`.
    root.installProgram(Paths::kTar, "echo run >> '" + started + "'\nexec '" + std::string(Paths::kTar) + "' \"$@\"");
  }

  // The refusal the check gives for `bytes`, "" when it accepts them.
  std::string check(const std::string& bytes) {
    const std::string path = root.path("/tmp/backup.dss");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    try {
      Backup::checkArchiveMembers(path);
    } catch (const IPSParamException& e) {
      return e.what();
    }
    return "";
  }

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

TEST_F(ArchiveStreamTest, OrdinaryArchivesReachTarAndPass) {
  // The backup split into as many gzip members as an archive may have.
  std::string parts = gzipOf(backupTar());
  parts += repeated(GzipWriter().bytes(), Backup::kMaxCompressedParts - 1);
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
