#ifndef KIVO_PLATFORM_DEVICE_LIST_H
#define KIVO_PLATFORM_DEVICE_LIST_H

// Stand-in for the router's device-list library: the LAN devices the router
// knows, with their MAC and IPv4 addresses and names. The stand-in's list is
// set by tests (setDeviceRecords) and is empty otherwise.
//
// Decisions this stand-in makes where the router's library is closed:
// - Every query kind gives the full list; a non-empty filter set throws
//   std::invalid_argument (the stand-in's records carry no link state).
// - The name map holds each record that has a MAC, named by its customName,
//   else its hostname; of two records with one MAC the later wins.
// - Queries are recorded as "DeviceListManager::GetRecordList" and
//   "DeviceListManager::GetNameMap" (argument: the kind) and can be failed
//   on purpose (see platform/platform_testing.h): they then throw
//   std::runtime_error.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kivo::device {

class MacAddr {
 public:
  MacAddr() = default;  // no address
  explicit MacAddr(const std::array<uint8_t, 6>& bytes) : bytes_(bytes), valid_(true) {}
  /// Parses "aa:bb:cc:dd:ee:ff"; an unparsable text gives no address.
  static MacAddr FromString(const std::string& text);
  /// "aa:bb:cc:dd:ee:ff" in lower case; "" for no address.
  std::string ToString() const;
  bool operator==(const MacAddr& other) const {
    return valid_ == other.valid_ && (!valid_ || bytes_ == other.bytes_);
  }
  bool operator!=(const MacAddr& other) const { return !(*this == other); }
  /// No address first, then by bytes (the order of the lower-case texts).
  bool operator<(const MacAddr& other) const {
    return valid_ != other.valid_ ? !valid_ : (valid_ && bytes_ < other.bytes_);
  }

 private:
  std::array<uint8_t, 6> bytes_{};
  bool valid_ = false;
};

struct DeviceRecord {
  MacAddr mac;
  std::string ipv4;        // dotted text, "" when none
  std::string hostname;    // name the device gave
  std::string customName;  // name the user gave
};

/// Which records a query wants; empty set: all.
enum class RecordFilter { Online, Wired, Wireless };

class DeviceListManagerIface {
 public:
  virtual ~DeviceListManagerIface() = default;
  /// Every record the router knows; `kind` 1 asks for the full list.
  virtual std::vector<DeviceRecord> GetRecordList(int kind, const std::set<RecordFilter>& filters) = 0;
  /// Each known MAC with the device's name; `kind` 1 asks for every device.
  virtual std::map<MacAddr, std::string> GetNameMap(int kind) = 0;
};

class DeviceListManagerBuilder {
 public:
  std::unique_ptr<DeviceListManagerIface> Build() const;
};

}  // namespace kivo::device

namespace kivo::platform::testing {
/// Replaces the stand-in's device list.
void setDeviceRecords(const std::vector<kivo::device::DeviceRecord>& records);
/// Makes the next record-list query throw std::runtime_error (the same as
/// failCall("DeviceListManager::GetRecordList")).
void failDeviceList();
}  // namespace kivo::platform::testing

#endif
