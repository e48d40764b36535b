// Bulk load of a full parsed ruleset into the signature table: the staging
// file alone, and the whole load (staging file and server-side COPY) into
// an empty table.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again from db/schema/kivo_create_postgresql. The ruleset is read
// from $KIVOZEB_DATA_DIR/et-open-2025/rules (default: the compile-time
// KIVOZEB_DATA_DIR, else ../shared/data); the benchmarks are skipped when it
// or the cluster is absent. With KIVOZEB_BENCH_CSV_OUT set, the staging file
// of the ruleset is also written to that path, for a comparison with a plain
// psql \copy (bench/bulk_load_compare.sh).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "db/db_signature.h"
#include "utils/paths.h"
#include "utils/rule_parser.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;

std::string dataDir() {
  if (const char* fromEnv = std::getenv("KIVOZEB_DATA_DIR")) {
    return fromEnv;
  }
#ifdef KIVOZEB_DATA_DIR
  return KIVOZEB_DATA_DIR;
#else
  return "../shared/data";
#endif
}

std::string schemaScript() {
  if (const char* fromEnv = std::getenv("KIVOZEB_SOURCE_DIR")) {
    return std::string(fromEnv) + "/db/schema/kivo_create_postgresql";
  }
#ifdef KIVOZEB_SOURCE_DIR
  return std::string(KIVOZEB_SOURCE_DIR) + "/db/schema/kivo_create_postgresql";
#else
  return "db/schema/kivo_create_postgresql";
#endif
}

void run(const char* database, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQsetdbLogin(nullptr, nullptr, nullptr, nullptr, database, "postgres", nullptr), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("no database server: ") + PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql.substr(0, 80) + ": " + PQerrorMessage(conn.get()));
  }
}

void recreateDatabase() {
  run("postgres", "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
  run("postgres", "CREATE DATABASE kivozeb");
  std::ifstream in(schemaScript());
  if (!in) {
    throw std::runtime_error("schema script not found: " + schemaScript());
  }
  std::stringstream text;
  text << in.rdbuf();
  run("kivozeb", text.str());
}

// A private KIVOZEB_ROOT (readable by the database server) holding the
// ruleset, the parsed rules, and a fresh database with their classtypes.
class LoadSetup {
 public:
  LoadSetup() {
    const std::string source = dataDir() + "/et-open-2025/rules";
    if (!fs::is_directory(source)) {
      throw std::runtime_error("ruleset data et-open-2025 is absent");
    }
    char pattern[] = "/tmp/kivozeb-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
    chmod(root.c_str(), 0755);
    setenv(Utils::kRootEnv, root.c_str(), 1);
    fs::create_directories(root + "/tmp");
    chmod((root + "/tmp").c_str(), 01777);
    const std::string rulesetDir = Utils::resolvePath(Paths::kRulesetDir);
    fs::create_directories(rulesetDir);

    Utils::RuleParser parser;
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().extension() != ".rules") {
        continue;
      }
      fs::copy_file(entry.path(), rulesetDir + "/" + entry.path().filename().string());
      if (!parser.parse(entry.path().filename().string(), rules)) {
        throw std::runtime_error("cannot parse " + entry.path().string());
      }
    }

    recreateDatabase();
    Signature::DBSignature db;
    if (!db.connect()) {
      throw std::runtime_error("cannot connect");
    }
    std::set<std::string> classes;
    for (const _rule_info& rule : rules) {
      classes.insert(rule.classtype);
    }
    for (const std::string& name : classes) {
      db.insertSignatureClass(name, "", 1);
    }
  }
  ~LoadSetup() {
    unsetenv(Utils::kRootEnv);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::list<_rule_info> rules;

 private:
  std::string root;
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
      run("kivozeb", "TRUNCATE signature");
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
