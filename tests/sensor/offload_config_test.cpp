/*
 * Checks the offload switching of a network interface: the table of features, the defaults file
 * that exempts features, and the walks that turn them off and on again. The first tests need no
 * real interface. They compare the table row by row, read a defaults file from a scratch root, and
 * use absent or overlong names to show by the log that nothing gets written. The namespace tests
 * build a veth pair, run a walk inside the namespace through logInside, then compare what ethtool
 * reports with the lines the walk logged. Many expected counts are multiples of the nine table
 * rows.
 */
#include "sensor/offload_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"

namespace {

using KIVO::IPS::offload_info;
using KIVO::IPS::offload_info_table;
using KIVO::IPS::OffloadConfig;
using kivozeb::test::LogCapture;
using kivozeb::test::NetNamespace;

// The tests using this name run outside a private namespace, so it must name no interface of the
// machine they run on.
constexpr char kAbsentInterface[] = "kvzabsent0";

// The feature names of `ethtool -k` this package switches. TSO is read
// from its TCP sub-features: the ethtool command for TSO leaves newer
// sub-features (such as AccECN segmentation) as they are, and `ethtool -k`
// shows "tcp-segmentation-offload: on" while any sub-feature is on.
const std::vector<std::string> kSwitched{
    "tx-tcp-segmentation", "tx-tcp6-segmentation", "generic-receive-offload", "generic-segmentation-offload", "rx-checksumming",
    "tx-checksumming",          "scatter-gather",          "rx-vlan-offload",              "tx-vlan-offload"};

// `ethtool -k <ifname>` inside the namespace: each feature and sub-feature
// with its state text ("on", "off", "off [fixed]").
std::map<std::string, std::string> features(const NetNamespace& ns, const std::string& ifname) {
  std::string output;
  EXPECT_EQ(ns.exec({"ethtool", "-k", ifname}, &output), 0) << output;
  std::map<std::string, std::string> found;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // The heading line ends in a colon with nothing after it, so it has no ": " and is skipped.
    const std::string::size_type colon = line.find(": ");
    if (colon == std::string::npos) {
      continue;
    }
    // Sub-features are indented with a tab, which is dropped so that they can be looked up by bare
    // name. For "\ttx-tcp-segmentation: on" the name starts at 1 and the colon is at 20, giving a
    // 19-character key and the value "on".
    const std::string::size_type name = line.find_first_not_of('\t');
    found[line.substr(name, colon - name)] = line.substr(colon + 2);
  }
  return found;
}

// The log of `work` run inside the namespace, one line per log line.
std::vector<std::string> logInside(const NetNamespace& ns, const std::function<void()>& work) {
  // The capture is made inside the callback, where the work logs, and comes back as one string
  // because text is what runInside hands over. The loop below splits it into lines again.
  const std::string text = ns.runInside([&] {
    LogCapture log;
    work();
    std::string joined;
    for (const LogCapture::Line& line : log.lines()) {
      joined += line.text + "\n";
    }
    return joined;
  });
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Counts matching lines, not occurrences: a line holding the fragment twice adds one.
size_t countContaining(const std::vector<std::string>& lines, const std::string& fragment) {
  size_t found = 0;
  for (const std::string& line : lines) {
    found += line.find(fragment) != std::string::npos ? 1 : 0;
  }
  return found;
}

// Returns a reference into the table itself. An unknown name throws, so a misspelt feature fails
// the test instead of checking some other row.
const offload_info& row(const std::string& name) {
  for (const offload_info& info : offload_info_table) {
    if (info.name == name) {
      return info;
    }
  }
  throw std::runtime_error("no row " + name);
}

TEST(OffloadTableTest, NineFeaturesInWalkOrderWithTheirEthtoolCommands) {
  struct Row {
    const char* name;
    const char* longName;
    int get;
    int set;
    uint32_t flag;
  };
  // lro, rxvlan and txvlan share the command pair 0x25/0x26 and differ only in their flag bit. The
  // other six have a pair of their own and flag 0.
  const std::vector<Row> wanted{
      {"tso", "tcp-segmentation-offload", 0x1e, 0x1f, 0},      {"gro", "generic-receive-offload", 0x2b, 0x2c, 0},
      {"lro", "large-receive-offload", 0x25, 0x26, 0x8000},    {"gso", "generic-segmentation-offload", 0x23, 0x24, 0},
      {"rx", "rx-checksumming", 0x14, 0x15, 0},                {"tx", "tx-checksumming", 0x16, 0x17, 0},
      {"sg", "scatter-gather", 0x18, 0x19, 0},                 {"rxvlan", "rx-vlan-offload", 0x25, 0x26, 0x100},
      {"txvlan", "tx-vlan-offload", 0x25, 0x26, 0x80},
  };
  // Must stop the test on a mismatch, because the loop indexes the table by the length of the
  // wanted list.
  ASSERT_EQ(offload_info_table.size(), wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE(wanted[i].name);
    EXPECT_EQ(offload_info_table[i].name, wanted[i].name);
    EXPECT_EQ(offload_info_table[i].long_name, wanted[i].longName);
    EXPECT_EQ(offload_info_table[i].get_cmd, wanted[i].get);
    EXPECT_EQ(offload_info_table[i].set_cmd, wanted[i].set);
    EXPECT_EQ(offload_info_table[i].flag, wanted[i].flag);
  }
}

TEST(OffloadDefaultsTest, FixedAndDefaultOffValues) {
  kivozeb::test::ScratchRoot root;
  root.writeFile("/etc/default_offload/eth7_offload.conf",
                 "tcp-segmentation-offload=off [fixed]\n"
                 "generic-receive-offload=on [fixed]\n"
                 "large-receive-offload=off\n"
                 "generic-segmentation-offload=offload\n"
                 "rx-checksumming=on\n"
                 "tx-checksumming=\n");
  OffloadConfig config("eth7");
  struct Case {
    const char* feature;
    int read;  // 0 read, -1 not
    bool fixed;
    bool defaultOff;
  };
  // The two answers are independent: "off [fixed]" sets both, "on [fixed]" only the first.
  // "offload" counts as off by default, so the value need not be exactly "off". An empty value is
  // still a successful read, while a missing key gives -1.
  const std::vector<Case> cases{
      {"tso", 0, true, true},     {"gro", 0, true, false},   {"lro", 0, false, true},
      {"gso", 0, false, true},    {"rx", 0, false, false},   {"tx", 0, false, false},  // empty value: neither
      {"sg", -1, false, false},                                                          // absent key
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    bool fixed = false;
    bool defaultOff = false;
    EXPECT_EQ(config.isOffloadFixed(row(c.feature), fixed), c.read);
    EXPECT_EQ(config.isOffloadDefaultOff(row(c.feature), defaultOff), c.read);
    EXPECT_EQ(fixed, c.fixed);
    EXPECT_EQ(defaultOff, c.defaultOff);
  }
  EXPECT_TRUE(log.contains("Failed to get value of scatter-gather from /etc/default_offload/eth7_offload.conf: ret = 0"));

  OffloadConfig absent("eth8");
  // Starts as true so that a failed read which stored false would be noticed.
  bool untouched = true;
  EXPECT_EQ(absent.isOffloadFixed(row("tso"), untouched), -1);
  EXPECT_TRUE(untouched);
}

TEST(OffloadConfigTest, InterfaceThatDoesNotExistIsReadButNeverWritten) {
  kivozeb::test::ScratchRoot root;
  LogCapture log;
  OffloadConfig config(kAbsentInterface);
  EXPECT_EQ(config.getIfName(), kAbsentInterface);
  config.DisableOffload();
  config.RestoreOffload();
  // No defaults file: two failed reads per feature and walk.
  EXPECT_EQ(log.count("Failed to get value of "), 36u);
  // Nine features in two walks make 18 failed reads of the current value. With no value to
  // compare, neither walk goes on to a write, hence the zero counts below.
  EXPECT_EQ(log.count(std::string("Failed to get offload value cmd=")), 18u);
  EXPECT_EQ(log.count(std::string("Failed to get ") + kAbsentInterface + " offload val of "), 18u);
  EXPECT_EQ(log.count("Failed to set"), 0u);
  EXPECT_EQ(log.count("Failed to turn"), 0u);
  EXPECT_EQ(log.count("Successfully"), 0u);
}

TEST(OffloadConfigTest, NameLongerThanAnInterfaceNameIsRefused) {
  kivozeb::test::ScratchRoot root;
  LogCapture log;
  OffloadConfig config("abcdefghijklmnopq");
  // An arbitrary starting value: a refused read must leave the caller's variable as it was.
  unsigned value = 7;
  EXPECT_NE(config.GetEthtoolValue(row("tso").get_cmd, value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_NE(config.SetEthtoolValue(row("tso").set_cmd, 0), 0);
  // The name has 17 characters, and snprintf returns the length it wanted to write, not the length
  // that fitted. An interface name holds at most 15 characters and its terminator.
  EXPECT_TRUE(log.contains("snprintf Failed from abcdefghijklmnopq, ret = 17"));
  // Refused before any ioctl.
  EXPECT_FALSE(log.contains("Failed to get offload value"));
  EXPECT_FALSE(log.contains("Failed to set offload value"));
}

TEST(OffloadConfigTest, StatusAboveOneIsRefusedBeforeAnyRead) {
  LogCapture log;
  OffloadConfig config(kAbsentInterface);
  // A true result here means the request was refused, not that the feature was switched.
  EXPECT_TRUE(config.SetOffloadByCmd(row("tso"), 2));
  EXPECT_TRUE(config.SetOffloadByFlag(row("lro"), 2));
  EXPECT_EQ(log.count("Unsupported input status = 2"), 2u);
  EXPECT_FALSE(log.contains("Failed to get offload value"));
}

// Gives each test a fresh namespace with a veth pair, so features switched by one test do not
// carry over to the next. Where namespaces are refused, the skip in SetUp also keeps the test body
// from running.
class OffloadNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.usable()) {
      GTEST_SKIP() << ns.whyUnusable();
    }
    ns.mustIp({"link", "add", "vA", "type", "veth", "peer", "name", "vB"});
    ns.mustIp({"link", "set", "vA", "up"});
    ns.mustIp({"link", "set", "vB", "up"});
  }

  NetNamespace ns;
  kivozeb::test::ScratchRoot root;
};

TEST_F(OffloadNetnsTest, DisableTurnsEveryChangeableFeatureOffAndRestoreOn) {
  // The log counts and the GRO check below depend on this starting state, so a kernel whose veth
  // differs stops the test here.
  ASSERT_EQ(features(ns, "vA")["large-receive-offload"], "off [fixed]");
  ASSERT_EQ(features(ns, "vA")["generic-receive-offload"], "off");

  const std::vector<std::string> disabled = logInside(ns, [] { OffloadConfig("vA").DisableOffload(); });
  std::map<std::string, std::string> state = features(ns, "vA");
  for (const std::string& feature : kSwitched) {
    EXPECT_EQ(state[feature], "off") << feature;
  }
  EXPECT_EQ(state["large-receive-offload"], "off [fixed]");
  // LRO's bit was already clear: nothing written for it.
  EXPECT_EQ(countContaining(disabled, "lro"), 1u);  // "Disable offload lro"
  EXPECT_EQ(countContaining(disabled, "Failed to set"), 0u);

  // Restore turns on what it may, whatever was found: GRO too, which was off.
  const std::vector<std::string> restored = logInside(ns, [] { OffloadConfig("vA").RestoreOffload(); });
  state = features(ns, "vA");
  for (const std::string& feature : kSwitched) {
    EXPECT_EQ(state[feature], "on") << feature;
  }
  // veth cannot do LRO: the failure is logged and the walk goes on.
  EXPECT_EQ(countContaining(restored, "Failed to set lro offload of vA"), 1u);
  // txvlan is the last row and lro the third, so this success shows that the failure did not end
  // the walk.
  EXPECT_EQ(countContaining(restored, "Successfully set txvlan offload of vA"), 1u);
}

TEST_F(OffloadNetnsTest, FeaturesAlreadyInTheWantedStateAreNotWritten) {
  logInside(ns, [] { OffloadConfig("vA").DisableOffload(); });
  const std::vector<std::string> again = logInside(ns, [] { OffloadConfig("vA").DisableOffload(); });
  // All nine rows are skipped, lro included, since its bit is clear as well.
  EXPECT_EQ(countContaining(again, "status OFF not changed, skip."), 9u);
  EXPECT_EQ(countContaining(again, "Successfully"), 0u);
  EXPECT_EQ(countContaining(again, "Failed to set offload value"), 0u);
}

TEST_F(OffloadNetnsTest, DefaultsFileExemptsFeaturesInBothWalks) {
  // Features without an entry here, such as tso and rxvlan, are switched as usual.
  root.writeFile("/etc/default_offload/vA_offload.conf",
                 "generic-receive-offload=off\n"
                 "large-receive-offload=off [fixed]\n"
                 "tx-vlan-offload=off\n"
                 "scatter-gather=on [fixed]\n");
  const std::vector<std::string> disabled = logInside(ns, [] { OffloadConfig("vA").DisableOffload(); });
  std::map<std::string, std::string> state = features(ns, "vA");
  // txvlan shares the flags word with rxvlan: only rxvlan's bit changed.
  EXPECT_EQ(state["rx-vlan-offload"], "off");
  EXPECT_EQ(state["tx-vlan-offload"], "on");
  EXPECT_EQ(state["scatter-gather"], "on");
  EXPECT_EQ(state["tx-tcp-segmentation"], "off");
  EXPECT_EQ(countContaining(disabled, "vA's offload setting txvlan was off by default. Skip."), 1u);
  EXPECT_EQ(countContaining(disabled, "vA's offload setting sg cannot be changed. Skip."), 1u);
  // lro is both fixed and off in the file, and it is reported as fixed.
  EXPECT_EQ(countContaining(disabled, "vA's offload setting lro cannot be changed. Skip."), 1u);

  const std::vector<std::string> restored = logInside(ns, [] { OffloadConfig("vA").RestoreOffload(); });
  state = features(ns, "vA");
  // Without a defaults file the restore would have turned GRO on. Its "off" entry keeps it off.
  EXPECT_EQ(state["generic-receive-offload"], "off");
  EXPECT_EQ(state["rx-vlan-offload"], "on");
  EXPECT_EQ(state["tx-tcp-segmentation"], "on");
  EXPECT_EQ(state["generic-segmentation-offload"], "on");
  // The fixed entry makes the walk skip lro, so the failed write that veth gives without a
  // defaults file does not occur.
  EXPECT_EQ(countContaining(restored, "Failed to set lro"), 0u);
}

TEST_F(OffloadNetnsTest, TooLongNameNeverReachesTheInterfaceItsPrefixNames) {
  // "abcdefghijklmno" is the longest name the kernel takes; a walk for a
  // longer name must not switch it.
  ns.mustIp({"link", "add", "abcdefghijklmno", "type", "veth", "peer", "name", "vC"});
  const std::map<std::string, std::string> before = features(ns, "abcdefghijklmno");
  // One character over the limit: cut to 15, this name would be exactly that of the interface
  // created above.
  const std::vector<std::string> log = logInside(ns, [] { OffloadConfig("abcdefghijklmnoX").DisableOffload(); });
  EXPECT_EQ(features(ns, "abcdefghijklmno"), before);
  // One refusal per row: the read fails first and no write is tried, which would have logged the
  // name again.
  EXPECT_EQ(countContaining(log, "snprintf Failed from abcdefghijklmnoX, ret = 16"), 9u);
  EXPECT_EQ(countContaining(log, "Failed to get abcdefghijklmnoX offload val of "), 9u);
}

}  // namespace
