// The registry of named metric collectors: each registers a factory and an
// on/off switch "collector.<name>" on the process-wide flag registry
// (utils::CommandLine()).
//
//   collector::Init();                                    // at start-up, once
//   collector::RegisterCollector("ntp", true, metric::NewExternalNtpStatusCollector);
//   std::optional<collector::Registered> r = collector::Lookup("ntp");
//   if (r && *r->enabled) { auto made = r->factory(logger); ... made.value->Update(send); }
//
// Registration happens during start-up. Nothing in this tool parses the
// switches or calls a factory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/logging/logging.h"
#include "pkg/metric/const_metric.h"
#include "pkg/metric/registry.h"

namespace tunvex::collector {

// Where a collector sends its metrics.
using MetricChannel = std::function<void(metric::ConstMetric)>;

// A metric collector.
class Collector {
 public:
  virtual ~Collector() = default;
  // Sends the collector's current metrics on ch.
  virtual Error Update(const MetricChannel& ch) = 0;
};

// Makes a collector.
using Factory = std::function<Result<std::shared_ptr<Collector>>(logging::LoggerPtr)>;

// Builds the scrape descriptors and notes the start time. Called once by
// the process start-up.
void Init();

// Records the factory under the name and adds the switch collector.<name>
// ("Enable the <name> collector (default: enabled|disabled).", default
// "true" or "false") whose action marks the collector as forced. A second
// registration of a name is a programming error: Fault.
void RegisterCollector(const std::string& collector, bool isDefaultEnabled, Factory factory);

// What the registry holds of one registered collector.
struct Registered {
  Factory factory;
  const bool* enabled = nullptr;  // the switch's value, alive until exit
  bool forced = false;            // the switch was given on a command line
};
std::optional<Registered> Lookup(const std::string& collector);

// kzm_scrape_collector_duration_seconds and kzm_scrape_collector_success,
// label collector; built by Init.
const metric::Desc& ScrapeDurationDesc();
const metric::Desc& ScrapeSuccessDesc();

// When Init ran.
std::chrono::system_clock::time_point SilenceLastTime();

}  // namespace tunvex::collector
