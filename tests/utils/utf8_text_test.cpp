// The UTF-8 text check: well-formed sequences pass, every kind of malformed
// one and a NUL fail, also when a character is split between two pieces.

#include "utils/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KIVO::IPS::Utils::isUtf8Text;
using KIVO::IPS::Utils::Utf8TextChecker;

// Rows sit on the edges of the encoding: F4 8F BF BF is U+10FFFF, the last code point, and F4 90
// 80 80 is the next value up. The NUL row passes its length, as the text would otherwise end at
// the NUL.
TEST(Utf8TextTest, AcceptsWellFormedTextOnly) {
  const struct {
    std::string text;
    bool sound;
  } cases[] = {
      {"", true},
      {"alert tcp any any -> any any (msg:\"plain\";)", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf", true},
      {std::string("nul\0inside", 10), false},
      {"latin-1 caf\xe9", false},
      {"lone continuation \x80", false},
      {"overlong slash \xc0\xaf", false},
      {"overlong three \xe0\x80\xaf", false},
      {"overlong four \xf0\x80\x80\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {"above U+10FFFF \xf4\x90\x80\x80", false},
      {"lead F5 \xf5\x80\x80\x80", false},
      {"cut at the end \xe2\x82", false},
      {"cut by ASCII \xe2\x82x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUtf8Text(c.text), c.sound) << c.text;
  }
}

TEST(Utf8TextTest, CharacterSplitBetweenPiecesIsCheckedAcrossThem) {
  Utf8TextChecker whole;
  EXPECT_TRUE(whole.feed("ab\xe2", 3));
  // E2 opens a three-byte character, so the piece is accepted but the text is not complete until
  // 82 and AC arrive.
  EXPECT_FALSE(whole.complete());
  EXPECT_TRUE(whole.feed("\x82", 1));
  EXPECT_TRUE(whole.feed("\xac\n", 2));
  EXPECT_TRUE(whole.complete());

  Utf8TextChecker broken;
  EXPECT_TRUE(broken.feed("abc\xe2", 4));
  EXPECT_FALSE(broken.feed("x", 1));
  // The offset counts from the start of all pieces and names the byte that broke the character,
  // not its lead byte at 3.
  EXPECT_EQ(broken.badOffset(), 4u);
  // A failure is final, even for good text.
  EXPECT_FALSE(broken.feed("plain", 5));
  EXPECT_FALSE(broken.complete());
}

}  // namespace
