// The mesh and host-name stand-ins: what their state files say, read afresh
// on every query, and forced failures.

#include "platform/mesh.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/lnx.h"
#include "platform/platform_testing.h"
#include "tests/support/scratch_root.h"

namespace {

using KIVO::MESH::SDK::Mac;
using KIVO::MESH::SDK::Client::MeshClientFactory;
using kivozeb::test::ScratchRoot;
namespace testing_api = kivo::platform::testing;

TEST(MeshStandInTest, StateFileGivesStatusesNodesAndRepeaters) {
  ScratchRoot root;
  // The client is made before the state file exists and is used to the end, so the later answers
  // show that it keeps no copy of the first, empty mesh.
  const auto client = MeshClientFactory::GetClient();
  // No state file: a complete, empty mesh.
  EXPECT_EQ(client->GetNodeInfos().first, 0);
  EXPECT_TRUE(client->GetNodeInfos().second.empty());
  EXPECT_TRUE(client->GetRepeaterMacs().second.empty());

  // The two status numbers belong to the nodes and the repeaters, in that order: 0 comes back from
  // GetNodeInfos and 4 from GetRepeaterMacs. A node's name is the rest of its line, spaces
  // included.
  root.writeFile("/var/run/mesh/state",
                 "status 0 4\n"
                 "node 2 Living room upstairs\n"
                 "node 7 Attic\n"
                 "repeater 2 AA:BB:CC:00:00:01\n"
                 "repeater 2 aa:bb:cc:00:00:02\n"
                 "repeater 2 aa:bb:cc:00:00:0'\n"
                 "repeater 7 not-a-mac\n"
                 "garbage line\n");
  const auto [nodeStatus, nodes] = client->GetNodeInfos();
  EXPECT_EQ(nodeStatus, 0);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.at(2).name, "Living room upstairs");
  EXPECT_EQ(nodes.at(7).name, "Attic");
  const auto [repeaterStatus, repeaters] = client->GetRepeaterMacs();
  EXPECT_EQ(repeaterStatus, 4);
  // Node 7 has no valid address and so gets no entry at all, not an empty one. Node 2 keeps two of
  // its three, as the one ending in a quote is dropped.
  ASSERT_EQ(repeaters.size(), 1u);
  ASSERT_EQ(repeaters.at(2).size(), 2u);
  // Mac gives lower case, so the address written in capitals compares equal.
  EXPECT_EQ(Mac(repeaters.at(2).front()).ToString(), "aa:bb:cc:00:00:01");
  EXPECT_EQ(Mac(repeaters.at(2).back()).ToString(), "aa:bb:cc:00:00:02");

  testing_api::failCall("MeshClient::GetNodeInfos");
  EXPECT_EQ(client->GetNodeInfos().first, 1);
  EXPECT_EQ(client->GetNodeInfos().first, 0);
  testing_api::resetFailures();
}

TEST(HostNameStandInTest, NameComesFromTheScratchRoot) {
  ScratchRoot root;
  char buffer[1024] = {};
  EXPECT_EQ(KIVOLnxGetHostname(buffer), -1);
  root.writeFile("/etc/hostname", "kivo-router\nsecond line\n");
  // The result is the length of the first line without its end: "kivo-router" has 11 characters.
  EXPECT_EQ(KIVOLnxGetHostname(buffer), 11);
  EXPECT_STREQ(buffer, "kivo-router");
  root.writeFile("/etc/hostname", std::string(2000, 'h') + "\n");
  // The function is given no buffer size. A longer name is cut to 1023 characters, which with the
  // terminator fill 1024 bytes, so a caller must provide that many.
  EXPECT_EQ(KIVOLnxGetHostname(buffer), 1023);
  EXPECT_EQ(std::string(buffer).size(), 1023u);
  testing_api::failCall("KIVOLnxGetHostname");
  EXPECT_EQ(KIVOLnxGetHostname(buffer), -1);
  testing_api::resetFailures();
}

}  // namespace
