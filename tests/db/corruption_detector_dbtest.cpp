// The damaged-database detector of the connection base: which failures
// drop the reset marker, notify and start the reset job, the once-only
// guard of the marker, and the order in which its steps stop.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/db_base.h"
#include "platform/platform_testing.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/scratch_root.h"
#include "utils/file_utils.h"

namespace {

using KIVO::IPS::DBBase;
using kivozeb::test::LogCapture;
namespace platform = kivo::platform::testing;

// Written as the code under test sees it: root.exists and root.readFile take it unchanged, while
// std::remove and std::filesystem calls need root.path(kMarker).
constexpr char kMarker[] = "/tmp/.kivozeb_reset_signature_database";
constexpr char kNotifyCall[] = "KIVOSysNotifySendNotificationCustomized";

// How a failing statement reaches the server.
enum class Route { kPlain, kTransaction, kPrepared };

// Each test starts with a new database that has raise_code, a start program that succeeds, no
// recorded calls and an open connection. A test provokes a failure through failWith, then reads
// the outcome from the marker, the recorded platform calls and the captured log.
class CorruptionDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because CREATE FUNCTION without OR REPLACE fails if raise_code is still there
    // from an earlier test.
    kivozeb::test::recreateDatabase();
    // Raises an error with any SQLSTATE, as a damaged table or index would.
    kivozeb::test::queryValue(
        "CREATE FUNCTION raise_code(code text) RETURNS void AS $$ BEGIN RAISE EXCEPTION 'forced failure' "
        "USING ERRCODE = code; END $$ LANGUAGE plpgsql");
    root.installProgram("/sbin/start", "exit 0");
    platform::clearRecordedCalls();
    platform::resetFailures();
    ASSERT_TRUE(db.connect());
  }

  // Recorded calls and forced failures live outside the fixture object, so they would otherwise
  // carry over into the next test.
  void TearDown() override {
    platform::resetFailures();
    platform::clearRecordedCalls();
  }

  // Sends `sql` the way `route` says and expects it to fail.
  void failWith(const std::string& sql, Route route = Route::kPlain) {
    pg_result* result = nullptr;
    bool ok = true;
    switch (route) {
      case Route::kPlain:
        ok = db.execCmd(sql, &result, false);
        break;
      case Route::kTransaction:
        // For XX002 the text is BEGIN;SELECT raise_code('XX002');COMMIT; so the error arises
        // inside an open transaction block.
        ok = db.execTransaction("BEGIN;" + sql + ";COMMIT;", &result);
        break;
      case Route::kPrepared:
        // PREPARE succeeds because the function runs only on execution. The name "failing" belongs
        // to the session, so this route works once per connection; a second PREPARE would fail
        // with a duplicate name.
        ASSERT_TRUE(db.execPrepare("failing", "PREPARE failing AS " + sql));
        ok = db.execPreparedCmd("failing", {}, &result);
        break;
    }
    db.clearResult(result);
    EXPECT_FALSE(ok);
  }

  // An index past the last call gives an empty list, so a comparison fails instead of reading out
  // of bounds.
  std::vector<std::string> execArgs(size_t index) const {
    const auto calls = platform::recordedCalls("KLIBCExec");
    return index < calls.size() ? calls[index].args : std::vector<std::string>{};
  }

  std::vector<std::string> notifiedTags() const {
    std::vector<std::string> tags;
    for (const auto& call : platform::recordedCalls(kNotifyCall)) {
      tags.push_back(call.args.empty() ? "" : call.args[0]);
    }
    return tags;
  }

  // Declared before db and so destroyed after it: the scratch root outlives the connection.
  kivozeb::test::ScratchRoot root;
  DBBase db;
};

TEST_F(CorruptionDetectorTest, DamageCodesStartTheResetOnce) {
  struct Case {
    const char* label;
    std::string sql;
    Route route;
  };
  // The plain route covers each of the three damage codes; XX002 is then repeated over the other
  // two routes, to show that detection does not depend on how the statement was sent.
  const std::vector<Case> cases = {
      {"data corrupted", "SELECT raise_code('XX001')", Route::kPlain},
      {"index corrupted", "SELECT raise_code('XX002')", Route::kPlain},
      {"missing relation file", "SELECT raise_code('58P01')", Route::kPlain},
      {"index corrupted in a transaction", "SELECT raise_code('XX002')", Route::kTransaction},
      {"index corrupted in a prepared statement", "SELECT raise_code('XX002')", Route::kPrepared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A marker left by the previous case would suppress this one. The new connection also drops
    // the prepared statement, and the calls are cleared last so that nothing recorded while
    // connecting is counted.
    std::remove(root.path(kMarker).c_str());
    db.close();
    ASSERT_TRUE(db.connect());
    platform::clearRecordedCalls();
    LogCapture log;

    failWith(c.sql, c.route);

    EXPECT_TRUE(log.contains("Database is corrupted. Try to reset."));
    EXPECT_TRUE(root.exists(kMarker));
    ASSERT_EQ(platform::recordedCalls("KLIBCExec").size(), 1u);
    EXPECT_EQ(execArgs(0), (std::vector<std::string>{root.path("/sbin/start"), "kivozeb-reset-database"}));
    EXPECT_EQ(notifiedTags(), std::vector<std::string>{"OrmsgardDatabaseCorrupted"});

    // The marker now stands: the same failure again does nothing more.
    platform::clearRecordedCalls();
    // The statement name is already taken in this session, so the prepared case repeats its
    // failure as a plain statement.
    failWith(c.sql, c.route == Route::kPrepared ? Route::kPlain : c.route);
    EXPECT_TRUE(platform::recordedCalls("KLIBCExec").empty());
    EXPECT_TRUE(notifiedTags().empty());
    // The capture spans both failures, so a count of one shows that the second logged nothing.
    EXPECT_EQ(log.count("Database is corrupted."), 1u);
  }
}

TEST_F(CorruptionDetectorTest, OrdinaryFailuresAreNotDamage) {
  // Staging and export files that are missing make COPY fail with the
  // same SQLSTATE as a missing relation file: that is the caller's file.
  const std::string missingFile = root.path("/tmp/no-such-staging.csv");
  // The folder has to be missing, since COPY TO would simply create a missing file.
  const std::string missingFolder = root.path("/tmp/no-such-folder/export.csv");
  // Without this table both COPY cases would fail with 42P01 before any file is opened.
  ASSERT_EQ(kivozeb::test::queryValue("CREATE TABLE staged (a int)"), "");
  struct Case {
    const char* label;
    std::string sql;
    const char* sqlState;
  };
  // XX000 shares its class with XX001 and XX002, so the class alone must not count as damage. The
  // COPY rows carry 58P01, so that code alone must not either.
  const std::vector<Case> cases = {
      {"syntax error", "SELEC 1", "42601"},
      {"missing table", "SELECT * FROM no_such_table", "42P01"},
      {"internal error", "SELECT raise_code('XX000')", "XX000"},
      {"unique violation class", "SELECT raise_code('23505')", "23505"},
      {"COPY from a missing file", "COPY staged FROM '" + missingFile + "' DELIMITER ',' CSV", "58P01"},
      {"COPY to a missing folder", "COPY staged TO '" + missingFolder + "' CSV", "58P01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::clearRecordedCalls();
    LogCapture log;
    pg_result* result = nullptr;
    EXPECT_FALSE(db.execCmd(c.sql, &result, false));
    ASSERT_NE(result, nullptr);
    // Proves the case failed for the intended reason. The returned string belongs to the result,
    // so it is compared before the result is cleared.
    EXPECT_STREQ(PQresultErrorField(result, PG_DIAG_SQLSTATE), c.sqlState);
    db.clearResult(result);
    EXPECT_FALSE(log.contains("Database is corrupted"));
    EXPECT_FALSE(root.exists(kMarker));
    EXPECT_TRUE(platform::recordedCalls("KLIBCExec").empty());
    EXPECT_TRUE(notifiedTags().empty());
  }
}

TEST_F(CorruptionDetectorTest, EachStepRunsOnlyAfterThePreviousSucceeded) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    bool markerMade;
    std::vector<std::string> tags;
    size_t execCalls;
    const char* logged;
  };
  // A non-empty directory in the marker's place stops everything at the first step. A failed
  // notification is still recorded, hence its tag with no exec call. A failed start counts as one
  // exec call and adds a second notification.
  const std::vector<Case> cases = {
      {"marker cannot be made",
       [this] { root.makeDir(std::string(kMarker) + "/in-the-way"); },
       false, {}, 0, "Failed to touch file: ["},
      {"notification fails",
       [] { platform::failCall(kNotifyCall); },
       true, {"OrmsgardDatabaseCorrupted"}, 0, "Failed to send notify: [OrmsgardDatabaseCorrupted]"},
      {"reset job does not start",
       [this] { root.installProgram("/sbin/start", "exit 1"); },
       true, {"OrmsgardDatabaseCorrupted", "OrmsgardDatabaseResetFailed"}, 1,
       "Failed to start kivozeb-reset-database (upstart)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The first case leaves a non-empty directory here, which std::remove could not delete.
    std::filesystem::remove_all(root.path(kMarker));
    root.installProgram("/sbin/start", "exit 0");
    platform::resetFailures();
    platform::clearRecordedCalls();
    // Runs after the defaults are restored, so that its one change is not overwritten.
    c.arrange();
    LogCapture log;

    failWith("SELECT raise_code('XX001')");

    // Mere existence would not do: in the first case a directory stands at this path.
    EXPECT_EQ(KIVO::IPS::Utils::FileUtils::IsOwnFile(root.path(kMarker)), c.markerMade);
    EXPECT_EQ(notifiedTags(), c.tags);
    EXPECT_EQ(platform::recordedCalls("KLIBCExec").size(), c.execCalls);
    EXPECT_TRUE(log.contains(c.logged));
    if (c.execCalls == 1) {
      EXPECT_EQ(execArgs(0).at(0), root.path("/sbin/start"));
    }
  }
  std::filesystem::remove_all(root.path(kMarker));
}

// Anyone may create files in the marker's folder. A marker another user
// put there neither stops the reset of a damaged database nor is written
// through: the reset starts and the marker is a new file of the system's.
TEST_F(CorruptionDetectorTest, MarkerOfAnotherUserNeitherStopsTheResetNorIsWrittenThrough) {
  const std::string victim = root.path("/victim");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link of another user" : "a file of another user");
    std::remove(root.path(kMarker).c_str());
    // With nothing at the link's target, a write through the link would create the file, which the
    // last check of the loop would find.
    std::remove(victim.c_str());
    ASSERT_TRUE(link ? kivozeb::test::plantLink(root.path(kMarker), victim)
                     : kivozeb::test::plantFile(root.path(kMarker), "planted", 0666));
    platform::clearRecordedCalls();

    failWith("SELECT raise_code('XX001')");

    EXPECT_EQ(notifiedTags(), std::vector<std::string>{"OrmsgardDatabaseCorrupted"});
    ASSERT_EQ(platform::recordedCalls("KLIBCExec").size(), 1u);
    EXPECT_EQ(execArgs(0), (std::vector<std::string>{root.path("/sbin/start"), "kivozeb-reset-database"}));
    EXPECT_TRUE(KIVO::IPS::Utils::FileUtils::IsOwnFile(root.path(kMarker)));
    // The planted text must be gone, so the marker cannot be the other user's file left as it was.
    EXPECT_EQ(root.readFile(kMarker), "");
    EXPECT_FALSE(root.exists("/victim"));
  }
}

}  // namespace
