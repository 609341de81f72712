#include "pkg/logging/core.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <thread>

#include "pkg/base/fmt.h"
#include "pkg/logging/kinds.h"

namespace tunvex::logging {
namespace {

std::string faultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Runs f as output work of this thread: nested logging is refused, and a
// fault is reported as "recovered from panic during <what>: <fault>".
template <class F>
void guarded(std::string_view what, F&& f) {
  processingScope scope;
  try {
    f();
  } catch (...) {
    reportInternalError(
        NewError("recovered from panic during " + std::string(what) + ": " + faultText(std::current_exception())));
  }
}

}  // namespace

// ---- text buffers ----

textBufferPool::textBufferPool() { buffers_.reserve(1024); }

textBufferPool& textBufferPool::instance() {
  static auto* pool = new textBufferPool();  // lives until exit: records may be written by late threads
  return *pool;
}

void textBufferPool::lock() {
  for (int spins = 0; busy_.test_and_set(std::memory_order_acquire); ++spins) {
    if (spins >= 64) std::this_thread::yield();  // the holder was preempted
  }
}

void textBufferPool::keep(std::string& text) {
  if (!worthKeeping(text) || buffers_.size() >= kMaxBuffers) return;
  text.clear();
  buffers_.push_back(std::move(text));
}

void textBufferPool::give(std::string&& text) {
  lock();
  keep(text);
  unlock();
}

size_t textBufferPool::takeSome(std::string* into, size_t n) {
  lock();
  size_t taken = 0;
  for (; taken < n && !buffers_.empty(); ++taken) {
    into[taken] = std::move(buffers_.back());
    buffers_.pop_back();
  }
  unlock();
  return taken;
}

namespace {

// Set when the calling thread's cache below is destroyed, as the thread
// ends: records made after that on the thread (by destructors of its other
// thread_local objects) take fresh buffers and hand them to the pool. A
// flag of its own, trivially destructible, so it stays readable until the
// thread is gone.
thread_local bool t_textBuffersGone = false;

// The calling thread's share of the pool, so that a record does not contend
// for the pool's lock with the consumers that give buffers back: kept[0,
// count) hold buffers.
struct threadTextBuffers {
  std::array<std::string, textBufferPool::kTakeBatch> kept;
  size_t count = 0;
  ~threadTextBuffers() { t_textBuffersGone = true; }
};
thread_local threadTextBuffers t_textBuffers;

}  // namespace

[[gnu::hot]] void textBufferPool::giveHere(std::string&& text) {
  if (t_textBuffersGone) [[unlikely]] {
    instance().give(std::move(text));
    return;
  }
  threadTextBuffers& cache = t_textBuffers;
  if (cache.count == cache.kept.size() || !worthKeeping(text)) {
    instance().give(std::move(text));
    return;
  }
  text.clear();
  cache.kept[cache.count++] = std::move(text);
}

namespace internal {

[[gnu::hot]] std::string TakeTextBuffer() {
  if (t_textBuffersGone) [[unlikely]] {
    return {};  // a fresh buffer
  }
  threadTextBuffers& cache = t_textBuffers;
  if (cache.count == 0) cache.count = textBufferPool::instance().takeSome(cache.kept.data(), cache.kept.size());
  if (cache.count == 0) return {};
  return std::move(cache.kept[--cache.count]);
}

}  // namespace internal

void reportInternalError(const tunvex::Error& err) {
  std::string line = fmt::Sprintf("vexlog internal error: %s\n", err.Text());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[gnu::hot]] bool logConfig::IsAllowed(LogLevel level, const LogContextInterface& context) const {
  bool allowed = Constraints && Constraints->IsAllowed(level);
  if (!Exceptions.empty() && context.IsValid()) {
    for (const ExceptionPtr& e : Exceptions) {
      if (e->MatchesContext(context)) return e->IsAllowed(level);
    }
  }
  return allowed;
}

commonLogger::commonLogger(logConfig config) : config_(std::move(config)) {
  uint32_t allowed = 0;
  for (int l = 0; l <= static_cast<int>(LogLevel::Critical); ++l) {
    auto level = static_cast<LogLevel>(l);
    bool used = config_.Constraints && config_.Constraints->IsAllowed(level);
    for (const ExceptionPtr& e : config_.Exceptions) used = used || e->IsAllowed(level);
    if (used) allowed |= LevelBit(level);
  }
  usedLevels_ = config_.RootDispatcher ? allowed & config_.RootDispatcher->WritableLevels() : 0;
}

bool commonLogger::Closed() const { return closed_.load(std::memory_order_acquire); }

void commonLogger::setClosed() { closed_.store(true, std::memory_order_release); }

tunvex::Error commonLogger::SetAdditionalStackDepth(int depth) {
  if (depth < 0) return fmt::Errorf("negative depth: %d", depth);
  std::lock_guard lock(m);
  addStackDepth_ = depth;
  return {};
}

void commonLogger::SetContext(std::any value) {
  std::lock_guard lock(m);
  customContext_ = std::move(value);
}

[[gnu::hot]] void commonLogger::LogWithCallDepth(LogLevel level, int callDepth, const std::source_location& loc,
                                                 std::string text) {
  log(level, callDepth, loc, std::move(text));
  if (level == LogLevel::Critical) Flush();
}

[[gnu::hot]] void commonLogger::log(LogLevel level, int callDepth, const std::source_location& loc,
                                    std::string&& text) {
  if ((usedLevels_ & LevelBit(level)) == 0) return;
  if (processingScope::active()) {
    // This thread holds the locks of a record being written.
    reportInternalError(NewError("record logged during message processing dropped: " + text));
    return;
  }
  std::lock_guard lock(m);
  if (Closed()) return;
  // A caller that cannot be found leaves an error context; the record goes on.
  recordContext context;
  (void)fillContext(context, callDepth + addStackDepth_, loc, customContext_);
  innerLogRecord(level, std::move(context), std::move(text));
}

void commonLogger::innerLogRecord(LogLevel level, recordContext&& context, std::string&& message) {
  innerLog(level, std::make_shared<const recordContext>(std::move(context)), std::move(message));
}

[[gnu::hot]] void commonLogger::processLogMsg(LogLevel level, std::string_view message,
                                              const LogContextInterface& context) {
  // Built once, not per record, and never destroyed: records made while the
  // process exits still report through it.
  static const ErrorCallback& onError = *new ErrorCallback(reportInternalError);
  guarded("message processing", [&] {
    if (!config_.IsAllowed(level, context)) return;
    config_.RootDispatcher->Dispatch(message, level, context, onError);
  });
}

void syncLogger::innerLog(LogLevel level, ContextPtr context, std::string message) {
  processLogMsg(level, message, *context);
}

[[gnu::hot]] void syncLogger::innerLogRecord(LogLevel level, recordContext&& context, std::string&& message) {
  processLogMsg(level, message, context);
  // Taken on this very thread: the next record gets the same, warm buffer.
  textBufferPool::giveHere(std::move(message));
}

void syncLogger::Flush() {
  if (processingScope::active()) return;
  std::lock_guard lock(m);
  if (Closed()) return;
  guarded("Flush", [&] { config().RootDispatcher->Flush(); });
}

void syncLogger::Close() {
  if (processingScope::active()) return;
  std::lock_guard lock(m);
  if (Closed()) return;
  guarded("Close", [&] {
    if (tunvex::Error err = config().RootDispatcher->Close()) reportInternalError(err);
  });
  setClosed();
}

std::shared_ptr<syncLogger> NewSyncLogger(logConfig config) { return std::make_shared<syncLogger>(std::move(config)); }

Result<LoggerPtr> createLoggerFromFullConfig(configForParsing config) {
  switch (config.LogType) {
    case loggerTypeFromString::sync:
      return LoggerPtr(NewSyncLogger(std::move(config.config)));
    case loggerTypeFromString::asyncloop:
      return LoggerPtr(NewAsyncLoopLogger(std::move(config.config)));
    case loggerTypeFromString::asynctimer:
      if (std::holds_alternative<std::monostate>(config.LoggerData)) return NewError("async timer data not set");
      if (!std::holds_alternative<asyncTimerLoggerData>(config.LoggerData)) return NewError("invalid async timer data");
      {
        const auto& data = std::get<asyncTimerLoggerData>(config.LoggerData);
        auto logger = NewAsyncTimerLogger(std::move(config.config), std::chrono::nanoseconds(data.AsyncInterval));
        if (!logger.ok()) return logger.err;
        return LoggerPtr(std::move(logger.value));
      }
    case loggerTypeFromString::adaptive:
      if (std::holds_alternative<std::monostate>(config.LoggerData)) {
        return NewError("adaptive logger parameters not set");
      }
      if (!std::holds_alternative<adaptiveLoggerData>(config.LoggerData)) {
        return NewError("invalid adaptive logger parameters");
      }
      {
        const auto& data = std::get<adaptiveLoggerData>(config.LoggerData);
        auto logger = NewAsyncAdaptiveLogger(std::move(config.config), std::chrono::nanoseconds(data.MinInterval),
                                             std::chrono::nanoseconds(data.MaxInterval), data.CriticalMsgCount);
        if (!logger.ok()) return logger.err;
        return LoggerPtr(std::move(logger.value));
      }
  }
  return NewError("invalid config log type/data");
}

}  // namespace tunvex::logging
