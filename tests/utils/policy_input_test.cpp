// The one definition of what a policy may hold: sids, action words,
// addresses and comment text.

#include "utils/policy_input.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace KIVO::IPS::PolicyInput;

// Both ends of the range are probed from either side: 0 is refused and 1 taken, 3999999 is taken
// and 4000000 refused.
TEST(PolicyInputTest, RawSidsEndBelowTheFirstCopySid) {
  const struct {
    int sid;
    bool raw;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {2017918, true}, {3999999, true}, {4000000, false},
               {4000001, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isRawSid(c.sid), c.raw) << c.sid;
  }
}

// Policy words are the signature words plus "unchange", while a class knows only "enabled" and
// "disabled", so "disabled" alone fits all three. A match covers the whole text and its case:
// "Drop", "drop " and "drop;" all fail.
TEST(PolicyInputTest, ActionsAreExactWordsOfTheirVocabulary) {
  const struct {
    const char* action;
    bool signature;
    bool policy;
    bool classAction;
  } cases[] = {
      {"alert", true, true, false},      {"drop", true, true, false},       {"disabled", true, true, true},
      {"unchange", false, true, false},  {"enabled", false, false, true},   {"", false, false, false},
      {"Drop", false, false, false},     {"drop ", false, false, false},    {"pass", false, false, false},
      {"reject", false, false, false},   {"drop;", false, false, false},    {"Enabled", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(isSignatureAction(c.action), c.signature);
    EXPECT_EQ(isPolicyAction(c.action), c.policy);
    EXPECT_EQ(isClassAction(c.action), c.classAction);
  }
}

TEST(PolicyInputTest, AddressesAreEmptyOrStrictDottedIpv4OtherThanZero) {
  const struct {
    const char* address;
    bool valid;
  } cases[] = {
      {"", true},           {"10.0.0.2", true},   {"255.255.255.255", true}, {"0.0.0.1", true},
      {"0.0.0.0", false},   {"256.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
      {" 1.2.3.4", false},  {"1.2.3.4\n", false}, {"01.2.3.4", false},       {"0.00.0.0", false},
      {"-1.2.3.4", false},  {"any", false},       {"$HOME_NET", false},      {"1.2.3.4/24", false},
      {"!1.2.3.4", false},  {"1.2.3.4'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPolicyAddress(c.address), c.valid) << c.address;
  }
}

// The limit counts characters: 199 letters and one two-byte character make 201 bytes and pass.
// Control characters are refused up to U+009F, and U+00A0 right after them passes. Quotes,
// backslashes and shell signs are allowed, so quoting is left to the code that uses the comment.
TEST(PolicyInputTest, CommentsArePrintableUtf8OfAtMostTheColumnsCharacters) {
  const std::string e = "\xc3\xa9";  // two bytes, one character
  const struct {
    // A std::string, since a plain C string would end at the zero byte inside one of the rows.
    std::string comment;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {std::string(199, 'a') + e, true},  // 201 bytes, 200 characters
      {std::string(200, 'a') + e, false},
      {"quote ' double \" backslash \\ rule ;) shell $(id) `id` | & > <", true},
      {"a\nb", false},
      {"a\rb", false},
      {"tab\there", false},
      {"escape \x1b[1m", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"next line \xc2\x85", false},  // U+0085
      {"last C1 \xc2\x9f", false},    // U+009F
      {"no-break space \xc2\xa0", true},
      {"\xff", false},
      {"latin-1 caf\xe9", false},
      {"cut \xc3", false},
      {"over-long \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {"beyond \xf4\x90\x80\x80", false},
      {"four bytes \xf0\x9f\x98\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPolicyComment(c.comment), c.valid) << c.comment;
  }
}

}  // namespace
