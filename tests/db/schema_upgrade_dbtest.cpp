// The schema upgrade run at every engine start: a database made by the
// earlier script (without the keyword search indexes) gains exactly the
// objects the current script makes, answers the event log's statements as
// before, and a database of the current script is left as it is.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/database_utils.h"
#include "db/db.h"
#include "db/filter.h"
#include "tests/db/event_seed.h"
#include "tests/support/log_capture.h"

namespace {

using KIVO::IPS::DB;
using KIVO::IPS::DBEvent;
using KIVO::IPS::Filter;
using KIVO::IPS::Utils::DatabaseUtils;
using namespace kivozeb::test;

// Every row of the first column of `sql`, on a session of its own that runs
// `setup` first.
std::vector<std::string> column(const std::string& sql, const std::string& setup = "") {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQsetdbLogin(nullptr, nullptr, nullptr, nullptr, "kivozeb", "postgres", nullptr), &PQfinish);
  if (!setup.empty()) {
    PQclear(PQexec(conn.get(), setup.c_str()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  std::vector<std::string> rows;
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn.get());
    return rows;
  }
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    rows.emplace_back(PQgetvalue(result.get(), row, 0));
  }
  return rows;
}

// The definitions of the indexes of the tables the keyword search reads,
// by name.
std::vector<std::string> searchObjects() {
  return column("SELECT indexdef FROM pg_indexes WHERE tablename IN ('event', 'iphdr') ORDER BY indexname");
}

// The database as the first script made it: no name indexes, address
// indexes without the event key.
void dropSearchObjects() {
  queryValue(
      "DROP INDEX event_sig_name_idx; DROP INDEX event_long_sig_name_idx; DROP INDEX iphdr_ip_src_idx; "
      "DROP INDEX iphdr_ip_dst_idx; CREATE INDEX iphdr_ip_src_idx ON iphdr (ip_src); "
      "CREATE INDEX iphdr_ip_dst_idx ON iphdr (ip_dst)");
}

// The database as the second script made it: a name index without the
// event key.
void keylessNameIndex() {
  queryValue(
      "DROP INDEX event_sig_name_idx; CREATE INDEX event_sig_name_idx ON event (sig_name) WHERE "
      "octet_length(sig_name) <= 1000");
}

class SchemaUpgradeTest : public EventStoreTest {};

TEST_F(SchemaUpgradeTest, EarlierDatabaseGainsTheSearchIndexesAndAnswersTheSame) {
  const std::vector<std::string> current = searchObjects();
  dropSearchObjects();
  ASSERT_EQ(searchObjects().size() + 2, current.size());

  DBEvent writer;
  ASSERT_TRUE(writer.connect());
  std::vector<SeedEvent> seed = varietySeed();
  writeSeed(writer, seed, seedDevices());
  DB reader;
  ASSERT_TRUE(reader.connect());
  const std::vector<std::string> words = {"93.184.216", "cnc", "80", "192.168.1", "kitchen", "tcp"};
  auto answers = [&reader, &words]() {
    std::vector<Json::Value> out;
    for (const std::string& word : words) {
      Filter filter;
      filter.addKeyWord(word);
      int count = -1;
      Json::Value all;
      Json::Value page;
      EXPECT_TRUE(reader.countEvents(filter, count)) << word;
      EXPECT_TRUE(reader.listEvents(filter, 0, 0, all)) << word;
      EXPECT_TRUE(reader.listEvents(filter, 0, 2, page)) << word;
      EXPECT_GT(count, 0) << word;
      out.push_back(count);
      out.push_back(all);
      out.push_back(page);
    }
    return out;
  };
  const std::vector<Json::Value> before = answers();

  EXPECT_TRUE(DatabaseUtils::upgradeSchema());
  EXPECT_EQ(searchObjects(), current);
  EXPECT_EQ(answers(), before);

  // The statements' own expressions are the ones the indexes hold.
  Filter address;
  address.addKeyWord("93.184.216");
  const std::vector<std::string> plan =
      column("EXPLAIN SELECT COUNT(1) FROM event " + address.toStringForCount(), "SET enable_seqscan = off");
  std::string text;
  for (const std::string& line : plan) text += line + "\n";
  for (const char* index : {"event_sig_name_idx", "event_long_sig_name_idx", "iphdr_ip_src_idx", "iphdr_ip_dst_idx"}) {
    EXPECT_NE(text.find(index), std::string::npos) << index << "\n" << text;
  }
}

TEST_F(SchemaUpgradeTest, NameIndexWithoutTheEventKeyIsMadeAgain) {
  const std::vector<std::string> current = searchObjects();
  keylessNameIndex();
  ASSERT_NE(searchObjects(), current);
  EXPECT_TRUE(DatabaseUtils::upgradeSchema());
  EXPECT_EQ(searchObjects(), current);
}

TEST_F(SchemaUpgradeTest, CurrentDatabaseIsLeftAsItIs) {
  const std::vector<std::string> current = searchObjects();
  const std::string oids = queryValue(
      "SELECT string_agg(oid::text, ',' ORDER BY oid) FROM pg_class WHERE relname IN ('event_sig_name_idx', "
      "'event_long_sig_name_idx', 'iphdr_ip_src_idx', 'iphdr_ip_dst_idx')");
  EXPECT_TRUE(DatabaseUtils::upgradeSchema());
  EXPECT_TRUE(DatabaseUtils::upgradeSchema());
  EXPECT_EQ(searchObjects(), current);
  EXPECT_EQ(queryValue("SELECT string_agg(oid::text, ',' ORDER BY oid) FROM pg_class WHERE relname IN "
                       "('event_sig_name_idx', 'event_long_sig_name_idx', 'iphdr_ip_src_idx', 'iphdr_ip_dst_idx')"),
            oids);
}

TEST_F(SchemaUpgradeTest, FailedStepChangesNothing) {
  dropSearchObjects();
  // The long names' index exists under its name already and is kept; the
  // name index cannot be built on a table whose names column is gone: the
  // step fails, and the transaction leaves the database as it was.
  queryValue("CREATE INDEX event_long_sig_name_idx ON event (cid); ALTER TABLE event RENAME COLUMN sig_name TO title");
  const std::vector<std::string> earlier = searchObjects();
  LogCapture log;
  EXPECT_FALSE(DatabaseUtils::upgradeSchema());
  EXPECT_TRUE(log.contains("Failed to upgrade the database schema"));
  EXPECT_EQ(searchObjects(), earlier);

  const char* port = std::getenv("PGPORT");
  const std::string saved = port != nullptr ? port : "";
  setenv("PGPORT", "1", 1);
  EXPECT_FALSE(DatabaseUtils::upgradeSchema());
  setenv("PGPORT", saved.c_str(), 1);
}

}  // namespace
