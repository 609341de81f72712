// The external NTP status collector ("ntp"): every 300 seconds it asks each
// NTP server of the system settings (type "ntp_server") for the time and
// keeps one gauge per server, kzm_manager_sys_ntp_server_status
// {ntp_server, status}: 0 "normal" when the server answered, 1 "abnormal"
// when three tries of 5 seconds got no answer.
//
//   metric::InitCollectors();                        // start-up: registers "ntp"
//   auto made = metric::NewExternalNtpStatusCollector(logger);   // starts the check thread
//   made.value->Update([&](metric::ConstMetric m) { ... });      // the last check's gauges
//
// A failed read of the settings ends the checks for good; the last gauges
// stay. The first check runs at the first tick, a period after the
// collector was made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/logging.h"
#include "pkg/metric/collector/collector.h"
#include "pkg/metric/const_metric.h"
#include "pkg/model/sys.h"

namespace tunvex::metric {

// The clock of the check loop.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until the ticker is stopped
  // (false, at once and from then on).
  virtual bool Wait() = 0;
  // Ends the ticks; wakes a waiting Wait. Safe from any thread.
  virtual void Stop() = 0;
};

// Ticks every period, the first a period from now. A tick missed while the
// caller was busy is delivered at once, only one of them. A period that is
// not positive is a programming error: Fault.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

// The settings of the check; the defaults are the product's.
struct NtpCheckOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(300);
  std::shared_ptr<Ticker> ticker;                              // when set, used instead of NewTicker(period)
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);  // per try
  uint16_t port = 123;
  // Reads the settings of a type; empty: dao::sys::QuerySysConfigByType.
  std::function<Result<std::vector<model::SysConfig>>(const std::string&)> querySysConfig;
};

class externalNtpStatusCollector final : public collector::Collector {
 public:
  // Builds the descriptor; no thread yet (start).
  explicit externalNtpStatusCollector(NtpCheckOptions opts);
  // Stops and joins the check thread.
  ~externalNtpStatusCollector() override;

  // Sends the gauges of the last check, in the order of the settings rows.
  Error Update(const collector::MetricChannel& ch) override;

  // Starts the check loop (checkNtpServer) on a thread of its own. Once.
  void start();
  // Stops the ticker and waits for the check thread, which first finishes
  // a check under way. Idempotent.
  void Stop();

  // One check: reads the servers, asks each (a server text given on
  // several rows once) and replaces the gauges. A failed read is the
  // error; the gauges then stay as they were.
  Error genNtpMetric();

 private:
  void checkNtpServer();

  std::shared_ptr<const Desc> ntpServerInfo;
  [[maybe_unused]] std::chrono::nanoseconds checkDuration{};  // kept for the record; the ticker's period rules
  NtpCheckOptions opts_;
  std::shared_ptr<Ticker> ticker_;

  std::mutex mu_;  // guards ntpMetrics
  std::vector<ConstMetric> ntpMetrics;

  std::mutex threadMu_;
  std::thread thread_;
};

// Asks the server up to three times, one try right after the other, each
// with the time limit; logs every failed try ("check ntp server %s
// failure: %v") and returns the last error after the third.
Error queryNtpServer(const std::string& server, std::chrono::nanoseconds timeout, uint16_t port);

// A collector with these settings, its check thread started.
std::shared_ptr<externalNtpStatusCollector> newExternalNtpStatusCollector(NtpCheckOptions opts);

// The factory of the "ntp" collector: the product's settings. The logger is
// not used (records go through the logging facade). Never fails.
Result<std::shared_ptr<collector::Collector>> NewExternalNtpStatusCollector(logging::LoggerPtr logger);

// Start-up of this package's collectors: registers "ntp", enabled by
// default. Call once, after collector::Init.
void InitCollectors();

}  // namespace tunvex::metric
