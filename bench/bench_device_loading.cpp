// The traffic-load score update, DeviceManager::updateDeviceLoading, with
// 50, 500 and 5,000 devices and 1,000 and 10,000 aggregated loading records
// (distinct address and window), half of them for addresses that no device
// holds. Every window has ended and none is old enough to be purged, so each
// iteration works on the same rows.
//
// BM_DeviceLoading runs the whole call; its counter "statements" is the
// number of statements the call sends (it should not grow with the
// devices). BM_DeviceLoadingPhases runs the call's steps one by one and
// reports the mean time of each (ms): read_devices, read_loading (the
// server's sums), device_list, map_and_score (address-to-MAC lookup and the
// scores, in memory), purge, write_scores (the one bulk statement), vacuum.
//
// Needs the private PostgreSQL cluster (PGHOST/PGPORT, see
// scripts/pg-cluster.sh): the database "kivozeb" on it is dropped and
// created again from db/schema/kivo_create_postgresql.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/database_utils.h"
#include "device/db_device.h"
#include "device/db_loading.h"
#include "device/device_manager.h"
#include "platform/device_list.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "tests/support/statement_log.h"
#include "utils/device_utils.h"
#include "utils/time_utils.h"

namespace {

using namespace KIVO::IPS;

constexpr long kNow = 1700000000;
constexpr int kInterval = 10;

std::string macOf(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "aa:bb:cc:%02x:%02x:%02x", (n >> 16) & 255, (n >> 8) & 255, n & 255);
  return text;
}

std::string addressOf(int network, int n) {
  return std::to_string(network) + "." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
         "." + std::to_string(n & 255);
}

// A fresh database with `devices` devices (10.x.y.z) known to the device
// list, and `records` loading rows, each its own address and window: half
// spread over the devices' addresses, half for addresses of 172.x.y.z that
// no device holds. All windows lie in the last 1,100 seconds.
class LoadingScene {
 public:
  LoadingScene(int devices, int records) {
    setenv(Utils::kNowEnv, std::to_string(kNow).c_str(), 1);
    kivozeb::test::recreateDatabase();
    std::vector<kivo::device::DeviceRecord> list;
    std::string rows;
    for (int i = 0; i < devices; ++i) {
      kivo::device::DeviceRecord record;
      record.mac = kivo::device::MacAddr::FromString(macOf(i));
      record.ipv4 = addressOf(10, i);
      record.hostname = "device " + std::to_string(i);
      list.push_back(record);
      rows += (i ? ",('" : "('") + macOf(i) + "','device " + std::to_string(i) + "',true," +
              std::to_string(1000 + i) + ")";
    }
    kivozeb::test::queryValue("INSERT INTO device (mac, device_name, detect, loading_score) VALUES " + rows);
    kivo::platform::testing::setDeviceRecords(list);

    const int windows = (records / 2 + devices - 1) / devices;
    rows.clear();
    for (int r = 0; r < records; ++r) {
      const bool known = r < records / 2;
      const int window = known ? r / devices : 0;
      const std::string ip = known ? addressOf(10, r % devices) : addressOf(172, r);
      const long start = kNow - 1100 + static_cast<long>(window) * (1000 / std::max(windows, 1) / kInterval) * kInterval;
      rows += (r ? ",(" : "(") + std::to_string(start) + "," + std::to_string(start + 5) + ",'" + ip + "'," +
              std::to_string(100 + r % 1000) + ")";
    }
    kivozeb::test::queryValue("INSERT INTO loading (start_time, end_time, ip, packet_number) VALUES " + rows);
    kivozeb::test::queryValue("ANALYZE");
  }
  ~LoadingScene() {
    kivo::platform::testing::setDeviceRecords({});
    unsetenv(Utils::kNowEnv);
  }

 private:
  kivozeb::test::ScratchRoot root_;
};

void sceneArguments(benchmark::internal::Benchmark* b) {
  for (int devices : {50, 500, 5000}) {
    for (int records : {1000, 10000}) {
      b->Args({devices, records});
    }
  }
}

void BM_DeviceLoading(benchmark::State& state) {
  try {
    LoadingScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    size_t statements = 0;
    for (auto _ : state) {
      kivozeb::test::StatementLog log;
      Device::DeviceManager().updateDeviceLoading(kInterval);
      statements = log.statements().size();
    }
    state.counters["statements"] = static_cast<double>(statements);
    state.counters["devices"] = static_cast<double>(state.range(0));
    state.counters["records"] = static_cast<double>(state.range(1));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_DeviceLoading)->Apply(sceneArguments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DeviceLoadingPhases(benchmark::State& state) {
  try {
    LoadingScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::map<std::string, double> totals;
    const auto timed = [&totals](const char* phase, const std::function<void()>& step) {
      const auto start = std::chrono::steady_clock::now();
      step();
      totals[phase] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
      Device::DBDevice deviceTable;
      Device::DBLoading loadingTable;
      std::vector<Device::Device> devices;
      std::vector<Device::LoadingRecord> records;
      std::vector<kivo::device::DeviceRecord> list;
      timed("read_devices_ms", [&] { devices = deviceTable.getAllDevice(); });
      timed("read_loading_ms", [&] { records = loadingTable.getLoadingRecord(kInterval); });
      timed("device_list_ms", [&] { list = Utils::DeviceUtils::getFullDeviceList(); });
      timed("map_and_score_ms", [&] {
        Utils::MacByIPLookup lookup(list);
        std::map<std::string, unsigned long long> packets;
        for (const Device::LoadingRecord& record : records) {
          if (record.getStartPoint() <= kNow - kInterval && record.getEndPoint() <= kNow) {
            packets[lookup.find(record.getIP())] += record.getPacketNumber();
          }
        }
        for (Device::Device& device : devices) {
          auto score = static_cast<unsigned long long>(static_cast<double>(device.getLoadingScore()) *
                                                       0.9900990099009901);
          const auto found = packets.find(device.getMac());
          if (found != packets.end()) {
            score = static_cast<unsigned long long>(
                std::fma(static_cast<double>(found->second), 0.00990099009900991, static_cast<double>(score)));
          }
          device.setLoadingScore(score);
        }
      });
      timed("purge_ms", [&] { loadingTable.deleteRecordAfter(kNow, 1800); });
      timed("write_scores_ms", [&] { deviceTable.updateDeviceLoading(devices); });
      timed("vacuum_ms", [] { Utils::DatabaseUtils::vacuumDatabase(); });
    }
    for (const auto& [phase, total] : totals) {
      state.counters[phase] = total / static_cast<double>(state.iterations());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_DeviceLoadingPhases)->Apply(sceneArguments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
