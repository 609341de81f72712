// The process-wide logging facade.
//
//   logging::Infof("update instance %s", id);
//   return logging::Errorf("query failed: %v", err);   // logs and fails
//   logging::Info("a", 1, 2);                           // print-style: "a1 2"
//   logging::Flush();                                   // before exit
//
// Every facade call goes to the current logger (`ReplaceLogger` installs
// one). Texts are rendered on the calling thread before any logging lock is
// taken, so a value whose formatting itself logs cannot deadlock. A level
// that the current logger can never write costs one atomic load: no text is
// rendered. `Warnf`, `Errorf` and `Error` return an error carrying exactly
// the logged text, whether or not the record was written.
//
// The logger core and the interfaces of the outputs are in core.h, record
// formats in formatter.h, level rules in constraints.h, caller fields in
// context.h.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"

namespace tunvex::logging {

// Levels of a record; Off serves only the level constraints of a
// configuration.
enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Critical = 5, Off = 6 };

// "trace" ... "off"; the empty text for a number above 6.
std::string_view LevelString(LogLevel level);

constexpr uint32_t LevelBit(LogLevel level) { return 1u << static_cast<unsigned>(level); }

// One operand of a print-style logger call that also records where the
// call was written (the first operand carries the caller's location). A
// view of the operand: valid for the duration of the call.
class PrintOperand {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, PrintOperand>)
      PrintOperand(const T& value, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : arg_(fmt::internal::MakeArg(value)), loc_(loc) {}
  const fmt::Arg& arg() const { return arg_; }
  const std::source_location& loc() const { return loc_; }

 private:
  fmt::Arg arg_;
  std::source_location loc_;
};

namespace internal {

// An empty buffer to render one record's text into, with the room of an
// earlier record when there is one (core.h, textBufferPool): in steady
// state a record's text costs no allocation.
std::string TakeTextBuffer();

template <class... Args>
std::string RenderF(const fmt::FormatString<Args...>& format, const Args&... args) {
  std::string text = TakeTextBuffer();
  fmt::AppendF(text, format, args...);
  return text;
}

template <class... Args>
std::string RenderP(const Args&... args) {
  const fmt::Arg a[] = {fmt::internal::MakeArg(args)..., fmt::Arg()};
  std::string text = TakeTextBuffer();
  fmt::VPrintTo(text, std::span<const fmt::Arg>(a, sizeof...(Args)));
  return text;
}

// The record's own copy of a text that also goes into an error.
inline std::string RecordCopy(std::string_view text) {
  std::string copy = TakeTextBuffer();
  copy.append(text);
  return copy;
}

}  // namespace internal

// The handle of one logger. Implementations must be thread-safe.
//
//   logger->Infof("listening on %d", port);
//   tunvex::Error err = logger->Errorf("bad %d", 7);   // "bad 7", logged or not
//   logger->Info("a", 1, 2);                           // "a1 2"
//
// Texts are rendered on the calling thread, and only when the level passes
// the logger's cheap pre-check (UsedLevels); the operations that return an
// error always render it.
class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;

  // Drains what is pending and closes the outputs; later records are
  // dropped silently.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Returns once every record handed in so far is written and the outputs
  // are flushed.
  virtual void Flush() = 0;
  // Records name the caller `depth` frames further out (for wrappers around
  // the logger); a negative depth fails with "negative depth: %d" and
  // changes nothing.
  virtual tunvex::Error SetAdditionalStackDepth(int depth) = 0;
  // A value carried by the context of every later record.
  virtual void SetContext(std::any value) = 0;
  // Bit LevelBit(l) is set when the logger may write level l (the cheap
  // pre-check; a clear bit means the level is never written).
  virtual uint32_t UsedLevels() const = 0;
  // One record whose text is already rendered. `loc` is where the public
  // logging operation was called; `callDepth` moves the described caller
  // that many frames further out. A critical record also flushes the
  // logger.
  virtual void LogWithCallDepth(LogLevel level, int callDepth, const std::source_location& loc, std::string text) = 0;

  template <class... Args>
  void Tracef(fmt::FormatString<Args...> format, const Args&... args) {
    logf(LogLevel::Trace, format, args...);
  }
  template <class... Args>
  void Debugf(fmt::FormatString<Args...> format, const Args&... args) {
    logf(LogLevel::Debug, format, args...);
  }
  template <class... Args>
  void Infof(fmt::FormatString<Args...> format, const Args&... args) {
    logf(LogLevel::Info, format, args...);
  }
  template <class... Args>
  tunvex::Error Warnf(fmt::FormatString<Args...> format, const Args&... args) {
    return logfErr(LogLevel::Warn, format, args...);
  }
  template <class... Args>
  tunvex::Error Errorf(fmt::FormatString<Args...> format, const Args&... args) {
    return logfErr(LogLevel::Error, format, args...);
  }
  template <class... Args>
  tunvex::Error Criticalf(fmt::FormatString<Args...> format, const Args&... args) {
    return logfErr(LogLevel::Critical, format, args...);
  }

  template <class... Args>
  void Trace(PrintOperand first, const Args&... rest) {
    logp(LogLevel::Trace, first, rest...);
  }
  template <class... Args>
  void Debug(PrintOperand first, const Args&... rest) {
    logp(LogLevel::Debug, first, rest...);
  }
  template <class... Args>
  void Info(PrintOperand first, const Args&... rest) {
    logp(LogLevel::Info, first, rest...);
  }
  template <class... Args>
  tunvex::Error Warn(PrintOperand first, const Args&... rest) {
    return logpErr(LogLevel::Warn, first, rest...);
  }
  template <class... Args>
  tunvex::Error Error(PrintOperand first, const Args&... rest) {
    return logpErr(LogLevel::Error, first, rest...);
  }
  template <class... Args>
  tunvex::Error Critical(PrintOperand first, const Args&... rest) {
    return logpErr(LogLevel::Critical, first, rest...);
  }

 private:
  // A critical record always reaches the logger, which flushes after it
  // even when it drops the record.
  bool passes(LogLevel level) const { return level == LogLevel::Critical || (UsedLevels() & LevelBit(level)) != 0; }
  template <class... Args>
  static std::string printText(const PrintOperand& first, const Args&... rest) {
    const fmt::Arg a[] = {first.arg(), fmt::internal::MakeArg(rest)...};
    std::string out = internal::TakeTextBuffer();
    fmt::VPrintTo(out, std::span<const fmt::Arg>(a, 1 + sizeof...(Args)));
    return out;
  }
  template <class... Args>
  void logf(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
    if ((UsedLevels() & LevelBit(level)) == 0) return;
    LogWithCallDepth(level, 0, format.loc, internal::RenderF(format, args...));
  }
  template <class... Args>
  tunvex::Error logfErr(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
    std::string text = fmt::Sprintf(format, args...);
    if (passes(level)) LogWithCallDepth(level, 0, format.loc, internal::RecordCopy(text));
    return NewError(std::move(text));
  }
  template <class... Args>
  void logp(LogLevel level, const PrintOperand& first, const Args&... rest) {
    if ((UsedLevels() & LevelBit(level)) == 0) return;
    LogWithCallDepth(level, 0, first.loc(), printText(first, rest...));
  }
  template <class... Args>
  tunvex::Error logpErr(LogLevel level, const PrintOperand& first, const Args&... rest) {
    std::string text = printText(first, rest...);
    if (passes(level)) LogWithCallDepth(level, 0, first.loc(), internal::RecordCopy(text));
    return NewError(std::move(text));
  }
};

using LoggerPtr = std::shared_ptr<LoggerInterface>;

// Installs logger as the current logger. The previous one is flushed; it
// is also closed unless it is the built-in default or disabled logger, or
// logger itself (replacing the current logger by itself only flushes it).
// Fails with "logger can not be nil" when no logger is given. A fault of
// the previous logger's flush or close is reported on standard error and
// leaves the previous logger current.
tunvex::Error ReplaceLogger(LoggerPtr logger);

// The current logger, the built-in default one and the one that writes
// nothing. Default and Disabled live for the whole process.
LoggerPtr Current();
LoggerPtr Default();
LoggerPtr Disabled();

// Flushes the current logger: returns once every record is written.
void Flush();

// A logger built from an XML configuration document (root element
// "vexlog", see config_reader.h). The document is checked whole first: its
// first error, or the refusal of the configured logger kind, is returned
// and no logger is built.
Result<LoggerPtr> LoggerFromConfigAsBytes(std::span<const uint8_t> data);
Result<LoggerPtr> LoggerFromConfigAsString(std::string_view text);

// The trace id of the calling thread: the Unix time in milliseconds of the
// thread's first request immediately followed by the thread's number
// (numbers are never reused). Stable for the thread's life.
std::string GetTraceId();

namespace internal {

// Levels the current logger may write (bit per level).
extern std::atomic<uint32_t> g_current_levels;

inline bool LevelPasses(LogLevel level) {
  return (g_current_levels.load(std::memory_order_relaxed) & LevelBit(level)) != 0;
}

// Hands one rendered record to the current logger under the package lock.
void Submit(LogLevel level, const std::source_location& loc, std::string text);

// Out of line, and handed the format's parts in registers, so that a call
// whose level is filtered out inlines to the level check alone (the format
// checked at compile time is not rebuilt in memory at every call).
template <class... Args>
[[gnu::noinline]] void LogFPassed(LogLevel level, std::string_view format, std::source_location loc,
                                  const Args&... args) {
  const fmt::Arg a[] = {fmt::internal::MakeArg(args)..., fmt::Arg()};
  std::string text = TakeTextBuffer();
  fmt::VFormatTo(text, format, std::span<const fmt::Arg>(a, sizeof...(Args)));
  Submit(level, loc, std::move(text));
}

template <class... Args>
inline void LogF(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
  if (LevelPasses(level)) [[unlikely]] {
    LogFPassed(level, format.str, format.loc, args...);
  }
}

template <class... Args>
tunvex::Error LogFErr(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
  std::string text = fmt::Sprintf(format, args...);
  if (LevelPasses(level)) Submit(level, format.loc, RecordCopy(text));
  return NewError(std::move(text));
}

}  // namespace internal

template <class... Args>
void Debugf(fmt::FormatString<Args...> format, const Args&... args) {
  internal::LogF(LogLevel::Debug, format, args...);
}

template <class... Args>
void Infof(fmt::FormatString<Args...> format, const Args&... args) {
  internal::LogF(LogLevel::Info, format, args...);
}

template <class... Args>
tunvex::Error Warnf(fmt::FormatString<Args...> format, const Args&... args) {
  return internal::LogFErr(LogLevel::Warn, format, args...);
}

template <class... Args>
tunvex::Error Errorf(fmt::FormatString<Args...> format, const Args&... args) {
  return internal::LogFErr(LogLevel::Error, format, args...);
}

// Print-style facade calls. They are types so that the caller's location is
// captured after the operands; use them as functions:
//   logging::Info("done", n);
//   tunvex::Error err = logging::Error("failed:", e);
template <class... Args>
struct Debug {
  explicit Debug(const Args&... args, std::source_location loc = std::source_location::current()) {
    if (internal::LevelPasses(LogLevel::Debug)) internal::Submit(LogLevel::Debug, loc, internal::RenderP(args...));
  }
};
template <class... Args>
Debug(const Args&...) -> Debug<Args...>;

template <class... Args>
struct Info {
  explicit Info(const Args&... args, std::source_location loc = std::source_location::current()) {
    if (internal::LevelPasses(LogLevel::Info)) internal::Submit(LogLevel::Info, loc, internal::RenderP(args...));
  }
};
template <class... Args>
Info(const Args&...) -> Info<Args...>;

template <class... Args>
struct Error {
  explicit Error(const Args&... args, std::source_location loc = std::source_location::current()) {
    std::string text = fmt::Sprint(args...);
    if (internal::LevelPasses(LogLevel::Error)) internal::Submit(LogLevel::Error, loc, internal::RecordCopy(text));
    err = NewError(std::move(text));
  }
  operator tunvex::Error() const { return err; }  // NOLINT: implicit on purpose
  tunvex::Error err;
};
template <class... Args>
Error(const Args&...) -> Error<Args...>;

}  // namespace tunvex::logging
