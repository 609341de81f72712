#include "pkg/utils/grpc_util/pool.h"

#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/base/background.h"
#include "pkg/base/fmt.h"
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

// The longest wait for the answer of a connection probe.
constexpr std::chrono::seconds kProbeWait{1};
// The method of a connection probe: the standard health check, harmless to
// any gRPC server that gets it.
constexpr char kProbeMethod[] = "/grpc.health.v1.Health/Check";

std::chrono::system_clock::time_point deadlineAfter(Duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(d);
}

// Asks ch to connect and waits until it is ready or its connection attempt
// has failed, at most until `until`. Waiting on the channel also drives its
// connection: the runtime moves a connection attempt on only while someone
// waits on the channel (or at its rare background poll).
grpc_connectivity_state awaitConnect(const std::shared_ptr<grpc::Channel>& ch,
                                     std::chrono::system_clock::time_point until) {
  grpc_connectivity_state s = ch->GetState(true);
  while (s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING) {
    if (!ch->WaitForStateChange(s, until)) break;
    s = ch->GetState(true);
  }
  return s;
}

// One call with no payload on ch that does not wait for a connection: on a
// channel in TRANSIENT_FAILURE the runtime fails it before anything is sent,
// with its last connection error.
grpc::Status probe(const std::shared_ptr<grpc::Channel>& ch) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(deadlineAfter(kProbeWait));
  grpc::CompletionQueue cq;
  grpc::Slice empty;
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer reply;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&ctx, kProbeMethod, request, &cq);
  call->StartCall();
  call->Finish(&reply, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// Why ch, found in state s after waiting `waited`, is not connected; empty
// when a probe finds that it is connected after all.
std::string connectFailure(const std::shared_ptr<grpc::Channel>& ch, const std::string& addr, grpc_connectivity_state s,
                           Duration waited) {
  if (s == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    grpc::Status st = probe(ch);
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE) return st.error_message();
    if (st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) return {};  // a server answered
  }
  return fmt::Sprintf("no answer from %s within %v", addr,
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited));
}

// A channel for addr with the dial options of opts, not yet connected.
Result<std::shared_ptr<grpc::Channel>> newChannel(const std::string& addr, const Options& opts, DialOptions* dial) {
  Result<DialOptions> d = WithClientOptions(opts);
  if (!d.ok()) return d.err;
  *dial = d.value;
  return grpc::CreateCustomChannel(dialTarget(addr), d.value.credentials, d.value.args);
}

Result<std::shared_ptr<grpc::Channel>> dial(const std::string& addr, const Options& opts, uint32_t* retry) {
  DialOptions d;
  Result<std::shared_ptr<grpc::Channel>> channel = newChannel(addr, opts, &d);
  if (!channel.ok()) return channel.err;
  *retry = d.retry;
  if (d.block) {
    Duration wait = kMaxDialWait;
    if (d.timeout > Duration::zero()) wait = std::min<Duration>(d.timeout, kMaxDialWait);
    const auto until = deadlineAfter(wait);
    if (!channel.value->WaitForConnected(until)) {
      std::string why = connectFailure(channel.value, addr, channel.value->GetState(false), wait);
      if (!why.empty()) return NewError(why);
    }
  }
  return channel;
}

// The entry's channel now.
std::shared_ptr<grpc::Channel> entry(GrpcConnections& set, size_t index) {
  std::shared_lock lock(set.mutex);
  return set.conns[index];
}

// Replaces the entry's channel `broken` by a fresh one, unless another
// thread has replaced it already; returns the entry's channel. A channel
// that cannot be made (credentials) leaves the entry as it is.
std::shared_ptr<grpc::Channel> redial(GrpcConnections& set, size_t index,
                                      const std::shared_ptr<grpc::Channel>& broken) {
  std::unique_lock lock(set.mutex);
  if (set.conns[index] != broken) return set.conns[index];
  DialOptions d;
  Result<std::shared_ptr<grpc::Channel>> fresh = newChannel(set.address, set.options, &d);
  if (!fresh.ok()) {
    logging::Errorf("connect %v error: %v", set.address, fresh.err);
    return broken;
  }
  set.conns[index] = fresh.value;
  return fresh.value;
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
      std::shared_ptr<grpc::Channel> ch = entry(*set, index);
      grpc_connectivity_state s = ch->GetState(false);
      if (usableState(s)) break;
      if (failures < kLoggedMonitorFailures) {
        logging::Errorf("reconnect %v fail status %s", set->address, StateName(s));
      }
      ++failures;
      // The runtime would retry a failed connection only after its backoff
      // and when polled: dial afresh and wait for that attempt.
      if (s == GRPC_CHANNEL_TRANSIENT_FAILURE) ch = redial(*set, index, ch);
      if (awaitConnect(ch, deadlineAfter(kMonitorPoll)) == GRPC_CHANNEL_READY) break;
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
    const std::shared_ptr<grpc::Channel> channel = entry(*set, index);
    grpc_connectivity_state s = channel->GetState(false);
    if (usableState(s)) return ClientConn(channel, set->address, set->retry, set, index);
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

Error ClientConn::Connect(std::chrono::system_clock::time_point deadline) {
  grpc_connectivity_state s = channel_->GetState(true);
  if (s == GRPC_CHANNEL_READY) return {};
  Duration wait = set_ != nullptr && set_->options.DialTimeout > Duration::zero() ? set_->options.DialTimeout
                                                                                  : defaultOptions.DialTimeout;
  wait = std::min<Duration>(wait, kMaxDialWait);
  const auto start = std::chrono::system_clock::now();
  const auto until = std::min(deadline, deadlineAfter(wait));
  if (s == GRPC_CHANNEL_TRANSIENT_FAILURE && set_ != nullptr) channel_ = redial(*set_, index_, channel_);
  s = awaitConnect(channel_, until);
  if (s == GRPC_CHANNEL_READY) return {};
  std::string why = connectFailure(channel_, target_, s, std::max<Duration>(until - start, Duration::zero()));
  return why.empty() ? Error() : NewError(why);
}

GrpcConnectionsPool& AgentConnPool() {
  // Never destroyed: monitor threads may poll its sets until exit.
  static GrpcConnectionsPool* const pool = new GrpcConnectionsPool();
  return *pool;
}

}  // namespace tunvex::grpc_util
