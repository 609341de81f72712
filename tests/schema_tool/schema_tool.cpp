// schema_tool: creates every registered table of the data model (and the
// node agent's container table with --agent-dockers) in one database. A
// table that exists is left as it is. Not part of the product: the
// end-to-end tests and the demo prepare their database with it.
//
//   schema_tool --config /path/config.yml     # the `database` section of a manager configuration
//   tests/pg/with_pg DIR schema_tool          # the test fixture's database (TUNVEX_PG_*)
//
// Exit status 0 when every table exists afterwards, 1 otherwise; the
// password never reaches the output.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/db/db.h"
#include "pkg/db/db_test_support.h"
#include "pkg/model/base.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/tables.h"

namespace {

using namespace tunvex;

constexpr const char* kUsage =
    "usage: schema_tool [--config FILE] [--agent-dockers]\n"
    "  creates every registered table in the database of FILE's `database` section,\n"
    "  or without --config in the test fixture's database (TUNVEX_PG_* environment)\n";

int fail(const std::string& what) {
  std::fprintf(stderr, "schema_tool: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  bool agentDockers = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configPath = argv[++i];
    } else if (std::strcmp(argv[i], "--agent-dockers") == 0) {
      agentDockers = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  db::DBConfig cfg;
  if (!configPath.empty()) {
    if (Error err = config::LoadConfigWithPath(configPath)) return 1;  // already on standard error
    Result<config::ConfigTree> section = config::Config()->Get("database");
    if (section.err) return fail("no database section in " + configPath + ": " + section.err.Text());
    cfg = db::ReadDBConfig(section.value);
  } else {
    std::optional<db::DBConfig> env = db::testing::TestDBConfig();
    if (!env) return fail("give --config FILE or run through tests/pg/with_pg");
    cfg = *env;
  }

  Result<db::Orm> handle = db::Open(cfg, nullptr);
  if (handle.err) return fail("open database: " + handle.err.Text());

  model::RegisterTables();
  std::vector<const db::TableInfo*> tables(gen::MustExistTable().begin(), gen::MustExistTable().end());
  if (agentDockers) tables.push_back(&model::AgentDocker::Descriptor());
  if (Error err = db::CreateTables(handle.value, tables)) return fail("create tables: " + err.Text());
  if (Error err = db::AutoMigrate(handle.value, gen::AutoMigrateTable())) return fail("migrate tables: " + err.Text());
  std::printf("schema_tool: %zu tables in database %s\n", tables.size(), cfg.db.c_str());
  return 0;
}
