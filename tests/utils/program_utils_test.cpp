// Running a fixed-path program and reading what it prints: exit statuses,
// output limits, and the words and first line of an output.

#include "utils/program_utils.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_root.h"

namespace {

using namespace KIVO::IPS::Utils;

// Standard output is the result; standard error, a complaint however long,
// goes into the log and never onto the terminal, while the output is read.
TEST(ProgramUtilsTest, OutputAndStatusOfAProgramInTheRoot) {
  kivozeb::test::ScratchRoot root;
  root.installProgram("/usr/sbin/tool",
                      "printf 'first %s\\n' \"$1\"; seq 1 20000 | sed 's/^/complaint /' >&2; "
                      "printf 'x%.0s' $(seq 5000); exit \"$2\"");
  kivozeb::test::LogCapture log;
  std::string output;
  std::string err;
  {
    kivozeb::test::OutputCapture stderrText(STDERR_FILENO);
    EXPECT_EQ(readSystemProgramOutput("/usr/sbin/tool", {"a b", "0"}, output), 0);
    err = stderrText.text();
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(output.substr(0, 10), "first a b\n");
  EXPECT_EQ(output.size(), 10u + 5000u);
  EXPECT_TRUE(log.contains(" tool: complaint 1"));
  EXPECT_TRUE(log.contains(" tool: complaint 20000"));
  EXPECT_EQ(readSystemProgramOutput("/usr/sbin/tool", {"z", "3"}, output, 4), 3);
  EXPECT_EQ(output, "firs");
  EXPECT_LT(readSystemProgramOutput("/usr/sbin/missing", {}, output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(root.programRuns().front(), "/usr/sbin/tool\ta b\t0");
}

// A program's standard input given as text: a large input arrives whole
// while the program complains at length on its standard error (neither
// side waits on the other), and a program that exits without reading it
// gives its own status (the process is not stopped by the closed input).
TEST(ProgramUtilsTest, InputGivenToAProgram) {
  kivozeb::test::ScratchRoot root;
  const std::string copy = root.path("/copy");
  root.installProgram("/usr/sbin/reader", "seq 1 20000 >&2; cat > '" + copy + "'; exit \"$1\"");
  root.installProgram("/usr/sbin/deaf", "exit 4");
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) {
    input += "line " + std::to_string(i) + "\n";
  }
  kivozeb::test::LogCapture log;
  EXPECT_EQ(runSystemProgramWithInput("/usr/sbin/reader", {"5"}, input), 5);
  EXPECT_EQ(root.readFile("/copy"), input);
  EXPECT_TRUE(log.contains(" reader: 20000"));
  EXPECT_EQ(runSystemProgramWithInput("/usr/sbin/reader", {"0"}, ""), 0);
  EXPECT_EQ(root.readFile("/copy"), "");
  EXPECT_EQ(runSystemProgramWithInput("/usr/sbin/deaf", {}, input), 4);
  EXPECT_LT(runSystemProgramWithInput("/usr/sbin/missing", {}, input), 0);
}

// A program the library runs for its effect (an archiver listing what it
// packs, a tool's complaint) prints into the package log, never onto the
// terminal of the program that uses the library.
TEST(ProgramUtilsTest, LoggedProgramPrintsIntoTheLogOnly) {
  kivozeb::test::ScratchRoot root;
  // Enough output to fill a pipe many times over, and a last line without
  // its line end.
  root.installProgram("/bin/tool",
                      "echo \"listed $1\"; echo 'complaint' >&2; seq 1 20000 | sed 's/^/row /'; "
                      "printf 'last'; exit \"$2\"");
  kivozeb::test::LogCapture log;
  int status = -1;
  std::string out;
  std::string err;
  {
    kivozeb::test::OutputCapture stdoutText(STDOUT_FILENO);
    kivozeb::test::OutputCapture stderrText(STDERR_FILENO);
    status = runSystemProgram("/bin/tool", {"./signaturePolicy.conf", "3"});
    out = stdoutText.text();
    err = stderrText.text();
  }
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(root.programRuns().front(), "/bin/tool\t./signaturePolicy.conf\t3");
  // Each printed line is one log line, ending with it.
  std::vector<std::string> logged;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.priority, LOG_DEBUG) << line.text;
    const std::string::size_type at = line.text.find(" tool: ");
    logged.push_back(at == std::string::npos ? line.text : line.text.substr(at + 7));
  }
  ASSERT_EQ(logged.size(), 20003u);
  EXPECT_EQ(logged[0], "listed ./signaturePolicy.conf");
  std::vector<std::string> rest(logged.begin() + 1, logged.end());
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> expected{"complaint", "last"};
  for (int row = 1; row <= 20000; ++row) {
    expected.push_back("row " + std::to_string(row));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rest, expected);

  EXPECT_EQ(runSystemProgram("/bin/tool", {"x", "0"}), 0);
  EXPECT_LT(runSystemProgram("/bin/missing", {}), 0);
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
