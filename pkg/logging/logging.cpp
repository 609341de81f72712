#include "pkg/logging/logging.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tunvex::logging {
namespace {

constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};

// Stand-in for the configured loggers: writes info, warn and error records
// to standard output as "[%Date %Time] %Msg%n", one write per record, and
// drops the other levels.
class ConsoleStandIn final : public LoggerInterface {
 public:
  explicit ConsoleStandIn(uint32_t levels) : levels_(levels) {}

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Flush() override {}
  tunvex::Error SetAdditionalStackDepth(int depth) override {
    if (depth < 0) return fmt::Errorf("negative depth: %d", depth);
    return {};
  }
  void SetContext(std::any) override {}
  uint32_t UsedLevels() const override { return levels_; }

  void LogText(LogLevel level, int, const std::source_location&, std::string_view text) override {
    if ((levels_ & LevelBit(level)) == 0) return;
    std::string line;
    line.reserve(text.size() + 24);
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &tm);
    line.append(stamp);
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    if (closed_) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  const uint32_t levels_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

struct State {
  std::mutex package_lock;
  LoggerPtr default_logger =
      std::make_shared<ConsoleStandIn>(LevelBit(LogLevel::Info) | LevelBit(LogLevel::Warn) | LevelBit(LogLevel::Error));
  LoggerPtr disabled_logger = std::make_shared<ConsoleStandIn>(0);
  LoggerPtr current = default_logger;
};

// Built on first use and never destroyed, so logging from static
// destructors or late threads stays safe.
State& state() {
  static State* s = [] {
    auto* st = new State();
    internal::g_current_levels.store(st->current->UsedLevels(), std::memory_order_relaxed);
    return st;
  }();
  return *s;
}

std::atomic<int64_t> g_thread_counter{0};

}  // namespace

namespace internal {

std::atomic<uint32_t> g_current_levels{LevelBit(LogLevel::Info) | LevelBit(LogLevel::Warn) |
                                       LevelBit(LogLevel::Error)};

void Submit(LogLevel level, const std::source_location& loc, std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.package_lock);
  s.current->LogText(level, 0, loc, text);
}

}  // namespace internal

std::string_view LevelString(LogLevel level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : std::string_view();
}

tunvex::Error ReplaceLogger(LoggerPtr logger) {
  if (!logger) return NewError("logger can not be nil");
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
    std::string line = "vexlog internal error: recovered from panic during ReplaceLogger: ";
    line.append(e.what());
    line.push_back('\n');
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return {};
  }
  s.current = std::move(logger);
  internal::g_current_levels.store(s.current->UsedLevels(), std::memory_order_relaxed);
  return {};
}

LoggerPtr Current() {
  State& s = state();
  std::lock_guard lock(s.package_lock);
  return s.current;
}

LoggerPtr Default() { return state().default_logger; }
LoggerPtr Disabled() { return state().disabled_logger; }

void Flush() {
  State& s = state();
  std::lock_guard lock(s.package_lock);
  s.current->Flush();
}

std::string GetTraceId() {
  thread_local std::string id;
  if (id.empty()) {
    int64_t number = g_thread_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    id = std::to_string(ms) + std::to_string(number);
  }
  return id;
}

}  // namespace tunvex::logging
