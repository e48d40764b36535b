// The database reset against the private cluster with PostgreSQL's own
// tools (run through recording wrappers), the job-control stand-in and a
// start that does not fork.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_testing.h"
#include "platform/upstart.h"
#include "sensor/db_recovery.h"
#include "sensor/sensor_base.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/output_capture.h"
#include "tests/support/scratch_root.h"
#include "tests/support/upstart_jobs.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/sleep_utils.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::ScratchRoot;
namespace upstart = kivo::platform::upstart;
namespace testing_calls = kivo::platform::testing;

// Runs DBRecovery::resetDatabase() for real and judges it by what it leaves behind: tables, marker
// files, log text, recorded program runs and notifications. SetUp plants a leftover table, both
// markers and a running kivozebd job, so every test starts from a state that a reset must visibly
// change. The sleeper and fork hooks only write to the fixture's sleeps and forks, which the tests
// read afterwards. TearDown has to take these hooks out again, because they are set process-wide
// and capture this fixture.
class DBRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivozeb::test::recreateDatabase();
    queryValue("CREATE TABLE leftover (x int)");
    queryValue("INSERT INTO leftover VALUES (1)");
    for (const char* program : {Paths::kPsql, Paths::kCreatedb, Paths::kDropdb, Paths::kRm, Paths::kTouch}) {
      root.installPassThrough(program);
    }
    kivozeb::test::installUpstart(root);
    std::filesystem::create_directories(std::filesystem::path(root.path(Paths::kSchemaScript)).parent_path());
    std::filesystem::copy_file(kivozeb::test::schemaScriptPath(), root.path(Paths::kSchemaScript),
                               std::filesystem::copy_options::overwrite_existing);
    root.writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    root.writeFile(Paths::kResetDatabaseMarker, "");
    std::filesystem::remove(root.path(Paths::kSensorConf));
    if (!upstart::isRunning("kivozebd")) {
      ASSERT_EQ(upstart::runCommand("start", {"kivozebd"}), 0);
    }
    // Emptied after the job start above, so that the log begins with the runs of the test itself.
    root.writeFile("/program.log", "");
    Utils::setSleeper([this](unsigned seconds) { sleeps.push_back(seconds); });
    // A nonzero result is what fork() gives the parent, so the caller goes on as if a child
    // existed while no process is made.
    SensorBase::setForkFunction([this] {
      ++forks;
      return 4242;
    });
    testing_calls::clearRecordedCalls();
    testing_calls::resetFailures();
  }
  void TearDown() override {
    Utils::setSleeper({});
    SensorBase::setForkFunction({});
    testing_calls::resetFailures();
  }

  // Index of the first recorded run that starts with the prefix, or -1 when there is none. A run
  // is the program path and its arguments joined by tabs, so a prefix may stop after any argument.
  int positionOf(const std::string& prefix) {
    const std::vector<std::string> lines = root.programRuns();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  size_t countOf(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : root.programRuns()) {
      n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }
  static std::string tableCount() {
    return queryValue("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  }
  size_t notifications() {
    size_t n = 0;
    for (const auto& call : testing_calls::recordedCalls("KIVOSysNotifySendNotificationCustomized")) {
      // The emptiness test comes first because args[0] must not be read on a call without
      // arguments.
      n += !call.args.empty() && call.args[0] == "OrmsgardDatabaseResetFailed" ? 1 : 0;
    }
    return n;
  }

  ScratchRoot root;
  LogCapture log;
  std::vector<unsigned> sleeps;
  int forks = 0;
};

// PostgreSQL's tools print what they did (the schema script's statements,
// the connections ended); that goes into the package log, not onto the
// terminal of the program that runs the reset.
TEST_F(DBRecoveryTest, ToolsPrintIntoTheLogOnly) {
  // Declared outside the block so that the texts outlive the captures and the checks run after
  // both captures are gone.
  std::string out;
  std::string err;
  {
    kivozeb::test::OutputCapture stdoutText(STDOUT_FILENO);
    kivozeb::test::OutputCapture stderrText(STDERR_FILENO);
    DBRecovery().resetDatabase();
    out = stdoutText.text();
    err = stderrText.text();
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(log.contains("psql: CREATE TABLE"));
  EXPECT_TRUE(log.contains("pg_terminate_backend"));
}

TEST_F(DBRecoveryTest, ResetRebuildsTheDatabaseAroundAStopAndAStart) {
  DBRecovery().resetDatabase();

  EXPECT_EQ(queryValue("SELECT count(*) FROM pg_tables WHERE tablename = 'leftover'"), "0");
  EXPECT_NE(tableCount(), "0");
  EXPECT_EQ(queryValue("SELECT count(*) FROM signature"), "0");
  EXPECT_FALSE(root.exists(Paths::kBuildSignatureDatabaseMarker));
  // The rebuild clears the reset flag, not the reset.
  EXPECT_TRUE(root.exists(Paths::kResetDatabaseMarker));
  EXPECT_EQ(forks, 1);
  EXPECT_FALSE(upstart::isRunning("kivozebd"));
  const int stop = positionOf("/sbin/stop\tkivozebd");
  const int drop = positionOf("/usr/bin/dropdb\t-U\tpostgres\tkivozeb\t--if-exists");
  const int create = positionOf("/usr/bin/createdb\t-U\tpostgres\tkivozeb");
  const int schema = positionOf("/usr/bin/psql\t-U\tpostgres\tkivozeb\t-v\tON_ERROR_STOP=1\t-f\t" +
                                root.path(Paths::kSchemaScript));
  // This one lower bound covers all four positions: a missing run is -1, which breaks the chain of
  // strict comparisons that follows.
  ASSERT_GE(stop, 0);
  EXPECT_LT(stop, drop);
  EXPECT_LT(drop, create);
  EXPECT_LT(create, schema);
  EXPECT_EQ(countOf("/usr/bin/dropdb"), 1u);
  EXPECT_EQ(notifications(), 0u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(DBRecoveryTest, OpenSessionIsEndedBeforeTheDrop) {
  const pid_t session = fork();
  if (session == 0) {
    execlp("psql", "psql", "-q", "-U", "postgres", "kivozeb", "-c", "SELECT pg_sleep(60)", nullptr);
    // Reached only when execlp fails; the child must not go on into the test's own code.
    _exit(127);
  }
  ASSERT_GT(session, 0);
  // Waits up to 5 seconds (100 times 50 ms) until the server lists the session. The pid condition
  // leaves out this query itself, whose own text also matches the pattern.
  for (int i = 0; i < 100 && queryValue("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' "
                                        "AND pid <> pg_backend_pid()") == "0";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  DBRecovery().resetDatabase();
  int status = 0;
  waitpid(session, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // its session was ended
  // dropdb fails while another session is connected, so a single run shows that the session was
  // gone before the first attempt.
  EXPECT_EQ(countOf("/usr/bin/dropdb"), 1u);
  EXPECT_EQ(queryValue("SELECT count(*) FROM pg_tables WHERE tablename = 'leftover'"), "0");
}

TEST_F(DBRecoveryTest, FailedStepsAreReportedAndLeaveNoStuckFlag) {
  struct Case {
    const char* name;
    std::function<void(ScratchRoot&)> force;
    const char* cause;
    // Whether the old database is already gone when the step fails; it selects the expected
    // leftover count and the marker check below.
    bool dropped;
  };
  // Listed in the order of the reset's steps: stop, drop, schema, start.
  const std::vector<Case> cases = {
      {"daemon cannot be stopped", [](ScratchRoot&) { upstart::failNext("stop", "kivozebd"); },
       "Failed to stop sensor.", false},
      {"dropdb failing every time",
       [](ScratchRoot& r) { r.installProgram(Paths::kDropdb, "exit 1"); }, "Failed to drop database.", false},
      {"schema script missing",
       [](ScratchRoot& r) { std::filesystem::remove(r.path(Paths::kSchemaScript)); }, "Failed to create schema.",
       true},
      {"sensor disabled", [](ScratchRoot& r) { r.writeFile(Paths::kSensorConf, "enable_sensor=no\n"); },
       "Failed to start sensor.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run by hand between cases: SetUp puts back the programs, schema script, configuration and
    // markers that the previous case changed, and clears the recorded calls. It does not clear
    // sleeps or forks, which add up over the loop.
    TearDown();
    SetUp();
    c.force(root);
    LogCapture caseLog;
    try {
      DBRecovery().resetDatabase();
      // Not fatal, so the remaining checks and cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const IPSDataBaseException& e) {
      EXPECT_STREQ(e.what(), "Failed to reset database.");
    }
    // The exception carries only the general text; the cause is found in the log, for example
    // "Failed to reset database. [Failed to drop database.]".
    EXPECT_TRUE(caseLog.contains(std::string("Failed to reset database. [") + c.cause + "]"));
    EXPECT_EQ(notifications(), 1u);
    // No stuck word: the status no longer reads "reset_signature_database",
    // and the next start rebuilds the signatures.
    EXPECT_FALSE(root.exists(Paths::kResetDatabaseMarker));
    EXPECT_EQ(forks, 0);
    const std::string leftover = queryValue("SELECT count(*) FROM pg_tables WHERE tablename = 'leftover'");
    EXPECT_EQ(leftover, c.dropped ? "0" : "1");
    if (std::string(c.name) == "dropdb failing every time") {
      EXPECT_EQ(countOf("/usr/bin/dropdb"), 10u);
      // The --dbname= form keeps the schema run out of this count, since that run names the
      // database as a plain argument.
      EXPECT_EQ(countOf("/usr/bin/psql\t-U\tpostgres\t--dbname=kivozeb"), 10u);
      // One second after each of the ten failed attempts, the last included. As sleeps is carried
      // over from earlier cases, this also requires that the case before it did not sleep.
      EXPECT_EQ(sleeps, std::vector<unsigned>(10, 1));
    }
    if (std::string(c.name) == "schema script missing") {
      EXPECT_EQ(tableCount(), "0");  // the database exists, empty
    }
    if (c.dropped) {
      EXPECT_FALSE(root.exists(Paths::kBuildSignatureDatabaseMarker));
    }
  }
}

}  // namespace
