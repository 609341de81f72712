// The manager's PostgreSQL database: the process-wide handle and its
// opening from the configuration's `database` section.
//
//   if (Error err = db::InitDBWithConfig(section)) ...      // start-up, once
//   Error err = db::DB.DB.Where("instance_id = ?", id).Take(inst);
//   if (err.Is(db::ErrRecordNotFound)) ...
//
// Every statement is traced to the logging facade (see logger.h). No line
// of this package carries the connection parameters; the password never
// appears in any output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include "pkg/base/error.h"
#include "pkg/config/config.h"
#include "pkg/db/json.h"
#include "pkg/db/logger.h"
#include "pkg/db/migrate.h"
#include "pkg/db/orm.h"
#include "pkg/db/pool.h"
#include "pkg/db/table.h"
#include "pkg/db/tx.h"

namespace tunvex::db {

// The process-wide handle: empty until InitDBWithConfig succeeds, then
// unchanged until the process ends.
struct MyDB {
  Orm DB;
};
extern MyDB DB;

// The time zone of every connection.
inline constexpr const char* kTimeZone = "Asia/Shanghai";

// The settings of the `database` section.
struct DBConfig {
  std::string host;
  std::string username;
  std::string password;
  std::string db;
  std::string port;
  std::string sslmode;
  int64_t max_idle_conns = 0;     // idle connections kept; 0 keeps none
  int64_t max_open_conns = 0;     // open connections; 0: no limit
  int64_t conn_max_lifetime = 0;  // seconds a connection is reused; 0: no limit
};

// Reads the section's keys as texts (missing: empty) and limits (missing: 0).
DBConfig ReadDBConfig(const config::ConfigTree& section);

// The bounds of every connection (ConnParams): a silent peer is taken as
// a lost connection within them. Opening a connection may take
// kConnectTimeout. A network that drops everything is noticed after
// kKeepalivesIdle + kKeepalivesCount x kKeepalivesInterval (25 s) of
// silence, or kTcpUserTimeout after data went unacknowledged. A server or
// proxy that keeps the connection open and answers nothing is noticed when
// one round trip has waited kRoundTripTimeout (a lock's round trip: its
// wait plus kLockAnswerMargin).
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kKeepalivesIdle{10};
inline constexpr std::chrono::seconds kKeepalivesInterval{5};
inline constexpr int kKeepalivesCount = 3;
inline constexpr std::chrono::milliseconds kTcpUserTimeout{30000};
inline constexpr std::chrono::milliseconds kRoundTripTimeout{30000};

// The connection parameters of a configuration: time zone kTimeZone and
// the bounds above.
ConnParams ConnParamsOf(const DBConfig& cfg);

// The logger of the system's handle: 200 ms slow threshold, colours, "record
// not found" not ignored, values written in, level info.
std::shared_ptr<FileLogger> SystemLogger();

// One try: opens the pool and one connection to check the server. On
// failure logs "failed to initialize database, got error %v" through the
// logger and returns the error. The pool's limits come from cfg.
Result<Orm> Open(const DBConfig& cfg, std::shared_ptr<FileLogger> logger,
                 std::source_location loc = std::source_location::current());

// False for a failure to open a connection that the same settings meet
// again however long one waits: an option libpq refuses, or a server that
// answered and refused (authentication, role, database, host-based access).
// True for the others: refused, timed out or unreachable, cut, or a server
// starting up, shutting down, recovering or out of connection slots.
bool OpenFailureMayHeal(const Error& err);

// Opens the database with up to five tries (obj::Retry "init db", sleeping
// 1, 4, 9, 16 and 25 seconds after the failures) and stores the handle in DB.
// A failure that cannot heal (OpenFailureMayHeal) ends it at once.
Error OpenDB(const DBConfig& cfg, std::source_location loc = std::source_location::current());

// OpenDB with the settings of the `database` section.
Error InitDBWithConfig(const config::ConfigTree& section, std::source_location loc = std::source_location::current());

}  // namespace tunvex::db
