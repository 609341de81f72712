// The SQL trace logger: every statement the engine runs is written to the
// logging facade with the calling thread's trace id, the program location
// that issued it, its duration, its row count and its text with the bound
// values written in (for display only; the statement itself always binds).
//
//   auto logger = db::NewLogger({.SlowThreshold = std::chrono::milliseconds(200), .Colorful = true});
//   logger->LogMode(db::LogLevel::Info);
//
// A line of the plain form:
//   "<trace id> <file>:<line>\n<trace id>[1.234ms] [rows:1] SELECT ... WHERE "id" = 'x'"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"
#include "pkg/db/pg.h"
#include "pkg/logging/logging.h"

namespace tunvex::db {

// The engine's logging levels.
enum class LogLevel : int { Silent = 1, Error = 2, Warn = 3, Info = 4 };

// A plain line logger kept in a FileLogger's list (none of the FileLogger's
// operations writes to them).
struct LineLogger {
  std::string name;    // the output it was opened on, such as "/dev/stdout"
  std::string prefix;  // written before every line
  int flags = 0;       // kDate | kTime
  static constexpr int kDate = 1;
  static constexpr int kTime = 2;
};
using Loggers = std::vector<LineLogger>;

struct LogConfig {
  std::chrono::nanoseconds SlowThreshold{0};
  bool Colorful = false;
  bool IgnoreRecordNotFoundError = false;
  bool ParameterizedQueries = false;
  db::LogLevel LogLevel = db::LogLevel::Silent;
  db::Loggers AddtionalLogger;
};

using SteadyTime = std::chrono::steady_clock::time_point;

class FileLogger : public LogConfig {
 public:
  explicit FileLogger(LogConfig config);

  db::Loggers Loggers;
  std::string infoStr, warnStr, errStr, traceStr, traceErrStr, traceWarnStr;

  // Sets the level of this logger (every holder sees it) and returns it.
  FileLogger* LogMode(db::LogLevel level);

  // The clock the engine stamps statements with and Trace measures against;
  // tests replace it.
  std::function<SteadyTime()> clock = [] { return std::chrono::steady_clock::now(); };
  SteadyTime Now() const { return clock(); }

  // The statement's SQL text (values written in) and its row count (-1:
  // not known); called only when a line is written.
  using StatementFn = std::function<std::pair<std::string, int64_t>()>;

  // One statement, after it ran.
  void Trace(const std::source_location& caller, SteadyTime start, const StatementFn& statement,
             const tunvex::Error& err) const;

  // The engine's own messages.
  template <class... Args>
  void Info(const std::source_location& caller, std::string_view msg, const Args&... args) const {
    if (LogLevel >= db::LogLevel::Info)
      message(logging::LogLevel::Info, caller, infoStr, msg, fmt::Sprintf(fmt::Runtime(msg), args...));
  }
  template <class... Args>
  void Warn(const std::source_location& caller, std::string_view msg, const Args&... args) const {
    if (LogLevel >= db::LogLevel::Warn)
      message(logging::LogLevel::Warn, caller, warnStr, msg, fmt::Sprintf(fmt::Runtime(msg), args...));
  }
  template <class... Args>
  void Error(const std::source_location& caller, std::string_view msg, const Args&... args) const {
    if (LogLevel >= db::LogLevel::Error)
      message(logging::LogLevel::Error, caller, errStr, msg, fmt::Sprintf(fmt::Runtime(msg), args...));
  }

 private:
  void message(logging::LogLevel level, const std::source_location& caller, const std::string& head,
               std::string_view msg, const std::string& body) const;
};

std::shared_ptr<FileLogger> NewLogger(LogConfig config);

// "file:line" of a program location, as the trace lines print it.
std::string CallerText(const std::source_location& loc);

// Below the trace level the SQL trace cuts a text value longer than
// kTraceValueLimit bytes to its first kTraceValuePrefix bytes followed by
// "...(N bytes)", and shows a value of the column kFileContentColumn (the
// configuration files' content, which may hold passwords) only as "<N bytes,
// sha256 X>" with the first 16 hexadecimal digits of its SHA-256.
inline constexpr size_t kTraceValueLimit = 256;
inline constexpr size_t kTraceValuePrefix = 64;
inline constexpr std::string_view kFileContentColumn = "content";

// The statement with its parameters written in for display: texts in single
// quotes (inner quotes doubled; cut or digested as above), numbers and
// booleans bare, NULL for null, and kMaskedValue in quotes for a masked
// parameter (Param::masked).
std::string ExplainSql(std::string_view sql, const std::vector<Param>& params);

}  // namespace tunvex::db
