// Metric vectors and the process's metric registry, over prometheus-cpp.
//
//   auto* reqs = new metric::CounterVec({metric::BuildFQName("kzm", "upgrade", "grpc_svc_req_cnt"),
//                                        "The total number of grpc req", {"method", "code"}});
//   metric::DefaultRegistry().MustRegister(reqs);            // or later, from another thread
//   reqs->WithLabelValues({"/agent.AgentInstance/StopInstance", "0"}).Increment();
//
// A vector is made and updated independently of any registry: it can be
// registered long after it was made, and the registry then shows the values
// it already holds. prometheus-cpp's own Registry can only build a family
// and register it in one step, so the registry here is ours: it keeps the
// registered collectors in registration order, refuses a second collector
// of the same full name, and is itself a prometheus::Collectable for any
// exposer that may want it.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <initializer_list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::metric {

// namespace, subsystem and name joined with "_", an empty part left out
// with its separator; the empty text when name is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// What a vector is: its full name, help text, label names in the order
// WithLabelValues takes their values, and (histograms) bucket upper bounds.
struct Desc {
  std::string fqName;
  std::string help;
  std::vector<std::string> labelNames;
  std::vector<double> buckets;
};

// Something a Registry can hold.
class Collector : public prometheus::Collectable {
 public:
  virtual const Desc& Describe() const = 0;
  virtual prometheus::MetricType Type() const = 0;
};

// A family of one metric kind addressed by label values. Thread-safe.
template <class M>
class MetricVec final : public Collector {
 public:
  // Throws (std::invalid_argument from prometheus-cpp) on an invalid name.
  explicit MetricVec(Desc desc) : desc_(std::move(desc)), family_(desc_.fqName, desc_.help, {}) {}

  // The child for these label values, made on first use. A number of values
  // other than the number of label names is a programming error: Fault.
  M& WithLabelValues(std::initializer_list<std::string_view> values);

  std::vector<prometheus::MetricFamily> Collect() const override { return family_.Collect(); }
  const Desc& Describe() const override { return desc_; }
  prometheus::MetricType Type() const override;

 private:
  Desc desc_;
  prometheus::Family<M> family_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, M*, std::less<>> children_;
};

using CounterVec = MetricVec<prometheus::Counter>;
using GaugeVec = MetricVec<prometheus::Gauge>;
using HistogramVec = MetricVec<prometheus::Histogram>;

extern template class MetricVec<prometheus::Counter>;
extern template class MetricVec<prometheus::Gauge>;
extern template class MetricVec<prometheus::Histogram>;

// Registered collectors, in registration order. Collectors are not owned:
// each must outlive the registry (the process's families live until exit).
class Registry final : public prometheus::Collectable {
 public:
  // Fails with "duplicate metrics collector registration attempted" when a
  // collector of the same full name is already registered.
  Error Register(const Collector* c);
  // Register, throwing Fault on failure.
  void MustRegister(const Collector* c);
  // The registered collectors in registration order.
  std::vector<const Collector*> Collectors() const;
  // The families of every registered collector that holds at least one
  // child, in registration order.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  mutable std::mutex mu_;
  std::vector<const Collector*> collectors_;
};

// The process's registry; lives until exit.
Registry& DefaultRegistry();

}  // namespace tunvex::metric
