// The record engine: reads and writes records through their descriptors on
// a pooled PostgreSQL connection or inside one transaction.
//
//   db::Orm h = db::DB.DB;                                  // the process-wide handle
//   model::Instance inst;
//   Error err = h.Where("instance_id = ?", id).Take(inst);  // one row, any order
//   err = h.Where("instance_id = ? and func_type <> ?", id, "ROLLBACK")
//             .Order("create_time desc").First(rec);       // ties broken by primary key
//   std::vector<model::InstanceConf> confs;
//   err = h.Where("instance_id = ?", id).Find(confs);        // every row; none is no error
//   err = h.Where("module = ANY(?)", std::vector<int32_t>{1, 2}).Find(list);
//   err = tx.Save(conf);                                     // update by key, insert when no row matched
//   err = tx.Insert(records);                                // every record, with its hooks
//   if (err.Is(db::ErrRecordNotFound)) ...                   // Take and First found nothing
//
// Every record a read fills goes through its descriptor's AfterFind hook,
// if any, after its columns; a failing hook fails the read.
//
// Raw reads that do not map onto one record (counts, joins) go through
// h.Raw(literal, values...), which returns db::Rows.
//
// Condition and order texts must be literals: "?" stands for one bound
// value (checked against the number of values at compile time), and a bare
// word that names a column of the record is quoted when the statement is
// built (so `limit`, `user` or `index` work as column names); write SQL
// keywords in any case. Values are always bound, never spliced. Each
// statement is traced through the handle's logger with the location of the
// call that ran it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/column.h"
#include "pkg/db/logger.h"
#include "pkg/db/pg.h"
#include "pkg/db/table.h"

namespace tunvex::db {

// Take and First found no row. Compare by identity (err.Is).
extern const Error ErrRecordNotFound;
// AdvisoryLock waited as long as it was allowed to.
extern const Error ErrLockTimeout;
// How much longer than its wait the round trip of AdvisoryLock may take
// before its connection counts as lost.
inline constexpr std::chrono::milliseconds kLockAnswerMargin{15000};

class Orm;
namespace internal {
// Runs an SQL text (prepared when it has parameters, $1, $2, ...) and
// traces it. The engine's own statements built from descriptors (DDL,
// migration) and tests only: program code reads and writes through
// literals (Where, Order, Exec, Raw), so no text from outside can become
// SQL.
Result<PgResult> RunSql(const Orm& handle, const std::string& sql, const std::vector<Param>& params,
                        const std::source_location& loc);
}  // namespace internal

namespace internal {

// Number of "?" outside quotes; -1 when a quote is not closed.
consteval int CountPlaceholders(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) ++j;
      if (j >= s.size()) return -1;
      i = j;
    } else if (c == '?') {
      ++n;
    }
  }
  return n;
}

// Called only when a literal is wrong: not constexpr, so the compiler
// reports the call as the error.
void SqlLiteralError(const char* why);

}  // namespace internal

// A condition or statement literal with one "?" per bound value.
template <class... Args>
struct BasicSql {
  std::string_view text;
  std::source_location loc;

  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicSql(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {
    int n = internal::CountPlaceholders(text);
    if (n < 0) internal::SqlLiteralError("unclosed quote in SQL literal");
    if (n != static_cast<int>(sizeof...(Args))) internal::SqlLiteralError("number of ? differs from values given");
  }
};
template <class... Args>
using Sql = BasicSql<std::type_identity_t<Args>...>;

// An order literal ("create_time desc").
struct OrderBy {
  std::string_view text;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval OrderBy(const S& s) : text(s) {  // NOLINT
    if (internal::CountPlaceholders(text) != 0) internal::SqlLiteralError("an order takes no values");
  }
};

// A column name literal of a column-set update.
struct ColumnName {
  std::string_view text;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval ColumnName(const S& s) : text(s) {}  // NOLINT
};

// One column of a column-set update.
struct SetValue {
  std::string column;
  Param value;
};

// Binds a value the way columns store it; texts as text, lists as arrays
// (for "= ANY(?)"). A list is masked in the SQL trace when any of its
// elements is (Param::masked).
template <class A>
void BindArg(const A& a, Param& out);

namespace internal {
std::string ArrayLiteral(const std::vector<Param>& elems);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace internal

template <class A>
void BindArg(const A& a, Param& out) {
  if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    out.SetText(std::string_view(a));
  } else if constexpr (internal::IsVector<A>::value && !std::is_same_v<A, std::vector<uint8_t>>) {
    std::vector<Param> elems(a.size());
    bool masked = false;
    for (size_t i = 0; i < a.size(); ++i) {
      BindArg(a[i], elems[i]);
      masked = masked || elems[i].masked;
    }
    out.SetText(internal::ArrayLiteral(elems));
    out.masked = masked;  // one protected element keeps the whole list out of the SQL trace
  } else {
    static_assert(SqlCodec<A>, "this value cannot be bound: specialise db::ColumnCodec<A>");
    ColumnCodec<A>::Write(a, out);
  }
}

template <class V>
SetValue Set(ColumnName column, const V& v) {
  SetValue s{std::string(column.text), {}};
  BindArg(v, s.value);
  return s;
}

namespace internal {
class Pool;
struct TxState;
}  // namespace internal

class Query;

// The rows of a raw read. Values are read through the column codecs, as a
// record's fields are.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PgResult res) : res_(std::move(res)) {}

  int Size() const { return res_.Rows(); }
  int Columns() const { return res_.Cols(); }
  std::string_view Name(int col) const;
  bool IsNull(int row, int col) const;
  // The value as the server sent it (json as its text, bytea in hex).
  std::string_view Text(int row, int col) const;
  // Reads one value into out as a field of type T reads its column; a
  // position outside the rows is an error.
  template <class T>
  Error Scan(int row, int col, T& out) const {
    std::string scratch;
    Cell c;
    if (Error err = cellAt(row, col, scratch, c)) return err;
    return ColumnCodec<T>::Read(out, c);
  }

 private:
  Error cellAt(int row, int col, std::string& scratch, Cell& out) const;
  PgResult res_;
};

// The handle of the database: the connection pool, or one open transaction.
// Cheap to copy; every copy runs on the same pool or transaction.
class Orm {
 public:
  Orm() = default;
  explicit operator bool() const { return pool_ != nullptr; }
  bool InTransaction() const { return tx_ != nullptr; }
  FileLogger* Logger() const;

  template <class... A>
  Query Where(Sql<A...> cond, const A&... args) const;
  Query Order(OrderBy order) const;

  template <Record T>
  Error Take(T& out, std::source_location loc = std::source_location::current()) const;
  template <Record T>
  Error First(T& out, std::source_location loc = std::source_location::current()) const;
  Error Take(AnyRecord& out, std::source_location loc = std::source_location::current()) const;
  template <Record T>
  Error Find(std::vector<T>& out, std::source_location loc = std::source_location::current()) const;

  // Inserts the record after its BeforeCreate hook; column defaults fill
  // zero fields (and the fields take them); an auto-increment key comes
  // back into the record. AfterSave runs after the insert.
  template <Record T>
  Error Insert(T& rec, std::source_location loc = std::source_location::current()) const {
    return insertRecord(T::Descriptor(), &rec, false, loc);
  }
  // Inserts a record known by its descriptor, exactly as Insert of its
  // type does.
  Error Insert(AnyRecord& rec, std::source_location loc = std::source_location::current()) const {
    return insertRecord(rec.Table(), rec.Get(), false, loc);
  }
  // Inserts every record, each with its hooks, in one transaction (or in
  // the current one). An empty list is an error.
  template <Record T>
  Error Insert(std::vector<T>& recs, std::source_location loc = std::source_location::current()) const {
    return eachRecord(T::Descriptor(), recs.data(), sizeof(T), recs.size(), false, loc);
  }
  // Updates the row with the record's primary key (after BeforeUpdate) and
  // inserts the record (after BeforeCreate) when no row matched; a record
  // whose single key is empty is inserted. AfterSave runs after either.
  template <Record T>
  Error Save(T& rec, std::source_location loc = std::source_location::current()) const {
    return saveRecord(T::Descriptor(), &rec, loc);
  }
  Error Save(AnyRecord& rec, std::source_location loc = std::source_location::current()) const {
    return saveRecord(rec.Table(), rec.Get(), loc);
  }
  // Inserts every record with its hooks; a record whose key exists replaces
  // the stored row. An empty list is an error.
  template <Record T>
  Error Save(std::vector<T>& recs, std::source_location loc = std::source_location::current()) const {
    return eachRecord(T::Descriptor(), recs.data(), sizeof(T), recs.size(), true, loc);
  }

  // Runs a statement literal with bound values ("?" each); returns the rows
  // it touched. The literal is sent as written: quote identifiers in it.
  template <class... A>
  Result<int64_t> Exec(Sql<A...> sql, const A&... args) const {
    std::vector<Param> params(sizeof...(A));
    size_t i = 0;
    (BindArg(args, params[i++]), ...);
    return execLiteral(sql.text, params, sql.loc);
  }

  // Runs a read literal with bound values ("?" each) for what does not map
  // onto one record (counts, joins, reports) and returns its rows. Like
  // Exec, the literal is sent as written: quote identifiers in it.
  //   Result<db::Rows> r = h.Raw(R"(SELECT count(*) FROM "instances" WHERE "cluster_id" = ?)", id);
  //   int64_t n = 0;
  //   if (!r.err) err = r.value.Scan(0, 0, n);
  template <class... A>
  Result<Rows> Raw(Sql<A...> sql, const A&... args) const {
    std::vector<Param> params(sizeof...(A));
    size_t i = 0;
    (BindArg(args, params[i++]), ...);
    return rawLiteral(sql.text, params, sql.loc);
  }

  // A handle on one connection of its own: one the pool keeps idle, taken
  // out of the pool for good once it has answered a round trip (an idle
  // connection whose server side has gone, as after a server restart, is
  // closed and the next one tried), else one opened now outside the pool's
  // limits. Every statement and transaction of it and of its copies runs on
  // that connection, so session state (an advisory lock) holds for all of
  // them. The connection is closed when the last copy is gone; one that
  // breaks is not replaced (later statements fail). A statement made on it
  // while its transaction is open fails too.
  Result<Orm> Dedicated(std::source_location loc = std::source_location::current()) const;
  // One round trip on a connection of the handle ("SELECT 1"), outside a
  // transaction: none when the server answered. On a Dedicated handle it
  // tells whether its own connection, and with it the session's advisory
  // locks, is still there; DedicatedLost says so after a failure.
  Error Ping(std::source_location loc = std::source_location::current()) const;
  // True when this is a Dedicated handle whose connection has been closed
  // (it broke, or a failed transaction could not be ended on it): its
  // session, and every advisory lock taken in it, is gone. Take a new
  // Dedicated handle to go on.
  bool DedicatedLost() const;
  // Takes the session advisory lock `key` on a Dedicated handle outside a
  // transaction, waiting at most `wait` while another session holds it
  // (ErrLockTimeout when the wait runs out). Held until the connection is
  // closed. Its round trip may take `wait` plus kLockAnswerMargin before the
  // connection counts as lost (ConnParams::round_trip_timeout).
  Error AdvisoryLock(int64_t key, std::chrono::milliseconds wait,
                     std::source_location loc = std::source_location::current()) const;

  // The engine's internals, used by the transaction runner, migrations and
  // tests; queries and writes go through the operations above.
  Orm(std::shared_ptr<internal::Pool> pool, std::shared_ptr<internal::TxState> tx)
      : pool_(std::move(pool)), tx_(std::move(tx)) {}
  const std::shared_ptr<internal::Pool>& pool() const { return pool_; }
  const std::shared_ptr<internal::TxState>& tx() const { return tx_; }
  // Begins a transaction on a connection of the pool.
  Result<Orm> Begin(const std::source_location& loc) const;
  Error Commit() const;
  Error Rollback() const;

 private:
  friend class Query;
  enum class Kind { Take, First, Find };

  Error insertRecord(const TableInfo& t, void* rec, bool upsert, const std::source_location& loc) const;
  Error saveRecord(const TableInfo& t, void* rec, const std::source_location& loc) const;
  Error eachRecord(const TableInfo& t, void* recs, size_t stride, size_t n, bool upsert,
                   const std::source_location& loc) const;
  // `wait` bounds the round trip in place of the connection's own bound.
  Result<int64_t> execLiteral(std::string_view sql, const std::vector<Param>& params, const std::source_location& loc,
                              std::chrono::milliseconds wait = {}) const;
  Result<Rows> rawLiteral(std::string_view sql, const std::vector<Param>& params,
                          const std::source_location& loc) const;
  // Runs a read; `next` gives the record to fill for each row (told the
  // number of rows).
  Error query(const TableInfo& t, Kind kind, const std::vector<std::string_view>& conds, std::string_view order,
              const std::vector<Param>& params, const std::function<void*(int rows)>& next,
              const std::source_location& loc) const;
  Result<int64_t> updateColumns(const TableInfo& t, const std::vector<std::string_view>& conds,
                                const std::vector<Param>& params, std::vector<SetValue> sets,
                                const std::function<Error(HookScope&)>& hook, const std::source_location& loc) const;

  std::shared_ptr<internal::Pool> pool_;
  std::shared_ptr<internal::TxState> tx_;
};

// A read or column-set update being put together; conditions AND together.
class Query {
 public:
  explicit Query(Orm orm) : orm_(std::move(orm)) {}

  template <class... A>
  Query& Where(Sql<A...> cond, const A&... args) {
    conds_.push_back(cond.text);
    (BindArg(args, params_.emplace_back()), ...);
    return *this;
  }
  Query& Order(OrderBy order) {
    order_ = order.text;
    return *this;
  }

  // One matching row in no defined order; ErrRecordNotFound when none.
  template <Record T>
  Error Take(T& out, std::source_location loc = std::source_location::current()) const {
    return orm_.query(
        T::Descriptor(), Orm::Kind::Take, conds_, order_, params_, [&](int) -> void* { return &out; }, loc);
  }
  // The first matching row after the order, ties broken by the primary key
  // ascending; ErrRecordNotFound when none.
  template <Record T>
  Error First(T& out, std::source_location loc = std::source_location::current()) const {
    return orm_.query(
        T::Descriptor(), Orm::Kind::First, conds_, order_, params_, [&](int) -> void* { return &out; }, loc);
  }
  // Take of a record known by its descriptor.
  Error Take(AnyRecord& out, std::source_location loc = std::source_location::current()) const {
    return orm_.query(
        out.Table(), Orm::Kind::Take, conds_, order_, params_, [&](int) -> void* { return out.Get(); }, loc);
  }
  // Every matching row (replacing the list's content).
  template <Record T>
  Error Find(std::vector<T>& out, std::source_location loc = std::source_location::current()) const {
    out.clear();
    auto next = [&](int rows) -> void* {
      if (out.empty()) out.reserve(rows);
      return &out.emplace_back();
    };
    return orm_.query(T::Descriptor(), Orm::Kind::Find, conds_, order_, params_, next, loc);
  }
  // Sets the given columns on every matching row, after the record's
  // BeforeUpdate hook (which may add columns, and sees the values through
  // HookScope::ColumnValue); returns the rows touched. Conditions and at
  // least one column are required. A protected column (a secret) takes
  // only its stored form: a clear value is sealed before it is bound.
  template <Record T>
  Result<int64_t> Updates(std::initializer_list<SetValue> sets,
                          std::source_location loc = std::source_location::current()) const {
    auto hook = [](HookScope& scope) -> Error {
      const RawHook& h = T::Descriptor().BeforeUpdate();
      if (!h) return Error();
      T zero{};
      return h(&zero, scope);
    };
    return orm_.updateColumns(T::Descriptor(), conds_, params_, std::vector<SetValue>(sets), hook, loc);
  }

 private:
  Orm orm_;
  std::vector<std::string_view> conds_;
  std::string_view order_;
  std::vector<Param> params_;
};

template <class... A>
Query Orm::Where(Sql<A...> cond, const A&... args) const {
  Query q(*this);
  q.Where<A...>(cond, args...);
  return q;
}

template <Record T>
Error Orm::Take(T& out, std::source_location loc) const {
  return Query(*this).Take(out, loc);
}
template <Record T>
Error Orm::First(T& out, std::source_location loc) const {
  return Query(*this).First(out, loc);
}
template <Record T>
Error Orm::Find(std::vector<T>& out, std::source_location loc) const {
  return Query(*this).Find(out, loc);
}
inline Error Orm::Take(AnyRecord& out, std::source_location loc) const { return Query(*this).Take(out, loc); }

}  // namespace tunvex::db
