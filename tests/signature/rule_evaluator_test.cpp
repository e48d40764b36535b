// The address model that the filter precedence tests rely on: a fault here
// would let wrong rule files pass, so its reading of the forms the engine
// generates is pinned.

#include "tests/signature/rule_evaluator.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace kivozeb::test {
namespace {

// Holds AddressEvaluator and firingLines to fixed answers from three sides: a table that asks each
// expression about one address, a list of texts that must be refused, and four rule lines of which
// two fire. The tests work in memory on the header's inline functions. Each builds its own
// evaluator, so they share no state and can run in any order.
TEST(AddressEvaluatorTest, ReadsTheAddressFormsOfRuleHeaders) {
  const AddressEvaluator evaluator({{"HOME_NET", "[192.168.0.0/16,10.1.0.0/24]"}, {"EXTERNAL_NET", "!$HOME_NET"}});
  const struct {
    const char* expression;
    const char* address;
    bool expected;
  } cases[] = {
      {"any", "8.8.8.8", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.10", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"$HOME_NET", "192.168.4.4", true},
      {"$HOME_NET", "10.1.0.200", true},
      {"$HOME_NET", "10.1.1.1", false},
      {"$EXTERNAL_NET", "192.168.4.4", false},
      {"$EXTERNAL_NET", "8.8.8.8", true},
      {"!$EXTERNAL_NET", "192.168.4.4", true},
      {"[$HOME_NET,![192.168.1.10,192.168.1.2]]", "192.168.1.2", false},
      {"[$HOME_NET,![192.168.1.10,192.168.1.2]]", "192.168.1.1", true},
      {"[$EXTERNAL_NET,![10.0.0.10]]", "10.0.0.10", false},
      {"[$EXTERNAL_NET,![10.0.0.10]]", "10.0.0.11", true},
      {"[$EXTERNAL_NET,![10.0.0.10]]", "192.168.0.1", false},
      {"[any,![1.2.3.4]]", "1.2.3.5", true},
      {"[any,![1.2.3.4]]", "1.2.3.4", false},
      {"[!1.2.3.4]", "9.9.9.9", true},
      {"[!1.2.3.4]", "1.2.3.4", false},
      {"![1.2.3.4,5.6.7.8]", "5.6.7.8", false},
      {"[1.0.0.0/8, 2.0.0.0/8]", "2.3.4.5", true},
      {"[1.0.0.0/8,![1.2.0.0/16,![1.2.3.4]]]", "1.2.3.4", true},
      {"[1.0.0.0/8,![1.2.0.0/16,![1.2.3.4]]]", "1.2.3.5", false},
      // A filtered address bounded by a side given by variables, as the
      // generated copies write it.
      {"[8.8.8.8,!$HOME_NET]", "8.8.8.8", true},
      {"[192.168.1.50,!$HOME_NET]", "192.168.1.50", false},
      {"[192.168.1.50,![any,!$HOME_NET]]", "192.168.1.50", true},
      {"[192.168.1.50,![any,!$HOME_NET]]", "192.168.1.51", false},
      {"[8.8.8.8,![any,!$HOME_NET]]", "8.8.8.8", false},
      {"[[82.163.143.135,82.163.142.137],![82.163.142.137]]", "82.163.143.135", true},
      {"[[82.163.143.135,82.163.142.137],![82.163.142.137]]", "82.163.142.137", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(evaluator.contains(test.expression, ipv4Number(test.address)), test.expected)
        << test.expression << " " << test.address;
  }
}

TEST(AddressEvaluatorTest, RefusesWhatItCannotRead) {
  const AddressEvaluator evaluator(std::map<std::string, std::string>{{"HOME_NET", "192.168.0.0/16"}});
  for (const char* expression : {"", "[1.2.3.4", "1.2.3.4]", "$UNKNOWN", "1.2.3", "1.2.3.256", "1.2.3.4/33",
                                 "1.2.3.4/", "[1.2.3.4,]", "home"}) {
    EXPECT_THROW(evaluator.contains(expression, ipv4Number("1.2.3.4")), std::invalid_argument) << expression;
  }
}

TEST(AddressEvaluatorTest, OnlyActiveLinesWithBothAddressesFire) {
  const AddressEvaluator evaluator(std::map<std::string, std::string>{});
  // Sets the three fields that firingLines reads, plus a sid by which the expectations recognise
  // the line.
  auto line = [](int state, const char* src, const char* dst, const char* sid) {
    KIVO::IPS::_rule_info rule;
    rule.state = state;
    rule.ip_src = src;
    rule.ip_dst = dst;
    rule.sid = sid;
    return rule;
  };
  const std::vector<KIVO::IPS::_rule_info> lines = {
      line(1, "1.1.1.1", "2.2.2.2", "1"), line(2, "1.1.1.1", "2.2.2.2", "2"), line(1, "1.1.1.1", "3.3.3.3", "3"),
      line(1, "any", "[2.2.2.0/24,!2.2.2.9]", "4")};
  const auto firing = firingLines(lines, evaluator, ipv4Number("1.1.1.1"), ipv4Number("2.2.2.2"));
  // Must stop the test on a wrong size, since the next lines index the vector. Sid 2 drops out by
  // its state and sid 3 by its destination; the other two keep their input order.
  ASSERT_EQ(firing.size(), 2u);
  EXPECT_EQ(firing[0].sid, "1");
  EXPECT_EQ(firing[1].sid, "4");
  EXPECT_TRUE(firingLines(lines, evaluator, ipv4Number("1.1.1.1"), ipv4Number("2.2.2.9")).empty());
}

}  // namespace
}  // namespace kivozeb::test
