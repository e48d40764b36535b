#ifndef KIVOZEB_UTILS_DEVICE_UTILS_H
#define KIVOZEB_UTILS_DEVICE_UTILS_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/device_list.h"

namespace KIVO::IPS::Utils {

/// LAN devices and the address-to-MAC lookup. Static functions only.
class DeviceUtils {
 public:
  /// Every device the router's device list knows. Never throws: a failure
  /// of the device list is logged and gives an empty list.
  static std::vector<kivo::device::DeviceRecord> getFullDeviceList();

  /// The MAC of the first device in `devices` whose IPv4 address is `ip`
  /// and that has a MAC. Without such a device, the answer of
  /// getMacByIPFromIfconfig(ip).
  static std::string getMacByIP(const std::string& ip, const std::vector<kivo::device::DeviceRecord>& devices);

  /// "00:00:00:00:00:00" when `ip` is exactly one of the router's own IPv4
  /// interface addresses, else "" (also for a text that is not a valid
  /// dotted address). Throws IPSSystemException "Failed to getifaddrs" when
  /// the interface addresses cannot be listed.
  static std::string getMacByIPFromIfconfig(const std::string& ip);
};

/// Address-to-MAC lookups of many addresses over one device list, with the
/// answers of DeviceUtils::getMacByIP for every valid dotted address: the
/// list is indexed once and the router's own addresses are listed once, on
/// the first address that no device holds. A text that is not a dotted IPv4
/// address gives "" before any lookup. Runs no program.
class MacByIPLookup {
 public:
  explicit MacByIPLookup(const std::vector<kivo::device::DeviceRecord>& devices);
  /// The device's MAC, "00:00:00:00:00:00" for one of the router's own
  /// addresses, else "". Throws IPSSystemException "Failed to getifaddrs"
  /// when the router's addresses cannot be listed.
  std::string find(const std::string& ip);

 private:
  std::unordered_map<std::string, std::string> byAddress;
  std::unordered_set<uint32_t> ownAddresses;
  bool ownAddressesListed = false;
};

}  // namespace KIVO::IPS::Utils

#endif
