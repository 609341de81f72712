// The logger core shared by every logger kind, and the interfaces the
// outputs plug into.
//
//   logConfig config{constraints, exceptions, rootDispatcher};
//   LoggerPtr logger = NewSyncLogger(std::move(config));
//   logger->Infof("ready: %d", n);
//
// A record goes: level pre-check (no lock, nothing rendered when no
// constraint of the logger and no output can take the level) -> operation
// lock -> closed check -> per-call context -> `innerLog` of the kind, which
// processes it at once (sync) or queues it -> `processLogMsg`: constraints
// and exceptions, then `Dispatch` of the root dispatcher. Texts arrive
// already rendered. A fault while a record is processed, flushed or closed
// is reported on standard error ("vexlog internal error: %s\n") and never
// reaches the caller. A record logged from inside that processing on the
// same thread (a writer that logs) is reported the same way and dropped.
//
// The functions every record passes through (facade hand-off, core,
// context, dispatch, line formatting, file and buffered writers, the queued
// kinds' hand-off and batch) are marked [[gnu::hot]], so the compiler keeps
// them together and a record runs through few code pages: where every
// system call costs the address translation caches (the virtual machine of
// docs/PERFORMANCE.md), that is a few percent of a record written with a
// write(2) of its own.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/constraints.h"
#include "pkg/logging/context.h"
#include "pkg/logging/logging.h"

namespace tunvex::logging {

constexpr uint32_t kAllRecordLevels = (1u << 6) - 1;  // trace to critical

// Receives the errors of the outputs while a record is dispatched.
using ErrorCallback = std::function<void(const tunvex::Error&)>;

// A node of the output tree (split, filter and custom dispatchers). Called
// by one logger at a time, never concurrently.
class dispatcherInterface {
 public:
  virtual ~dispatcherInterface() = default;
  // Flushes and closes the writers below; the first error is returned.
  virtual tunvex::Error Close() = 0;
  // Formats and writes one record; each writer's error goes to errorFunc
  // and the other writers still get the record.
  virtual void Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                        const ErrorCallback& errorFunc) = 0;
  virtual void Flush() = 0;
  // Bit LevelBit(l) set when some record of level l may reach a writer
  // below (a filter narrows it). Lets the logger skip levels nobody writes.
  virtual uint32_t WritableLevels() const { return kAllRecordLevels; }
};

using DispatcherPtr = std::shared_ptr<dispatcherInterface>;

// The parsed configuration a logger runs on; read-only once built.
struct logConfig {
  ConstraintsPtr Constraints;
  std::vector<ExceptionPtr> Exceptions;
  DispatcherPtr RootDispatcher;

  // The general constraint, unless the context is valid and an exception
  // matches it: then the first matching exception alone decides.
  bool IsAllowed(LogLevel level, const LogContextInterface& context) const;
};

// The kind's half of a logger.
class innerLoggerInterface {
 public:
  virtual ~innerLoggerInterface() = default;
  virtual void Flush() = 0;
  // Called with the operation lock held, after the level pre-check and the
  // closed check: process the record now or queue it.
  virtual void innerLog(LogLevel level, ContextPtr context, std::string message) = 0;
};

// The buffers record texts are rendered into. The facade takes one per
// record (internal::TakeTextBuffer, from a small cache of the calling
// thread that is refilled from the pool kTakeBatch buffers at a time), the
// text travels into the record by moves, and the kinds give it back once
// the record is written (the synchronous kind, which writes on the calling
// thread, into that thread's cache), so that in steady state a record's
// text costs no allocation. The pool keeps at most kMaxBuffers buffers of at most
// kMaxCapacity bytes; others are freed. Once a thread's cache is destroyed
// (the thread is ending), its later records take fresh buffers and give
// them to the pool; the pool itself is never destroyed.
class textBufferPool {
 public:
  // A full queue, the batch the consumer writes meanwhile and the callers'
  // caches.
  static constexpr size_t kMaxBuffers = 24576;
  static constexpr size_t kMaxCapacity = 512;
  static constexpr size_t kTakeBatch = 32;

  static textBufferPool& instance();

  // Moves up to n kept buffers (empty, with the room of earlier records)
  // into into[0, n), under one lock; returns how many it moved.
  size_t takeSome(std::string* into, size_t n);
  // Keeps text's buffer for a later record (emptied), or lets it go.
  void give(std::string&& text);
  // give into the calling thread's cache while it has room (no lock), for a
  // buffer taken and written on the calling thread.
  static void giveHere(std::string&& text);
  // give for each element of [first, last), under one lock; text(element)
  // names the element's text.
  template <class It, class Text>
  void giveAll(It first, It last, Text text) {
    lock();
    for (; first != last; ++first) keep(text(*first));
    unlock();
  }

 private:
  textBufferPool();
  void lock();
  void unlock() { busy_.clear(std::memory_order_release); }
  // Short texts live inside the string object itself; large buffers are
  // not worth holding on to.
  static bool worthKeeping(const std::string& text) {
    return text.capacity() > std::string().capacity() && text.capacity() <= kMaxCapacity;
  }
  void keep(std::string& text);  // with the lock held

  std::atomic_flag busy_;  // held for a handful of instructions: a spin lock
  std::vector<std::string> buffers_;
};

// Prints "vexlog internal error: %s\n" with the error's text on standard
// error, in one write.
void reportInternalError(const tunvex::Error& err);

// Marks the calling thread as processing records (message processing,
// flushing or closing the outputs) for the guard's lifetime. Logging calls
// made meanwhile on the same thread are reported and dropped instead of
// waiting for locks their own thread holds.
class processingScope {
 public:
  processingScope() { ++depth_; }
  ~processingScope() { --depth_; }
  processingScope(const processingScope&) = delete;
  processingScope& operator=(const processingScope&) = delete;
  static bool active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

// The state and operations every logger kind shares. A kind derives from
// it, implements `innerLog`, `Flush` and `Close`, and calls `setClosed`
// once when it closes.
class commonLogger : public LoggerInterface, public innerLoggerInterface {
 public:
  bool Closed() const override;
  tunvex::Error SetAdditionalStackDepth(int depth) override;
  void SetContext(std::any value) override;
  uint32_t UsedLevels() const override { return usedLevels_; }
  void LogWithCallDepth(LogLevel level, int callDepth, const std::source_location& loc, std::string text) override;
  void Flush() override = 0;

  const logConfig& config() const { return config_; }

 protected:
  // newCommonLogger: open, depth 0, no custom value; the used levels are
  // those some constraint (general or of an exception) allows and the
  // root dispatcher can write.
  explicit commonLogger(logConfig config);

  // Constraints, text, dispatch; faults caught and reported.
  void processLogMsg(LogLevel level, std::string_view message, const LogContextInterface& context);
  void setClosed();

  // innerLog with the context held by value, as the core builds it. The
  // kinds of this library take it as it is (no allocation per record); the
  // default hands a shared copy to innerLog.
  virtual void innerLogRecord(LogLevel level, recordContext&& context, std::string&& message);

  // The operation lock: held while a record passes the core, and by the
  // kinds' Flush and Close.
  std::mutex m;

 private:
  void log(LogLevel level, int callDepth, const std::source_location& loc, std::string&& text);

  const logConfig config_;
  std::atomic<bool> closed_{false};  // set once, by setClosed
  uint32_t usedLevels_ = 0;          // bit set: some constraint allows the level and an output can write it
  int addStackDepth_ = 0;
  std::any customContext_;
};

// Writes every record on the calling thread.
class syncLogger final : public commonLogger {
 public:
  explicit syncLogger(logConfig config) : commonLogger(std::move(config)) {}
  void innerLog(LogLevel level, ContextPtr context, std::string message) override;
  void Flush() override;
  void Close() override;

 protected:
  void innerLogRecord(LogLevel level, recordContext&& context, std::string&& message) override;
};

std::shared_ptr<syncLogger> NewSyncLogger(logConfig config);

// ---- what the configuration reader hands to the logger builder ----

enum class loggerTypeFromString : uint8_t { sync = 0, asyncloop = 1, asynctimer = 2, adaptive = 3 };

struct asyncTimerLoggerData {
  uint32_t AsyncInterval = 0;  // nanoseconds
};

struct adaptiveLoggerData {
  uint32_t MinInterval = 0;  // nanoseconds
  uint32_t MaxInterval = 0;  // nanoseconds
  uint32_t CriticalMsgCount = 0;
};

using loggerData = std::variant<std::monostate, asyncTimerLoggerData, adaptiveLoggerData>;

struct CfgParseParams;  // config_reader.h

struct configForParsing {
  logConfig config;
  loggerTypeFromString LogType = loggerTypeFromString::asyncloop;
  loggerData LoggerData;
  std::shared_ptr<const CfgParseParams> Params = nullptr;  // the parse parameters given to the reader, or none
};

// Builds the logger of the configured kind. Refuses "async timer data not
// set" / "invalid async timer data", "adaptive logger parameters not set" /
// "invalid adaptive logger parameters" and "invalid config log type/data";
// the refusals of the queued kinds' constructors (kinds.h) come back
// unchanged.
Result<LoggerPtr> createLoggerFromFullConfig(configForParsing config);

}  // namespace tunvex::logging
