// Log lines: prefix and the bound on a message's length.

#include "utils/log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

using KIVO::IPS::Utils::kLogCutMarker;
using KIVO::IPS::Utils::kMaxLogMessageBytes;
using kivozeb::test::LogCapture;

// The message part of the one line `text` is logged as.
std::string logged(const std::string& text) {
  // The capture has to exist before the line is logged.
  LogCapture log;
  // Passing the text as an argument keeps a percent sign in it from being read as a format.
  KIVO_LOG_INFO("%s", text.c_str());
  EXPECT_EQ(log.lines().size(), 1u);
  // EXPECT_EQ does not stop the function, so this guard keeps front() off an empty list.
  if (log.lines().empty()) {
    return "";
  }
  const std::string& line = log.lines().front().text;
  const std::string prefix = "tests/utils/log_test:";
  EXPECT_EQ(line.find(prefix), 0u) << line.substr(0, 100);
  // The source line number follows the prefix, and the first space ends it; the message's own
  // spaces come later and are kept.
  const size_t space = line.find(' ');
  return space == std::string::npos ? "" : line.substr(space + 1);
}

TEST(LogTest, LongMessagesAreCutWithAVisibleMarker) {
  const std::string marker = kLogCutMarker;
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The marker comes on top of the bound. With one byte left, the three-byte character is dropped
  // and bound - 1 bytes stay; with three left, it fits exactly and only "tail" goes.
  const struct {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"short", "Set policy for []", "Set policy for []"},
      {"exactly the bound", std::string(kMaxLogMessageBytes, 'a'), std::string(kMaxLogMessageBytes, 'a')},
      {"one byte over", std::string(kMaxLogMessageBytes + 1, 'a'), std::string(kMaxLogMessageBytes, 'a') + marker},
      {"ten megabytes", std::string(10u << 20, 'b'), std::string(kMaxLogMessageBytes, 'b') + marker},
      // A character the cut would split is left out whole.
      {"character across the bound", std::string(kMaxLogMessageBytes - 1, 'c') + euro + "tail",
       std::string(kMaxLogMessageBytes - 1, 'c') + marker},
      {"character ending at the bound", std::string(kMaxLogMessageBytes - 3, 'd') + euro + "tail",
       std::string(kMaxLogMessageBytes - 3, 'd') + euro + marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logged(c.message), c.expected);
  }
}

TEST(LogTest, FormatsArgumentsIntoOneLine) {
  LogCapture log;
  KIVO_LOG_ERR("Failed to open [%s] file (%d)", "/x/y", 7);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
  // The logging call must stay exactly three lines above this one, or the expected line number no
  // longer matches.
  EXPECT_EQ(log.lines()[0].text, "tests/utils/log_test:" + std::to_string(__LINE__ - 3) + " Failed to open [/x/y] file (7)");
}

}  // namespace
