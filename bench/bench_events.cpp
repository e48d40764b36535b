// The event store at scale: the event writer's sustained rate, the event
// log's first page and count per kind of condition, and the dashboard's
// statistics, map and trends.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again. Sizes are set with KIVOZEB_BENCH_EVENTS (default 1000000):
//
//   BM_EventWrite/N       writes N events through the event writer on one
//                         connection (realistic mix: 70% TCP, 25% UDP, 5%
//                         ICMP, a payload on a quarter, 300 signatures, 3,000
//                         remote addresses, 60 days); counters events_per_s,
//                         p50_ms, p99_ms. The last size written stays for
//                         the query benchmarks below, which write it first
//                         when it is not there.
//   BM_EventLogPage/kind  listEvents, first page of 20, and
//   BM_EventLogCount/kind countEvents, per kind of condition, each with
//                         its ...Baseline: the statement as first written.
//   BM_Statistics, BM_MapData, BM_Trends over that store.
//   BM_DashboardGroups/G  a store of as many events whose (signature,
//                         address) groups number G, made with one SQL
//                         statement: statistics, map and trends, with the
//                         map's client CPU time per grouped row.
//
// Every benchmark reports peak_rss_MiB, the process's peak during the call.
//
// With KIVOZEB_BENCH_REUSE_STORE=1 the query benchmarks use the realistic
// store an earlier run left in the database when it has the size asked
// for, instead of writing it again (a million events take minutes).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "db/db.h"
#include "db/db_cache.h"
#include "db/db_event.h"
#include "db/filter.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace {

using namespace KIVO::IPS;
using namespace kivozeb::bench;
using Clock = std::chrono::steady_clock;

constexpr int kSignatures = 300;
constexpr int kClasses = 30;
constexpr int kRemoteAddresses = 3000;
constexpr int kDevices = 10;
constexpr long kSpan = 60L * 86400;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long eventsFromEnvironment() {
  const char* value = std::getenv("KIVOZEB_BENCH_EVENTS");
  return value != nullptr && *value != '\0' ? std::atol(value) : 1000000;
}

// Remote addresses: three /24s that the bench City database places, and
// 11.x.y.z beyond them (not in that database).
std::string remoteAddress(int index) {
  static const char* const kLocated[] = {"1.1.1.", "8.8.8.", "93.184.216."};
  if (index < 768) {
    return kLocated[index / 256] + std::to_string(index % 256);
  }
  return "11." + std::to_string(index / 65536 % 256) + "." + std::to_string(index / 256 % 256) + "." +
         std::to_string(index % 256);
}

unsigned long long addressValue(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return (static_cast<unsigned long long>(a) << 24) | (b << 16) | (c << 8) | d;
}

std::string className(int index) { return "class-" + std::to_string(index); }

std::string signatureName(int s) {
  static const char* const kKinds[] = {"SCAN", "WEB_SERVER", "POLICY", "TROJAN", "EXPLOIT", "DNS",
                                       "MALWARE", "INFO", "DOS", "CNC", "HUNTING", "USER_AGENTS"};
  return std::string("ET ") + kKinds[s % 12] + " synthetic signature " + std::to_string(s);
}

// One event of the realistic mix, number i of n, ending at `end`.
Json::Value realisticEvent(long i, long n, long end) {
  // A remote address keeps to a few signatures and one LAN host, as real
  // scanners and campaigns do: about 30,000 (signature, address) groups.
  const unsigned long long h = static_cast<unsigned long long>(i) * 2654435761ULL;
  const int remote = static_cast<int>((h >> 9) % kRemoteAddresses);
  const int s = static_cast<int>((remote * 7 + (h >> 3) % 5) % kSignatures);
  const unsigned long long lan = addressValue("192.168.1.2") + remote % 48;
  const bool inbound = i % 3 != 0;
  Json::Value event(Json::objectValue);
  event["sid"] = 1;
  event["sig_sid"] = 2000000 + s;
  event["sig_rev"] = 1 + s % 3;
  event["sig_name"] = signatureName(s);
  event["sig_class_name"] = className(s % kClasses);
  const long when = end - kSpan + static_cast<long>(static_cast<double>(i) * kSpan / n);
  event["timestamp"] = Utils::dateToStr("%Y-%m-%d %H:%M:%S", when);
  event["impact_flag"] = i % 5 == 0 ? 32 : 0;
  event["ip_src"] = Json::UInt64(inbound ? addressValue(remoteAddress(remote)) : lan);
  event["ip_dst"] = Json::UInt64(inbound ? lan : addressValue(remoteAddress(remote)));
  event["ip_ver"] = 4;
  event["ip_hlen"] = 5;
  event["ip_ttl"] = 64;
  event["ip_len"] = 60 + static_cast<int>(h % 1400);
  static const int kPorts[] = {80, 443, 22, 53, 8080, 3306, 1433, 25, 445, 3389, 23, 123};
  const int port = kPorts[(h >> 5) % 12];
  const int ephemeral = 1024 + static_cast<int>((h >> 3) % 64000);
  const int kind = static_cast<int>(i % 20);
  if (kind < 14) {
    event["ip_proto"] = 6;
    event["tcp_sport"] = inbound ? ephemeral : port;
    event["tcp_dport"] = inbound ? port : ephemeral;
    event["tcp_seq"] = Json::UInt64(h & 0xffffffffULL);
    event["tcp_ack"] = Json::UInt64((h >> 7) & 0xffffffffULL);
    event["tcp_off"] = 5;
    event["tcp_flags"] = 24;
    event["tcp_win"] = 64240;
  } else if (kind < 19) {
    event["ip_proto"] = 17;
    event["udp_sport"] = inbound ? ephemeral : port;
    event["udp_dport"] = inbound ? port : ephemeral;
    event["udp_len"] = 64;
  } else {
    event["ip_proto"] = 1;
    event["icmp_type"] = 8;
    event["icmp_seq"] = static_cast<int>(i % 65536);
  }
  if (i % 4 == 1) {
    event["data_payload"] = "GET /cgi-bin/test.cgi?id=" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                            "Accept: */*\r\nCookie: session=0123456789abcdef0123456789abcdef\r\n\r\n";
  }
  return event;
}

// The scratch root, zone and location database shared by every benchmark.
class EventBench {
 public:
  static EventBench& get() {
    static EventBench bench;
    return bench;
  }

  // A fresh database with the classtypes and devices.
  void freshDatabase() {
    kivozeb::test::recreateDatabase();
    std::string classes;
    for (int c = 0; c < kClasses; ++c) {
      classes += std::string(c ? ", " : "") + "('" + className(c) + "', " + std::to_string(1 + c % 4) + ")";
    }
    kivozeb::test::queryValue("INSERT INTO sig_class (sig_class_name, sig_priority) VALUES " + classes);
    for (int d = 0; d < kDevices; ++d) {
      kivozeb::test::queryValue("INSERT INTO device (mac, device_name) VALUES ('aa:00:00:00:00:0" +
                                std::to_string(d) + "', 'Device " + std::to_string(d) + "')");
    }
    stored_ = 0;
  }

  // Writes n events of the realistic mix through the writer; returns the
  // latency of each write in seconds.
  std::vector<double> writeRealistic(long n) {
    freshDatabase();
    DBEvent writer;
    if (!writer.connect()) {
      throw std::runtime_error("cannot connect to the package database");
    }
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(n));
    const long end = static_cast<long>(::time(nullptr));
    for (long i = 0; i < n; ++i) {
      Json::Value event = realisticEvent(i, n, end);
      const Clock::time_point start = Clock::now();
      event["cid"] = writer.insertEvent(event, 0);
      writer.insertEventData(event);
      latencies.push_back(seconds(Clock::now() - start));
    }
    // The event maintenance fills in the LAN devices later, and the
    // package's periodic traffic-load update vacuums the database.
    kivozeb::test::queryValue("UPDATE event SET mac_src = 'aa:00:00:00:00:0' || (cid % 10) WHERE cid % 7 = 0");
    kivozeb::test::queryValue("VACUUM ANALYZE");
    kivozeb::test::queryValue("CREATE TABLE bench_realistic_store AS SELECT " + std::to_string(n) + "::bigint AS n");
    stored_ = n;
    return latencies;
  }

  void ensureRealistic(long n) {
    if (stored_ != n && !(reuseAllowed() && storedSize() == n)) {
      writeRealistic(n);
    }
    stored_ = n;
  }

  // n events in `groups` (signature, address) groups, written by one
  // statement: remote source (located), LAN destination.
  void writeGrouped(long n, long groups) {
    freshDatabase();
    const long end = static_cast<long>(::time(nullptr));
    const std::string sql = Utils::StringUtils::format(
        "WITH g AS (SELECT i, i %% %ld AS k FROM generate_series(0::bigint, %ld) AS i), "
        "e AS (INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch, impact_flag) "
        "SELECT 1, 2000000 + k %% 300, 1, (SELECT min(sig_class_id) FROM sig_class) + k %% 30, "
        "'ET synthetic signature ' || (k %% 300), to_timestamp(%ld - %ld + i * %ld / %ld), "
        "%ld - %ld + i * %ld / %ld, 0 FROM g ORDER BY i RETURNING sid, cid, sig_sid) "
        "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_proto) SELECT e.sid, e.cid, "
        "CASE (k / 300) %% 3 WHEN 0 THEN 16843008 WHEN 1 THEN 134744064 ELSE 1572395008 END + (k / 900) %% 256, "
        "3232235786, 6 FROM e JOIN g ON g.i = e.cid - 1; ANALYZE;",
        groups, n - 1, end, kSpan, kSpan, n, end, kSpan, kSpan, n);
    kivozeb::test::queryValue(sql);
    stored_ = -1;
  }

 private:
  static bool reuseAllowed() {
    const char* value = std::getenv("KIVOZEB_BENCH_REUSE_STORE");
    return value != nullptr && std::string(value) == "1";
  }

  // The size of the realistic store the database holds, 0 for none.
  static long storedSize() {
    try {
      return std::atol(kivozeb::test::queryValue("SELECT n FROM bench_realistic_store").c_str());
    } catch (const std::exception&) {
      return 0;
    }
  }

  EventBench() {
    root_.writeFile(Paths::kSysconfigClock, "ZONE=UTC\n");
    setenv("TZ", "UTC", 1);
    setenv("PGTZ", "UTC", 1);
    tzset();
    root_.makeDir("/var/db/geoip-database");
    const std::string command = "perl '" + kivozeb::test::sourceDir() + "/tests/db/make_city_mmdb.pl' '" +
                                root_.path(Paths::kGeoIpCityMmdb) + "'";
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error("cannot write the City database: " + command);
    }
  }
  kivozeb::test::ScratchRoot root_;
  long stored_ = 0;
};

void BM_EventWrite(benchmark::State& state) {
  const long n = state.range(0);
  for (auto _ : state) {
    forgetPeakMemory();
    const Clock::time_point start = Clock::now();
    std::vector<double> latencies = EventBench::get().writeRealistic(n);
    const double elapsed = seconds(Clock::now() - start);
    state.SetIterationTime(elapsed);
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
    double total = 0;
    for (double latency : latencies) total += latency;
    std::sort(latencies.begin(), latencies.end());
    state.counters["events_per_s"] = static_cast<double>(n) / total;
    state.counters["p50_ms"] = latencies[latencies.size() / 2] * 1000;
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100] * 1000;
    state.counters["max_ms"] = latencies.back() * 1000;
  }
}
BENCHMARK(BM_EventWrite)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The kinds of condition of the event log.
const std::vector<std::pair<std::string, std::function<void(Filter&)>>>& conditions() {
  static const std::vector<std::pair<std::string, std::function<void(Filter&)>>> kinds = {
      {"keyword_80", [](Filter& f) { f.addKeyWord("80"); }},
      {"keyword_address", [](Filter& f) { f.addKeyWord("8.8.8.77"); }},
      {"keyword_text", [](Filter& f) { f.addKeyWord("trojan"); }},
      {"time_window_7d", [](Filter& f) { f.setAfterTimestamp(static_cast<long>(::time(nullptr)) - 7 * 86400); }},
      {"priority_high", [](Filter& f) { f.setPriority(SIG_PRIORITY_HIGH); }},
      {"action_drop", [](Filter& f) { f.setAction("drop"); }},
      {"device", [](Filter& f) { f.setDevice("Device 3"); }},
  };
  return kinds;
}

void eventLog(benchmark::State& state, bool count, bool joined = false) {
  const auto& kind = conditions()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kind.first);
  EventBench::get().ensureRealistic(eventsFromEnvironment());
  DB reader;
  if (!reader.connect()) {
    state.SkipWithError("cannot connect");
    return;
  }
  Filter filter;
  kind.second(filter);
  double peak = 0;
  for (auto _ : state) {
    forgetPeakMemory();
    bool ok = false;
    if (count) {
      int events = 0;
      ok = joined ? reader.countEventsJoined(filter, events) : reader.countEvents(filter, events);
      state.counters["events"] = events;
    } else {
      Json::Value page;
      ok = joined ? reader.listEventsJoined(filter, 0, 20, page) : reader.listEvents(filter, 0, 20, page);
      state.counters["rows"] = page.size();
    }
    peak = std::max(peak, peakMemoryMiB());
    if (!ok) {
      state.SkipWithError("query failed");
      return;
    }
  }
  state.counters["peak_rss_MiB"] = peak;
}

void BM_EventLogPage(benchmark::State& state) { eventLog(state, false); }
void BM_EventLogCount(benchmark::State& state) { eventLog(state, true); }
// Baselines: the statements as first written, the keyword matches joined
// as one derived table.
void BM_EventLogPageBaseline(benchmark::State& state) { eventLog(state, false, true); }
void BM_EventLogCountBaseline(benchmark::State& state) { eventLog(state, true, true); }
BENCHMARK(BM_EventLogPage)->DenseRange(0, 6)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventLogPageBaseline)->DenseRange(0, 6)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventLogCount)->DenseRange(0, 6)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventLogCountBaseline)->DenseRange(0, 6)->Iterations(3)->Unit(benchmark::kMillisecond);

// Runs one dashboard call per iteration, reporting its peak memory.
void dashboard(benchmark::State& state, const std::function<bool(DBCache&)>& call) {
  DBCache cache;
  double peak = 0;
  for (auto _ : state) {
    forgetPeakMemory();
    if (!call(cache)) {
      state.SkipWithError("dashboard call failed");
      return;
    }
    peak = std::max(peak, peakMemoryMiB());
  }
  state.counters["peak_rss_MiB"] = peak;
}

void BM_Statistics(benchmark::State& state) {
  EventBench::get().ensureRealistic(eventsFromEnvironment());
  dashboard(state, [](DBCache& cache) {
    Json::Value out;
    return cache.getStatisticData(out);
  });
}
void BM_MapData(benchmark::State& state) {
  EventBench::get().ensureRealistic(eventsFromEnvironment());
  dashboard(state, [](DBCache& cache) {
    Json::Value out;
    return cache.getMapData(out, Json::Value(Json::arrayValue));
  });
}
void BM_Trends(benchmark::State& state) {
  EventBench::get().ensureRealistic(eventsFromEnvironment());
  dashboard(state, [](DBCache& cache) {
    Json::Value out;
    return cache.getTrendsData(out);
  });
}
// Baselines: the per-range calls, one statement per count and range, as
// the dashboard made them before its one-pass statements.
void BM_StatisticsBaseline(benchmark::State& state) {
  EventBench::get().ensureRealistic(eventsFromEnvironment());
  dashboard(state, [](DBCache& cache) {
    Json::Value out(Json::objectValue);
    for (const char* range : {"all_logs", "days30", "days7"}) {
      Json::Value& stats = out[range];
      if (!cache.getClassName(range, stats) || !cache.getSource(range, stats) ||
          !cache.getDestination(range, stats) || !cache.getBotnetSource(range, stats) ||
          !cache.getBotnetDestination(range, stats) || !cache.getSourceCountry(range, stats)) {
        return false;
      }
    }
    return true;
  });
}
void BM_MapDataBaseline(benchmark::State& state) {
  EventBench::get().ensureRealistic(eventsFromEnvironment());
  dashboard(state, [](DBCache& cache) {
    Json::Value out(Json::objectValue);
    for (const char* range : {"all_logs", "days30", "days7"}) {
      if (!cache.getLocation(range, out[range])) {
        return false;
      }
    }
    return true;
  });
}
BENCHMARK(BM_Statistics)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsBaseline)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapData)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapDataBaseline)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trends)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_DashboardGroups(benchmark::State& state) {
  const long groups = state.range(0);
  const long n = eventsFromEnvironment();
  EventBench::get().writeGrouped(n, groups);
  DBCache cache;
  DB reader;
  if (!reader.connect()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    Json::Value out;
    forgetPeakMemory();
    Clock::time_point start = Clock::now();
    const bool statistics = cache.getStatisticData(out);
    state.counters["statistics_s"] = seconds(Clock::now() - start);
    start = Clock::now();
    const std::clock_t mapCpuStart = std::clock();
    const bool map = cache.getMapData(out, Json::Value(Json::arrayValue));
    // This process's own work: reading the rows, placing and merging them
    // (the server's work on the grouped queries is not in it).
    const double mapCpuSeconds = static_cast<double>(std::clock() - mapCpuStart) / CLOCKS_PER_SEC;
    const double mapSeconds = seconds(Clock::now() - start);
    size_t entries = 0;
    for (const char* range : {"all_logs", "days30", "days7"}) entries += out[range]["location"].size();
    start = Clock::now();
    const bool trends = cache.getTrendsData(out);
    state.counters["trends_s"] = seconds(Clock::now() - start);
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
    // The grouped query of the three ranges alone, to set the map's own
    // work (placing and merging) apart.
    start = Clock::now();
    Json::Value rows;
    bool grouped = true;
    const long now = static_cast<long>(::time(nullptr));
    size_t rowCount = 0;
    for (const long bound : {0L, now - 30 * 86400L, now - 7 * 86400L}) {
      Filter filter;
      filter.setAfterTimestamp(bound);
      grouped = grouped && reader.listEventsCount(filter, rows);
      rowCount += rows.size();
    }
    const double groupedSeconds = seconds(Clock::now() - start);
    if (!statistics || !map || !trends || !grouped) {
      state.SkipWithError("dashboard call failed");
      return;
    }
    state.counters["map_s"] = mapSeconds;
    state.counters["map_entries"] = static_cast<double>(entries);
    state.counters["grouped_query_s"] = groupedSeconds;
    state.counters["map_client_cpu_us_per_row"] = mapCpuSeconds * 1e6 / static_cast<double>(rowCount);
  }
}
BENCHMARK(BM_DashboardGroups)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
