#include "pkg/db/pg.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "pkg/base/fmt.h"

namespace tunvex::db {
namespace {

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int64_t PgResult::Affected() const {
  if (!res_) return -1;
  const char* n = pq().cmdTuples(res_.get());
  if (n == nullptr || *n == '\0') return Status() == PGRES_TUPLES_OK ? Rows() : -1;
  int64_t v = -1;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

Error PgResult::Check(PGconn* conn) const {
  if (Succeeded()) return Error();
  ExecStatusType st = Status();
  if (!res_) return Error(std::make_shared<PgError>(trimmed(conn ? pq().errorMessage(conn) : "no result"), ""));
  const char* primary = pq().resultErrorField(res_.get(), PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = pq().resultErrorField(res_.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = pq().resultErrorField(res_.get(), PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string text = trimmed(pq().resultErrorMessage(res_.get()));
    if (text.empty() && conn) text = trimmed(pq().errorMessage(conn));
    if (text.empty()) text = pq().resStatus(st);
    return Error(std::make_shared<PgError>(text, code ? code : ""));
  }
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (code) text += std::string(" (SQLSTATE ") + code + ")";
  return Error(std::make_shared<PgError>(std::move(text), code ? code : ""));
}

Result<std::unique_ptr<PgConn>> PgConn::Open(const ConnParams& p) {
  std::string timeout = std::to_string(p.connect_timeout);
  // The session's text forms are pinned whatever the server's defaults:
  // times and byte strings are read in these forms only.
  std::string options = "-c DateStyle=ISO,YMD -c bytea_output=hex";
  if (!p.time_zone.empty()) options += " -c TimeZone=" + p.time_zone;
  // Empty values are left out so libpq applies its own defaults for them.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    keys.push_back(k);
    values.push_back(v.c_str());
  };
  add("host", p.host);
  add("port", p.port);
  add("user", p.user);
  add("password", p.password);
  add("dbname", p.dbname);
  add("sslmode", p.sslmode);
  add("options", options);
  if (p.connect_timeout > 0) add("connect_timeout", timeout);
  std::string idle = std::to_string(p.keepalives_idle), interval = std::to_string(p.keepalives_interval),
              count = std::to_string(p.keepalives_count), user = std::to_string(p.tcp_user_timeout.count());
  if (p.keepalives_idle > 0) add("keepalives_idle", idle);
  if (p.keepalives_interval > 0) add("keepalives_interval", interval);
  if (p.keepalives_count > 0) add("keepalives_count", count);
  if (p.tcp_user_timeout.count() > 0) add("tcp_user_timeout", user);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  Result<const Libpq*> lib = LoadLibpq();
  if (lib.err) return Error(std::make_shared<PgError>(lib.err.Text(), ""));
  auto c = std::make_unique<PgConn>();
  c->conn_.reset(lib.value->connectdbParams(keys.data(), values.data(), 0));
  if (!c->conn_) return Error(std::make_shared<PgError>("out of memory opening a connection", ""));
  if (pq().status(c->conn_.get()) != CONNECTION_OK) {
    return Error(std::make_shared<PgError>(c->ErrorMessage(), ""));
  }
  // Server notices ("table ... does not exist, skipping") are not errors
  // and must not reach the console.
  pq().setNoticeProcessor(
      c->conn_.get(), [](void*, const char*) {}, nullptr);
  // Sends never block: a peer that reads nothing is bounded by the round
  // trip's deadline like one that answers nothing.
  if (pq().setnonblocking(c->conn_.get(), 1) != 0) {
    return Error(std::make_shared<PgError>(c->ErrorMessage(), ""));
  }
  c->roundTrip_ = p.round_trip_timeout;
  c->opened_ = std::chrono::steady_clock::now();
  return Result<std::unique_ptr<PgConn>>(std::move(c));
}

PgConn::Deadline PgConn::deadline(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) wait = roundTrip_;
  if (wait.count() <= 0) return std::nullopt;
  lastWait_ = wait;
  return std::chrono::steady_clock::now() + wait;
}

bool PgConn::waitSocket(short events, const Deadline& until) {
  const int fd = pq().socket(conn_.get());
  if (fd < 0) return true;  // no socket: libpq reports the broken connection
  for (;;) {
    int ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
  // The peer keeps the connection open and answers nothing. Shutting the
  // socket down (it stays libpq's to close) makes libpq see the end of the
  // connection: everything after this fails at once.
  timedOut_ = true;
  timedOutAfter_ = lastWait_;
  ::shutdown(fd, SHUT_RDWR);
  pq().consumeInput(conn_.get());
  return false;
}

bool PgConn::flushOut(const Deadline& until) {
  for (;;) {
    const int r = pq().flush(conn_.get());
    if (r <= 0) return true;  // all sent, or failed (the results say why)
    if (!waitSocket(POLLIN | POLLOUT, until)) return false;
    // The server may answer before it has read everything (an error).
    if (pq().consumeInput(conn_.get()) == 0) return true;
  }
}

bool PgConn::awaitResult(const Deadline& until) {
  while (pq().isBusy(conn_.get())) {
    if (!waitSocket(POLLIN, until)) return false;
    if (pq().consumeInput(conn_.get()) == 0) return true;  // broken: the next result says so
  }
  return true;
}

PgResult PgConn::collect(bool sent, const Deadline& until) {
  if (!sent || !flushOut(until)) return PgResult();
  PgResult kept;
  for (;;) {
    if (!awaitResult(until)) return PgResult();
    PGresult* r = pq().getResult(conn_.get());
    if (r == nullptr) return kept;
    PgResult next(r);
    if (!kept || kept.Succeeded()) kept = std::move(next);
  }
}

PgResult PgConn::Exec(const std::string& sql, std::chrono::milliseconds wait) {
  const Deadline until = deadline(wait);
  return collect(pq().sendQuery(conn_.get(), sql.c_str()) == 1, until);
}

Error PgConn::Ping() { return Check(Exec("")); }

Error PgConn::Check(const PgResult& r) const {
  if (timedOut_) {
    return Error(std::make_shared<PgError>(
        fmt::Sprintf("the database server did not answer within %v: the connection is closed", timedOutAfter_), ""));
  }
  return r.Check(conn_.get());
}

PgResult PgConn::ExecParams(const std::string& sql, const std::vector<Param>& params, bool prepare,
                            std::chrono::milliseconds wait) {
  const Deadline until = deadline(wait);
  const char* small[32];
  std::vector<const char*> big;
  const char** values = small;
  if (params.size() > 32) {
    big.resize(params.size());
    values = big.data();
  }
  for (size_t i = 0; i < params.size(); ++i) values[i] = params[i].null ? nullptr : params[i].text.c_str();
  int n = static_cast<int>(params.size());
  PGconn* c = conn_.get();
  if (!prepare) {
    return collect(pq().sendQueryParams(c, sql.c_str(), n, nullptr, values, nullptr, nullptr, 0) == 1, until);
  }

  auto it = prepared_.find(sql);
  if (it != prepared_.end()) {
    return collect(pq().sendQueryPrepared(c, it->second.c_str(), n, values, nullptr, nullptr, 0) == 1, until);
  }
  std::string name = "tv" + std::to_string(prepared_.size() + 1);
  PgResult prep;
  PgResult exec = prepareAndExec(name, sql, n, values, &prep, until);
  if (prep.Status() != PGRES_COMMAND_OK) return prep;
  prepared_.emplace(sql, std::move(name));
  return exec;
}

// The first use of a statement on this connection: Parse, Bind and Execute
// go out in one pipeline, so preparing costs no round trip of its own. A
// failed Parse leaves the Execute aborted; *prep then carries the failure.
PgResult PgConn::prepareAndExec(const std::string& name, const std::string& sql, int n, const char* const* values,
                                PgResult* prep, const Deadline& until) {
  PGconn* c = conn_.get();
  if (pq().enterPipelineMode(c) != 1) {
    *prep = collect(pq().sendPrepare(c, name.c_str(), sql.c_str(), n, nullptr) == 1, until);
    if (prep->Status() != PGRES_COMMAND_OK) return PgResult();
    return collect(pq().sendQueryPrepared(c, name.c_str(), n, values, nullptr, nullptr, 0) == 1, until);
  }
  bool sent = pq().sendPrepare(c, name.c_str(), sql.c_str(), n, nullptr) == 1 &&
              pq().sendQueryPrepared(c, name.c_str(), n, values, nullptr, nullptr, 0) == 1;
  // The sync goes out even after a refused send: without it the server
  // keeps the replies to what was queued and the reads below would wait.
  sent = pq().pipelineSync(c) == 1 && sent;
  // Results arrive in order, each command's followed by a null, the sync
  // last. On a broken connection they stop early: two nulls in a row.
  std::vector<PgResult> results;
  int nulls = 0;
  bool answered = flushOut(until);
  while (answered && nulls < 2 && results.size() < 3) {
    if (!(answered = awaitResult(until))) break;
    PGresult* r = pq().getResult(c);
    if (r == nullptr) {
      ++nulls;
      continue;
    }
    nulls = 0;
    if (pq().resultStatus(r) == PGRES_PIPELINE_SYNC) {
      pq().clear(r);
      break;
    }
    results.emplace_back(r);
  }
  pq().exitPipelineMode(c);
  if (!results.empty()) *prep = std::move(results[0]);
  if ((!sent || !answered) && prep->Status() == PGRES_COMMAND_OK) *prep = PgResult();
  return results.size() > 1 && answered ? std::move(results[1]) : PgResult();
}

std::string PgConn::ErrorMessage() const { return trimmed(conn_ ? pq().errorMessage(conn_.get()) : "no connection"); }

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QuoteLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace tunvex::db
