// Real packets through the engine inline: inside a network namespace of its
// own, UDP to a local port goes through netfilter queue 557 to the engine
// running the generated configuration and rule files. A signature with the
// policy "drop" stops the packet; a filter policy "alert" for the packet's
// source lets it through again, and a filter "drop" for a destination
// outside a rule's own drops nothing. Skips with a message where the engine is
// absent or no namespace can be made (not root, no "ip netns").

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sensor/suricata_conf.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/signature/policy_fixture.h"
#include "tests/support/engine.h"

namespace kivozeb::test {
namespace {

constexpr int kQueue = 557;
constexpr int kSid = 3300001;
constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kPython[] = "/usr/bin/python3";

// Sends one datagram holding the probe text from 127.0.0.1 to port 5555
// and says whether it arrived.
constexpr char kProbe[] =
    "import socket\n"
    "r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); r.bind(('127.0.0.1', 5555)); r.settimeout(2)\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'kivozeb-inline-probe', ('127.0.0.1', 5555))\n"
    "try:\n"
    "    r.recv(100); print('arrived')\n"
    "except socket.timeout:\n"
    "    print('lost')\n";

class EngineInlineTest : public PolicyEngineTest {
 protected:
  void SetUp() override {
    std::string why;
    if (engineBinary(&why).empty()) {
      GTEST_SKIP() << why;
    }
    if (geteuid() != 0 || access(kIp, X_OK) != 0 || access(kPython, X_OK) != 0) {
      GTEST_SKIP() << "a network namespace needs root, " << kIp << " and " << kPython;
    }
    netns = "kivozeb-inline-" + std::to_string(getpid());
    std::string output;
    if (runCommand({kIp, "netns", "add", netns}, &output) != 0) {
      netns.clear();
      GTEST_SKIP() << "cannot make a network namespace: " << output;
    }
    ASSERT_EQ(inNamespace({kIp, "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(inNamespace({"/usr/sbin/iptables", "-A", "INPUT", "-p", "udp", "--dport", "5555", "-j", "NFQUEUE",
                           "--queue-num", std::to_string(kQueue)}),
              0);

    dir = makeRulesetDir({rulesetLine("alert udp any any -> any 5555", "ET TEST inline probe", "attempted-admin",
                                      kSid, "content:\"kivozeb-inline-probe\"; "),
                          rulesetLine("alert udp any any -> 127.0.0.2 5555", "ET TEST inline other host",
                                      "attempted-user", kSid + 1, "content:\"kivozeb-inline-probe\"; ")});
    ASSERT_FALSE(dir.empty());
    SetUpFrom(dir);
    installShippedTemplate(world.root());
    std::filesystem::copy_file(sampleRulesetDir() + "/reference.config",
                               world.root().path(KIVO::IPS::Paths::kReferenceConfig),
                               std::filesystem::copy_options::overwrite_existing);
    KIVO::IPS::SuricataConf conf;
    ASSERT_TRUE(conf.apply()) << "error " << conf.getError();
  }
  void TearDown() override {
    PolicyEngineTest::TearDown();
    if (!netns.empty()) {
      runCommand({kIp, "netns", "del", netns});
    }
    if (!dir.empty()) {
      std::filesystem::remove_all(dir);
    }
  }

  int inNamespace(std::vector<std::string> argv, std::string* output = nullptr) {
    argv.insert(argv.begin(), {kIp, "netns", "exec", netns});
    return runCommand(argv, output);
  }

  // Whether the probe arrives with the engine inline on the current files.
  std::string probe() {
    InlineEngine engine(world.root(), netns, kQueue);
    if (!engine.started()) {
      ADD_FAILURE() << "the engine did not start inline:\n" << engine.output();
      return "";
    }
    std::string output;
    EXPECT_EQ(inNamespace({kPython, "-c", kProbe}, &output), 0) << output;
    return output.substr(0, output.find('\n'));
  }

  std::string netns;
  std::string dir;
};

TEST_F(EngineInlineTest, DropStopsThePacketAndFiltersActOnlyInsideTheRule) {
  EXPECT_EQ(probe(), "arrived") << "the rule as the ruleset ships it only alerts";
  manager->addSignaturePolicy(signaturePolicy(kSid, "drop"));
  EXPECT_EQ(probe(), "lost");
  manager->addFilterPolicy(filterPolicy(kSid, "127.0.0.1", "", "alert"));
  EXPECT_EQ(probe(), "arrived");
  // A filter never widens its rule: "drop" for a destination the rule does
  // not name drops nothing.
  manager->addFilterPolicy(filterPolicy(kSid + 1, "", "127.0.0.1", "drop"));
  EXPECT_EQ(probe(), "arrived");
}

}  // namespace
}  // namespace kivozeb::test
