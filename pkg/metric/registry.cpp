/*
 * Joins metric names, creates labelled metrics on demand and gathers registered collectors for
 * export. Callers update the children that WithLabelValues returns, and Collect reads those same
 * children through the vector's family. A vector guards its child map with a reader-writer lock,
 * while the registry guards its collector list with a separate mutex.
 */
#include "pkg/metric/registry.h"

#include <type_traits>

#include "pkg/base/fmt.h"

namespace tunvex::metric {

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // The separator waits until out holds text, so "a", "" and "b" give "a_b", with no leading or
    // doubled underscore.
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

template <class M>
M& MetricVec<M>::WithLabelValues(std::initializer_list<std::string_view> values) {
  if (values.size() != desc_.labelNames.size()) {
    throw Fault(fmt::Sprintf("inconsistent label cardinality: expected %d label values but got %d for %s",
                             desc_.labelNames.size(), values.size(), desc_.fqName));
  }
  std::vector<std::string> key(values.begin(), values.end());
  {
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added this key between the release of the shared lock and this
  // exclusive one, so the lookup is repeated before adding.
  if (auto it = children_.find(key); it != children_.end()) return *it->second;
  prometheus::Labels labels;
  for (size_t i = 0; i < key.size(); ++i) labels.emplace(desc_.labelNames[i], key[i]);
  M* child;
  if constexpr (std::is_same_v<M, prometheus::Histogram>) {
    child = &family_.Add(labels, desc_.buckets);
  } else {
    child = &family_.Add(labels);
  }
  // The key is moved only now because the labels were copied from it above. The map holds a plain
  // pointer; the family owns the child.
  children_.emplace(std::move(key), child);
  return *child;
}

template <class M>
prometheus::MetricType MetricVec<M>::Type() const {
  if constexpr (std::is_same_v<M, prometheus::Counter>) {
    return prometheus::MetricType::Counter;
  } else if constexpr (std::is_same_v<M, prometheus::Gauge>) {
    return prometheus::MetricType::Gauge;
  } else {
    return prometheus::MetricType::Histogram;
  }
}

template class MetricVec<prometheus::Counter>;
template class MetricVec<prometheus::Gauge>;
template class MetricVec<prometheus::Histogram>;

Error Registry::Register(const Collector* c) {
  std::lock_guard lock(mu_);
  for (const Collector* have : collectors_) {
    if (have == c || have->Describe().fqName == c->Describe().fqName) {
      return NewError("duplicate metrics collector registration attempted");
    }
  }
  collectors_.push_back(c);
  return {};
}

void Registry::MustRegister(const Collector* c) {
  if (Error err = Register(c)) throw Fault(err);
}

std::vector<const Collector*> Registry::Collectors() const {
  std::lock_guard lock(mu_);
  return collectors_;
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  // Collectors() returns a copy taken under mu_, so the collectors run without that lock and a
  // slow one does not block Register.
  for (const Collector* c : Collectors()) {
    for (auto& f : c->Collect()) out.push_back(std::move(f));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: detached threads may register or collect during exit.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace tunvex::metric
