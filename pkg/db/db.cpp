/*
 * Turns a configuration section into a working database handle and puts it in the global DB. The
 * settings are split into connection parameters and pool limits, a pool is built from both, and
 * one connection is opened to prove that they work. That attempt runs inside a retry, which treats
 * failures that waiting may cure differently from those it cannot. The global is assigned only
 * after an attempt has succeeded.
 */
#include "pkg/db/db.h"

#include "pkg/utils/retry/fixed_retry.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::db {

MyDB DB;

DBConfig ReadDBConfig(const config::ConfigTree& section) {
  DBConfig c;
  c.host = section.UString("host");
  c.username = section.UString("username");
  c.password = section.UString("password");
  c.db = section.UString("db");
  c.port = section.UString("port");
  c.sslmode = section.UString("sslmode");
  c.max_idle_conns = section.UInt("max_idle_conns");
  c.max_open_conns = section.UInt("max_open_conns");
  c.conn_max_lifetime = section.UInt("conn_max_lifetime");
  return c;
}

ConnParams ConnParamsOf(const DBConfig& cfg) {
  ConnParams p;
  p.host = cfg.host;
  p.port = cfg.port;
  p.user = cfg.username;
  p.password = cfg.password;
  p.dbname = cfg.db;
  p.sslmode = cfg.sslmode;
  p.time_zone = kTimeZone;
  // count() drops the unit, so changing the duration type of one of these constants changes the
  // number passed on.
  p.connect_timeout = static_cast<int>(kConnectTimeout.count());
  p.keepalives_idle = static_cast<int>(kKeepalivesIdle.count());
  p.keepalives_interval = static_cast<int>(kKeepalivesInterval.count());
  p.keepalives_count = kKeepalivesCount;
  p.tcp_user_timeout = kTcpUserTimeout;
  p.round_trip_timeout = kRoundTripTimeout;
  return p;
}

std::shared_ptr<FileLogger> SystemLogger() {
  LogConfig c;
  c.SlowThreshold = std::chrono::milliseconds(200);
  c.Colorful = true;
  c.IgnoreRecordNotFoundError = false;
  c.ParameterizedQueries = false;
  std::shared_ptr<FileLogger> logger = NewLogger(c);
  logger->LogMode(LogLevel::Info);
  return logger;
}

Result<Orm> Open(const DBConfig& cfg, std::shared_ptr<FileLogger> logger, std::source_location loc) {
  PoolLimits limits;
  // Negative settings become 0 here, so -5 and 0 give the same limit.
  limits.max_idle = static_cast<int>(std::max<int64_t>(cfg.max_idle_conns, 0));
  limits.max_open = static_cast<int>(std::max<int64_t>(cfg.max_open_conns, 0));
  limits.max_lifetime = std::chrono::seconds(std::max<int64_t>(cfg.conn_max_lifetime, 0));
  auto pool = std::make_shared<internal::Pool>(ConnParamsOf(cfg), limits, logger);
  // Building the pool reports no error, so a connection is taken now to make bad settings fail
  // here and not at the first query.
  Result<std::unique_ptr<PgConn>> conn = pool->Acquire();
  if (conn.err) {
    if (logger) logger->Error(loc, "failed to initialize database, got error %v", conn.err);
    return conn.err;
  }
  // The connection goes back before the pool is moved into the Orm; after the move this pointer is
  // null.
  pool->Release(std::move(conn.value));
  return Orm(std::move(pool), nullptr);
}

// Judges by the message text alone: "FATAL: the database system is starting up" gives true,
// "FATAL: password authentication failed" gives false, and a text with neither mark, such as
// "connection refused", gives true.
bool OpenFailureMayHeal(const Error& err) {
  const std::string text = err.Text();
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // libpq's own refusal of a connection option ("invalid sslmode value",
  // "invalid integer value ... for connection option", "invalid port
  // number") stays whatever the server does.
  if (text.starts_with("invalid ") || has("failed: invalid ")) return false;
  // The server answered and refused (password, role, database, host-based
  // access): the same settings get the same answer. A server starting up,
  // shutting down, recovering or full may take them later.
  if (has("FATAL:")) {
    for (std::string_view passing : {"starting up", "shutting down", "recovery mode", "not yet accepting connections",
                                     "too many clients", "connection slots are reserved"}) {
      if (has(passing)) return true;
    }
    return false;
  }
  return true;  // refused, timed out, unreachable, cut: the network or the server may come back
}

Error OpenDB(const DBConfig& cfg, std::source_location loc) {
  std::shared_ptr<FileLogger> logger = SystemLogger();
  // Lives outside the lambda so that the successful attempt's result outlasts it.
  Orm handle;
  Error err = obj::Retry("init db", 5, [&]() -> Error {
    Result<Orm> opened = Open(cfg, logger, loc);
    if (opened.err && !OpenFailureMayHeal(opened.err)) {
      // The wrapper type marks this failure as final for the retry, while other errors are
      // returned as they are.
      return Error(std::make_shared<retry::unrecoverableError>(opened.err));
    }
    if (opened.err) return opened.err;
    handle = std::move(opened.value);
    return Error();
  });
  if (err) return err;
  // Reached only on success; after a failure the global keeps its earlier value.
  DB.DB = std::move(handle);
  return Error();
}

Error InitDBWithConfig(const config::ConfigTree& section, std::source_location loc) {
  // The section is read once, so every attempt uses the same settings.
  return OpenDB(ReadDBConfig(section), loc);
}

}  // namespace tunvex::db
