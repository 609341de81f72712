// Every registered table (and the node agent's container table) in one
// private database, driven by the registry and the descriptors only: the
// live schema against the expected-schema file. A table added to the
// registry is covered here once its block is in
// tests/support/expected_schema.txt.
//
// TUNVEX_WRITE_EXPECTED_SCHEMA=1 makes the schema test write the file anew
// from the live schema instead of comparing (see the file's head).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/migrate.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::testsupport {
namespace {

constexpr const char* kSchemaHead =
    R"(# The expected schema of every registered table, in registry order, and
# of the node agent's container table (agent_dockers, last), as PostgreSQL
# holds it after db::CreateTables. The test table_harness_pg_test compares
# the live schema with it. After a deliberate change, write it anew from the
# live schema and read the difference before committing it:
#   TUNVEX_WRITE_EXPECTED_SCHEMA=1 ctest --test-dir build -R table_harness_pg_test
#
#   table NAME
#     COLUMN TYPE [NOT NULL] [DEFAULT EXPRESSION] [-- COMMENT]
#                                                   every column, in column order
#     PRIMARY KEY (COLUMN, ...)                     in key order
#     UNIQUE CONSTRAINT (COLUMN, ...)               each UNIQUE constraint, by name
#     INDEX NAME [UNIQUE] (COLUMN, ...)             every index, by name, columns in index order
#
# Column names are lower case, key words upper case. Types as format_type
# gives them ("varchar" for character varying, "timestamptz" for timestamp
# with time zone), defaults as PostgreSQL prints the expression, a comment
# on one line (a line break written \n).
)";

// The tables the harness covers: the registry's, then agent_dockers.
std::vector<const db::TableInfo*> coveredTables() {
  model::RegisterTables();
  std::vector<const db::TableInfo*> tables(gen::MustExistTable().begin(), gen::MustExistTable().end());
  tables.push_back(&model::AgentDocker::Descriptor());
  return tables;
}

// The file's table blocks, in file order: (name, block text).
std::vector<std::pair<std::string, std::string>> readExpectedSchema(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> blocks;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return blocks;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("table ", 0) == 0) {
      blocks.emplace_back(line.substr(6), "");
    } else if (blocks.empty()) {
      ADD_FAILURE() << "a line before the first table: " << line;
      continue;
    }
    blocks.back().second += line + "\n";
  }
  return blocks;
}

class TableHarnessPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables = coveredTables();
    Result<db::Orm> opened = FreshDatabase("tunvex_table_harness_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, tables));
  }

  static inline db::Orm h;
  static inline std::vector<const db::TableInfo*> tables;
};

TEST_F(TableHarnessPg, LiveSchemaIsTheExpectedSchema) {
  ASSERT_FALSE(tables.empty());
  const char* write = std::getenv("TUNVEX_WRITE_EXPECTED_SCHEMA");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream out(TUNVEX_EXPECTED_SCHEMA);
    out << kSchemaHead;
    for (const db::TableInfo* t : tables) out << "\n" << SchemaText(h, t->Name());
    ASSERT_TRUE(out.good()) << "cannot write " << TUNVEX_EXPECTED_SCHEMA;
    GTEST_SKIP() << "wrote " << TUNVEX_EXPECTED_SCHEMA;
  }

  std::vector<std::pair<std::string, std::string>> want = readExpectedSchema(TUNVEX_EXPECTED_SCHEMA);
  std::vector<std::string> wantNames, liveNames;
  for (const auto& [name, block] : want) wantNames.push_back(name);
  for (const db::TableInfo* t : tables) liveNames.push_back(t->Name());
  EXPECT_EQ(liveNames, wantNames) << "the registry and the expected-schema file name other tables";
  for (const auto& [name, block] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SchemaText(h, name), block);
  }

  // Migrating tables that are current changes none of them.
  ASSERT_FALSE(db::AutoMigrate(h, gen::AutoMigrateTable()));
  for (const auto& [name, block] : want) EXPECT_EQ(SchemaText(h, name), block) << name << " after AutoMigrate";
}

}  // namespace
}  // namespace tunvex::testsupport
