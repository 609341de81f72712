#include "pkg/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "pkg/logging/core.h"
#include "pkg/logging/formatter.h"

namespace tunvex::logging {
namespace {

constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};

// The format of the tool's console lines.
constexpr std::string_view kConsoleFormat = "[%Date %Time] %Msg%n";
constexpr uint32_t kConsoleLevels = LevelBit(LogLevel::Info) | LevelBit(LogLevel::Warn) | LevelBit(LogLevel::Error);

// Writes the records of the levels it takes to standard output through one
// formatter, one write call per record. The built-in loggers stand on it
// until the configuration reader builds them from their documents with
// the split and filter dispatchers and the console writer.
class builtinConsoleDispatcher final : public dispatcherInterface {
 public:
  builtinConsoleDispatcher(FormatterPtr format, uint32_t levels) : format_(std::move(format)), levels_(levels) {}

  tunvex::Error Close() override { return {}; }
  void Flush() override {}
  uint32_t WritableLevels() const override { return levels_; }

  void Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                const ErrorCallback& errorFunc) override {
    if ((levels_ & LevelBit(level)) == 0) return;
    std::string line = format_->Format(message, level, context);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        errorFunc(NewError(std::string("write /dev/stdout: ") + std::strerror(errno)));
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  const FormatterPtr format_;
  const uint32_t levels_;
};

// Until the XML configuration reader exists, Default is the tool's console
// configuration (every level allowed, one console output that writes info,
// warn and error as "[%Date %Time] %Msg%n"), synchronous.
LoggerPtr buildDefault() {
  Result<FormatterPtr> format = NewFormatter(kConsoleFormat);
  auto constraints = NewMinMaxConstraints(LogLevel::Trace, LogLevel::Critical);
  if (!format.ok()) throw Fault("Vexlog couldn't start. Error: " + format.err.Text());
  if (!constraints.ok()) throw Fault("Vexlog couldn't start. Error: " + constraints.err.Text());
  return NewSyncLogger(
      logConfig{constraints.value, {}, std::make_shared<builtinConsoleDispatcher>(format.value, kConsoleLevels)});
}

// Levels "off": nothing passes.
LoggerPtr buildDisabled() {
  return NewSyncLogger(logConfig{std::make_shared<offConstraints>(),
                                 {},
                                 std::make_shared<builtinConsoleDispatcher>(DefaultFormatter(), kAllRecordLevels)});
}

struct State {
  std::mutex package_lock;  // serialises the facade and ReplaceLogger
  std::mutex current_lock;  // guards `current` for Current(); taken after package_lock
  LoggerPtr default_logger = buildDefault();
  LoggerPtr disabled_logger = buildDisabled();
  LoggerPtr current = default_logger;
};

// The library's start-up, on first use: tables, working directory, default
// formatter, then the built-in loggers. Never destroyed, so logging from
// static destructors or late threads stays safe.
State& state() {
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

std::atomic<uint32_t> g_current_levels{kConsoleLevels};

void Submit(LogLevel level, const std::source_location& loc, std::string text) {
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
    if (s.current == s.default_logger) {
      s.current->Flush();
    } else if (s.current && !s.current->Closed() && s.current != s.disabled_logger) {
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

Result<LoggerPtr> LoggerFromConfigAsBytes(std::span<const uint8_t>) {
  return NewError("logging configuration documents are not supported yet");
}

Result<LoggerPtr> LoggerFromConfigAsString(std::string_view text) {
  return LoggerFromConfigAsBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string GetTraceId() {
  thread_local std::string id;
  if (id.empty()) {
    int64_t number = g_thread_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    id = std::to_string(ms) + std::to_string(number);
  }
  return id;
}

}  // namespace tunvex::logging
