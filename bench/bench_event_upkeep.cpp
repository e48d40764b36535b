// Event upkeep at scale: the CSV export of a large event table, and the
// notifier over a batch of events.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again.
//
//   BM_ExportEvents/N   exportEventsToCSVFile over N events (made with one
//                       SQL statement); counters rows_per_s, file_MiB and
//                       peak_rss_MiB (the process's peak during the export:
//                       the rows are streamed, so it must not grow with N).
//   BM_SendNotify/M     sendNotify of 1,000 events of one classtype with
//                       every channel on and minimum interval M minutes:
//                       0 notifies every event (two tool runs each for the
//                       links), 10 (the default) only the first.
//                       Counters events_per_s, notifications.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "event/event_manager.h"
#include "event/event_notifier.h"
#include "platform/platform_testing.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"
#include "utils/time_utils.h"

namespace {

using namespace KIVO::IPS;
using namespace kivozeb::bench;
using Clock = std::chrono::steady_clock;

void fillEvents(long n) {
  kivozeb::test::recreateDatabase();
  kivozeb::test::queryValue(
      "INSERT INTO event (sid, cid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch, impact_flag, "
      "mac_src, mac_dst) SELECT 1, g, 2000000 + g % 300, 1, 1 + g % 30, 'ET SCAN signature number ' || g % 300, "
      "to_timestamp(1700000000 - g), 1700000000 - g, CASE WHEN g % 3 = 0 THEN 32 ELSE 0 END, "
      "CASE WHEN g % 4 = 0 THEN 'aa:bb:cc:00:00:0' || g % 10 ELSE '' END, '' FROM generate_series(1, " +
      std::to_string(n) + ") g");
}

void BM_ExportEvents(benchmark::State& state) {
  const long n = state.range(0);
  fillEvents(n);
  kivozeb::test::ScratchRoot root;
  root.makeDir("/volume1/homes");
  root.writeFile("/var/run/kivo-platform/storage.json",
                 R"({"devices": [{"has_running_systemdb": true,
                                  "partitions": [{"status": "normal", "share_name": "homes"}]}]})");
  root.writeFile("/var/run/kivo-platform/shares.json", "{\"homes\": \"" + root.path("/volume1/homes") + "\"}");
  Event::EventManager manager;
  const std::string folder = root.path("/volume1/homes/Ormsgard");
  double peak = 0;
  double total = 0;
  for (auto _ : state) {
    forgetPeakMemory();
    const auto start = Clock::now();
    manager.exportEventsToCSVFile();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    total += elapsed;
    state.SetIterationTime(elapsed);
    peak = std::max(peak, peakMemoryMiB());
  }
  // The file of the last export (the folder holds one per second).
  off_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    size = std::max<off_t>(size, static_cast<off_t>(entry.file_size()));
  }
  state.counters["rows_per_s"] = static_cast<double>(n) * state.iterations() / total;
  state.counters["file_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_ExportEvents)->Arg(100000)->Arg(1000000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runs `call` with standard output thrown away (the notifier prints a
// trace line per notification).
template <class Call>
auto quietly(Call call) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  const auto result = call();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return result;
}

void BM_SendNotify(benchmark::State& state) {
  const int interval = static_cast<int>(state.range(0));
  kivozeb::test::ScratchRoot root;
  root.writeFile(Paths::kClassificationConfig, "config classification: attempted-recon,Attempted Information Leak,2\n");
  const std::string minutes = std::to_string(interval);
  root.writeFile(Paths::kNotificationConf, "enable_notification=yes\nmin_interval_mail=" + minutes +
                                               "\nmin_interval_sms=" + minutes + "\nmin_interval_push=" + minutes + "\n");
  root.writeFile(Paths::kNotificationFilterConf, "[attempted-recon]\nenable_mail=yes\nenable_sms=yes\nenable_push=yes\n");
  root.writeFile(Paths::kTzTable, "Taipei=GMT+08:00 Taipei\n");
  root.writeFile(Paths::kKivoInfoConf, "redirectHTTPS=yes\nrunHTTPS=yes\nsecure_admin_port=5001\n");
  root.writeFile("/var/run/kivo-platform/interface_info.json",
                 R"({"interfaces": [{"name": "br0", "ip": "192.168.1.1", "state": 2}]})");
  // Plain scripts: a recording wrapper would be measured too.
  root.writeFile(Paths::kRelayTool, "#!/bin/sh\necho relay.example.net/x\n");
  root.writeFile(Paths::kDdnsTool, "#!/bin/sh\necho home.example.org\n");
  ::chmod(root.path(Paths::kRelayTool).c_str(), 0755);
  ::chmod(root.path(Paths::kDdnsTool).c_str(), 0755);

  Json::Value events(Json::arrayValue);
  for (int i = 0; i < 1000; ++i) {
    Json::Value e(Json::objectValue);
    e["sig_class_name"] = "attempted-recon";
    e["impact_flag"] = i % 3 == 0 ? 32 : 0;
    e["sig_priority"] = 2;
    e["sig_name"] = "ET SCAN Potential SSH Scan";
    e["ip_src"] = "203.0.113.7";
    e["ip_dst"] = "192.168.1.10";
    e["timestamp"] = "2023-11-15 06:13:20";
    e["timezone"] = "Asia/Taipei";
    e["cid"] = i + 1;
    events.append(e);
  }
  double total = 0;
  size_t notifications = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(root.path(Paths::kNotificationInfo).c_str());
    EventNotifier notifier;
    quietly([&notifier] { return notifier.readNotificationConfig(); });
    kivo::platform::testing::clearRecordedCalls();
    state.ResumeTiming();
    const auto start = Clock::now();
    const bool ok = quietly([&notifier, &events] { return notifier.sendNotify(events); });
    total += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    notifications = kivo::platform::testing::recordedCalls("KIVOSysNotifySendNotificationCustomized").size();
    kivo::platform::testing::stopRecording();
    if (!ok) {
      state.SkipWithError("sendNotify failed");
    }
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = 1000.0 * state.iterations() / total;
  state.counters["notifications"] = static_cast<double>(notifications);
}
BENCHMARK(BM_SendNotify)->Arg(0)->Arg(10)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
