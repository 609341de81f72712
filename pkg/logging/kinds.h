// The queued logger kinds: records go into an in-memory queue that one
// consumer thread of the logger writes.
//
//   auto logger = NewAsyncLoopLogger(std::move(config));          // as fast as it can
//   auto timed = NewAsyncTimerLogger(std::move(config), 10ms);    // one record per 10 ms
//   auto adaptive = NewAsyncAdaptiveLogger(std::move(config), 1ms, 100ms, 100);
//   logger->Infof("x");
//   logger->Flush();   // returns once every record queued so far is written
//   logger->Close();   // drains, closes the outputs, joins the thread
//
// Records are written in the order they were queued. The loop kind takes
// the whole queue at once, so producers never wait behind a slow writer;
// the timer kind writes one record per interval; the adaptive kind sleeps
// after each record for a time between its two intervals that shrinks as
// the queue grows. At 10000 waiting records a producer waits, up to
// kQueueOverflowWait, for the consumer to take records; a caller never
// writes records because the queue is full, so a writer that hangs (a
// silent peer) does not stop the logging threads. When the wait runs out,
// the record is dropped and "Vexlog queue overflow: more than 10000
// messages in the queue. Dropping new messages.\n" goes to standard output;
// later records are dropped without waiting until the consumer makes room,
// and then the first record queued (or Close) prints "Vexlog queue
// overflow: <n> messages dropped.\n". Flush and Close write on the calling
// thread, after the records the consumer has already taken. A logger that
// is destroyed without Close is closed first. When its last reference goes
// on its own consumer thread (an output that held it), the consumer
// finishes the record in hand, writes what is queued, closes the outputs
// and only then frees the logger.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/core.h"

namespace tunvex::logging {

inline constexpr size_t kMsgQueueLimit = 10000;
// How long a producer waits for room in a full queue before records are
// dropped: far longer than a working writer takes for a batch.
inline constexpr std::chrono::nanoseconds kQueueOverflowWait = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds adaptiveLoggerMaxInterval = std::chrono::minutes(1);
inline constexpr uint32_t adaptiveLoggerMaxCriticalMsgCount = 1000;

// One queued record: the context captured at the call and the text.
struct msgQueueItem {
  LogLevel level;
  recordContext context;
  std::string message;
};

// Records in queue order. A vector read from a moving front: taking the
// front moves the front on, taking all swaps the storage with an emptied
// one, and storage is kept from batch to batch, so once the queue has grown
// to its working size a record costs no allocation.
class recordQueue {
 public:
  size_t size() const { return items_.size() - head_; }
  bool empty() const { return head_ == items_.size(); }
  void push(msgQueueItem&& item) { items_.push_back(std::move(item)); }
  msgQueueItem& front() { return items_[head_]; }
  // Drops the front record (its text already taken or given back).
  void popFront();
  msgQueueItem* begin() { return items_.data() + head_; }
  msgQueueItem* end() { return items_.data() + items_.size(); }
  void swap(recordQueue& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<msgQueueItem> items_;
  size_t head_ = 0;
};

// The part the queued kinds share.
class asyncLogger : public commonLogger {
 public:
  ~asyncLogger() override;

  // addMsgToQueue, with the operation lock held by the core.
  void innerLog(LogLevel level, ContextPtr context, std::string message) override;
  void innerLogRecord(LogLevel level, recordContext&& context, std::string&& message) override;
  // Writes every queued record, then flushes the outputs.
  void Flush() override;
  // Writes every queued record, flushes and closes the outputs (an error is
  // reported on standard error), marks the logger closed and joins the
  // consumer thread.
  void Close() override;

  // Records waiting (not yet taken by the consumer).
  size_t QueueLength() const;

  // Tests only: the wait for room in a full queue (kQueueOverflowWait otherwise).
  void setOverflowWaitForTesting(std::chrono::nanoseconds wait);

 protected:
  explicit asyncLogger(logConfig config) : commonLogger(std::move(config)) {}
  // Starts the consumer thread; the kind's constructor function calls it
  // once the object is complete.
  void start();
  // The deleter of every queued logger's shared_ptr. On the logger's own
  // consumer thread the logger is still in use further up that thread's
  // stack: the consumer frees it once it is done with it.
  static void release(asyncLogger* logger);
  // For the kinds' destructors: Close when still open, then join.
  void shutdown();
  // The consumer thread's body.
  virtual void processQueue() = 0;

  // Waits for records; false once the logger is closed.
  bool waitForRecords(std::unique_lock<std::mutex>& queueLock);
  // After a batch: watches the queue for a short while before the consumer
  // goes to sleep, so a busy producer neither pays for waking it nor waits
  // for it to wake.
  void spinForRecords() const;
  // Takes the queue lock, spinning a little before sleeping on it.
  std::unique_lock<std::mutex> lockQueue() const;
  // processItem: waits for one record and writes it (the whole queue when a
  // producer facing a full queue asked for it). Empty once the logger
  // is closed; otherwise the queue length after the removal minus one.
  std::optional<int64_t> processItem();
  // Waits for the records and writes all that are queued; false once the
  // logger is closed or released.
  bool processAll();
  // Sleeps d, or less when the logger is closed or a full queue wants
  // draining meanwhile; false once closed, or at once when the logger was
  // released.
  bool pause(std::chrono::nanoseconds d);

 private:
  // Takes the queue and writes it on this thread, after any batch the
  // consumer is writing. Called with the queue lock held.
  void flushQueue(std::unique_lock<std::mutex>& queueLock);
  // With the queue full: waits for the consumer to take records; true once
  // there is room, false (at once while records are being dropped) when the
  // wait runs out. Called with the queue lock held.
  bool waitForRoom(std::unique_lock<std::mutex>& queueLock);
  // The text telling how many records were dropped, and the count reset;
  // empty when none were. Called with the queue lock held.
  std::string takeDropReport();
  void closeLogger();
  // Writes the batch, gives the texts back to the pool and empties it.
  void writeBatch(recordQueue& batch);

  mutable std::mutex queueMutex;  // the queue lock
  std::condition_variable queueHasElements;
  recordQueue msgQueue;
  // A producer waits on it for room in a full queue. Only one can: producers
  // hold the operation lock. The consumer wakes it when producerWaits_.
  std::condition_variable queueHasRoom_;
  bool producerWaits_ = false;  // guarded by the queue lock
  // Set by a producer facing a full queue: the consumer's next take is the
  // whole queue, and a pause between records ends at once. Guarded by the
  // queue lock.
  bool drainWanted_ = false;
  uint64_t dropped_ = 0;        // records dropped since the queue last had room; guarded by the queue lock
  std::chrono::nanoseconds overflowWait_ = kQueueOverflowWait;  // guarded by the queue lock
  // Set, under the queue lock, while the consumer sleeps waiting for
  // records: only then does a producer wake it.
  bool consumerAsleep_ = false;
  // Whether msgQueue holds records, for spinForRecords, which reads it
  // without the lock: set by a producer after queueing (a hint, possibly
  // late), cleared under the queue lock when the queue is taken. On a cache
  // line of its own, so that the spinning consumer does not pull the queue
  // lock's line from producers.
  alignas(64) std::atomic<bool> hasRecords_{false};
  // Held while records are written; taken after the queue lock, never the
  // other way round, so batches are written in queue order.
  alignas(64) std::mutex writeMutex;
  recordQueue consumerBatch_;  // the consumer's batch: only the consumer thread touches it
  recordQueue drainBatch_;     // the batch of flushQueue: guarded by the queue lock
  std::thread consumer_;
  // The last reference went while the consumer wrote: it stops taking
  // records and frees the logger. Only the consumer thread touches it.
  bool releasedOnConsumer_ = false;
};

// Writes records as fast as it can.
class asyncLoopLogger final : public asyncLogger {
 public:
  ~asyncLoopLogger() override { shutdown(); }

 private:
  explicit asyncLoopLogger(logConfig config) : asyncLogger(std::move(config)) {}
  friend std::shared_ptr<asyncLoopLogger> NewAsyncLoopLogger(logConfig config);
  void processQueue() override;
};

// Sleeps `interval` after each record.
class asyncTimerLogger final : public asyncLogger {
 public:
  ~asyncTimerLogger() override { shutdown(); }

 private:
  asyncTimerLogger(logConfig config, std::chrono::nanoseconds interval)
      : asyncLogger(std::move(config)), interval(interval) {}
  friend Result<std::shared_ptr<asyncTimerLogger>> NewAsyncTimerLogger(logConfig config,
                                                                       std::chrono::nanoseconds interval);
  void processQueue() override;
  const std::chrono::nanoseconds interval;
};

// Sleeps after each record between minInterval (criticalMsgCount or more
// records waiting) and a little over maxInterval (none waiting).
class asyncAdaptiveLogger final : public asyncLogger {
 public:
  ~asyncAdaptiveLogger() override { shutdown(); }

  // The pause after a record, given the waiting count processItem answered.
  std::chrono::nanoseconds calcAdaptiveInterval(int64_t count) const;

 private:
  asyncAdaptiveLogger(logConfig config, std::chrono::nanoseconds minInterval, std::chrono::nanoseconds maxInterval,
                      uint32_t criticalMsgCount)
      : asyncLogger(std::move(config)),
        minInterval(minInterval),
        criticalMsgCount(criticalMsgCount),
        maxInterval(maxInterval) {}
  friend Result<std::shared_ptr<asyncAdaptiveLogger>> NewAsyncAdaptiveLogger(logConfig config,
                                                                             std::chrono::nanoseconds minInterval,
                                                                             std::chrono::nanoseconds maxInterval,
                                                                             uint32_t criticalMsgCount);
  void processQueue() override;
  const std::chrono::nanoseconds minInterval;
  const uint32_t criticalMsgCount;
  const std::chrono::nanoseconds maxInterval;
};

// Cannot fail; the consumer thread runs when it returns.
std::shared_ptr<asyncLoopLogger> NewAsyncLoopLogger(logConfig config);

// Fails with "async logger interval should be > 0" (no thread is started).
Result<std::shared_ptr<asyncTimerLogger>> NewAsyncTimerLogger(logConfig config, std::chrono::nanoseconds interval);

// Fails, in this order, with "async adaptive logger min interval should be
// > 0", "async adaptive logger max interval should be <= 1m0s", "async
// adaptive logger critical msg count should be > 0" and "async adaptive
// logger critical msg count should be <= 1000". maxInterval is not compared
// with minInterval.
Result<std::shared_ptr<asyncAdaptiveLogger>> NewAsyncAdaptiveLogger(logConfig config,
                                                                    std::chrono::nanoseconds minInterval,
                                                                    std::chrono::nanoseconds maxInterval,
                                                                    uint32_t criticalMsgCount);

}  // namespace tunvex::logging
