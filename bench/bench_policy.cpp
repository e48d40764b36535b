// The bulk policy request ("set" of the web API): setPolicy on the largest
// classtype of the full ruleset, with 10, 100, 1000 and all of its
// signatures given "drop" (each signature still without a copy, so every one
// gets a new main copy), and the same request repeated with "alert" (every
// signature already has a copy, which takes its next revision). The
// counter "per_sig" is the time per signature.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and made
// again. The ruleset is read from $KIVOZEB_DATA_DIR/et-open-2025/rules
// (default: the shared data folder beside the repository); the benchmarks
// are skipped when it or the cluster is absent.

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/policy_request.h"
#include "tests/support/signature_world.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using namespace kivozeb::bench;

// The full ruleset converted into per-classtype files and loaded into a
// fresh database, with the machine's own programs; made once per run.
class PolicyWorld {
 public:
  static PolicyWorld& get() {
    static PolicyWorld world;
    return world;
  }

  // Removes every policy and copy and puts the largest classtype's files
  // back as converted.
  void reset() {
    kivozeb::test::queryValue(
        "BEGIN; DELETE FROM policy_class; DELETE FROM policy_signature; DELETE FROM policy_filter; "
        "DELETE FROM modified_signature; UPDATE signature SET sig_action = sig_default_action; COMMIT;");
    for (const auto& [suffix, text] : files) {
      world.root().writeFile(std::string(Paths::kSignatureDir) + "/" + classtype + suffix, text);
    }
  }

  // The first `count` signatures of the classtype, each given `action`.
  Json::Value request(size_t count, const char* action) const {
    std::vector<std::pair<Json::Value, Json::Value>> signatures;
    for (size_t i = 0; i < count && i < sids.size(); ++i) {
      signatures.emplace_back(sids[i], action);
    }
    return kivozeb::test::policyRequest(classtype, "", signatures);
  }

  kivozeb::test::SignatureWorld world{rulesetFolder()};
  std::string classtype;
  std::vector<int> sids;  // the classtype's signatures, in file order

 private:
  PolicyWorld() {
    useMachinePrograms(world.root());
    classtype = largestClasstype(world.classes(), sids);
    for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
      files[suffix] = world.signatureFile(classtype, suffix);
    }
  }

  std::map<std::string, std::string> files;  // suffix to the converted text
};

// `again`: the signatures already hold a policy and a main copy from a first
// request with "drop"; the timed request gives them "alert".
void setPolicyOnLargestClass(benchmark::State& state, bool again) {
  PolicyWorld* world = nullptr;
  try {
    world = &PolicyWorld::get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const size_t count = state.range(0) > 0 ? static_cast<size_t>(state.range(0)) : world->sids.size();
  if (count > world->sids.size()) {
    state.SkipWithError("the largest classtype has fewer signatures");
    return;
  }
  const Json::Value drop = world->request(count, "drop");
  const Json::Value alert = world->request(count, "alert");
  for (auto _ : state) {
    state.PauseTiming();
    try {
      world->reset();
      if (again) {
        Signature::SignatureManager().setPolicy(drop);
      }
      state.ResumeTiming();
      Signature::SignatureManager().setPolicy(again ? alert : drop);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["signatures"] = static_cast<double>(count);
  state.counters["per_sig"] = benchmark::Counter(static_cast<double>(count) * state.iterations(),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(world->classtype);
}

void BM_SetPolicyNewCopies(benchmark::State& state) { setPolicyOnLargestClass(state, false); }
void BM_SetPolicyExistingCopies(benchmark::State& state) { setPolicyOnLargestClass(state, true); }

// 10, 100, 1000 and 0, which stands for all of the classtype's signatures.
// Wall time: most of the work is done by the database server.
void signatureCounts(benchmark::internal::Benchmark* family) {
  family->Arg(10)->Arg(100)->Arg(1000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}
BENCHMARK(BM_SetPolicyNewCopies)->Apply(signatureCounts);
BENCHMARK(BM_SetPolicyExistingCopies)->Apply(signatureCounts);

}  // namespace
