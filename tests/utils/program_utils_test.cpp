// Running a fixed-path program and reading what it prints: exit statuses,
// output limits, and the words and first line of an output.

#include "utils/program_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_root.h"

namespace {

using namespace KIVO::IPS::Utils;

TEST(ProgramUtilsTest, OutputAndStatusOfAProgramInTheRoot) {
  kivozeb::test::ScratchRoot root;
  root.installProgram("/usr/sbin/tool", "printf 'first %s\\n' \"$1\"; printf 'x%.0s' $(seq 5000); exit \"$2\"");
  std::string output;
  EXPECT_EQ(readSystemProgramOutput("/usr/sbin/tool", {"a b", "0"}, output), 0);
  EXPECT_EQ(output.substr(0, 10), "first a b\n");
  EXPECT_EQ(output.size(), 10u + 5000u);
  EXPECT_EQ(readSystemProgramOutput("/usr/sbin/tool", {"z", "3"}, output, 4), 3);
  EXPECT_EQ(output, "firs");
  EXPECT_LT(readSystemProgramOutput("/usr/sbin/missing", {}, output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(root.programRuns().front(), "/usr/sbin/tool\ta b\t0");
}

TEST(ProgramUtilsTest, WordsAndFirstLineIgnoreEveryKindOfWhiteSpace) {
  const struct {
    std::string output;
    std::vector<std::string> words;
    std::string firstLine;
  } cases[] = {
      {"", {}, ""},
      {" \t\n", {}, ""},
      {"a b\n", {"a", "b"}, "a b"},
      {"  host.example  other\r\n\nthird", {"host.example", "other", "third"}, "host.example  other"},
      {"\nsecond", {"second"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputWords(c.output), c.words) << c.output;
    EXPECT_EQ(outputFirstLine(c.output), c.firstLine) << c.output;
  }
}

}  // namespace
