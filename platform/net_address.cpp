/*
 * Parses dotted IPv4 text and compares it, in host byte order, with a fixed table of networks;
 * text that cannot be parsed takes the same result as a match.
 */
#include "platform/net_address.h"

#include <arpa/inet.h>

#include <cstdint>

namespace {

struct Network {
  uint32_t base;
  int prefix;
};

constexpr Network kPrivateNetworks[] = {
    {0x0A000000u, 8},   // 10.0.0.0/8
    {0xAC100000u, 12},  // 172.16.0.0/12
    {0xC0A80000u, 16},  // 192.168.0.0/16
    {0x64400000u, 10},  // 100.64.0.0/10
    {0x7F000000u, 8},   // 127.0.0.0/8
    {0xA9FE0000u, 16},  // 169.254.0.0/16
    {0x00000000u, 8},   // 0.0.0.0/8
};

}  // namespace

extern "C" int KIVONetIsPrivateIP(const char* ip) {
  in_addr address{};
  if (ip == nullptr || inet_pton(AF_INET, ip, &address) != 1) {
    return 1;
  }
  const uint32_t value = ntohl(address.s_addr);
  for (const Network& network : kPrivateNetworks) {
    const uint32_t mask = ~uint32_t{0} << (32 - network.prefix);
    if ((value & mask) == network.base) {
      return 1;
    }
  }
  return 0;
}
