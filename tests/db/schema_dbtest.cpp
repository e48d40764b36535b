// The shipped schema script: it loads through psql and as one text, and
// holds the tables, keys, defaults and indexes the statements of the
// database layer rely on.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/scratch_root.h"

namespace {

using kivozeb::test::queryValue;

// Runs `sql` on the package database; "" on success, else the SQLSTATE.
std::string failureState(const std::string& sql) {
  // Null host and port let libpq fall back to PGHOST, PGPORT and its defaults. Each call has its
  // own session, so settings or an unfinished transaction end with it. The result is declared
  // after the connection and is therefore cleared first.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQsetdbLogin(nullptr, nullptr, nullptr, nullptr, "kivozeb", "postgres", nullptr), &PQfinish);
  // PQexec runs several statements from one string, stops at the first that fails and returns just
  // the last result. That is enough here, because an early failure becomes the last result.
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  // Statements without rows end in PGRES_COMMAND_OK, while SELECT or RETURNING ends in
  // PGRES_TUPLES_OK.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    return "";
  }
  // A failed connection gives an error without an SQLSTATE, so the field is null and must not
  // reach the std::string constructor.
  const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "no state";
}

// Gives each test a newly made database with one signature class, so ids and counts start from a
// known state.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivozeb::test::recreateDatabase();
    // Later INSERT ... SELECT statements take their class from this row. Without it they would
    // insert nothing and return no id.
    queryValue(
        "INSERT INTO sig_class (sig_class_name, sig_class_description, sig_priority) VALUES "
        "('trojan-activity', 'A Network Trojan was detected', 1)");
  }

  kivozeb::test::ScratchRoot root;
};

// Works on a database of its own rather than through the fixture, so the package database is not
// touched.
TEST(SchemaScriptTest, LoadsThroughPsqlWithErrorsStopping) {
  if (std::system("command -v psql >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "psql is not installed";
  }
  const std::string check = "kivozeb_schema_check";
  // -X skips the user's psqlrc. ON_ERROR_STOP makes psql exit with an error when a script
  // statement fails; otherwise a run with -f could still return 0.
  const std::string admin = "psql -X -q -U postgres -d postgres -v ON_ERROR_STOP=1 -c ";
  // Clears what an interrupted earlier run may have left, since CREATE DATABASE fails on an
  // existing name.
  ASSERT_EQ(std::system((admin + "'DROP DATABASE IF EXISTS " + check + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((admin + "'CREATE DATABASE " + check + "' >/dev/null").c_str()), 0);
  // The exit status is kept and checked after the drop, so a failed load does not leave the
  // database behind.
  const int loaded = std::system(("psql -X -q -U postgres -d " + check + " -v ON_ERROR_STOP=1 -f '" +
                                  kivozeb::test::schemaScriptPath() + "' >/dev/null")
                                     .c_str());
  const int dropped = std::system((admin + "'DROP DATABASE " + check + "' >/dev/null").c_str());
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(dropped, 0);
}

// COPY without a column list assigns fields by position, so a moved or added column would break
// the load or shift values into the wrong columns.
TEST_F(SchemaTest, SignatureTableHasExactlyTheBulkLoadColumnsInOrder) {
  EXPECT_EQ(queryValue("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                       "information_schema.columns WHERE table_name = 'signature'"),
            "sig_sid,sig_rev,sig_name,sig_class_id,sig_action,sig_default_action,sig_protocol,sig_ip_src,"
            "sig_ip_dst,sig_port_src,sig_port_dst,sig_noalert,sig_ref,sig_raw_rule,sig_using");
  // A staging line as the bulk load writes it.
  root.writeFile("/tmp/load.csv",
                 "\"1234\",3,\"ET TEST \"\"x\"\"\",7,alert,alert,\"tcp\",\"$HOME_NET\",\"$EXTERNAL_NET\",\"any\","
                 "\"80\",false,\"cve,2020-1;\",YWxlcnQ=,true\n");
  // The server process opens this file itself, so it must be able to read the scratch path. CSV
  // quoting keeps the comma of the reference inside one field and turns each doubled quote into a
  // single one.
  EXPECT_EQ(failureState("COPY signature FROM '" + root.path("/tmp/load.csv") + "' DELIMITER ',' CSV;"), "");
  EXPECT_EQ(queryValue("SELECT sig_name FROM signature WHERE sig_sid = 1234 AND sig_rev = 3"), "ET TEST \"x\"");
}

TEST_F(SchemaTest, GeneratedCopiesGetSidsFrom4000000AndRevisionOne) {
  // Leaves out sig_sid and sig_rev so that their defaults fill them. The single class row makes
  // the SELECT yield one copy per run.
  const std::string insert =
      "INSERT INTO modified_signature (sig_class_id, type, raw_sid, raw_rev, sig_name, sig_action, sig_ip_src, "
      "sig_ip_dst) SELECT sig_class_id, 1, 2000001, 2, 'n', 'drop', 'any', 'any' FROM sig_class RETURNING sig_sid";
  // The same raw signature is copied twice, so raw_sid and raw_rev must not be unique in this
  // table.
  EXPECT_EQ(queryValue(insert), "4000000");
  EXPECT_EQ(queryValue(insert), "4000001");
  // DISTINCT folds equal revisions: two copies at revision 1 give "1", while a differing one would
  // add a second entry.
  EXPECT_EQ(queryValue("SELECT string_agg(DISTINCT sig_rev::text, ',') FROM modified_signature"), "1");
}

TEST_F(SchemaTest, NaturalKeysAreUnique) {
  struct Case {
    const char* table;
    const char* insert;
  };
  const std::vector<Case> cases = {
      {"sig_class", "INSERT INTO sig_class (sig_class_name, sig_class_description, sig_priority) VALUES "
                    "('dup-class', 'd', 2)"},
      {"signature", "INSERT INTO signature VALUES (1, 1, 'n', 0, 'alert', 'alert', 'tcp', 'any', 'any', 'any', "
                    "'any', false, '', '', true)"},
      {"modified_signature", "INSERT INTO modified_signature (sig_sid, sig_rev, sig_class_id, type, raw_sid, "
                             "raw_rev, sig_name, sig_action, sig_ip_src, sig_ip_dst) VALUES (4100000, 2, 1, 1, 1, "
                             "1, 'n', 'drop', 'any', 'any')"},
      {"policy_class", "INSERT INTO policy_class (sig_class_id, action, comment) VALUES (1, 'enabled', '')"},
      {"policy_signature", "INSERT INTO policy_signature (raw_sid, sig_class_id, sig_name, action) VALUES (5, 1, "
                           "'n', 'drop')"},
      {"policy_filter", "INSERT INTO policy_filter (raw_sid, filter_sid, filter_rev, sig_class_id, sig_name, "
                        "action, ip_src, ip_dst) VALUES (5, 4000001, 1, 1, 'n', 'drop', 167772161, 0)"},
      {"device", "INSERT INTO device (mac, device_name, detect, loading_score) VALUES ('aa:bb:cc:dd:ee:ff', "
                 "'pc', true, 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The same insert runs twice. 23505 is PostgreSQL's unique_violation, so a second failure for
    // another reason, such as a null or a missing reference, does not pass.
    EXPECT_EQ(failureState(c.insert), "");
    EXPECT_EQ(failureState(c.insert), "23505");
  }
  // Another revision or another address pair is another row.
  EXPECT_EQ(failureState("INSERT INTO signature VALUES (1, 2, 'n', 0, 'alert', 'alert', 'tcp', 'any', 'any', "
                         "'any', 'any', false, '', '', true)"),
            "");
  // The integer 167772161 is 10.0.0.1. Compared with the row from the loop, raw_sid stays 5, the
  // two addresses swap sides and filter_sid moves on by one.
  EXPECT_EQ(failureState("INSERT INTO policy_filter (raw_sid, filter_sid, filter_rev, sig_class_id, sig_name, "
                         "action, ip_src, ip_dst) VALUES (5, 4000002, 1, 1, 'n', 'drop', 0, 167772161)"),
            "");
}

// A single null in the list makes NOT IN yield null or false for every row, so a statement using
// it would silently select nothing.
TEST_F(SchemaTest, ColumnsInNotInListsAreNotNull) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"signature", "sig_sid"},          {"policy_signature", "raw_sid"},   {"policy_filter", "raw_sid"},
      {"event", "sig_sid"},              {"event", "sig_rev"},              {"modified_signature", "raw_sid"},
      {"modified_signature", "sig_sid"}, {"modified_signature", "sig_rev"},
  };
  for (const auto& [table, column] : columns) {
    EXPECT_EQ(queryValue("SELECT is_nullable FROM information_schema.columns WHERE table_name = '" + table +
                         "' AND column_name = '" + column + "'"),
              "NO")
        << table << "." << column;
  }
}

TEST_F(SchemaTest, EventQueriesHaveTheirIndexes) {
  for (const char* columns : {"(ts_epoch)", "(\"timestamp\")", "(sig_sid, sig_rev)"}) {
    // The pattern has no trailing wildcard, so the definition must end at the column list. An
    // index with further columns or a WHERE clause does not count.
    EXPECT_EQ(queryValue(std::string("SELECT count(*) FROM pg_indexes WHERE tablename = 'event' AND indexdef "
                                     "LIKE '%USING btree ") +
                         columns + "'"),
              "1")
        << columns;
  }
}

TEST_F(SchemaTest, EventWriterStatementsFitTheTables) {
  // Order matters: the first statement creates event 1, which the header rows name as cid 1. The
  // backslash before the quote in the name is an escape only with standard_conforming_strings off,
  // and this session does not set that itself.
  const std::vector<std::string> statements = {
      "INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch, impact_flag) SELECT "
      "1, 2000001, 2, sig_class_id, 'it\\'s', '2024-03-01 10:00:00.250'::timestamp at time zone 'UTC', "
      "FLOOR(EXTRACT(EPOCH FROM '2024-03-01 10:00:00.250'::timestamp at time zone 'UTC')), 32 FROM sig_class WHERE "
      "sig_class_name = 'trojan-activity' RETURNING cid ",
      "BEGIN;INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_ver, ip_hlen, ip_tos, ip_len, ip_id, ip_flags, ip_off, "
      "ip_ttl, ip_proto, ip_csum) VALUES(1, 1, 3232235777, 4294967295, 4, 5, 0, 60, 1, 2, 0, 64, 6, 1234); "
      "INSERT INTO tcphdr (sid, cid, tcp_sport, tcp_dport, tcp_seq, tcp_ack, tcp_off, tcp_res, tcp_flags, "
      "tcp_win, tcp_csum, tcp_urp) VALUES(1, 1, 51000, 80, 18446744073709551615, 4294967295, 5, 0, 24, 512, 1, 0); "
      "INSERT INTO udphdr (sid, cid, udp_sport, udp_dport, udp_len, udp_csum) VALUES(1, 1, 53, 53, 40, 1); "
      "INSERT INTO icmphdr (sid, cid, icmp_type, icmp_code, icmp_csum, icmp_id, icmp_seq) VALUES(1, 1, 8, 0, 1, "
      "2, 3); INSERT INTO data (sid, cid, data_payload) VALUES(1, 1, '474554');COMMIT;",
      "BEGIN; UPDATE event SET sig_name = signature.sig_name FROM signature WHERE event.sig_sid = "
      "signature.sig_sid AND event.sig_rev = signature.sig_rev AND event.sig_name = ''; UPDATE event SET sig_name "
      "= modified_signature.sig_name FROM modified_signature WHERE event.sig_sid = modified_signature.sig_sid AND "
      "event.sig_rev = modified_signature.sig_rev AND event.sig_name = ''; UPDATE event SET sig_name = 'unknown' "
      "WHERE event.sig_name = ''; COMMIT;",
  };
  for (const std::string& sql : statements) {
    // Each statement gets a new session, so the later ones see just what was committed.
    EXPECT_EQ(failureState(sql), "") << sql.substr(0, 80);
  }
  EXPECT_EQ(queryValue("SELECT coalesce(MAX(cid), 0) as max FROM event"), "1");
  // 10:00:00.250 UTC is floored to 1709287200. Concatenation with a null gives null, so the two
  // omitted mac columns must default to empty strings. The name survives the updates because they
  // touch only empty names.
  EXPECT_EQ(queryValue("SELECT sig_name || '|' || ts_epoch || '|' || mac_src || '|' || mac_dst FROM event"),
            "it's|1709287200||");
  // This is 2^64 - 1, beyond a signed 64-bit integer, so the column needs a wider type that keeps
  // every digit.
  EXPECT_EQ(queryValue("SELECT tcp_seq FROM tcphdr"), "18446744073709551615");

  // Emptying the event tables starts the event numbers again.
  EXPECT_EQ(failureState("TRUNCATE event, iphdr, icmphdr, tcphdr, udphdr, data RESTART IDENTITY;"), "");
  // Without RESTART IDENTITY the sequence would carry on and this insert would return 2.
  EXPECT_EQ(queryValue(statements[0]), "1");
}

TEST_F(SchemaTest, DeviceAndLoadingStatementsFitTheTables) {
  // The VALUES lists carry untyped literals that resolve to text, so the mac column must compare
  // with text without a cast. The DELETE matches neither loading row, as their starts are 120 and
  // 179.
  const std::vector<std::string> statements = {
      "INSERT INTO device (mac, device_name, detect, loading_score) VALUES ('aa:bb:cc:dd:ee:01', 'one', true, 0)",
      "INSERT INTO device (mac, device_name, detect, loading_score) VALUES ('aa:bb:cc:dd:ee:02', 'two', false, 0)",
      "WITH given_values (mac, detect) AS (VALUES ('aa:bb:cc:dd:ee:01',false),('aa:bb:cc:dd:ee:02',true))UPDATE "
      "device SET detect = given_values.detect FROM given_values WHERE device.mac = given_values.mac ",
      "WITH given_values (mac, loading_score) AS (VALUES ('aa:bb:cc:dd:ee:01',12345))UPDATE device SET "
      "loading_score = given_values.loading_score FROM given_values WHERE device.mac = given_values.mac ",
      "INSERT INTO loading (start_time, end_time, ip, packet_number) VALUES (120, 150, '10.0.0.1', 3), (179, 170, "
      "'10.0.0.1', 4)",
      "DELETE FROM loading WHERE start_time < 100 AND end_time < 1000 ",
  };
  for (const std::string& sql : statements) {
    EXPECT_EQ(failureState(sql), "") << sql.substr(0, 80);
  }
  // Both updates reached the first device: detect went from true to false and the score from 0 to
  // 12345.
  EXPECT_EQ(queryValue("SELECT detect::text || loading_score FROM device WHERE mac = 'aa:bb:cc:dd:ee:01'"),
            "false12345");
  // Integer division rounds down to the minute: starts 120 and 179 both give 120, as do ends 150
  // and 170. The rows share one group, and 3 + 4 makes 7.
  EXPECT_EQ(queryValue("SELECT (start_time/60) * 60 || ',' || SUM(packet_number) FROM loading GROUP BY "
                       "(start_time/60) * 60, (end_time/60) * 60, ip"),
            "120,7");
}

}  // namespace
