#ifndef KIVO_PLATFORM_NET_H
#define KIVO_PLATFORM_NET_H

// Stand-in for the router's network library: the file lock that serialises
// work between processes, and the interface queries (information records
// of a kernel interface, the WAN ports' kernel names, the LAN bridges and
// the IPv4 addresses of an interface).
//
// Decisions this stand-in makes about the file lock:
// - The lock is an exclusive flock() on the file, taken without waiting.
//   Two FileLock objects on one path exclude each other even inside one
//   process (each opens its own descriptor).
// - The flag means "create": when true, Lock() creates the lock file, and
//   the folders above it (mode 0755), when they are absent; when false, an
//   absent file makes Lock() fail.
// - The lock file is never removed: removing it would let a second process
//   lock a fresh file while the first still holds the old one.
// - The descriptor is close-on-exec, so programs started while the lock is
//   held do not keep it.
// - The path is used exactly as given; callers resolve it first.
// - Calls are recorded as "FileLock::FileLock" (path, "1"/"0"),
//   "FileLock::Lock" (path) and "FileLock::Unlock" (path), and each can be
//   failed on purpose (see platform/platform_testing.h): a failed
//   constructor throws std::runtime_error, a failed Lock() returns false.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::net::utils {

class FileLock {
 public:
  /// Prepares a lock on `path`; takes nothing yet.
  FileLock(const std::string& path, bool create);
  /// Releases the lock when this object holds it.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Takes the lock without waiting. True when this object now holds it
  /// (also when it already did); false when another holder has it or the
  /// file cannot be opened.
  bool Lock();
  /// Releases the lock; does nothing when this object does not hold it, so
  /// it may be called on every way out.
  void Unlock();
  /// True while this object holds the lock.
  bool IsLocked() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool create_;
  int fd_ = -1;
};

}  // namespace kivo::net::utils


// ---- Interfaces --------------------------------------------------------------
//
// Decisions this stand-in makes where the router's library is closed:
// - Kernel state is read for real: interface flags with SIOCGIFFLAGS,
//   addresses with getifaddrs(), bridges from "/sys/class/net/<name>/bridge"
//   (members from ".../brif"). The sysfs folder is prefixed with
//   KIVOZEB_ROOT like the package's own paths, so a test points it at a
//   sysfs mounted inside its network namespace, or at fixture folders.
// - The WAN ports' kernel names are the router's configuration, which plain
//   Linux does not have: they are read from the JSON file
//   "<KIVOZEB_ROOT>/var/run/kivo-platform/wan.json", {"wan": ["name of
//   port 0", "name of port 1"]}. An absent file, an index without a name or
//   a name that is not text makes the name query throw std::runtime_error.
// - The information record's flag word has two bits of its own:
//   KIVONET_IF_FLAG_UP (the kernel's IFF_UP) and KIVONET_IF_FLAG_CONNECTED
//   (IFF_UP and IFF_RUNNING: the link carries traffic).
// - A name that does not fit a kernel interface name (15 characters) is
//   refused, never cut short to another interface's name.
// - Every query is recorded ("KIVONetIFGetInfoEx", "KIVONetIsIFUp": the
//   name; "Wan::GetIfname": the index; "Lan::GetBridgeInterfaces";
//   "IPAddress::GetIPv4Address": the name) and can be failed on purpose
//   (see platform/platform_testing.h): the C calls then return their
//   failure value, the object queries throw std::runtime_error.

extern "C" {

enum {
  KIVONET_IFNAME_SIZE = 16,  // kernel interface name with its NUL
  KIVONET_IP_SIZE = 16,      // dotted IPv4 text with its NUL
};

enum {
  KIVONET_IF_FLAG_UP = 0x1,         // administratively up
  KIVONET_IF_FLAG_CONNECTED = 0x2,  // up and the link is running
};

/// One information record of an interface.
typedef struct KIVONETIF {
  char szName[KIVONET_IFNAME_SIZE];  // the interface (as asked)
  unsigned int flags;                // KIVONET_IF_FLAG_* bits
  char szIP[KIVONET_IP_SIZE];        // an IPv4 address, "" when none
  char szMask[KIVONET_IP_SIZE];      // its netmask, "" when none
} KIVONETIF;

/// Fills up to `count` records of the interface `ifname`: one per IPv4
/// address, in the kernel's order, or one with empty addresses when it has
/// none; every record carries the same flags. flags: 0. Returns the number
/// of records filled (>= 1), < 0 when the interface does not exist, the
/// name is empty or too long, or the query fails.
int KIVONetIFGetInfoEx(const char* ifname, KIVONETIF* records, int count, int flags);

/// Nonzero when the interface exists and is administratively up.
int KIVONetIsIFUp(const char* ifname);

}  // extern "C"

namespace kivo::net {

// Collaborators the router's objects are built with; the stand-in needs
// none of them and accepts empty pointers.
class HwDescriptor;
class FileIO;
class EthernetPort;
class Address;

/// Builds the network library's objects: DI<T>::Make(args...) gives a
/// shared T made from the arguments.
template <class T>
struct DI {
  template <class... Args>
  static std::shared_ptr<T> Make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }
};

/// The router's WAN ports.
class Wan {
 public:
  Wan(std::shared_ptr<HwDescriptor> hardware, std::shared_ptr<FileIO> files, std::shared_ptr<EthernetPort> port);
  /// The kernel interface name of WAN port `index` (0 or 1). Throws
  /// std::runtime_error when the router has no such port.
  std::string GetIfname(int index) const;
};

/// The router's LAN side.
class Lan {
 public:
  Lan(std::shared_ptr<Address> address, std::shared_ptr<FileIO> files);
  /// The LAN bridge interfaces, keyed by name, each with its member
  /// interfaces (sorted). A missing sysfs folder gives no bridges. Throws
  /// std::runtime_error when a forced failure is pending.
  std::map<std::string, std::vector<std::string>> GetBridgeInterfaces() const;
};

namespace utils {

class IPAddress {
 public:
  /// The IPv4 addresses of `ifname` as (dotted address, prefix length)
  /// pairs in the kernel's order; empty for an interface without one or
  /// that does not exist. Throws std::runtime_error when the addresses
  /// cannot be listed.
  static std::vector<std::pair<std::string, int>> GetIPv4Address(const std::string& ifname);
};

}  // namespace utils
}  // namespace kivo::net

#endif
