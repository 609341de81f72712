// The private test database is reachable through libpq with the parameters
// the fixture hands over.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "tests/support/pg_env.h"

namespace tunvex::testsupport {
namespace {

// Connects with the environment's five parameters, runs one query and checks both the computed
// value and the database name, so a connection to another database fails too.
TEST(PgFixture, ConnectsAndQueries) {
  PgEnv env = PgEnvFromEnvironment();
  ASSERT_FALSE(env.host.empty()) << "run through tests/pg/with_pg";
  // Keys and values pair up by index, and the null key ends the list.
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {env.host.c_str(), env.port.c_str(), env.user.c_str(), env.password.c_str(),
                          env.dbname.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT 40 + 2, current_database()");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  // Results arrive as text here, so the number is compared as a string.
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "42");
  EXPECT_STREQ(PQgetvalue(res, 0, 1), "tunvex_test");
  PQclear(res);
  PQfinish(conn);
}

}  // namespace
}  // namespace tunvex::testsupport
