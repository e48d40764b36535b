// The interface inventory over fixture state files. The kernel side (real
// interfaces, bridges, addresses) is tested in system_info_netns_test.cpp.

#include "sensor/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"

namespace {

using KIVO::IPS::Utils::SystemInfo;
namespace testing_api = kivo::platform::testing;

constexpr char kFullModel[] = "kivoteka_birch_rt2600";
// Exactly 24 characters long, the length that is compared, so text appended to it still matches
// while a quote put in front does not.
constexpr char kExcludedModel[] = "kivoteka_ashlar_qv4400zb";
// A kernel interface that no test machine has.
constexpr char kAbsentInterface[] = "kvzabsent0";

// Tests write router state as files under a scratch root, call the static methods of SystemInfo,
// and check return values, output arguments and log lines. Each helper replaces the whole file it
// writes, so a second call changes the state rather than adding to it. Log lines gather over a
// whole test, which is why some tests compare counts before and after.
class SystemInfoTest : public ::testing::Test {
 protected:
  // Recorded calls and armed failures live outside the fixture and would carry over from an
  // earlier test, so both are cleared first. The two default WAN names belong to no kernel
  // interface, which keeps WAN results independent of the machine's own network.
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
    setModel(kFullModel);
    setWanNames({kAbsentInterface, "kvzabsent1"});
  }
  void TearDown() override {
    testing_api::resetFailures();
    if (HasFailure()) {
      log.dump();
    }
  }

  void setModel(const std::string& unique) { root.writeFile("/etc.defaults/kivoinfo.conf", "unique=" + unique + "\n"); }
  // Position carries the meaning: the first name belongs to wan, the second to secondary_wan.
  // Names go in unescaped, so they must hold no quote or backslash.
  void setWanNames(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
      list += (list.empty() ? "\"" : ",\"") + name + "\"";
    }
    root.writeFile("/var/run/kivo-platform/wan.json", "{\"wan\": [" + list + "]}");
  }
  // Takes the JSON objects separated by commas, without the surrounding brackets. A connection's
  // port, not its id, decides which pppoe entry it becomes.
  void setPppoe(const std::string& connections) {
    root.writeFile("/var/run/kivo-platform/pppoe.json", "{\"connections\": [" + connections + "]}");
  }
  // The text is written as given, so tests can pass broken JSON. A new id adds a modem beside
  // those already there.
  void setModem(const std::string& id, const std::string& text) {
    root.writeFile("/var/run/kivo-platform/usbmodem/" + id + ".json", text);
  }
  void setVpn(const std::string& ip, const std::string& ifname) {
    root.writeFile("/tmp/vpnc_current", "[curr_info]\nip=" + ip + "\nif=" + ifname + "\n");
  }

  static std::vector<std::string> ids(const Json::Value& listing) {
    std::vector<std::string> found;
    for (const Json::Value& item : listing) {
      found.push_back(item["if_id"].asString());
    }
    return found;
  }
  // Gives the first match, so a duplicate further on goes unseen and has to be counted separately.
  // With no match, the null value makes a later member comparison fail instead of ending the run.
  static Json::Value entryOf(const Json::Value& listing, const std::string& id) {
    for (const Json::Value& item : listing) {
      if (item["if_id"].asString() == id) {
        return item;
      }
    }
    return Json::Value();
  }

  kivozeb::test::ScratchRoot root;
  kivozeb::test::LogCapture log;
};

TEST_F(SystemInfoTest, DispatchersRefuseUnknownIds) {
  // Near misses of valid ids: other case, cut short, a digit or a space added. Matching has to be
  // exact, without trimming.
  for (const std::string id : {"eth0", "", "WAN", "lan", "pppo", "usbmodem0", "vpnclient "}) {
    SCOPED_TRACE(id);
    std::string out = "untouched";
    const size_t before = log.count("Bad interface name [" + id + "]");
    EXPECT_FALSE(SystemInfo::isInterfaceActivated(id));
    EXPECT_FALSE(SystemInfo::getIfname(id, out));
    EXPECT_FALSE(SystemInfo::getIpAddr(id, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(log.count("Bad interface name [" + id + "]"), before + 3);
  }
  // The Ethernet class recognises eth0 although the dispatchers above refuse it, so being an
  // Ethernet id is not enough to be dispatched.
  EXPECT_TRUE(SystemInfo::Ethernet::isEthernetId("eth0"));
}

TEST_F(SystemInfoTest, ModelDecidesWhichEntriesAreListed) {
  setPppoe(R"({"id": 1, "port": "1"}, {"id": 2, "port": "2"})");
  struct Case {
    std::string routerInfo;  // "" for no file
    std::vector<std::string> listed;
  };
  const std::vector<std::string> full{"wan", "secondary_wan", "pppoe1", "pppoe2", "vpnclient", "usbmodem"};
  // secondary_wan, pppoe2 and usbmodem are gone, even though a connection on port 2 is configured.
  // A router whose model cannot be read gets this shorter list too.
  const std::vector<std::string> reduced{"wan", "pppoe1", "vpnclient"};
  const std::vector<Case> cases{
      {std::string("unique=") + kFullModel + "\n", full},
      {std::string("unique=") + kExcludedModel + "\n", reduced},
      // Only the first 24 characters decide.
      {std::string("unique=") + kExcludedModel + "_rev2\n", reduced},
      // The key is read as it stands: a quoted value is not the excluded model.
      {std::string("unique=\"") + kExcludedModel + "\"\n", full},
      {"other=1\n", reduced},
      {"", reduced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routerInfo);
    if (c.routerInfo.empty()) {
      // The file of the preceding case is still there and must be deleted; writing an empty one
      // would test a missing key instead.
      std::remove(root.path("/etc.defaults/kivoinfo.conf").c_str());
    } else {
      root.writeFile("/etc.defaults/kivoinfo.conf", c.routerInfo);
    }
    Json::Value listing;
    EXPECT_TRUE(SystemInfo::listInterface(listing));
    EXPECT_EQ(ids(listing), c.listed);
  }
  EXPECT_TRUE(log.contains("Failed to get unique"));
}

TEST_F(SystemInfoTest, ListingEntriesHaveTheirMembers) {
  // The connection has id 4 on port 1 and is listed as pppoe1: the port gives the name. Status 2
  // comes out as the text connected.
  setPppoe(R"({"id": 4, "port": "1", "status": 2, "ifname": "ppp0", "net_address": "100.64.0.9"})");
  setVpn("10.8.0.2", "tun0");
  setModem("m1", R"({"ifname": "wwan0", "interface_ip": "10.64.1.2", "net_status": "connected_4g"})");
  Json::Value listing;
  ASSERT_TRUE(SystemInfo::listInterface(listing));
  const auto expect = [&](const std::string& id, const std::string& json) {
    Json::Value wanted;
    Json::Reader().parse(json, wanted);
    EXPECT_EQ(entryOf(listing, id), wanted) << id << ": " << entryOf(listing, id).toStyledString();
  };
  // The WAN ports name interfaces that do not exist: not activated.
  expect("wan", R"({"enabled": false, "if_id": "wan", "type": "wan", "status": "disconnected", "ip_addr": ""})");
  expect("pppoe1", R"({"enabled": false, "if_id": "pppoe1", "type": "pppoe", "status": "connected",
                       "ip_addr": "100.64.0.9", "additional": {"port": "1"}})");
  expect("vpnclient", R"({"enabled": false, "if_id": "vpnclient", "type": "vpnclient", "status": "connected",
                          "ip_addr": "10.8.0.2"})");
  // The modem's net_status is passed on word for word, here connected_4g, while the entries above
  // carry just connected or disconnected.
  expect("usbmodem", R"({"enabled": false, "if_id": "usbmodem", "type": "usbmodem", "status": "connected_4g",
                         "ip_addr": "10.64.1.2"})");
}

TEST_F(SystemInfoTest, PppoeAddressesAndInterfaces) {
  setPppoe(R"({"id": 1, "port": "1", "address_mode": 1, "address": "100.64.0.2", "status": 0},
              {"id": 2, "port": "2", "status": 2, "ifname": "ppp1", "net_address": "100.64.7.7"},
              {"id": 3, "port": "3", "status": 2, "ifname": "ppp3"},
              {"id": 5, "port": "5", "status": 2})");
  // The read member is the result expected from getIfname and getIpAddr alike. It is separate from
  // activated, since pppoe1 can be read while it is down.
  struct Case {
    std::string id;
    bool read;
    bool activated;
    std::string ifname;
    std::string address;
  };
  const std::vector<Case> cases{
      // Fixed address: reported while disconnected.
      {"pppoe1", true, false, "", "100.64.0.2"},
      {"pppoe2", true, true, "ppp1", "100.64.7.7"},
      // Connected, but the library has no negotiated address.
      {"pppoe3", true, true, "ppp3", ""},
      // Connected without an interface: the state cannot be read.
      {"pppoe5", false, false, "", ""},
      {"pppoe9", false, false, "", ""},
      {"pppoe", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string ifname = "untouched";
    std::string address = "untouched";
    EXPECT_EQ(SystemInfo::getIfname(c.id, ifname), c.read);
    EXPECT_EQ(SystemInfo::getIpAddr(c.id, address), c.read);
    EXPECT_EQ(SystemInfo::isInterfaceActivated(c.id), c.activated);
    if (c.read) {
      EXPECT_EQ(ifname, c.ifname);
      EXPECT_EQ(address, c.address);
    }
  }
  EXPECT_TRUE(log.contains("Failed to get service ids by port 9"));
  EXPECT_TRUE(log.contains("Failed to get ifname [5]"));

  // Ports other than 1 and 2 are never listed; the fixed address is listed
  // although the connection is down.
  Json::Value listing;
  ASSERT_TRUE(SystemInfo::listInterface(listing));
  EXPECT_EQ(ids(listing), (std::vector<std::string>{"wan", "secondary_wan", "pppoe1", "pppoe2", "vpnclient", "usbmodem"}));
  EXPECT_EQ(entryOf(listing, "pppoe1")["status"], "disconnected");
  EXPECT_EQ(entryOf(listing, "pppoe1")["ip_addr"], "100.64.0.2");
}

TEST_F(SystemInfoTest, PppoeLaterConnectionOnAPortReplacesTheEarlier) {
  // Both connections share port 1. Id 7 is down and id 8 is up, so the expected connected status
  // can come only from the later one.
  setPppoe(R"({"id": 7, "port": "1", "status": 0}, {"id": 8, "port": "1", "status": 2, "ifname": "ppp8"})");
  Json::Value listing;
  ASSERT_TRUE(SystemInfo::listInterface(listing));
  std::vector<std::string> listed = ids(listing);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "pppoe1"), 1);
  EXPECT_EQ(entryOf(listing, "pppoe1")["status"], "connected");
}

TEST_F(SystemInfoTest, PppoeFailuresLeaveOnlyItsEntriesOut) {
  // Broken PPPoE state does not fail the listing: it returns true and just the PPPoE entries are
  // missing. A broken modem file, by contrast, makes listInterface return false.
  root.writeFile("/var/run/kivo-platform/pppoe.json", "{not json");
  Json::Value listing;
  EXPECT_TRUE(SystemInfo::listInterface(listing));
  EXPECT_EQ(ids(listing), (std::vector<std::string>{"wan", "secondary_wan", "vpnclient", "usbmodem"}));
  EXPECT_TRUE(log.contains("Failed to get PPPoE configs"));

  setPppoe(R"({"id": 1, "port": "1", "address_mode": 1, "address": "100.64.0.2"})");
  // The armed failure lasts for one call: the next getIpAddr, with no reset in between, gets as
  // far as judging the address text.
  testing_api::failCall("KIVOPPPoEConfigGet");
  std::string address;
  EXPECT_FALSE(SystemInfo::getIpAddr("pppoe1", address));
  EXPECT_TRUE(log.contains("Failed to get PPPoE config"));

  // An address that is not dotted IPv4 text never reaches a caller.
  setPppoe(R"({"id": 1, "port": "1", "address_mode": 1, "address": "100.64.0.2,any"})");
  EXPECT_FALSE(SystemInfo::getIpAddr("pppoe1", address));
  EXPECT_TRUE(log.contains("Bad IP address [100.64.0.2,any] of pppoe1"));
}

TEST_F(SystemInfoTest, VpnClient) {
  std::string value = "untouched";
  // With no state file both getters fail and leave the output alone, unlike getIfname for
  // usbmodem, which succeeds with an empty string when no modem is present.
  EXPECT_FALSE(SystemInfo::isInterfaceActivated("vpnclient"));
  EXPECT_FALSE(SystemInfo::getIpAddr("vpnclient", value));
  EXPECT_FALSE(SystemInfo::getIfname("vpnclient", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(log.count("vpn client is not connected"), 2u);

  setVpn("10.8.0.2", "tun0");
  EXPECT_TRUE(SystemInfo::isInterfaceActivated("vpnclient"));
  ASSERT_TRUE(SystemInfo::getIpAddr("vpnclient", value));
  EXPECT_EQ(value, "10.8.0.2");
  ASSERT_TRUE(SystemInfo::getIfname("vpnclient", value));
  EXPECT_EQ(value, "tun0");

  // Link-local: listed as "", still returned to the dispatcher's caller.
  setVpn("169.254.3.4", "tun0");
  ASSERT_TRUE(SystemInfo::getIpAddr("vpnclient", value));
  EXPECT_EQ(value, "169.254.3.4");
  Json::Value listing;
  ASSERT_TRUE(SystemInfo::listInterface(listing));
  EXPECT_EQ(entryOf(listing, "vpnclient")["status"], "connected");
  EXPECT_EQ(entryOf(listing, "vpnclient")["ip_addr"], "");

  root.writeFile("/tmp/vpnc_current", "[curr_info]\nif=tun0\n");
  EXPECT_FALSE(SystemInfo::getIpAddr("vpnclient", value));
  EXPECT_TRUE(log.contains("Failed to get vpn client ip address"));

  // A value that would widen the engine's home network is refused.
  setVpn("10.8.0.2,0.0.0.0/0", "tun0");
  EXPECT_FALSE(SystemInfo::getIpAddr("vpnclient", value));
  EXPECT_TRUE(log.contains("Bad IP address [10.8.0.2,0.0.0.0/0] of vpnclient"));
}

TEST_F(SystemInfoTest, NoUsbModem) {
  std::string value = "untouched";
  EXPECT_FALSE(SystemInfo::isInterfaceActivated("usbmodem"));
  // Having no modem is a normal state: the call succeeds and overwrites the output with an empty
  // string, and the entry stays listed as disconnected.
  ASSERT_TRUE(SystemInfo::getIfname("usbmodem", value));
  EXPECT_EQ(value, "");
  Json::Value listing;
  ASSERT_TRUE(SystemInfo::listInterface(listing));
  EXPECT_EQ(entryOf(listing, "usbmodem")["status"], "disconnected");
  EXPECT_EQ(entryOf(listing, "usbmodem")["ip_addr"], "");
}

TEST_F(SystemInfoTest, UsbModemIsReadAfreshAtEveryCall) {
  setModem("m1", R"({"ifname": "wwan0", "interface_ip": "10.64.1.2", "net_status": "connected"})");
  std::string value;
  EXPECT_TRUE(SystemInfo::isInterfaceActivated("usbmodem"));
  ASSERT_TRUE(SystemInfo::getIfname("usbmodem", value));
  EXPECT_EQ(value, "wwan0");

  // The modem loses its address, then is replaced: each change is seen.
  setModem("m1", R"({"ifname": "wwan0", "interface_ip": "", "net_status": "disconnected"})");
  EXPECT_FALSE(SystemInfo::isInterfaceActivated("usbmodem"));
  // Without this removal m1 and m2 would both be present, and the result would rest on which modem
  // is picked.
  std::remove(root.path("/var/run/kivo-platform/usbmodem/m1.json").c_str());
  setModem("m2", R"({"ifname": "wwan1", "interface_ip": "10.64.9.9", "net_status": "connected"})");
  ASSERT_TRUE(SystemInfo::getIpAddr("usbmodem", value));
  EXPECT_EQ(value, "10.64.9.9");
  ASSERT_TRUE(SystemInfo::getIfname("usbmodem", value));
  EXPECT_EQ(value, "wwan1");
}

TEST_F(SystemInfoTest, InvalidUsbModemInformation) {
  setVpn("10.8.0.2", "tun0");
  const std::vector<std::string> bad{
      "{\"ifname\": \"wwan0\", ",                                                  // cut short
      "[\"wwan0\"]",                                                              // not an object
      R"({"ifname": "wwan0", "interface_ip": ["10.64.1.2"], "net_status": "up"})",  // address not text
      R"({"ifname": "wwan0", "net_status": "up"})",                                // address missing
      R"({"ifname": "wwan0", "interface_ip": "10.64.1.2\nx", "net_status": "up"})",  // not an address
      "",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    setModem("m1", text);
    // The log is not cleared within the loop, so the count is relative: the third text starts at 8
    // and must end at 12.
    const size_t before = log.count("Failed to get usbmodem info for [m1]");
    Json::Value listing;
    std::string value = "untouched";
    // Returns false although the listing is filled in part. The modem entry comes last, so no
    // other entry is lost with it.
    EXPECT_FALSE(SystemInfo::listInterface(listing));
    // What was listed before the modem stays.
    EXPECT_EQ(ids(listing), (std::vector<std::string>{"wan", "secondary_wan", "vpnclient"}));
    EXPECT_FALSE(SystemInfo::isInterfaceActivated("usbmodem"));
    EXPECT_FALSE(SystemInfo::getIfname("usbmodem", value));
    EXPECT_FALSE(SystemInfo::getIpAddr("usbmodem", value));
    EXPECT_EQ(value, "untouched");
    // Four calls, four messages: a failed read is not remembered, and each call tries the file
    // again.
    EXPECT_EQ(log.count("Failed to get usbmodem info for [m1]"), before + 4);
  }
  EXPECT_TRUE(log.contains("Failed to append usbmodem info"));
  EXPECT_TRUE(log.contains("Failed to load usbmodem info"));

  // Mended, the next call reads it.
  setModem("m1", R"({"ifname": "wwan0", "interface_ip": "10.64.1.2", "net_status": "connected"})");
  EXPECT_TRUE(SystemInfo::isInterfaceActivated("usbmodem"));

  testing_api::failCall("GetUSBModemList");
  Json::Value listing;
  EXPECT_FALSE(SystemInfo::listInterface(listing));
  EXPECT_TRUE(log.contains("Failed to get usbmodem list"));
}

TEST_F(SystemInfoTest, WanPortsThatCannotBeNamed) {
  std::string value = "untouched";
  // The router has one WAN port only.
  setWanNames({kAbsentInterface});
  // Ports count from 0, so secondary_wan is port 1, and with a single name in the file that port
  // has none.
  EXPECT_FALSE(SystemInfo::getIfname("secondary_wan", value));
  EXPECT_FALSE(SystemInfo::getIpAddr("secondary_wan", value));
  EXPECT_FALSE(SystemInfo::isInterfaceActivated("secondary_wan"));
  // Naming a port needs just the state file; the kernel interface does not have to exist.
  ASSERT_TRUE(SystemInfo::getIfname("wan", value));
  EXPECT_EQ(value, kAbsentInterface);
  EXPECT_TRUE(log.contains("Failed to get the interface name of WAN port 1"));

  testing_api::failCall("Wan::GetIfname");
  EXPECT_FALSE(SystemInfo::getIfname("wan", value));
  // With the file gone no WAN port can be named, but the listing still succeeds and shows wan as
  // disconnected.
  std::remove(root.path("/var/run/kivo-platform/wan.json").c_str());
  EXPECT_FALSE(SystemInfo::isInterfaceActivated("wan"));
  Json::Value listing;
  ASSERT_TRUE(SystemInfo::listInterface(listing));
  EXPECT_EQ(entryOf(listing, "wan")["status"], "disconnected");

  EXPECT_FALSE(SystemInfo::Wan::getIfname("secondary_wan", value));
  EXPECT_TRUE(log.contains("[secondary_wan] is not wan"));
  EXPECT_FALSE(SystemInfo::SecondaryWan::getIfname("wan", value));
  EXPECT_TRUE(log.contains("[wan] is not secondary wan"));
}

TEST_F(SystemInfoTest, InterfaceThatDoesNotExistOrCannotBeNamed) {
  // A name longer than a kernel interface name is refused, never cut short.
  for (const std::string name : {kAbsentInterface, "abcdefghijklmnopq", ""}) {
    SCOPED_TRACE(name);
    // The three names fail differently: 10 characters that fit but match no interface, 17
    // characters where Linux allows 15, and an empty name.
    setWanNames({name});
    std::string address = "untouched";
    EXPECT_FALSE(SystemInfo::isInterfaceActivated("wan"));
    // Succeeds with an empty address, because the port is in the state file even though no usable
    // interface stands behind it. A port missing from the file returns false instead.
    EXPECT_TRUE(SystemInfo::getIpAddr("wan", address));
    EXPECT_EQ(address, "");
  }
}

TEST_F(SystemInfoTest, BridgeListingFailureStopsBeforeTheDhcpRanges) {
  root.writeFile("/etc/dhcpd/dhcpd-range.conf", "lo=127.0.0.10-127.0.0.20\n");
  testing_api::failCall("Lan::GetBridgeInterfaces");
  // The old entry shows that the output list is emptied even when the call fails.
  std::list<std::string> subnets{"stale"};
  testing_api::clearRecordedCalls();
  EXPECT_FALSE(SystemInfo::getBridgeSubnets(subnets));
  EXPECT_TRUE(subnets.empty());
  EXPECT_TRUE(log.contains("Failed to get LAN bridge subnets: Lan::GetBridgeInterfaces failed"));
  EXPECT_TRUE(testing_api::recordedCalls("KLIBCFileExist").empty());

  // An address query that fails for a bridge fails the listing too.
  root.makeDir("/sys/class/net/br7/bridge");
  // The bridge directory made above is how Linux marks an interface as a bridge, so the listing
  // has one bridge to query and reaches the failing call.
  testing_api::failCall("IPAddress::GetIPv4Address");
  EXPECT_FALSE(SystemInfo::getBridgeSubnets(subnets));
}

TEST_F(SystemInfoTest, DhcpRangeFileFailures) {
  root.writeFile("/etc/dhcpd/dhcpd-range.conf", "lo=127.0.0.10-127.0.0.20\n");
  // Each call is paired with the text logged when it fails, matched letter for letter, so a
  // reworded message needs the same change here.
  const std::vector<std::pair<std::string, std::string>> failures{
      {"KLIBCSzHashAlloc", "Failed to allocation memroy"},
      {"KLIBCFileGetKeys", "Failed to get ranges"},
      {"KLIBCSzHashEnumKey", "Failed to enum keys in ["},
  };
  for (const auto& [call, text] : failures) {
    SCOPED_TRACE(call);
    // If a failure lasted longer than one call, the first one would stop the later rounds before
    // they reach their own step.
    testing_api::failCall(call);
    std::list<std::string> subnets;
    // The DHCP ranges are an optional source: each of these failures is logged, adds no subnet and
    // still returns true, unlike a failure in the bridge listing.
    EXPECT_TRUE(SystemInfo::appendBridgeSubnetFromDHCPD(subnets));
    EXPECT_TRUE(subnets.empty());
    EXPECT_TRUE(log.contains(text));
  }
}

}  // namespace
