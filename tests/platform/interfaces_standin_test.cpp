// The network, PPPoE and USB-modem stand-ins: what they read from the
// kernel and from their state files, and their forced failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/platform_testing.h"
#include "platform/pppoe.h"
#include "platform/usbmodem.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"

namespace {

namespace testing_api = kivo::platform::testing;
using kivozeb::test::NetNamespace;

// Each test gets its own scratch root, so state files written by one test are not there for the
// next. Forced failures are global and need the explicit resets.
class InterfaceStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
  }
  void TearDown() override { testing_api::resetFailures(); }

  kivozeb::test::ScratchRoot root;
};

TEST_F(InterfaceStandInTest, KernelInterfaceRecordsInANamespace) {
  NetNamespace ns;
  if (!ns.usable()) {
    GTEST_SKIP() << ns.whyUnusable();
  }
  ns.mustIp({"link", "add", "vA", "type", "veth", "peer", "name", "vB"});
  ns.mustIp({"link", "add", "br0", "type", "bridge"});
  // vB becomes the bridge's one member, which the last part of the expected text relies on.
  ns.mustIp({"link", "set", "vB", "master", "br0"});
  ns.mustIp({"addr", "add", "10.1.0.1/24", "dev", "vA"});
  ns.mustIp({"addr", "add", "10.2.0.1/16", "dev", "vA"});
  ns.mustIp({"link", "set", "vA", "up"});
  // Everything seen inside the namespace is gathered into one string, and the check outside
  // compares it as a whole.
  const std::string seen = ns.runInside(
      [] {
        std::string out;
        KIVONETIF records[4];
        // One record is filled per address, not per interface: vA has two addresses, so the count
        // is 2.
        const int count = KIVONetIFGetInfoEx("vA", records, 4, 0);
        out += std::to_string(count);
        for (int i = 0; i < count; ++i) {
          out += std::string(" ") + records[i].szName + "," + records[i].szIP + "," + records[i].szMask + "," +
                 std::to_string(records[i].flags);
        }
        // vA is up, but its peer is down: up without a running link.
        out += " up=" + std::to_string(KIVONetIsIFUp("vA")) + " peerUp=" + std::to_string(KIVONetIsIFUp("vB"));
        // An unknown interface gives -1 here, while the address lookup further down answers with
        // an empty list.
        out += " absent=" + std::to_string(KIVONetIFGetInfoEx("kvzabsent0", records, 4, 0));
        // This name has 16 characters, one more than Linux allows for an interface name.
        out += " long=" + std::to_string(KIVONetIFGetInfoEx("abcdefghijklmnop", records, 4, 0));
        for (const auto& [address, prefix] : kivo::net::utils::IPAddress::GetIPv4Address("vA")) {
          out += " " + address + "/" + std::to_string(prefix);
        }
        out += " absentAddresses=" + std::to_string(kivo::net::utils::IPAddress::GetIPv4Address("kvzabsent0").size());
        for (const auto& [bridge, members] : kivo::net::DI<kivo::net::Lan>::Make(nullptr, nullptr)->GetBridgeInterfaces()) {
          out += " bridge " + bridge + ":";
          for (const std::string& member : members) {
            out += member;
          }
        }
        return out;
      },
      root.path("/sys"));
  EXPECT_EQ(seen,
            "2 vA,10.1.0.1,255.255.255.0,1 vA,10.2.0.1,255.255.0.0,1 up=1 peerUp=0 absent=-1 long=-1"
            " 10.1.0.1/24 10.2.0.1/16 absentAddresses=0 bridge br0:vB");
}

TEST_F(InterfaceStandInTest, WanNamesComeFromTheStateFile) {
  const auto wan = kivo::net::DI<kivo::net::Wan>::Make(nullptr, nullptr, nullptr);
  EXPECT_THROW(wan->GetIfname(0), std::runtime_error);  // no file
  // Index 0 is text, index 1 exists but is a number, and index 2 is past the end, so just the
  // first can be answered.
  root.writeFile("/var/run/kivo-platform/wan.json", R"({"wan": ["eth0", 7]})");
  EXPECT_EQ(wan->GetIfname(0), "eth0");
  EXPECT_THROW(wan->GetIfname(1), std::runtime_error);  // not text
  EXPECT_THROW(wan->GetIfname(2), std::runtime_error);
  EXPECT_THROW(wan->GetIfname(-1), std::runtime_error);
  // The file still holds a good entry 0 at this point, so the throw comes from the forced failure
  // alone.
  testing_api::failCall("Wan::GetIfname");
  EXPECT_THROW(wan->GetIfname(0), std::runtime_error);
  // JSON that breaks off midway throws just as a missing file does.
  root.writeFile("/var/run/kivo-platform/wan.json", "{\"wan\": [");
  EXPECT_THROW(wan->GetIfname(0), std::runtime_error);
  // Calls that throw are recorded too: one without a file, four against the good file, one forced
  // and one on the broken file make 7.
  EXPECT_EQ(testing_api::recordedCalls("Wan::GetIfname").size(), 7u);
}

TEST_F(InterfaceStandInTest, BridgesFromFixtureFolders) {
  const auto lan = kivo::net::DI<kivo::net::Lan>::Make(nullptr, nullptr);
  EXPECT_TRUE(lan->GetBridgeInterfaces().empty());  // no sysfs folder
  // br1 has the bridge and brif folders and is listed, while eth0 has neither and is left out. The
  // members are made in the order lan2, lan1 but must come back sorted.
  root.makeDir("/sys/class/net/br1/bridge");
  root.makeDir("/sys/class/net/br1/brif/lan2");
  root.makeDir("/sys/class/net/br1/brif/lan1");
  root.makeDir("/sys/class/net/eth0");
  const auto bridges = lan->GetBridgeInterfaces();
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges.at("br1"), (std::vector<std::string>{"lan1", "lan2"}));
  testing_api::failCall("Lan::GetBridgeInterfaces");
  EXPECT_THROW(lan->GetBridgeInterfaces(), std::runtime_error);
}

TEST_F(InterfaceStandInTest, PppoeConnections) {
  int* ids = nullptr;
  KIVOPPPOECONF* configs = nullptr;
  EXPECT_EQ(KIVOPPPoEServIdsByPort(&ids, "1"), 0);  // no file: no connection
  EXPECT_EQ(KIVOPPPoEConfigGetAll(&configs), 0);

  // Connections 3 and 5 share port 1, and each entry leaves out some fields, so the checks below
  // also cover absent values.
  root.writeFile("/var/run/kivo-platform/pppoe.json", R"({"connections": [
      {"id": 3, "port": "1", "address_mode": 1, "address": "100.64.0.2"},
      {"id": 4, "port": "2", "status": 2, "ifname": "ppp4", "net_address": "100.64.1.1", "net_peer": "100.64.1.254"},
      {"id": 5, "port": "1"}]})");
  ASSERT_EQ(KIVOPPPoEServIdsByPort(&ids, "1"), 2);
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], 5);
  // The call allocates the array and the caller owns it, so it is released with free.
  std::free(ids);

  ASSERT_EQ(KIVOPPPoEConfigGetAll(&configs), 3);
  EXPECT_EQ(configs[1].servId, 4);
  EXPECT_STREQ(configs[1].szPort, "2");
  EXPECT_EQ(configs[0].addrMode, 1);
  EXPECT_STREQ(configs[0].szIP, "100.64.0.2");
  std::free(configs);

  KIVOPPPOECONF config;
  // No connection has id 9.
  EXPECT_EQ(KIVOPPPoEConfigGet(&config, 9), -1);
  EXPECT_EQ(KIVOPPPoECheckStatus(4), KIVO_PPPOE_STATUS_CONNECTED);
  // Connection 3 has no status field and counts as disconnected.
  EXPECT_EQ(KIVOPPPoECheckStatus(3), KIVO_PPPOE_STATUS_DISCONNECTED);
  char name[8];
  EXPECT_EQ(KIVOPPPoEIntfGet(name, sizeof name, 4), 0);
  EXPECT_STREQ(name, "ppp4");
  // "ppp4" takes five bytes with its terminator, so a size of 4 is refused instead of cutting the
  // name short.
  EXPECT_EQ(KIVOPPPoEIntfGet(name, 4, 4), -1);  // does not fit
  // Connection 3 has no ifname, so there is no name to return.
  EXPECT_EQ(KIVOPPPoEIntfGet(name, sizeof name, 3), -1);
  char address[KIVO_PPPOE_IP_SIZE];
  char peer[KIVO_PPPOE_IP_SIZE];
  EXPECT_EQ(KIVOPPPoEGetNetInfo(address, sizeof address, peer, sizeof peer, 4), 0);
  EXPECT_STREQ(address, "100.64.1.1");
  EXPECT_STREQ(peer, "100.64.1.254");
  // Connection 3 has an address but no net_address or net_peer. The configured address does not
  // stand in for them.
  EXPECT_EQ(KIVOPPPoEGetNetInfo(address, sizeof address, peer, sizeof peer, 3), -1);

  testing_api::failCall("KIVOPPPoECheckStatus");
  // The forced failure gives -1 for a connection that was reported as connected just above.
  EXPECT_EQ(KIVOPPPoECheckStatus(4), -1);
  // A connection without a port makes the whole state unreadable.
  root.writeFile("/var/run/kivo-platform/pppoe.json", R"({"connections": [{"id": 3}]})");
  // An unreadable state gives -1, unlike the missing file at the start, which gives 0 connections.
  EXPECT_EQ(KIVOPPPoEConfigGetAll(&configs), -1);
  EXPECT_EQ(KIVOPPPoEServIdsByPort(&ids, "1"), -1);
}

TEST_F(InterfaceStandInTest, UsbModems) {
  // The old entry proves that the list is emptied even when no modem is found.
  std::vector<std::string> ids{"stale"};
  EXPECT_EQ(kivowireless::usbmodem_ui::GetUSBModemList(ids), 0);
  EXPECT_TRUE(ids.empty());
  root.writeFile("/var/run/kivo-platform/usbmodem/b.json", "{\"ifname\": \"wwan1\"}");
  // This modem still counts: the list goes by the .json file names, and GetUSBModem hands back the
  // file's text unparsed. readme.txt is passed over.
  root.writeFile("/var/run/kivo-platform/usbmodem/a.json", "not json");
  root.writeFile("/var/run/kivo-platform/usbmodem/readme.txt", "");
  ASSERT_EQ(kivowireless::usbmodem_ui::GetUSBModemList(ids), 2);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kivowireless::usbmodem_ui::GetUSBModem("a"), "not json");
  EXPECT_EQ(kivowireless::usbmodem_ui::GetUSBModem("c"), "");
  // Joined to the folder as a path, this id would lead to the existing b.json, so the empty answer
  // shows that it is not followed.
  EXPECT_EQ(kivowireless::usbmodem_ui::GetUSBModem("../usbmodem/b"), "");
  testing_api::failCall("GetUSBModemList");
  EXPECT_EQ(kivowireless::usbmodem_ui::GetUSBModemList(ids), -1);
  testing_api::failCall("GetUSBModem");
  // b exists, yet a forced failure gives the same empty text as an unknown id.
  EXPECT_EQ(kivowireless::usbmodem_ui::GetUSBModem("b"), "");
}

}  // namespace
