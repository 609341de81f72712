/*
 * Keeps the process-wide table of collector factories, each filed by name with a pointer to its
 * switch's value. Registering goes to the flag registry first and stores the factory after that;
 * the switch's action later sets the forced mark, and a lookup joins the three maps into one
 * answer. A single mutex guards the maps and the start time. The descriptor getters hand out
 * references without taking it, so Init has to finish before other threads read them.
 */
#include "pkg/metric/collector/collector.h"

#include <map>
#include <mutex>
#include <utility>

#include "pkg/base/fmt.h"
#include "pkg/utils/flag_registry.h"

namespace tunvex::collector {
namespace {

constexpr const char* kNamespace = "kzm";

struct registry {
  std::mutex mu;
  metric::Desc scrapeDurationDesc;
  metric::Desc scrapeSuccessDesc;
  std::chrono::system_clock::time_point silenceLastTime;
  std::map<std::string, Factory> factories;
  std::map<std::string, std::shared_ptr<Collector>> initiatedCollectors;
  // Points into the flag object rather than copying it, so a value set after registration shows
  // through Lookup.
  std::map<std::string, const bool*> collectorState;
  std::map<std::string, bool> forcedCollectors;
};

registry& state() {
  // Never destroyed: the switches' actions may run until exit.
  static registry* const r = new registry();
  return *r;
}

// The switch's action: the collector was asked for (or against) explicitly.
std::function<Error()> collectorFlagAction(std::string collector) {
  // The name is captured by value because the action outlives the call that registered it.
  return [collector = std::move(collector)] {
    registry& r = state();
    std::lock_guard lock(r.mu);
    r.forcedCollectors[collector] = true;
    return Error();
  };
}

}  // namespace

void Init() {
  registry& r = state();
  std::lock_guard lock(r.mu);
  r.scrapeDurationDesc = metric::Desc{metric::BuildFQName(kNamespace, "scrape", "collector_duration_seconds"),
                                      "node_exporter: Duration of a collector scrape.",
                                      {"collector"},
                                      {}};
  r.scrapeSuccessDesc = metric::Desc{metric::BuildFQName(kNamespace, "scrape", "collector_success"),
                                     "node_exporter: Whether a collector succeeded.",
                                     {"collector"},
                                     {}};
  r.silenceLastTime = std::chrono::system_clock::now();
}

void RegisterCollector(const std::string& collector, bool isDefaultEnabled, Factory factory) {
  std::string flagName = fmt::Sprintf("collector.%s", collector);
  std::string flagHelp =
      fmt::Sprintf("Enable the %s collector (default: %s).", collector, isDefaultEnabled ? "enabled" : "disabled");
  // Fault on a second registration of the name, before anything is stored.
  utils::BoolFlag& flag = utils::CommandLine().Bool(flagName, flagHelp, isDefaultEnabled ? "true" : "false",
                                                    collectorFlagAction(collector));
  // Taken only after the flag call returns, so this mutex is not held while the flag registry
  // runs.
  registry& r = state();
  std::lock_guard lock(r.mu);
  r.collectorState[collector] = &flag.value;
  r.factories[collector] = std::move(factory);
}

std::optional<Registered> Lookup(const std::string& collector) {
  registry& r = state();
  std::lock_guard lock(r.mu);
  auto f = r.factories.find(collector);
  // This map alone decides whether a name is known. It and collectorState are filled under one
  // lock, so for a known name the operator[] below finds an entry and adds none.
  if (f == r.factories.end()) return std::nullopt;
  auto forced = r.forcedCollectors.find(collector);
  return Registered{f->second, r.collectorState[collector], forced != r.forcedCollectors.end() && forced->second};
}

const metric::Desc& ScrapeDurationDesc() { return state().scrapeDurationDesc; }
const metric::Desc& ScrapeSuccessDesc() { return state().scrapeSuccessDesc; }

std::chrono::system_clock::time_point SilenceLastTime() {
  registry& r = state();
  std::lock_guard lock(r.mu);
  return r.silenceLastTime;
}

}  // namespace tunvex::collector
