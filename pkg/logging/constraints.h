// Level constraints of a logger and exceptions by function and file.
//
//   auto c = NewMinMaxConstraints(LogLevel::Info, LogLevel::Critical);
//   auto e = NewLogLevelException("*worker*", "*", debugOnly.value);
//   c.value->IsAllowed(LogLevel::Warn);  // true
//
// A configuration has one general constraint and an ordered list of
// exceptions; for a record logged from a place that an exception's patterns
// match (the first such exception), the exception's constraint decides
// instead of the general one. Everything here is immutable after
// construction and safe to share between threads.
//
// Patterns: "*" matches any run of characters (the empty run too); every
// other character matches itself; the whole text must be covered. Function
// names are the dotted names of the caller fields (see docs/DESIGN.md,
// Logging), files their full paths.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/logging.h"

namespace tunvex::logging {

class LogContextInterface;

// A rule on the levels a record may have.
class logLevelConstraints {
 public:
  virtual ~logLevelConstraints() = default;
  virtual bool IsAllowed(LogLevel level) const = 0;
  // Diagnostic text: "Min: info. Max: critical", "List: info,warn",
  // "Off constraint".
  virtual std::string String() const = 0;
};

using ConstraintsPtr = std::shared_ptr<const logLevelConstraints>;

// Levels from min to max, both included; off is never a bound.
class minMaxConstraints final : public logLevelConstraints {
 public:
  bool IsAllowed(LogLevel level) const override { return level >= min_ && level <= max_; }
  std::string String() const override;

 private:
  friend Result<std::shared_ptr<const minMaxConstraints>> NewMinMaxConstraints(LogLevel min, LogLevel max);
  minMaxConstraints(LogLevel min, LogLevel max) : min_(min), max_(max) {}
  LogLevel min_, max_;
};

// The listed levels; a list of off alone, or an empty list, allows nothing.
class listConstraints final : public logLevelConstraints {
 public:
  bool IsAllowed(LogLevel level) const override { return level != LogLevel::Off && allowedLevels_.count(level) != 0; }
  std::string String() const override;
  const std::set<LogLevel>& AllowedLevels() const { return allowedLevels_; }

 private:
  friend Result<std::shared_ptr<const listConstraints>> NewListConstraints(std::optional<std::vector<LogLevel>> levels);
  explicit listConstraints(std::set<LogLevel> levels) : allowedLevels_(std::move(levels)) {}
  std::set<LogLevel> allowedLevels_;
};

// Allows nothing. Made without checks.
class offConstraints final : public logLevelConstraints {
 public:
  bool IsAllowed(LogLevel) const override { return false; }
  std::string String() const override { return "Off constraint"; }
};

// Fails with "min level can't be greater than max. Got min: %d, max: %d",
// "min level can't be less than Trace or greater than Critical. Got min: %d"
// or the same for max, in that order.
Result<std::shared_ptr<const minMaxConstraints>> NewMinMaxConstraints(LogLevel min, LogLevel max);

// Duplicates collapse. Fails with "list can't be nil" (no list at all),
// "level can't be less than Trace or greater than Critical. Got level: %d"
// (a number above off) or "logLevel Off cant be mixed with other levels".
Result<std::shared_ptr<const listConstraints>> NewListConstraints(std::optional<std::vector<LogLevel>> levels);

// A pattern cut into parts: each run of "*" is one part "*", each run of
// other characters one literal part.
std::vector<std::string> splitPattern(std::string_view pattern);
// True when parts cover the whole text.
bool stringMatchesPattern(const std::vector<std::string>& parts, std::string_view text);

// A constraint that replaces the general one for the records whose
// function and file match its patterns.
class LogLevelException final : public logLevelConstraints {
 public:
  bool IsAllowed(LogLevel level) const override { return constraints_->IsAllowed(level); }
  // "Func: %s File: %s" immediately followed by "Constr: %s".
  std::string String() const override;

  // Function name and full path of a valid context against the patterns.
  bool MatchesContext(const LogContextInterface& context) const;
  bool match(std::string_view funcName, std::string_view filePath) const;
  // Normal forms: every run of "*" reduced to one.
  const std::string& FuncPattern() const { return funcPattern_; }
  const std::string& FilePattern() const { return filePattern_; }

 private:
  friend Result<std::shared_ptr<const LogLevelException>> NewLogLevelException(std::string_view funcPattern,
                                                                               std::string_view filePattern,
                                                                               ConstraintsPtr constraints);
  LogLevelException() = default;
  std::vector<std::string> funcPatternParts_;
  std::vector<std::string> filePatternParts_;
  std::string funcPattern_;
  std::string filePattern_;
  ConstraintsPtr constraints_;
};

using ExceptionPtr = std::shared_ptr<const LogLevelException>;

// Function patterns take a-z A-Z 0-9 _ * . only, file patterns also the
// backslash, "/" and the blank. Fails with "constraints can not be nil",
// "func path \"...\" contains incorrect symbols. Only a-z A-Z 0-9 _ * .
// allowed)" or "file path \"...\" contains incorrect symbols. Only a-z A-Z
// 0-9 \ / _ * . allowed)".
Result<ExceptionPtr> NewLogLevelException(std::string_view funcPattern, std::string_view filePattern,
                                          ConstraintsPtr constraints);

}  // namespace tunvex::logging
