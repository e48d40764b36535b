// The policy engine after a ruleset rebuild: the database build from the
// converted rule files, and the re-patching of 1,000 signature policies and
// 200 filter policies into the rebuilt companion files. Reports the time per
// run and per policy.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again from db/schema/kivo_create_postgresql. The ruleset is read
// from $KIVOZEB_DATA_DIR/et-open-2025/rules (default: the shared data folder
// beside the repository); the benchmarks are skipped when it or the cluster
// is absent.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "utils/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;
using namespace kivozeb::bench;

// A scratch root (readable by the database server) holding the extracted
// ruleset converted into the signature folder, the machine's own programs
// and a fresh database.
class RebuiltRoot {
 public:
  RebuiltRoot() {
    kivozeb::test::installRuleset(root_, rulesetFolder());
    useMachinePrograms(root_);
    kivozeb::test::convertInstalledRuleset();
    kivozeb::test::recreateDatabase();
  }

  // Empties the companion files, as a rebuild of the signature folder leaves
  // them, and forgets the copies of the previous run.
  void emptyCompanions() const {
    for (const auto& entry : fs::directory_iterator(root_.path(Paths::kSignatureDir))) {
      const std::string name = entry.path().filename().string();
      for (const char* suffix : {"_modified", "_filter", "_addition"}) {
        const std::string end(suffix);
        if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) {
          std::ofstream truncate(entry.path(), std::ios::trunc);
        }
      }
    }
    kivozeb::test::queryValue("TRUNCATE modified_signature");
  }

 private:
  kivozeb::test::ScratchRoot root_;
};

// The database build from the converted ruleset into an empty database.
void BM_BuildSignatureDatabase(benchmark::State& state) {
  try {
    RebuiltRoot root;
    for (auto _ : state) {
      state.PauseTiming();
      kivozeb::test::recreateDatabase();
      state.ResumeTiming();
      Signature::SignatureManager manager;
      manager.buildSignatureDatabase();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_BuildSignatureDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A second build over an unchanged ruleset: nothing to insert or delete.
void BM_RebuildUnchangedSignatureDatabase(benchmark::State& state) {
  try {
    RebuiltRoot root;
    Signature::SignatureManager().buildSignatureDatabase();
    for (auto _ : state) {
      Signature::SignatureManager manager;
      manager.buildSignatureDatabase();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_RebuildUnchangedSignatureDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Re-patching 1,000 signature policies and 200 filter policies after a
// rebuild: every copy made anew and appended to emptied companion files.
void BM_PatchPolicyRule(benchmark::State& state) {
  try {
    RebuiltRoot root;
    Signature::SignatureManager().buildSignatureDatabase();
    const size_t sids = storePolicies();
    for (auto _ : state) {
      state.PauseTiming();
      root.emptyCompanions();
      state.ResumeTiming();
      Signature::SignatureManager manager;
      manager.patchPolicyRule();
    }
    state.counters["policies"] = kSignaturePolicies + kFilterPolicies;
    state.counters["sids"] = static_cast<double>(sids);
    state.counters["s_per_policy"] = benchmark::Counter(kSignaturePolicies + kFilterPolicies,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_PatchPolicyRule)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
