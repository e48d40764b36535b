// The interface queries of the network library stand-in (see net.h).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/net.h"
#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace {

using kivo::platform::detail::record;
using kivo::platform::detail::shouldFail;

constexpr char kSysClassNet[] = "/sys/class/net";

// A name the kernel could hold: not empty, shorter than IFNAMSIZ, and
// without the characters the kernel refuses in interface names.
bool isKernelName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    return false;
  }
  // The scan stops at IFNAMSIZ (16 on Linux), so a 15-character name passes and a 16-character one
  // fails, which keeps room for the terminator in ifr_name.
  const size_t length = strnlen(name, IFNAMSIZ);
  return length < IFNAMSIZ && std::strpbrk(name, "/: \t\n") == nullptr;
}

// The interface's kernel flags (IFF_*), or -1 when it does not exist.
int kernelFlags(const char* name) {
  // The socket carries no traffic; the ioctl only needs a descriptor to reach the kernel's
  // interface table.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return -1;
  }
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  // Copies no terminator: the zeroed request supplies it. The name must already have passed
  // isKernelName, or the copy could overrun ifr_name.
  std::memcpy(request.ifr_name, name, std::strlen(name));
  const int result = ioctl(sock, SIOCGIFFLAGS, &request);
  close(sock);
  // ifr_flags is a signed short, so without the mask a set top bit would make the result negative
  // and look like the -1 for failure.
  return result == 0 ? (request.ifr_flags & 0xffff) : -1;
}

// Connected is reported only together with up: an interface with IFF_RUNNING but not IFF_UP yields
// 0.
unsigned standInFlags(int kernel) {
  unsigned flags = 0;
  if (kernel & IFF_UP) {
    flags |= KIVONET_IF_FLAG_UP;
    if (kernel & IFF_RUNNING) {
      flags |= KIVONET_IF_FLAG_CONNECTED;
    }
  }
  return flags;
}

// Gives "" for a null or non-IPv4 address, so a missing netmask becomes an empty text instead of
// an error.
std::string dotted(const struct sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) {
    return "";
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

int prefixLength(const struct sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) {
    return 32;
  }
  const uint32_t bits = ntohl(reinterpret_cast<const struct sockaddr_in*>(mask)->sin_addr.s_addr);
  return __builtin_popcount(bits);
}

struct Ipv4Entry {
  std::string address;
  std::string mask;
  int prefix;
};

// The IPv4 addresses of `name`; false when they cannot be listed.
bool ipv4Entries(const std::string& name, std::vector<Ipv4Entry>& entries) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test has to come before the
    // family is read. An interface with several IPv4 addresses matches several times; one that has
    // none, or does not exist, adds nothing and still counts as success.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || name != entry->ifa_name) {
      continue;
    }
    entries.push_back({dotted(entry->ifa_addr), dotted(entry->ifa_netmask), prefixLength(entry->ifa_netmask)});
  }
  // The entries hold their own strings, so nothing points into the list once it is freed.
  freeifaddrs(list);
  return true;
}

// Cuts text that does not fit and always terminates it. The size must be at least 1, because size
// - 1 would wrap around at 0.
void copyText(char* target, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

}  // namespace

extern "C" {

// Fills one record per IPv4 address and returns how many were filled, or -1. The call is recorded
// before any check, so rejected calls show up too, and shouldFail is asked first, so a pending
// forced failure is used up even when the arguments are bad.
int KIVONetIFGetInfoEx(const char* ifname, KIVONETIF* records, int count, int /*flags*/) {
  record("KIVONetIFGetInfoEx", {ifname != nullptr ? ifname : ""});
  if (shouldFail("KIVONetIFGetInfoEx") || records == nullptr || count < 1 || !isKernelName(ifname)) {
    return -1;
  }
  const int kernel = kernelFlags(ifname);
  std::vector<Ipv4Entry> entries;
  if (kernel < 0 || !ipv4Entries(ifname, entries)) {
    return -1;
  }
  // An existing interface without IPv4 still gets one record with its name and flags and empty
  // address texts, which sets it apart from an unknown interface (-1).
  if (entries.empty()) {
    entries.push_back({"", "", 0});
  }
  // Addresses beyond the caller's array are left out: with three addresses and a count of 1 the
  // result is 1.
  const int filled = std::min(count, static_cast<int>(entries.size()));
  for (int i = 0; i < filled; ++i) {
    KIVONETIF& out = records[i];
    std::memset(&out, 0, sizeof out);
    copyText(out.szName, sizeof out.szName, ifname);
    out.flags = standInFlags(kernel);
    copyText(out.szIP, sizeof out.szIP, entries[i].address);
    copyText(out.szMask, sizeof out.szMask, entries[i].mask);
  }
  return filled;
}

// A down interface, an unknown one, a bad name and a forced failure all give 0, so callers cannot
// tell them apart.
int KIVONetIsIFUp(const char* ifname) {
  record("KIVONetIsIFUp", {ifname != nullptr ? ifname : ""});
  if (shouldFail("KIVONetIsIFUp") || !isKernelName(ifname)) {
    return 0;
  }
  const int kernel = kernelFlags(ifname);
  // The sign test must stay: -1 has every bit set and would otherwise pass as up.
  return kernel >= 0 && (kernel & IFF_UP) ? 1 : 0;
}

}  // extern "C"

namespace kivo::net {

Wan::Wan(std::shared_ptr<HwDescriptor>, std::shared_ptr<FileIO>, std::shared_ptr<EthernetPort>) {}

// Looks up a zero-based index in the "wan" array of wan.json, read anew at each call. With {"wan":
// ["eth0", "eth1"]}, index 1 gives "eth1" and index 2 throws. Every failure is a
// std::runtime_error, never an empty name.
std::string Wan::GetIfname(int index) const {
  record("Wan::GetIfname", {std::to_string(index)});
  if (shouldFail("Wan::GetIfname")) {
    throw std::runtime_error("Wan::GetIfname failed");
  }
  const std::string path = platform::detail::rootedPath(std::string(platform::detail::kStandInStateDir) + "/wan.json");
  std::string text;
  if (!platform::detail::readTextFile(path, text)) {
    throw std::runtime_error("no WAN configuration in " + path);
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    throw std::runtime_error("bad WAN configuration in " + path);
  }
  // When the member is absent this yields a null value, which the isArray test below turns into
  // the exception.
  const Json::Value& names = root["wan"];
  if (index < 0 || !names.isArray() || static_cast<Json::ArrayIndex>(index) >= names.size() ||
      !names[index].isString()) {
    throw std::runtime_error("no WAN port " + std::to_string(index));
  }
  return names[index].asString();
}

Lan::Lan(std::shared_ptr<Address>, std::shared_ptr<FileIO>) {}

// Maps each bridge to the names of its member interfaces, as sysfs shows them.
std::map<std::string, std::vector<std::string>> Lan::GetBridgeInterfaces() const {
  record("Lan::GetBridgeInterfaces", {});
  if (shouldFail("Lan::GetBridgeInterfaces")) {
    throw std::runtime_error("Lan::GetBridgeInterfaces failed");
  }
  std::map<std::string, std::vector<std::string>> bridges;
  const std::string sysfs = platform::detail::rootedPath(kSysClassNet);
  std::vector<std::string> names;
  // An unreadable sysfs folder gives an empty map; only a forced failure throws.
  if (!platform::detail::listFolder(sysfs, names)) {
    return bridges;
  }
  for (const std::string& name : names) {
    std::vector<std::string> ignored;
    // The kernel creates a "bridge" subfolder only for bridges, so being able to list it is the
    // test and its contents do not matter.
    if (!platform::detail::listFolder(sysfs + "/" + name + "/bridge", ignored)) {
      continue;
    }
    std::vector<std::string> members;
    // The result is not checked, so a bridge is entered in the map even when its members cannot be
    // listed.
    platform::detail::listFolder(sysfs + "/" + name + "/brif", members);
    bridges[name] = members;
  }
  return bridges;
}

namespace utils {

std::vector<std::pair<std::string, int>> IPAddress::GetIPv4Address(const std::string& ifname) {
  record("IPAddress::GetIPv4Address", {ifname});
  if (shouldFail("IPAddress::GetIPv4Address")) {
    throw std::runtime_error("IPAddress::GetIPv4Address failed");
  }
  std::vector<Ipv4Entry> entries;
  if (!ipv4Entries(ifname, entries)) {
    throw std::runtime_error("cannot list the addresses of " + ifname);
  }
  std::vector<std::pair<std::string, int>> addresses;
  for (const Ipv4Entry& entry : entries) {
    addresses.emplace_back(entry.address, entry.prefix);
  }
  return addresses;
}

}  // namespace utils
}  // namespace kivo::net
