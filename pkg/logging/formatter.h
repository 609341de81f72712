// The record formatter: turns one log record (message text, level,
// context) into the line a writer receives, by a log format such as
// "%Ns [%Level] %Msg%n" or "[%Date %Time] %Msg%n".
//
//   auto f = NewFormatter("[%Date %Time] %Msg%n");
//   if (!f.ok()) return f.err;
//   std::string line = f.value->Format("started", LogLevel::Info, ctx);
//
// This is not the printf-style text formatter of messages (fmt::Sprintf):
// its verbs are words. A format is compiled once into literal pieces and
// one function per verb; the longest verb name that prefixes a run of
// letters wins ("%Levels" is the level followed by "s"). Plain verbs: Level
// Lev LEVEL LEV l (level names), Msg, FullPath File RelFile CodePath Func
// FuncShort Line TraceId (caller fields), Time UTCTime Ns UTCNs (call
// time), r n t (control characters); with a parameter in parentheses:
// Date(layout) UTCDate(layout) (timelayout.h; default "2006-01-02") and
// EscM(code) (a terminal escape). "%%" writes "%". Nothing is escaped.
// Formatters are immutable and serve any number of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/context.h"
#include "pkg/logging/logging.h"

namespace tunvex::logging {

// Appends the value of one verb for one record: a text, or an integer in
// decimal.
using FormatterFunc =
    std::function<void(std::string& out, std::string_view message, LogLevel level, const LogContextInterface& context)>;
// Makes the function of a verb that takes a parameter (empty when the
// format gives none).
using FormatterFuncCreator = std::function<FormatterFunc(std::string_view param)>;

class formatter {
 public:
  std::string Format(std::string_view message, LogLevel level, const LogContextInterface& context) const;
  void FormatTo(std::string& out, std::string_view message, LogLevel level, const LogContextInterface& context) const;
  // The format as configured.
  const std::string& String() const { return fmtStringOriginal_; }

 private:
  friend Result<std::shared_ptr<const formatter>> NewFormatter(std::string_view format);
  formatter() = default;
  std::string fmtStringOriginal_;
  std::vector<std::string> fmtString_;  // literal pieces around the verbs: one more than verbs
  std::vector<FormatterFunc> formatterFuncs_;
};

using FormatterPtr = std::shared_ptr<const formatter>;

// Fails with "format error: % cannot be last symbol", "format error: lack
// of formatter after % at <index>", "format error: unrecognized formatter
// at <index>: <letters>" or "Unmatched parenthesis or invalid parameter at
// <index>: <rest>" (indexes count bytes from 0).
Result<FormatterPtr> NewFormatter(std::string_view format);

// "%Ns [%Level] %Msg%n": for outputs that name no format.
inline constexpr std::string_view DefaultMsgFormat = "%Ns [%Level] %Msg%n";
const FormatterPtr& DefaultFormatter();

// The predefined formats by name ("std:xml-debug", "std:json", "std:fast",
// ...), compiled once. A format that fails to compile is a fault:
// "Vexlog couldn't start: predefined formats creation failed. Error: %s".
const std::map<std::string, FormatterPtr, std::less<>>& predefinedFormats();

}  // namespace tunvex::logging
