// The whole sensor in a network namespace of the test's own: the start
// worker programs the real firewall, switches the WAN veth's offloads off
// and starts the jobs; the stop undoes it all. With the inspection engine
// on the machine, the engine runs inline on the queue: a packet matching a
// dropped signature is dropped, a clean one delivered, and the router's
// later firewall rules still apply to packets the engine let through.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_config.h"
#include "platform/upstart.h"
#include "sensor/p_sensor.h"
#include "tests/sensor/firewall_listing.h"
#include "tests/sensor/sensor_scene.h"
#include "tests/support/database.h"
#include "tests/support/engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_namespace.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::expectedListing;
using kivozeb::test::kBase;
using kivozeb::test::lines;
using kivozeb::test::LogCapture;
using kivozeb::test::NetNamespace;
using kivozeb::test::queryValue;
using kivozeb::test::SensorScene;
namespace upstart = kivo::platform::upstart;

// TSO is read from its TCP sub-features: "tcp-segmentation-offload" stays
// "on" while a newer sub-feature that the TSO command leaves alone is on.
const char* const kSwitchedOff[] = {"tx-tcp-segmentation", "tx-tcp6-segmentation", "generic-segmentation-offload",
                                    "rx-checksumming",          "tx-checksumming",
                                    "scatter-gather",           "rx-vlan-offload",
                                    "tx-vlan-offload"};

class SensorNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.usable()) {
      GTEST_SKIP() << "network namespace refused: " << ns.whyUnusable();
    }
    std::string out;
    for (const char* tool : {"iptables", "ipset", "ethtool"}) {
      ASSERT_EQ(kivozeb::test::runCommand({tool, "--version"}, &out), 0) << tool << " must be installed";
    }
    scene.root().installPassThrough(Paths::kIptables);
    unsetenv("KIVO_IPSET_PROGRAM");
    setenv("KIVO_IPSET_MAC_SET_TYPE", "hash:ip", 1);  // this kernel has no hash:mac sets
    scene.root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");  // signatures built
    scene.root().writeFile(Paths::kRouterInfo, "unique=kivoteka_birch_rt2600\n");
    scene.root().writeFile("/var/run/kivo-platform/wan.json", R"({"wan": ["vA"]})");
    queryValue("INSERT INTO device (mac, detect) VALUES ('00:00:00:00:00:00', true), ('02:00:00:00:00:01', false)");

    ns.mustIp({"link", "add", "vA", "type", "veth", "peer", "name", "vAp"});
    ns.mustIp({"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    ns.mustIp({"link", "add", "br0", "type", "bridge"});
    ns.mustIp({"link", "set", "lan0", "master", "br0"});
    ns.mustIp({"addr", "add", "10.9.0.1/24", "dev", "vA"});
    ns.mustIp({"addr", "add", "192.168.1.1/24", "dev", "br0"});
    for (const char* link : {"lo", "vA", "vAp", "lan0", "lan0p", "br0"}) {
      ns.mustIp({"link", "set", link, "up"});
    }
    addRouterFirewall(ns);
  }
  void TearDown() override { unsetenv("KIVO_IPSET_MAC_SET_TYPE"); }

  void mustRun(const std::vector<std::string>& args) { mustRunInside(ns, args); }

  std::vector<std::string> listing() { return firewallListing(ns); }

  std::map<std::string, std::string> offloads(const std::string& ifname) {
    std::string out;
    EXPECT_EQ(ns.exec({"ethtool", "-k", ifname}, &out), 0) << out;
    std::map<std::string, std::string> states;
    for (const std::string& line : lines(out)) {
      const size_t colon = line.find(": ");
      const size_t name = line.find_first_not_of(" \t");
      if (colon != std::string::npos && name < colon) {
        states[line.substr(name, colon - name)] = line.substr(colon + 2, line.find(' ', colon + 2) - colon - 2);
      }
    }
    return states;
  }

  static Json::Value settings() {
    Json::Value config;
    SensorConfig().get(config);
    return config;
  }

  // Runs `operation` on a sensor inside the namespace (with its sysfs, for
  // the LAN bridge): "ok" or "failed", then the log lines.
  std::string inside(const std::function<bool(PSensor&)>& operation) {
    return ns.runInside(
        [&] {
          LogCapture log;
          PSensor sensor(settings());
          std::string out = operation(sensor) ? "ok\n" : "failed\n";
          for (const auto& line : log.lines()) {
            out += line.text + "\n";
          }
          return out;
        },
        scene.root().path("/sys"));
  }
  static bool succeeded(const std::string& result) { return result.rfind("ok\n", 0) == 0; }

  SensorScene scene;
  NetNamespace ns;
};

TEST_F(SensorNetnsTest, StartAndStopOnTheRouter) {
  const std::string started = inside([](PSensor& sensor) { return sensor.runStartWorker() == 0; });
  ASSERT_TRUE(succeeded(started)) << started;

  EXPECT_EQ(listing(), expectedListing({"vA"}, true, true));
  EXPECT_LT(scene.positionOf("/sbin/start\tkivozebd"), scene.positionOf("/sbin/start\tkivosuricata\tMODE=ips"));
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
  EXPECT_EQ(scene.root().readFile(Paths::kRunningStatus), "migrate_event");
  EXPECT_NE(scene.root().readFile(Paths::kSuricataConf).find("HOME_NET: \"[10.9.0.1,192.168.1.1/24]\""),
            std::string::npos);
  std::map<std::string, std::string> states = offloads("vA");
  for (const char* feature : kSwitchedOff) {
    EXPECT_EQ(states[feature], "off") << feature;
  }

  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  ASSERT_TRUE(succeeded(stopped)) << stopped;
  EXPECT_EQ(listing(), kBase);
  std::string out;
  EXPECT_NE(ns.exec({"ipset", "list", "-n", "ZEBset"}, &out), 0);
  EXPECT_FALSE(scene.root().exists(Paths::kRunningStatus));
  EXPECT_FALSE(upstart::isRunning("kivosuricata"));
  EXPECT_FALSE(upstart::isRunning("kivozebd"));
  states = offloads("vA");
  for (const char* feature : kSwitchedOff) {
    EXPECT_EQ(states[feature], "on") << feature;
  }
}

TEST_F(SensorNetnsTest, EngineInlineDropsWhatItShouldAndTheRouterStillDecides) {
  std::string why;
  const std::string engine = kivozeb::test::engineBinary(&why);
  if (engine.empty()) {
    GTEST_SKIP() << "engine not run inline: " << why;
  }
  NetNamespace peer;
  ASSERT_TRUE(peer.usable()) << peer.whyUnusable();
  ns.mustIp({"link", "set", "vAp", "netns", peer.name()});
  peer.mustIp({"addr", "add", "10.9.0.2/24", "dev", "vAp"});
  peer.mustIp({"link", "set", "vAp", "up"});
  // A rule of the router firewall after its accept chain.
  mustRun({"iptables", "-A", "INPUT", "-p", "udp", "--dport", "9998", "-j", "DROP"});

  // The engine job runs the engine on the generated configuration (its
  // package paths moved into the scratch root) with one dropping signature.
  const std::string root = scene.root().root();
  scene.root().writeFile("/tmp/inline.rules",
                         "drop udp any any -> any 7777 (msg:\"kivozeb inline drop\"; sid:9000001; rev:1;)\n");
  scene.root().makeDir("/tmp/inline-log");
  const std::string command = "sed 's#" + std::string(Paths::kPackageDir) + "#" + root + Paths::kPackageDir + "#g' '" +
                              scene.root().path(Paths::kSuricataConf) + "' > '" + root + "/tmp/inline.yaml' && exec '" +
                              engine + "' -c '" + root + "/tmp/inline.yaml' -l '" + root + "/tmp/inline-log' -S '" +
                              root + "/tmp/inline.rules' -q 557";
  scene.root().writeFile("/etc/init/kivosuricata.exec", "/bin/sh\n-c\n" + command + "\n");

  const std::string started = inside([](PSensor& sensor) { return sensor.runStartWorker() == 0; });
  ASSERT_TRUE(succeeded(started)) << started;
  bool bound = false;
  for (int i = 0; i < 300 && !bound; ++i) {
    std::string queues;
    ns.exec({"cat", "/proc/net/netfilter/nfnetlink_queue"}, &queues);
    bound = queues.find("557 ") != std::string::npos;
    if (!bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(bound) << scene.root().readFile("/var/run/upstart/kivosuricata.log");

  const std::string received = ns.runInside([&] {
    std::string result;
    std::vector<int> sockets;
    for (int port : {7777, 9998, 9999}) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "10.9.0.1", &address.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      timeval wait{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      sockets.push_back(fd);
    }
    std::string out;
    peer.exec({"bash", "-c",
               "for p in 7777 9998 9999; do printf ping > /dev/udp/10.9.0.1/$p; done"},
              &out);
    for (int fd : sockets) {
      char buffer[16] = {0};
      const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
      result += n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("-");
      result += ";";
      close(fd);
    }
    return result;
  });
  // 7777 dropped by the engine; 9998 let through by the engine and then
  // dropped by the router's later rule; 9999 delivered.
  std::string all;
  ns.exec({"iptables", "-L", "-v", "-x", "-n"}, &all);
  EXPECT_EQ(received, "-;-;ping;") << all << scene.root().readFile("/tmp/inline-log/suricata.log")
                                   << scene.root().readFile("/tmp/inline-log/eve.json")
                                   << scene.root().readFile("/var/run/upstart/kivosuricata.log");
  std::string counters;
  ns.exec({"iptables", "-L", "INPUT", "-v", "-x", "-n"}, &counters);
  for (const std::string& line : lines(counters)) {
    if (line.find("dpt:9998") != std::string::npos) {
      EXPECT_EQ(std::stol(line), 1) << line;
    }
  }
  const std::string alerts = scene.root().readFile("/tmp/inline-log/eve.json");
  EXPECT_NE(alerts.find("kivozeb inline drop"), std::string::npos) << alerts;

  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  EXPECT_TRUE(succeeded(stopped)) << stopped;
  EXPECT_FALSE(upstart::isRunning("kivosuricata"));
}

}  // namespace
