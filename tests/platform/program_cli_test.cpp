// The command lines of the project's programs: --help answers on standard
// output with status 0; an unknown option, a missing argument or a stray one
// is refused on standard error with the usage and status 2; a failure names
// the file it concerns and the system's reason.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/scratch_root.h"

namespace {

using kivozeb::test::ProgramRun;

// Runs `program` with `args`, standard input empty, in this process's
// environment (the scratch root of the test among it).
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  return kivozeb::test::runCaptured(program, args);
}

// Where the usage is expected: on standard output for --help, on standard
// error for a refused command line.
enum class Usage { kOnOut, kOnErr };

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  Usage usage;
};

void expectUsage(const std::string& program, const std::string& usageLine, const std::vector<Case>& cases) {
  // Whatever a program would do on a command line it wrongly accepts stays
  // in a scratch root.
  kivozeb::test::ScratchRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(program + ": " + c.name);
    const ProgramRun run = runProgram(program, c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // An unknown option is called that, whatever follows it.
    for (const std::string& arg : c.args) {
      if (arg == "--verbose" || arg == "-x") {
        EXPECT_NE(run.err.find("unknown option: " + arg), std::string::npos) << run.err;
      }
    }
    if (c.usage == Usage::kOnOut) {
      EXPECT_EQ(run.out.rfind(usageLine, 0), 0u) << run.out;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(usageLine), std::string::npos) << run.err;
    }
  }
}

const std::string kPlugin = KIVOWEBAPI_FIXTURE_PLUGIN;

TEST(ProgramCommandLineTest, WebApiHostHelpAndRefusedCommandLines) {
  expectUsage(KIVOWEBAPI_PROGRAM, "usage: kivowebapi ",
              {
                  {"--help", {"--help"}, 0, Usage::kOnOut},
                  {"-h", {"-h"}, 0, Usage::kOnOut},
                  {"--help after other options", {"--plugin", kPlugin, "--help"}, 0, Usage::kOnOut},
                  {"no arguments", {}, 2, Usage::kOnErr},
                  {"unknown option", {"--plugin", kPlugin, "--verbose", "--request", "{}"}, 2, Usage::kOnErr},
                  {"unknown option last", {"--plugin", kPlugin, "--request", "{}", "--verbose"}, 2, Usage::kOnErr},
                  {"unknown short option", {"-x"}, 2, Usage::kOnErr},
                  {"option without its value", {"--plugin"}, 2, Usage::kOnErr},
                  {"request without its value", {"--plugin", kPlugin, "--request"}, 2, Usage::kOnErr},
                  {"method missing", {"--plugin", kPlugin, "--api", "Fixture.Echo", "--version", "1"}, 2,
                   Usage::kOnErr},
              });
}

TEST(ProgramCommandLineTest, BackupProgramHelpAndRefusedCommandLines) {
  expectUsage(KIVOZEB_BACKUP_PROGRAM, "usage: kivozeb-backup ",
              {
                  {"--help", {"--help"}, 0, Usage::kOnOut},
                  {"-h", {"-h"}, 0, Usage::kOnOut},
                  {"--help after a command", {"restore", "--help"}, 0, Usage::kOnOut},
                  {"no arguments", {}, 2, Usage::kOnErr},
                  {"unknown command", {"list"}, 2, Usage::kOnErr},
                  {"unknown option", {"--verbose", "backup"}, 2, Usage::kOnErr},
                  {"restore without its archive", {"restore"}, 2, Usage::kOnErr},
                  {"restore without its archive, logging", {"--log-stderr", "restore"}, 2, Usage::kOnErr},
                  {"backup with a stray argument", {"backup", "/tmp/x.vkb"}, 2, Usage::kOnErr},
                  {"restore with two archives", {"restore", "/tmp/a.vkb", "/tmp/b.vkb"}, 2, Usage::kOnErr},
              });
}

TEST(ProgramCommandLineTest, JobControlProgramHelpAndRefusedCommandLines) {
  expectUsage(KIVOUPSTART_PROGRAM, "usage: kivoupstart ",
              {
                  {"--help", {"--help"}, 0, Usage::kOnOut},
                  {"-h", {"-h"}, 0, Usage::kOnOut},
                  {"no arguments", {}, 2, Usage::kOnErr},
                  {"unknown option", {"--verbose"}, 2, Usage::kOnErr},
                  {"unknown command", {"restart", "kivozebd"}, 2, Usage::kOnErr},
                  {"command without its job", {"start"}, 2, Usage::kOnErr},
              });
}

TEST(ProgramCommandLineTest, DemoProgramHelpAndRefusedCommandLines) {
  expectUsage(KIVOZEB_DEMO_PROGRAM, "usage: kivozeb_demo ",
              {
                  {"--help", {"--help"}, 0, Usage::kOnOut},
                  {"-h", {"-h"}, 0, Usage::kOnOut},
                  {"unknown option", {"--verbose"}, 2, Usage::kOnErr},
                  {"stray argument", {"now"}, 2, Usage::kOnErr},
                  {"update only, with a stray argument", {"--update-only", "now"}, 2, Usage::kOnErr},
              });
}

#ifdef KIVOZEB_BENCH_PROGRAM
TEST(ProgramCommandLineTest, BenchmarkProgramHelpAndRefusedCommandLines) {
  expectUsage(KIVOZEB_BENCH_PROGRAM, "usage: kivozeb_bench ",
              {
                  {"--help", {"--help"}, 0, Usage::kOnOut},
                  {"unknown flag", {"--benchmark_nothing=1"}, 2, Usage::kOnErr},
                  {"stray argument", {"now"}, 2, Usage::kOnErr},
              });
}
#endif

// A failure says what failed, then the file and the system's reason, on
// standard error; standard output stays empty.
TEST(ProgramCommandLineTest, FailuresNameTheFileAndTheSystemsReason) {
  kivozeb::test::ScratchRoot root;
  // A root whose temporary folder is a file: a backup cannot make its work
  // folder there.
  std::filesystem::remove_all(root.path("/tmp"));
  root.writeFile("/tmp", "not a folder\n");
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {"restore of a missing archive", KIVOZEB_BACKUP_PROGRAM, {"restore", "/nonexistent-kivozeb/x.vkb"}, 1,
       "Restore file is not exist: /nonexistent-kivozeb/x.vkb: No such file or directory\n"},
      {"restore of an archive under a file", KIVOZEB_BACKUP_PROGRAM, {"restore", "/dev/null/x.vkb"}, 1,
       "Restore file is not exist: /dev/null/x.vkb: Not a directory\n"},
      {"restore of a missing archive, logging", KIVOZEB_BACKUP_PROGRAM,
       {"--log-stderr", "restore", "/nonexistent-kivozeb/x.vkb"}, 1,
       "Restore file is not exist: /nonexistent-kivozeb/x.vkb: No such file or directory\n"},
      // The reason is in the library's log lines, which follow the error
      // (once, with or without --log-stderr).
      {"backup with no temporary folder", KIVOZEB_BACKUP_PROGRAM, {"backup"}, 1, "Not a directory"},
      {"backup with no temporary folder, logging", KIVOZEB_BACKUP_PROGRAM, {"--log-stderr", "backup"}, 1,
       "Not a directory"},
      {"missing plug-in", KIVOWEBAPI_PROGRAM,
       {"--plugin", "/nonexistent-kivozeb/plugin.so", "--api", "Fixture.Echo", "--version", "1", "--method", "get"},
       2, "/nonexistent-kivozeb/plugin.so: cannot open shared object file: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = runProgram(c.program, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    std::istringstream lines(run.err);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(seen.insert(line).second) << "said twice: " << line;
    }
  }
}

// An error answer without --log-stderr tells where the plug-in's log lines
// went and how to see them; with it, the log lines themselves are there.
TEST(ProgramCommandLineTest, ErrorAnswerPointsAtTheLog) {
  const std::vector<std::string> failing{"--plugin", kPlugin, "--api", "Fixture.Echo", "--version", "1",
                                         "--method", "get"};
  const ProgramRun quiet = runProgram(KIVOWEBAPI_PROGRAM, failing);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_NE(quiet.err.find("error 120"), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.err.find("--log-stderr"), std::string::npos) << quiet.err;

  const std::vector<std::string> succeeding{"--plugin", kPlugin,  "--api",    "Fixture.Echo",
                                            "--version", "1",     "--method", "get", "name=\"n\""};
  EXPECT_EQ(runProgram(KIVOWEBAPI_PROGRAM, succeeding).err, "");
}

}  // namespace
