// The high-availability master lock of the manager: which manager instance
// is the master, held through a distributed lock under a key name.
//
//   common::HaLock.keyname;            // "HARBEX-DISTLOCKER-kzm", set at start-up
//   common::HaLock.StopChan->TrySend(1);
//
// Only the record is defined here; taking and refreshing the lock belongs
// to the manager's services.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tunvex::ha {

// A queue of integers with a fixed room, for stop signals between threads.
class IntChan {
 public:
  explicit IntChan(size_t cap) : cap_(cap) {}

  size_t Cap() const { return cap_; }
  // Adds v unless the queue is full; true when added.
  bool TrySend(int64_t v) {
    std::lock_guard lock(mu_);
    if (items_.size() >= cap_) return false;
    items_.push_back(v);
    return true;
  }
  // Takes the oldest value, if any.
  std::optional<int64_t> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    int64_t v = items_.front();
    items_.pop_front();
    return v;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::deque<int64_t> items_;
};

// The distributed lock under one key.
struct Locker {
  std::string LcokerKeyName;
  int64_t Forwardstep = 0;
  std::chrono::nanoseconds lockRetryInterval{0};
};

// The master state of this manager instance.
struct Master {
  std::string keyname;
  bool isMaster = false;
  int64_t lockedAt = 0;
  int64_t refreshAt = 0;
  std::string instance;
  ha::Locker Locker;
  std::shared_ptr<IntChan> StopChan;
  bool KeepLockAnyway = false;
};

}  // namespace tunvex::ha
