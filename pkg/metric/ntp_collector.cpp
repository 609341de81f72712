/*
 * Runs a periodic reachability check of the configured NTP servers on a background thread and
 * serves its results as gauges. Each tick makes checkNtpServer call genNtpMetric, which reads the
 * rows, queries the servers one by one and swaps in a complete new list. Update hands out copies
 * of that list, so a scrape never triggers a query. The list is the state shared between the two
 * sides, guarded by mu_; threadMu_ separately guards starting and joining the thread.
 */
#include "pkg/metric/ntp_collector.h"

#include <set>
#include <utility>

#include "pkg/base/fmt.h"
#include "pkg/dao/sys/sys.h"
#include "pkg/metric/ntp_client.h"

namespace tunvex::metric {
namespace {

constexpr const char* kNtpServerConfigType = "ntp_server";
constexpr int kTries = 3;
constexpr const char* kNormal = "normal";
constexpr const char* kAbnormal = "abnormal";

class realTicker final : public Ticker {
 public:
  explicit realTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait() override {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      auto now = std::chrono::steady_clock::now();
      // Catching up skips missed ticks but keeps the original rhythm: with a 300 s period and a
      // tick due at 300, a call at 950 returns at once and moves next_ to 1200.
      if (now >= next_) {
        while (next_ <= now) next_ += period_;
        return true;
      }
      cv_.wait_until(lock, next_);
    }
    return false;
  }

  void Stop() override {
    {
      // Setting the flag under the mutex means a waiter cannot check it, miss the notification and
      // then sleep until the next tick.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::nanoseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) {
  // A zero or negative period would also keep the catch-up loop in Wait from ever passing now.
  if (period <= std::chrono::nanoseconds::zero()) throw Fault("non-positive interval for NewTicker");
  return std::make_unique<realTicker>(period);
}

externalNtpStatusCollector::externalNtpStatusCollector(NtpCheckOptions opts)
    : ntpServerInfo(std::make_shared<const Desc>(Desc{
          BuildFQName("kzm_manager", "sys", "ntp_server_status"), "ntp server status", {"ntp_server", "status"}, {}})),
      opts_(std::move(opts)) {
  if (!opts_.querySysConfig) opts_.querySysConfig = dao::sys::QuerySysConfigByType;
  ticker_ = opts_.ticker ? opts_.ticker : std::shared_ptr<Ticker>(NewTicker(opts_.period));
}

// The thread uses this object through a captured this, and destroying a joinable std::thread
// terminates the process, so the join must come first.
externalNtpStatusCollector::~externalNtpStatusCollector() { Stop(); }

void externalNtpStatusCollector::start() {
  std::lock_guard lock(threadMu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { checkNtpServer(); });
}

void externalNtpStatusCollector::Stop() {
  // The ticker goes first: joining while the thread still sleeps in Wait would block until it
  // ended by itself.
  ticker_->Stop();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) thread_.join();
}

void externalNtpStatusCollector::checkNtpServer() {
  while (ticker_->Wait()) {
    if (Error err = genNtpMetric()) {
      logging::Errorf("check ntp server failure [%v]", err);
      ticker_->Stop();
      return;
    }
  }
}

Error externalNtpStatusCollector::genNtpMetric() {
  Result<std::vector<model::SysConfig>> rows = opts_.querySysConfig(kNtpServerConfigType);
  if (rows.err) return rows.err;
  std::vector<ConstMetric> metrics;
  // One series per server text: the same labels twice make the whole
  // exposition invalid.
  std::set<std::string, std::less<>> seen;
  for (const model::SysConfig& row : rows.value) {
    const std::string& server = row.ConfigValue.Stored();
    if (!seen.insert(server).second) continue;
    // Built before the query, so a text that is refused as a label costs no network tries. The
    // gauge starts as 0 "normal" and is changed only on failure.
    Result<ConstMetric> m = NewConstMetric(ntpServerInfo, prometheus::MetricType::Gauge, 0, {server, kNormal});
    if (m.err) {
      logging::Errorf("ntp server %q left out: %v", server, m.err);
      continue;
    }
    if (queryNtpServer(server, opts_.timeout, opts_.port)) {
      m.value.value = 1;
      // Index 1 is "status" in the descriptor's label order. Since the status is a label, a server
      // that changes state moves to a different series.
      m.value.labelValues[1] = kAbnormal;
    }
    metrics.push_back(std::move(m.value));
  }
  // Taken only after all queries are done, so Update is not held up by slow servers. With no rows,
  // the swap empties the list.
  std::lock_guard lock(mu_);
  ntpMetrics = std::move(metrics);
  return {};
}

Error externalNtpStatusCollector::Update(const collector::MetricChannel& ch) {
  std::vector<ConstMetric> metrics;
  {
    std::lock_guard lock(mu_);
    // Copied so that ch runs without the lock; a slow receiver then does not delay the check
    // thread.
    metrics = ntpMetrics;
  }
  for (ConstMetric& m : metrics) ch(std::move(m));
  return {};
}

Error queryNtpServer(const std::string& server, std::chrono::nanoseconds timeout, uint16_t port) {
  Error err;
  // Tries run in sequence, so a silent server with a 5 s limit takes about 15 s, and two of them
  // 30 s, plus name lookups.
  for (int i = 0; i < kTries; ++i) {
    err = QueryNtp(server, port, timeout);
    if (!err) return {};
    logging::Errorf("check ntp server %s failure: %v", server, err);
  }
  return err;
}

std::shared_ptr<externalNtpStatusCollector> newExternalNtpStatusCollector(NtpCheckOptions opts) {
  auto c = std::make_shared<externalNtpStatusCollector>(std::move(opts));
  // Started after construction, so the thread never sees a partly built collector.
  c->start();
  return c;
}

Result<std::shared_ptr<collector::Collector>> NewExternalNtpStatusCollector(logging::LoggerPtr) {
  // Empty braces select the default options: the real ticker and the settings query filled in by
  // the constructor.
  return std::shared_ptr<collector::Collector>(newExternalNtpStatusCollector({}));
}

void InitCollectors() { collector::RegisterCollector("ntp", true, NewExternalNtpStatusCollector); }

}  // namespace tunvex::metric
