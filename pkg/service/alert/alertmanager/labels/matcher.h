// Label matchers of the alert manager's classic matcher syntax:
//
//   auto ms = labels::ParseMatchers(R"({job="node", instance=~"10\\..*"})");
//   if (ms.ok() && labels::Matches(ms.value, {{"job", "node"}})) ...
//
// A pattern matcher is anchored at both ends ("^(?:" + value + ")$"), in RE2
// syntax. Matchers are immutable values and cheap to copy.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace re2 {
class RE2;
}

namespace tunvex::alertmanager::labels {

enum class MatchType : int { MatchEqual = 0, MatchNotEqual = 1, MatchRegexp = 2, MatchNotRegexp = 3 };

// "=", "!=", "=~", "!~"; a value outside 0..3 is a fault ("unknown match type").
std::string String(MatchType t);

class Matcher {
 public:
  MatchType Type = MatchType::MatchEqual;
  std::string Name;
  std::string Value;

  // name, operator and the value quoted with \\, \n and \" escaped.
  std::string String() const;
  // Whether the label value satisfies the matcher.
  bool Matches(std::string_view value) const;

  // The JSON form {"name","value","isRegex","isEqual"}.
  nlohmann::json MarshalJSON() const;
  static Result<Matcher> UnmarshalJSON(const nlohmann::json& j);

 private:
  friend Result<Matcher> NewMatcher(MatchType t, std::string name, std::string value);
  std::shared_ptr<const re2::RE2> re_;
};

// A matcher; for the pattern types the compiler's error when the pattern is
// invalid.
Result<Matcher> NewMatcher(MatchType t, std::string name, std::string value);
// One matcher from its text, e.g. `job=~"node.*"`.
Result<Matcher> ParseMatcher(std::string_view text);
// A comma-separated list, optionally in braces; not sorted.
Result<std::vector<Matcher>> ParseMatchers(std::string_view text);

using Matchers = std::vector<Matcher>;

// The sort order of matchers: by name, then value (bytes), then type.
bool Less(const Matcher& a, const Matcher& b);
void Sort(Matchers& ms);
// "{" + texts joined by "," + "}".
std::string String(const Matchers& ms);
// True when every matcher matches its label's value (missing = "").
bool Matches(const Matchers& ms, const std::map<std::string, std::string>& labelSet);

}  // namespace tunvex::alertmanager::labels
