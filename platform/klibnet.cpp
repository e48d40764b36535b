/*
 * Produces interface records from one of two sources: a JSON state file when it can be read,
 * otherwise the kernel's address list. The entry point checks the arguments and picks the source;
 * the chosen reader fills the caller's array and returns the count. Nothing is kept between calls.
 */
#include "platform/klibnet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace {

// Cuts text to fit and terminates it: a 20-character name in a 16-byte field keeps 15. size must
// be at least 1, since size - 1 would wrap at 0.
void copyText(char* target, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

int fromStateFile(const std::string& text, KLIBNETIFINFO* records, int count) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value state;
  std::string errors;
  // The object test must come before the lookup by name, which jsoncpp allows only on an object or
  // null. An absent interfaces member reads as null, so it also gives -1.
  if (!reader->parse(text.data(), text.data() + text.size(), &state, &errors) || !state.isObject() ||
      !state["interfaces"].isArray()) {
    return -1;
  }
  int filled = 0;
  for (const Json::Value& entry : state["interfaces"]) {
    if (filled >= count) {
      break;
    }
    KLIBNETIFINFO& record = records[filled++];
    copyText(record.szIfName, sizeof record.szIfName, entry["name"].isString() ? entry["name"].asString() : "");
    copyText(record.szIP, sizeof record.szIP, entry["ip"].isString() ? entry["ip"].asString() : "");
    record.state = entry["state"].isInt() ? entry["state"].asInt() : 0;
  }
  return filled;
}

int fromKernel(KLIBNETIFINFO* records, int count) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return -1;
  }
  int filled = 0;
  // getifaddrs lists addresses, not interfaces, so an interface with two IPv4 addresses takes two
  // records and one without IPv4 takes none.
  for (const struct ifaddrs* entry = list; entry != nullptr && filled < count; entry = entry->ifa_next) {
    // ifa_addr may be null, and the cast to sockaddr_in below is valid only for AF_INET.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    char address[INET_ADDRSTRLEN] = {};
    const auto* inet = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &inet->sin_addr, address, sizeof address) == nullptr) {
      continue;
    }
    KLIBNETIFINFO& record = records[filled++];
    copyText(record.szIfName, sizeof record.szIfName, entry->ifa_name);
    copyText(record.szIP, sizeof record.szIP, address);
    const bool connected = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    record.state = connected ? KLIBNET_IF_STATE_CONNECTED : KLIBNET_IF_STATE_DOWN;
  }
  ::freeifaddrs(list);
  return filled;
}

}  // namespace

extern "C" int KLIBNetGetInterfaceInfo(KLIBNETIFINFO* records, int count, int /*flags*/) {
  kivo::platform::detail::record("KLIBNetGetInterfaceInfo", {std::to_string(count)});
  if (kivo::platform::detail::shouldFail("KLIBNetGetInterfaceInfo") || records == nullptr || count <= 0) {
    return -1;
  }
  const std::string path = kivo::platform::detail::rootedPath(
      std::string(kivo::platform::detail::kStandInStateDir) + "/interface_info.json");
  std::string text;
  // A file that is read but malformed returns -1 rather than falling back to the kernel.
  if (kivo::platform::detail::readTextFile(path, text)) {
    return fromStateFile(text, records, count);
  }
  return fromKernel(records, count);
}
