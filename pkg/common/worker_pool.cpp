/*
 * Runs submitted tasks on threads that start on demand and share one queue. Submit queues a task
 * under mu_ and starts a thread when queued tasks outnumber idle workers; work() takes tasks in
 * order until the pool is closed and the queue is empty. Release closes the pool and joins the
 * threads.
 */
#include "pkg/common/worker_pool.h"

#include <algorithm>
#include <utility>

#include "pkg/utils/recover.h"

namespace tunvex::common {

WorkerPool::WorkerPool(int capacity) : cap_(std::max(capacity, 1)) {}

WorkerPool::~WorkerPool() { Release(); }

Error WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  // Room: an idle worker not yet promised a queued task, or a free slot.
  idle_.wait(lock, [&] {
    return closed_ || static_cast<int>(queue_.size()) < idle_count_ || static_cast<int>(threads_.size()) < cap_;
  });
  if (closed_) return NewError("worker pool is released");
  queue_.push_back(std::move(task));
  if (static_cast<int>(queue_.size()) > idle_count_) {
    ++running_;
    // Counted before the thread runs, so two quick submits at capacity 2 find one task per idle
    // worker and start two threads.
    ++idle_count_;
    threads_.emplace_back([this] { work(); });
  }
  task_ready_.notify_one();
  return {};
}

int WorkerPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    task_ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) break;  // released and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    --idle_count_;
    lock.unlock();
    utils::RunWithRecover(task);
    lock.lock();
    ++idle_count_;
    idle_.notify_one();
  }
  --idle_count_;
  --running_;
}

void WorkerPool::Release() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  task_ready_.notify_all();
  idle_.notify_all();
  // Joined without mu_, which ending workers still need.
  for (auto& t : threads) t.join();
}

}  // namespace tunvex::common
