// The private cluster answers the library's own connection parameters (the
// default socket as PGHOST names it, user "postgres", database "kivozeb")
// and reads backslash escapes in ordinary string literals, as the SQL text
// the library builds requires.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "tests/support/database.h"

namespace {

TEST(DatabaseClusterTest, LibraryParametersReachTheClusterWithBackslashEscapes) {
  kivozeb::test::recreateDatabase();
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQsetdbLogin(nullptr, nullptr, nullptr, nullptr, "kivozeb", "postgres", nullptr), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(conn.get(), "SHOW standard_conforming_strings"), &PQclear);
  ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(result.get(), 0, 0), "off");

  // 'a\'b\\c' reads as a'b\c when backslashes escape.
  result.reset(PQexec(conn.get(), "SELECT 'a\\'b\\\\c'"));
  ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(result.get(), 0, 0), "a'b\\c");
}

}  // namespace
