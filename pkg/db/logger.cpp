/*
 * Formats finished SQL statements and the engine's own messages as log records and hands them to
 * the logging facade. The constructor picks a plain or a coloured set of format strings; Trace
 * then chooses between an error, a slow-statement and an ordinary record, while Info, Warn and
 * Error go out through message. Both this logger's LogLevel and the facade's LevelPasses can hold
 * a record back. ExplainSql writes the bound values into the statement text and is reached through
 * the statement callback, so that work is skipped for a record that is not written.
 */
#include "pkg/db/logger.h"

#include "pkg/db/db.h"
#include "pkg/logging/shown_value.h"

namespace tunvex::db {
namespace {

// The constructor reads this table and kColor by position: info, warn, error, ordinary trace, slow
// trace, failed trace. Matching entries must take the same arguments in the same order; the last
// two take one more than the ordinary trace, the reason text after the location.
constexpr const char* kPlain[] = {
    "%s %s\n%s[info] ",
    "%s %s\n%s[warn] ",
    "%s %s\n%s[error] ",
    "%s %s\n%s[%.3fms] [rows:%v] %s",
    "%s %s %s\n%s[%.3fms] [rows:%v] %s",
    "%s %s %s\n%s[%.3fms] [rows:%v] %s",
};

constexpr const char* kColor[] = {
    "\033[32m%s %s\n\033[0m\033[32m%s [info] \033[0m",
    "\033[34;1m%s %s\n\033[0m\033[35m%s [warn] \033[0m",
    "\033[35m%s %s\n\033[0m\033[31m%s [error] \033[0m",
    "\033[32m%s %s\n\033[0m\033[33m%s [%.3fms] \033[34;1m[rows:%v]\033[0m %s",
    "\033[32m%s %s \033[33m%v\n\033[0m\033[31;1m%s [%.3fms] \033[33m[rows:%v]\033[35m %s\033[0m",
    "\033[31;1m%s %s \033[35;1m%v\n\033[0m\033[33m%s [%.3fms] \033[34;1m[rows:%v]\033[0m %s",
};

void submit(logging::LogLevel level, const std::source_location& caller, const std::string& text) {
  logging::internal::Submit(level, caller, text);
}

}  // namespace

FileLogger::FileLogger(LogConfig config) : LogConfig(std::move(config)) {
  Loggers.push_back(LineLogger{"/dev/stdout", "\r\n", LineLogger::kDate | LineLogger::kTime});
  // config has been moved from by now, so the names here refer to the LogConfig base of this
  // object.
  for (const LineLogger& l : AddtionalLogger) Loggers.push_back(l);
  const char* const* f = Colorful ? kColor : kPlain;
  infoStr = f[0];
  warnStr = f[1];
  errStr = f[2];
  traceStr = f[3];
  traceWarnStr = f[4];
  traceErrStr = f[5];
}

std::shared_ptr<FileLogger> NewLogger(LogConfig config) { return std::make_shared<FileLogger>(std::move(config)); }

FileLogger* FileLogger::LogMode(db::LogLevel level) {
  LogLevel = level;
  return this;
}

std::string CallerText(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

void FileLogger::Trace(const std::source_location& caller, SteadyTime start, const StatementFn& statement,
                       const tunvex::Error& err) const {
  if (LogLevel <= db::LogLevel::Silent) return;
  auto elapsed = Now() - start;
  // Nanoseconds keep the fraction: 1234567 ns becomes 1.234567 and prints as 1.235ms.
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6;
  auto rowsText = [](int64_t rows) { return rows == -1 ? std::string("-") : std::to_string(rows); };

  // A not-found error that is configured to be ignored falls through and is logged like a
  // statement that succeeded.
  if (err && !(IgnoreRecordNotFoundError && err.Is(ErrRecordNotFound))) {
    if (!logging::internal::LevelPasses(logging::LogLevel::Error)) return;
    // The callback runs after the level check because building the SQL text copies the statement
    // and its values.
    auto [sql, rows] = statement();
    std::string id = logging::GetTraceId();
    submit(logging::LogLevel::Error, caller,
           fmt::Sprintf(fmt::Runtime(traceErrStr), id, CallerText(caller), err.Text(), id, ms, rowsText(rows), sql));
    return;
  }
  // A zero threshold turns slow reporting off. With 200ms, a statement of exactly 200ms is still
  // ordinary.
  if (SlowThreshold.count() != 0 && elapsed > SlowThreshold && LogLevel >= db::LogLevel::Warn) {
    if (!logging::internal::LevelPasses(logging::LogLevel::Warn)) return;
    auto [sql, rows] = statement();
    std::string id = logging::GetTraceId();
    std::string slow = fmt::Sprintf("SLOW SQL >= %v", SlowThreshold);
    submit(logging::LogLevel::Warn, caller,
           fmt::Sprintf(fmt::Runtime(traceWarnStr), id, CallerText(caller), slow, id, ms, rowsText(rows), sql));
    return;
  }
  if (!logging::internal::LevelPasses(logging::LogLevel::Info)) return;
  auto [sql, rows] = statement();
  std::string id = logging::GetTraceId();
  submit(logging::LogLevel::Info, caller,
         fmt::Sprintf(fmt::Runtime(traceStr), id, CallerText(caller), id, ms, rowsText(rows), sql));
}

void FileLogger::message(logging::LogLevel level, const std::source_location& caller, const std::string& head,
                         std::string_view, const std::string& body) const {
  if (!logging::internal::LevelPasses(level)) return;
  std::string id = logging::GetTraceId();
  // The body is appended after formatting, not passed through the head's format, so a percent sign
  // inside an already formatted message is not read as a directive.
  submit(level, caller, fmt::Sprintf(fmt::Runtime(head), id, CallerText(caller), id) + body);
}

namespace {

static_assert(kTraceValueLimit == logging::kShownValueLimit && kTraceValuePrefix == logging::kShownValuePrefix,
              "the trace cuts a value as the other log lines do");

// A text value as the trace shows it: whole at the trace level; otherwise a
// file's content (a "content" column) by its size and digest, as it may
// hold passwords, and a long value by a prefix and its length.
std::string traceValue(const Param& p) {
  if (logging::internal::LevelPasses(logging::LogLevel::Trace)) return QuoteLiteral(p.text);
  // The column name is tested before the length, so even a short content value is shown by size
  // and digest.
  if (p.name == kFileContentColumn) return QuoteLiteral(logging::SizeAndDigest(p.text));
  const size_t cut = logging::ShownPrefixLength(p.text);
  if (cut == std::string::npos) return QuoteLiteral(p.text);
  // The mark stands outside the quotes, which tells a cut value from a text that happens to end
  // the same way.
  return QuoteLiteral(p.text.substr(0, cut)) + logging::CutMark(p.text.size());
}

}  // namespace

std::string ExplainSql(std::string_view sql, const std::vector<Param>& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    // Quoted text is copied whole, so a $1 inside it stays as it is. A doubled quote needs no
    // special case: 'it''s' is copied as two adjacent quoted pieces. Without a closing quote the
    // rest of the statement is copied.
    if (c == '\'' || c == '"') {
      size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end + 1;
      continue;
    }
    if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      size_t j = i + 1;
      size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
      // The digits are read as one number, so $12 means the twelfth parameter and not $1 followed
      // by 2. A number with no parameter, such as $0, is left in the text.
      if (n >= 1 && n <= params.size()) {
        const Param& p = params[n - 1];
        // Null is tested first, so a masked parameter that is null shows as NULL; the mask is
        // tested before the text is used.
        if (p.null) {
          out += "NULL";
        } else if (p.masked) {
          out += QuoteLiteral(kMaskedValue);
        } else if (p.quoted) {
          out += traceValue(p);
        } else {
          out += p.text;
        }
        i = j;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace tunvex::db
