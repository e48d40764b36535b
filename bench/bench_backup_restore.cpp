// Backup and restore of a router holding the full ruleset et-open-2025,
// 1,000 signature policies, 200 filter policies and 1,000 devices: the
// backup, the whole restore, and its phases (the archive checks with the
// extraction, the policy task, the device task), set beside what a restore
// must do at least: a ruleset reset, a database build and the same policies
// applied again (per-classtype settings and policy copies), measured in the
// same run.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again. The ruleset is read from $KIVOZEB_DATA_DIR/et-open-2025
// (default: the shared data folder beside the repository); the benchmarks
// are skipped when it or the cluster is absent.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "backup_restore/backup_archive.h"
#include "backup_restore/backup_restore_manager.h"
#include "bench/bench_support.h"
#include "platform/klibc.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "utils/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;
using namespace kivozeb::bench;

constexpr int kDevices = 1000;

void extract(const std::string& archive, const std::string& dir) {
  if (KLIBCExecl("/bin/tar", 0, "-xf", archive.c_str(), "-C", dir.c_str(), nullptr) != 0) {
    throw std::runtime_error("cannot extract the archive");
  }
}

// A router with the full ruleset installed and built, the policies with
// their copies, the devices and the settings files; made once per run, with
// one archive of it.
class BackupWorld {
 public:
  static BackupWorld& get() {
    static BackupWorld world;
    return world;
  }

  const std::string& archive() const { return archive_; }
  kivozeb::test::ScratchRoot& root() { return root_; }

 private:
  BackupWorld() {
    useMachinePrograms(root_);
    fs::copy_file(rulesetTarball(), root_.path(Paths::kOldRulesTarball), fs::copy_options::overwrite_existing);
    fs::copy_file(kivozeb::test::sourceDir() + "/signature/signature.conf", root_.path(Paths::kShippedSignatureConf),
                  fs::copy_options::overwrite_existing);
    root_.writeFile(Paths::kSensorConf, "enable_sensor=no\nenable_prevention=yes\ninterface_list=wan\n");
    root_.writeFile(Paths::kUpdaterConf, "use_code=etOpen\nauto_update=yes\nweekday=1\nhour=3\nminute=0\n");
    root_.writeFile(Paths::kDbSizeConf, "db_size=1024\n");
    kivozeb::test::recreateDatabase();
    SignatureConfig config;
    if (!config.resetRules()) {
      throw std::runtime_error("cannot reset the ruleset");
    }
    Signature::SignatureManager().buildSignatureDatabase();
    storePolicies();
    if (!config.patchRules(true)) {
      throw std::runtime_error("cannot apply the per-classtype settings");
    }
    Signature::SignatureManager().patchPolicyRule();
    kivozeb::test::queryValue(
        "INSERT INTO device (mac, device_name, detect, loading_score) SELECT '02:00:00:00:' || "
        "lpad(to_hex(n / 256), 2, '0') || ':' || lpad(to_hex(n % 256), 2, '0'), 'device ' || n, n % 2 = 0, n "
        "FROM generate_series(1, " + std::to_string(kDevices) + ") AS n");
    archive_ = Backup::BackupRestoreManager().Backup();
  }

  kivozeb::test::ScratchRoot root_;
  std::string archive_;
};

void BM_Backup(benchmark::State& state) {
  try {
    BackupWorld::get();
    for (auto _ : state) {
      Backup::BackupRestoreManager().Backup();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Restore(benchmark::State& state) {
  try {
    BackupWorld& world = BackupWorld::get();
    for (auto _ : state) {
      Backup::BackupRestoreManager().Restore(world.archive());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What any restore must do: the ruleset reset, the database build and the
// stored policies applied again.
void BM_RestoreBaseline(benchmark::State& state) {
  try {
    BackupWorld::get();
    for (auto _ : state) {
      SignatureConfig config;
      if (!config.resetRules()) {
        throw std::runtime_error("cannot reset the ruleset");
      }
      Signature::SignatureManager().buildSignatureDatabase();
      if (!config.patchRules(true)) {
        throw std::runtime_error("cannot apply the per-classtype settings");
      }
      Signature::SignatureManager().patchPolicyRule();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_RestoreBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The archive listed, extracted and every member validated.
void BM_RestoreCheckPhase(benchmark::State& state) {
  try {
    BackupWorld& world = BackupWorld::get();
    for (auto _ : state) {
      state.PauseTiming();
      const std::string dir = world.root().path("/tmp/bench-extract");
      fs::remove_all(dir);
      fs::create_directories(dir);
      state.ResumeTiming();
      Backup::checkArchiveMembers(world.archive());
      extract(world.archive(), dir);
      Backup::checkExtractedMembers(dir);
      const int version = Backup::readArchiveVersion(dir);
      Backup::BackupRestorePolicy().Validate(dir, version);
      Backup::BackupRestoreDevice().Validate(dir, version);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_RestoreCheckPhase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The policy task after a rebuild: the policies replaced in one
// transaction, the per-classtype settings and the copies.
void BM_RestorePolicyPhase(benchmark::State& state) {
  try {
    BackupWorld& world = BackupWorld::get();
    const std::string dir = world.root().path("/tmp/bench-members");
    fs::remove_all(dir);
    fs::create_directories(dir);
    extract(world.archive(), dir);
    for (auto _ : state) {
      state.PauseTiming();
      SignatureConfig config;
      if (!config.resetRules()) {
        throw std::runtime_error("cannot reset the ruleset");
      }
      Signature::SignatureManager().buildSignatureDatabase();
      state.ResumeTiming();
      Backup::BackupRestorePolicy().Restore_V1(dir);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_RestorePolicyPhase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The device task: 1,000 devices, each looked up and updated.
void BM_RestoreDevicePhase(benchmark::State& state) {
  try {
    BackupWorld& world = BackupWorld::get();
    const std::string dir = world.root().path("/tmp/bench-devices");
    fs::remove_all(dir);
    fs::create_directories(dir);
    extract(world.archive(), dir);
    for (auto _ : state) {
      Backup::BackupRestoreDevice().Restore_V2(dir);
    }
    state.counters["devices"] = kDevices;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_RestoreDevicePhase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
