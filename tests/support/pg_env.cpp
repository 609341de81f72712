/*
 * Copies the TUNVEX_PG_* variables into a PgEnv, unset ones as empty strings.
 */
#include "tests/support/pg_env.h"

#include <cstdlib>

namespace tunvex::testsupport {
namespace {
std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

PgEnv PgEnvFromEnvironment() {
  // Same order as PgEnv's fields: all are strings, so a swap would still compile.
  return PgEnv{Get("TUNVEX_PG_HOST"),     Get("TUNVEX_PG_PORT"), Get("TUNVEX_PG_USER"),
               Get("TUNVEX_PG_PASSWORD"), Get("TUNVEX_PG_DBNAME"), Get("TUNVEX_PG_DATA"),
               Get("TUNVEX_PG_BINDIR")};
}

}  // namespace tunvex::testsupport
