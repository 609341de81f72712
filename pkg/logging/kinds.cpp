#include "pkg/logging/kinds.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "pkg/base/fmt.h"

namespace tunvex::logging {
namespace {

void writeStdout(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Runs output work of the root dispatcher on this thread; a fault is
// reported as "recovered from panic during <what>: <fault>".
template <class F>
void guarded(std::string_view what, F&& f) {
  processingScope scope;
  try {
    f();
  } catch (const std::exception& e) {
    reportInternalError(NewError("recovered from panic during " + std::string(what) + ": " + e.what()));
  } catch (...) {
    reportInternalError(NewError("recovered from panic during " + std::string(what) + ": unknown fault"));
  }
}

}  // namespace

std::unique_lock<std::mutex> asyncLogger::lockQueue() const {
  // The queue lock is held for a push or a swap only, except while Flush
  // or Close drains the queue: a short wait on it is
  // better spent spinning than in the kernel, twice (sleep and wake).
  for (int i = 0; i < 128; ++i) {
    if (queueMutex.try_lock()) return std::unique_lock(queueMutex, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock(queueMutex);
}

asyncLogger::~asyncLogger() {
  // The kinds' destructors have stopped the thread already.
  if (consumer_.joinable()) consumer_.join();
}

void asyncLogger::start() {
  consumer_ = std::thread([this] {
    processQueue();
    if (!releasedOnConsumer_) return;
    // Nobody else holds the logger any more: close it here (what is still
    // queued is written) and free it. Nothing of it is touched afterwards.
    closeLogger();
    consumer_.detach();
    delete this;
  });
}

void asyncLogger::release(asyncLogger* logger) {
  if (logger->consumer_.joinable() && logger->consumer_.get_id() == std::this_thread::get_id()) {
    logger->releasedOnConsumer_ = true;
    return;
  }
  delete logger;
}

void asyncLogger::shutdown() { closeLogger(); }

void recordQueue::popFront() {
  ++head_;
  if (head_ == items_.size()) {
    clear();
  } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
    // Keeps the storage from growing while records are taken one by one.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void asyncLogger::innerLog(LogLevel level, ContextPtr context, std::string message) {
  innerLogRecord(level, recordContext(std::move(context)), std::move(message));
}

[[gnu::hot]] void asyncLogger::innerLogRecord(LogLevel level, recordContext&& context, std::string&& message) {
  std::unique_lock queueLock = lockQueue();
  if (msgQueue.size() >= kMsgQueueLimit && !waitForRoom(queueLock)) {
    const bool first = dropped_++ == 0;
    queueLock.unlock();
    textBufferPool::giveHere(std::move(message));
    if (first) {
      writeStdout(fmt::Sprintf("Vexlog queue overflow: more than %v messages in the queue. Dropping new messages.\n",
                               kMsgQueueLimit));
    }
    return;
  }
  std::string dropReport = dropped_ > 0 ? takeDropReport() : std::string();
  msgQueue.push(msgQueueItem{level, std::move(context), std::move(message)});
  // Only a consumer asleep on an empty queue needs waking, and once.
  const bool wake = consumerAsleep_;
  consumerAsleep_ = false;
  queueLock.unlock();
  if (!dropReport.empty()) [[unlikely]]
    writeStdout(dropReport);
  if (wake) {
    queueHasElements.notify_all();
  } else if (!hasRecords_.load(std::memory_order_relaxed)) {
    // Told after the lock is released, so that a spinning consumer does not
    // run into the lock we hold. A late true is only a hint: the consumer
    // looks at the queue itself under the lock.
    hasRecords_.store(true, std::memory_order_relaxed);
  }
}

size_t asyncLogger::QueueLength() const {
  std::lock_guard lock(queueMutex);
  return msgQueue.size();
}

void asyncLogger::setOverflowWaitForTesting(std::chrono::nanoseconds wait) {
  std::lock_guard lock(queueMutex);
  overflowWait_ = wait;
}

bool asyncLogger::waitForRoom(std::unique_lock<std::mutex>& queueLock) {
  // The writer did not keep up for a whole wait: until it takes records,
  // every caller would wait as long again.
  if (dropped_ > 0) return false;
  // The timer and adaptive consumers write one record per pause: asked to,
  // they take the whole queue at once, so a writer that keeps up loses nothing.
  drainWanted_ = true;
  queueHasElements.notify_all();
  producerWaits_ = true;
  const bool room =
      queueHasRoom_.wait_for(queueLock, overflowWait_, [this] { return msgQueue.size() < kMsgQueueLimit; });
  producerWaits_ = false;
  return room;
}

std::string asyncLogger::takeDropReport() {
  if (dropped_ == 0) return {};
  std::string text = fmt::Sprintf("Vexlog queue overflow: %d messages dropped.\n", dropped_);
  dropped_ = 0;
  return text;
}

[[gnu::hot]] void asyncLogger::writeBatch(recordQueue& batch) {
  for (msgQueueItem& item : batch) processLogMsg(item.level, item.message, item.context);
  textBufferPool::instance().giveAll(batch.begin(), batch.end(),
                                     [](msgQueueItem& item) -> std::string& { return item.message; });
  batch.clear();
}

void asyncLogger::flushQueue(std::unique_lock<std::mutex>& queueLock) {
  (void)queueLock;  // held by the caller
  drainBatch_.swap(msgQueue);
  drainWanted_ = false;
  hasRecords_.store(false, std::memory_order_relaxed);
  // Waits for the batch the consumer may be writing, so the order holds.
  std::lock_guard write(writeMutex);
  writeBatch(drainBatch_);
}

void asyncLogger::Flush() {
  if (processingScope::active()) return;  // the outputs are busy on this very thread
  std::lock_guard lock(m);
  if (Closed()) return;
  std::unique_lock queueLock(queueMutex);
  flushQueue(queueLock);
  std::lock_guard write(writeMutex);
  guarded("Flush", [&] { config().RootDispatcher->Flush(); });
}

void asyncLogger::Close() {
  if (processingScope::active()) return;  // the outputs are busy on this very thread
  closeLogger();
}

void asyncLogger::closeLogger() {
  std::lock_guard lock(m);
  if (Closed()) return;
  {
    std::unique_lock queueLock(queueMutex);
    if (std::string dropReport = takeDropReport(); !dropReport.empty()) writeStdout(dropReport);
    flushQueue(queueLock);
    std::lock_guard write(writeMutex);
    guarded("Close", [&] {
      config().RootDispatcher->Flush();
      if (tunvex::Error err = config().RootDispatcher->Close()) reportInternalError(err);
    });
    setClosed();
  }
  queueHasElements.notify_all();
  if (consumer_.joinable() && consumer_.get_id() != std::this_thread::get_id()) consumer_.join();
}

bool asyncLogger::waitForRecords(std::unique_lock<std::mutex>& queueLock) {
  while (msgQueue.empty() && !Closed()) {
    consumerAsleep_ = true;
    queueHasElements.wait(queueLock);
    consumerAsleep_ = false;
  }
  return !Closed();
}

void asyncLogger::spinForRecords() const {
  auto pause = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  };
  if (hasRecords_.load(std::memory_order_relaxed) || Closed()) return;
  // A record that comes later than this wakes the consumer through the
  // condition variable. The clock is read every few dozen rounds only.
  constexpr auto kSpinFor = std::chrono::microseconds(20);
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (hasRecords_.load(std::memory_order_relaxed)) {
        // A moment more lets the producer add a few records, so that the
        // queue lock changes hands once for several of them.
        for (int k = 0; k < 48; ++k) pause();
        return;
      }
      if (Closed()) return;
      pause();
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

std::optional<int64_t> asyncLogger::processItem() {
  std::unique_lock queueLock(queueMutex);
  if (!waitForRecords(queueLock)) return std::nullopt;
  if (drainWanted_) {
    consumerBatch_.swap(msgQueue);
    drainWanted_ = false;
  } else {
    consumerBatch_.push(std::move(msgQueue.front()));
    msgQueue.popFront();
  }
  hasRecords_.store(!msgQueue.empty(), std::memory_order_relaxed);
  int64_t count = static_cast<int64_t>(msgQueue.size()) - 1;
  const bool room = producerWaits_;
  std::lock_guard write(writeMutex);
  queueLock.unlock();
  if (room) queueHasRoom_.notify_one();
  writeBatch(consumerBatch_);
  return count;
}

bool asyncLogger::processAll() {
  spinForRecords();
  std::unique_lock queueLock = lockQueue();
  if (!waitForRecords(queueLock)) return false;
  consumerBatch_.swap(msgQueue);
  drainWanted_ = false;
  hasRecords_.store(false, std::memory_order_relaxed);
  const bool room = producerWaits_;
  std::lock_guard write(writeMutex);
  queueLock.unlock();
  if (room) queueHasRoom_.notify_one();
  writeBatch(consumerBatch_);
  return !releasedOnConsumer_;
}

bool asyncLogger::pause(std::chrono::nanoseconds d) {
  if (releasedOnConsumer_) return false;
  std::unique_lock queueLock(queueMutex);
  auto deadline = std::chrono::steady_clock::now() + d;
  // A producer facing a full queue cuts the pause short (drainWanted_).
  queueHasElements.wait_until(queueLock, deadline, [this] { return Closed() || drainWanted_; });
  return !Closed();
}

// ---- the kinds ----

void asyncLoopLogger::processQueue() {
  while (!Closed() && processAll()) {
  }
}

void asyncTimerLogger::processQueue() {
  while (!Closed() && processItem().has_value() && pause(interval)) {
  }
}

void asyncAdaptiveLogger::processQueue() {
  while (!Closed()) {
    std::optional<int64_t> count = processItem();
    if (!count.has_value() || !pause(calcAdaptiveInterval(*count))) return;
  }
}

std::chrono::nanoseconds asyncAdaptiveLogger::calcAdaptiveInterval(int64_t count) const {
  double crit = static_cast<double>(criticalMsgCount);
  double c = std::min(static_cast<double>(count), crit);
  double fraction = (crit - c) / crit;
  auto span = static_cast<double>((maxInterval - minInterval).count());
  return minInterval + std::chrono::nanoseconds(static_cast<int64_t>(fraction * span));
}

std::shared_ptr<asyncLoopLogger> NewAsyncLoopLogger(logConfig config) {
  std::shared_ptr<asyncLoopLogger> logger(new asyncLoopLogger(std::move(config)), &asyncLoopLogger::release);
  logger->start();
  return logger;
}

Result<std::shared_ptr<asyncTimerLogger>> NewAsyncTimerLogger(logConfig config, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return NewError("async logger interval should be > 0");
  std::shared_ptr<asyncTimerLogger> logger(new asyncTimerLogger(std::move(config), interval),
                                           &asyncTimerLogger::release);
  logger->start();
  return logger;
}

Result<std::shared_ptr<asyncAdaptiveLogger>> NewAsyncAdaptiveLogger(logConfig config,
                                                                    std::chrono::nanoseconds minInterval,
                                                                    std::chrono::nanoseconds maxInterval,
                                                                    uint32_t criticalMsgCount) {
  if (minInterval.count() <= 0) return NewError("async adaptive logger min interval should be > 0");
  if (maxInterval > adaptiveLoggerMaxInterval) {
    return fmt::Errorf("async adaptive logger max interval should be <= %s",
                       fmt::DurationString(adaptiveLoggerMaxInterval.count()));
  }
  if (criticalMsgCount == 0) return NewError("async adaptive logger critical msg count should be > 0");
  if (criticalMsgCount > adaptiveLoggerMaxCriticalMsgCount) {
    return fmt::Errorf("async adaptive logger critical msg count should be <= %d", adaptiveLoggerMaxCriticalMsgCount);
  }
  std::shared_ptr<asyncAdaptiveLogger> logger(
      new asyncAdaptiveLogger(std::move(config), minInterval, maxInterval, criticalMsgCount),
      &asyncAdaptiveLogger::release);
  logger->start();
  return logger;
}

}  // namespace tunvex::logging
