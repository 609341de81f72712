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

asyncLogger::~asyncLogger() {
  // The kinds' destructors have stopped the thread already.
  if (consumer_.joinable()) consumer_.join();
}

void asyncLogger::start() {
  consumer_ = std::thread([this] { processQueue(); });
}

void asyncLogger::shutdown() {
  if (consumer_.joinable() && consumer_.get_id() == std::this_thread::get_id()) {
    // Destroyed by an output of its own consumer: the thread cannot wait
    // for itself; mark the logger closed so it stops.
    {
      std::lock_guard queueLock(queueMutex);
      setClosed();
    }
    consumer_.detach();
    return;
  }
  closeLogger();
}

void asyncLogger::innerLog(LogLevel level, ContextPtr context, std::string message) {
  std::unique_lock queueLock(queueMutex);
  if (msgQueue.size() >= kMsgQueueLimit) {
    writeStdout(fmt::Sprintf("Vexlog queue overflow: more than %v messages in the queue. Flushing.\n", kMsgQueueLimit));
    flushQueue(queueLock);
  }
  msgQueue.push_back(msgQueueItem{level, std::move(context), std::move(message)});
  queueHasElements.notify_all();
}

size_t asyncLogger::QueueLength() const {
  std::lock_guard lock(queueMutex);
  return msgQueue.size();
}

void asyncLogger::writeBatch(std::deque<msgQueueItem>& batch) {
  for (msgQueueItem& item : batch) processLogMsg(item.level, item.message, *item.context);
  batch.clear();
}

void asyncLogger::flushQueue(std::unique_lock<std::mutex>& queueLock) {
  (void)queueLock;  // held by the caller
  std::deque<msgQueueItem> batch;
  batch.swap(msgQueue);
  // Waits for the batch the consumer may be writing, so the order holds.
  std::lock_guard write(writeMutex);
  writeBatch(batch);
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
  queueHasElements.wait(queueLock, [this] { return !msgQueue.empty() || Closed(); });
  return !Closed();
}

std::optional<int64_t> asyncLogger::processItem() {
  std::unique_lock queueLock(queueMutex);
  if (!waitForRecords(queueLock)) return std::nullopt;
  std::deque<msgQueueItem> one;
  one.push_back(std::move(msgQueue.front()));
  msgQueue.pop_front();
  int64_t count = static_cast<int64_t>(msgQueue.size()) - 1;
  std::lock_guard write(writeMutex);
  queueLock.unlock();
  writeBatch(one);
  return count;
}

bool asyncLogger::processAll() {
  std::unique_lock queueLock(queueMutex);
  if (!waitForRecords(queueLock)) return false;
  std::deque<msgQueueItem> batch;
  batch.swap(msgQueue);
  std::lock_guard write(writeMutex);
  queueLock.unlock();
  writeBatch(batch);
  return true;
}

bool asyncLogger::pause(std::chrono::nanoseconds d) {
  std::unique_lock queueLock(queueMutex);
  auto deadline = std::chrono::steady_clock::now() + d;
  return !queueHasElements.wait_until(queueLock, deadline, [this] { return Closed(); });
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
  auto logger = std::make_shared<asyncLoopLogger>(std::move(config));
  logger->start();
  return logger;
}

Result<std::shared_ptr<asyncTimerLogger>> NewAsyncTimerLogger(logConfig config, std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return NewError("async logger interval should be > 0");
  auto logger = std::make_shared<asyncTimerLogger>(std::move(config), interval);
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
  auto logger = std::make_shared<asyncAdaptiveLogger>(std::move(config), minInterval, maxInterval, criticalMsgCount);
  logger->start();
  return logger;
}

}  // namespace tunvex::logging
