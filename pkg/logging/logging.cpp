#include "pkg/logging/logging.h"

#include <charconv>
#include <chrono>
#include <iterator>
#include <mutex>

#include "pkg/logging/config_reader.h"
#include "pkg/logging/core.h"
#include "pkg/logging/formatter.h"

namespace tunvex::logging {
namespace {

constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};

// The built-in loggers' documents: every level to the console in the
// default format, and nothing at all.
constexpr std::string_view kDefaultLoggerConfig = "<vexlog/>";
constexpr std::string_view kDisabledLoggerConfig = "<vexlog levels=\"off\"/>";

LoggerPtr builtinLogger(std::string_view document) {
  Result<LoggerPtr> logger = LoggerFromConfigAsString(document);
  if (!logger.ok()) throw Fault("Vexlog couldn't start. Error: " + logger.err.Text());
  return logger.value;
}

struct State {
  std::mutex package_lock;  // serialises the facade and ReplaceLogger
  std::mutex current_lock;  // guards `current` for Current(); taken after package_lock
  LoggerPtr default_logger = builtinLogger(kDefaultLoggerConfig);
  LoggerPtr disabled_logger = builtinLogger(kDisabledLoggerConfig);
  LoggerPtr current = default_logger;
};

// The library's start-up, on first use: tables, working directory, default
// formatter, then the built-in loggers. Never destroyed, so logging from
// static destructors or late threads stays safe (as does everything else a
// record reads: the library's statics are never destroyed either, and the
// per-thread caches are left alone once their thread has destroyed them).
[[gnu::hot]] State& state() {
  static State* s = [] {
    (void)LevelString(LogLevel::Trace);
    (void)workingDir();
    (void)DefaultFormatter();
    (void)predefinedFormats();
    auto* st = new State();
    internal::g_current_levels.store(st->current->UsedLevels(), std::memory_order_relaxed);
    return st;
  }();
  return *s;
}

std::atomic<int64_t> g_thread_counter{0};

}  // namespace

namespace internal {

std::atomic<uint32_t> g_current_levels{kAllRecordLevels};

[[gnu::hot]] void Submit(LogLevel level, const std::source_location& loc, std::string text) {
  if (processingScope::active()) {
    reportInternalError(NewError("record logged during message processing dropped: " + text));
    return;
  }
  State& s = state();
  std::lock_guard lock(s.package_lock);
  s.current->LogWithCallDepth(level, 0, loc, std::move(text));
}

}  // namespace internal

std::string_view LevelString(LogLevel level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : std::string_view();
}

tunvex::Error ReplaceLogger(LoggerPtr logger) {
  if (!logger) return NewError("logger can not be nil");
  if (processingScope::active()) {
    tunvex::Error err = NewError("ReplaceLogger called during message processing");
    reportInternalError(err);
    return err;
  }
  State& s = state();
  std::lock_guard lock(s.package_lock);
  try {
    if (s.current == s.disabled_logger) {
      // never touched
    } else if (s.current == s.default_logger || s.current == logger) {
      // Kept open: Default can be installed again, and a logger replaced by
      // itself stays the current one.
      s.current->Flush();
    } else if (s.current && !s.current->Closed()) {
      s.current->Flush();
      s.current->Close();
    }
  } catch (const std::exception& e) {
    reportInternalError(NewError(std::string("recovered from panic during ReplaceLogger: ") + e.what()));
    return {};
  } catch (...) {
    reportInternalError(NewError("recovered from panic during ReplaceLogger: unknown fault"));
    return {};
  }
  {
    std::lock_guard current(s.current_lock);
    s.current = std::move(logger);
    internal::g_current_levels.store(s.current->UsedLevels(), std::memory_order_relaxed);
  }
  return {};
}

LoggerPtr Current() {
  State& s = state();
  std::lock_guard lock(s.current_lock);
  return s.current;
}

LoggerPtr Default() { return state().default_logger; }
LoggerPtr Disabled() { return state().disabled_logger; }

void Flush() {
  if (processingScope::active()) return;  // the outputs are busy on this very thread
  State& s = state();
  std::lock_guard lock(s.package_lock);
  s.current->Flush();
}

Result<LoggerPtr> LoggerFromConfigAsBytes(std::span<const uint8_t> data) {
  Result<configForParsing> config = configFromReader(data);
  if (!config.ok()) return config.err;
  return createLoggerFromFullConfig(std::move(config.value));
}

Result<LoggerPtr> LoggerFromConfigAsString(std::string_view text) {
  return LoggerFromConfigAsBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string GetTraceId() {
  // Plain characters, never destroyed: records made while the thread ends
  // (destructors of its thread_local objects) still read it.
  struct traceId {
    uint8_t len = 0;
    char text[40] = {};  // at most 19 digits of milliseconds and 19 of a thread number
  };
  thread_local traceId id;
  if (id.len == 0) {
    int64_t number = g_thread_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char* end = std::to_chars(id.text, std::end(id.text), ms).ptr;
    end = std::to_chars(end, std::end(id.text), number).ptr;
    id.len = static_cast<uint8_t>(end - id.text);
  }
  return std::string(id.text, id.len);
}

}  // namespace tunvex::logging
