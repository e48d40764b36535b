// The web API's policy requests through the host program and the signature
// plug-in, each beside the policy engine's own time for the same change
// (measured in the same run):
// - "set" dropping 1000 signatures of the largest classtype (each without a
//   copy yet), against SignatureManager::setPolicy plus the configuration
//   write (SuricataConf::apply), which "set" does too;
// - "add" of one filter policy with 1000 signature policies (and 200 filter
//   policies) stored, against SignatureManager::addFilterPolicy and
//   setClassPolicyForSid ("add" regenerates no configuration);
// - the policy list with those policies stored, against
//   SignatureManager::listPolicy.
// A host request is a whole process: start, plug-in load, two database
// connections, the request's checks, the work, the answer. The fixed part
// (start, load, answer) is measured alone with the classification list,
// which reads one file and no database.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT) and the real ruleset
// ($KIVOZEB_DATA_DIR/et-open-2025); skipped without them.

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "platform/klibc.h"
#include "sensor/suricata_conf.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/policy_request.h"
#include "tests/support/signature_world.h"
#include "utils/json_utils.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using namespace kivozeb::bench;

constexpr size_t kSetSignatures = 1000;
constexpr char kFilterDestination[] = "10.250.0.1";

// The full ruleset converted and loaded, the engine configuration template
// and the shipped per-classtype settings in place; made once per run.
class WebApiWorld {
 public:
  static WebApiWorld& get() {
    static WebApiWorld world;
    return world;
  }

  // No policy and no copy; the largest classtype's files as converted. The
  // tables are vacuumed, so that each request meets the same database
  // whatever ran before it (the reset rewrites every signature row).
  void reset() {
    kivozeb::test::queryValue(
        "BEGIN; DELETE FROM policy_class; DELETE FROM policy_signature; DELETE FROM policy_filter; "
        "DELETE FROM modified_signature; UPDATE signature SET sig_action = sig_default_action; COMMIT;");
    kivozeb::test::queryValue(
        "VACUUM ANALYZE signature, modified_signature, policy_class, policy_signature, policy_filter");
    for (const auto& [suffix, text] : files) {
      world.root().writeFile(std::string(Paths::kSignatureDir) + "/" + classtype + suffix, text);
    }
  }

  // reset(), then the stored policies of the policy benchmarks; returns a
  // sid of the largest classtype that has none of them.
  int resetWithStoredPolicies() {
    reset();
    storePolicies();
    for (int sid : sids) {
      const std::string text = std::to_string(sid);
      if (kivozeb::test::queryValue("SELECT (SELECT count(*) FROM policy_signature WHERE raw_sid = " + text +
                                    ") + (SELECT count(*) FROM policy_filter WHERE raw_sid = " + text + ")") == "0") {
        return sid;
      }
    }
    throw std::runtime_error("every signature of the classtype has a policy");
  }

  Json::Value dropRequest() const {
    std::vector<std::pair<Json::Value, Json::Value>> signatures;
    for (size_t i = 0; i < kSetSignatures; ++i) {
      signatures.emplace_back(sids[i], "drop");
    }
    return kivozeb::test::policyRequest(classtype, "", signatures);
  }

  kivozeb::test::SignatureWorld world{rulesetFolder()};
  std::string classtype;
  std::vector<int> sids;  // the classtype's signatures, in file order

 private:
  WebApiWorld() {
    useMachinePrograms(world.root());
    // As in the web API tests: the sensor is off, so a policy write measures
    // the write and the configuration, never an engine restart (which would
    // need the router's firewall and job control).
    world.root().writeFile(Paths::kSensorConf, "enable_sensor=no\n");
    const std::string configDir = std::filesystem::path(world.root().path(Paths::kSuricataTemplate)).parent_path();
    std::filesystem::create_directories(configDir);
    std::filesystem::copy_file(kivozeb::test::sourceDir() + "/sensor/suricata.yaml.template",
                               world.root().path(Paths::kSuricataTemplate),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(kivozeb::test::sourceDir() + "/signature/signature.conf",
                               world.root().path(Paths::kSignatureConf),
                               std::filesystem::copy_options::overwrite_existing);
    classtype = largestClasstype(world.classes(), sids);
    if (sids.size() < kSetSignatures) {
      throw std::runtime_error("the largest classtype has fewer than 1000 signatures");
    }
    for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
      files[suffix] = world.signatureFile(classtype, suffix);
    }
  }

  std::map<std::string, std::string> files;  // suffix to the converted text
};

// Runs one request through the host program; throws unless it answers
// success.
void hostRequest(const std::string& method, const Json::Value& params,
                 const std::string& api = "KIVO.ZEB.Signature.Policy") {
  Json::Value request(Json::objectValue);
  request["api"] = api;
  request["version"] = 1;
  request["method"] = method;
  request["params"] = params;
  const std::string text = Utils::toString(request);
  FILE* answer = KLIBCPopen(KIVOWEBAPI_PROGRAM, "r", "--plugin", SIGNATURE_WEBAPI_PLUGIN, "--request", text.c_str(),
                            nullptr);
  if (answer == nullptr) {
    throw std::runtime_error("cannot run the host program");
  }
  std::string line;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, answer)) > 0;) {
    line.append(buffer, n);
  }
  KLIBCPclose(answer);
  if (line.find("\"success\":true") == std::string::npos) {
    throw std::runtime_error(method + " answered " + line);
  }
}

Signature::FilterPolicy destinationFilter(int sid) {
  Signature::FilterPolicy filter;
  filter.sid = sid;
  filter.action = "drop";
  filter.ip_dst = kFilterDestination;
  return filter;
}

WebApiWorld* worldOrSkip(benchmark::State& state) {
  try {
    return &WebApiWorld::get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// ---- set: 1000 signatures dropped -------------------------------------------------

void setDrop(benchmark::State& state, bool throughHost) {
  WebApiWorld* world = worldOrSkip(state);
  if (world == nullptr) {
    return;
  }
  const Json::Value policy = world->dropRequest();
  Json::Value params(Json::objectValue);
  params["policy"] = policy;
  for (auto _ : state) {
    state.PauseTiming();
    try {
      world->reset();
      state.ResumeTiming();
      if (throughHost) {
        hostRequest("set", params);
      } else {
        Signature::SignatureManager().setPolicy(policy);
        SuricataConf conf;
        if (!conf.apply()) {
          throw std::runtime_error("cannot write the engine configuration");
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetLabel(world->classtype);
}

void BM_WebApiSetDrop1000(benchmark::State& state) { setDrop(state, true); }
void BM_EngineSetDrop1000(benchmark::State& state) { setDrop(state, false); }

// ---- add: one filter policy with 1000 policies stored ----------------------------------

void addFilter(benchmark::State& state, bool throughHost) {
  WebApiWorld* world = worldOrSkip(state);
  if (world == nullptr) {
    return;
  }
  int sid = 0;
  try {
    sid = world->resetWithStoredPolicies();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  Json::Value params(Json::objectValue);
  params["sid"] = sid;
  params["action"] = "drop";
  params["comment"] = "";
  params["ip_dst"] = kFilterDestination;
  for (auto _ : state) {
    state.PauseTiming();
    try {
      Signature::SignatureManager manager;
      if (manager.isFilterPolicyExist(destinationFilter(sid))) {
        manager.deleteFilterPolicy(destinationFilter(sid));
      }
      state.ResumeTiming();
      if (throughHost) {
        hostRequest("add", params);
      } else {
        Signature::SignatureManager engine;
        engine.addFilterPolicy(destinationFilter(sid));
        engine.setClassPolicyForSid(sid);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["stored_policies"] = kSignaturePolicies + kFilterPolicies;
}

void BM_WebApiAddFilterWith1000Stored(benchmark::State& state) { addFilter(state, true); }
void BM_EngineAddFilterWith1000Stored(benchmark::State& state) { addFilter(state, false); }

// ---- list with 1000 policies stored ------------------------------------------------------

void listPolicies(benchmark::State& state, bool throughHost) {
  WebApiWorld* world = worldOrSkip(state);
  if (world == nullptr) {
    return;
  }
  try {
    world->resetWithStoredPolicies();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    try {
      if (throughHost) {
        hostRequest("list", Json::Value(Json::objectValue));
      } else {
        benchmark::DoNotOptimize(Signature::SignatureManager().listPolicy());
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["stored_policies"] = kSignaturePolicies + kFilterPolicies;
}

void BM_WebApiListWith1000Stored(benchmark::State& state) { listPolicies(state, true); }
void BM_EngineListWith1000Stored(benchmark::State& state) { listPolicies(state, false); }

// ---- The host program's fixed cost ---------------------------------------------------

void BM_WebApiHostClassificationList(benchmark::State& state) {
  if (worldOrSkip(state) == nullptr) {
    return;
  }
  for (auto _ : state) {
    try {
      hostRequest("list", Json::Value(Json::objectValue), "KIVO.ZEB.Signature.Classification");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

// Wall time: most of the work is done by the database server and the host
// program's process.
BENCHMARK(BM_EngineSetDrop1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WebApiSetDrop1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EngineAddFilterWith1000Stored)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_WebApiAddFilterWith1000Stored)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_EngineListWith1000Stored)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_WebApiListWith1000Stored)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_WebApiHostClassificationList)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
