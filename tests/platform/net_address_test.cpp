// The stand-in's address classification: private networks, their edges,
// and text that is no address.

#include "platform/net_address.h"

#include <gtest/gtest.h>

namespace {

TEST(NetAddressTest, ClassifiesPrivateNetworksAndTheirEdges) {
  const struct {
    const char* ip;
    bool isPrivate;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"11.0.0.1", false},      {"172.16.0.0", true},
      {"172.31.255.255", true},  {"172.32.0.0", false},    {"172.15.255.255", false}, {"192.168.1.1", true},
      {"192.169.0.1", false},    {"100.64.0.1", true},     {"100.128.0.1", false},    {"127.0.0.1", true},
      {"169.254.10.10", true},   {"0.0.0.0", true},        {"8.8.8.8", false},        {"1.1.1.1", false},
      {"203.0.113.7", false},    {"", true},               {"not an ip", true},       {"10.0.0", true},
      {"256.1.1.1", true},       {"::1", true},
  };
  for (const auto& c : cases) {
    // The function returns an int; any nonzero value means private, so it is reduced to a bool
    // before comparing.
    EXPECT_EQ(KIVONetIsPrivateIP(c.ip) != 0, c.isPrivate) << c.ip;
  }
  EXPECT_NE(KIVONetIsPrivateIP(nullptr), 0);
}

}  // namespace
