// schema_tool: creates every registered table of the data model (and the
// node agent's container table with --agent-dockers) in one database. A
// table that exists is left as it is. With --seed it runs the tool's
// start-up steps and then the seed runner (model::SeedTables): each table
// it creates is seeded with the built-in rows in the same transaction. Not
// part of the product: the end-to-end tests and the demo prepare their
// database with it.
//
//   schema_tool --config /path/config.yml          # the `database` section of a manager configuration
//   schema_tool --config /path/config.yml --seed   # also the built-in rows (see SeedTables for the files read)
//   tests/pg/with_pg DIR schema_tool               # the test fixture's database (TUNVEX_PG_*)
//
// Exit status 0 when every table exists (and every new table is seeded)
// afterwards, 1 otherwise; the password and the secrets never reach the
// output.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cmd/conf/commands/execute.h"
#include "cmd/conf/process.h"
#include "pkg/common/oem/oem.h"
#include "pkg/config/config.h"
#include "pkg/db/db.h"
#include "pkg/db/db_test_support.h"
#include "pkg/db/internal_data/internal_data.h"
#include "pkg/db/migrate.h"
#include "pkg/model/base.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/seeds.h"
#include "pkg/model/tables.h"

namespace {

using namespace tunvex;

constexpr const char* kUsage =
    "usage: schema_tool [--config FILE] [--agent-dockers] [--seed]\n"
    "  creates every registered table in the database of FILE's `database` section,\n"
    "  or without --config in the test fixture's database (TUNVEX_PG_* environment);\n"
    "  --seed (needs --config) also seeds each table it creates with the built-in rows\n";

int fail(const std::string& what) {
  std::fprintf(stderr, "schema_tool: %s\n", what.c_str());
  return 1;
}

// The seed runner on the open database; prints what it created and seeded.
int seed(const db::Orm& handle, const std::string& dbName, bool agentDockers) {
  std::vector<model::SeedOutcome> outcomes;
  Error err = model::SeedTables(handle, &outcomes);
  size_t created = 0;
  int64_t rows = 0;
  for (const model::SeedOutcome& o : outcomes) {
    const char* name = o.table->Name().c_str();
    if (o.err) {
      std::fprintf(stderr, "schema_tool: table %s not created: %s\n", name, o.err.Text().c_str());
    } else if (o.seeded) {
      std::printf("schema_tool: created %s, seeded %lld rows\n", name, static_cast<long long>(o.rows));
    } else if (o.created) {
      std::printf("schema_tool: created %s\n", name);
    }
    created += o.created ? 1 : 0;
    rows += o.rows;
  }
  size_t tables = outcomes.size();
  if (agentDockers) {
    const db::TableInfo* agent[] = {&model::AgentDocker::Descriptor()};
    std::vector<const db::TableInfo*> made;
    if (Error e = db::CreateTables(handle, agent, &made)) return fail("create tables: " + e.Text());
    if (!made.empty()) std::printf("schema_tool: created %s\n", agent[0]->Name().c_str());
    created += made.size();
    ++tables;
  }
  std::printf("schema_tool: %zu tables in database %s, %zu created, %lld rows seeded\n", tables, dbName.c_str(),
              created, static_cast<long long>(rows));
  if (err) return fail("seed tables: " + err.Text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  bool agentDockers = false;
  bool withSeed = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configPath = argv[++i];
    } else if (std::strcmp(argv[i], "--agent-dockers") == 0) {
      agentDockers = true;
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      withSeed = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (withSeed && configPath.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (withSeed) {
    // The tool's start-up: process-wide state, then its logger.
    conf::InitProcess();
    if (commands::initVexlog()) return 1;  // already on standard output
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

  if (withSeed) {
    oem::InitCommonConfig();
    Result<internal_data::Secrets> secrets = model::InstallationSecrets();
    if (secrets.err) return fail("installation secrets: " + secrets.err.Text());
    internal_data::Init(secrets.value);
  }

  Result<db::Orm> handle = db::Open(cfg, nullptr);
  if (handle.err) return fail("open database: " + handle.err.Text());

  model::RegisterTables();
  // Through the tool's exit: the log lines of the seeding (a run waiting for
  // another's seeding lock says so) reach the output.
  if (withSeed) conf::ExitProcess(seed(handle.value, cfg.db, agentDockers));
  std::vector<const db::TableInfo*> tables(gen::MustExistTable().begin(), gen::MustExistTable().end());
  if (agentDockers) tables.push_back(&model::AgentDocker::Descriptor());
  if (Error err = db::CreateTables(handle.value, tables)) return fail("create tables: " + err.Text());
  if (Error err = db::AutoMigrate(handle.value, gen::AutoMigrateTable())) return fail("migrate tables: " + err.Text());
  std::printf("schema_tool: %zu tables in database %s\n", tables.size(), cfg.db.c_str());
  return 0;
}
