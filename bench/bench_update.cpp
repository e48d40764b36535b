// The whole ruleset update of et-open-2025 (its emerging.rules.tar.gz),
// served by a loopback HTTP server and fetched with the machine's wget,
// over a database holding 1,000 signature policies and 200 filter policies
// whose copies stand in the rule files.
//
// BM_UpdatePhases runs the steps of an update one by one and reports the
// mean time of each as a counter (ms): backup, download (tarball and
// version), extract, convert, database build, patch (per-classtype
// settings), policy re-application, vacuum. BM_FullUpdate runs
// RulesetUpdater::update() as one call; its time less the phases' sum is
// what the update adds around them (tarball check, install, the copy of the
// tables kept for a roll-back, record, clean-up). Both report peak_rss_MiB (this
// process, peak forgotten before the run) and children_peak_MiB (the largest
// program it ran: wget, tar, cp...). The database server's memory is not
// included.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again from db/schema/kivo_create_postgresql. The tarball is read
// from $KIVOZEB_DATA_DIR/et-open-2025/emerging.rules.tar.gz (default: the
// shared data folder beside the repository); the benchmarks are skipped when
// it or the cluster is absent.

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "db/database_utils.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "tests/support/crafted_archive.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "tests/updater/http_server.h"
#include "tests/updater/update_scene.h"
#include "updater/ruleset_updater.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using namespace kivozeb::bench;

constexpr char kTarballPath[] = "/open/suricata-5.0/emerging.rules.tar.gz";
constexpr char kVersionPath[] = "/open/suricata-5.0/version.txt";

// A scratch root (readable by the database server) on which the ruleset is
// installed, built into a fresh database and carries the policies' copies,
// with the machine's own programs, and a loopback server offering the same
// release under a new version.
class InstalledRouter {
 public:
  // `served`: the release offered as the new one; empty: the installed one.
  explicit InstalledRouter(const std::string& served = "") {
    const std::string bytes = kivozeb::test::readBytes(rulesetTarball());
    useMachinePrograms(root_);
    root_.writeFile(Paths::kOldRulesTarball, bytes);
    root_.writeFile(Paths::kEtOpenVersionFile, "1\n");
    root_.writeFile(Paths::kShippedSignatureConf, "");
    server_.serve(kTarballPath, served.empty() ? bytes : served);
    server_.serve(kVersionPath, "2\n");
    root_.writeFile(Paths::kUpdaterSourceConf, "etopen_server=" + server_.baseUrl() + "\n");

    kivozeb::test::recreateDatabase();
    SignatureConfig signatures;
    if (!signatures.resetRules()) {
      throw std::runtime_error("cannot install the ruleset");
    }
    Signature::SignatureManager().buildSignatureDatabase();
    storePolicies();
    Signature::SignatureManager().patchPolicyRule();
  }

 private:
  kivozeb::test::ScratchRoot root_;
  kivozeb::test::HttpServer server_;
};

void require(bool ok, const char* step) {
  if (!ok) {
    throw std::runtime_error(std::string("step failed: ") + step);
  }
}

// The steps of an update, one by one, each timed.
void BM_UpdatePhases(benchmark::State& state) {
  try {
    InstalledRouter router;
    std::map<std::string, double> totals;
    const auto timed = [&totals](const char* phase, const std::function<void()>& step) {
      const auto start = std::chrono::steady_clock::now();
      step();
      totals[phase] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    forgetPeakMemory();
    for (auto _ : state) {
      RulesetUpdater updater;
      SignatureConfig signatures;
      timed("backup_ms", [&] { require(updater.backupAllSignature(), "backup"); });
      timed("download_ms", [&] {
        std::string version;
        require(updater.downloadTarball(), "tarball download");
        require(updater.getRemoteVersion(version), "version download");
      });
      updater.clearUpdateFile();  // the same release is on disk already
      timed("extract_ms", [&] { require(signatures.extractTarball(), "extract"); });
      timed("convert_ms", [&] {
        require(signatures.copySignatureConf(), "settings copy");
        require(signatures.constructSignatures(), "convert");
      });
      std::unique_ptr<Signature::SignatureManager> manager;
      timed("database_build_ms", [&] {
        manager = std::make_unique<Signature::SignatureManager>();
        manager->buildSignatureDatabase();
      });
      timed("patch_ms", [&] { require(signatures.patchRules(true), "patch"); });
      timed("policy_reapply_ms", [&] { manager->patchPolicyRule(); });
      manager.reset();
      timed("vacuum_ms", [] { Utils::DatabaseUtils::vacuumDatabase(); });
      require(updater.removeBackupSignature(), "backup removal");
    }
    for (const auto& [phase, total] : totals) {
      state.counters[phase] = total / static_cast<double>(state.iterations());
    }
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
    state.counters["children_peak_MiB"] = childrenPeakMiB();
    state.counters["policies"] = kSignaturePolicies + kFilterPolicies;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_UpdatePhases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// RulesetUpdater::update() as the sensor calls it.
void BM_FullUpdate(benchmark::State& state) {
  try {
    InstalledRouter router;
    forgetPeakMemory();
    for (auto _ : state) {
      RulesetUpdater updater;
      require(updater.update(), "update");
    }
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
    state.counters["children_peak_MiB"] = childrenPeakMiB();
    state.counters["policies"] = kSignaturePolicies + kFilterPolicies;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FullUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Crafted releases of long lines -----------------------------------------------
//
// The vendor's release with rule files of long lines packed before its own
// members, so that the release check reads them before it meets a rule:
// seven files of 64 MiB (the largest member; with the vendor's 15 MiB the
// release stays within the 512 MiB bound), each of `lineBytes`-byte lines
// (its whole size: one line). No line is a rule the conversion keeps: a
// header list that may end at any of its "]", then a msg and a sid, and
// either no severity (`costly` false: the ruleset grammar gives up at once)
// or a severity and a list no header can follow ("]a" repeated: the
// matcher fills its whole header tables, its costliest work per byte).

constexpr std::uint64_t kCraftedFileBytes = 64ull << 20;
constexpr int kCraftedFiles = 7;

// One line of `bytes` bytes (line end included).
std::string craftedLine(size_t bytes, bool costly) {
  const std::string head = "alert tcp [";
  const std::string tail = costly ? " any -> any any (msg:\"ET TEST long\"; sid:2999999; rev:1; "
                                    "metadata:signature_severity Major, updated_at 2026_01_01;)\n"
                                  : " any -> any any (msg:\"ET TEST long\"; sid:2999999; rev:1;)\n";
  if (bytes <= head.size() + tail.size()) {
    throw std::runtime_error("crafted line too short");
  }
  std::string list(bytes - head.size() - tail.size(), ']');
  for (size_t i = 1; costly && i < list.size(); i += 2) {
    list[i] = 'a';
  }
  return head + list + tail;
}

// The decompressed tar stream of the vendor's release, without its end
// blocks.
std::string vendorTarMembers() {
  gzFile file = gzopen(rulesetTarball().c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("cannot open the vendor release");
  }
  std::string tar;
  char buffer[1 << 16];
  int got = 0;
  while ((got = gzread(file, buffer, sizeof(buffer))) > 0) {
    tar.append(buffer, static_cast<size_t>(got));
  }
  gzclose(file);
  // The members end where the first zero block begins.
  for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
    if (tar.compare(at, 512, std::string(512, '\0')) == 0) {
      tar.resize(at);
      return tar;
    }
  }
  return tar;
}

// The crafted release: kCraftedFiles files of lines of `lineBytes` bytes,
// then the vendor's members.
std::string craftedRelease(std::uint64_t lineBytes, bool costly) {
  kivozeb::test::GzipWriter gzip(1);
  for (int file = 0; file < kCraftedFiles; ++file) {
    const std::uint64_t lines = std::max<std::uint64_t>(1, kCraftedFileBytes / lineBytes);
    kivozeb::test::TarMember member("rules/aaa-long-" + std::to_string(file) + ".rules");
    member.size = static_cast<std::int64_t>(lines * lineBytes);
    gzip.add(kivozeb::test::tarHeader(member));
    const std::string line = craftedLine(static_cast<size_t>(lineBytes), costly);
    for (std::uint64_t i = 0; i < lines; ++i) {
      gzip.add(line);
    }
    gzip.addZeros((512 - member.size % 512) % 512);
  }
  gzip.add(vendorTarMembers());
  gzip.add(kivozeb::test::tarEnd());
  return gzip.bytes();
}

// The longest ruleset line that is a rule, with its line end.
constexpr std::int64_t kLongestLineBytes = KIVO::IPS::Utils::RuleParser::kLongestRulesetLine + 1;

// RulesetUpdater::update() offered a crafted release (one update per run:
// the next would start from the crafted release installed).
void BM_FullUpdateCrafted(benchmark::State& state) {
  try {
    const std::string served =
        craftedRelease(static_cast<std::uint64_t>(state.range(0)), state.range(1) != 0);
    InstalledRouter router(served);
    forgetPeakMemory();
    for (auto _ : state) {
      RulesetUpdater updater;
      require(updater.update(), "update");
    }
    state.counters["download_KiB"] = static_cast<double>(served.size()) / 1024;
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
    state.counters["children_peak_MiB"] = childrenPeakMiB();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_FullUpdateCrafted)
    ->ArgNames({"line_bytes", "costly"})
    ->Args({kLongestLineBytes, 0})          // the longest ruleset line and its line end
    ->Args({kLongestLineBytes, 1})          // the same, judged by the matcher at its costliest
    ->Args({kLongestLineBytes + 1, 1})      // one byte longer: judged on its length
    ->Args({(1 << 20) - 1, 1})              // just within the release check's former bound
    ->Args({(1 << 20) + 1, 1})              // just over it (read by the conversion only)
    ->Args({kCraftedFileBytes, 1})          // one line per file
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
