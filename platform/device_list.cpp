/*
 * Keeps one process-wide list of device records behind a mutex and answers queries from it. The
 * test setter replaces the whole list; a query copies it under the lock and then works on the
 * copy, so managers hold no data of their own and see the same records. Both queries record
 * themselves and check for a forced failure before doing anything else. MAC addresses are parsed
 * and printed here too, with "no address" as the answer to text that does not parse.
 */
#include "platform/device_list.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/platform_testing.h"
#include "platform/recorder.h"

namespace kivo::device {
namespace {

struct DeviceStore {
  std::mutex mutex;
  std::vector<DeviceRecord> records;
};

DeviceStore& store() {
  // Allocated once and not deleted, so the store stays usable for code that runs during static
  // destruction.
  static DeviceStore* instance = new DeviceStore;
  return *instance;
}

std::vector<DeviceRecord> currentRecords() {
  DeviceStore& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.records;
}

// Gives 0 to 15, or -1 for any other character, which FromString detects as a negative value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Records the query and applies a forced failure.
void enterQuery(const char* function, int kind) {
  platform::detail::record(function, {std::to_string(kind)});
  if (platform::detail::shouldFail(function)) {
    throw std::runtime_error(std::string(function) + " failed");
  }
}

class StandInDeviceListManager : public DeviceListManagerIface {
 public:
  std::vector<DeviceRecord> GetRecordList(int kind, const std::set<RecordFilter>& filters) override {
    enterQuery("DeviceListManager::GetRecordList", kind);
    // Tested after enterQuery, so a refused query is still recorded and a forced failure comes
    // before this exception.
    if (!filters.empty()) {
      throw std::invalid_argument("record filters are not supported");
    }
    return currentRecords();
  }

  std::map<MacAddr, std::string> GetNameMap(int kind) override {
    enterQuery("DeviceListManager::GetNameMap", kind);
    std::map<MacAddr, std::string> names;
    for (const DeviceRecord& record : currentRecords()) {
      if (record.mac == MacAddr()) {
        continue;
      }
      names[record.mac] = record.customName.empty() ? record.hostname : record.customName;
    }
    return names;
  }
};

}  // namespace

MacAddr MacAddr::FromString(const std::string& text) {
  // Exactly six two-digit hex pairs separated by colons.
  if (text.size() != 17) {
    return MacAddr();
  }
  std::array<uint8_t, 6> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A pair and its colon take three characters: pair 5 starts at 15 and ends at 16, the last
    // index, so no colon is looked for after it.
    const size_t at = i * 3;
    const int high = hexDigit(text[at]);
    const int low = hexDigit(text[at + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[at + 2] != ':')) {
      return MacAddr();
    }
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return MacAddr(bytes);
}

std::string MacAddr::ToString() const {
  if (!valid_) {
    return "";
  }
  // 17 characters and the terminating null.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes_[0], bytes_[1], bytes_[2],
                bytes_[3], bytes_[4], bytes_[5]);
  return text;
}

std::unique_ptr<DeviceListManagerIface> DeviceListManagerBuilder::Build() const {
  return std::make_unique<StandInDeviceListManager>();
}

}  // namespace kivo::device

namespace kivo::platform::testing {

void setDeviceRecords(const std::vector<kivo::device::DeviceRecord>& records) {
  auto& s = kivo::device::store();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.records = records;
}

void failDeviceList() { failCall("DeviceListManager::GetRecordList"); }

}  // namespace kivo::platform::testing
