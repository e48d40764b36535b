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
// what the update adds around them (tarball check, install, record,
// clean-up). Both report peak_rss_MiB (this
// process, peak forgotten before the run) and children_peak_MiB (the largest
// program it ran: wget, tar, cp...). The database server's memory is not
// included.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again from db/schema/kivo_create_postgresql. The tarball is read
// from $KIVOZEB_DATA_DIR/et-open-2025/emerging.rules.tar.gz (default: the
// compile-time KIVOZEB_DATA_DIR, else ../shared/data); the benchmarks are
// skipped when it or the cluster is absent.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/signature_config.h"
#include "db/db_policy.h"
#include "db/db_signature.h"
#include "signature/signature_manager.h"
#include "tests/updater/http_server.h"
#include "updater/ruleset_updater.h"
#include "utils/database_utils.h"
#include "utils/paths.h"
#include "utils/rule_parser.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;

constexpr int kSignaturePolicies = 1000;
constexpr int kFilterPolicies = 200;
// Copies carry exclusion lists; longer rules would not fit the rule
// parser's line limit once rewritten.
constexpr size_t kLongestPolicyRule = 400;
constexpr char kTarballPath[] = "/open/suricata-5.0/emerging.rules.tar.gz";
constexpr char kVersionPath[] = "/open/suricata-5.0/version.txt";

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
  const char* fromEnv = std::getenv("KIVOZEB_SOURCE_DIR");
  const fs::path source = fromEnv != nullptr ? fs::path(fromEnv) : fs::path(__FILE__).parent_path().parent_path();
  return (source / "db/schema/kivo_create_postgresql").string();
}

void runSql(const char* database, const std::string& sql) {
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
  runSql("postgres", "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
  runSql("postgres", "CREATE DATABASE kivozeb");
  std::ifstream in(schemaScript());
  if (!in) {
    throw std::runtime_error("schema script not found: " + schemaScript());
  }
  std::stringstream text;
  text << in.rdbuf();
  runSql("kivozeb", text.str());
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Forgets the process's memory peak so far (Linux), so that the peak read
// afterwards belongs to the run.
void forgetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
}

// The process's peak resident memory (VmHWM), in MiB.
double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0.0;
}

// The largest peak of the programs run and waited for so far, in MiB.
double childrenPeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Stores the policies directly in the policy tables: signature policies on
// every n-th rule short enough for copies, and filter policies (pairs,
// sources alone, destinations alone), two per sid, half of them on sids
// with a signature policy.
void storePolicies() {
  Signature::DBSignature signatures;
  Signature::DBPolicy policies;
  if (!signatures.connect() || !policies.connect()) {
    throw std::runtime_error("cannot connect");
  }
  Utils::RuleParser parser;
  std::vector<_rule_info> candidates;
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
  const std::vector<std::string> actions{"drop", "alert", "disabled"};
  for (int i = 0; i < kSignaturePolicies; ++i) {
    const _rule_info& rule = candidates[i * step];
    Signature::SignaturePolicy policy;
    policy.sid = std::stoi(rule.sid);
    policy.class_name = rule.classtype;
    policy.name = rule.msg;
    policy.action = actions[i % actions.size()];
    policies.addSignaturePolicy(policy);
  }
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
      if ((i + j) % 3 != 2) {
        filter.ip_src = host;
      }
      if ((i + j) % 3 != 1) {
        filter.ip_dst = "192.168." + std::to_string(j) + "." + std::to_string(i % 250 + 1);
      }
      policies.addFilterPolicy(filter);
    }
  }
}

// A private KIVOZEB_ROOT (readable by the database server) on which the
// ruleset is installed, built into a fresh database and carries the
// policies' copies, the programs an update runs (links to the machine's
// own), and a loopback server offering the same release under a new
// version.
class InstalledRouter {
 public:
  InstalledRouter() {
    const std::string tarball = dataDir() + "/et-open-2025/emerging.rules.tar.gz";
    if (!fs::is_regular_file(tarball)) {
      throw std::runtime_error("ruleset data et-open-2025 is absent");
    }
    char pattern[] = "/tmp/kivozeb-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    chmod(root_.c_str(), 0755);
    setenv(Utils::kRootEnv, root_.c_str(), 1);
    for (const char* dir : {"/tmp", "/bin", "/usr/bin", "/var/run", Paths::kEtcDir, Paths::kDatabaseDir,
                            Paths::kRulesTopDir}) {
      fs::create_directories(Utils::resolvePath(dir));
    }
    chmod(Utils::resolvePath("/tmp").c_str(), 01777);
    for (const char* program : {Paths::kMv, Paths::kCp, Paths::kRm, Paths::kTar, Paths::kTouch, Paths::kMkdir,
                                Paths::kWget}) {
      fs::create_symlink(program, Utils::resolvePath(program));
    }
    const std::string bytes = readBytes(tarball);
    writeText(Utils::resolvePath(Paths::kOldRulesTarball), bytes);
    writeText(Utils::resolvePath(Paths::kEtOpenVersionFile), "1\n");
    writeText(Utils::resolvePath(Paths::kShippedSignatureConf), "");
    server_.serve(kTarballPath, bytes);
    server_.serve(kVersionPath, "2\n");
    writeText(Utils::resolvePath(Paths::kUpdaterSourceConf), "etopen_server=" + server_.baseUrl() + "\n");

    recreateDatabase();
    SignatureConfig signatures;
    if (!signatures.resetRules()) {
      throw std::runtime_error("cannot install the ruleset");
    }
    Signature::SignatureManager().buildSignatureDatabase();
    storePolicies();
    Signature::SignatureManager().patchPolicyRule();
  }
  ~InstalledRouter() {
    server_.stop();
    unsetenv(Utils::kRootEnv);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  InstalledRouter(const InstalledRouter&) = delete;
  InstalledRouter& operator=(const InstalledRouter&) = delete;

 private:
  std::string root_;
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

}  // namespace
