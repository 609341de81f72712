// Constant metrics: one value with its label values, made for one scrape
// by a collector that computes its values itself (rather than keeping a
// vector that others update).
//
//   auto desc = std::make_shared<const metric::Desc>(metric::Desc{"x_status", "x status", {"server"}, {}});
//   Result<metric::ConstMetric> m = metric::NewConstMetric(desc, prometheus::MetricType::Gauge, 1, {"a"});
//   std::vector<prometheus::MetricFamily> fams = metric::ToFamilies({m.value});   // for a serializer
#pragma once

#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/metric/registry.h"

namespace tunvex::metric {

struct ConstMetric {
  std::shared_ptr<const Desc> desc;
  prometheus::MetricType type = prometheus::MetricType::Untyped;
  double value = 0;
  std::vector<std::string> labelValues;  // in the order of desc->labelNames
};

// A counter, gauge or untyped value. Fails when the number of label values
// differs from the descriptor's label names, when a label value is not
// valid UTF-8 (no exposition can carry it) or for another metric type.
Result<ConstMetric> NewConstMetric(std::shared_ptr<const Desc> desc, prometheus::MetricType type, double value,
                                   std::vector<std::string> labelValues);

// The metrics grouped into one family per descriptor, families in the order
// of their first metric and metrics in the order given.
std::vector<prometheus::MetricFamily> ToFamilies(const std::vector<ConstMetric>& metrics);

}  // namespace tunvex::metric
