/*
 * Answers mesh queries by parsing a line-based state file, and formats MAC addresses as text. Each
 * query records its call, checks for a forced failure, then parses the whole file and moves out
 * the part it needs. Clients hold no data, so two queries in a row can see different file
 * contents.
 */
#include "platform/mesh.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/recorder.h"

namespace kivo::net::utils {

std::string MacAddress::ToString() const {
  char text[18];
  // Six pairs and five colons are 17 characters, which with the NUL fill text exactly.
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address_.ether_addr_octet[0],
                address_.ether_addr_octet[1], address_.ether_addr_octet[2], address_.ether_addr_octet[3],
                address_.ether_addr_octet[4], address_.ether_addr_octet[5]);
  return text;
}

}  // namespace kivo::net::utils

namespace KIVO::MESH::SDK::Client {
namespace {

struct MeshState {
  uint16_t nodeStatus = 0;
  uint16_t repeaterStatus = 0;
  std::map<int, NodeInfo> nodes;
  std::map<int, std::list<ether_addr>> repeaters;
};

bool parseMac(const std::string& text, ether_addr& address) {
  unsigned int bytes[6];
  char end = '\0';
  // The final %c catches leftovers: "a:bb:cc:dd:ee:ffx" has 17 characters but gives seven
  // conversions, so it is refused. address is untouched on failure.
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                  &bytes[5], &end) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    address.ether_addr_octet[i] = static_cast<uint8_t>(bytes[i]);
  }
  return true;
}

MeshState readState() {
  MeshState state;
  const char* root = std::getenv("KIVOZEB_ROOT");
  std::ifstream in(std::string(root != nullptr ? root : "") + "/var/run/mesh/state");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "status") {
      unsigned int nodes = 0, repeaters = 0;
      // Both numbers must parse, or the earlier statuses stay.
      if (words >> nodes >> repeaters) {
        state.nodeStatus = static_cast<uint16_t>(nodes);
        state.repeaterStatus = static_cast<uint16_t>(repeaters);
      }
    } else if (kind == "node") {
      int id = 0;
      if (words >> id) {
        std::string name;
        // Skipping blanks first keeps them out of the name: "node 3 Living Room" stores "Living
        // Room" under 3. A line with no name still adds the node, with an empty one, and a
        // repeated id keeps the later name.
        std::getline(words >> std::ws, name);
        state.nodes[id].name = name;
      }
    } else if (kind == "repeater") {
      int id = 0;
      std::string text;
      ether_addr address{};
      if (words >> id >> text && parseMac(text, address)) {
        // Repeaters accumulate in file order, duplicates included, and the id needs no node line.
        state.repeaters[id].push_back(address);
      }
    }
  }
  return state;
}

}  // namespace

std::pair<uint16_t, std::map<int, NodeInfo>> MeshClient::GetNodeInfos() {
  kivo::platform::detail::record("MeshClient::GetNodeInfos", {});
  if (kivo::platform::detail::shouldFail("MeshClient::GetNodeInfos")) {
    return {1, {}};
  }
  MeshState state = readState();
  return {state.nodeStatus, std::move(state.nodes)};
}

std::pair<uint16_t, std::map<int, std::list<ether_addr>>> MeshClient::GetRepeaterMacs() {
  kivo::platform::detail::record("MeshClient::GetRepeaterMacs", {});
  if (kivo::platform::detail::shouldFail("MeshClient::GetRepeaterMacs")) {
    return {1, {}};
  }
  MeshState state = readState();
  return {state.repeaterStatus, std::move(state.repeaters)};
}

std::shared_ptr<MeshClient> MeshClientFactory::GetClient() {
  kivo::platform::detail::record("MeshClientFactory::GetClient", {});
  return std::make_shared<MeshClient>();
}

}  // namespace KIVO::MESH::SDK::Client
