// The connection pool behind an Orm handle (internal to the engine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "pkg/db/logger.h"
#include "pkg/db/pg.h"

namespace tunvex::db {

// The pool's limits: idle connections kept (0 keeps none), open
// connections (0: no limit), and how long a connection is reused (0: no
// limit).
struct PoolLimits {
  int max_idle = 2;
  int max_open = 0;
  std::chrono::seconds max_lifetime{0};
};

namespace internal {

class Pool {
 public:
  Pool(ConnParams params, PoolLimits limits, std::shared_ptr<FileLogger> logger)
      : params_(std::move(params)), limits_(limits), logger_(std::move(logger)) {}
  ~Pool();

  // A connection for one statement or transaction; waits while max_open
  // connections are out.
  Result<std::unique_ptr<PgConn>> Acquire();
  // Takes a connection back: kept idle when it is healthy, outside any
  // transaction, young enough and below the idle limit; closed otherwise.
  void Release(std::unique_ptr<PgConn> conn);

  // A pool of one connection of its own, with the same parameters and
  // logger (Orm::Dedicated): `first` when given, else one opened on first
  // use. Its connection is never replaced: once it is lost, or while it is
  // out, Acquire fails.
  std::shared_ptr<Pool> NewDedicated(std::unique_ptr<PgConn> first = nullptr) const;
  // A healthy idle connection taken out of the pool for good (it no longer
  // counts as open here), or null when none is idle.
  std::unique_ptr<PgConn> TakeIdle();
  bool Dedicated() const { return dedicated_; }
  // A dedicated pool whose connection has been closed (it broke, or it came
  // back unfit to keep): its server session is over.
  bool Lost() const;

  void SetLimits(PoolLimits limits);
  PoolLimits Limits() const;
  FileLogger* Logger() const { return logger_.get(); }
  const std::shared_ptr<FileLogger>& SharedLogger() const { return logger_; }
  // Connections open now (idle and in use) and idle now.
  int OpenCount() const;
  int IdleCount() const;

 private:
  bool expired(const PgConn& c) const;

  const ConnParams params_;
  PoolLimits limits_;
  std::shared_ptr<FileLogger> logger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PgConn>> idle_;
  int open_ = 0;
  bool dedicated_ = false;
  bool opened_ = false;  // a dedicated pool's connection was opened
  bool lost_ = false;    // ... and has been closed since
};

// One open transaction: its connection, held until commit or rollback. A
// transaction dropped while open gives its connection back to the pool,
// which closes it (the server then rolls the work back).
struct TxState {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<PgConn> conn;
  bool done = false;

  TxState() = default;
  TxState(const TxState&) = delete;
  TxState& operator=(const TxState&) = delete;
  ~TxState() {
    if (conn) pool->Release(std::move(conn));
  }
};

// A connection taken from the pool for one statement; given back on every
// way out.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn_) pool_->Release(std::move(conn_));
  }
  PgConn* get() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<PgConn> conn_;
};

}  // namespace internal
}  // namespace tunvex::db
