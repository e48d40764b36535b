#include "sensor/system_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "platform/klibc.h"
#include "platform/net.h"
#include "platform/pppoe.h"
#include "platform/usbmodem.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Utils {
namespace {

constexpr char kWanId[] = "wan";
constexpr char kSecondaryWanId[] = "secondary_wan";
constexpr char kVpnClientId[] = "vpnclient";
constexpr char kUsbModemId[] = "usbmodem";
constexpr char kPppoePrefix[] = "pppoe";
constexpr size_t kPppoePrefixLength = 5;
constexpr char kExcludedModel[] = "kivoteka_ashlar_qv4400zb";
constexpr size_t kExcludedModelLength = 24;
constexpr char kLinkLocalPrefix[] = "169.254.";
constexpr char kVpnSection[] = "curr_info";
constexpr int kValueSize = 1024;

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// An address that may reach the engine's configuration: "" (none) or dotted
// IPv4 text.
bool isAddressText(const std::string& text) { return text.empty() || isValidIPv4(text); }

Json::Value entry(const std::string& id, const std::string& type, bool connected, const std::string& address) {
  Json::Value item(Json::objectValue);
  item["enabled"] = false;
  item["if_id"] = id;
  item["type"] = type;
  item["status"] = connected ? "connected" : "disconnected";
  item["ip_addr"] = connected ? address : "";
  return item;
}

// ---- WAN ports -------------------------------------------------------------

// The kernel name of WAN port `index` (0: "wan", 1: "secondary_wan").
bool wanIfname(const std::string& id, int index, std::string& out) {
  if (index == 0 && id != kWanId) {
    KIVO_LOG_ERR("[%s] is not wan", id.c_str());
    return false;
  }
  if (index == 1 && id != kSecondaryWanId) {
    KIVO_LOG_ERR("[%s] is not secondary wan", id.c_str());
    return false;
  }
  try {
    std::shared_ptr<kivo::net::Wan> wan = kivo::net::DI<kivo::net::Wan>::Make(nullptr, nullptr, nullptr);
    out = wan->GetIfname(index);
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to get the interface name of WAN port %d: %s", index, e.what());
  } catch (...) {
    KIVO_LOG_ERR("Failed to get the interface name of WAN port %d", index);
  }
  return false;
}

// ---- PPPoE -----------------------------------------------------------------

struct PppoeState {
  bool connected = false;
  std::string ifname;
  std::string address;
};

// One connection's state, given its id ("pppoe" + port).
bool getPPPOEInfo(const std::string& id, PppoeState& state) {
  std::string port = id.size() > kPppoePrefixLength ? id.substr(kPppoePrefixLength) : "";
  port = port.substr(0, port.find(' '));

  int* ids = nullptr;
  const int count = KIVOPPPoEServIdsByPort(&ids, port.c_str());
  const int serviceId = count >= 1 && ids != nullptr ? ids[0] : -1;
  std::free(ids);
  if (count < 1) {
    KIVO_LOG_ERR("Failed to get service ids by port %s", port.c_str());
    return false;
  }

  KIVOPPPOECONF config;
  std::memset(&config, 0, sizeof config);
  if (KIVOPPPoEConfigGet(&config, serviceId) < 0) {
    KIVO_LOG_ERR("Failed to get PPPoE config");
    return false;
  }
  config.szIP[sizeof config.szIP - 1] = '\0';

  state = PppoeState();
  state.connected = KIVOPPPoECheckStatus(serviceId) == KIVO_PPPOE_STATUS_CONNECTED;
  if (state.connected) {
    char name[kValueSize] = "";
    if (KIVOPPPoEIntfGet(name, sizeof name, serviceId) != 0) {
      KIVO_LOG_ERR("Failed to get ifname [%d]", serviceId);
      return false;
    }
    name[sizeof name - 1] = '\0';
    state.ifname = name;
  }
  if (config.addrMode == 1) {
    state.address = config.szIP;
  } else if (state.connected) {
    char address[KIVO_PPPOE_IP_SIZE] = "";
    char peer[KIVO_PPPOE_IP_SIZE] = "";
    if (KIVOPPPoEGetNetInfo(address, sizeof address, peer, sizeof peer, serviceId) == 0) {
      address[sizeof address - 1] = '\0';
      state.address = address;
    }
  }
  if (!isAddressText(state.address)) {
    KIVO_LOG_ERR("Bad IP address [%s] of %s", state.address.c_str(), id.c_str());
    return false;
  }
  return true;
}

// ---- USB modem -------------------------------------------------------------

// A modem's information as the inventory relies on it: an object whose
// "ifname", "interface_ip" and "net_status" are text, with an address that
// may reach the engine's configuration.
bool isUsableModemInfo(const Json::Value& info) {
  if (!info.isObject()) {
    return false;
  }
  for (const char* member : {"ifname", "interface_ip", "net_status"}) {
    if (!info[member].isString()) {
      return false;
    }
  }
  return isAddressText(info["interface_ip"].asString());
}

// The first modem's information in `out` (left untouched when no modem is
// plugged in). Read afresh at every call: a modem unplugged, re-addressed
// or replaced is seen at once.
bool loadUSBModemInfo(Json::Value& out) {
  std::vector<std::string> ids;
  if (kivowireless::usbmodem_ui::GetUSBModemList(ids) < 0) {
    KIVO_LOG_ERR("Failed to get usbmodem list");
    return false;
  }
  if (ids.empty()) {
    return true;
  }
  const std::string text = kivowireless::usbmodem_ui::GetUSBModem(ids.front());
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value info;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &info, &errors) || !isUsableModemInfo(info)) {
    KIVO_LOG_ERR("Failed to get usbmodem info for [%s]", ids.front().c_str());
    return false;
  }
  out = info;
  return true;
}

bool readModemMember(const char* member, std::string& out) {
  Json::Value info;
  if (!loadUSBModemInfo(info)) {
    KIVO_LOG_ERR("Failed to load usbmodem info");
    return false;
  }
  out = info.isObject() && !info.empty() ? info[member].asString() : "";
  return true;
}

// ---- Model -----------------------------------------------------------------

bool isFullModel() {
  const std::string routerInfo = resolvePath(Paths::kRouterInfo);
  char unique[kValueSize];
  std::memset(unique, 0, sizeof unique);
  if (KLIBCFileGetKeyValue(routerInfo.c_str(), "unique", unique, sizeof unique, 0) < 1) {
    KIVO_LOG_ERR("Failed to get unique");
    return false;
  }
  return std::strncmp(unique, kExcludedModel, kExcludedModelLength) != 0;
}

// ---- VPN client ------------------------------------------------------------

bool readVpnValue(const char* key, std::string& out, const char* readFailureLog) {
  if (!SystemInfo::isVPNClientActivated()) {
    KIVO_LOG_ERR("vpn client is not connected");
    return false;
  }
  const std::string path = resolvePath(Paths::kVpnClientCurrent);
  char value[kValueSize];
  std::memset(value, 0, sizeof value);
  if (KLIBCFileGetSectionValue(path.c_str(), kVpnSection, key, value, sizeof value) != 0) {
    KIVO_LOG_ERR("%s", readFailureLog);
    return false;
  }
  out = value;
  return true;
}

// ---- DHCP ranges -----------------------------------------------------------

// Number of significant bits of x.
int bitLength(uint32_t x) { return x == 0 ? 0 : 32 - __builtin_clz(x); }

// The prefix length that covers the range "begin-end" of interface `key`;
// -1 (logged) when the range cannot be read.
int rangePrefix(const std::string& key, const char* range) {
  const std::string text = range != nullptr ? range : "";
  const std::string::size_type dash = text.find('-');
  if (text.empty() || dash == std::string::npos) {
    KIVO_LOG_ERR("Failed to get network begin and end (%s)", key.c_str());
    return -1;
  }
  const std::string begin = text.substr(0, dash);
  const std::string end = text.substr(dash + 1);
  in_addr first{};
  in_addr last{};
  if (!isValidIPv4(begin) || !isValidIPv4(end) || inet_pton(AF_INET, begin.c_str(), &first) != 1 ||
      inet_pton(AF_INET, end.c_str(), &last) != 1) {
    KIVO_LOG_ERR("Bad IP address (%s)(%s)", begin.c_str(), end.c_str());
    KIVO_LOG_ERR("Failed to get netmask length (%s)(%d)", key.c_str(), -1);
    return -1;
  }
  return 32 - bitLength(ntohl(first.s_addr) ^ ntohl(last.s_addr));
}

void appendDhcpInterface(const std::string& key, const char* range, std::list<std::string>& list) {
  std::vector<std::pair<std::string, int>> addresses;
  try {
    addresses = kivo::net::utils::IPAddress::GetIPv4Address(key);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to get the addresses of %s: %s", key.c_str(), e.what());
    return;
  }
  for (const auto& [address, prefix] : addresses) {
    int length = prefix;
    if (prefix == 32) {
      length = rangePrefix(key, range);
      if (length < 0) {
        continue;
      }
    }
    list.push_back(address + "/" + std::to_string(length));
  }
}

}  // namespace

// ---- Ethernet --------------------------------------------------------------

bool SystemInfo::Ethernet::isEthernetId(const std::string& id) { return startsWith(id, "eth"); }

bool SystemInfo::Ethernet::isActivated(const std::string& ifname) {
  KIVONETIF info;
  std::memset(&info, 0, sizeof info);
  if (KIVONetIFGetInfoEx(ifname.c_str(), &info, 1, 0) < 1) {
    KIVO_LOG_DEBUG("Failed to get interface info of %s", ifname.c_str());
    return false;
  }
  return KIVONetIsIFUp(ifname.c_str()) != 0 && (info.flags & KIVONET_IF_FLAG_CONNECTED) != 0;
}

bool SystemInfo::Ethernet::getIfname(const std::string& id, std::string& out) {
  out = id;
  return true;
}

bool SystemInfo::Ethernet::getIpAddr(const std::string& ifname, std::string& out) {
  KIVONETIF info;
  std::memset(&info, 0, sizeof info);
  out.clear();
  if (KIVONetIFGetInfoEx(ifname.c_str(), &info, 1, 0) >= 1) {
    info.szIP[sizeof info.szIP - 1] = '\0';
    out = info.szIP;
  }
  return true;
}

// ---- WAN ports -------------------------------------------------------------

bool SystemInfo::Wan::isWanId(const std::string& id) { return id == kWanId; }

bool SystemInfo::Wan::getIfname(const std::string& id, std::string& out) {
  return wanIfname(id, 0, out);
}

bool SystemInfo::Wan::isActivated(const std::string& id) {
  std::string ifname;
  return getIfname(id, ifname) && Ethernet::isActivated(ifname);
}

bool SystemInfo::Wan::getIpAddr(const std::string& id, std::string& out) {
  std::string ifname;
  return getIfname(id, ifname) && Ethernet::getIpAddr(ifname, out);
}

bool SystemInfo::Wan::appendInfo(Json::Value& list) {
  const bool connected = isActivated(kWanId);
  list.append(entry(kWanId, kWanId, connected, connected ? getFilteredIpAddr(kWanId) : ""));
  return true;
}

bool SystemInfo::SecondaryWan::isSecondaryWanId(const std::string& id) { return id == kSecondaryWanId; }

bool SystemInfo::SecondaryWan::getIfname(const std::string& id, std::string& out) {
  return wanIfname(id, 1, out);
}

bool SystemInfo::SecondaryWan::isActivated(const std::string& id) {
  std::string ifname;
  return getIfname(id, ifname) && Ethernet::isActivated(ifname);
}

bool SystemInfo::SecondaryWan::getIpAddr(const std::string& id, std::string& out) {
  std::string ifname;
  return getIfname(id, ifname) && Ethernet::getIpAddr(ifname, out);
}

bool SystemInfo::SecondaryWan::appendInfo(Json::Value& list) {
  const bool connected = isActivated(kSecondaryWanId);
  list.append(entry(kSecondaryWanId, kSecondaryWanId, connected, connected ? getFilteredIpAddr(kSecondaryWanId) : ""));
  return true;
}

// ---- PPPoE -----------------------------------------------------------------

bool SystemInfo::PPPOE::isPPPOEIfId(const std::string& id) { return startsWith(id, kPppoePrefix); }

bool SystemInfo::PPPOE::isActivated(const std::string& id) {
  PppoeState state;
  return getPPPOEInfo(id, state) && state.connected;
}

bool SystemInfo::PPPOE::getIfname(const std::string& id, std::string& out) {
  PppoeState state;
  if (!getPPPOEInfo(id, state)) {
    return false;
  }
  out = state.ifname;
  return true;
}

bool SystemInfo::PPPOE::getIpAddr(const std::string& id, std::string& out) {
  PppoeState state;
  if (!getPPPOEInfo(id, state)) {
    return false;
  }
  out = state.address;
  return true;
}

bool SystemInfo::PPPOE::appendInfo(Json::Value& list) {
  KIVOPPPOECONF* configs = nullptr;
  const int count = KIVOPPPoEConfigGetAll(&configs);
  if (count < 0) {
    KIVO_LOG_ERR("Failed to get PPPoE configs");
    return false;
  }
  std::map<std::string, Json::Value> slots;  // port "1" and port "2"
  for (int i = 0; i < count && configs != nullptr; ++i) {
    const KIVOPPPOECONF& config = configs[i];
    const std::string port(config.szPort, strnlen(config.szPort, sizeof config.szPort));
    if (port != "1" && port != "2") {
      continue;
    }
    const std::string id = kPppoePrefix + port;
    Json::Value item(Json::objectValue);
    item["enabled"] = false;
    item["if_id"] = id;
    item["type"] = kPppoePrefix;
    item["status"] = KIVOPPPoECheckStatus(config.servId) == KIVO_PPPOE_STATUS_CONNECTED ? "connected" : "disconnected";
    item["ip_addr"] = getFilteredIpAddr(id);
    item["additional"]["port"] = port;
    slots[port] = item;
  }
  std::free(configs);
  if (slots.count("1") != 0) {
    list.append(slots["1"]);
  }
  if (slots.count("2") != 0 && isSecondaryWanSupported()) {
    list.append(slots["2"]);
  }
  return true;
}

// ---- Dispatchers -----------------------------------------------------------

bool SystemInfo::isInterfaceActivated(const std::string& id) {
  if (id == kWanId) {
    return Wan::isActivated(id);
  }
  if (id == kSecondaryWanId) {
    return SecondaryWan::isActivated(id);
  }
  if (id == kVpnClientId) {
    return isVPNClientActivated();
  }
  if (id == kUsbModemId) {
    return isUSBModemActivated();
  }
  if (PPPOE::isPPPOEIfId(id)) {
    return PPPOE::isActivated(id);
  }
  KIVO_LOG_ERR("Bad interface name [%s]", id.c_str());
  return false;
}

bool SystemInfo::getIfname(const std::string& id, std::string& out) {
  if (id == kWanId) {
    return Wan::getIfname(id, out);
  }
  if (id == kSecondaryWanId) {
    return SecondaryWan::getIfname(id, out);
  }
  if (id == kVpnClientId) {
    return getVPNClientIfname(out);
  }
  if (id == kUsbModemId) {
    return getUSBModemIfname(out);
  }
  if (PPPOE::isPPPOEIfId(id)) {
    return PPPOE::getIfname(id, out);
  }
  KIVO_LOG_ERR("Bad interface name [%s]", id.c_str());
  return false;
}

bool SystemInfo::getIpAddr(const std::string& id, std::string& out) {
  if (id == kWanId) {
    return Wan::getIpAddr(id, out);
  }
  if (id == kSecondaryWanId) {
    return SecondaryWan::getIpAddr(id, out);
  }
  if (id == kVpnClientId) {
    return getVPNClientIpAddr(out);
  }
  if (id == kUsbModemId) {
    return getUSBModemIpAddr(out);
  }
  if (PPPOE::isPPPOEIfId(id)) {
    return PPPOE::getIpAddr(id, out);
  }
  KIVO_LOG_ERR("Bad interface name [%s]", id.c_str());
  return false;
}

std::string SystemInfo::getFilteredIpAddr(const std::string& id) {
  std::string address;
  if (!getIpAddr(id, address) || startsWith(address, kLinkLocalPrefix)) {
    return "";
  }
  return address;
}

// ---- Listing ---------------------------------------------------------------

bool SystemInfo::listInterface(Json::Value& out) {
  out = Json::Value(Json::arrayValue);
  Wan::appendInfo(out);
  if (isSecondaryWanSupported()) {
    SecondaryWan::appendInfo(out);
  }
  PPPOE::appendInfo(out);
  appendVPNClientInfo(out);
  if (isUSBModemSupported() && !appendUSBModemInfo(out)) {
    KIVO_LOG_ERR("Failed to append usbmodem info");
    return false;
  }
  return true;
}

// ---- LAN subnets -----------------------------------------------------------

bool SystemInfo::getBridgeSubnets(std::list<std::string>& out) {
  out.clear();
  if (!appendBridgeSubnetFromBridge(out)) {
    return false;
  }
  return appendBridgeSubnetFromDHCPD(out);
}

bool SystemInfo::appendBridgeSubnetFromBridge(std::list<std::string>& list) {
  // The library's queries throw; callers of this class rely on it not to.
  try {
    std::shared_ptr<kivo::net::Lan> lan = kivo::net::DI<kivo::net::Lan>::Make(nullptr, nullptr);
    for (const auto& bridge : lan->GetBridgeInterfaces()) {
      for (const auto& [address, prefix] : kivo::net::utils::IPAddress::GetIPv4Address(bridge.first)) {
        list.push_back(address + "/" + std::to_string(prefix));
      }
    }
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to get LAN bridge subnets: %s", e.what());
  } catch (...) {
    KIVO_LOG_ERR("Failed to get LAN bridge subnets");
  }
  return false;
}

bool SystemInfo::appendBridgeSubnetFromDHCPD(std::list<std::string>& list) {
  const std::string path = resolvePath(Paths::kDhcpdRangeConf);
  if (KLIBCFileExist(path.c_str()) != 1) {
    return true;
  }
  PKLIBSZHASH ranges = KLIBCSzHashAlloc(1024);
  PKLIBSZLIST keys = KLIBCSzListAlloc(1024);
  if (ranges == nullptr || keys == nullptr) {
    KIVO_LOG_ERR("Failed to allocation memroy");
  } else if (KLIBCFileGetKeys(path.c_str(), nullptr, &ranges, "=") < 0) {
    KIVO_LOG_ERR("Failed to get ranges");
  } else if (KLIBCSzHashEnumKey(ranges, &keys) < 0) {
    KIVO_LOG_ERR("Failed to enum keys in [%s]", path.c_str());
  } else {
    for (int i = 0; i < keys->nItem; ++i) {
      const char* key = KLIBCSzListGet(keys, i);
      if (key != nullptr) {
        appendDhcpInterface(key, KLIBCSzHashGetValue(ranges, key), list);
      }
    }
  }
  if (keys != nullptr) {
    KLIBCSzListFree(keys);
  }
  if (ranges != nullptr) {
    KLIBCSzHashFree(ranges);
  }
  return true;
}

// ---- Model, VPN client, USB modem ------------------------------------------

bool SystemInfo::isSecondaryWanSupported() { return isFullModel(); }

bool SystemInfo::isUSBModemSupported() { return isFullModel(); }

bool SystemInfo::isVPNClientActivated() {
  return KLIBCFileExist(resolvePath(Paths::kVpnClientCurrent).c_str()) == 1;
}

bool SystemInfo::getVPNClientIpAddr(std::string& out) {
  std::string address;
  if (!readVpnValue("ip", address, "Failed to get vpn client ip address")) {
    return false;
  }
  if (!isValidIPv4(address)) {
    KIVO_LOG_ERR("Bad IP address [%s] of %s", address.c_str(), kVpnClientId);
    return false;
  }
  out = address;
  return true;
}

bool SystemInfo::getVPNClientIfname(std::string& out) {
  return readVpnValue("if", out, "Failed to get vpn client interface name");
}

bool SystemInfo::appendVPNClientInfo(Json::Value& list) {
  const bool connected = isVPNClientActivated();
  list.append(entry(kVpnClientId, kVpnClientId, connected, connected ? getFilteredIpAddr(kVpnClientId) : ""));
  return true;
}

bool SystemInfo::isUSBModemActivated() {
  Json::Value info;
  if (!loadUSBModemInfo(info)) {
    KIVO_LOG_ERR("Failed to load usbmodem info");
    return false;
  }
  if (!info.isObject() || info.empty()) {
    return false;
  }
  return !info["interface_ip"].asString().empty();
}

bool SystemInfo::getUSBModemIpAddr(std::string& out) { return readModemMember("interface_ip", out); }

bool SystemInfo::getUSBModemIfname(std::string& out) { return readModemMember("ifname", out); }

bool SystemInfo::appendUSBModemInfo(Json::Value& list) {
  Json::Value info;
  if (!loadUSBModemInfo(info)) {
    KIVO_LOG_ERR("Failed to load usbmodem info");
    return false;
  }
  Json::Value item(Json::objectValue);
  item["enabled"] = false;
  item["if_id"] = kUsbModemId;
  item["type"] = kUsbModemId;
  if (!info.isObject() || info.empty()) {
    item["status"] = "disconnected";
    item["ip_addr"] = "";
  } else {
    item["status"] = info["net_status"].asString();
    item["ip_addr"] = getFilteredIpAddr(kUsbModemId);
  }
  list.append(item);
  return true;
}

}  // namespace KIVO::IPS::Utils
