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
// (default: the compile-time KIVOZEB_DATA_DIR); the benchmarks are skipped
// when it or the cluster is absent.

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "convertor/rule_convertor.h"
#include "db/db_signature.h"
#include "signature/signature_manager.h"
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

std::string sourceDir() {
  if (const char* fromEnv = std::getenv("KIVOZEB_SOURCE_DIR")) {
    return fromEnv;
  }
#ifdef KIVOZEB_SOURCE_DIR
  return KIVOZEB_SOURCE_DIR;
#else
  return ".";
#endif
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

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private KIVOZEB_ROOT with the full ruleset converted into per-classtype
// files and a fresh database loaded from them; made once per run.
class PolicyWorld {
 public:
  static PolicyWorld& get() {
    static PolicyWorld world;
    return world;
  }

  // Removes every policy and copy and puts the largest classtype's files
  // back as converted.
  void reset() const {
    runSql("kivozeb",
           "BEGIN; DELETE FROM policy_class; DELETE FROM policy_signature; DELETE FROM policy_filter; "
           "DELETE FROM modified_signature; UPDATE signature SET sig_action = sig_default_action; COMMIT;");
    for (const auto& [name, text] : files) {
      std::ofstream(name, std::ios::trunc) << text;
    }
  }

  Json::Value request(size_t count, const char* action) const {
    Json::Value element;
    element["class_name"] = classtype;
    element["action"] = "";
    element["signatures"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < count && i < sids.size(); ++i) {
      Json::Value signature;
      signature["sid"] = sids[i];
      signature["action"] = action;
      element["signatures"].append(signature);
    }
    Json::Value array(Json::arrayValue);
    array.append(element);
    return array;
  }

  std::string classtype;
  std::vector<int> sids;  // the classtype's signatures, in file order

 private:
  PolicyWorld() {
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
    for (const char* program : {"/bin/mv", "/bin/rm", "/bin/mkdir", "/bin/cp", "/bin/touch"}) {
      fs::create_symlink(program, Utils::resolvePath(program));
    }
    const std::string rulesetDir = Utils::resolvePath(Paths::kRulesetDir);
    fs::create_directories(rulesetDir);
    fs::create_directories(Utils::resolvePath(Paths::kSignatureDir));
    for (const auto& entry : fs::directory_iterator(source)) {
      fs::copy_file(entry.path(), rulesetDir + "/" + entry.path().filename().string());
    }
    fs::copy_file(source + "/classification.config", Utils::resolvePath(Paths::kClassificationConfig),
                  fs::copy_options::overwrite_existing);

    RuleConvertor convertor;
    std::vector<ClassificationInfo> classes;
    if (!convertor.removeAllSignatureFile() || !convertor.createSignatureDir() ||
        !convertor.readClassificationFileAndGetInfo(classes) || !convertor.touchSignatureFile(classes) ||
        !convertor.convertRulesetToSignature()) {
      throw std::runtime_error("cannot convert the ruleset");
    }

    runSql("postgres", "DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
    runSql("postgres", "CREATE DATABASE kivozeb");
    runSql("kivozeb", readAll(sourceDir() + "/db/schema/kivo_create_postgresql"));
    Signature::DBSignature table;
    if (!table.connect()) {
      throw std::runtime_error("cannot connect to the package database");
    }
    Utils::RuleParser parser;
    std::list<_rule_info> rules;
    size_t largest = 0;
    for (const ClassificationInfo& info : classes) {
      table.insertSignatureClass(info.name, info.description, info.priority);
      std::list<_rule_info> classRules;
      if (!parser.parseSignature(info.name, classRules)) {
        throw std::runtime_error("cannot read the rule file of " + info.name);
      }
      if (classRules.size() > largest) {
        largest = classRules.size();
        classtype = info.name;
        sids.clear();
        for (const _rule_info& rule : classRules) {
          sids.push_back(std::stoi(rule.sid));
        }
      }
      rules.splice(rules.end(), classRules);
    }
    table.insertSignature(rules);
    table.updateSignatureCount();

    const std::string folder = Utils::resolvePath(Paths::kSignatureDir) + "/" + classtype;
    for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
      files[folder + suffix] = readAll(folder + suffix);
    }
  }

  ~PolicyWorld() {
    unsetenv(Utils::kRootEnv);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::string root;
  std::map<std::string, std::string> files;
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
    world->reset();
    try {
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

// 0 stands for all of the classtype's signatures.
// Wall time: most of the work is done by the database server.
BENCHMARK(BM_SetPolicyNewCopies)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SetPolicyExistingCopies)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
