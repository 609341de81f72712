#include "pkg/metric/const_metric.h"

#include <string_view>
#include <utility>

#include "pkg/base/fmt.h"

namespace tunvex::metric {
namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

Result<ConstMetric> NewConstMetric(std::shared_ptr<const Desc> desc, prometheus::MetricType type, double value,
                                   std::vector<std::string> labelValues) {
  if (type != prometheus::MetricType::Counter && type != prometheus::MetricType::Gauge &&
      type != prometheus::MetricType::Untyped) {
    return fmt::Errorf("%s: a constant metric is a counter, a gauge or untyped", desc->fqName);
  }
  if (labelValues.size() != desc->labelNames.size()) {
    return fmt::Errorf("inconsistent label cardinality: expected %d label values but got %d for %s",
                       desc->labelNames.size(), labelValues.size(), desc->fqName);
  }
  for (const std::string& v : labelValues) {
    if (!validUtf8(v)) return fmt::Errorf("label value %q is not valid UTF-8", v);
  }
  return ConstMetric{std::move(desc), type, value, std::move(labelValues)};
}

std::vector<prometheus::MetricFamily> ToFamilies(const std::vector<ConstMetric>& metrics) {
  std::vector<prometheus::MetricFamily> out;
  std::vector<const Desc*> descs;
  for (const ConstMetric& m : metrics) {
    size_t f = 0;
    while (f < descs.size() && descs[f] != m.desc.get()) ++f;
    if (f == descs.size()) {
      descs.push_back(m.desc.get());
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
