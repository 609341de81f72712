// Shared support of the table tests (label pg): a fresh private database on
// the fixture's server, a secret key file with the configuration that names
// it, the capture of the SQL trace, the schema as PostgreSQL has it, and
// the stored column texts of a row.
//
// The schema of every registered table, a round trip of every column and
// every protected column are covered once for all tables by
// tests/support/table_harness_pg_test.cpp, through the registry and the
// descriptors alone (expected schema: tests/support/expected_schema.txt).
// A group's own test program keeps only what is particular to its tables
// (defaults written back, NULL limits, hooks, validations, ...):
//
// CMake:   tunvex_test(deploy_pg_test SOURCES deploy_pg_test.cpp LIBS tunvex_table_testsupport LABELS pg)
// Include: #include "tests/support/table_test_support.h"
//
//   namespace ts = tunvex::testsupport;
//
//   class DeployPg : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() {
//       model::RegisterTables();
//       ts::SqlTrace quiet;  // the statements that create the tables
//       Result<db::Orm> opened = ts::FreshDatabase("tunvex_deploy_test");   // one name per test program
//       ASSERT_FALSE(opened.err) << opened.err.Text();
//       h = opened.value;
//       ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
//     }
//     static inline db::Orm h;
//     ts::SecretKeyFile key;   // security.secret_key_file names a fresh key for each test
//     ts::SqlTrace trace;      // the SQL trace of each test (trace.Take())
//   };
//
//   TEST_F(DeployPg, ZeroShutdownTimeoutTakesTheDefault) {
//     model::Instance rec;  // ... the fields the case needs ...
//     ASSERT_FALSE(h.Insert(rec));
//     EXPECT_EQ(rec.ShutdownTimeout, 60);   // written back into the record
//     EXPECT_EQ(ts::QueryText(h, R"(SELECT "shutdown_timeout" FROM "instances" WHERE "id" = $1)", {rec.ID}), "60");
//   }
//
// Types read as PostgreSQL's format_type gives them, with "character
// varying" written "varchar" and "timestamp with(out) time zone" written
// "timestamptz" ("timestamp"): varchar(255), text, integer, bigint,
// smallint, boolean, numeric (a decimal field), json, timestamptz. A
// default reads as PostgreSQL prints the expression: 60, 'kzm'::character
// varying, 'x'::text, nextval('racks_id_seq'::regclass); "" when none.
// Stored texts are the columns cast to text in the session of the handle
// (time zone Asia/Shanghai, ISO dates); NULL reads as kNull.
//
// Failures of these helpers are reported to GoogleTest (ADD_FAILURE) and
// give empty results, so a test goes on and shows every difference.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/db.h"
#include "pkg/logging/line_capture.h"

namespace tunvex::testsupport {

// The connection settings of the fixture's server (its default database),
// or an error when the test runs without tests/pg/with_pg.
Result<db::DBConfig> FixtureDBConfig();

// Drops the database `name` on the fixture's server when it exists, creates
// it again and opens it. With `trace` every statement is traced at info
// level through the logging facade (see SqlTrace). Use one name per test
// program: programs run side by side on one server.
Result<db::Orm> FreshDatabase(std::string_view name, bool trace = true);

// A key file with a fixed test key in a private temporary folder, and the
// configuration (security.secret_key_file) naming it, loaded as the
// process-wide configuration. The loaded key is forgotten at the start and
// at the end, so each holder sees its own file.
class SecretKeyFile {
 public:
  static constexpr const char* kKey = "8f3c2a1b0e9d8c7b6a5f4e3d2c1b0a998877665544332211ffeeddccbbaa0011";
  SecretKeyFile();
  ~SecretKeyFile();
  SecretKeyFile(const SecretKeyFile&) = delete;
  SecretKeyFile& operator=(const SecretKeyFile&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path KeyPath() const { return dir_ / "key"; }
  // Names another key file in the configuration (a missing one, to see
  // the failures without a key) and forgets the loaded key.
  void Use(const std::filesystem::path& key_file);

 private:
  std::filesystem::path dir_;
};

// Captures every log record (and so every SQL trace line) from its making
// to its end, when the default logger comes back.
class SqlTrace {
 public:
  SqlTrace();
  ~SqlTrace();
  SqlTrace(const SqlTrace&) = delete;
  SqlTrace& operator=(const SqlTrace&) = delete;

  // Every record since the last Take, one per line ("<level> <text>").
  std::string Take();
  std::vector<std::string> Lines();

 private:
  std::shared_ptr<logging::testing::LineCapture> capture_;
};

// One column as the database has it.
struct ColumnInfo {
  std::string name;
  std::string type;  // see the banner for the spelling
  bool not_null = false;
  std::string default_value;  // "" when the column has none
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c);

// One index of a table (those of the primary key and of UNIQUE columns
// too).
struct IndexInfo {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // in index order
  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};
std::ostream& operator<<(std::ostream& os, const IndexInfo& i);

// One UNIQUE constraint of a table (not the primary key).
struct UniqueInfo {
  std::string name;
  std::vector<std::string> columns;  // in constraint order
  friend bool operator==(const UniqueInfo&, const UniqueInfo&) = default;
};

// The table's columns in column order.
std::vector<ColumnInfo> Columns(const db::Orm& h, std::string_view table);
// The primary key's columns in key order; empty without one.
std::vector<std::string> PrimaryKey(const db::Orm& h, std::string_view table);
// Every index of the table, by name.
std::vector<IndexInfo> Indexes(const db::Orm& h, std::string_view table);
// The table's UNIQUE constraints, by name.
std::vector<UniqueInfo> UniqueConstraints(const db::Orm& h, std::string_view table);
// The codec of the field a column stores, as the expected-schema file
// writes it: the codec's name (int32, uint64, float32, string, time.Time,
// model.Strs, ...), followed by " OR NULL" when the field's zero value is
// stored as NULL (an optional value).
std::string FieldCodec(const db::TableInfo& table, const db::Column& column);
// The table as the expected-schema file (tests/support/expected_schema.txt)
// writes it: one "table" line, then the columns in order (with the codec of
// their field in `table` and their comments), the primary key, the UNIQUE
// constraints and the indexes (see the file's head).
std::string SchemaText(const db::Orm& h, const db::TableInfo& table);
// (column, comment) of each column that has a comment, in column order.
std::vector<std::pair<std::string, std::string>> ColumnComments(const db::Orm& h, std::string_view table);
// The columns whose comment is not empty, in column order.
std::vector<std::string> CommentedColumns(const db::Orm& h, std::string_view table);

// What a NULL column reads as in StoredTexts and QueryTexts.
inline constexpr const char* kNull = "<NULL>";
using StoredTexts = std::vector<std::pair<std::string, std::string>>;

// The stored columns of the one row whose primary key columns, cast to
// text, equal `key` (in key order), as (column, text) in column order.
StoredTexts StoredRow(const db::Orm& h, const db::TableInfo& table, const std::vector<std::string>& key);

// The rows of a query written in the test (parameters $1, $2, ... bound as
// texts), each column as text or kNull.
std::vector<std::vector<std::string>> QueryTexts(const db::Orm& h, const std::string& sql,
                                                 const std::vector<std::string>& args = {});
// The one value of a query of one row and one column; a note in angle
// brackets when the query gives something else.
std::string QueryText(const db::Orm& h, const std::string& sql, const std::vector<std::string>& args = {});

}  // namespace tunvex::testsupport
