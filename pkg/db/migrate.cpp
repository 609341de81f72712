/*
 * Creates missing tables and adds missing columns and indexes by comparing table descriptors with
 * the database's information_schema. HasTable decides between creation and extension; the
 * statements for one table are collected first and then run together by runAll. Outside a caller's
 * transaction each table commits on its own, so tables done before a failure stay done. Inside
 * one, the caller decides about commit and rollback.
 */
#include "pkg/db/migrate.h"

#include <set>
#include <string>

namespace tunvex::db {
namespace {

// Runs the statements in one transaction (or in the caller's).
Error runAll(const Orm& handle, const std::vector<std::string>& stmts, const std::source_location& loc) {
  // Returning here spares an up-to-date table without indexes an empty transaction.
  if (stmts.empty()) return Error();
  Orm tx = handle;
  if (!handle.InTransaction()) {
    Result<Orm> begun = handle.Begin(loc);
    if (begun.err) return begun.err;
    tx = begun.value;
  }
  for (const std::string& s : stmts) {
    Result<PgResult> r = internal::RunSql(tx, s, {}, loc);
    if (r.err) {
      // Only a transaction begun here is rolled back; the caller's stays open for the caller to
      // end. The statement's error is returned whatever the rollback gives.
      if (!handle.InTransaction()) tx.Rollback();
      return r.err;
    }
  }
  return handle.InTransaction() ? Error() : tx.Commit();
}

// The table comes first because the index and comment statements refer to it.
std::vector<std::string> createStatements(const TableInfo& t) {
  std::vector<std::string> stmts{t.CreateTableSql()};
  for (std::string& s : t.CreateIndexSql()) stmts.push_back(std::move(s));
  for (std::string& s : t.CommentSql()) stmts.push_back(std::move(s));
  return stmts;
}

// The rows of a catalogue query about one table (its name bound as $1),
// traced with the caller's location.
Result<Rows> aboutTable(const Orm& handle, const char* sql, const TableInfo& t, const std::source_location& loc) {
  Param name;
  name.SetText(t.Name());
  Result<PgResult> r = internal::RunSql(handle, sql, {name}, loc);
  if (r.err) return r.err;
  return Rows(std::move(r.value));
}

Result<std::set<std::string>> existingColumns(const Orm& handle, const TableInfo& t, const std::source_location& loc) {
  Result<Rows> r = aboutTable(
      handle,
      "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1", t,
      loc);
  if (r.err) return r.err;
  std::set<std::string> cols;
  // The text is a view into the result, which ends with this function, so the set stores its own
  // copies.
  for (int i = 0; i < r.value.Size(); ++i) cols.emplace(r.value.Text(i, 0));
  return cols;
}

}  // namespace

// information_schema.tables lists views too, so a view of this name in the current schema also
// counts as existing.
Result<bool> HasTable(const Orm& handle, const TableInfo& table, std::source_location loc) {
  Result<Rows> r = aboutTable(
      handle,
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1", table,
      loc);
  if (r.err) return r.err;
  int64_t n = 0;
  if (Error err = r.value.Scan(0, 0, n)) return err;
  return n != 0;
}

Result<int64_t> CountRows(const Orm& handle, const TableInfo& table, std::source_location loc) {
  // A table name cannot be a bound parameter in FROM, so it is written in as a quoted identifier.
  Result<PgResult> r = internal::RunSql(handle, "SELECT count(*) FROM " + QuoteIdent(table.Name()), {}, loc);
  if (r.err) return r.err;
  Rows rows(std::move(r.value));
  int64_t n = 0;
  if (Error err = rows.Scan(0, 0, n)) return err;
  return n;
}

Error CreateTables(const Orm& handle, std::span<const TableInfo* const> tables, std::vector<const TableInfo*>* created,
                   std::source_location loc) {
  for (const TableInfo* t : tables) {
    Result<bool> has = HasTable(handle, *t, loc);
    if (has.err) return has.err;
    if (has.value) continue;
    if (Error err = runAll(handle, createStatements(*t), loc)) return err;
    // Appended after runAll succeeded, so a table whose creation failed is not reported. In a
    // caller's transaction the entry holds only if that transaction commits.
    if (created) created->push_back(t);
  }
  return Error();
}

Error AutoMigrate(const Orm& handle, std::span<const TableInfo* const> tables, std::source_location loc) {
  for (const TableInfo* t : tables) {
    Result<bool> has = HasTable(handle, *t, loc);
    if (has.err) return has.err;
    if (!has.value) {
      if (Error err = runAll(handle, createStatements(*t), loc)) return err;
      continue;
    }
    Result<std::set<std::string>> cols = existingColumns(handle, *t, loc);
    if (cols.err) return cols.err;
    std::vector<std::string> stmts;
    for (const Column* c : t->Columns()) {
      // The comparison is by exact name. A column that exists is skipped altogether, so a changed
      // type or comment in the descriptor has no effect on it.
      if (cols.value.count(c->name)) continue;
      stmts.push_back(t->AddColumnSql(*c));
      if (!c->comment.empty()) {
        stmts.push_back("COMMENT ON COLUMN " + QuoteIdent(t->Name()) + "." + QuoteIdent(c->name) + " IS " +
                        QuoteLiteral(c->comment));
      }
    }
    // Index statements are sent without a look at which indexes exist, so their SQL has to
    // tolerate one that is already there. They follow the column additions because an index may
    // cover a new column.
    for (std::string& s : t->CreateIndexSql()) stmts.push_back(std::move(s));
    if (Error err = runAll(handle, stmts, loc)) return err;
  }
  return Error();
}

}  // namespace tunvex::db
