/*
 * Runs SQL over a pool of PostgreSQL connections and maps rows to records through table
 * descriptors. Reads and writes go through runOn, which checks the parameters, uses the
 * transaction's connection or borrows one from the Pool, and executes; traceStmt then reports the
 * outcome, failed or not, to the FileLogger. The record operations add SQL from the descriptors,
 * hooks and column codecs around that pair. A dedicated pool holds a single connection so that
 * session state survives between statements. Transaction state is shared by the copies of a handle
 * and ends with Commit or Rollback.
 */
#include "pkg/db/orm.h"

#include <algorithm>
#include <optional>

#include "pkg/base/fmt.h"
#include "pkg/db/pool.h"

namespace tunvex::db {

// Callers tell this apart from a database failure with Is, as FileLogger::Trace does, so the same
// object has to be returned and not a new error with the same text.
const Error ErrRecordNotFound = NewError("record not found");
const Error ErrLockTimeout = NewError("lock wait timed out");

namespace {

const Error& errEmptySlice() {
  static const Error e = NewError("empty slice found");
  return e;
}

const Error& errDedicatedGone() {
  static const Error e = NewError("the handle's dedicated connection is in use or lost");
  return e;
}

const Error& errTxDone() {
  static const Error e = NewError("invalid transaction: already committed or rolled back");
  return e;
}

// PostgreSQL gives its built-in types fixed OIDs, so they need no lookup on the server.
constexpr Oid kJsonOid = 114;
constexpr Oid kJsonbOid = 3802;
constexpr Oid kByteaOid = 17;

// "?" outside quotes becomes $1, $2, ...
std::string numberPlaceholders(std::string_view lit, int first = 1) {
  std::string out;
  int n = first;
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    // A question mark in a quoted text or identifier is not a placeholder: "a = ? AND b = '?'"
    // becomes "a = $1 AND b = '?'". Outside quotes each one is numbered, so an operator spelled
    // with a question mark cannot be written there.
    if (c == '\'' || c == '"') {
      size_t end = lit.find(c, i + 1);
      if (end == std::string_view::npos) end = lit.size() - 1;
      out.append(lit.substr(i, end - i + 1));
      i = end;
    } else if (c == '?') {
      out += "$" + std::to_string(n++);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Cell paramCell(const Param& p) { return p.null ? Cell::Null() : Cell::Text(p.text); }

}  // namespace

namespace internal {

void SqlLiteralError(const char*) {}

// Builds a PostgreSQL array literal. Quoting each element that is not null keeps commas, braces,
// empty texts and the word NULL as plain text, while a bare NULL is a real null: the elements a"b
// and null give {"a\"b",NULL}. No elements give {}.
std::string ArrayLiteral(const std::vector<Param>& elems) {
  std::string out = "{";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out.push_back(',');
    if (elems[i].null) {
      out += "NULL";
      continue;
    }
    out.push_back('"');
    for (char c : elems[i].text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out + "}";
}

// ---- pool ----

Pool::~Pool() = default;

// Age counts from the opening of the connection, not from its last use. A lifetime of zero or less
// means no limit.
bool Pool::expired(const PgConn& c) const {
  return limits_.max_lifetime.count() > 0 && std::chrono::steady_clock::now() - c.OpenedAt() >= limits_.max_lifetime;
}

// Makes a pool limited to one connection. With a connection given, the pool starts as already
// opened and counts it; without one, the first Acquire opens it. After that Acquire does not open
// a second.
std::shared_ptr<Pool> Pool::NewDedicated(std::unique_ptr<PgConn> first) const {
  PoolLimits limits;
  limits.max_idle = 1;
  limits.max_open = 1;
  auto pool = std::make_shared<Pool>(params_, limits, logger_);
  pool->dedicated_ = true;
  if (first) {
    pool->opened_ = true;
    pool->open_ = 1;
    pool->idle_.push_back(std::move(first));
  }
  return pool;
}

std::unique_ptr<PgConn> Pool::TakeIdle() {
  std::unique_lock lock(mu_);
  while (!idle_.empty()) {
    std::unique_ptr<PgConn> c = std::move(idle_.front());
    idle_.pop_front();
    // The connection leaves this pool for good, so it stops counting against max_open and a waiter
    // may open another. One that is broken or too old is closed as the loop goes on.
    --open_;
    cv_.notify_one();
    if (c->Ok() && !expired(*c)) return c;
  }
  return nullptr;
}

Result<std::unique_ptr<PgConn>> Pool::Acquire() {
  std::unique_lock lock(mu_);
  // A dedicated pool that has had its connection does not replace it, because locks and settings
  // of the session would be gone without notice. An empty idle list means in use or lost, and
  // gives an error at once instead of a wait.
  if (dedicated_ && opened_) {
    if (idle_.empty()) return errDedicatedGone();
    std::unique_ptr<PgConn> c = std::move(idle_.front());
    idle_.pop_front();
    if (!c->Ok()) {
      --open_;
      lost_ = true;
      return errDedicatedGone();
    }
    return Result<std::unique_ptr<PgConn>>(std::move(c));
  }
  opened_ = dedicated_;
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<PgConn> c = std::move(idle_.front());
      idle_.pop_front();
      if (!c->Ok() || expired(*c)) {
        --open_;
        continue;
      }
      return Result<std::unique_ptr<PgConn>>(std::move(c));
    }
    // open_ counts idle and borrowed connections together. A max_open of zero or less means no
    // limit.
    if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
    // The loop tests everything again after waking, so a wake-up without a free connection does no
    // harm.
    cv_.wait(lock);
  }
  // The slot is counted before the lock is dropped, so that callers opening at the same time
  // cannot exceed max_open. Opening runs without the lock because it waits on the network; if it
  // fails, the slot is given back and one waiter is woken.
  ++open_;
  lock.unlock();
  Result<std::unique_ptr<PgConn>> c = PgConn::Open(params_);
  if (c.err) {
    lock.lock();
    --open_;
    cv_.notify_one();
  }
  return c;
}

void Pool::Release(std::unique_ptr<PgConn> conn) {
  if (!conn) return;
  // A connection still inside a transaction is not reused, since the next borrower would run its
  // statements in it. A dedicated one is kept past its lifetime, as replacing it would lose the
  // session.
  bool keep = conn->Ok() && pq().transactionStatus(conn->get()) == PQTRANS_IDLE && (dedicated_ || !expired(*conn));
  std::unique_lock lock(mu_);
  if (keep && static_cast<int>(idle_.size()) < limits_.max_idle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    lost_ = lost_ || dedicated_;
    lock.unlock();
    // Closing talks to the server, so it is done without the lock.
    conn.reset();
    lock.lock();
  }
  cv_.notify_one();
}

void Pool::SetLimits(PoolLimits limits) {
  std::unique_lock lock(mu_);
  limits_ = limits;
  // Surplus idle connections are closed at once; borrowed ones are judged against the new limits
  // when they come back.
  while (static_cast<int>(idle_.size()) > std::max(limits_.max_idle, 0)) {
    idle_.pop_back();
    --open_;
  }
  // A higher max_open can admit several waiters, so waking one would not be enough.
  cv_.notify_all();
}

bool Pool::Lost() const {
  std::unique_lock lock(mu_);
  return lost_;
}

PoolLimits Pool::Limits() const {
  std::unique_lock lock(mu_);
  return limits_;
}

int Pool::OpenCount() const {
  std::unique_lock lock(mu_);
  return open_;
}

int Pool::IdleCount() const {
  std::unique_lock lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace internal

// ---- statements ----

FileLogger* Orm::Logger() const { return pool_ ? pool_->Logger() : nullptr; }

bool Orm::DedicatedLost() const { return pool_ && pool_->Dedicated() && pool_->Lost(); }

namespace {

struct RunOutcome {
  PgResult res;
  Error err;
  // -1 means no result came back, as when the parameters were refused, and the trace prints it as
  // a dash. A result that carries an error counts as 0.
  int64_t rows = -1;
};

// The one check of every value on its way to the driver: a text holding a
// NUL byte would be stored cut at the NUL (libpq takes C texts), and a
// value its codec refused cannot be stored as it is. Nothing is sent then.
Error refuseParams(const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p.null) continue;
    const char* why = p.refused;
    if (why == nullptr && p.text.find('\0') != std::string::npos) {
      why = "holds a NUL byte, which a PostgreSQL text cannot hold";
    }
    if (why == nullptr) continue;
    if (!p.name.empty()) return fmt::Errorf("column %s: the value %s", std::string(p.name), why);
    return fmt::Errorf("parameter $%d: the value %s", static_cast<int64_t>(i + 1), why);
  }
  return Error();
}

// Runs one statement and returns its result, error and row count together, so the caller can trace
// a failure as well. The parameters are checked before a connection is taken, and a finished
// transaction is refused instead of falling back to the pool, where the statement would run
// outside it.
RunOutcome runOn(const Orm& orm, const std::string& sql, const std::vector<Param>& params, bool prepare,
                 std::chrono::milliseconds wait = {}) {
  RunOutcome out;
  if (!orm) {
    out.err = NewError("database is not open");
    return out;
  }
  if ((out.err = refuseParams(params))) return out;
  // Declared at function level so that the borrowed connection is held until the result has been
  // checked.
  std::optional<internal::Lease> lease;
  PgConn* conn = nullptr;
  if (orm.tx()) {
    if (orm.tx()->done || !orm.tx()->conn) {
      out.err = errTxDone();
      return out;
    }
    conn = orm.tx()->conn.get();
  } else {
    Result<std::unique_ptr<PgConn>> c = orm.pool()->Acquire();
    if (c.err) {
      out.err = c.err;
      return out;
    }
    lease.emplace(orm.pool().get(), std::move(c.value));
    conn = lease->get();
  }
  // A statement without parameters goes out as plain text unless the caller asks for preparation,
  // which query and the record operations do because their SQL repeats.
  out.res = (params.empty() && !prepare) ? conn->Exec(sql, wait) : conn->ExecParams(sql, params, prepare, wait);
  out.err = conn->Check(out.res);
  if (out.res) out.rows = out.err ? 0 : out.res.Affected();
  return out;
}

void traceStmt(const Orm& orm, const std::source_location& loc, SteadyTime start, const std::string& sql,
               const std::vector<Param>& params, int64_t rows, const Error& err) {
  FileLogger* logger = orm.Logger();
  if (logger == nullptr) return;
  logger->Trace(
      loc, start,
      [&]() -> std::pair<std::string, int64_t> {
        // With ParameterizedQueries the text keeps its $1 markers and the values stay out of the
        // log. Capturing by reference works because Trace calls this before it returns.
        return {logger->ParameterizedQueries ? sql : ExplainSql(sql, params), rows};
      },
      err);
}

// The start comes from the logger's clock because Trace subtracts it from that same clock, which
// tests may replace.
SteadyTime startTime(const Orm& orm) {
  FileLogger* logger = orm.Logger();
  return logger ? logger->Now() : std::chrono::steady_clock::now();
}

}  // namespace

// Takes SQL that already uses $1 markers, unlike rawLiteral and execLiteral, which number question
// marks first.
Result<PgResult> internal::RunSql(const Orm& handle, const std::string& sql, const std::vector<Param>& params,
                                  const std::source_location& loc) {
  SteadyTime start = startTime(handle);
  RunOutcome out = runOn(handle, sql, params, !params.empty());
  traceStmt(handle, loc, start, sql, params, out.rows, out.err);
  if (out.err) return out.err;
  return Result<PgResult>(std::move(out.res));
}

Result<Rows> Orm::rawLiteral(std::string_view lit, const std::vector<Param>& params,
                             const std::source_location& loc) const {
  Result<PgResult> r = internal::RunSql(*this, numberPlaceholders(lit), params, loc);
  if (r.err) return r.err;
  return Rows(std::move(r.value));
}

std::string_view Rows::Name(int col) const {
  if (col < 0 || col >= Columns()) return {};
  return pq().fname(res_.get(), col);
}

bool Rows::IsNull(int row, int col) const {
  // A position outside the result counts as null, so Text returns an empty view for it; cellAt
  // reports it as an error.
  return row < 0 || row >= Size() || col < 0 || col >= Columns() || pq().getisnull(res_.get(), row, col);
}

// A null and an empty text look the same here; IsNull tells them apart. The view points into the
// result and is valid as long as that lives.
std::string_view Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string_view(pq().getvalue(res_.get(), row, col), pq().getlength(res_.get(), row, col));
}

// For a bytea value out points into scratch, so scratch must stay unchanged while out is in use.
// The server sends such a value as hexadecimal text: \x4869 is decoded to the two bytes "Hi".
Error Rows::cellAt(int row, int col, std::string& scratch, Cell& out) const {
  if (row < 0 || row >= Size() || col < 0 || col >= Columns()) {
    return fmt::Errorf("no value at row %d, column %d (%d rows of %d columns)", static_cast<int64_t>(row),
                       static_cast<int64_t>(col), static_cast<int64_t>(Size()), static_cast<int64_t>(Columns()));
  }
  if (pq().getisnull(res_.get(), row, col)) {
    out = Cell::Null();
    return Error();
  }
  Oid type = pq().ftype(res_.get(), col);
  std::string_view data = Text(row, col);
  if (type == kByteaOid) {
    Result<std::string> bytes = internal::DecodeByteaHex(data);
    if (bytes.err) return bytes.err;
    scratch = std::move(bytes.value);
    data = scratch;
  }
  out = Cell{data, false, type == kJsonOid || type == kJsonbOid || type == kByteaOid};
  return Error();
}

Result<int64_t> Orm::execLiteral(std::string_view lit, const std::vector<Param>& params,
                                 const std::source_location& loc, std::chrono::milliseconds wait) const {
  std::string sql = numberPlaceholders(lit);
  SteadyTime start = startTime(*this);
  RunOutcome out = runOn(*this, sql, params, !params.empty(), wait);
  traceStmt(*this, loc, start, sql, params, out.rows, out.err);
  if (out.err) return out.err;
  return out.rows;
}

Result<Orm> Orm::Dedicated(std::source_location loc) const {
  if (!pool_) return NewError("database is not open");
  // A connection the pool keeps idle serves after one round trip (it has
  // passed its start-up and keeps its prepared statements); it does not go
  // back. Its server side may have gone while it waited (a restart, an
  // ended session), which only a round trip shows: such a one is closed.
  while (std::unique_ptr<PgConn> idle = pool_->TakeIdle()) {
    Error err = idle->Ping();
    if (!err) return Orm(pool_->NewDedicated(std::move(idle)), nullptr);
    if (FileLogger* logger = Logger()) {
      logger->Warn(loc, "an idle database connection is gone (%v): taking another for a dedicated handle", err);
    }
  }
  std::shared_ptr<internal::Pool> pool = pool_->NewDedicated();
  // Opening the connection now makes a failure show here and not at the first statement. Release
  // then parks it in the new pool's idle list, where later statements find it.
  Result<std::unique_ptr<PgConn>> c = pool->Acquire();
  if (c.err) return c.err;
  pool->Release(std::move(c.value));
  return Orm(std::move(pool), nullptr);
}

Error Orm::Ping(std::source_location loc) const {
  if (!pool_ || tx_) return NewError("a ping needs a handle outside a transaction");
  return execLiteral("SELECT 1", {}, loc).err;
}

// The lock belongs to the database session, hence the dedicated handle: on an ordinary pool the
// next statement could run on another connection. The steps are to set lock_timeout, ask for the
// lock and reset the timeout.
Error Orm::AdvisoryLock(int64_t key, std::chrono::milliseconds wait, std::source_location loc) const {
  if (!pool_ || !pool_->Dedicated() || tx_) {
    return NewError("an advisory lock needs a dedicated handle outside a transaction");
  }
  // lock_timeout 0 would wait for ever.
  std::vector<Param> timeout(1);
  // Waits below one millisecond are raised to it, so a wait of 0 is sent as "1ms".
  timeout[0].SetText(std::to_string(std::max<int64_t>(wait.count(), 1)) + "ms");
  // The false makes the setting last for the session instead of the transaction, which is why it
  // has to be reset below.
  Result<int64_t> set = execLiteral("SELECT set_config('lock_timeout', ?, false)", timeout, loc);
  if (set.err) return set.err;
  std::vector<Param> id(1);
  id[0].SetBare(std::to_string(key));
  // The server answers when the lock is taken or the wait is over: the
  // round trip may last that long, and a little more.
  Result<int64_t> locked = execLiteral("SELECT pg_advisory_lock(?::bigint)", id, loc, wait + kLockAnswerMargin);
  // The reset comes before the lock's result is looked at, so a timed-out attempt does not leave
  // its limit on later statements.
  Result<int64_t> reset = execLiteral("RESET lock_timeout", {}, loc);
  if (locked.err) {
    const PgError* pg = locked.err.As<PgError>();
    // 55P03 is PostgreSQL's lock_not_available, reported when lock_timeout runs out.
    return pg != nullptr && pg->SqlState() == "55P03" ? ErrLockTimeout : locked.err;
  }
  return reset.err;
}

Result<Orm> Orm::Begin(const std::source_location&) const {
  if (!pool_) return NewError("database is not open");
  if (tx_) return NewError("a transaction is already open on this handle");
  Result<std::unique_ptr<PgConn>> c = pool_->Acquire();
  if (c.err) return c.err;
  // The state is held by shared pointer, so once one copy of the handle commits or rolls back, the
  // other copies see it as done.
  auto tx = std::make_shared<internal::TxState>();
  tx->pool = pool_;
  tx->conn = std::move(c.value);
  PgResult res = tx->conn->Exec("BEGIN");
  if (Error err = tx->conn->Check(res)) return err;  // the connection goes back (and is closed)
  return Orm(pool_, std::move(tx));
}

Error Orm::Commit() const {
  if (!tx_ || tx_->done || !tx_->conn) return errTxDone();
  PgResult res = tx_->conn->Exec("COMMIT");
  Error err = tx_->conn->Check(res);
  // A transaction that failed earlier ends in a rollback when committed.
  if (!err && std::string_view(pq().cmdStatus(res.get())) == "ROLLBACK") {
    err = NewError("commit unexpectedly resulted in rollback");
  }
  // Marked done even when COMMIT failed, so a second Commit, a Rollback or a further statement
  // gets the transaction error. Release closes the connection if it is not back in the idle state.
  tx_->done = true;
  pool_->Release(std::move(tx_->conn));
  return err;
}

Error Orm::Rollback() const {
  if (!tx_ || tx_->done || !tx_->conn) return errTxDone();
  PgResult res = tx_->conn->Exec("ROLLBACK");
  Error err = tx_->conn->Check(res);
  tx_->done = true;
  pool_->Release(std::move(tx_->conn));
  return err;
}

Query Orm::Order(OrderBy order) const {
  Query q(*this);
  q.Order(order);
  return q;
}

// Runs a select and fills records obtained from next. SQL is cached per table under a key of kind,
// conditions and order; the separator characters keep the parts apart, so the conditions "a" and
// "b" do not share a key with the single condition "ab".
Error Orm::query(const TableInfo& t, Kind kind, const std::vector<std::string_view>& conds, std::string_view order,
                 const std::vector<Param>& params, const std::function<void*(int rows)>& next,
                 const std::source_location& loc) const {
  std::string key(kind == Kind::Take ? "T" : kind == Kind::First ? "F" : "A");
  for (std::string_view c : conds) key.append("\x1e").append(c);
  key.append("\x1f").append(order);
  std::string sql = t.CachedSql(key, [&] {
    int n = 1;
    std::string s = "SELECT " + t.SelectList() + " FROM " + QuoteIdent(t.Name());
    // The parentheses keep an OR inside one condition from reaching into the next. The counter n
    // is handed from one Rewrite to the next so that placeholders match the order of params.
    for (size_t i = 0; i < conds.size(); ++i) s += (i == 0 ? " WHERE (" : " AND (") + t.Rewrite(conds[i], n) + ")";
    std::string ord = order.empty() ? std::string() : t.Rewrite(order, n);
    // First appends the primary key after the given order, which makes the chosen row definite
    // when the order has ties. Take adds no order, so which matching row it returns is up to the
    // server.
    if (kind == Kind::First) {
      for (const Column* pk : t.PrimaryKey()) {
        ord += (ord.empty() ? "" : ",") + QuoteIdent(t.Name()) + "." + QuoteIdent(pk->name);
      }
    }
    if (!ord.empty()) s += " ORDER BY " + ord;
    if (kind != Kind::Find) s += " LIMIT 1";
    return s;
  });

  SteadyTime start = startTime(*this);
  RunOutcome out = runOn(*this, sql, params, true);
  int64_t rows = out.rows;
  Error err = out.err;
  if (!err) {
    const PgResult& res = out.res;
    int nrows = res.Rows();
    rows = nrows;
    // No rows is an error for Take and First; Find succeeds and next is not called.
    if (nrows == 0 && kind != Kind::Find) {
      err = ErrRecordNotFound;
    } else {
      const std::vector<const Column*>& cols = t.Columns();
      // Result columns are matched to descriptor columns by position, so SelectList has to follow
      // the order of Columns().
      int ncols = std::min<int>(res.Cols(), static_cast<int>(cols.size()));
      std::vector<Oid> types(ncols);
      for (int i = 0; i < ncols; ++i) types[i] = pq().ftype(res.get(), i);
      std::string scratch;
      for (int r = 0; r < nrows && !err; ++r) {
        void* rec = next(nrows);
        for (int i = 0; i < ncols; ++i) {
          Cell cell;
          if (!pq().getisnull(res.get(), r, i)) {
            std::string_view data(pq().getvalue(res.get(), r, i), pq().getlength(res.get(), r, i));
            if (types[i] == kByteaOid) {
              Result<std::string> bytes = internal::DecodeByteaHex(data);
              if ((err = bytes.err)) break;
              // scratch is overwritten by the next bytea value, so a codec must copy what it
              // keeps.
              scratch = std::move(bytes.value);
              data = scratch;
            }
            cell = Cell{data, false, types[i] == kJsonOid || types[i] == kJsonbOid || types[i] == kByteaOid};
          }
          if ((err = cols[i]->ops->Read(rec, cell))) {
            if (err.As<RefusedCell>()) err = fmt::Errorf("column %s: %s", cols[i]->name, err.Text());
            break;
          }
        }
        // The hook sees a record with its columns read. runOn has returned by now, so a hook that
        // queries through the handle does not wait for this statement's connection. An error ends
        // the loop, with earlier records already filled.
        if (const RawHook& h = t.AfterFind(); h && !err) {
          HookScope scope(*this, nullptr);
          err = h(rec, scope);
        }
      }
    }
  }
  // Traced last, so decoding and hook errors are reported with the statement, and the duration
  // includes that work.
  traceStmt(*this, loc, start, sql, params, rows, err);
  return err;
}

// Inserts one record, or upserts it by key. The order matters: the hook may fill fields, then
// defaults go into those still zero, then the parameters are read from the record. The record
// therefore ends up holding the defaults that were stored.
Error Orm::insertRecord(const TableInfo& t, void* rec, bool upsert, const std::source_location& loc) const {
  HookScope scope(*this, nullptr);
  if (const RawHook& h = t.BeforeCreate()) {
    if (Error err = h(rec, scope)) return err;
  }
  for (const Column* c : t.Columns()) {
    // Zero stands for not set: a 0 or false given on purpose is replaced too if the column has a
    // default.
    if (c->default_value && c->ops->IsZero(rec)) {
      if (Error err = c->ops->Read(rec, Cell::Text(*c->default_value))) return err;
    }
  }
  const Column* autoCol = t.AutoIncrement();
  bool withAuto = autoCol != nullptr && !autoCol->ops->IsZero(rec);
  // With an auto-increment column still zero there is no key to conflict on, so even an upsert
  // becomes a plain insert and the server assigns the number.
  const std::string& sql = upsert && (autoCol == nullptr || withAuto) ? t.UpsertSql() : t.InsertSql(withAuto);
  std::vector<Param> params;
  params.reserve(t.Columns().size());
  for (const Column* c : t.Columns()) {
    // This must leave out the same column as InsertSql(false) does, or the later values would
    // shift by one place.
    if (c == autoCol && !withAuto) continue;
    c->ops->Write(rec, params.emplace_back());
    // The name lets refuseParams say which column was refused and lets the trace recognise a
    // content column.
    params.back().name = c->name;
  }
  scope.ApplyMasks(params);
  SteadyTime start = startTime(*this);
  RunOutcome out = runOn(*this, sql, params, true);
  traceStmt(*this, loc, start, sql, params, out.rows, out.err);
  if (out.err) return out.err;
  // The first cell of the answer holds the assigned key, which is written back so that the
  // AfterSave hook and the caller see it.
  if (autoCol != nullptr && out.res.Rows() > 0 && !pq().getisnull(out.res.get(), 0, 0)) {
    std::string_view id(pq().getvalue(out.res.get(), 0, 0), pq().getlength(out.res.get(), 0, 0));
    if (Error err = autoCol->ops->Read(rec, Cell::Text(id))) return err;
  }
  if (const RawHook& h = t.AfterSave()) return h(rec, scope);
  return Error();
}

Error Orm::saveRecord(const TableInfo& t, void* rec, const std::source_location& loc) const {
  const auto& pk = t.PrimaryKey();
  // A record with a single zero key is new. With a composite key a zero part may be a real value,
  // so the update is tried first.
  if (pk.empty() || (pk.size() == 1 && pk[0]->ops->IsZero(rec))) return insertRecord(t, rec, false, loc);
  if (t.UpdateSql().empty()) return insertRecord(t, rec, true, loc);

  // The scope's callback cannot return an error, so the first one is kept here and checked after
  // the hook.
  Error setErr;
  HookScope scope(*this, [&](std::string_view column, const Param& value) {
    if (const Column* c = t.FindColumn(column)) {
      if (Error e = c->ops->Read(rec, paramCell(value)); e && !setErr) setErr = e;
    }
  });
  if (const RawHook& h = t.BeforeUpdate()) {
    if (Error err = h(rec, scope)) return err;
  }
  if (setErr) return setErr;
  std::vector<Param> params;
  params.reserve(t.Columns().size());
  // Non-key columns come first and the key columns last, the order in which UpdateSql takes its
  // SET values and then its WHERE values.
  for (const Column* c : t.Columns()) {
    if (c->primary_key) continue;
    c->ops->Write(rec, params.emplace_back());
    params.back().name = c->name;
  }
  for (const Column* c : pk) {
    c->ops->Write(rec, params.emplace_back());
    params.back().name = c->name;
  }
  scope.ApplyMasks(params);
  SteadyTime start = startTime(*this);
  RunOutcome out = runOn(*this, t.UpdateSql(), params, true);
  traceStmt(*this, loc, start, t.UpdateSql(), params, out.rows, out.err);
  if (out.err) return out.err;
  // No row had this key, so the record is inserted. The upsert form covers another session adding
  // the same key in between. insertRecord runs AfterSave itself, hence the return here.
  if (out.rows == 0) return insertRecord(t, rec, true, loc);
  if (const RawHook& h = t.AfterSave()) return h(rec, scope);
  return Error();
}

// Stores n records that lie stride bytes apart, as one unit. With a stride of 48, record 2 starts
// at byte 96. Outside a transaction it begins its own and rolls back at the first error; inside
// one, the rollback is left to the caller. An empty slice is an error.
Error Orm::eachRecord(const TableInfo& t, void* recs, size_t stride, size_t n, bool upsert,
                      const std::source_location& loc) const {
  if (n == 0) return errEmptySlice();
  auto at = [&](size_t i) { return static_cast<void*>(static_cast<char*>(recs) + i * stride); };
  if (tx_) {
    for (size_t i = 0; i < n; ++i) {
      if (Error err = insertRecord(t, at(i), upsert, loc)) return err;
    }
    return Error();
  }
  Result<Orm> tx = Begin(loc);
  if (tx.err) return tx.err;
  for (size_t i = 0; i < n; ++i) {
    if (Error err = tx.value.insertRecord(t, at(i), upsert, loc)) {
      tx.value.Rollback();
      return err;
    }
  }
  return tx.value.Commit();
}

Result<int64_t> Orm::updateColumns(const TableInfo& t, const std::vector<std::string_view>& conds,
                                   const std::vector<Param>& params, std::vector<SetValue> sets,
                                   const std::function<Error(HookScope&)>& hook,
                                   const std::source_location& loc) const {
  // Without a condition the update would change the whole table.
  if (conds.empty()) return NewError("WHERE conditions required");
  HookScope scope(
      *this,
      [&](std::string_view column, const Param& value) {
        // Setting a column again replaces its value, because PostgreSQL rejects an UPDATE that
        // assigns one column twice.
        for (SetValue& s : sets) {
          if (s.column == column) {
            s.value = value;
            return;
          }
        }
        sets.push_back(SetValue{std::string(column), value});
      },
      [&](std::string_view column) -> const Param* {
        for (const SetValue& s : sets) {
          // The pointer leads into sets, so it is valid until the hook sets a column that was not
          // there yet.
          if (s.column == column) return &s.value;
        }
        return nullptr;
      });
  if (Error err = hook(scope)) return err;
  // Checked after the hook, which may have supplied the first column.
  if (sets.empty()) return fmt::Errorf("no columns to update in %s", t.Name());
  std::string sql = "UPDATE " + QuoteIdent(t.Name()) + " SET ";
  std::vector<Param> all;
  int n = 1;
  for (size_t i = 0; i < sets.size(); ++i) {
    const Column* c = t.FindColumn(sets[i].column);
    // The lookup lets only names from the descriptor into the SQL text.
    if (c == nullptr) return fmt::Errorf("unknown column %q of %s", std::string(sets[i].column), t.Name());
    // A protected column takes only its stored (sealed) form.
    if (Error err = c->ops->ProtectSetValue(sets[i].value)) {
      return fmt::Errorf("column %s of %s: %v", c->name, t.Name(), err);
    }
    sql += (i ? "," : "") + QuoteIdent(c->name) + "=$" + std::to_string(n++);
    all.push_back(sets[i].value);
    all.back().name = c->name;
  }
  scope.ApplyMasks(all);
  // Numbering goes on from the SET part: with two columns set, the first placeholder of the
  // conditions is $3. The condition values are therefore appended after the set values.
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE (" : " AND (") + t.Rewrite(conds[i], n) + ")";
  all.insert(all.end(), params.begin(), params.end());
  SteadyTime start = startTime(*this);
  RunOutcome out = runOn(*this, sql, all, true);
  traceStmt(*this, loc, start, sql, all, out.rows, out.err);
  if (out.err) return out.err;
  // An update that matches nothing is no error and returns 0.
  return out.rows;
}

}  // namespace tunvex::db
