// The interface inventory against real kernel state: interfaces, bridges and
// addresses made in a network namespace of the test's own. The inventory
// runs in a child process inside the namespace (with the namespace's sysfs
// mounted in the scratch root), so the test process keeps the host network.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "sensor/system_info.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"
#include "utils/json_utils.h"

namespace {

using kivozeb::test::parseJson;

using KIVO::IPS::Utils::SystemInfo;
using kivozeb::test::NetNamespace;

Json::Value listOf(const std::list<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) {
    array.append(item);
  }
  return array;
}

class SystemInfoNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.usable()) {
      GTEST_SKIP() << ns.whyUnusable();
    }
    root.writeFile("/etc.defaults/kivoinfo.conf", "unique=kivoteka_birch_rt2600\n");
    root.writeFile("/var/run/kivo-platform/wan.json", R"({"wan": ["wan0", "wan1"]})");
    // wan0 and wan1 are veths whose peers stay in the namespace; br0 is the
    // LAN bridge with lan0 as its member.
    ns.mustIp({"link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"});
    ns.mustIp({"link", "add", "wan1", "type", "veth", "peer", "name", "wan1p"});
    ns.mustIp({"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    ns.mustIp({"link", "add", "br0", "type", "bridge"});
    ns.mustIp({"link", "set", "lan0", "master", "br0"});
    ns.mustIp({"addr", "add", "10.9.0.1/24", "dev", "wan0"});
    ns.mustIp({"addr", "add", "192.168.1.1/24", "dev", "br0"});
    for (const char* link : {"wan0", "wan0p", "wan1", "wan1p", "lan0", "lan0p", "br0"}) {
      ns.mustIp({"link", "set", link, "up"});
    }
  }

  // The inventory's answers inside the namespace, as one JSON object.
  Json::Value inventory() {
    return parseJson(ns.runInside(
        [] {
          Json::Value out(Json::objectValue);
          SystemInfo::listInterface(out["listing"]);
          for (const char* id : {"wan", "secondary_wan"}) {
            out[id]["activated"] = SystemInfo::isInterfaceActivated(id);
            std::string value;
            out[id]["ifname_ok"] = SystemInfo::getIfname(id, value);
            out[id]["ifname"] = value;
            value.clear();
            out[id]["ip_ok"] = SystemInfo::getIpAddr(id, value);
            out[id]["ip"] = value;
          }
          std::list<std::string> subnets;
          out["subnets_ok"] = SystemInfo::getBridgeSubnets(subnets);
          out["subnets"] = listOf(subnets);
          return KIVO::IPS::Utils::toString(out);
        },
        root.path("/sys")));
  }

  NetNamespace ns;
  kivozeb::test::ScratchRoot root;
};

TEST_F(SystemInfoNetnsTest, ListsWanPortsAndBridgeSubnets) {
  const Json::Value seen = inventory();
  const Json::Value& listing = seen["listing"];
  ASSERT_GE(listing.size(), 2u) << seen.toStyledString();
  EXPECT_EQ(listing[0]["if_id"], "wan");
  EXPECT_EQ(listing[0]["status"], "connected");
  EXPECT_EQ(listing[0]["ip_addr"], "10.9.0.1");
  // Up and running without an address.
  EXPECT_EQ(listing[1]["if_id"], "secondary_wan");
  EXPECT_EQ(listing[1]["status"], "connected");
  EXPECT_EQ(listing[1]["ip_addr"], "");
  EXPECT_EQ(seen["wan"]["ifname"], "wan0");
  EXPECT_EQ(seen["wan"]["ip"], "10.9.0.1");
  EXPECT_TRUE(seen["subnets_ok"].asBool());
  EXPECT_EQ(seen["subnets"], parseJson(R"(["192.168.1.1/24"])"));
}

TEST_F(SystemInfoNetnsTest, InterfaceDownOrWithoutCarrierIsNotActivated) {
  // wan0 down; wan1 up but its peer down, so its link does not run.
  ns.mustIp({"link", "set", "wan0", "down"});
  ns.mustIp({"link", "set", "wan1p", "down"});
  const Json::Value seen = inventory();
  for (const char* id : {"wan", "secondary_wan"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(seen[id]["activated"].asBool());
    EXPECT_TRUE(seen[id]["ifname_ok"].asBool());
  }
  EXPECT_EQ(seen["listing"][0]["status"], "disconnected");
  EXPECT_EQ(seen["listing"][0]["ip_addr"], "");
  EXPECT_EQ(seen["listing"][1]["status"], "disconnected");
  // The address is still the interface's.
  EXPECT_EQ(seen["wan"]["ip"], "10.9.0.1");
}

TEST_F(SystemInfoNetnsTest, InterfaceRemovedBetweenListingAndUse) {
  const Json::Value before = inventory();
  ASSERT_TRUE(before["wan"]["activated"].asBool());
  ns.mustIp({"link", "del", "wan0"});
  const Json::Value after = inventory();
  EXPECT_FALSE(after["wan"]["activated"].asBool());
  EXPECT_TRUE(after["wan"]["ip_ok"].asBool());
  EXPECT_EQ(after["wan"]["ip"], "");
  EXPECT_EQ(after["listing"][0]["status"], "disconnected");
}

TEST_F(SystemInfoNetnsTest, LinkLocalAddressIsListedEmpty) {
  ns.mustIp({"addr", "flush", "dev", "wan0"});
  ns.mustIp({"addr", "add", "169.254.7.7/16", "dev", "wan0"});
  const Json::Value seen = inventory();
  EXPECT_EQ(seen["listing"][0]["status"], "connected");
  EXPECT_EQ(seen["listing"][0]["ip_addr"], "");
  EXPECT_EQ(seen["wan"]["ip"], "169.254.7.7");
}

TEST_F(SystemInfoNetnsTest, DhcpRangesWidenHostAddresses) {
  // Host addresses (/32) take their prefix from the interface's DHCP range;
  // other prefixes stay. An interface that is not a bridge still counts.
  ns.mustIp({"link", "add", "lan1", "type", "veth", "peer", "name", "lan1p"});
  ns.mustIp({"link", "add", "lan2", "type", "veth", "peer", "name", "lan2p"});
  ns.mustIp({"link", "add", "lan3", "type", "veth", "peer", "name", "lan3p"});
  ns.mustIp({"link", "add", "lan4", "type", "veth", "peer", "name", "lan4p"});
  ns.mustIp({"addr", "add", "192.168.50.1/32", "dev", "lan1"});
  ns.mustIp({"addr", "add", "192.168.60.1/32", "dev", "lan2"});
  ns.mustIp({"addr", "add", "192.168.70.1/32", "dev", "lan3"});
  ns.mustIp({"addr", "add", "192.168.80.1/32", "dev", "lan4"});
  ns.mustIp({"addr", "add", "172.20.0.1/32", "dev", "wan1"});
  root.writeFile("/etc/dhcpd/dhcpd-range.conf",
                 "br0=192.168.1.100-192.168.1.200\n"
                 "lan1=192.168.50.100-192.168.50.200\n"
                 "lan2=192.168.60.5-192.168.60.5\n"
                 "lan3=192.168.70.300-192.168.70.10\n"
                 "lan4=192.168.80.10\n"
                 "wan1=172.20.0.2-172.20.3.250\n");
  const Json::Value seen = parseJson(ns.runInside(
      [] {
        kivozeb::test::LogCapture inside;
        std::list<std::string> subnets;
        Json::Value out(Json::objectValue);
        out["ok"] = SystemInfo::getBridgeSubnets(subnets);
        out["subnets"] = listOf(subnets);
        out["bad"] = inside.contains("Bad IP address (192.168.70.300)(192.168.70.10)") &&
                     inside.contains("Failed to get netmask length (lan3)(-1)");
        out["missing"] = inside.contains("Failed to get network begin and end (lan4)");
        return KIVO::IPS::Utils::toString(out);
      },
      root.path("/sys")));
  EXPECT_TRUE(seen["ok"].asBool());
  // br0 appears from both sources; the caller collapses duplicates.
  EXPECT_EQ(seen["subnets"],
            parseJson(R"(["192.168.1.1/24", "192.168.1.1/24", "192.168.50.1/24", "192.168.60.1/32", "172.20.0.1/22"])"));
  EXPECT_TRUE(seen["bad"].asBool());
  EXPECT_TRUE(seen["missing"].asBool());
}

}  // namespace
