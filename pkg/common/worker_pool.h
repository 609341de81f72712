// A bounded pool of worker threads for background jobs of the manager.
//
//   common::WorkerPool pool(3000);     // no thread yet
//   if (Error err = pool.Submit([] { job(); })) ...   // fails only after Release
//
// Threads are started on demand: a task goes to an idle worker when there
// is one, else to a new worker while fewer than the capacity run; at the
// capacity Submit waits for a worker to become idle. Workers stay until
// Release. A fault escaping a task is logged and ends only that task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::common {

class WorkerPool {
 public:
  // A capacity below 1 counts as 1.
  explicit WorkerPool(int capacity);
  // Release.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the task to a worker; blocks while all workers are busy and the
  // pool is at its capacity. Fails once the pool is released.
  Error Submit(std::function<void()> task);

  int Cap() const { return cap_; }
  // Workers started and not yet ended.
  int Running() const;

  // Refuses new tasks, lets the workers finish the tasks handed to them and
  // waits for them to end. Must not be called from a task.
  void Release();

 private:
  void work();

  const int cap_;
  mutable std::mutex mu_;
  std::condition_variable task_ready_;  // workers wait for a task
  std::condition_variable idle_;        // submitters wait for room
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int running_ = 0;
  int idle_count_ = 0;  // workers not running a task (started ones included)
  bool closed_ = false;
};

}  // namespace tunvex::common
