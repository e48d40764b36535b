// How the policy engine reads a rule's address groups: which groups hold
// nothing (the engine refuses them) and how a filtered address is bounded
// by a rule side.

#include "signature/address_space.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using KIVO::IPS::Signature::AddressSpace;

// Keys are lower case and carry no dollar sign, while the expressions write $HOME_NET in capitals,
// so the lookup must ignore case. sql_servers reaches its addresses through home_net, and
// external_net is the complement of home_net; $UNKNOWN has no entry.
const AddressSpace kSpace(std::map<std::string, std::string>{{"home_net", "[192.168.0.0/16,10.0.0.0/8]"},
                                                             {"external_net", "!$HOME_NET"},
                                                             {"sql_servers", "$HOME_NET"},
                                                             {"everything", "any"}});

TEST(AddressSpaceTest, TellsGroupsWithNothingLeft) {
  const struct {
    const char* expression;
    bool nothing;
  } cases[] = {
      {"[[162.243.103.246],![162.243.103.246]]", true},
      {"[202.114.4.119,![202.114.4.119]]", true},
      {"[224.0.0.2,![224.0.0.2]]", true},
      {"[82.163.143.135,82.163.142.137]", false},
      {"[[82.163.143.135,82.163.142.137],![82.163.142.137,82.163.143.135]]", true},
      {"[192.168.1.50,!$HOME_NET]", true},
      {"[8.8.8.8,!$HOME_NET]", false},
      {"[10.1.2.3,![any,!$SQL_SERVERS]]", false},
      {"[8.8.8.8,![any,!$SQL_SERVERS]]", true},
      {"[10.0.0.0/8,!10.0.0.0/9,!10.128.0.0/9]", true},
      {"[10.0.0.0/8,!10.0.0.0/9,!10.128.0.0/10]", false},
      {"[10.0.0.1-10.0.0.3,!10.0.0.1,!10.0.0.2,!10.0.0.3]", true},
      // The external network keeps every IPv6 address, as the engine reads it.
      {"[$EXTERNAL_NET,![0.0.0.0/0]]", false},
      {"[$HOME_NET,![0.0.0.0/0]]", true},
      {"[$EVERYTHING,![1.2.3.4]]", false},
      // What it cannot read is never taken for nothing.
      {"[$UNKNOWN,!1.2.3.4]", false},
      {"[fe80::1,!fe80::1]", false},
      {"[1.2.3.4", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(kSpace.matchesNothing(test.expression), test.nothing) << test.expression;
  }
}

TEST(AddressSpaceTest, BoundsAFilteredAddressByTheRuleSide) {
  // When the side rules the address out, the returned text is the address unchanged, so a caller
  // must read the empty flag to tell.
  const struct {
    const char* address;
    const char* side;
    const char* text;
    bool empty;
  } cases[] = {
      {"198.51.100.10", "any", "198.51.100.10", false},
      {"82.163.143.135", "[82.163.143.135,82.163.142.137]", "82.163.143.135", false},
      {"198.51.100.10", "[82.163.143.135,82.163.142.137]", "198.51.100.10", true},
      {"224.0.0.2", "224.0.0.2", "224.0.0.2", false},
      {"10.77.0.10", "224.0.0.2", "10.77.0.10", true},
      {"10.20.1.1", "[10.20.0.0/16,!10.20.5.5]", "10.20.1.1", false},
      {"10.20.5.5", "[10.20.0.0/16,!10.20.5.5]", "10.20.5.5", true},
      // Variables: the address minus the side's complement, so the copy
      // follows later changes of the variables.
      {"8.8.8.8", "$EXTERNAL_NET", "[8.8.8.8,!$HOME_NET]", false},
      {"192.168.1.50", "$EXTERNAL_NET", "192.168.1.50", true},
      {"8.8.8.8", "!$HOME_NET", "[8.8.8.8,!$HOME_NET]", false},
      {"192.168.1.50", "$HOME_NET", "[192.168.1.50,![any,!$HOME_NET]]", false},
      {"198.51.100.10", "$SQL_SERVERS", "198.51.100.10", true},
      {"1.2.3.4", "$EVERYTHING", "1.2.3.4", false},
      {"1.2.3.4", "$UNKNOWN", "[1.2.3.4,![any,!$UNKNOWN]]", false},
  };
  for (const auto& test : cases) {
    // Starts as the opposite of the expected flag, so within has to set it in both outcomes.
    bool empty = !test.empty;
    EXPECT_EQ(kSpace.within(test.address, test.side, empty), test.text) << test.address << " in " << test.side;
    EXPECT_EQ(empty, test.empty) << test.address << " in " << test.side;
  }
}

TEST(AddressSpaceTest, TellsDisjointGroups) {
  EXPECT_TRUE(kSpace.disjoint("10.77.0.10", "[82.163.143.135,82.163.142.137]"));
  EXPECT_TRUE(kSpace.disjoint("192.168.1.60", "$EXTERNAL_NET"));
  EXPECT_FALSE(kSpace.disjoint("[8.8.8.8,!$HOME_NET]", "$EXTERNAL_NET"));
  // Groups count as disjoint only when that can be shown; an unknown variable leaves it open.
  EXPECT_FALSE(kSpace.disjoint("$UNKNOWN", "1.2.3.4"));
}

}  // namespace
