// Process-wide flags shared by the manager's packages.
//
//   constant::MetricsInitOk.store(true);   // the metrics owner, once its registry may be filled
#pragma once

#include <atomic>

namespace tunvex::constant {

// Releases the deferred registration of the manager's metric families
// (metric::InitManagerMetrics). False at start; written by one thread, read
// by the registration thread. Nothing in this tool sets it.
inline std::atomic<bool> MetricsInitOk{false};

}  // namespace tunvex::constant
