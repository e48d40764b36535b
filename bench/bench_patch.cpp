// The policy engine after a ruleset rebuild: the database build from the
// converted rule files, and the re-patching of 1,000 signature policies and
// 200 filter policies into the rebuilt companion files. Reports the time per
// run and per policy.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again from db/schema/kivo_create_postgresql. The ruleset is read
// from $KIVOZEB_DATA_DIR/et-open-2025/rules (default: the compile-time
// KIVOZEB_DATA_DIR, else ../shared/data); the benchmarks are skipped when it
// or the cluster is absent.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "convertor/rule_convertor.h"
#include "db/db_policy.h"
#include "db/db_signature.h"
#include "signature/signature_manager.h"
#include "utils/paths.h"
#include "utils/rule_parser.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;

constexpr int kSignaturePolicies = 1000;
constexpr int kFilterPolicies = 200;
// Copies carry exclusion lists; rules longer than this would not fit the
// rule parser's line limit once rewritten.
constexpr size_t kLongestPolicyRule = 400;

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

// The schema script of the source tree this file belongs to, unless
// $KIVOZEB_SOURCE_DIR names another tree.
std::string schemaScript() {
  const char* fromEnv = std::getenv("KIVOZEB_SOURCE_DIR");
  const fs::path source = fromEnv != nullptr ? fs::path(fromEnv) : fs::path(__FILE__).parent_path().parent_path();
  return (source / "db/schema/kivo_create_postgresql").string();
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
// extracted ruleset converted into the signature folder, the programs the
// rule files need (links to the machine's own) and a fresh database.
class RebuiltRoot {
 public:
  RebuiltRoot() {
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
    fs::create_directories(root + "/bin");
    for (const char* program : {Paths::kMv, Paths::kRm, Paths::kMkdir, Paths::kTouch}) {
      fs::create_symlink(program, Utils::resolvePath(program));
    }
    const fs::path rulesetDir = Utils::resolvePath(Paths::kRulesetDir);
    fs::create_directories(rulesetDir);
    fs::copy(source, rulesetDir, fs::copy_options::recursive);
    fs::copy_file(rulesetDir / "classification.config", Utils::resolvePath(Paths::kClassificationConfig));
    fs::create_directories(Utils::resolvePath(Paths::kDatabaseDir));

    RuleConvertor convertor;
    std::vector<ClassificationInfo> classes;
    if (!convertor.removeAllSignatureFile() || !convertor.createSignatureDir() ||
        !convertor.readClassificationFileAndGetInfo(classes) || !convertor.touchSignatureFile(classes) ||
        !convertor.convertRulesetToSignature()) {
      throw std::runtime_error("conversion failed");
    }
    recreateDatabase();
  }
  ~RebuiltRoot() {
    unsetenv(Utils::kRootEnv);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Empties the companion files, as a rebuild of the signature folder leaves
  // them, and forgets the copies of the previous run.
  void emptyCompanions() const {
    for (const auto& entry : fs::directory_iterator(Utils::resolvePath(Paths::kSignatureDir))) {
      const std::string name = entry.path().filename().string();
      for (const char* suffix : {"_modified", "_filter", "_addition"}) {
        const std::string end(suffix);
        if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) {
          std::ofstream truncate(entry.path(), std::ios::trunc);
        }
      }
    }
    run("kivozeb", "TRUNCATE modified_signature");
  }

 private:
  std::string root;
};

// Stores the benchmark's policies directly in the policy tables: signature
// policies on every n-th rule short enough for copies, and filter policies
// (pairs, sources alone, destinations alone) on some of those sids and on
// others. Returns the number of raw sids with a policy.
size_t storePolicies() {
  Utils::RuleParser parser;
  std::vector<_rule_info> candidates;
  Signature::DBSignature signatures;
  if (!signatures.connect()) {
    throw std::runtime_error("cannot connect");
  }
  for (const std::string& classtype : signatures.listSignatureClass()) {
    std::list<_rule_info> rules;
    parser.parseSignature(classtype, rules);
    for (_rule_info& rule : rules) {
      if (rule.raw_rule.size() <= kLongestPolicyRule) {
        candidates.push_back(std::move(rule));
      }
    }
  }
  const size_t wanted = kSignaturePolicies + kFilterPolicies / 2;
  if (candidates.size() < wanted) {
    throw std::runtime_error("too few short rules");
  }
  const size_t step = candidates.size() / wanted;

  Signature::DBPolicy policies;
  if (!policies.connect()) {
    throw std::runtime_error("cannot connect");
  }
  const std::vector<std::string> actions{"drop", "alert", "disabled"};
  std::set<int> sids;
  for (int i = 0; i < kSignaturePolicies; ++i) {
    const _rule_info& rule = candidates[i * step];
    Signature::SignaturePolicy policy;
    policy.sid = std::stoi(rule.sid);
    policy.class_name = rule.classtype;
    policy.name = rule.msg;
    policy.action = actions[i % actions.size()];
    policies.addSignaturePolicy(policy);
    sids.insert(policy.sid);
  }
  // Two filters per sid: half on sids with a signature policy, half on
  // sids without one.
  for (int i = 0; i < kFilterPolicies / 2; ++i) {
    const size_t index = i % 2 == 0 ? static_cast<size_t>(i) * step : (kSignaturePolicies + i) * step;
    const _rule_info& rule = candidates[index];
    const std::string host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    for (int j = 0; j < 2; ++j) {
      Signature::FilterPolicy filter;
      filter.sid = std::stoi(rule.sid);
      filter.class_name = rule.classtype;
      filter.name = rule.msg;
      filter.action = actions[(i + j) % actions.size()];
      switch ((i + j) % 3) {
        case 0:
          filter.ip_src = host;
          filter.ip_dst = "192.168.0." + std::to_string(j + 1);
          break;
        case 1:
          filter.ip_src = host;
          break;
        default:
          filter.ip_dst = "192.168.1." + std::to_string(j + 1);
          break;
      }
      policies.addFilterPolicy(filter);
    }
    sids.insert(std::stoi(rule.sid));
  }
  return sids.size();
}

// The database build from the converted ruleset into an empty database.
void BM_BuildSignatureDatabase(benchmark::State& state) {
  try {
    RebuiltRoot root;
    for (auto _ : state) {
      state.PauseTiming();
      recreateDatabase();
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
