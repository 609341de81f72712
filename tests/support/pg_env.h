// Connection parameters of the private test database, read from the
// environment that tests/pg/with_pg sets up.
#pragma once

#include <string>

namespace tunvex::testsupport {

struct PgEnv {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  std::string data_dir;  // the cluster's data folder (for tests that stop it)
  std::string bin_dir;   // pg_ctl, psql
};

// The parameters, or an empty host when the tests run without the fixture.
PgEnv PgEnvFromEnvironment();

}  // namespace tunvex::testsupport
