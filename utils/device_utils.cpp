#include "utils/device_utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <memory>

#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Utils {
namespace {

constexpr char kOwnAddressMac[] = "00:00:00:00:00:00";

// True when some interface holds exactly `address`.
bool isOwnAddress(const in_addr& address) {
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    throw IPSSystemException("Failed to getifaddrs");
  }
  bool found = false;
  for (const struct ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* inet = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    found = inet->sin_addr.s_addr == address.s_addr;
  }
  freeifaddrs(interfaces);
  return found;
}

}  // namespace

std::vector<kivo::device::DeviceRecord> DeviceUtils::getFullDeviceList() {
  try {
    std::unique_ptr<kivo::device::DeviceListManagerIface> manager = kivo::device::DeviceListManagerBuilder().Build();
    return manager->GetRecordList(1, {});
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("getFullDeviceList failed: %s", e.what());
  } catch (...) {
    KIVO_LOG_ERR("getFullDeviceList failed");
  }
  return {};
}

std::string DeviceUtils::getMacByIP(const std::string& ip, const std::vector<kivo::device::DeviceRecord>& devices) {
  try {
    const kivo::device::MacAddr noAddress;
    for (const kivo::device::DeviceRecord& device : devices) {
      if (device.ipv4 == ip && device.mac != noAddress) {
        return device.mac.ToString();
      }
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("getMacByIP failed: %s", e.what());
  } catch (...) {
    KIVO_LOG_ERR("getMacByIP failed");
  }
  return getMacByIPFromIfconfig(ip);
}

std::string DeviceUtils::getMacByIPFromIfconfig(const std::string& ip) {
  // Validating first keeps inet_pton's own leniencies out of the comparison.
  in_addr address{};
  if (!isValidIPv4(ip) || inet_pton(AF_INET, ip.c_str(), &address) != 1) {
    return "";
  }
  return isOwnAddress(address) ? kOwnAddressMac : "";
}

}  // namespace KIVO::IPS::Utils
