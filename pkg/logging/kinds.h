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
// the queue grows. At 10000 waiting records the producer prints "Vexlog
// queue overflow: more than 10000 messages in the queue. Flushing.\n" on
// standard output and writes the queue itself before queueing its record.
// Flush, Close and an overflow drain write on the calling thread, after the
// records the consumer has already taken. A logger that is destroyed
// without Close is closed first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/logging/core.h"

namespace tunvex::logging {

inline constexpr size_t kMsgQueueLimit = 10000;
inline constexpr std::chrono::nanoseconds adaptiveLoggerMaxInterval = std::chrono::minutes(1);
inline constexpr uint32_t adaptiveLoggerMaxCriticalMsgCount = 1000;

// One queued record: the context captured at the call and the text.
struct msgQueueItem {
  LogLevel level;
  ContextPtr context;
  std::string message;
};

// The part the queued kinds share.
class asyncLogger : public commonLogger {
 public:
  ~asyncLogger() override;

  // addMsgToQueue, with the operation lock held by the core.
  void innerLog(LogLevel level, ContextPtr context, std::string message) override;
  // Writes every queued record, then flushes the outputs.
  void Flush() override;
  // Writes every queued record, flushes and closes the outputs (an error is
  // reported on standard error), marks the logger closed and joins the
  // consumer thread.
  void Close() override;

  // Records waiting (not yet taken by the consumer).
  size_t QueueLength() const;

 protected:
  explicit asyncLogger(logConfig config) : commonLogger(std::move(config)) {}
  // Starts the consumer thread; the kind's constructor function calls it
  // once the object is complete.
  void start();
  // For the kinds' destructors: Close when still open, then join.
  void shutdown();
  // The consumer thread's body.
  virtual void processQueue() = 0;

  // Waits for records; false once the logger is closed.
  bool waitForRecords(std::unique_lock<std::mutex>& queueLock);
  // processItem: waits for one record and writes it. Empty once the logger
  // is closed; otherwise the queue length after the removal minus one.
  std::optional<int64_t> processItem();
  // Waits for the records and writes all that are queued.
  bool processAll();
  // Sleeps d, or less when the logger is closed meanwhile; false then.
  bool pause(std::chrono::nanoseconds d);

 private:
  // Takes the queue and writes it on this thread, after any batch the
  // consumer is writing. Called with the queue lock held.
  void flushQueue(std::unique_lock<std::mutex>& queueLock);
  void closeLogger();
  void writeBatch(std::deque<msgQueueItem>& batch);

  mutable std::mutex queueMutex;  // the queue lock
  std::condition_variable queueHasElements;
  std::deque<msgQueueItem> msgQueue;
  // Held while records are written; taken after the queue lock, never the
  // other way round, so batches are written in queue order.
  std::mutex writeMutex;
  std::thread consumer_;
};

// Writes records as fast as it can.
class asyncLoopLogger final : public asyncLogger {
 public:
  explicit asyncLoopLogger(logConfig config) : asyncLogger(std::move(config)) {}
  ~asyncLoopLogger() override { shutdown(); }

 private:
  friend std::shared_ptr<asyncLoopLogger> NewAsyncLoopLogger(logConfig config);
  void processQueue() override;
};

// Sleeps `interval` after each record.
class asyncTimerLogger final : public asyncLogger {
 public:
  asyncTimerLogger(logConfig config, std::chrono::nanoseconds interval)
      : asyncLogger(std::move(config)), interval(interval) {}
  ~asyncTimerLogger() override { shutdown(); }

 private:
  friend Result<std::shared_ptr<asyncTimerLogger>> NewAsyncTimerLogger(logConfig config,
                                                                       std::chrono::nanoseconds interval);
  void processQueue() override;
  const std::chrono::nanoseconds interval;
};

// Sleeps after each record between minInterval (criticalMsgCount or more
// records waiting) and a little over maxInterval (none waiting).
class asyncAdaptiveLogger final : public asyncLogger {
 public:
  asyncAdaptiveLogger(logConfig config, std::chrono::nanoseconds minInterval, std::chrono::nanoseconds maxInterval,
                      uint32_t criticalMsgCount)
      : asyncLogger(std::move(config)),
        minInterval(minInterval),
        criticalMsgCount(criticalMsgCount),
        maxInterval(maxInterval) {}
  ~asyncAdaptiveLogger() override { shutdown(); }

  // The pause after a record, given the waiting count processItem answered.
  std::chrono::nanoseconds calcAdaptiveInterval(int64_t count) const;

 private:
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
