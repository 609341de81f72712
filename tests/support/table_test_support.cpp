/*
 * Prepares the database, key and logger a table test runs with, and reads back what PostgreSQL
 * then holds as text that can be compared. FreshDatabase recreates a database and returns the
 * handle that the query helpers take. Those helpers go through QueryTexts, which binds text
 * arguments and turns each result cell into a string; the schema readers run it on the system
 * catalogs, and SchemaText joins their answers with the codecs of the table's descriptor.
 * SecretKeyFile replaces the process-wide configuration and SqlTrace the process-wide logger.
 */
#include "tests/support/table_test_support.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <source_location>

#include "pkg/config/config.h"
#include "pkg/model/secret.h"
#include "tests/support/pg_env.h"

namespace tunvex::testsupport {
namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// matched again: doubling the backslash in a\b finds it at 1, inserts two characters and goes on
// from 3. The pattern must not be empty, because an empty one matches at every position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Replaces inside the string, so suffixes survive: character varying(255) becomes varchar(255). A
// timestamp with a precision, such as timestamp(3) with time zone, does not contain the searched
// text and stays as it is.
std::string shortType(std::string type) {
  replaceAll(type, "character varying", "varchar");
  replaceAll(type, "timestamp with time zone", "timestamptz");
  replaceAll(type, "timestamp without time zone", "timestamp");
  return type;
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  // Without this check an empty text would give one empty name instead of an empty list.
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // For "a,b" the first comma is at 1, giving "a" and a new start of 2; no comma follows, so the
    // rest, "b", is the last piece.
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

Result<db::DBConfig> FixtureDBConfig() {
  PgEnv env = PgEnvFromEnvironment();
  if (env.host.empty()) return NewError("no test database: run the test through tests/pg/with_pg (ctest does)");
  db::DBConfig c;
  c.host = env.host;
  c.port = env.port;
  c.username = env.user;
  c.password = env.password;
  c.db = env.dbname;
  c.sslmode = "disable";
  c.max_idle_conns = 4;
  return c;
}

Result<db::Orm> FreshDatabase(std::string_view name, bool trace) {
  Result<db::DBConfig> cfg = FixtureDBConfig();
  if (cfg.err) return cfg.err;
  {
    // This handle stays on the fixture's default database, since PostgreSQL refuses to drop the
    // database a session is connected to.
    Result<db::Orm> admin = db::Open(cfg.value, nullptr);
    if (admin.err) return admin.err;
    std::string quoted = db::QuoteIdent(name);
    // The statements are sent one at a time because neither DROP DATABASE nor CREATE DATABASE may
    // run inside a transaction block, which a joint string would form. FORCE ends sessions left
    // over from an earlier run, which would otherwise block the drop.
    for (const std::string& sql :
         {"DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)", "CREATE DATABASE " + quoted}) {
      Result<db::PgResult> r = db::internal::RunSql(admin.value, sql, {}, std::source_location::current());
      if (r.err) return r.err;
    }
  }
  // The same host and credentials are used again, now with the new database in place of the
  // default one.
  cfg.value.db = std::string(name);
  std::shared_ptr<db::FileLogger> logger;
  if (trace) {
    logger = db::NewLogger(db::LogConfig{});
    logger->LogMode(db::LogLevel::Info);
  }
  return db::Open(cfg.value, logger);
}

SecretKeyFile::SecretKeyFile() {
  // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tunvex_key.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // dir_ stays empty here, which tells the destructor that there is no folder to remove.
    return;
  }
  dir_ = tmpl;
  // The temporary stream closes at the end of this statement, so the key is flushed to disk before
  // the mode is changed and the configuration names the file.
  std::ofstream(KeyPath()) << kKey << "\n";
  if (::chmod(KeyPath().c_str(), 0600) != 0) ADD_FAILURE() << "chmod of the key file failed";
  Use(KeyPath());
}

SecretKeyFile::~SecretKeyFile() {
  model::ForgetSecretKey();
  if (!dir_.empty()) {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Rewrites config.yml in the same folder on each call, so the last call wins. The key file itself
// is not opened here, which lets a test name a missing one.
void SecretKeyFile::Use(const std::filesystem::path& key_file) {
  std::filesystem::path cfg = dir_ / "config.yml";
  std::ofstream(cfg) << "security:\n  secret_key_file: " << key_file.string() << "\n";
  std::filesystem::permissions(cfg, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (Error err = config::LoadConfigWithPath(cfg.string())) ADD_FAILURE() << err.Text();
  // Forgetting comes after the load, so a key cached from the previous file is dropped once the
  // new path is in place.
  model::ForgetSecretKey();
}

// The capture is shared with the logging facade and kept here as well, so that Take and Lines can
// read it.
SqlTrace::SqlTrace() : capture_(std::make_shared<logging::testing::LineCapture>()) { logging::ReplaceLogger(capture_); }

// Installs the default logger, not the one found at construction, so the end of an inner SqlTrace
// also ends the capture of an outer one.
SqlTrace::~SqlTrace() { logging::ReplaceLogger(logging::Default()); }

std::string SqlTrace::Take() {
  std::string all;
  for (const std::string& line : capture_->take()) all += line + "\n";
  return all;
}

std::vector<std::string> SqlTrace::Lines() { return capture_->lines(); }

// Prints in the form of a C++ initializer, for example {"id", "integer", true, ""}, so a
// GoogleTest failure shows the value as a test would write it.
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
  return os << "{\"" << c.name << "\", \"" << c.type << "\", " << (c.not_null ? "true" : "false") << ", \""
            << c.default_value << "\"}";
}

std::ostream& operator<<(std::ostream& os, const IndexInfo& i) {
  os << "{\"" << i.name << "\", " << (i.unique ? "true" : "false") << ", {";
  for (size_t k = 0; k < i.columns.size(); ++k) os << (k ? ", " : "") << "\"" << i.columns[k] << "\"";
  return os << "}}";
}

// A failed query returns no rows, just like a query that matches nothing; the reported failure is
// what tells them apart.
std::vector<std::vector<std::string>> QueryTexts(const db::Orm& h, const std::string& sql,
                                                 const std::vector<std::string>& args) {
  std::vector<db::Param> params(args.size());
  for (size_t i = 0; i < args.size(); ++i) params[i].SetText(args[i]);
  Result<db::PgResult> r = db::internal::RunSql(h, sql, params, std::source_location::current());
  std::vector<std::vector<std::string>> rows;
  if (r.err) {
    ADD_FAILURE() << r.err.Text() << "\n  in: " << sql;
    return rows;
  }
  for (int i = 0; i < r.value.Rows(); ++i) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int c = 0; c < r.value.Cols(); ++c) {
      // PQgetvalue gives an empty string for NULL too, so PQgetisnull has to be asked first. The
      // text belongs to the result and is copied into the row.
      row.push_back(PQgetisnull(r.value.get(), i, c) ? kNull : PQgetvalue(r.value.get(), i, c));
    }
  }
  return rows;
}

// Two rows of one column give "<2 rows of 1 columns>". The width is taken from the first row, so
// without rows it reads as 0.
std::string QueryText(const db::Orm& h, const std::string& sql, const std::vector<std::string>& args) {
  std::vector<std::vector<std::string>> rows = QueryTexts(h, sql, args);
  if (rows.size() != 1 || rows[0].size() != 1) {
    return "<" + std::to_string(rows.size()) + " rows of " + std::to_string(rows.empty() ? 0 : rows[0].size()) +
           " columns>";
  }
  return rows[0][0];
}

// quote_ident keeps the case of the table name, and the regclass cast makes an unknown table a
// query error instead of an empty answer. Positive attnum leaves out system columns, and the left
// join keeps columns that have no default.
std::vector<ColumnInfo> Columns(const db::Orm& h, std::string_view table) {
  std::vector<ColumnInfo> out;
  for (auto& row : QueryTexts(h,
                              "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull::text, "
                              "coalesce(pg_get_expr(d.adbin, d.adrelid), '') "
                              "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND "
                              "d.adnum = a.attnum WHERE a.attrelid = quote_ident($1)::regclass AND a.attnum > 0 "
                              "AND NOT a.attisdropped ORDER BY a.attnum",
                              {std::string(table)})) {
    // The query casts the boolean to text, which spells it "true"; uncast, it would arrive as "t".
    out.push_back(ColumnInfo{row[0], shortType(row[1]), row[2] == "true", row[3]});
  }
  return out;
}

// WITH ORDINALITY numbers the entries of indkey, and sorting by that number keeps key order: a key
// (b, a) on a table with columns a, b reads b, a.
std::vector<std::string> PrimaryKey(const db::Orm& h, std::string_view table) {
  std::vector<std::string> out;
  for (auto& row : QueryTexts(h,
                              "SELECT a.attname FROM pg_index i "
                              "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, n) "
                              "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                              "WHERE i.indrelid = quote_ident($1)::regclass AND i.indisprimary ORDER BY k.n",
                              {std::string(table)})) {
    out.push_back(row[0]);
  }
  return out;
}

// Column names are joined with commas in index order and split again here, so they must not
// contain a comma. An expression entry has attnum 0 in indkey and joins to no attribute, so only
// plain columns are listed.
std::vector<IndexInfo> Indexes(const db::Orm& h, std::string_view table) {
  std::vector<IndexInfo> out;
  for (auto& row : QueryTexts(h,
                              "SELECT c.relname, i.indisunique::text, string_agg(a.attname, ',' ORDER BY k.n) "
                              "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                              "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, n) "
                              "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                              "WHERE i.indrelid = quote_ident($1)::regclass "
                              "GROUP BY c.relname, i.indisunique ORDER BY c.relname",
                              {std::string(table)})) {
    out.push_back(IndexInfo{row[0], row[1] == "true", split(row[2])});
  }
  return out;
}

// Reads pg_constraint, so a unique index made without a constraint is left out here and shows up
// in Indexes. A UNIQUE constraint appears in both, because an index backs it.
std::vector<UniqueInfo> UniqueConstraints(const db::Orm& h, std::string_view table) {
  std::vector<UniqueInfo> out;
  for (auto& row : QueryTexts(h,
                              "SELECT c.conname, string_agg(a.attname, ',' ORDER BY k.n) FROM pg_constraint c "
                              "CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS k(attnum, n) "
                              "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
                              "WHERE c.conrelid = quote_ident($1)::regclass AND c.contype = 'u' "
                              "GROUP BY c.conname ORDER BY c.conname",
                              {std::string(table)})) {
    out.push_back(UniqueInfo{row[0], split(row[1])});
  }
  return out;
}

// Finds out whether zero is stored as NULL by trying it: the column's own Write encodes the field
// of a zero record, and the null flag of the parameter decides the suffix.
std::string FieldCodec(const db::TableInfo& table, const db::Column& column) {
  db::AnyRecord zero(table);
  db::Param p;
  column.ops->Write(zero.Get(), p);
  return std::string(column.ops->TypeName()) + (p.null ? " OR NULL" : "");
}

std::string SchemaText(const db::Orm& h, const db::TableInfo& table) {
  auto list = [](const std::vector<std::string>& columns) {
    std::string out = "(";
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + columns[i];
    return out + ")";
  };
  const std::string& name = table.Name();
  std::vector<std::pair<std::string, std::string>> comments = ColumnComments(h, name);
  std::string out = "table " + name + "\n";
  for (const ColumnInfo& c : Columns(h, name)) {
    out += "  " + c.name + " " + c.type + (c.not_null ? " NOT NULL" : "");
    if (!c.default_value.empty()) out += " DEFAULT " + c.default_value;
    const db::Column* field = table.FindColumn(c.name);
    // Columns are walked as the database has them, so one that the descriptor lacks is still
    // printed, marked "<no field>".
    out += " FROM " + (field != nullptr ? FieldCodec(table, *field) : "<no field>");
    for (const auto& [column, comment] : comments) {
      if (column != c.name) continue;
      std::string oneLine = comment;
      // Backslashes are doubled before newlines are escaped; in the other order the backslash of a
      // fresh \n would be doubled as well. The result keeps each column on one line.
      replaceAll(oneLine, "\\", "\\\\");
      replaceAll(oneLine, "\n", "\\n");
      out += oneLine.empty() ? " --" : " -- " + oneLine;
    }
    out += "\n";
  }
  std::vector<std::string> pk = PrimaryKey(h, name);
  if (!pk.empty()) out += "  PRIMARY KEY " + list(pk) + "\n";
  for (const UniqueInfo& u : UniqueConstraints(h, name)) out += "  UNIQUE " + u.name + " " + list(u.columns) + "\n";
  for (const IndexInfo& i : Indexes(h, name)) {
    out += "  INDEX " + i.name + (i.unique ? " UNIQUE " : " ") + list(i.columns) + "\n";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ColumnComments(const db::Orm& h, std::string_view table) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& row : QueryTexts(h,
                              "SELECT a.attname, col_description(a.attrelid, a.attnum) FROM pg_attribute a "
                              "WHERE a.attrelid = quote_ident($1)::regclass AND a.attnum > 0 AND NOT "
                              "a.attisdropped AND col_description(a.attrelid, a.attnum) IS NOT NULL "
                              "ORDER BY a.attnum",
                              {std::string(table)})) {
    out.emplace_back(row[0], row[1]);
  }
  return out;
}

std::vector<std::string> CommentedColumns(const db::Orm& h, std::string_view table) {
  std::vector<std::string> out;
  for (const auto& [column, comment] : ColumnComments(h, table)) {
    if (!comment.empty()) out.push_back(column);
  }
  return out;
}

StoredTexts StoredRow(const db::Orm& h, const db::TableInfo& table, const std::vector<std::string>& key) {
  StoredTexts out;
  const auto& pk = table.PrimaryKey();
  // The key is checked before any SQL is built, since each key column gets one placeholder and
  // needs exactly one argument.
  if (pk.empty() || pk.size() != key.size()) {
    ADD_FAILURE() << table.Name() << ": give one text per primary key column (" << pk.size() << ")";
    return out;
  }
  // For a key column id and a column name this builds SELECT "id"::text, "name"::text FROM the
  // table WHERE "id"::text = $1.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < table.Columns().size(); ++i) {
    sql += (i ? ", " : "") + db::QuoteIdent(table.Columns()[i]->name) + "::text";
  }
  sql += " FROM " + db::QuoteIdent(table.Name()) + " WHERE ";
  for (size_t i = 0; i < pk.size(); ++i) {
    // The comparison is between texts, so a key must be spelled as PostgreSQL prints it: an
    // integer key 7 matches "7" but not "07".
    sql += (i ? " AND " : "") + db::QuoteIdent(pk[i]->name) + "::text = $" + std::to_string(i + 1);
  }
  std::vector<std::vector<std::string>> rows = QueryTexts(h, sql, key);
  if (rows.size() != 1) {
    ADD_FAILURE() << table.Name() << ": " << rows.size() << " rows with the key";
    return out;
  }
  // The select list was built from the same descriptor order, so cell i belongs to column i.
  for (size_t i = 0; i < table.Columns().size(); ++i) out.emplace_back(table.Columns()[i]->name, rows[0][i]);
  return out;
}

}  // namespace tunvex::testsupport
