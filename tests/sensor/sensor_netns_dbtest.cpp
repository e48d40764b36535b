// The whole sensor in a network namespace of the test's own: the start
// worker programs the real firewall, switches the WAN veth's offloads off
// and starts the jobs; the stop undoes it all. With the inspection engine
// on the machine, the engine runs inline on the queue: a packet matching a
// dropped signature is dropped, a clean one delivered, and the router's
// later firewall rules still apply to packets the engine let through.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_config.h"
#include "platform/upstart.h"
#include "sensor/p_sensor.h"
#include "signature/signature_manager.h"
#include "tests/sensor/firewall_listing.h"
#include "tests/sensor/sensor_scene.h"
#include "tests/support/database.h"
#include "tests/support/engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_namespace.h"
#include "tests/webapi/host_run.h"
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

// The router's WAN address 10.9.0.1 at `port`.
sockaddr_in routerAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "10.9.0.1", &address.sin_addr);
  return address;
}

// A UDP socket bound to the router's `port` whose receive waits at most
// `wait`; -1 when it cannot be bound.
int boundRouterSocket(int port, timeval wait) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in address = routerAddress(port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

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
    scene.root().installPassThrough(Paths::kIptablesRestore);
    scene.root().installPassThrough("/usr/sbin/ipset");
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

  // Moves the WAN veth's other end into the peer namespace (10.9.0.2), the
  // internet side of the router.
  void connectPeer() {
    ASSERT_TRUE(peer.usable()) << peer.whyUnusable();
    ns.mustIp({"link", "set", "vAp", "netns", peer.name()});
    peer.mustIp({"addr", "add", "10.9.0.2/24", "dev", "vAp"});
    peer.mustIp({"link", "set", "vAp", "up"});
  }

  // Sends "ping" from the peer to each UDP port of 10.9.0.1; per port what
  // arrived, "-" for nothing, each followed by ";".
  std::string sendUdp(const std::vector<int>& ports) {
    return ns.runInside([&] {
      std::string result;
      std::vector<int> sockets;
      std::string loop;
      for (int port : ports) {
        // Unbound (-1), the port reads as nothing arrived.
        sockets.push_back(boundRouterSocket(port, timeval{2, 0}));
        loop += " " + std::to_string(port);
      }
      std::string out;
      peer.exec({"bash", "-c", "for p in" + loop + "; do printf ping > /dev/udp/10.9.0.1/$p; done"}, &out);
      for (int fd : sockets) {
        char buffer[16] = {0};
        const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        result += n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("-");
        result += ";";
        if (fd >= 0) {
          close(fd);
        }
      }
      return result;
    });
  }

  SensorScene scene;
  NetNamespace ns;
  NetNamespace peer;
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

// A program of the machine started in the background; its pid.
pid_t spawnInBackground(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

bool waitUntil(const std::function<bool()>& condition, int tenthsOfSeconds = 300) {
  for (int i = 0; i < tenthsOfSeconds && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The engine job runs the engine inline on the generated configuration
// (its package paths moved into the scratch root) with the test's own
// signatures; a peer namespace on the WAN veth's other end sends traffic.
class SensorInlineTest : public SensorNetnsTest {
 protected:
  void SetUp() override {
    SensorNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::string why;
    engine = kivozeb::test::engineBinary(&why);
    if (engine.empty()) {
      GTEST_SKIP() << "engine not run inline: " << why;
    }
    connectPeer();
    if (HasFatalFailure()) {
      return;
    }

    scene.root().writeFile("/tmp/inline.rules",
                           "drop udp any any -> any 7777 (msg:\"kivozeb inline drop\"; sid:9000001; rev:1;)\n"
                           "drop tcp any any -> any 7778 (msg:\"kivozeb midstream drop\"; "
                           "flow:established,to_server; content:\"kivozeb-midstream-drop\"; sid:9000002; rev:1;)\n");
    scene.root().makeDir("/tmp/inline-log");
    scene.root().makeDir(std::string(Paths::kEngineLogDir));
    defineEngineJob(true);
  }

  // The engine job: the generated configuration, and with `ownRules` the
  // test's rule file beside the generated rule files.
  void defineEngineJob(bool ownRules) {
    const std::string root = scene.root().root();
    const std::string command = "sed 's#" + std::string(Paths::kPackageDir) + "#" + root + Paths::kPackageDir +
                                "#g' '" + scene.root().path(Paths::kSuricataConf) + "' > '" + root +
                                "/tmp/inline.yaml' && exec '" + engine + "' -c '" + root + "/tmp/inline.yaml' -l '" +
                                root + "/tmp/inline-log'" +
                                (ownRules ? " -s '" + root + "/tmp/inline.rules'" : std::string()) + " -q 557";
    scene.root().writeFile("/etc/init/kivosuricata.exec", "/bin/sh\n-c\n" + command + "\n");
  }

  // Whether an engine reads queue 557 in the namespace.
  bool queueBound() {
    std::string queues;
    ns.exec({"cat", "/proc/net/netfilter/nfnetlink_queue"}, &queues);
    return queues.find("557 ") != std::string::npos;
  }

  std::string engineLogs() {
    return scene.root().readFile("/tmp/inline-log/suricata.log") +
           scene.root().readFile(std::string(Paths::kEngineLogDir) + "/suricata.log") +
           scene.root().readFile("/tmp/inline-log/eve.json") + scene.root().readFile("/var/run/upstart/kivosuricata.log");
  }

  // Starts the sensor through the start worker and waits for the engine.
  void startInline() {
    const std::string started = inside([](PSensor& sensor) { return sensor.runStartWorker() == 0; });
    ASSERT_TRUE(succeeded(started)) << started;
    ASSERT_TRUE(waitUntil([&] { return queueBound(); })) << engineLogs();
  }

  // The start of a client script: its wait(n) waits (120 s at most) for the
  // test's go file "/tmp/go<n>".
  std::string clientWaitingForGo() {
    return "import os, socket, time\n"
           "def wait(n):\n"
           "    end = time.time() + 120\n"
           "    while not os.path.exists('" + scene.root().path("/tmp/go") + "' + str(n)) and time.time() < end:\n"
           "        time.sleep(0.05)\n";
  }

  // A server script on the router's TCP `port` that accepts `connections`
  // connections and appends what the n-th accepted one sends to
  // "/tmp/received-<n>"; a connection reset ends only its own reading.
  std::string serverPerConnection(int port, int connections, int backlog) {
    return "import socket, threading\n"
           "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind(('10.9.0.1', " + std::to_string(port) + ")); s.listen(" + std::to_string(backlog) +
           "); s.settimeout(60)\n"
           "def serve(c, n):\n"
           "    while True:\n"
           "        try:\n"
           "            data = c.recv(4096)\n"
           "        except OSError:\n"
           "            break\n"
           "        if not data:\n"
           "            break\n"
           "        with open('" + scene.root().path("/tmp/received-") + "' + str(n), 'ab') as f:\n"
           "            f.write(data)\n"
           "for n in range(" + std::to_string(connections) + "):\n"
           "    c, _ = s.accept()\n"
           "    threading.Thread(target=serve, args=(c, n)).start()\n";
  }

  // A server script in the router's namespace and a client script in the
  // peer's, both killed when `conversation` goes.
  struct Conversation {
    pid_t server = -1;
    pid_t client = -1;
    ~Conversation() {
      for (pid_t pid : {client, server}) {
        if (pid > 0) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    }
  };
  // Starts the server, waits until it listens on 10.9.0.1:`port`, then
  // starts the client.
  void converse(const std::string& server, int port, const std::string& client, Conversation& conversation) {
    conversation.server = spawnInBackground({"ip", "netns", "exec", ns.name(), "python3", "-c", server});
    ASSERT_GT(conversation.server, 0);
    ASSERT_TRUE(waitUntil([&] {
      std::string out;
      ns.exec({"ss", "-ltn"}, &out);
      return out.find("10.9.0.1:" + std::to_string(port)) != std::string::npos;
    }));
    conversation.client = spawnInBackground({"ip", "netns", "exec", peer.name(), "python3", "-c", client});
    ASSERT_GT(conversation.client, 0);
  }

  std::string engine;
};

TEST_F(SensorInlineTest, EngineInlineDropsWhatItShouldAndTheRouterStillDecides) {
  // A rule of the router firewall after its accept chain.
  mustRun({"iptables", "-A", "INPUT", "-p", "udp", "--dport", "9998", "-j", "DROP"});
  startInline();

  const std::string received = sendUdp({7777, 9998, 9999});
  // 7777 dropped by the engine; 9998 let through by the engine and then
  // dropped by the router's later rule; 9999 delivered.
  std::string all;
  ns.exec({"iptables", "-L", "-v", "-x", "-n"}, &all);
  EXPECT_EQ(received, "-;-;ping;") << all << engineLogs();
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

// With the engine process dead, "security" lets nothing through that the
// engine has not seen, "availability" lets everything pass; either way the
// sensor no longer reports the engine as running, and stop() removes the
// programme.
TEST_F(SensorInlineTest, DeadEngineBlocksInSecurityModeAndPassesInAvailabilityMode) {
  for (const char* mode : {"security", "availability"}) {
    SCOPED_TRACE(mode);
    scene.root().writeFile(Paths::kSensorConf, std::string("network_security_mode=") + mode + "\n");
    startInline();
    EXPECT_EQ(sendUdp({7777, 9999}), "-;ping;") << engineLogs();

    const int pid = upstart::jobPid("kivosuricata");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(-pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !queueBound(); })) << engineLogs();
    EXPECT_TRUE(waitUntil([&] { return !PSensor(settings()).isSensorRunning(); }));

    const std::string expected = std::string(mode) == "security" ? "-;-;" : "ping;ping;";
    std::string programme;
    for (const std::string& line : listing()) {
      programme += line + "\n";
    }
    EXPECT_EQ(sendUdp({7777, 9999}), expected) << programme;
    EXPECT_EQ(programme.find("--queue-bypass") == std::string::npos, std::string(mode) == "security") << programme;

    const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
    EXPECT_TRUE(succeeded(stopped)) << stopped;
    EXPECT_EQ(listing(), kBase);
  }
}

// An engine restart (a backup restore, a policy write whose change cannot be
// reloaded); a TCP connection opened before the restart is still inspected
// after it (as the rules of a ruleset expect, as an established flow): it
// carries clean data on, and a dropped signature's payload sent on it never
// reaches the server.
TEST_F(SensorInlineTest, ConnectionOpenAcrossARestartIsStillInspected) {
  startInline();
  const std::string received = scene.root().path("/tmp/received");
  const std::string server =
      "import socket, time\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('10.9.0.1', 7778)); s.listen(1); s.settimeout(60)\n"
      "c, _ = s.accept()\n"
      "while True:\n"
      "    data = c.recv(4096)\n"
      "    if not data:\n"
      "        break\n"
      "    open('" + received + "', 'ab').write(data)\n";
  // Each step waits for the test's go file of its number.
  const std::string client = clientWaitingForGo() +
      "c = socket.create_connection(('10.9.0.1', 7778), timeout=30)\n"
      "c.sendall(b'before-restart;')\n"
      "wait(1)\n"
      "c.sendall(b'after-restart;')\n"
      "wait(2)\n"
      "c.sendall(b'kivozeb-midstream-drop;')\n"
      "wait(3)\n";
  Conversation conversation;
  converse(server, 7778, client, conversation);
  ASSERT_FALSE(HasFatalFailure());
  const auto receivedIs = [&](const std::string& text) {
    return waitUntil([&] { return scene.root().readFile("/tmp/received") == text; });
  };
  ASSERT_TRUE(receivedIs("before-restart;")) << scene.root().readFile("/tmp/received");

  const int before = upstart::jobPid("kivosuricata");
  const std::string restarted = inside([](PSensor& sensor) { return sensor.restartSensor(); });
  ASSERT_TRUE(succeeded(restarted)) << restarted;
  EXPECT_NE(upstart::jobPid("kivosuricata"), before);
  ASSERT_TRUE(waitUntil([&] { return queueBound(); })) << engineLogs();

  scene.root().writeFile("/tmp/go1", "");
  ASSERT_TRUE(receivedIs("before-restart;after-restart;")) << scene.root().readFile("/tmp/received") << engineLogs();
  scene.root().writeFile("/tmp/go2", "");
  EXPECT_TRUE(waitUntil([&] {
    return scene.root().readFile("/tmp/inline-log/eve.json").find("kivozeb midstream drop") != std::string::npos;
  })) << scene.root().readFile("/tmp/received") << engineLogs();
  // Retransmissions included: the payload never arrives.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(scene.root().readFile("/tmp/received"), "before-restart;after-restart;") << engineLogs();
  scene.root().writeFile("/tmp/go3", "");

  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  EXPECT_TRUE(succeeded(stopped)) << stopped;
}

// A sensor restart (the path of every change the engine cannot reload)
// with TCP connections to the router held open across it, each of which
// sends a dropped signature's payload as its very first data afterwards.
// The new engine picks such a flow up in the middle, and does not judge the
// segment it picks it up on; in "security" mode the firewall ends such a
// connection instead (a reset to the client, which reconnects and is then
// seen whole), so no payload reaches the server, retransmissions included.
// A connection opened after the restart is served as before.
TEST_F(SensorInlineTest, SecurityModeRestartLetsNoHeldConnectionPassItsFirstDataUninspected) {
  scene.root().writeFile(Paths::kSensorConf, "network_security_mode=security\n");
  startInline();
  constexpr int kHeld = 5;
  const std::string server = serverPerConnection(7778, kHeld + 1, 16);
  const std::string client = clientWaitingForGo() +
      "held = []\n"
      "for n in range(" + std::to_string(kHeld) + "):\n"
      "    c = socket.create_connection(('10.9.0.1', 7778), timeout=30)\n"
      "    c.sendall(('h%d;' % n).encode())\n"
      "    held.append(c)\n"
      "    time.sleep(0.2)\n"
      "wait(1)\n"
      "for c in held:\n"
      "    try:\n"
      "        c.sendall(b'kivozeb-midstream-drop;')\n"
      "    except OSError:\n"
      "        pass\n"
      "wait(2)\n"
      "fresh = socket.create_connection(('10.9.0.1', 7778), timeout=30)\n"
      "fresh.sendall(b'fresh;')\n"
      "wait(3)\n";
  Conversation conversation;
  converse(server, 7778, client, conversation);
  ASSERT_FALSE(HasFatalFailure());
  const auto receivedBy = [&](int n) { return scene.root().readFile("/tmp/received-" + std::to_string(n)); };
  ASSERT_TRUE(waitUntil([&] {
    for (int n = 0; n < kHeld; ++n) {
      if (receivedBy(n) != "h" + std::to_string(n) + ";") {
        return false;
      }
    }
    return true;
  })) << engineLogs();

  const int before = upstart::jobPid("kivosuricata");
  const std::string restarted = inside([](PSensor& sensor) { return sensor.restartSensor(); });
  ASSERT_TRUE(succeeded(restarted)) << restarted;
  EXPECT_NE(upstart::jobPid("kivosuricata"), before);
  ASSERT_TRUE(waitUntil([&] { return queueBound(); })) << engineLogs();

  scene.root().writeFile("/tmp/go1", "");
  // Retransmissions included.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int delivered = 0;
  std::string all;
  for (int n = 0; n < kHeld; ++n) {
    delivered += receivedBy(n).find("kivozeb-midstream-drop;") != std::string::npos ? 1 : 0;
    all += receivedBy(n) + "|";
  }
  EXPECT_EQ(delivered, 0) << all << engineLogs();

  scene.root().writeFile("/tmp/go2", "");
  EXPECT_TRUE(waitUntil([&] { return receivedBy(kHeld) == "fresh;"; })) << receivedBy(kHeld) << engineLogs();
  scene.root().writeFile("/tmp/go3", "");

  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  EXPECT_TRUE(succeeded(stopped)) << stopped;
}

// In "security" mode the router's own connections out of the WAN (its SYN
// leaves uninspected, the first packet the programme sees is the peer's
// SYN-ACK) take the programme's generation there and are served, before
// and after a restart: data both ways, no reset.
TEST_F(SensorInlineTest, SecurityModeServesTheRoutersOwnConnectionsOut) {
  scene.root().writeFile(Paths::kSensorConf, "network_security_mode=security\n");
  startInline();
  Conversation conversation;
  conversation.server = spawnInBackground(
      {"ip", "netns", "exec", peer.name(), "python3", "-c",
       "import socket\n"
       "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
       "s.bind(('10.9.0.2', 7790)); s.listen(4); s.settimeout(60)\n"
       "while True:\n"
       "    c, _ = s.accept(); c.settimeout(10)\n"
       "    c.sendall(b'hello;' + c.recv(64))\n"
       "    c.close()\n"});
  ASSERT_GT(conversation.server, 0);
  ASSERT_TRUE(waitUntil([&] {
    std::string out;
    peer.exec({"ss", "-ltn"}, &out);
    return out.find("10.9.0.2:7790") != std::string::npos;
  }));
  const auto connectOut = [&] {
    std::string out;
    ns.exec({"python3", "-c",
             "import socket\n"
             "try:\n"
             "    c = socket.create_connection(('10.9.0.2', 7790), timeout=5)\n"
             "    c.sendall(b'out')\n"
             "    data = b''\n"
             "    while True:\n"
             "        more = c.recv(64)\n"
             "        if not more:\n"
             "            break\n"
             "        data += more\n"
             "    print(data.decode())\n"
             "except OSError as e:\n"
             "    print(type(e).__name__)\n"},
            &out);
    return out;
  };
  EXPECT_EQ(connectOut(), "hello;out\n") << engineLogs();
  const std::string restarted = inside([](PSensor& sensor) { return sensor.restartSensor(); });
  ASSERT_TRUE(succeeded(restarted)) << restarted;
  ASSERT_TRUE(waitUntil([&] { return queueBound(); })) << engineLogs();
  EXPECT_EQ(connectOut(), "hello;out\n") << engineLogs();

  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  EXPECT_TRUE(succeeded(stopped)) << stopped;
}

// A web API policy write that makes a signature drop, with two TCP
// connections to the router held open across it: one sends the
// signature's payload as its very first data after the write, the other
// sends clean data first; a third connection opened after the write sends
// it too. The engine sees only the packets that come in from the WAN side
// (the programme queues no output of the router's own), and judges them
// all: each payload is dropped (never reaches the server, nor do its
// retransmissions) and reported as blocked, and the clean data arrives.
TEST_F(SensorInlineTest, HeldConnectionsAreJudgedFromTheirFirstDataAfterAPolicyWrite) {
  defineEngineJob(false);  // the generated rule files, as on the router
  scene.root().writeFile(Paths::kSignatureConf,
                         kivozeb::test::readWhole(kivozeb::test::sourceDir() + "/signature/signature.conf"));
  startInline();
  constexpr int kSid = 2008517;  // "ET EXPLOIT SQL sp_configure", to port 1433
  const std::string server = serverPerConnection(1433, 3, 3);
  const std::string client = clientWaitingForGo() +
      "payload = 's\\0p\\0_\\0c\\0o\\0n\\0f\\0i\\0g\\0u\\0r\\0e\\0;'.encode()\n"
      "h1 = socket.create_connection(('10.9.0.1', 1433), timeout=30)\n"
      "h1.sendall(b'h1;')\n"
      "time.sleep(0.3)\n"
      "h2 = socket.create_connection(('10.9.0.1', 1433), timeout=30)\n"
      "h2.sendall(b'h2;')\n"
      "wait(1)\n"
      "h1.sendall(payload)\n"
      "h2.sendall(b'clean;')\n"
      "time.sleep(0.3)\n"
      "h2.sendall(payload)\n"
      "h3 = socket.create_connection(('10.9.0.1', 1433), timeout=30)\n"
      "h3.sendall(b'h3;')\n"
      "time.sleep(0.3)\n"
      "h3.sendall(payload)\n"
      "wait(2)\n";
  Conversation conversation;
  converse(server, 1433, client, conversation);
  ASSERT_FALSE(HasFatalFailure());
  const auto receivedBy = [&](int n) { return scene.root().readFile("/tmp/received-" + std::to_string(n)); };
  ASSERT_TRUE(waitUntil([&] { return receivedBy(0) == "h1;" && receivedBy(1) == "h2;"; }))
      << receivedBy(0) << "|" << receivedBy(1) << engineLogs();

  // The policy write, as the web UI makes it.
  const std::string written = ns.runInside(
      [&] {
        Json::Value params(Json::objectValue);
        params["sid"] = kSid;
        params["action"] = "drop";
        params["comment"] = "";
        const kivozeb::test::HostRun run =
            kivozeb::test::callSignatureApi("KIVO.ZEB.Signature.Policy", 1, "add", params);
        return (run.success() ? "ok\n" : "failed\n") + run.out + run.err;
      },
      scene.root().path("/sys"));
  ASSERT_TRUE(succeeded(written)) << written;
  ASSERT_TRUE(waitUntil([&] { return queueBound(); })) << engineLogs();

  scene.root().writeFile("/tmp/go1", "");
  // Each connection's payload reported as blocked (retransmissions too).
  const auto blockedPorts = [&] {
    std::set<int> ports;
    for (const std::string& line : lines(scene.root().readFile("/tmp/inline-log/eve.json"))) {
      Json::Value event;
      std::istringstream in(line);
      std::string errors;
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &event, &errors) &&
          event["event_type"].asString() == "alert" && event["alert"]["action"].asString() == "blocked" &&
          event["alert"]["signature"].asString().rfind("ET EXPLOIT SQL sp_configure", 0) == 0) {
        ports.insert(event["src_port"].asInt());
      }
    }
    return ports;
  };
  EXPECT_TRUE(waitUntil([&] { return blockedPorts().size() == 3; }, 100)) << engineLogs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(receivedBy(0), "h1;") << "payload as the first data after the write";
  EXPECT_EQ(receivedBy(1), "h2;clean;") << "payload after clean data";
  EXPECT_EQ(receivedBy(2), "h3;") << "payload on a connection opened after the write";
  scene.root().writeFile("/tmp/go2", "");

  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  EXPECT_TRUE(succeeded(stopped)) << stopped;
}

// Forks a process that enters the namespace `netns` (it exits with 2 when
// it cannot): in the child 0, in the parent the child's pid, -1 when the
// fork failed.
pid_t forkIntoNamespace(const std::string& netns) {
  const pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  const int nsFd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
    _exit(2);
  }
  return 0;
}

// A thread that counts in `count` the datagrams arriving at `fd` until
// `done` is set, then closes `fd`.
std::thread countArrivals(int fd, std::atomic<long>* count, const std::atomic<bool>* done) {
  return std::thread([fd, count, done] {
    char buffer[64];
    while (!*done) {
      if (recv(fd, buffer, sizeof buffer, 0) > 0) {
        ++*count;
      }
    }
    close(fd);
  });
}

// A sender's `Counters` (with an atomic `stop`) in an anonymous shared
// mapping, so a child's writes are seen by the others. On leaving scope the
// sender is told to stop, the one given to reap() is waited for, and the
// mapping goes.
template <typename Counters>
class SharedCounters {
 public:
  SharedCounters() {
    void* shared = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) {
      counters_ = new (shared) Counters;
    }
  }
  ~SharedCounters() {
    if (counters_ == nullptr) {
      return;
    }
    counters_->stop = true;
    if (sender_ > 0) {
      waitpid(sender_, nullptr, 0);
    }
    munmap(counters_, sizeof(Counters));
  }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;

  bool mapped() const { return counters_ != nullptr; }
  Counters* get() const { return counters_; }
  Counters* operator->() const { return counters_; }
  void reap(pid_t sender) { sender_ = sender; }

 private:
  Counters* counters_ = nullptr;
  pid_t sender_ = -1;
};

// Counters of the mixed sender.
struct MixedCounters {
  std::atomic<bool> stop{false};
  std::atomic<long> mustDropSent{0};
  std::atomic<long> cleanSent{0};
};

// A process in the namespace `netns` that sends, every 10 ms, one datagram
// that a dropping signature matches (to 10.9.0.1:5555, each from a socket
// of its own: a new flow each) and one clean datagram (to 10.9.0.1:9999),
// until `counters->stop` is set. Its pid, -1 when it could not be started.
pid_t startMixedSender(const std::string& netns, MixedCounters* counters) {
  const pid_t pid = forkIntoNamespace(netns);
  if (pid != 0) {
    return pid;
  }
  const sockaddr_in dropped = routerAddress(5555);
  const sockaddr_in clean = routerAddress(9999);
  const int cleanFd = socket(AF_INET, SOCK_DGRAM, 0);
  static const char kPayload[] = "THCTHCTHCTHCTHC   amap";
  while (!counters->stop) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sendto(fd, kPayload, sizeof kPayload - 1, 0, reinterpret_cast<const sockaddr*>(&dropped), sizeof dropped) > 0) {
      ++counters->mustDropSent;
    }
    close(fd);
    if (sendto(cleanFd, "clean", 5, 0, reinterpret_cast<const sockaddr*>(&clean), sizeof clean) == 5) {
      ++counters->cleanSent;
    }
    usleep(10000);
  }
  _exit(0);
}

// The writes that change only what the engine reads again at a reload are
// taken in place by the running engine, under traffic: a class disable
// through the web API (the rule-file list changes) and the engine step of
// a backup restore (SensorBase::restart()) after the class came back. The
// engine process is the same throughout, no datagram that a dropping
// signature matches passes (each a new flow), and no clean datagram is
// lost. A listed rule file that cannot be read makes the next write fail,
// and the write after it is repaired answers success again.
TEST_F(SensorInlineTest, ClassWriteAndRestoreReloadWithoutLettingAnythingThrough) {
  defineEngineJob(false);  // the generated rule files, as on the router
  scene.root().writeFile(Paths::kSignatureConf,
                         kivozeb::test::readWhole(kivozeb::test::sourceDir() + "/signature/signature.conf"));
  startInline();
  const auto api = [&](const std::string& method, const Json::Value& params) {
    const kivozeb::test::HostRun run = kivozeb::test::callSignatureApi("KIVO.ZEB.Signature.Policy", 1, method, params);
    return (run.success() ? "ok\n" : "failed\n") + run.out + run.err;
  };
  const auto classPolicy = [](const char* action) {
    Json::Value params;
    Json::Value entry;
    entry["class_name"] = "attempted-dos";
    entry["action"] = action;
    entry["signatures"] = Json::Value(Json::arrayValue);
    params["policy"].append(entry);
    return params;
  };
  // "ET SCAN Amap UDP Service Scan Detected", to any UDP port.
  Json::Value drop;
  drop["sid"] = 2010372;
  drop["action"] = "drop";
  drop["comment"] = "";
  const std::string dropped = ns.runInside([&] { return api("add", drop); }, scene.root().path("/sys"));
  ASSERT_TRUE(succeeded(dropped)) << dropped << engineLogs();
  const int enginePid = upstart::jobPid("kivosuricata");
  ASSERT_GT(enginePid, 0);

  SharedCounters<MixedCounters> counters;
  ASSERT_TRUE(counters.mapped());

  const std::string result = ns.runInside(
      [&] {
        std::atomic<bool> done{false};
        std::atomic<long> mustDropReceived{0};
        std::atomic<long> cleanReceived{0};
        std::vector<std::thread> receivers;
        for (const auto& [port, count] : {std::pair<int, std::atomic<long>*>{5555, &mustDropReceived},
                                          std::pair<int, std::atomic<long>*>{9999, &cleanReceived}}) {
          const int fd = boundRouterSocket(port, timeval{0, 20 * 1000});
          if (fd < 0) {
            return std::string("no socket");
          }
          receivers.push_back(countArrivals(fd, count, &done));
        }
        const pid_t sender = startMixedSender(peer.name(), counters.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string disabled = api("set", classPolicy("disabled"));
        const std::string yaml = scene.root().readFile(Paths::kSuricataConf);
        const bool listedWhileDisabled = yaml.find(" - attempted-dos\n") != std::string::npos;
        // The restore's tables put the class back; its engine step follows.
        Signature::ClassPolicy back;
        back.class_name = "attempted-dos";
        back.action = "enabled";
        Signature::SignatureManager().setClassPolicy(back);
        LogCapture log;
        const bool restored = PSensor(settings()).restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        counters->stop = true;
        waitpid(sender, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        done = true;
        for (std::thread& receiver : receivers) {
          receiver.join();
        }
        std::string out = "disabled: " + disabled.substr(0, disabled.find('\n')) +
                          "\nlisted while disabled: " + (listedWhileDisabled ? "yes" : "no") +
                          "\nrestored: " + (restored ? "ok" : "failed") +
                          "\nmust-drop passed: " + std::to_string(mustDropReceived.load()) + " of " +
                          std::to_string(counters->mustDropSent.load()) +
                          "\nclean lost: " + std::to_string(counters->cleanSent - cleanReceived) + " of " +
                          std::to_string(counters->cleanSent.load()) + "\n";
        for (const auto& line : log.lines()) {
          out += line.text + "\n";
        }
        return out + disabled;
      },
      scene.root().path("/sys"));
  EXPECT_NE(result.find("disabled: ok\nlisted while disabled: no\nrestored: ok\n"), std::string::npos) << result;
  EXPECT_NE(result.find("must-drop passed: 0 of "), std::string::npos) << result;
  EXPECT_NE(result.find("clean lost: 0 of "), std::string::npos) << result;
  const size_t sentAt = result.find("clean lost: 0 of ");
  if (sentAt != std::string::npos) {
    EXPECT_GT(std::stol(result.substr(sentAt + 17)), 50) << result;
  }
  EXPECT_EQ(upstart::jobPid("kivosuricata"), enginePid) << result;

  // A listed rule file gone: the write that lists it fails; back in place,
  // the next write answers success.
  const std::string file = std::string(Paths::kSignatureDir) + "/attempted-dos";
  ASSERT_TRUE(scene.root().exists(file));
  const std::string listed = scene.root().path(file);
  const auto write = [&](const char* action) {
    return ns.runInside([&] { return api("set", classPolicy(action)); }, scene.root().path("/sys"));
  };
  const std::string disabled = write("disabled");
  ASSERT_TRUE(succeeded(disabled)) << disabled << engineLogs();
  std::filesystem::rename(listed, listed + ".away");
  const std::string refused = write("enabled");
  EXPECT_FALSE(succeeded(refused)) << refused;
  std::filesystem::rename(listed + ".away", listed);
  const std::string repaired = write("disabled");
  EXPECT_TRUE(succeeded(repaired)) << repaired << engineLogs();
  EXPECT_EQ(upstart::jobPid("kivosuricata"), enginePid);

  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  EXPECT_TRUE(succeeded(stopped)) << stopped;
}

// An engine job whose program cannot be run fails the start, and the
// status says the engine is stopped. In "security" mode the programme
// stays, without the bypass, so WAN traffic waits in a queue nobody reads
// (it is dropped) until stop() removes it; in "availability" mode neither
// the programme nor the bridge switch stays behind. Either way the NIC
// offloads are back on, as after a stop.
TEST_F(SensorNetnsTest, EngineThatCannotRunFailsTheStart) {
  connectPeer();
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string mode : {"security", "availability"}) {
    SCOPED_TRACE(mode);
    const bool security = mode == "security";
    scene.root().writeFile(Paths::kSensorConf, "network_security_mode=" + mode + "\n");
    scene.root().writeFile(Paths::kBridgeNetfilterSwitch, "");
    scene.root().writeFile("/etc/init/kivosuricata.exec", scene.root().path("/usr/bin/no-such-engine") + "\n-q\n557\n");
    const std::string started = inside([](PSensor& sensor) { return sensor.runStartWorker() == 0; });
    EXPECT_FALSE(succeeded(started)) << started;
    EXPECT_NE(started.find("Failed to execute start suricata daemon [MODE=ips]"), std::string::npos) << started;
    EXPECT_FALSE(upstart::isRunning("kivosuricata"));
    EXPECT_FALSE(PSensor(settings()).isSensorRunning());
    EXPECT_EQ(PSensor(settings()).getEngineStatus(), "engine_stop");
    std::map<std::string, std::string> states = offloads("vA");
    for (const char* feature : kSwitchedOff) {
      EXPECT_EQ(states[feature], "on") << feature;
    }
    std::string out;
    if (security) {
      EXPECT_EQ(listing(), expectedListing({"vA"}, true, true, kivozeb::test::kQNoBypass, 1));
      EXPECT_EQ(ns.exec({"ipset", "list", "-n", "ZEBset"}, &out), 0) << out;
      EXPECT_EQ(scene.root().readFile(Paths::kBridgeNetfilterSwitch), "wan_only");
      EXPECT_EQ(sendUdp({9999}), "-;");

      const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
      EXPECT_TRUE(succeeded(stopped)) << stopped;
    }
    EXPECT_EQ(listing(), kBase);
    EXPECT_NE(ns.exec({"ipset", "list", "-n", "ZEBset"}, &out), 0);
    EXPECT_EQ(scene.root().readFile(Paths::kBridgeNetfilterSwitch), "off");
    EXPECT_EQ(sendUdp({9999}), "ping;");
  }
}

// Counters of the UDP sender.
struct UdpCounters {
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
};

// A process in the namespace `netns` that sends UDP datagrams to
// 10.9.0.1:9999 without pause (20 every 2 ms) until `counters->stop` is
// set, counting them in `counters->sent`. Its pid, -1 when it could not be
// started.
pid_t startUdpSender(const std::string& netns, UdpCounters* counters) {
  const pid_t pid = forkIntoNamespace(netns);
  if (pid != 0) {
    return pid;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in address = routerAddress(9999);
  while (!counters->stop) {
    for (int i = 0; i < 20; ++i) {
      if (sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 1) {
        ++counters->sent;
      }
    }
    usleep(2000);
  }
  _exit(0);
}

// In "security" mode a restart never opens the WAN: with an engine job
// that reads no queue (no engine process, so every diverted packet is
// dropped), a peer sends UDP to the router without pause while the sensor
// restarts 20 times, and nothing arrives. Once the sensor is stopped, the
// same traffic arrives (the receiving end works).
TEST_F(SensorNetnsTest, SecurityModeRestartsLetNoWanTrafficThrough) {
  connectPeer();
  ASSERT_FALSE(HasFatalFailure());
  scene.root().writeFile(Paths::kSensorConf, "network_security_mode=security\n");
  const std::string started = inside([](PSensor& sensor) { return sensor.startSensor(); });
  ASSERT_TRUE(succeeded(started)) << started;
  ASSERT_TRUE(upstart::isRunning("kivosuricata"));

  SharedCounters<UdpCounters> counters;
  ASSERT_TRUE(counters.mapped());
  const pid_t sender = startUdpSender(peer.name(), counters.get());
  ASSERT_GT(sender, 0);
  counters.reap(sender);
  constexpr int kRestarts = 20;

  const std::string result = ns.runInside(
      [&] {
        const int fd = boundRouterSocket(9999, timeval{0, 20 * 1000});
        if (fd < 0) {
          return std::string("no socket");
        }
        std::atomic<bool> done{false};
        std::atomic<long> received{0};
        std::thread receiver = countArrivals(fd, &received, &done);

        LogCapture log;
        const long sentBefore = counters->sent;
        int restarted = 0;
        for (int i = 0; i < kRestarts; ++i) {
          PSensor sensor(settings());
          restarted += sensor.restartSensor() ? 1 : 0;
        }
        const long delivered = received;
        const long sent = counters->sent - sentBefore;
        const bool stopped = PSensor(settings()).stopSensor();
        const bool arrivesAfterStop = waitUntil([&] { return received > delivered; }, 50);
        done = true;
        receiver.join();
        std::string out = "restarted " + std::to_string(restarted) + "\nsent " + std::to_string(sent) +
                          "\ndelivered " + std::to_string(delivered) + "\nstopped " + (stopped ? "yes" : "no") +
                          "\narrives after stop " + (arrivesAfterStop ? "yes" : "no") + "\n";
        for (const auto& line : log.lines()) {
          out += line.text + "\n";
        }
        return out;
      },
      scene.root().path("/sys"));

  EXPECT_NE(result.find("restarted " + std::to_string(kRestarts) + "\n"), std::string::npos) << result;
  EXPECT_NE(result.find("\ndelivered 0\n"), std::string::npos) << result;
  const size_t sentAt = result.find("sent ");
  ASSERT_NE(sentAt, std::string::npos) << result;
  EXPECT_GT(std::stol(result.substr(sentAt + 5)), 1000) << result;
  EXPECT_NE(result.find("stopped yes\narrives after stop yes\n"), std::string::npos) << result;
  EXPECT_EQ(listing(), kBase);
}

// A programme left while the engine does not run (a dead engine, an older
// failed start) is removed by stop().
TEST_F(SensorNetnsTest, StopRemovesTheProgrammeWithoutARunningEngine) {
  scene.root().writeFile(Paths::kBridgeNetfilterSwitch, "");
  const std::string programmed = inside([](PSensor& sensor) { return sensor.setIptable(); });
  ASSERT_TRUE(succeeded(programmed)) << programmed;
  ASSERT_NE(listing(), kBase);
  ASSERT_FALSE(upstart::isRunning("kivosuricata"));
  const std::string stopped = inside([](PSensor& sensor) { return sensor.stop(); });
  EXPECT_TRUE(succeeded(stopped)) << stopped;
  EXPECT_EQ(listing(), kBase);
  std::string out;
  EXPECT_NE(ns.exec({"ipset", "list", "-n", "ZEBset"}, &out), 0);
  EXPECT_EQ(scene.root().readFile(Paths::kBridgeNetfilterSwitch), "off");
}

}  // namespace
