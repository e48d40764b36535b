/*
 * Answers queries about PPPoE connections from a JSON state file. Each query records itself, asks
 * shouldFail and then loads the file again, so nothing is cached and a changed file shows at the
 * next call. Queries for one id go through lookUp, which copies the connection out; the two list
 * queries walk all connections and return an array made by mallocCopy. One malformed connection
 * fails the whole load, and with it queries about the others.
 */
#include "platform/pppoe.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace {

using kivo::platform::detail::record;
using kivo::platform::detail::shouldFail;

// One entry of the state file: config is the part handed to callers as is, the other fields answer
// the separate status, interface and address queries.
struct Connection {
  KIVOPPPOECONF config;
  int status = KIVO_PPPOE_STATUS_DISCONNECTED;
  std::string ifname;
  // Tells an absent "net_address" from an empty one: only the absent one makes KIVOPPPoEGetNetInfo
  // fail.
  bool hasNetInfo = false;
  std::string netAddress;
  std::string netPeer;
};

// Cuts text to size - 1 characters and terminates it; size must be at least 1.
void copyText(char* target, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

// An absent or null member is "" and leaves ok alone; a member of another type clears ok. Since ok
// is never set to true here, one flag can collect the result of several reads.
std::string textMember(const Json::Value& object, const char* name, bool& ok) {
  const Json::Value& value = object[name];
  if (value.isNull()) {
    return "";
  }
  if (!value.isString()) {
    ok = false;
    return "";
  }
  return value.asString();
}

// Follows the same rule as textMember, with 0 as the default. A fraction or a number outside the
// int range clears ok.
int intMember(const Json::Value& object, const char* name, bool& ok) {
  const Json::Value& value = object[name];
  if (value.isNull()) {
    return 0;
  }
  if (!value.isInt()) {
    ok = false;
    return 0;
  }
  return value.asInt();
}

// Every connection of the state file; false when the file exists but does
// not describe connections.
bool loadConnections(std::vector<Connection>& connections) {
  connections.clear();
  const std::string path =
      kivo::platform::detail::rootedPath(std::string(kivo::platform::detail::kStandInStateDir) + "/pppoe.json");
  std::string text;
  if (!kivo::platform::detail::readTextFile(path, text)) {
    return true;  // no file: no connection
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject() ||
      !root["connections"].isArray()) {
    return false;
  }
  for (const Json::Value& item : root["connections"]) {
    // The isObject test comes first because looking up a member by name is not valid on an array
    // or a number.
    if (!item.isObject() || !item["id"].isInt() || !item["port"].isString()) {
      return false;
    }
    bool ok = true;
    Connection connection;
    // The configuration is a plain C struct without initial values, and copyText writes nothing
    // past the terminator, so zeroing gives the rest of each text field a defined content.
    std::memset(&connection.config, 0, sizeof connection.config);
    connection.config.servId = item["id"].asInt();
    copyText(connection.config.szPort, sizeof connection.config.szPort, item["port"].asString());
    connection.config.addrMode = intMember(item, "address_mode", ok);
    copyText(connection.config.szIP, sizeof connection.config.szIP, textMember(item, "address", ok));
    connection.status = intMember(item, "status", ok);
    connection.ifname = textMember(item, "ifname", ok);
    connection.hasNetInfo = item.isMember("net_address");
    connection.netAddress = textMember(item, "net_address", ok);
    connection.netPeer = textMember(item, "net_peer", ok);
    // Earlier entries stay in connections after this failure, so callers must not use the vector
    // when the result is false.
    if (!ok) {
      return false;
    }
    connections.push_back(connection);
  }
  return true;
}

// Ids are not checked for duplicates; the first in file order wins. The pointer leads into the
// vector and is valid only while that is unchanged.
const Connection* findConnection(const std::vector<Connection>& connections, int id) {
  for (const Connection& connection : connections) {
    if (connection.config.servId == id) {
      return &connection;
    }
  }
  return nullptr;
}

// The connection with service `id` in `found`; false when the state cannot
// be read or the id is unknown.
bool lookUp(int id, Connection& found) {
  std::vector<Connection> connections;
  if (!loadConnections(connections)) {
    return false;
  }
  const Connection* connection = findConnection(connections, id);
  if (connection == nullptr) {
    return false;
  }
  // Copied because the vector, and the connection pointed to, end with this function.
  found = *connection;
  return true;
}

// Copies raw bytes into memory the caller releases with free(), so T must be trivially copyable.
// Null means either no items or no memory; callers tell the two apart by looking at items.
template <class T>
T* mallocCopy(const std::vector<T>& items) {
  if (items.empty()) {
    return nullptr;
  }
  T* copy = static_cast<T*>(std::malloc(items.size() * sizeof(T)));
  if (copy != nullptr) {
    std::memcpy(copy, items.data(), items.size() * sizeof(T));
  }
  return copy;
}

}  // namespace

extern "C" {

int KIVOPPPoEServIdsByPort(int** ids, const char* port) {
  record("KIVOPPPoEServIdsByPort", {port != nullptr ? port : ""});
  std::vector<Connection> connections;
  // shouldFail is asked first, so a forced failure is used up even when an argument is null. On
  // this path *ids is not written.
  if (shouldFail("KIVOPPPoEServIdsByPort") || ids == nullptr || port == nullptr || !loadConnections(connections)) {
    return -1;
  }
  std::vector<int> matching;
  for (const Connection& connection : connections) {
    if (std::strcmp(connection.config.szPort, port) == 0) {
      matching.push_back(connection.config.servId);
    }
  }
  *ids = mallocCopy(matching);
  // A null array with matches means malloc failed; without matches it is the normal answer,
  // returned with a count of 0.
  if (!matching.empty() && *ids == nullptr) {
    return -1;
  }
  return static_cast<int>(matching.size());
}

int KIVOPPPoEConfigGet(KIVOPPPOECONF* config, int id) {
  record("KIVOPPPoEConfigGet", {std::to_string(id)});
  Connection connection;
  // The local configuration has no defined content until lookUp succeeds, so it is copied out only
  // after that; on failure *config stays untouched.
  if (shouldFail("KIVOPPPoEConfigGet") || config == nullptr || !lookUp(id, connection)) {
    return -1;
  }
  *config = connection.config;
  return 0;
}

int KIVOPPPoECheckStatus(int id) {
  record("KIVOPPPoECheckStatus", {std::to_string(id)});
  Connection connection;
  if (shouldFail("KIVOPPPoECheckStatus") || !lookUp(id, connection)) {
    return -1;
  }
  // Passed on as the file has it; a connection without "status" gives 0, disconnected.
  return connection.status;
}

int KIVOPPPoEIntfGet(char* buffer, int size, int id) {
  record("KIVOPPPoEIntfGet", {std::to_string(id)});
  Connection connection;
  // A name that does not fit is refused, not cut, since a shortened name could denote another
  // interface: "ppp0" needs a size of 5. The size <= 0 test must precede the cast, which would
  // turn a negative size into a huge one.
  if (shouldFail("KIVOPPPoEIntfGet") || buffer == nullptr || size <= 0 || !lookUp(id, connection) ||
      connection.ifname.empty() || connection.ifname.size() >= static_cast<size_t>(size)) {
    return -1;
  }
  copyText(buffer, static_cast<size_t>(size), connection.ifname);
  return 0;
}

int KIVOPPPoEGetNetInfo(char* address, int addressSize, char* peer, int peerSize, int id) {
  record("KIVOPPPoEGetNetInfo", {std::to_string(id)});
  Connection connection;
  if (shouldFail("KIVOPPPoEGetNetInfo") || !lookUp(id, connection) || !connection.hasNetInfo) {
    return -1;
  }
  if (address != nullptr && addressSize > 0) {
    copyText(address, static_cast<size_t>(addressSize), connection.netAddress);
  }
  if (peer != nullptr && peerSize > 0) {
    copyText(peer, static_cast<size_t>(peerSize), connection.netPeer);
  }
  return 0;
}

// Returns the configurations by value in one block, so a single free() releases everything. With
// no connections the result is 0 and *configs is null.
int KIVOPPPoEConfigGetAll(KIVOPPPOECONF** configs) {
  record("KIVOPPPoEConfigGetAll", {});
  std::vector<Connection> connections;
  if (shouldFail("KIVOPPPoEConfigGetAll") || configs == nullptr || !loadConnections(connections)) {
    return -1;
  }
  std::vector<KIVOPPPOECONF> all;
  for (const Connection& connection : connections) {
    all.push_back(connection.config);
  }
  *configs = mallocCopy(all);
  if (!all.empty() && *configs == nullptr) {
    return -1;
  }
  return static_cast<int>(all.size());
}

}  // extern "C"
