/*
 * Builds the rules that decide which levels a record may have, and matches exceptions to the place
 * a record is logged from. The New* functions check their input first and return an error instead
 * of an object when it is bad. An exception's patterns are cut into parts once, at construction,
 * and each later match walks those parts against the function name and the full path.
 */
#include "pkg/logging/constraints.h"

#include "pkg/base/fmt.h"
#include "pkg/logging/context.h"

namespace tunvex::logging {
namespace {

// Bounds are compared as integers; Off ranks above Critical, so this ceiling refuses it as a
// bound.
constexpr int kMaxRecordLevel = static_cast<int>(LogLevel::Critical);

bool isFuncPatternChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '*' || c == '.';
}

bool isFilePatternChar(char c) { return isFuncPatternChar(c) || c == '\\' || c == '/' || c == ' '; }

// Tells whether the parts from i on cover all of text, backtracking over the stars. It relies on
// the shape splitPattern gives: two stars are never adjacent, because the part after a star is
// searched for as plain text, and no literal is empty, because find would then return 0 each time
// and the loop could spin forever.
bool matchParts(const std::vector<std::string>& parts, size_t i, std::string_view text) {
  if (i == parts.size()) return text.empty();
  if (parts[i] != "*") {
    if (!text.starts_with(parts[i])) return false;
    return matchParts(parts, i + 1, text.substr(parts[i].size()));
  }
  if (i + 1 == parts.size()) return true;
  // "*" then a literal: try its occurrences from the left; each search
  // starts after the end of the occurrence just tried.
  const std::string& literal = parts[i + 1];
  std::string_view rest = text;
  for (;;) {
    size_t pos = rest.find(literal);
    if (pos == std::string_view::npos) return false;
    rest = rest.substr(pos + literal.size());
    // i + 2 skips the star and its literal. One occurrence may not be enough: for "*aa" on "aaxaa"
    // the first leaves "xaa", which fails, and the second leaves nothing, which matches.
    if (matchParts(parts, i + 2, rest)) return true;
  }
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

std::string minMaxConstraints::String() const {
  return fmt::Sprintf("Min: %s. Max: %s", LevelString(min_), LevelString(max_));
}

std::string listConstraints::String() const {
  std::string out = "List: ";
  bool first = true;
  for (LogLevel l : allowedLevels_) {  // std::set keeps level order
    if (!first) out.push_back(',');
    first = false;
    out.append(LevelString(l));
  }
  return out;
}

Result<std::shared_ptr<const minMaxConstraints>> NewMinMaxConstraints(LogLevel min, LogLevel max) {
  const int lo = static_cast<int>(min), hi = static_cast<int>(max);
  if (hi < lo) return fmt::Errorf("min level can't be greater than max. Got min: %d, max: %d", lo, hi);
  // Since lo <= hi holds here, a min that is too high implies the same of max; testing lo first
  // makes the error name min.
  if (lo > kMaxRecordLevel)
    return fmt::Errorf("min level can't be less than Trace or greater than Critical. Got min: %d", lo);
  if (hi > kMaxRecordLevel)
    return fmt::Errorf("max level can't be less than Trace or greater than Critical. Got max: %d", hi);
  return std::shared_ptr<const minMaxConstraints>(new minMaxConstraints(min, max));
}

// The optional separates a missing list, which is an error, from an empty one, which is accepted.
Result<std::shared_ptr<const listConstraints>> NewListConstraints(std::optional<std::vector<LogLevel>> levels) {
  if (!levels) return NewError("list can't be nil");
  std::set<LogLevel> set;
  for (LogLevel l : *levels) {
    if (l > LogLevel::Off) {
      return fmt::Errorf("level can't be less than Trace or greater than Critical. Got level: %d", static_cast<int>(l));
    }
    set.insert(l);
  }
  // Needs the finished set: {Off, Off} has collapsed to size 1 and passes, {Off, Info} has size 2
  // and fails.
  if (set.count(LogLevel::Off) != 0 && set.size() > 1) return NewError("logLevel Off cant be mixed with other levels");
  return std::shared_ptr<const listConstraints>(new listConstraints(std::move(set)));
}

std::vector<std::string> splitPattern(std::string_view pattern) {
  std::vector<std::string> parts;
  bool prevStar = false;
  for (char c : pattern) {
    if (c == '*') {
      if (!prevStar) parts.emplace_back("*");
      prevStar = true;
      continue;
    }
    // A character extends the last part only when that part is a literal; after a star it must
    // open a new one, or it would be glued onto "*".
    if (!parts.empty() && !prevStar) {
      parts.back().push_back(c);
    } else {
      parts.emplace_back(1, c);
    }
    prevStar = false;
  }
  return parts;
}

bool stringMatchesPattern(const std::vector<std::string>& parts, std::string_view text) {
  return matchParts(parts, 0, text);
}

std::string LogLevelException::String() const {
  std::string out = fmt::Sprintf("Func: %s File: %s", funcPattern_, filePattern_);
  if (constraints_) {
    out += fmt::Sprintf("Constr: %s", constraints_->String());
  } else {
    out += "nil";
  }
  return out;
}

bool LogLevelException::match(std::string_view funcName, std::string_view filePath) const {
  return stringMatchesPattern(funcPatternParts_, funcName) && stringMatchesPattern(filePatternParts_, filePath);
}

bool LogLevelException::MatchesContext(const LogContextInterface& context) const {
  return match(context.Func(), context.FullPath());
}

Result<ExceptionPtr> NewLogLevelException(std::string_view funcPattern, std::string_view filePattern,
                                          ConstraintsPtr constraints) {
  // Tested before the patterns, so a null constraint is the error reported even when a pattern is
  // bad too.
  if (!constraints) return NewError("constraints can not be nil");
  for (char c : funcPattern) {
    if (!isFuncPatternChar(c)) {
      return NewError("func path \"" + std::string(funcPattern) +
                      "\" contains incorrect symbols. Only a-z A-Z 0-9 _ * . allowed)");
    }
  }
  for (char c : filePattern) {
    if (!isFilePatternChar(c)) {
      return NewError("file path \"" + std::string(filePattern) +
                      "\" contains incorrect symbols. Only a-z A-Z 0-9 \\ / _ * . allowed)");
    }
  }
  std::shared_ptr<LogLevelException> e(new LogLevelException());
  e->funcPatternParts_ = splitPattern(funcPattern);
  // Rebuilt from the parts, so "a**" is stored as "a*" and the printed pattern is exactly what
  // gets matched.
  e->funcPattern_ = joinParts(e->funcPatternParts_);
  e->filePatternParts_ = splitPattern(filePattern);
  e->filePattern_ = joinParts(e->filePatternParts_);
  e->constraints_ = std::move(constraints);
  return ExceptionPtr(std::move(e));
}

}  // namespace tunvex::logging
