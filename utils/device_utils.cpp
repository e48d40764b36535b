/*
 * Finds the MAC for an IPv4 address, first in the device list and then among the machine's own
 * interface addresses, which give a fixed placeholder text. The static functions scan the list on
 * each call. MacByIPLookup indexes it in its constructor and lists the interfaces at the first
 * miss, and refreshes neither later, so a long-lived object keeps answering from old data.
 */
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

// The IPv4 addresses of every interface, in network byte order.
std::unordered_set<uint32_t> listOwnAddresses() {
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    throw IPSSystemException("Failed to getifaddrs");
  }
  std::unordered_set<uint32_t> addresses;
  for (const struct ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can return an interface without an address, so the null test must precede the
    // read of the family.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    // inet_pton also yields network byte order, so the callers compare these values without
    // conversion.
    addresses.insert(reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(interfaces);
  return addresses;
}

// The address of a valid dotted text; false for any other text.
bool parseAddress(const std::string& ip, in_addr& address) {
  // Validating first keeps inet_pton's own leniencies out of the comparison.
  return isValidIPv4(ip) && inet_pton(AF_INET, ip.c_str(), &address) == 1;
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
  // Reached after a logged exception as well as after a fruitless scan. It stands outside the try
  // block, so its own exception goes to the caller.
  return getMacByIPFromIfconfig(ip);
}

std::string DeviceUtils::getMacByIPFromIfconfig(const std::string& ip) {
  in_addr address{};
  if (!parseAddress(ip, address)) {
    return "";
  }
  return listOwnAddresses().count(address.s_addr) != 0 ? kOwnAddressMac : "";
}

MacByIPLookup::MacByIPLookup(const std::vector<kivo::device::DeviceRecord>& devices) {
  const kivo::device::MacAddr noAddress;
  byAddress.reserve(devices.size());
  for (const kivo::device::DeviceRecord& device : devices) {
    // The first device holding an address answers for it, as in getMacByIP.
    if (device.mac != noAddress) {
      // emplace leaves an existing key alone, where an assignment through operator[] would let a
      // later device replace the first.
      byAddress.emplace(device.ipv4, device.mac.ToString());
    }
  }
}

std::string MacByIPLookup::find(const std::string& ip) {
  in_addr address{};
  if (!parseAddress(ip, address)) {
    return "";
  }
  const auto found = byAddress.find(ip);
  if (found != byAddress.end()) {
    return found->second;
  }
  // The flag, unlike a test for an empty set, also remembers a listing that found nothing. If the
  // listing throws, the flag stays false and the next call tries again.
  if (!ownAddressesListed) {
    ownAddresses = listOwnAddresses();
    ownAddressesListed = true;
  }
  return ownAddresses.count(address.s_addr) != 0 ? kOwnAddressMac : "";
}

}  // namespace KIVO::IPS::Utils
