#ifndef KIVO_PLATFORM_MESH_H
#define KIVO_PLATFORM_MESH_H

// Stand-in for the router's mesh SDK: the mesh nodes with their names and,
// per node, the MAC addresses of its repeaters.
//
// Decisions this stand-in makes where the router's SDK is closed:
// - The mesh state comes from the file "<KIVOZEB_ROOT>/var/run/mesh/state",
//   read afresh on every query (the client is kept for the life of a
//   process, the state is not). Lines, blank-separated:
//     status <node status> <repeater status>   the queries' 16-bit statuses
//     node <id> <name...>                      a node; the name runs to the
//                                              end of the line
//     repeater <id> <aa:bb:cc:dd:ee:ff>        one repeater MAC of node <id>
//   Other lines, and repeater lines whose MAC is not six hex pairs, are
//   skipped. Without the file the mesh is complete and empty (status 0, no
//   node).
// - A MAC's text is lower case, colon-separated.
// - Calls are recorded as "MeshClientFactory::GetClient",
//   "MeshClient::GetNodeInfos" and "MeshClient::GetRepeaterMacs" (no
//   arguments); a query failed on purpose (platform/platform_testing.h)
//   answers status 1 and an empty map.

#include <netinet/ether.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kivo::net::utils {

/// A 6-byte MAC address.
class MacAddress {
 public:
  MacAddress() = default;
  explicit MacAddress(const ether_addr& address) : address_(address) {}
  virtual ~MacAddress() = default;
  /// "aa:bb:cc:dd:ee:ff", lower case.
  std::string ToString() const;

 private:
  ether_addr address_{};
};

}  // namespace kivo::net::utils

namespace KIVO::MESH::SDK {

class Mac : public kivo::net::utils::MacAddress {
 public:
  explicit Mac(const ether_addr& address) : MacAddress(address) {}
};

namespace Client {

struct NodeInfo {
  std::string name;
};

class MeshClient {
 public:
  virtual ~MeshClient() = default;
  /// Status (0: complete) and the nodes by id.
  virtual std::pair<uint16_t, std::map<int, NodeInfo>> GetNodeInfos();
  /// Status (0: complete) and, by node id, its repeaters' MACs.
  virtual std::pair<uint16_t, std::map<int, std::list<ether_addr>>> GetRepeaterMacs();
};

class MeshClientFactory {
 public:
  /// A client of the mesh service.
  static std::shared_ptr<MeshClient> GetClient();
};

}  // namespace Client
}  // namespace KIVO::MESH::SDK

#endif
