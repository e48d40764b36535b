// The firewall programme for real: iptables and ipset inside a network
// namespace of the test's own, holding what the router firewall would
// have (its two accept chains hooked into INPUT and FORWARD, and the
// package's three chains). The sensor runs in a child process inside the
// namespace; the test reads the result with "iptables -S". Where the
// machine refuses namespaces the tests skip and say why.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/klibc.h"
#include "platform/platform_testing.h"
#include "sensor/p_sensor.h"
#include "tests/sensor/firewall_listing.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::NetNamespace;
using kivozeb::test::ScratchRoot;
using kivozeb::test::expectedListing;
using kivozeb::test::kBase;
using kivozeb::test::lines;

// A sensor over a device table given by the test.
class FixedDevices : public PSensor {
 public:
  FixedDevices(const Json::Value& config, DeviceSelection selection) : PSensor(config), devices(std::move(selection)) {}

 protected:
  DeviceSelection readDevices() override { return devices; }

 private:
  DeviceSelection devices;
};

class PSensorNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.usable()) {
      GTEST_SKIP() << "network namespace refused: " << ns.whyUnusable();
    }
    std::string out;
    if (kivozeb::test::runCommand({"iptables", "--version"}, &out) != 0 ||
        kivozeb::test::runCommand({"ipset", "--version"}, &out) != 0) {
      FAIL() << "iptables and ipset must be installed for the firewall tests";
    }
    // A model with a secondary WAN: wan is vA, secondary_wan vB.
    root.writeFile(Paths::kRouterInfo, "unique=kivoteka_birch_rt2600\n");
    root.writeFile("/var/run/kivo-platform/wan.json", R"({"wan": ["vA", "vB"]})");
    root.writeFile(Paths::kBridgeNetfilterSwitch, "");
    // iptables itself, except the command written into "/iptables.fail".
    const std::string failFile = root.path("/iptables.fail");
    root.installProgram(Paths::kIptables, "if [ -f '" + failFile + "' ] && [ \"$*\" = \"$(cat '" + failFile +
                                              "')\" ]; then exit 1; fi\nexec /sbin/iptables \"$@\"");
    // iptables-restore itself, unless "/iptables-restore.fail" exists.
    const std::string restoreFail = root.path("/iptables-restore.fail");
    root.installProgram(Paths::kIptablesRestore,
                        "if [ -f '" + restoreFail + "' ]; then exit 1; fi\nexec /sbin/iptables-restore \"$@\"");
    root.installPassThrough("/usr/sbin/ipset");
    // This kernel has no hash:mac sets.
    setenv("KIVO_IPSET_MAC_SET_TYPE", "hash:ip", 1);
    for (const char* veth : {"vA", "vB"}) {
      ns.mustIp({"link", "add", veth, "type", "veth", "peer", "name", std::string(veth) + "p"});
    }
    ns.mustIp({"addr", "add", "10.9.0.1/24", "dev", "vA"});
    ns.mustIp({"addr", "add", "10.10.0.1/24", "dev", "vB"});
    for (const char* link : {"lo", "vA", "vAp", "vB", "vBp"}) {
      ns.mustIp({"link", "set", link, "up"});
    }
    addRouterFirewall(ns);
  }

  void TearDown() override { unsetenv("KIVO_IPSET_MAC_SET_TYPE"); }

  void mustRun(const std::vector<std::string>& args) { mustRunInside(ns, args); }

  std::vector<std::string> listing() { return firewallListing(ns); }

  bool setExists() {
    std::string out;
    return ns.exec({"ipset", "list", "-n", "ZEBset"}, &out) == 0;
  }

  static Json::Value settings(bool defaultDetect = true, const char* mode = "availability") {
    Json::Value config(Json::objectValue);
    config["enable_sensor"] = true;
    config["default_detect"] = defaultDetect;
    config["network_security_mode"] = mode;
    config["interface_list"] = Json::Value(Json::arrayValue);
    return config;
  }

  // Runs one firewall operation of a sensor inside the namespace: "ok" or
  // "failed", then the log lines.
  std::string inside(const Json::Value& config, const PSensor::DeviceSelection& devices, bool clean = false) {
    return ns.runInside([&] {
      LogCapture log;
      FixedDevices sensor(config, devices);
      const bool ok = clean ? sensor.cleanIptable() : sensor.setIptable();
      std::string out = ok ? "ok\n" : "failed\n";
      for (const auto& line : log.lines()) {
        out += line.text + "\n";
      }
      return out;
    });
  }

  static bool succeeded(const std::string& result) { return result.rfind("ok\n", 0) == 0; }

  // Moves the WAN veth's far end into `peer` as the WAN peer 10.9.0.2.
  void connectPeer(NetNamespace& peer) {
    ASSERT_TRUE(peer.usable()) << peer.whyUnusable();
    ns.mustIp({"link", "set", "vAp", "netns", peer.name()});
    peer.mustIp({"addr", "add", "10.9.0.2/24", "dev", "vAp"});
    peer.mustIp({"link", "set", "vAp", "up"});
  }

  ScratchRoot root;
  NetNamespace ns;
};

TEST_F(PSensorNetnsTest, ProgrammeForTwoInterfacesIsExactIdempotentAndCleanedAway) {
  const std::string first = inside(settings(), {});
  ASSERT_TRUE(succeeded(first)) << first;
  const std::vector<std::string> expected = expectedListing({"vA", "vB"}, true, true);
  EXPECT_EQ(listing(), expected);
  EXPECT_TRUE(setExists());
  EXPECT_EQ(root.readFile(Paths::kBridgeNetfilterSwitch), "wan_only");

  ASSERT_TRUE(succeeded(inside(settings(), {})));
  EXPECT_EQ(listing(), expected);

  const std::string cleaned = inside(settings(), {}, true);
  ASSERT_TRUE(succeeded(cleaned)) << cleaned;
  EXPECT_EQ(listing(), kBase);
  EXPECT_FALSE(setExists());
  EXPECT_EQ(root.readFile(Paths::kBridgeNetfilterSwitch), "off");

  // Cleaning again finds no jump and still succeeds.
  EXPECT_TRUE(succeeded(inside(settings(), {}, true)));
  EXPECT_EQ(listing(), kBase);
}

TEST_F(PSensorNetnsTest, DuplicatedHooksAreAllReplaced) {
  for (int i = 0; i < 2; ++i) {
    mustRun({"iptables", "-I", "KIVO_INPUT_ACCEPT", "-j", "ZEB_INPUT"});
    mustRun({"iptables", "-I", "KIVO_FORWARD_ACCEPT", "-j", "ZEB_FORWARD"});
  }
  mustRun({"iptables", "-A", "ZEB_OUTPUT", "-j", "RETURN"});
  ASSERT_TRUE(succeeded(inside(settings(), {})));
  EXPECT_EQ(listing(), expectedListing({"vA", "vB"}, true, true));
}

TEST_F(PSensorNetnsTest, VariantsOfTheProgramme) {
  struct Case {
    const char* name;
    bool routerProtected;
    bool defaultDetect;
    const char* wanJson;
    const char* topology;  // null: no topology state
    std::vector<std::string> ifnames;
    const char* switchValue;
  };
  const std::vector<Case> cases = {
      {"router not inspected", false, true, R"({"wan": ["vA", "vB"]})", nullptr, {"vA", "vB"}, "wan_only"},
      {"only selected devices", true, false, R"({"wan": ["vA", "vB"]})", nullptr, {"vA", "vB"}, "wan_only"},
      {"no activated interface", true, true, R"({"wan": ["gone0", "gone1"]})", nullptr, {}, "wan_only"},
      {"one interface, bridge mode", true, true, R"({"wan": ["vB"]})", R"({"bridge_mode": true})", {"vB"}, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile("/var/run/kivo-platform/wan.json", c.wanJson);
    if (c.topology != nullptr) {
      root.writeFile("/var/run/kivo-platform/topology.json", c.topology);
    }
    PSensor::DeviceSelection devices;
    devices.routerProtected = c.routerProtected;
    const std::string result = inside(settings(c.defaultDetect), devices);
    ASSERT_TRUE(succeeded(result)) << result;
    EXPECT_EQ(listing(), expectedListing(c.ifnames, c.routerProtected, c.defaultDetect));
    EXPECT_EQ(root.readFile(Paths::kBridgeNetfilterSwitch), c.switchValue);
    EXPECT_TRUE(setExists());
  }
}

TEST_F(PSensorNetnsTest, FailureHalfWayLeavesNothingInstalled) {
  struct Case {
    const char* name;
    std::function<void()> force;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"third IPsec/L2TP rule of the first interface",
       [this] { root.writeFile("/iptables.fail", "-I ZEB_INPUT -i vA -p udp --dport 1701 -j RETURN"); },
       "Failed to reload iptables with exception Failed to insert IPS iptales rule to skip L2TP packets [vA]"},
      {"forward rule of the second interface",
       [this] { root.writeFile("/iptables.fail", "-I ZEB_FORWARD -o vB -j NFQUEUE --queue-num 557 --queue-bypass"); },
       "Failed to insert IPS iptables rule on [ZEB_FORWARD] chain [vB]"},
      {"device set not updated",
       [] { kivo::platform::testing::failCall("Ipset::update"); },
       "Failed to reload iptables with exception Failed to set ipset ZEBset"},
      {"lock not taken",
       [] { kivo::platform::testing::failCall("KLIBCFileLockByFile"); },
       "Failed to reload iptables with exception Failed to lock zeb iptable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from an installed programme, so that the failure has one to
    // leave behind.
    std::remove(root.path("/iptables.fail").c_str());
    ASSERT_TRUE(succeeded(inside(settings(), {})));
    const std::string result = ns.runInside([&] {
      c.force();
      LogCapture log;
      FixedDevices sensor(settings(), {});
      std::string out = sensor.setIptable() ? "ok\n" : "failed\n";
      for (const auto& line : log.lines()) {
        out += line.text + "\n";
      }
      // The lock is free again.
      int fd = -1;
      kivo::platform::testing::resetFailures();
      const std::string lockPath = root.path(Paths::kIptableLock);
      out += KLIBCFileLockByFile(lockPath.c_str(), 0, &fd) != 0 ? "lock free\n" : "lock held\n";
      KLIBCFileUnlockByFile(fd);
      return out;
    });
    EXPECT_FALSE(succeeded(result)) << result;
    EXPECT_NE(result.find(c.logged), std::string::npos) << result;
    EXPECT_NE(result.find("lock free"), std::string::npos) << result;
    if (std::string(c.name) == "lock not taken") {
      // Nothing was touched: the installed programme stays whole.
      EXPECT_EQ(listing(), expectedListing({"vA", "vB"}, true, true));
    } else {
      EXPECT_EQ(listing(), kBase);
      EXPECT_FALSE(setExists());
      EXPECT_EQ(root.readFile(Paths::kBridgeNetfilterSwitch), "off");
    }
  }
}

TEST_F(PSensorNetnsTest, MissingChainIsAFailureWithNothingLeft) {
  mustRun({"iptables", "-X", "ZEB_OUTPUT"});
  const std::string result = inside(settings(), {});
  EXPECT_FALSE(succeeded(result));
  EXPECT_NE(result.find("Failed to remove IPS iptables rule on [ZEB_OUTPUT] chain"), std::string::npos) << result;
  for (const std::string& line : listing()) {
    EXPECT_EQ(line.find("-A ZEB_"), std::string::npos) << line;
    EXPECT_EQ(line.find("-j ZEB_"), std::string::npos) << line;
  }
}

// In security mode the programme is the same, without the bypass, and is
// replaced in one transaction: duplicated hooks and stray rules go, running
// it again gives the same listing but for the generation of the connection
// marks, which differs from the one before (1 to 15, then 1 again), and a
// transaction that fails applies nothing of the new programme (here one
// without the router's own rules), so the previous one stays whole.
TEST_F(PSensorNetnsTest, SecurityProgrammeIsReplacedInOneTransaction) {
  for (int i = 0; i < 2; ++i) {
    mustRun({"iptables", "-I", "KIVO_INPUT_ACCEPT", "-j", "ZEB_INPUT"});
    mustRun({"iptables", "-I", "KIVO_FORWARD_ACCEPT", "-j", "ZEB_FORWARD"});
  }
  mustRun({"iptables", "-A", "ZEB_OUTPUT", "-j", "RETURN"});
  std::vector<std::string> expected;
  for (int run = 0; run < 16; ++run) {
    const std::string result = inside(settings(true, "security"), {});
    ASSERT_TRUE(succeeded(result)) << result;
    expected = expectedListing({"vA", "vB"}, true, true, kivozeb::test::kQNoBypass, run % 15 + 1);
    ASSERT_EQ(listing(), expected) << "run " << run;
  }
  EXPECT_TRUE(setExists());
  EXPECT_EQ(root.readFile(Paths::kBridgeNetfilterSwitch), "wan_only");

  root.writeFile("/iptables-restore.fail", "");
  PSensor::DeviceSelection routerNotInspected;
  routerNotInspected.routerProtected = false;
  const std::string failed = inside(settings(true, "security"), routerNotInspected);
  EXPECT_FALSE(succeeded(failed)) << failed;
  EXPECT_NE(failed.find("Failed to reload iptables with exception Failed to replace IPS iptables rules"),
            std::string::npos)
      << failed;
  EXPECT_EQ(listing(), expected);
  EXPECT_TRUE(setExists());
  EXPECT_EQ(root.readFile(Paths::kBridgeNetfilterSwitch), "wan_only");

  // Nothing of the input file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(root.path("/tmp"))) {
    EXPECT_EQ(entry.path().filename().string().find(".zeb_iptables"), std::string::npos) << entry.path();
  }
  const std::string cleaned = inside(settings(true, "security"), {}, true);
  ASSERT_TRUE(succeeded(cleaned)) << cleaned;
  EXPECT_EQ(listing(), kBase);
}

// A TCP connection from the WAN to the router opened before a security-mode
// programme is reset at its next packet (no engine needed: the reset comes
// from the firewall), whether conntrack followed it from its start or
// meets it only then, in the middle (as after an expired or flushed entry:
// "new" to conntrack, with no mark). A SYN that the client sends on its own
// established connection, which conntrack lets through as part of it, must
// not give the connection the new programme's generation, or any client
// could keep a connection open across an engine restart.
TEST_F(PSensorNetnsTest, ConnectionOlderThanTheSecurityProgrammeIsResetAtItsNextPacket) {
  NetNamespace peer;
  connectPeer(peer);
  ASSERT_FALSE(HasFatalFailure());
  const std::string connected = root.path("/connected");
  const std::string go = root.path("/go");
  const std::string done = root.path("/done");
  const std::string server =
      "import os, socket, time\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('10.9.0.1', 7780)); s.listen(1); s.settimeout(20)\n"
      "c, _ = s.accept()\n"
      "end = time.time() + 30\n"
      "while not os.path.exists('" + done + "') and time.time() < end:\n"
      "    time.sleep(0.05)\n";
  // The client's own SYN: same addresses and ports, a sequence number of
  // its choosing, sent through a raw socket.
  const std::string client =
      "import os, socket, struct, sys, time\n"
      "c = socket.create_connection(('10.9.0.1', 7780), timeout=5)\n"
      "c.sendall(b'a')\n"
      "open('" + connected + "', 'w').close()\n"
      "end = time.time() + 30\n"
      "while not os.path.exists('" + go + "') and time.time() < end:\n"
      "    time.sleep(0.05)\n"
      "if sys.argv[1] == 'syn':\n"
      "    def csum(b):\n"
      "        s = sum(struct.unpack('!%dH' % (len(b) // 2), b))\n"
      "        s = (s >> 16) + (s & 0xffff)\n"
      "        return ~(s + (s >> 16)) & 0xffff\n"
      "    src, dst = socket.inet_aton('10.9.0.2'), socket.inet_aton('10.9.0.1')\n"
      "    tcp = struct.pack('!HHIIBBHHH', c.getsockname()[1], 7780, 12345, 0, 5 << 4, 0x02, 65535, 0, 0)\n"
      "    check = csum(src + dst + struct.pack('!BBH', 0, 6, len(tcp)) + tcp)\n"
      "    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)\n"
      "    raw.sendto(tcp[:16] + struct.pack('!H', check) + tcp[18:], ('10.9.0.1', 0))\n"
      "    time.sleep(0.3)\n"
      "try:\n"
      "    c.sendall(b'b')\n"
      "    c.settimeout(3)\n"
      "    print('data' if c.recv(16) else 'closed')\n"
      "except ConnectionResetError:\n"
      "    print('reset')\n"
      "except socket.timeout:\n"
      "    print('timeout')\n";
  struct Case {
    const char* name;
    bool tracked;        // conntrack follows the connection before the programme
    const char* before;  // what the client sends after the programme: "syn" first, or only "data"
  };
  // Untracked: conntrack meets the connection only after the programme is
  // in place (as after an expired or flushed entry), and picks it up in the
  // middle.
  const std::vector<Case> cases = {
      {"tracked, data", true, "data"}, {"tracked, SYN then data", true, "syn"}, {"untracked, data", false, "data"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* const before = c.before;
    ASSERT_TRUE(succeeded(inside(settings(true, "security"), {}, true)));
    // A rule of the router firewall that makes conntrack follow connections.
    std::string out;
    ns.exec({"iptables", "-D", "OUTPUT", "-m", "conntrack", "--ctstate", "NEW"}, &out);
    if (c.tracked) {
      mustRun({"iptables", "-A", "OUTPUT", "-m", "conntrack", "--ctstate", "NEW"});
    }
    for (const std::string& file : {connected, go, done}) {
      std::remove(file.c_str());
    }
    std::thread serverThread([&] { ns.exec({"python3", "-c", server}); });
    for (int i = 0; i < 100 && out.find("10.9.0.1:7780") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ns.exec({"ss", "-ltn"}, &out);
    }
    std::string answer;
    std::thread clientThread([&] { peer.exec({"python3", "-c", client, before}, &answer); });
    for (int i = 0; i < 100 && !root.exists("/connected"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string result = inside(settings(true, "security"), {});
    root.writeFile("/go", "");
    clientThread.join();
    root.writeFile("/done", "");
    serverThread.join();
    ASSERT_TRUE(succeeded(result)) << result;
    EXPECT_EQ(answer, "reset\n");
  }
}

// An interface whose name iptables or its restore reader would read as
// something else (a trailing "+" is a wildcard over every name it begins,
// quotes and "#" mean something to the reader) is refused: the change
// fails naming it, and the programme in place stays as it was (security)
// or none stays (availability).
TEST_F(PSensorNetnsTest, InterfaceNamesIptablesWouldReadOtherwiseAreRefused) {
  struct Case {
    const char* ifname;
    const char* mode;
  };
  const std::vector<Case> cases = {{"v+", "availability"}, {"v+", "security"}, {"a#b", "security"},
                                   {"q\"x", "security"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ifname) + " " + c.mode);
    root.writeFile("/var/run/kivo-platform/wan.json", R"({"wan": ["vA"]})");
    ASSERT_TRUE(succeeded(inside(settings(true, c.mode), {})));
    const std::vector<std::string> before = listing();
    ns.mustIp({"link", "add", c.ifname, "type", "veth", "peer", "name", "odd0"});
    ns.mustIp({"link", "set", c.ifname, "up"});
    ns.mustIp({"link", "set", "odd0", "up"});
    Json::Value wan(Json::objectValue);
    wan["wan"].append(c.ifname);
    root.writeFile("/var/run/kivo-platform/wan.json", wan.toStyledString());
    const std::string result = inside(settings(true, c.mode), {});
    ns.mustIp({"link", "del", c.ifname});
    EXPECT_FALSE(succeeded(result)) << result;
    EXPECT_NE(result.find(std::string("[") + c.ifname + "]"), std::string::npos) << result;
    if (std::string(c.mode) == "security") {
      EXPECT_EQ(listing(), before);
    } else {
      EXPECT_EQ(listing(), kBase);
    }
  }
}

// A security-mode programme killed after its commit, at the set's
// exchange or at the removal of the staged set that follows it: the new
// rules are in place, and a staged set may be left over. The next
// programme puts its members in the set and leaves no staged set, and so
// does the stop (the sensor's sets are all gone).
TEST_F(PSensorNetnsTest, ProgrammeKilledAfterItsCommitIsRepairedByTheNextChange) {
  const auto exists = [this](const std::string& set) {
    std::string out;
    return ns.exec({"ipset", "list", "-n", set}, &out) == 0;
  };
  PSensor::DeviceSelection oldDevices;
  oldDevices.members = {"02:00:00:00:00:01"};
  PSensor::DeviceSelection newDevices;
  newDevices.members = {"02:00:00:00:00:02"};
  const std::string killFile = root.path("/ipset.kill");
  root.installProgram("/usr/sbin/ipset", "if [ -f '" + killFile + "' ] && [ \"$1 $2\" = \"$(cat '" + killFile +
                                             "')\" ]; then kill -9 $PPID; exit 1; fi\nexec /usr/sbin/ipset \"$@\"");
  for (const char* killedAt : {"swap ZEBset", "destroy ZEBset-next"}) {
    SCOPED_TRACE(killedAt);
    for (const bool thenStop : {false, true}) {
      std::remove(killFile.c_str());
      ASSERT_TRUE(succeeded(inside(settings(false, "security"), {}, true)));
      const std::string first = inside(settings(false, "security"), oldDevices);
      ASSERT_TRUE(succeeded(first)) << first;
      root.writeFile("/ipset.kill", killedAt);
      // The sensor's process dies there.
      EXPECT_THROW(inside(settings(false, "security"), newDevices), std::exception);
      std::remove(killFile.c_str());
      // The second programme's rules are committed.
      EXPECT_EQ(listing(), expectedListing({"vA", "vB"}, true, false, kivozeb::test::kQNoBypass, 2));
      if (thenStop) {
        ASSERT_TRUE(succeeded(inside(settings(false, "security"), {}, true)));
        EXPECT_EQ(listing(), kBase);
        EXPECT_FALSE(exists("ZEBset"));
        EXPECT_FALSE(exists("ZEBset-next"));
      } else {
        ASSERT_TRUE(succeeded(inside(settings(false, "security"), newDevices)));
        EXPECT_EQ(listing(), expectedListing({"vA", "vB"}, true, false, kivozeb::test::kQNoBypass, 3));
        EXPECT_TRUE(exists("ZEBset"));
        EXPECT_FALSE(exists("ZEBset-next"));
      }
    }
  }
}

// The generation of a new security-mode programme differs from every one
// the chains hold, whatever was done to them by hand: a foreign connection
// mark above the programme's own in ZEB_FORWARD, or ZEB_FORWARD flushed
// while ZEB_INPUT still resets with its generation. Taking the generation
// in force would leave the connections it marked unreset.
TEST_F(PSensorNetnsTest, NewGenerationDiffersFromEveryGenerationTheChainsHold) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"foreign mark above", {"iptables", "-I", "ZEB_FORWARD", "-j", "CONNMARK", "--set-xmark", "0x0/0xf0000000"}},
      {"forward chain flushed", {"iptables", "-F", "ZEB_FORWARD"}},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(succeeded(inside(settings(true, "security"), {}, true)));
    ASSERT_TRUE(succeeded(inside(settings(true, "security"), {})));
    ASSERT_EQ(listing(), expectedListing({"vA", "vB"}, true, true, kivozeb::test::kQNoBypass, 1));
    mustRun(edit);
    const std::string result = inside(settings(true, "security"), {});
    ASSERT_TRUE(succeeded(result)) << result;
    EXPECT_EQ(listing(), expectedListing({"vA", "vB"}, true, true, kivozeb::test::kQNoBypass, 2));
  }
}

// One UDP packet from a peer namespace through the WAN veth: the queue
// rule counts it and, with no engine on the queue, lets it through.
TEST_F(PSensorNetnsTest, PacketThroughTheWanIsQueuedAndBypassed) {
  NetNamespace peer;
  connectPeer(peer);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(succeeded(inside(settings(), {})));

  const auto queued = [this] {
    std::string out;
    EXPECT_EQ(ns.exec({"iptables", "-L", "ZEB_INPUT", "-v", "-x", "-n"}, &out), 0);
    for (const std::string& line : lines(out)) {
      if (line.find("NFQUEUE") != std::string::npos && line.find(" vA ") != std::string::npos) {
        return std::stol(line);
      }
    }
    return -1L;
  };
  ASSERT_EQ(queued(), 0);

  const std::string received = ns.runInside([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9999);
    inet_pton(AF_INET, "10.9.0.1", &address.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::string("no socket");
    }
    timeval wait{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string out;
    peer.exec({"bash", "-c", "printf ping > /dev/udp/10.9.0.1/9999"}, &out);
    char buffer[16] = {0};
    const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("nothing received");
  });
  EXPECT_EQ(received, "ping");
  EXPECT_EQ(queued(), 1);
}

}  // namespace
