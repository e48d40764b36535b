// What hostile downloads and backup archives cost: the release reader on the
// vendor's tarball, on the same tarball with 4 GiB of zeros after its end
// blocks, and on 2 GiB of global header records; the backup archive check on
// an archive of 2,000,000 empty members and on 2 GiB of global header
// records, both xz-compressed (gzip when xz is absent), on 2,000,000 empty
// gzip members in front of a backup, and on a backup whose member has a
// 40 MiB long name, xz-compressed (a few KiB). The crafted files
// are made once per run (several seconds each) in a folder of the system's
// temporary folder and removed at the end; the measured calls read them
// only.
//
// The vendor tarball comes from $KIVOZEB_DATA_DIR/et-open-2025 (default: the
// shared data folder beside the repository); the release cases are skipped
// when it is absent.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_restore/backup_archive.h"
#include "bench/bench_support.h"
#include "ruleset/ruleset_tarball.h"
#include "tests/support/crafted_archive.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;
using namespace kivozeb::bench;
using kivozeb::test::backupMembers;
using kivozeb::test::GzipWriter;
using kivozeb::test::paxRecord;
using kivozeb::test::tarEnd;
using kivozeb::test::TarLayout;
using kivozeb::test::TarMember;
using kivozeb::test::tarMember;

constexpr std::uint64_t kGiB = 1ull << 30;

// The decompressed content of a gzip file.
std::string gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("cannot open " + path);
  }
  std::string content;
  char buffer[1 << 16];
  int got = 0;
  while ((got = gzread(file, buffer, sizeof(buffer))) > 0) {
    content.append(buffer, static_cast<size_t>(got));
  }
  gzclose(file);
  if (got < 0) {
    throw std::runtime_error("cannot read " + path);
  }
  return content;
}

// The crafted files of this run, made on first use.
class HostileFiles {
 public:
  static HostileFiles& get() {
    static HostileFiles files;
    return files;
  }
  ~HostileFiles() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The file `name`, made by `make` (which writes the path it is given).
  const std::string& file(const std::string& name, const std::function<void(const std::string&)>& make) {
    auto found = made_.find(name);
    if (found == made_.end()) {
      const std::string path = dir_ + "/" + name;
      make(path);
      found = made_.emplace(name, path).first;
    }
    return found->second;
  }

 private:
  HostileFiles() {
    char pattern[] = "/tmp/kivozeb-bench-hostile-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
  }

  std::string dir_;
  std::map<std::string, std::string> made_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Global header records of 60 KiB each (the release reader's largest record
// is 64 KiB), `bytes` of them.
template <typename Sink>
void globalHeaders(std::uint64_t bytes, Sink&& add) {
  const std::string record = tarMember({"pax_global_header", 'g', paxRecord("comment", std::string(60 << 10, 'c'))});
  for (std::uint64_t written = 0; written < bytes; written += record.size()) {
    add(record);
  }
}

// A tar stream written into the xz program (or, without it, into gzip).
class CompressedFile {
 public:
  explicit CompressedFile(const std::string& path) : path_(path) {
    if (fs::exists("/usr/bin/xz")) {
      pipe_ = popen(("/usr/bin/xz -0 -T1 -c > '" + path + "'").c_str(), "w");
    }
  }
  ~CompressedFile() {
    if (pipe_ != nullptr) {
      pclose(pipe_);
    }
  }
  void add(const std::string& data) {
    if (pipe_ != nullptr) {
      fwrite(data.data(), 1, data.size(), pipe_);
    } else {
      gzip_.add(data);
    }
  }
  void finish() {
    if (pipe_ != nullptr) {
      const int status = pclose(pipe_);
      pipe_ = nullptr;
      if (status != 0) {
        throw std::runtime_error("xz failed");
      }
    } else {
      writeBytes(path_, gzip_.bytes());
    }
  }

 private:
  std::string path_;
  FILE* pipe_ = nullptr;
  GzipWriter gzip_;
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// ---- The release reader -----------------------------------------------------------

void runRelease(benchmark::State& state, const std::string& tarball, bool accepted) {
  kivozeb::test::ScratchRoot root;
  useMachinePrograms(root);
  std::uint64_t read = 0;
  for (auto _ : state) {
    Utils::UnpackedRuleset release;
    if (release.unpack(tarball) != accepted) {
      state.SkipWithError(accepted ? "release refused" : "release accepted");
      return;
    }
    read = release.bytesRead();
  }
  state.counters["download_MiB"] = mib(fs::file_size(tarball));
  state.counters["read_MiB"] = mib(read);
}

void BM_ReleaseRead(benchmark::State& state, const std::string& which) {
  try {
    const std::string vendor = rulesetTarball();
    HostileFiles& files = HostileFiles::get();
    if (which == "vendor") {
      runRelease(state, vendor, true);
    } else if (which == "vendor_4GiB_zeros_after") {
      runRelease(state, files.file("zeros-after.tar.gz", [&vendor](const std::string& path) {
        GzipWriter writer;
        writer.add(gunzip(vendor)).addZeros(4 * kGiB);
        writeBytes(path, writer.bytes());
      }), true);
    } else {
      runRelease(state, files.file("global-headers.tar.gz", [&vendor](const std::string& path) {
        GzipWriter writer;
        globalHeaders(2 * kGiB, [&writer](const std::string& record) { writer.add(record); });
        writer.add(gunzip(vendor));
        writeBytes(path, writer.bytes());
      }), false);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(BM_ReleaseRead, vendor, std::string("vendor"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ReleaseRead, vendor_4GiB_zeros_after, std::string("vendor_4GiB_zeros_after"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ReleaseRead, global_headers_2GiB, std::string("global_headers_2GiB"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- The backup archive check -------------------------------------------------------

void BM_BackupArchiveCheck(benchmark::State& state, const std::string& which) {
  try {
    HostileFiles& files = HostileFiles::get();
    std::string archive;
    std::string refusal;
    if (which == "many_members") {
      archive = files.file("many-members.tar.xz", [](const std::string& path) {
        CompressedFile out(path);
        std::string tar;
        for (const TarMember& member : backupMembers()) {
          tar += tarMember(member);
        }
        for (int i = 0; i < 2000000; ++i) {
          TarMember member("./m" + std::to_string(i));
          member.layout = TarLayout::kGnu;
          tar += kivozeb::test::tarHeader(member);
          if (tar.size() >= (1 << 20)) {
            out.add(tar);
            tar.clear();
          }
        }
        out.add(tar + tarEnd());
        out.finish();
      });
      refusal = "Backup file holds too many members";
    } else if (which == "empty_gzip_members") {
      archive = files.file("empty-members.tar.gz", [](const std::string& path) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string empty = GzipWriter().bytes();
        for (int i = 0; i < 2000000; ++i) {
          out << empty;
        }
        std::string tar;
        for (const TarMember& member : backupMembers()) {
          tar += tarMember(member);
        }
        out << kivozeb::test::gzipOf(tar + tarEnd());
      });
      refusal = "Backup file is compressed in too many parts";
    } else if (which == "empty_deflate_blocks") {
      // One gzip member: the backup, then 4,000,000 empty dynamic blocks
      // (23 bytes a pair: code tables and an end of block each), then an
      // empty last block.
      archive = files.file("empty-blocks.tar.gz", [](const std::string& path) {
        std::string tar;
        for (const TarMember& member : backupMembers()) {
          tar += tarMember(member);
        }
        tar += tarEnd();
        z_stream stream{};
        deflateInit2(&stream, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        std::string deflated(deflateBound(&stream, tar.size()) + 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(tar.data());
        stream.avail_in = static_cast<uInt>(tar.size());
        stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
        stream.avail_out = static_cast<uInt>(deflated.size());
        deflate(&stream, Z_SYNC_FLUSH);
        deflated.resize(deflated.size() - stream.avail_out);
        deflateEnd(&stream);
        const unsigned char pair[] = {0x04, 0xc0, 0x81, 0x08, 0x00, 0x00, 0x00, 0x00, 0x20, 0x7f, 0xeb, 0x43,
                                      0x00, 0x1c, 0x88, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf2, 0xb7, 0x3e};
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) << deflated;
        for (int i = 0; i < 2000000; ++i) {
          out.write(reinterpret_cast<const char*>(pair), sizeof(pair));
        }
        out << std::string("\x03\0", 2);
        const uLong sum = crc32(0, reinterpret_cast<const Bytef*>(tar.data()), static_cast<uInt>(tar.size()));
        for (const uLong value : {sum, static_cast<uLong>(tar.size())}) {
          for (int i = 0; i < 4; ++i) {
            out << static_cast<char>((value >> (8 * i)) & 0xff);
          }
        }
      });
      refusal = "Backup file is compressed in too many blocks";
    } else if (which == "long_name") {
      archive = files.file("long-name.tar.xz", [](const std::string& path) {
        CompressedFile out(path);
        const std::vector<TarMember> members = backupMembers();
        out.add(tarMember(members[0]));
        TarMember name("././@LongLink", 'L', std::string(40 << 20, 'a'));
        name.layout = TarLayout::kGnu;
        out.add(tarMember(name));
        std::string tar = tarMember({"./device.conf", '0', "x\n"});
        for (size_t i = 1; i < members.size(); ++i) {
          tar += tarMember(members[i]);
        }
        out.add(tar + tarEnd());
        out.finish();
      });
      refusal = "Backup file lists a member with too long a name";
    } else {
      archive = files.file("global-headers.tar.xz", [](const std::string& path) {
        CompressedFile out(path);
        globalHeaders(2 * kGiB, [&out](const std::string& record) { out.add(record); });
        std::string tar;
        for (const TarMember& member : backupMembers()) {
          tar += tarMember(member);
        }
        out.add(tar + tarEnd());
        out.finish();
      });
      refusal = "Backup file is too large when unpacked";
    }
    kivozeb::test::ScratchRoot root;
    useMachinePrograms(root);
    for (auto _ : state) {
      try {
        Backup::checkArchiveMembers(archive);
        state.SkipWithError("archive accepted");
        return;
      } catch (const IPSParamException& e) {
        if (refusal != e.what()) {
          state.SkipWithError(e.what());
          return;
        }
      }
    }
    state.counters["archive_KiB"] = static_cast<double>(fs::file_size(archive)) / 1024;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(BM_BackupArchiveCheck, many_members_2M, std::string("many_members"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BackupArchiveCheck, global_headers_2GiB, std::string("global_headers"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BackupArchiveCheck, empty_gzip_members_2M, std::string("empty_gzip_members"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BackupArchiveCheck, empty_deflate_blocks_4M, std::string("empty_deflate_blocks"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BackupArchiveCheck, long_name_40MiB, std::string("long_name"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
