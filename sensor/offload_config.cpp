/*
 * Switches a network interface's offload features through ethtool ioctls, driven by one table
 * filled at load time. Both public walks go through the same loop: it consults the interface's
 * defaults file for each table row, skips exempt features, and hands the rest to one of two
 * setters chosen by the row's flag. Each setter reads the present state from the kernel first and
 * writes only on a difference. Reads and writes share the name check and the ioctl helper below
 * them, whose results travel back up as plain integers and end as log lines in the setters.
 */
#include "sensor/offload_config.h"

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/klibc.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS {

std::vector<offload_info> offload_info_table;

namespace {

// Room for a value of 31 characters and its terminator.
constexpr int kDefaultValueSize = 32;
constexpr unsigned kStatusOff = 0;
constexpr unsigned kStatusOn = 1;

const char* onOff(unsigned status) { return status == kStatusOn ? "ON" : "OFF"; }

void initOffloadInfoTable() {
  // A zero in the last column sends the row to SetOffloadByCmd. lro, rxvlan and txvlan share one
  // get/set pair, so their bit is what tells them apart, and they go to SetOffloadByFlag.
  offload_info_table = {
      {"tso", "tcp-segmentation-offload", ETHTOOL_GTSO, ETHTOOL_STSO, 0},
      {"gro", "generic-receive-offload", ETHTOOL_GGRO, ETHTOOL_SGRO, 0},
      {"lro", "large-receive-offload", ETHTOOL_GFLAGS, ETHTOOL_SFLAGS, ETH_FLAG_LRO},
      {"gso", "generic-segmentation-offload", ETHTOOL_GGSO, ETHTOOL_SGSO, 0},
      {"rx", "rx-checksumming", ETHTOOL_GRXCSUM, ETHTOOL_SRXCSUM, 0},
      {"tx", "tx-checksumming", ETHTOOL_GTXCSUM, ETHTOOL_STXCSUM, 0},
      {"sg", "scatter-gather", ETHTOOL_GSG, ETHTOOL_SSG, 0},
      {"rxvlan", "rx-vlan-offload", ETHTOOL_GFLAGS, ETHTOOL_SFLAGS, ETH_FLAG_RXVLAN},
      {"txvlan", "tx-vlan-offload", ETHTOOL_GFLAGS, ETHTOOL_SFLAGS, ETH_FLAG_TXVLAN},
  };
}

// Fills the table when the library is loaded.
const bool kTableFilled = (initOffloadInfoTable(), true);

}  // namespace

// The path is built from the member ifname, because the parameter has been moved from by then.
// This relies on ifname being declared before defaultsPath in the class, since members are
// initialized in declaration order.
OffloadConfig::OffloadConfig(std::string name)
    : ifname(std::move(name)), defaultsPath(std::string(Paths::kDefaultOffloadDir) + ifname + "_offload.conf") {}

std::string OffloadConfig::getIfName() const { return ifname; }

void OffloadConfig::DisableOffload() { walk(kStatusOff); }

void OffloadConfig::RestoreOffload() { walk(kStatusOn); }

void OffloadConfig::walk(unsigned status) {
  for (const offload_info& info : offload_info_table) {
    if (status == kStatusOff) {
      KIVO_LOG_DEBUG("Disable offload %s", info.name.c_str());
    } else {
      KIVO_LOG_DEBUG("Restore offload %s", info.name.c_str());
    }
    bool fixed = false;
    // Both parts must hold: a failed read leaves the flag false, so a missing file or key exempts
    // nothing and the feature is still switched.
    if (isOffloadFixed(info, fixed) == 0 && fixed) {
      KIVO_LOG_DEBUG("%s's offload setting %s cannot be changed. Skip.", ifname.c_str(), info.name.c_str());
      continue;
    }
    bool defaultOff = false;
    // Tested for both directions, so a feature listed as off is not written by the disable walk
    // either, even if it is on at the moment.
    if (isOffloadDefaultOff(info, defaultOff) == 0 && defaultOff) {
      KIVO_LOG_DEBUG("%s's offload setting %s was off by default. Skip.", ifname.c_str(), info.name.c_str());
      continue;
    }
    if (info.flag != 0) {
      SetOffloadByFlag(info, status);
    } else {
      SetOffloadByCmd(info, status);
    }
  }
}

int OffloadConfig::readDefault(const offload_info& info, std::string& value) {
  const std::string path = Utils::resolvePath(defaultsPath);
  char buffer[kDefaultValueSize];
  std::memset(buffer, 0, sizeof buffer);
  const int result = KLIBCFileGetKeyValue(path.c_str(), info.long_name.c_str(), buffer, sizeof buffer, 0);
  // A result of zero counts as failure too, so callers get -1 and leave their output alone.
  if (result < 1) {
    KIVO_LOG_DEBUG("Failed to get value of %s from %s: ret = %d", info.long_name.c_str(), defaultsPath.c_str(), result);
    return -1;
  }
  // Guarantees a terminator before the buffer is logged and copied as a C string.
  buffer[sizeof buffer - 1] = '\0';
  KIVO_LOG_DEBUG("Successfully get %s's value from config: [%s]", info.long_name.c_str(), buffer);
  value = buffer;
  return 0;
}

int OffloadConfig::isOffloadFixed(const offload_info& info, bool& out) {
  std::string value;
  if (readDefault(info, value) != 0) {
    return -1;
  }
  out = value.find("fixed") != std::string::npos;
  return 0;
}

int OffloadConfig::isOffloadDefaultOff(const offload_info& info, bool& out) {
  std::string value;
  if (readDefault(info, value) != 0) {
    return -1;
  }
  // Only the start is compared: "off [fixed]" matches and so does "off", while "on" or an empty
  // value does not.
  out = value.compare(0, 3, "off") == 0;
  return 0;
}

bool OffloadConfig::SetOffloadByCmd(const offload_info& info, unsigned status) {
  if (status > kStatusOn) {
    KIVO_LOG_ERR("Unsupported input status = %d", static_cast<int>(status));
    return true;
  }
  unsigned current = 0;
  if (GetEthtoolValue(info.get_cmd, current) != 0) {
    KIVO_LOG_ERR("Failed to get %s offload val of %s", ifname.c_str(), info.name.c_str());
    return true;
  }
  if (current == status) {
    KIVO_LOG_DEBUG("status %s not changed, skip.", onOff(status));
    return true;
  }
  // onOff() prints "ON" for exactly 1, so any other nonzero reading is folded to 1 first: a
  // reading of 2 is logged as "ON".
  KIVO_LOG_DEBUG("%s offload %s status: %s", ifname.c_str(), info.name.c_str(), onOff(current != 0 ? 1 : 0));
  if (SetEthtoolValue(info.set_cmd, status) != 0) {
    KIVO_LOG_ERR("Failed to turn %s %s offload of %s", onOff(status), info.name.c_str(), ifname.c_str());
  } else {
    KIVO_LOG_DEBUG("Successfully turn %s %s offload of %s", onOff(status), info.name.c_str(), ifname.c_str());
  }
  return true;
}

bool OffloadConfig::SetOffloadByFlag(const offload_info& info, unsigned status) {
  if (status > kStatusOn) {
    KIVO_LOG_ERR("Unsupported input status = %d", static_cast<int>(status));
    return true;
  }
  unsigned word = 0;
  if (GetEthtoolValue(info.get_cmd, word) != 0) {
    KIVO_LOG_ERR("Failed to get %s offload val of %s", ifname.c_str(), info.name.c_str());
    return true;
  }
  const bool isOn = (word & info.flag) != 0;
  // Compared as booleans because the masked bit is not 1: for lro, word & flag gives 0x8000, which
  // would never equal a status of 1.
  if (isOn == (status == kStatusOn)) {
    KIVO_LOG_DEBUG("status %s not changed, skip.", onOff(status));
    return true;
  }
  // The word was read just above, so bits changed by earlier rows of the same walk survive.
  // Clearing lro (0x8000) in 0x8180 writes 0x0180, and both VLAN bits stay set.
  const unsigned wanted = status == kStatusOn ? (word | info.flag) : (word & ~info.flag);
  if (SetEthtoolValue(info.set_cmd, wanted) != 0) {
    KIVO_LOG_ERR("Failed to set %s offload of %s", info.name.c_str(), ifname.c_str());
  } else {
    KIVO_LOG_DEBUG("Successfully set %s offload of %s", info.name.c_str(), ifname.c_str());
  }
  return true;
}

namespace {

// Copies the interface name into the request. 0 when it fits whole; else
// the formatted length (or a negative result), which callers return.
int fillName(struct ifreq& request, const std::string& ifname) {
  std::memset(&request, 0, sizeof request);
  // A 20-character name gives 20 here and is refused with that number. A name with an embedded
  // null byte gives less than its size and is refused as well.
  const int written = std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", ifname.c_str());
  // snprintf reports the length it would have written: a name that does
  // not fit gives its full length, so the size is checked too.
  if (written < 0 || static_cast<size_t>(written) != ifname.size() || written >= IFNAMSIZ) {
    KIVO_LOG_ERR("snprintf Failed from %s, ret = %d", ifname.c_str(), written);
    // A name that starts with a null byte formats to length 0. Returning that would read as
    // success, so it becomes -1.
    return written != 0 ? written : -1;
  }
  return 0;
}

}  // namespace

// `value` is assigned only after the ioctl succeeded. Failures can be positive as well as
// negative, so callers must test for nonzero, not for less than zero.
int OffloadConfig::GetEthtoolValue(int cmd, unsigned& value) {
  struct ifreq request;
  const int named = fillName(request, ifname);
  if (named != 0) {
    return named;
  }
  struct ethtool_value data;
  data.cmd = static_cast<uint32_t>(cmd);
  data.data = 0;
  // The request carries a pointer, not a copy: the kernel writes its answer into `data`, which
  // must outlive the ioctl.
  request.ifr_data = reinterpret_cast<char*>(&data);
  const int result = SendEthtoolioctl(reinterpret_cast<char*>(&request));
  if (result != 0) {
    KIVO_LOG_ERR("Failed to get offload value cmd=%d of %s", cmd, ifname.c_str());
    return result;
  }
  value = data.data;
  return 0;
}

int OffloadConfig::SetEthtoolValue(int cmd, unsigned value) {
  struct ifreq request;
  const int named = fillName(request, ifname);
  if (named != 0) {
    return named;
  }
  struct ethtool_value data;
  data.cmd = static_cast<uint32_t>(cmd);
  data.data = value;
  request.ifr_data = reinterpret_cast<char*>(&data);
  const int result = SendEthtoolioctl(reinterpret_cast<char*>(&request));
  if (result != 0) {
    KIVO_LOG_ERR("Failed to set offload value cmd=%d of %s", cmd, ifname.c_str());
    return result;
  }
  return 0;
}

// The socket serves just as a handle for the ioctl and carries no traffic, which is why a generic
// netlink socket can stand in when an AF_INET one cannot be made. It is opened and closed within
// each call, so nothing is kept between calls.
int OffloadConfig::SendEthtoolioctl(char* request) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  }
  if (sock < 0) {
    KIVO_LOG_ERR("Failed to create either netlink or AF_INET socket");
    return -1;
  }
  const int result = ioctl(sock, SIOCETHTOOL, request);
  close(sock);
  return result;
}

}  // namespace KIVO::IPS
