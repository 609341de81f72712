// The thin RAII layer over libpq that the record engine runs on.
//
//   ConnParams p{.host = "127.0.0.1", .port = "5432", .user = "u", .password = pw, .dbname = "d"};
//   Result<PgConn> c = PgConn::Open(p);
//   PgResult r = c.value.ExecPrepared(sql, params);
//   if (Error err = r.Check(c.value)) ...
//
// Connection parameters go to PQconnectdbParams as key/value arrays, never
// as a spliced connection text, so blanks and quotes in a password reach the
// server intact. No function here logs or returns the parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/libpq.h"

namespace tunvex::db {

// What a PostgreSQL client needs to open one connection.
struct ConnParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode;
  // The session time zone, passed as "options=-c TimeZone=<zone>"; empty
  // leaves the server's default. The options always pin DateStyle=ISO,YMD
  // and bytea_output=hex, the forms the engine reads.
  std::string time_zone;
  // Seconds libpq waits for a connection to be made; 0 waits as long as the
  // operating system lets it.
  int connect_timeout = 0;
  // A network that drops everything: TCP keepalive probes after
  // `keepalives_idle` seconds of silence, every `keepalives_interval`
  // seconds, `keepalives_count` of them unanswered close the connection;
  // data left unacknowledged for `tcp_user_timeout` closes it too. Zero
  // leaves the operating system's setting.
  int keepalives_idle = 0;
  int keepalives_interval = 0;
  int keepalives_count = 0;
  std::chrono::milliseconds tcp_user_timeout{0};
  // A peer that keeps the connection open and answers nothing (a stalled
  // server or proxy): how long one round trip, from sending a statement to
  // its last result, may take. When it passes, the connection's socket is
  // shut down: the statement fails with a text that says so, and the
  // connection is lost (not Ok) from then on. Zero waits for ever. A
  // statement that waits on the server on purpose (a lock) passes a longer
  // bound of its own.
  std::chrono::milliseconds round_trip_timeout{0};
};

// A failure reported by the server (or by libpq for a statement). Its text
// is "ERROR: <message> (SQLSTATE <code>)" when the server sent a code.
class PgError final : public ErrorObject {
 public:
  PgError(std::string text, std::string sqlstate) : text_(std::move(text)), sqlstate_(std::move(sqlstate)) {}
  std::string Text() const override { return text_; }
  // The five-character SQLSTATE, or empty for client-side failures.
  const std::string& SqlState() const { return sqlstate_; }

 private:
  std::string text_;
  std::string sqlstate_;
};

// What the SQL trace shows in place of a masked parameter (Param::masked);
// the JSON form of a protected value shows the same text.
inline constexpr std::string_view kMaskedValue = "******";

// One bound statement parameter in text form; null when `null` is set.
// `quoted` tells the SQL trace whether to show the value in quotes.
//
// Parameters go to the server as C texts, so a text holding a NUL byte
// (which no PostgreSQL text can hold) would arrive cut at the NUL: the
// engine refuses such a statement before it is sent, as it refuses a value
// whose codec marked it with Refuse. `name` (a column of the record being
// written) names the value in that error; "$n" names it otherwise.
//
// `masked` keeps the value out of the SQL trace, which shows kMaskedValue in
// its place: the codecs of protected columns set it for every value they
// bind (ciphertext included), and a record's hooks for the columns of a row
// that holds a secret or a password verifier (HookScope::MaskInTrace). The
// statement binds the value as it is.
struct Param {
  std::string text;
  bool null = true;
  bool quoted = false;
  bool masked = false;
  std::string_view name;          // the column's name; viewed, not owned
  const char* refused = nullptr;  // why the value cannot be bound

  void SetNull() {
    text.clear();
    null = true;
    quoted = false;
    masked = false;
    refused = nullptr;
  }
  void SetText(std::string_view v) {
    text.assign(v);
    null = false;
    quoted = true;
    masked = false;
    refused = nullptr;
  }
  void SetBare(std::string_view v) {  // numbers, booleans
    text.assign(v);
    null = false;
    quoted = false;
    masked = false;
    refused = nullptr;
  }
  // Marks a value the column cannot take; `why` is a static text that ends
  // the error ("... the value <why>").
  void Refuse(std::string_view shown, const char* why) {
    SetText(shown);
    refused = why;
  }
};

// An owned statement result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : res_(r) {}

  PGresult* get() const { return res_.get(); }
  explicit operator bool() const { return res_ != nullptr; }
  ExecStatusType Status() const { return res_ ? pq().resultStatus(res_.get()) : PGRES_FATAL_ERROR; }
  // True when the statement succeeded (a command, rows, or an empty statement).
  bool Succeeded() const {
    const ExecStatusType st = Status();
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
  }
  int Rows() const { return res_ ? pq().ntuples(res_.get()) : 0; }
  int Cols() const { return res_ ? pq().nfields(res_.get()) : 0; }
  // Rows the command touched (PQcmdTuples), -1 when it does not say.
  int64_t Affected() const;
  // None when the statement succeeded; otherwise a PgError from the
  // result, or from the connection when there is no result.
  Error Check(PGconn* conn) const;

 private:
  struct Clear {
    void operator()(PGresult* r) const { pq().clear(r); }
  };
  std::unique_ptr<PGresult, Clear> res_;
};

// One open connection with its cache of prepared statements.
class PgConn {
 public:
  PgConn() = default;
  PgConn(PgConn&&) = default;
  PgConn& operator=(PgConn&&) = default;

  // Opens a connection, loading libpq first when nothing has; the error
  // carries libpq's message (which names host, user and database, never the
  // password) or says why the library could not be loaded.
  static Result<std::unique_ptr<PgConn>> Open(const ConnParams& params);

  PGconn* get() const { return conn_.get(); }
  bool Ok() const { return conn_ && !timedOut_ && pq().status(conn_.get()) == CONNECTION_OK; }
  std::chrono::steady_clock::time_point OpenedAt() const { return opened_; }

  // Each statement below is one round trip bounded by `wait`, or by the
  // connection's round_trip_timeout when `wait` is zero (ConnParams).

  // Runs a statement without parameters (BEGIN, DDL).
  PgResult Exec(const std::string& sql, std::chrono::milliseconds wait = {});
  // One round trip with an empty statement: none when the server answered.
  // A connection whose server side has gone fails here and is not Ok() from
  // then on.
  Error Ping();
  // Runs sql with the parameters, preparing it on first use on this
  // connection; `prepare` false sends it unprepared.
  PgResult ExecParams(const std::string& sql, const std::vector<Param>& params, bool prepare,
                      std::chrono::milliseconds wait = {});
  // None when the statement that gave `r` on this connection succeeded;
  // otherwise its failure (PgResult::Check), or the text of a round trip
  // that went unanswered.
  Error Check(const PgResult& r) const;

  // The connection's last error message, trimmed.
  std::string ErrorMessage() const;

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  struct Finish {
    void operator()(PGconn* c) const { pq().finish(c); }
  };
  Deadline deadline(std::chrono::milliseconds wait);
  // Waits for the socket (`events`) until the deadline; when it passes,
  // shuts the socket down and returns false.
  bool waitSocket(short events, const Deadline& until);
  // Sends what libpq has buffered; false when the deadline passed.
  bool flushOut(const Deadline& until);
  // Waits until a result can be taken without blocking; false when the
  // deadline passed.
  bool awaitResult(const Deadline& until);
  // The results of the statement sent, up to the end: its first failure,
  // else its last result (what PQexec returns for one statement).
  PgResult collect(bool sent, const Deadline& until);
  PgResult prepareAndExec(const std::string& name, const std::string& sql, int n, const char* const* values,
                          PgResult* prep, const Deadline& until);

  std::unique_ptr<PGconn, Finish> conn_;
  std::chrono::steady_clock::time_point opened_;
  std::unordered_map<std::string, std::string> prepared_;  // sql -> statement name
  std::chrono::milliseconds roundTrip_{0};
  bool timedOut_ = false;                       // a round trip went unanswered: the socket is shut down
  std::chrono::milliseconds lastWait_{0};       // the bound of the last round trip
  std::chrono::milliseconds timedOutAfter_{0};  // ... that went unanswered
};

// Quotes an identifier for SQL: "name" with inner quotes doubled.
std::string QuoteIdent(std::string_view name);
// Quotes a text literal for SQL: 'text' with inner quotes doubled.
std::string QuoteLiteral(std::string_view text);

}  // namespace tunvex::db
