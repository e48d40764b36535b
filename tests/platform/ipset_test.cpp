/*
 * Checks the Ipset wrapper on two levels. The script tests put a shell script in place of the
 * ipset program, so the exact restore text and the program runs can be compared without touching
 * the kernel. The last test uses the real ipset and iptables inside a network namespace and is
 * skipped where none can be set up. Sets go in as a name with members; create answers with the
 * names that failed, so an empty list means success, while update, remove and swap answer with a
 * bool.
 */
#include "platform/ipset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"

namespace {

using kivo::ipset::Ipset;
using kivozeb::test::NetNamespace;
namespace testing_api = kivo::platform::testing;

// Fills in just the name and members; the kind of set is passed to create separately.
Ipset::IpsetData macSet(const std::string& name, const std::vector<std::string>& members) {
  Ipset::IpsetData data;
  data.name = name;
  data.members = members;
  return data;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying it, so the name must outlive the object; a string
  // literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      // The old value is copied before setenv runs, because setenv may invalidate the pointer that
      // getenv returned.
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      // A variable that was not set before is removed again, not left behind as an empty one.
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The ipset program replaced by a script of the scratch root that keeps
// every restore script it is given.
class IpsetScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
    // The script appends, so the text of several runs piles up in one file. It exits with
    // IPSET_EXIT, or with 0 when that is unset, which lets a test make the program fail.
    root.installProgram("/usr/sbin/ipset", "if [ \"$1\" = -file ]; then cat \"$2\" >> '" + root.path("/scripts") +
                                               "'; fi\nexit ${IPSET_EXIT:-0}");
  }
  void TearDown() override { testing_api::resetFailures(); }

  kivozeb::test::ScratchRoot root;
};

TEST_F(IpsetScriptTest, CreateAndUpdateWriteOneRestoreScriptEach) {
  Ipset ipset;
  EXPECT_TRUE(ipset.create({macSet("ZEBset", {"aa:bb:cc:00:11:22", "AA:BB:CC:00:11:33"})}, Ipset::NameType::HashMac)
                  .empty());
  EXPECT_EQ(root.readFile("/scripts"),
            "create ZEBset hash:mac\nadd ZEBset aa:bb:cc:00:11:22\nadd ZEBset AA:BB:CC:00:11:33\n");
  // Without this, the text from update would land behind the text from create and the next
  // comparison would fail.
  std::remove(root.path("/scripts").c_str());

  // The new members go into a -tmp set that is then swapped with the live one, so ZEBset never
  // stands half filled. After the swap the -tmp name holds the old members, and those are
  // destroyed.
  EXPECT_TRUE(ipset.update({macSet("ZEBset", {"aa:bb:cc:00:11:44"})}));
  EXPECT_EQ(root.readFile("/scripts"),
            "create ZEBset-tmp hash:mac\nadd ZEBset-tmp aa:bb:cc:00:11:44\n"
            "swap ZEBset-tmp ZEBset\ndestroy ZEBset-tmp\n");

  EXPECT_TRUE(ipset.swap("ZEBset", "ZEBset-next"));
  // A swap is passed as plain program arguments, not as a restore script.
  EXPECT_EQ(root.programRuns().back(), "/usr/sbin/ipset\tswap\tZEBset\tZEBset-next");
  EXPECT_EQ(testing_api::recordedCalls("Ipset::swap").at(0).args, (std::vector<std::string>{"ZEBset", "ZEBset-next"}));

  const auto created = testing_api::recordedCalls("Ipset::create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args, (std::vector<std::string>{"2", "ZEBset", "aa:bb:cc:00:11:22", "AA:BB:CC:00:11:33"}));
  EXPECT_EQ(testing_api::recordedCalls("Ipset::update").size(), 1u);
  // The program's own runs are not system-library calls.
  EXPECT_TRUE(testing_api::recordedCalls("KLIBCExecl").empty());
  EXPECT_TRUE(testing_api::recordedCalls("KLIBCExec").empty());
}

TEST_F(IpsetScriptTest, MembersAndNamesThatAreNotMacsOrSetNamesRunNothing) {
  Ipset ipset;
  // In a restore script a line break starts a new command, so the first member would add a "flush"
  // line. The others are an IPv4 address, a MAC of five pairs, a name with a space and an empty
  // name.
  const std::vector<Ipset::IpsetData> bad{
      macSet("ZEBset", {"aa:bb:cc:00:11:22\nflush"}),
      macSet("ZEBset", {"192.168.1.2"}),
      macSet("ZEBset", {"aa:bb:cc:00:11"}),
      macSet("ZEB set", {}),
      macSet("", {}),
  };
  for (const Ipset::IpsetData& data : bad) {
    SCOPED_TRACE(data.name + (data.members.empty() ? "" : " " + data.members[0]));
    // The refused set is reported by its name, even when that name is empty.
    EXPECT_EQ(ipset.create({data}, Ipset::NameType::HashMac), std::vector<std::string>{data.name});
    EXPECT_FALSE(ipset.update({data}));
  }
  EXPECT_FALSE(ipset.remove({"ZEB set"}));
  EXPECT_FALSE(ipset.swap("ZEB set", "ZEBset"));
  EXPECT_FALSE(ipset.swap("ZEBset", ""));
  // The refusals come before the program is started, so not a single run was logged.
  EXPECT_TRUE(root.programRuns().empty());
}

TEST_F(IpsetScriptTest, FailuresAreReported) {
  Ipset ipset;
  {
    // The failing exit status holds to the end of this block; after it the program succeeds again.
    ScopedEnv failing("IPSET_EXIT", "1");
    EXPECT_EQ(ipset.create({macSet("ZEBset", {})}, Ipset::NameType::HashMac), std::vector<std::string>{"ZEBset"});
    EXPECT_FALSE(ipset.update({macSet("ZEBset", {})}));
    EXPECT_FALSE(ipset.remove({"ZEBset"}));
    EXPECT_FALSE(ipset.swap("ZEBset", "ZEBset-next"));
    EXPECT_EQ(ipset.isExist({"ZEBset"}), std::vector<bool>{false});
  }
  for (const char* call : {"Ipset::create", "Ipset::update", "Ipset::remove", "Ipset::swap", "Ipset::isExist"}) {
    testing_api::failCall(call);
  }
  // The count is taken before the forced failures so that the later comparison proves they return
  // without starting the program.
  const size_t runs = root.programRuns().size();
  EXPECT_EQ(ipset.create({macSet("ZEBset", {})}, Ipset::NameType::HashMac), std::vector<std::string>{"ZEBset"});
  EXPECT_FALSE(ipset.update({macSet("ZEBset", {})}));
  EXPECT_FALSE(ipset.remove({"ZEBset"}));
  EXPECT_FALSE(ipset.swap("ZEBset", "ZEBset-next"));
  EXPECT_EQ(ipset.isExist({"ZEBset"}), std::vector<bool>{false});
  EXPECT_EQ(root.programRuns().size(), runs);
  // Without forced failures the same calls succeed.
  EXPECT_TRUE(ipset.create({macSet("ZEBset", {})}, Ipset::NameType::HashMac).empty());
  // The script keeps no sets, so this true comes from its exit status of 0.
  EXPECT_EQ(ipset.isExist({"ZEBset"}), std::vector<bool>{true});
}

TEST(IpsetNetnsTest, SetsInTheKernel) {
  NetNamespace ns;
  if (!ns.usable()) {
    GTEST_SKIP() << ns.whyUnusable();
  }
  std::string output;
  const std::vector<std::string> members{"aa:bb:cc:00:11:22", "aa:bb:cc:00:11:33"};

  // hash:mac where the kernel has it; else refused and reported.
  const std::string macResult = ns.runInside([&] {
    Ipset ipset;
    const bool created = ipset.create({macSet("MACset", members)}, Ipset::NameType::HashMac).empty();
    return std::string(created ? "created" : "refused");
  });
  // What create reported must match what the ipset program finds in the namespace, whether or not
  // the kernel has the type.
  ASSERT_EQ(ns.exec({"ipset", "list", "-t", "MACset"}, &output) == 0 ? "created" : "refused", macResult) << output;
  if (macResult == "created") {
    ASSERT_EQ(ns.exec({"ipset", "list", "MACset"}, &output), 0);
    // The member was given in lower case, but ipset lists MAC addresses in upper case.
    EXPECT_NE(output.find("AA:BB:CC:00:11:33"), std::string::npos) << output;
  }

  // With the switch, the set is an IPv4 set under its name: firewall rules
  // naming it load, and it can be updated in place and removed.
  const std::string steps = ns.runInside([&] {
    setenv("KIVO_IPSET_MAC_SET_TYPE", "hash:ip", 1);
    Ipset ipset;
    std::string out;
    out += ipset.isExist({"ZEBset"})[0] ? "exists " : "absent ";
    out += ipset.create({macSet("ZEBset", members)}, Ipset::NameType::HashMac).empty() ? "created " : "create-failed ";
    out += ipset.isExist({"ZEBset"})[0] ? "exists " : "absent ";
    // The set already exists, so a second create must fail and the expected word is "kept".
    out += ipset.create({macSet("ZEBset", members)}, Ipset::NameType::HashMac).empty() ? "recreated " : "kept ";
    out += ipset.update({macSet("ZEBset", {members[0]})}) ? "updated " : "update-failed ";
    // Swapping needs both sets to exist, so an empty partner is made first. The swap with
    // ZEBabsent shows the failing case.
    ipset.create({macSet("ZEBnext", {})}, Ipset::NameType::HashMac);
    out += ipset.swap("ZEBset", "ZEBnext") ? "swapped " : "swap-failed ";
    out += ipset.swap("ZEBset", "ZEBabsent") ? "swapped" : "swap-failed";
    ipset.remove({"ZEBnext"});
    return out;
  });
  EXPECT_EQ(steps, "absent created exists kept updated swapped swap-failed");
  ASSERT_EQ(ns.exec({"ipset", "list", "ZEBset"}, &output), 0);
  EXPECT_NE(output.find("Type: hash:ip"), std::string::npos) << output;
  ASSERT_EQ(ns.exec({"ipset", "list", "-n"}, &output), 0);
  // The update above must not leave its temporary set behind.
  EXPECT_EQ(output.find("ZEBset-tmp"), std::string::npos) << output;

  // The rule holds a reference to the set, and the kernel will not destroy a set in use.
  ASSERT_EQ(ns.exec({"iptables", "-I", "FORWARD", "-m", "set", "--match-set", "ZEBset", "src", "-j", "RETURN"}, &output), 0)
      << output;
  // Run twice, before and after the rule is flushed, so the rule is the one thing that changes
  // between the two answers.
  const auto removeInside = [&] {
    return ns.runInside([] { return std::string(Ipset().remove({"ZEBset"}) ? "removed" : "kept"); });
  };
  EXPECT_EQ(removeInside(), "kept");  // still used by a rule
  ASSERT_EQ(ns.exec({"iptables", "-F", "FORWARD"}, &output), 0);
  EXPECT_EQ(removeInside(), "removed");
  // Listing the set must now fail, which confirms that it is really gone and not just reported as
  // removed.
  EXPECT_NE(ns.exec({"ipset", "list", "-t", "ZEBset"}, &output), 0);
}

}  // namespace
