/*
 * Checks the text helpers: formatting, trimming, splitting and joining, replacing, reading
 * booleans, Base64 and escaping for SQL. Nearly every test walks a table of inputs and expected
 * results and prints the input in brackets on a mismatch, which makes blanks at its ends visible.
 * The helpers are called without any set-up, apart from the one test that changes the process
 * locale and puts it back.
 */
#include "utils/string_utils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"

namespace {

using KIVO::IPS::IPSParamException;
using KIVO::IPS::Utils::encode64;
using KIVO::IPS::Utils::isEncodeNeed;
using KIVO::IPS::Utils::StringUtils;
using KIVO::IPS::Utils::toContainer;
using KIVO::IPS::Utils::toString;
using kivozeb::test::LogCapture;
using StringSet = std::set<std::string>;
using Pieces = std::vector<std::string>;

TEST(StringUtilsTest, FormatReturnsWholeTextAroundBufferSizes) {
  // The first buffer holds 1024 bytes: 1023 characters fit, 1024 do not, and
  // longer texts need several doublings.
  for (const size_t length : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 2047u, 2048u, 5000u, 9000u}) {
    const std::string text(length, 'x');
    // 2047 and 2048 straddle the second buffer as 1023 and 1024 do the first, and 9000 needs four
    // doublings, from 1024 to 16384.
    EXPECT_EQ(StringUtils::format("%s", text.c_str()), text) << "length " << length;
  }
}

TEST(StringUtilsTest, FormatFillsEveryArgument) {
  const std::string tail(1500, 'z');
  EXPECT_EQ(StringUtils::format("%d-%s-%ld-%s", 42, "ab", -7L, tail.c_str()), "42-ab--7-" + tail);
  EXPECT_EQ(StringUtils::format("no arguments"), "no arguments");
}

TEST(StringUtilsTest, FormatThrowsWhenFormattingFails) {
  // A wide character that the C locale cannot convert makes vsnprintf fail.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // The locale belongs to the whole process, so later tests would inherit this one. The earlier
  // name was copied into a string because the text setlocale returns may be overwritten by the
  // next call.
  std::setlocale(LC_ALL, "C");
  const wchar_t euro[] = {0x20AC, 0};
  try {
    (void)StringUtils::format("%ls", euro);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to vsnprintf");
  }
  std::setlocale(LC_ALL, previous.c_str());
}

// Only blanks are cut, and cutting stops at the first other character: in " \tabc\n " the tab and
// the line end stay.
TEST(StringUtilsTest, TrimRemovesSpacesOnly) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"    ", ""},
      {"  a b  ", "a b"},
      {"abc", "abc"},
      {"\tabc\t", "\tabc\t"},
      {" \tabc\n ", "\tabc\n"},
      {"x ", "x"},
      {" x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::trim(c.text), c.expected) << "[" << c.text << "]";
  }
}

// A separator ends a piece instead of starting a new one, as with std::getline. So "a,,b," gives
// "a", "" and "b" with nothing after the last comma, "," gives one empty piece, and an empty text
// gives none.
TEST(StringUtilsTest, SplitReadsPiecesLikeALineReader) {
  const struct {
    std::string text;
    char separator;
    Pieces expected;
  } cases[] = {
      {"", ',', {}},
      {"a", ',', {"a"}},
      {"a,,b,", ',', {"a", "", "b"}},
      {",a", ',', {"", "a"}},
      {",", ',', {""}},
      {"a,b,c", ',', {"a", "b", "c"}},
      {"a b", ',', {"a b"}},
      {"Asia/Taipei/", '/', {"Asia", "Taipei"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::split(c.text, c.separator), c.expected) << "[" << c.text << "]";
  }
}

// The search goes on behind the inserted text, so replacing "a" by "aa" ends, with "banana"
// becoming "baanaanaa". Matches are taken from the left without overlap: "aaa" with "aa" to "b" is
// "ba". An empty search text leaves the input as it is.
TEST(StringUtilsTest, ReplaceNeverSearchesReplacedText) {
  const struct {
    std::string text;
    std::string from;
    std::string to;
    std::string expected;
  } cases[] = {
      {"it's Bob's", "'", "\\'", "it\\'s Bob\\'s"},
      {"banana", "a", "aa", "baanaanaa"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "abc", "", ""},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},
      {"a.b.c", ".", "::", "a::b::c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::replace(c.text, c.from, c.to), c.expected) << "[" << c.text << "] " << c.from;
  }
}

TEST(StringUtilsTest, ToBoolAcceptsExactWordsOnly) {
  const struct {
    std::string text;
    bool expected;
  } accepted[] = {{"true", true}, {"yes", true}, {"false", false}, {"no", false}};
  for (const auto& c : accepted) {
    EXPECT_EQ(StringUtils::toBool(c.text), c.expected) << c.text;
  }
  // Near misses in case, blanks or spelling throw instead of counting as false, and the log names
  // the text that was refused.
  for (const std::string text : {"Yes", "TRUE", "", " yes", "yes ", "1", "0", "y"}) {
    LogCapture log;
    try {
      (void)StringUtils::toBool(text);
      ADD_FAILURE() << "no exception for [" << text << "]";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), "Invalid value to cast to bool");
    }
    EXPECT_TRUE(log.contains("Failed to cast [" + text + "] to bool")) << text;
  }
}

TEST(StringUtilsTest, BoolToString) {
  EXPECT_EQ(StringUtils::toString(true), "true");
  EXPECT_EQ(StringUtils::toString(false), "false");
}

// The way back is not the original text: "b,a,b,c" returns as "a,b,c". In "a,,b," the empty piece
// comes from the double comma, sorts first, and so puts a comma at the front of the joined text.
TEST(StringUtilsTest, SetRoundTripSortsAndCollapses) {
  const struct {
    std::string text;
    StringSet expected;
    std::string joined;
  } cases[] = {
      {"", {}, ""},
      {"b,a,b,c", {"a", "b", "c"}, "a,b,c"},
      {"x", {"x"}, "x"},
      {"a,,b,", {"", "a", "b"}, ",a,b"},
  };
  for (const auto& c : cases) {
    const StringSet pieces = toContainer<StringSet>(c.text, ',');
    EXPECT_EQ(pieces, c.expected) << "[" << c.text << "]";
    EXPECT_EQ(toString(pieces, ','), c.joined) << "[" << c.text << "]";
  }
  EXPECT_EQ(toString(StringSet{"2.2.2.2", "1.1.1.1"}, ' '), "1.1.1.1 2.2.2.2");
}

// The rows with high bytes produce "/" and "+", the two signs in which the standard alphabet
// differs from the URL one. The row with a single zero byte shows that the length comes from the
// string and not from a terminator.
TEST(StringUtilsTest, Encode64IsStandardBase64) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
      {"alert tcp any any -> any any (msg:\"x\";)", "YWxlcnQgdGNwIGFueSBhbnkgLT4gYW55IGFueSAobXNnOiJ4Ijsp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode64(c.text), c.expected) << "[" << c.text << "]";
  }
  // No line breaks however long the text.
  EXPECT_EQ(encode64(std::string(300, 'a')).find('\n'), std::string::npos);
  // 300 bytes are 100 groups of three, each written as four characters, so there is no padding.
  EXPECT_EQ(encode64(std::string(300, 'a')).size(), 400u);
}

// Either of two markers, found anywhere in the text, is enough. The closing slash belongs to the
// first one, and the second needs exactly one blank between its words.
TEST(StringUtilsTest, IsEncodeNeedFindsMarkersInAnyCase) {
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"Index Of /CGI-BIN/ listing", true},
      {"index of /cgi-bin/", true},
      {"ET WEB_SERVER Command Completed in body", true},
      {"COMMAND COMPLETED", true},
      {"completed", false},
      {"command  completed", false},
      {"index of /cgi-bin", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEncodeNeed(c.text), c.expected) << "[" << c.text << "]";
  }
}

// Backslashes have to be doubled first. In the other order the backslash just put before a quote
// would be doubled too, and the quote would end the literal after all.
TEST(StringUtilsTest, EscapeSqlLiteralDoublesBackslashesBeforeQuotes) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      // A backslash before a quote must not swallow the escape of the quote.
      {"a\\'b", "a\\\\\\'b"},
      {"end\\", "end\\\\"},
      {"''", "\\'\\'"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::escapeSqlLiteral(c.text), c.expected) << "[" << c.text << "]";
  }
}

// Two layers are applied. The first puts a backslash before a wildcard or a backslash, and the
// second escapes the result as a literal: 50% becomes 50\% and then 50\\%. A single backslash
// therefore ends as four, while a quote, which means nothing to LIKE, gets only the second layer.
TEST(StringUtilsTest, EscapeSqlLikeEscapesWildcardsThenLiteral) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"50%", "50\\\\%"},
      {"a_b", "a\\\\_b"},
      {"a\\b", "a\\\\\\\\b"},
      {"it's", "it\\'s"},
      {"%'_", "\\\\%\\'\\\\_"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::escapeSqlLike(c.text), c.expected) << "[" << c.text << "]";
  }
}

}  // namespace
