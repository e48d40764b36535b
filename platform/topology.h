#ifndef KIVO_PLATFORM_TOPOLOGY_H
#define KIVO_PLATFORM_TOPOLOGY_H

// Stand-in for the network library's topology object: how the router is
// placed in its network, which decides whether bridged WAN-side traffic
// may be passed to netfilter for the package.
//
// Decisions this stand-in makes where the router's library is closed:
// - The one query, IsBridgeMode(), answers whether the router runs as a
//   bridge (access point) instead of routing between WAN and LAN. It reads
//   "<KIVOZEB_ROOT>/var/run/kivo-platform/topology.json",
//   {"bridge_mode": true|false}; an absent file, or one without that
//   member, means routing (false). An unreadable or malformed file throws
//   std::runtime_error.
// - The query is recorded as "Topology::IsBridgeMode" and can be failed on
//   purpose (see platform/platform_testing.h): it then throws
//   std::runtime_error.
// - Built like the library's other objects, kivo::net::DI<Topology>::Make
//   with an empty FileIO pointer (platform/net.h).

#include <memory>

#include "platform/net.h"

namespace kivo::net {

class Topology {
 public:
  explicit Topology(std::shared_ptr<FileIO> files);
  /// True when the router bridges WAN and LAN instead of routing.
  bool IsBridgeMode() const;
};

}  // namespace kivo::net

#endif
