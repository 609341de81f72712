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
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"

namespace tunvex::logging {

// Levels of a record; Off serves only the level constraints of a
// configuration.
enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Critical = 5, Off = 6 };

// "trace" ... "off"; the empty text for a number above 6.
std::string_view LevelString(LogLevel level);

constexpr uint32_t LevelBit(LogLevel level) { return 1u << static_cast<unsigned>(level); }

// The handle of one logger. Implementations must be thread-safe.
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
  // Records name the caller `depth` frames further out; a negative depth
  // fails with "negative depth: %d".
  virtual tunvex::Error SetAdditionalStackDepth(int depth) = 0;
  // A value carried by the context of every later record.
  virtual void SetContext(std::any value) = 0;
  // Bit LevelBit(l) is set when some constraint of the logger can allow
  // level l (the cheap pre-check; a clear bit means the level is never
  // written).
  virtual uint32_t UsedLevels() const = 0;
  // One record whose text is already rendered. `loc` is the caller of the
  // public logging operation; `callDepth` moves the described caller that
  // many frames further out. The logger copies what it keeps of `text`.
  virtual void LogText(LogLevel level, int callDepth, const std::source_location& loc, std::string_view text) = 0;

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
    tunvex::Error err = logfErr(LogLevel::Critical, format, args...);
    Flush();
    return err;
  }

 private:
  template <class... Args>
  void logf(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
    if ((UsedLevels() & LevelBit(level)) == 0) return;
    LogText(level, 0, format.loc, fmt::Sprintf(format, args...));
  }
  template <class... Args>
  tunvex::Error logfErr(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
    std::string text = fmt::Sprintf(format, args...);
    if (UsedLevels() & LevelBit(level)) LogText(level, 0, format.loc, text);
    return NewError(std::move(text));
  }
};

using LoggerPtr = std::shared_ptr<LoggerInterface>;

// Installs logger as the current logger. The previous one is flushed; it
// is also closed unless it is the built-in default or disabled logger.
// Fails with "logger can not be nil" when no logger is given.
tunvex::Error ReplaceLogger(LoggerPtr logger);

// The current logger, the built-in default one and the one that writes
// nothing. All three live for the whole process.
LoggerPtr Current();
LoggerPtr Default();
LoggerPtr Disabled();

// Flushes the current logger: returns once every record is written.
void Flush();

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
void Submit(LogLevel level, const std::source_location& loc, std::string_view text);

template <class... Args>
void LogF(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
  if (!LevelPasses(level)) return;
  std::string text = fmt::Sprintf(format, args...);
  Submit(level, format.loc, text);
}

template <class... Args>
tunvex::Error LogFErr(LogLevel level, const fmt::FormatString<Args...>& format, const Args&... args) {
  std::string text = fmt::Sprintf(format, args...);
  if (LevelPasses(level)) Submit(level, format.loc, text);
  return NewError(std::move(text));
}

template <class... Args>
std::string PrintText(const Args&... args) {
  return fmt::Sprint(args...);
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
    if (internal::LevelPasses(LogLevel::Debug)) internal::Submit(LogLevel::Debug, loc, fmt::Sprint(args...));
  }
};
template <class... Args>
Debug(const Args&...) -> Debug<Args...>;

template <class... Args>
struct Info {
  explicit Info(const Args&... args, std::source_location loc = std::source_location::current()) {
    if (internal::LevelPasses(LogLevel::Info)) internal::Submit(LogLevel::Info, loc, fmt::Sprint(args...));
  }
};
template <class... Args>
Info(const Args&...) -> Info<Args...>;

template <class... Args>
struct Error {
  explicit Error(const Args&... args, std::source_location loc = std::source_location::current()) {
    std::string text = fmt::Sprint(args...);
    if (internal::LevelPasses(LogLevel::Error)) internal::Submit(LogLevel::Error, loc, text);
    err = NewError(std::move(text));
  }
  operator tunvex::Error() const { return err; }  // NOLINT: implicit on purpose
  tunvex::Error err;
};
template <class... Args>
Error(const Args&...) -> Error<Args...>;

}  // namespace tunvex::logging
