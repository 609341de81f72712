// The connection pool: for each remote address a fixed-size set of gRPC
// connections, opened on the first request, handed out in round-robin
// order, with broken connections watched until the runtime has reconnected
// them.
//
//   auto conn = grpc_util::AgentConnPool().GetConn("10.0.0.5:5050", opts);   // Result<ClientConn>
//   if (!conn.ok()) ...   // the dial error, err_code::GetConnError() or err_code::ConnRetryable()
//   agentpb::AgentInstanceClient client(conn.value.Channel());
//
// Callers normally go through grpc_util::GetConn (route.h), which picks the
// options for the address. A set is never removed and a handed-out
// connection is never closed by the pool.
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/utils/grpc_util/options.h"

namespace tunvex::grpc_util {

struct GrpcConnections;

// One pooled connection as handed out: the channel, the address it was
// dialled for, the attempt limit of the call wrapper's inner retries and the
// pool entry it came from.
class ClientConn {
 public:
  ClientConn() = default;
  ClientConn(std::shared_ptr<grpc::Channel> channel, std::string target, uint32_t retry,
             std::shared_ptr<GrpcConnections> set = nullptr, size_t index = 0)
      : channel_(std::move(channel)), target_(std::move(target)), retry_(retry), set_(std::move(set)), index_(index) {}

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  const std::string& Target() const { return target_; }
  uint32_t Retry() const { return retry_; }
  explicit operator bool() const { return channel_ != nullptr; }
  std::string String() const { return target_; }

  // Makes the connection ready to carry a call, waiting at most the set's
  // dial timeout and never past `deadline`. A ready channel returns at once.
  // An idle or connecting one is asked to connect and waited for. One in
  // TRANSIENT_FAILURE is first replaced, in its pool entry too, by a freshly
  // dialled channel: the runtime keeps such a channel failing every call at
  // once with its last error until its backoff has passed and something
  // polls it, so a peer that is back would not be reached. On failure
  // nothing was sent, and the error says why: the runtime's last connection
  // error (such as "... Connection refused" or "... Ssl handshake failed:
  // ...") or "no answer from ADDR within D" for a peer that accepts the
  // connection and never completes it. Channel() is the channel to call on
  // afterwards.
  Error Connect(std::chrono::system_clock::time_point deadline);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  uint32_t retry_ = 0;
  std::shared_ptr<GrpcConnections> set_;  // nullptr: not from a pool, never replaced
  size_t index_ = 0;
};

// The state's name as the runtime spells it: "IDLE", "CONNECTING", "READY",
// "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view StateName(grpc_connectivity_state state);

// The connection set of one address. Size, address and options are fixed
// once the set is stored; status, and the entries of conns once stored, are
// guarded by mutex (an entry in TRANSIENT_FAILURE is replaced by a fresh
// dial, see ClientConn::Connect).
struct GrpcConnections {
  std::vector<std::shared_ptr<grpc::Channel>> conns;
  std::vector<bool> status;        // usable flag of each entry; false while a monitor watches it
  std::atomic<uint32_t> count{0};  // round-robin counter, wraps at 2^32
  int64_t Size = 0;
  std::string address;
  Options options;
  std::shared_mutex mutex;
  std::atomic<bool> closed{false};  // a monitor that sees it ends; only a destroyed pool sets it
  // Whether a monitor runs for the entry: at most one at a time.
  std::unique_ptr<std::atomic<bool>[]> watched;
  uint32_t retry = 0;  // inner attempt limit of the dial options
};

// Per-key mutual exclusion; entries are never removed.
class KeyLock {
 public:
  // Locks the key's mutex (made on first use) and returns its unlock.
  std::function<void()> Lock(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> mutexs;
};

class GrpcConnectionsPool {
 public:
  GrpcConnectionsPool() = default;
  GrpcConnectionsPool(const GrpcConnectionsPool&) = delete;
  GrpcConnectionsPool& operator=(const GrpcConnectionsPool&) = delete;
  // Marks every set closed so their monitors end. The process's pool is
  // never destroyed.
  ~GrpcConnectionsPool();

  // A usable connection of addr's set, opening the set first when there is
  // none (defaultOptions when opts is empty). Errors: the dial error of a
  // set that could not be opened (nothing is stored; the next call dials
  // again), err_code::GetConnError() when no entry is usable and waiting
  // cannot help, err_code::ConnRetryable() when entries are being watched
  // or reconnecting and three more picks 1, 4 and 9 s apart found none.
  Result<ClientConn> GetConn(const std::string& addr, const std::optional<Options>& opts = std::nullopt);
  // Opens addr's set unless another thread just did, then picks.
  Result<ClientConn> AddConn(const std::string& addr, const std::optional<Options>& opts = std::nullopt);

  // The stored set of addr, or nullptr.
  std::shared_ptr<GrpcConnections> Find(const std::string& addr) const;

 private:
  static constexpr size_t kShards = 32;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<GrpcConnections>> sets;
  };
  Shard& shard(std::string_view key) const;
  void store(const std::string& addr, std::shared_ptr<GrpcConnections> set);

  mutable std::array<Shard, kShards> connMap;
};

// The process's pool (made empty on first use, lives until exit).
GrpcConnectionsPool& AgentConnPool();

// Starts the gRPC runtime on a thread of its own and returns at once, so
// its one-time start (the runtime's threads and registries, the setup the
// first channel of a process pays: some 10 to 15 ms) overlaps what the
// caller does before its first dial (the database open, for the update
// command). The runtime stays started for the process, as the pool's
// connections keep it anyway; a dial made meanwhile simply shares the
// start. Later calls do nothing; the thread is joined at normal exit.
void StartRuntimeInBackground();

}  // namespace tunvex::grpc_util
