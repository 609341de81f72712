/*
 * Checks and builds single-value metrics and turns a list of them into the prometheus library's
 * families, without keeping any state between calls.
 */
#include "pkg/metric/const_metric.h"

#include <string_view>
#include <utility>

#include "pkg/base/fmt.h"

namespace tunvex::metric {

Result<ConstMetric> NewConstMetric(std::shared_ptr<const Desc> desc, prometheus::MetricType type, double value,
                                   std::vector<std::string> labelValues) {
  if (type != prometheus::MetricType::Counter && type != prometheus::MetricType::Gauge &&
      type != prometheus::MetricType::Untyped) {
    return fmt::Errorf("%s: a constant metric is a counter, a gauge or untyped", desc->fqName);
  }
  // ToFamilies pairs values with names by index up to labelValues.size(), so a longer list would
  // read past labelNames.
  if (labelValues.size() != desc->labelNames.size()) {
    return fmt::Errorf("inconsistent label cardinality: expected %d label values but got %d for %s",
                       desc->labelNames.size(), labelValues.size(), desc->fqName);
  }
  for (const std::string& v : labelValues) {
    if (!fmt::ValidUtf8(v)) return fmt::Errorf("label value %q is not valid UTF-8", v);
  }
  // Moved only now, since the error texts above still read desc.
  return ConstMetric{std::move(desc), type, value, std::move(labelValues)};
}

std::vector<prometheus::MetricFamily> ToFamilies(const std::vector<ConstMetric>& metrics) {
  std::vector<prometheus::MetricFamily> out;
  std::vector<const Desc*> descs;
  for (const ConstMetric& m : metrics) {
    // Compares descriptor addresses, not names: equal descriptors held in separate objects give
    // separate families. descs[f] belongs to out[f], so both vectors grow together.
    size_t f = 0;
    while (f < descs.size() && descs[f] != m.desc.get()) ++f;
    if (f == descs.size()) {
      descs.push_back(m.desc.get());
      // The first metric fixes the family's type, so metrics that share a descriptor need to share
      // a type.
      out.push_back(prometheus::MetricFamily{m.desc->fqName, m.desc->help, m.type, {}});
    }
    prometheus::ClientMetric cm;
    for (size_t i = 0; i < m.labelValues.size(); ++i) cm.label.push_back({m.desc->labelNames[i], m.labelValues[i]});
    switch (m.type) {
      case prometheus::MetricType::Counter:
        cm.counter.value = m.value;
        break;
      case prometheus::MetricType::Gauge:
        cm.gauge.value = m.value;
        break;
      default:
        cm.untyped.value = m.value;
        break;
    }
    out[f].metric.push_back(std::move(cm));
  }
  return out;
}

}  // namespace tunvex::metric
