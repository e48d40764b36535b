// The copy of the signature and policy tables that a failed update puts
// back: every table the rebuild writes comes back row for row, in one
// transaction, and the copies' sid sequence never goes back.

#include "updater/signature_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/database.h"
#include "tests/support/log_capture.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::SignatureDatabaseSnapshot;

constexpr const char* kTables[] = {"sig_class",    "signature",        "modified_signature",
                                   "policy_class", "policy_signature", "policy_filter"};

std::string tableText(const std::string& table) {
  return queryValue("SELECT coalesce(string_agg(t::text, '|' ORDER BY t::text), '') FROM " + table + " t");
}

std::string allTables() {
  std::string text;
  for (const char* table : kTables) {
    text += std::string(table) + ": " + tableText(table) + "\n";
  }
  return text;
}

void fill() {
  queryValue("INSERT INTO sig_class (sig_class_name, sig_class_description, sig_priority, sig_total_count) VALUES "
             "('attempted-recon', 'Attempted Information Leak', 2, 1), ('trojan-activity', 'Trojan', 1, 0)");
  queryValue("INSERT INTO signature VALUES (2100465, 4, 'GPL SCAN it''s \\\\ here', 1, 'drop', 'alert', 'icmp', "
             "'$EXTERNAL_NET', '$HOME_NET', 'any', 'any', false, 'url,x;', 'YWxlcnQ=', true)");
  queryValue("INSERT INTO modified_signature (sig_class_id, type, raw_sid, raw_rev, sig_name, sig_action) VALUES "
             "(1, 1, 2100465, 4, 'GPL SCAN', 'drop')");
  queryValue("INSERT INTO policy_class (sig_class_id, action, comment) VALUES (2, 'disabled', 'quiet')");
  queryValue("INSERT INTO policy_signature (raw_sid, sig_class_id, sig_name, action) VALUES "
             "(2100465, 1, 'GPL SCAN', 'drop')");
  queryValue("INSERT INTO policy_filter (raw_sid, filter_sid, filter_rev, sig_class_id, action, ip_src) VALUES "
             "(2100465, 4000000, 1, 1, 'alert', 167772161)");
}

// What a rebuild does to the tables: rows replaced, removed, added, counts
// and copy sids rewritten.
void rebuild() {
  queryValue("DELETE FROM signature");
  queryValue("INSERT INTO signature VALUES (2100465, 5, 'revised', 1, 'alert', 'alert', 'icmp', 'any', 'any', "
             "'any', 'any', false, '', 'eA==', true)");
  queryValue("UPDATE sig_class SET sig_total_count = 7");
  queryValue("INSERT INTO sig_class (sig_class_name) VALUES ('new-class')");
  queryValue("DELETE FROM modified_signature");
  queryValue("INSERT INTO modified_signature (sig_class_id, type, raw_sid, raw_rev, sig_action) VALUES "
             "(1, 1, 2100465, 5, 'alert')");
  queryValue("UPDATE policy_filter SET filter_sid = 4000001");
  queryValue("DELETE FROM policy_class");
  queryValue("UPDATE policy_signature SET action = 'alert'");
}

class SignatureSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { recreateDatabase(); }
};

TEST_F(SignatureSnapshotTest, RestoreBringsBackEveryTableRowForRow) {
  fill();
  const std::string before = allTables();
  SignatureDatabaseSnapshot snapshot;
  ASSERT_TRUE(snapshot.take());
  rebuild();
  ASSERT_NE(allTables(), before);
  const std::string nextSid = queryValue("SELECT last_value FROM modified_signature_sig_sid_seq");

  ASSERT_TRUE(snapshot.restore());
  EXPECT_EQ(allTables(), before);
  // A sid handed out by the failed rebuild is not handed out again.
  EXPECT_EQ(queryValue("SELECT last_value FROM modified_signature_sig_sid_seq"), nextSid);
  EXPECT_FALSE(snapshot.isError());
}

TEST_F(SignatureSnapshotTest, RestoreIsAllOrNothing) {
  fill();
  SignatureDatabaseSnapshot snapshot;
  ASSERT_TRUE(snapshot.take());
  rebuild();
  const std::string rebuilt = allTables();
  // The last table's rows cannot go back: nothing goes back.
  queryValue("ALTER TABLE policy_filter ADD CONSTRAINT kivo_test_refuse CHECK (filter_sid <> 4000000) NOT VALID");
  LogCapture log;
  EXPECT_FALSE(snapshot.restore());
  EXPECT_EQ(snapshot.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_TRUE(log.contains("Failed to restore the signature tables"));
  EXPECT_EQ(allTables(), rebuilt);
}

// The copy sent ahead and awaited later is the same copy as take()'s.
TEST_F(SignatureSnapshotTest, CopySentAheadRestoresLikeTake) {
  fill();
  const std::string before = allTables();
  SignatureDatabaseSnapshot snapshot;
  ASSERT_TRUE(snapshot.begin());
  ASSERT_TRUE(snapshot.finish());
  EXPECT_TRUE(snapshot.finish());  // the outcome is kept
  rebuild();
  ASSERT_TRUE(snapshot.restore());
  EXPECT_EQ(allTables(), before);
  EXPECT_FALSE(snapshot.isError());
}

// A copy the server refuses is reported when awaited, leaves no
// transaction open on the server, and gives nothing to restore.
TEST_F(SignatureSnapshotTest, RefusedCopyIsReportedWhenAwaited) {
  fill();
  queryValue("CREATE FUNCTION kivo_test_refuse() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
             "EXCEPTION 'refused by the test'; END $$");
  queryValue("CREATE EVENT TRIGGER kivo_test_refuse ON ddl_command_start WHEN TAG IN ('CREATE TABLE AS') "
             "EXECUTE FUNCTION kivo_test_refuse()");
  LogCapture log;
  SignatureDatabaseSnapshot snapshot;
  ASSERT_TRUE(snapshot.begin());
  EXPECT_FALSE(snapshot.finish());
  EXPECT_EQ(snapshot.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
  EXPECT_TRUE(log.contains("Failed to copy the signature tables"));
  EXPECT_TRUE(log.contains("refused by the test"));
  EXPECT_EQ(queryValue("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE "
                       "'idle in transaction%'"),
            "0");
  EXPECT_FALSE(snapshot.finish());
  EXPECT_FALSE(snapshot.restore());
  EXPECT_TRUE(log.contains("No copy of the signature tables to restore"));
  queryValue("DROP EVENT TRIGGER kivo_test_refuse");
}

// After a completed rebuild the copy goes while its session stays for the
// work that follows.
TEST_F(SignatureSnapshotTest, DiscardDropsTheCopyAndKeepsTheSession) {
  fill();
  SignatureDatabaseSnapshot snapshot;
  ASSERT_TRUE(snapshot.take());
  const std::string copies = "SELECT count(*) FROM pg_class WHERE left(relname, 12) = 'kivo_before_'";
  ASSERT_EQ(queryValue(copies), "6");
  snapshot.discard();
  EXPECT_EQ(queryValue(copies), "0");
  EXPECT_TRUE(snapshot.isConnected());
  EXPECT_TRUE(snapshot.execCmd("VACUUM;"));
  LogCapture log;
  EXPECT_FALSE(snapshot.restore());
  EXPECT_TRUE(log.contains("No copy of the signature tables to restore"));
}

TEST_F(SignatureSnapshotTest, NothingToRestoreWithoutACopy) {
  SignatureDatabaseSnapshot snapshot;
  LogCapture log;
  EXPECT_FALSE(snapshot.restore());
  EXPECT_EQ(snapshot.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("No copy of the signature tables to restore"));
}

}  // namespace
}  // namespace kivozeb::test
