// Sensor start and stop in a network namespace of the benchmark's own, and
// the database reset.
//
// BM_SensorStartStop/<interfaces>: 2 or 6 WAN-side interfaces (veths named
// by the WAN ports, PPPoE connections, the VPN client and the USB modem),
// 1,000 devices in the device table (half of them excluded), signatures
// already built (sample ruleset). Each iteration, in a child process inside
// the namespace: startSensor() (offloads off, configuration generated,
// firewall programmed with the machine's iptables and ipset, engine job
// started through the job-control stand-in) and stopSensor(); then each
// phase alone. The manual time is start + stop; counters give each phase
// in ms. Needs root (namespaces), iptables, ipset and the private cluster;
// skipped otherwise. Sets are hash:ip on kernels without hash:mac, so the
// MAC members are not written there.
//
// BM_DatabaseReset/<form>: the et-open-2025 signature database with 1,200
// policies (bench_support's storePolicies), reset by DBRecovery (form 0:
// stop, drop with the session check, create, schema, marker, start; the
// start does not fork) or by a plain dropdb, createdb and psql of the schema
// (form 1). The database is copied back from a template between
// iterations, outside the timing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "config/settings_config.h"
#include "platform/klibc.h"
#include "sensor/db_recovery.h"
#include "sensor/p_sensor.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/support/database.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "tests/support/upstart_jobs.h"
#include "utils/paths.h"
#include "utils/sleep_utils.h"

namespace {

using namespace KIVO::IPS;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Seconds of `what` in ms, added to `out` under `name`.
template <class F>
void timed(std::map<std::string, double>& out, const std::string& name, F what) {
  const auto start = Clock::now();
  if (!what()) {
    throw std::runtime_error(name + " failed");
  }
  out[name] += msSince(start);
}

void BM_SensorStartStop(benchmark::State& state) {
  const int interfaces = static_cast<int>(state.range(0));
  try {
    kivozeb::test::NetNamespace ns;
    if (!ns.usable()) {
      state.SkipWithError(("network namespace refused: " + ns.whyUnusable()).c_str());
      return;
    }
    kivozeb::test::SignatureWorld world;
    kivozeb::test::ScratchRoot& root = world.root();
    kivozeb::test::installUpstart(root);
    kivozeb::test::installShippedTemplate(root);
    root.linkMachineProgram(Paths::kIptables);
    root.linkMachineProgram(Paths::kIptablesRestore);
    root.linkMachineProgram("/usr/sbin/ipset");
    root.linkMachineProgram(Paths::kTouch);
    root.linkMachineProgram(Paths::kRm);
    setenv("KIVO_IPSET_MAC_SET_TYPE", "hash:ip", 1);
    root.writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    root.writeFile(Paths::kRouterInfo, "unique=kivoteka_birch_rt2600\n");
    kivozeb::test::queryValue(
        "INSERT INTO device (mac, detect) SELECT '02:00:00:' || lpad(to_hex(i / 65536), 2, '0') || ':' || "
        "lpad(to_hex((i / 256) % 256), 2, '0') || ':' || lpad(to_hex(i % 256), 2, '0'), i % 2 = 0 "
        "FROM generate_series(1, 1000) i");

    const std::vector<std::string> names = {"vA", "vB", "vC", "vD", "vE", "vF"};
    for (int i = 0; i < interfaces; ++i) {
      ns.mustIp({"link", "add", names[i], "type", "veth", "peer", "name", names[i] + "p"});
      ns.mustIp({"addr", "add", "10.9." + std::to_string(i) + ".1/24", "dev", names[i]});
      ns.mustIp({"link", "set", names[i], "up"});
      ns.mustIp({"link", "set", names[i] + "p", "up"});
    }
    root.writeFile("/var/run/kivo-platform/wan.json", R"({"wan": ["vA", "vB"]})");
    if (interfaces == 6) {
      root.writeFile("/var/run/kivo-platform/pppoe.json",
                     R"({"connections": [{"id": 1, "port": "1", "status": 2, "ifname": "vC", "net_address": "10.9.2.1"},)"
                     R"( {"id": 2, "port": "2", "status": 2, "ifname": "vD", "net_address": "10.9.3.1"}]})");
      root.writeFile(Paths::kVpnClientCurrent, "[curr_info]\nip=10.9.4.1\nif=vE\n");
      root.writeFile("/var/run/kivo-platform/usbmodem/m1.json",
                     R"({"ifname": "vF", "interface_ip": "10.9.5.1", "net_status": "connected"})");
    }
    for (const char* chain : {"KIVO_INPUT_ACCEPT", "KIVO_FORWARD_ACCEPT", "ZEB_INPUT", "ZEB_OUTPUT", "ZEB_FORWARD"}) {
      ns.exec({"iptables", "-N", chain});
    }
    ns.exec({"iptables", "-A", "INPUT", "-j", "KIVO_INPUT_ACCEPT"});
    ns.exec({"iptables", "-A", "FORWARD", "-j", "KIVO_FORWARD_ACCEPT"});

    std::map<std::string, double> phases;
    for (auto _ : state) {
      const std::string result = ns.runInside([] {
        Json::Value config;
        SensorConfig().get(config);
        PSensor sensor(config);
        std::map<std::string, double> t;
        timed(t, "start_ms", [&] { return sensor.startSensor(); });
        timed(t, "stop_ms", [&] { return sensor.stopSensor(); });
        const Json::Value ifnames = sensor.getActivatedIfnameList();
        timed(t, "offloads_off_ms", [&] {
          for (const Json::Value& name : ifnames) sensor.disableNicOffload(name.asString());
          return true;
        });
        timed(t, "configuration_ms", [&] { return sensor.applySuricataConf(); });
        timed(t, "firewall_ms", [&] { return sensor.setIptable(); });
        const std::string start = Utils::resolvePath(Paths::kStart);
        const std::string stop = Utils::resolvePath(Paths::kStop);
        timed(t, "job_start_ms",
              [&] { return KLIBCExec(start.c_str(), "kivosuricata", "MODE=ips", nullptr, nullptr) == 0; });
        timed(t, "job_stop_ms", [&] { return KLIBCExec(stop.c_str(), "kivosuricata", nullptr, nullptr, nullptr) == 0; });
        timed(t, "firewall_clean_ms", [&] { return sensor.cleanIptable(); });
        timed(t, "offloads_restore_ms", [&] {
          for (const Json::Value& name : ifnames) sensor.enableNicOffload(name.asString());
          return true;
        });
        std::ostringstream out;
        out << ifnames.size();
        for (const auto& [name, ms] : t) out << " " << name << " " << ms;
        return out.str();
      });
      std::istringstream in(result);
      size_t programmed = 0;
      in >> programmed;
      if (static_cast<int>(programmed) != interfaces) {
        state.SkipWithError(("programmed " + std::to_string(programmed) + " interfaces").c_str());
        break;
      }
      std::string name;
      double ms = 0;
      double total = 0;
      while (in >> name >> ms) {
        phases[name] += ms;
        if (name == "start_ms" || name == "stop_ms") total += ms;
      }
      state.SetIterationTime(total / 1000.0);
    }
    for (const auto& [name, ms] : phases) {
      state.counters[name] = ms / static_cast<double>(state.iterations());
    }
    state.counters["devices"] = 1000;
    unsetenv("KIVO_IPSET_MAC_SET_TYPE");
  } catch (const std::exception& error) {
    unsetenv("KIVO_IPSET_MAC_SET_TYPE");
    state.SkipWithError(error.what());
  }
}
BENCHMARK(BM_SensorStartStop)->Arg(2)->Arg(6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DatabaseReset(benchmark::State& state) {
  const bool plain = state.range(0) == 1;
  try {
    kivozeb::test::SignatureWorld world{kivozeb::bench::rulesetFolder()};
    kivozeb::test::ScratchRoot& root = world.root();
    const size_t sids = kivozeb::bench::storePolicies();
    for (const char* program : {Paths::kPsql, Paths::kDropdb, Paths::kCreatedb, Paths::kRm, Paths::kTouch}) {
      root.linkMachineProgram(program);
    }
    kivozeb::test::installUpstart(root);
    std::filesystem::create_directories(std::filesystem::path(root.path(Paths::kSchemaScript)).parent_path());
    std::filesystem::copy_file(kivozeb::test::schemaScriptPath(), root.path(Paths::kSchemaScript),
                               std::filesystem::copy_options::overwrite_existing);
    const std::string signatures = kivozeb::test::queryValue("SELECT count(*) FROM signature");
    // The loaded database kept as a template, copied back before each run.
    const std::vector<std::string> admin = {"psql", "-q", "-U", "postgres", "-d", "postgres", "-c"};
    const auto sql = [&](const std::string& statement) {
      std::vector<std::string> args = admin;
      args.push_back(statement);
      std::string out;
      if (kivozeb::test::runCommand(args, &out) != 0) throw std::runtime_error(out);
    };
    sql("DROP DATABASE IF EXISTS kivozeb_bench_copy");
    sql("CREATE DATABASE kivozeb_bench_copy TEMPLATE kivozeb");
    SensorBase::setForkFunction([] { return 4242; });
    Utils::setSleeper([](unsigned) {});

    std::map<std::string, double> phases;
    for (auto _ : state) {
      state.PauseTiming();
      sql("DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
      sql("CREATE DATABASE kivozeb TEMPLATE kivozeb_bench_copy");
      root.writeFile(Paths::kBuildSignatureDatabaseMarker, "");
      state.ResumeTiming();
      const auto start = Clock::now();
      if (plain) {
        std::string out;
        const std::string schema = root.path(Paths::kSchemaScript);
        if (kivozeb::test::runCommand({"dropdb", "-U", "postgres", "kivozeb"}, &out) != 0 ||
            kivozeb::test::runCommand({"createdb", "-U", "postgres", "kivozeb"}, &out) != 0 ||
            kivozeb::test::runCommand({"psql", "-q", "-U", "postgres", "kivozeb", "-f", schema}, &out) != 0) {
          throw std::runtime_error(out);
        }
      } else {
        DBRecovery recovery;
        // The drop and the creation alone, then the whole reset (stop,
        // marker, drop, create, start) on a fresh copy; the iteration's
        // time is the whole reset.
        auto t = Clock::now();
        recovery.DropDatabase();
        phases["drop_ms"] += msSince(t);
        t = Clock::now();
        recovery.CreateDatabase();
        phases["create_and_schema_ms"] += msSince(t);
        state.PauseTiming();
        sql("DROP DATABASE IF EXISTS kivozeb WITH (FORCE)");
        sql("CREATE DATABASE kivozeb TEMPLATE kivozeb_bench_copy");
        state.ResumeTiming();
        t = Clock::now();
        recovery.resetDatabase();
        const double whole = msSince(t);
        phases["whole_reset_ms"] += whole;
        state.SetIterationTime(whole / 1000.0);
        continue;
      }
      const double total = msSince(start);
      phases["plain_ms"] += total;
      state.SetIterationTime(total / 1000.0);
    }
    for (const auto& [name, ms] : phases) {
      state.counters[name] = ms / static_cast<double>(state.iterations());
    }
    state.counters["signatures"] = std::stod(signatures);
    state.counters["policy_sids"] = static_cast<double>(sids);
    SensorBase::setForkFunction({});
    Utils::setSleeper({});
    sql("DROP DATABASE IF EXISTS kivozeb_bench_copy");
  } catch (const std::exception& error) {
    SensorBase::setForkFunction({});
    Utils::setSleeper({});
    state.SkipWithError(error.what());
  }
}
BENCHMARK(BM_DatabaseReset)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
