// Bulk load of a full parsed ruleset into the signature table: the staging
// file alone, and the whole load (staging file and server-side COPY) into
// an empty table.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again from db/schema/kivo_create_postgresql. The ruleset is read
// from $KIVOZEB_DATA_DIR/et-open-2025/rules (default: the shared data folder
// beside the repository); the benchmarks are skipped when it or the cluster
// is absent. With KIVOZEB_BENCH_CSV_OUT set, the staging file of the ruleset
// is also written to that path, for a comparison with a plain psql \copy
// (bench/bulk_load_compare.sh).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <set>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "db/db_signature.h"
#include "ruleset/rule_parser.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "utils/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;
using namespace kivozeb::bench;

// A scratch root (readable by the database server) holding the ruleset, the
// parsed rules, and a fresh database with their classtypes.
class LoadSetup {
 public:
  LoadSetup() {
    const std::string source = rulesetFolder();
    kivozeb::test::installRuleset(root_, source);
    Utils::RuleParser parser;
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().extension() != ".rules") {
        continue;
      }
      if (!parser.parse(entry.path().filename().string(), rules)) {
        throw std::runtime_error("cannot parse " + entry.path().string());
      }
    }

    kivozeb::test::recreateDatabase();
    Signature::DBSignature db;
    if (!db.connect()) {
      throw std::runtime_error("cannot connect to the package database");
    }
    std::set<std::string> classes;
    for (const _rule_info& rule : rules) {
      classes.insert(rule.classtype);
    }
    for (const std::string& name : classes) {
      db.insertSignatureClass(name, "", 1);
    }
  }

  std::list<_rule_info> rules;

 private:
  kivozeb::test::ScratchRoot root_;
};

// Writing the staging file of the whole ruleset (class map read included).
void BM_SignatureCsvWrite(benchmark::State& state) {
  try {
    LoadSetup setup;
    Signature::DBSignature db;
    db.connect();
    const std::string path = Utils::resolvePath(Paths::kSignatureCsv);
    for (auto _ : state) {
      db.ruleListToDbCsvFile(setup.rules, path);
      state.PauseTiming();
      unlink(path.c_str());
      state.ResumeTiming();
    }
    state.counters["rules"] = static_cast<double>(setup.rules.size());
    if (const char* out = std::getenv("KIVOZEB_BENCH_CSV_OUT")) {
      unlink(out);
      db.ruleListToDbCsvFile(setup.rules, out);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_SignatureCsvWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole bulk load into an empty signature table: staging file, COPY,
// removal of the file.
void BM_SignatureBulkLoad(benchmark::State& state) {
  try {
    LoadSetup setup;
    Signature::DBSignature db;
    db.connect();
    for (auto _ : state) {
      state.PauseTiming();
      kivozeb::test::queryValue("TRUNCATE signature");
      state.ResumeTiming();
      db.insertSignature(setup.rules);
    }
    state.counters["rules"] = static_cast<double>(setup.rules.size());
    state.counters["rules_per_s"] =
        benchmark::Counter(static_cast<double>(setup.rules.size()), benchmark::Counter::kIsIterationInvariantRate);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_SignatureBulkLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
