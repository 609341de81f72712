#include "pkg/utils/grpc_util/pool.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/base/background.h"
#include "pkg/common/err_code/err_code.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/grpc_util/address.h"
#include "pkg/utils/recover.h"
#include "pkg/utils/retry/fixed_retry.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::grpc_util {
namespace {

// The longest a dial may block, whatever the options say.
constexpr std::chrono::seconds kMaxDialWait{180};
constexpr std::chrono::seconds kMonitorPoll{1};
constexpr int kGetConnTries = 3;
constexpr int kLoggedMonitorFailures = 2;

// One lock per address serialises the opening of its set, for every pool.
KeyLock& connectLocks() {
  static KeyLock* const locks = new KeyLock();
  return *locks;
}

bool usableState(grpc_connectivity_state s) { return s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_READY; }

// The target the runtime can parse: an unbracketed IPv6 literal with a port
// gets its brackets.
std::string dialTarget(const std::string& addr) {
  if (addr.empty() || addr.front() == '[' || std::count(addr.begin(), addr.end(), ':') < 2) return addr;
  auto hp = SplitHostPort(addr);
  return hp ? JoinHostPort(hp->host, hp->port) : addr;
}

Result<std::shared_ptr<grpc::Channel>> dial(const std::string& addr, const Options& opts, uint32_t* retry) {
  Result<DialOptions> d = WithClientOptions(opts);
  if (!d.ok()) return d.err;
  *retry = d.value.retry;
  auto channel = grpc::CreateCustomChannel(dialTarget(addr), d.value.credentials, d.value.args);
  if (d.value.block) {
    Duration wait = kMaxDialWait;
    if (d.value.timeout > Duration::zero()) wait = std::min<Duration>(d.value.timeout, kMaxDialWait);
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(wait);
    if (!channel->WaitForConnected(deadline)) return NewError("context deadline exceeded");
  }
  return channel;
}

void monitorConnStatus(const std::shared_ptr<GrpcConnections>& set, size_t index) {
  utils::RunWithRecover([&] {
    {
      std::unique_lock lock(set->mutex);
      set->status[index] = false;
    }
    int failures = 0;
    while (true) {
      if (set->closed.load()) {
        set->watched[index].store(false);
        return;
      }
      grpc_connectivity_state s = set->conns[index]->GetState(false);
      if (usableState(s)) break;
      if (failures < kLoggedMonitorFailures) {
        logging::Errorf("reconnect %v fail status %s", set->address, StateName(s));
      }
      ++failures;
      retry::Sleep(kMonitorPoll);
    }
    {
      std::unique_lock lock(set->mutex);
      set->status[index] = true;
      set->watched[index].store(false);
    }
    logging::Infof("reconnect %s success", set->address);
  });
}

// One round-robin pick over at most Size entries.
Result<ClientConn> getConn(const std::shared_ptr<GrpcConnections>& set) {
  int recoverable = 0;
  for (int64_t n = 0; n < set->Size; ++n) {
    const uint32_t value = set->count.fetch_add(1) + 1;
    const size_t index = value % static_cast<uint64_t>(set->Size);
    bool usable;
    {
      std::shared_lock lock(set->mutex);
      usable = set->status[index];
    }
    if (!usable) {
      ++recoverable;
      continue;
    }
    const auto& channel = set->conns[index];
    grpc_connectivity_state s = channel->GetState(false);
    if (usableState(s)) return ClientConn(channel, set->address, set->retry);
    logging::Errorf("grpc conns %v index [%v] stat is %v", set->address, index, StateName(s));
    s = channel->GetState(false);
    bool idle = false;
    // A broken entry gets one monitor at a time; an entry already watched
    // counts as one that waiting may bring back.
    const bool alreadyWatched = !set->watched[index].compare_exchange_strong(idle, true);
    if (!alreadyWatched) std::thread(monitorConnStatus, set, index).detach();
    if (alreadyWatched || s == GRPC_CHANNEL_CONNECTING) ++recoverable;
  }
  return recoverable > 0 ? err_code::ConnRetryable() : err_code::GetConnError();
}

Result<ClientConn> getConnRetry(const std::string& addr, const std::shared_ptr<GrpcConnections>& set) {
  Result<ClientConn> first = getConn(set);
  if (first.ok()) return first;
  logging::Errorf("failed to get conn to %v, err:[%v]", addr, first.err);
  if (first.err != err_code::ConnRetryable()) return first.err;
  ClientConn got;
  Error err = utils::Retry("get conn to " + addr, kGetConnTries, [&]() -> Error {
    Result<ClientConn> r = getConn(set);
    std::optional<std::string> conn;
    if (r.ok()) conn = r.value.Target();
    logging::Debugf("conn is [%v] and err is [%v]", conn, r.err);
    if (!r.ok()) return r.err;
    got = r.value;
    return {};
  });
  if (err) return err;
  return got;
}

}  // namespace

void StartRuntimeInBackground() {
  static BackgroundOnce starter;
  starter.Start([] {
    grpc_init();  // held for the process
    // A channel that is never used: building it sets up what every channel
    // shares (the plugin registries, the channel stack, the event engine and
    // its threads). It is kept, as the runtime drops its event engine with
    // the last channel that holds it and the next channel would start a new
    // one.
    static const auto* const warm = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials()));
    (void)warm;
  });
}

std::string_view StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "Invalid-State";
}

std::function<void()> KeyLock::Lock(const std::string& key) {
  std::mutex* m;
  {
    std::lock_guard lock(mu_);
    auto& slot = mutexs[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  m->lock();
  return [m] { m->unlock(); };
}

GrpcConnectionsPool::~GrpcConnectionsPool() {
  for (Shard& s : connMap) {
    std::unique_lock lock(s.mu);
    for (auto& [addr, set] : s.sets) set->closed.store(true);
  }
}

GrpcConnectionsPool::Shard& GrpcConnectionsPool::shard(std::string_view key) const {
  // 32-bit FNV-1.
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h *= 16777619u;
    h ^= c;
  }
  return connMap[h % kShards];
}

std::shared_ptr<GrpcConnections> GrpcConnectionsPool::Find(const std::string& addr) const {
  Shard& s = shard(addr);
  std::shared_lock lock(s.mu);
  auto it = s.sets.find(addr);
  return it == s.sets.end() ? nullptr : it->second;
}

void GrpcConnectionsPool::store(const std::string& addr, std::shared_ptr<GrpcConnections> set) {
  Shard& s = shard(addr);
  std::unique_lock lock(s.mu);
  s.sets[addr] = std::move(set);
}

Result<ClientConn> GrpcConnectionsPool::GetConn(const std::string& addr, const std::optional<Options>& opts) {
  if (auto set = Find(addr)) return getConnRetry(addr, set);
  return AddConn(addr, opts);
}

Result<ClientConn> GrpcConnectionsPool::AddConn(const std::string& addr, const std::optional<Options>& opts) {
  const auto start = std::chrono::steady_clock::now();
  Result<ClientConn> out;
  {
    std::function<void()> unlock = connectLocks().Lock(addr);
    struct Unlock {
      std::function<void()>& f;
      ~Unlock() { f(); }
    } unlockOnExit{unlock};

    out = [&]() -> Result<ClientConn> {
      if (auto set = Find(addr)) return getConnRetry(addr, set);
      logging::Infof("start connect %v", addr);
      auto set = std::make_shared<GrpcConnections>();
      set->options = opts ? *opts : defaultOptions;
      set->Size = set->options.Size;
      set->address = addr;
      const size_t n = set->Size > 0 ? static_cast<size_t>(set->Size) : 0;
      set->conns.resize(n);
      set->status.assign(n, false);
      set->watched = std::make_unique<std::atomic<bool>[]>(n);
      for (size_t i = 0; i < n; ++i) {
        Result<std::shared_ptr<grpc::Channel>> ch = dial(addr, set->options, &set->retry);
        if (!ch.ok()) {
          logging::Errorf("connect %v error: %v", addr, ch.err);
          set->conns.clear();  // closes the connections opened so far
          return ch.err;
        }
        set->conns[i] = std::move(ch.value);
        set->status[i] = true;
      }
      if (n == 0) set->retry = set->options.Retry;
      store(addr, set);
      return getConnRetry(addr, set);
    }();
  }
  logging::Debugf(
      "add target cost time %d",
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

GrpcConnectionsPool& AgentConnPool() {
  // Never destroyed: monitor threads may poll its sets until exit.
  static GrpcConnectionsPool* const pool = new GrpcConnectionsPool();
  return *pool;
}

}  // namespace tunvex::grpc_util
