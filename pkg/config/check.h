// Strict reading of the keys a program uses: each key's kind and range are
// checked once, after loading, so that a value of the wrong kind is refused
// with its key named instead of silently becoming a default.
//
//   constexpr config::KeyRule kRules[] = {
//       {"database", config::KeyKind::Section, true},
//       {"database.port", config::KeyKind::Int, false, 1, 65535},
//   };
//   if (Error err = config::CheckKeys(*config::Config(), kRules)) ...
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/config/config.h"

namespace tunvex::config {

enum class KeyKind : uint8_t {
  Section,  // a map
  List,     // a list
  Text,     // a text, or a number or boolean read as its printed form
  Int,      // an integer, a whole float or a decimal text, within [min, max]
};

struct KeyRule {
  std::string_view path;  // dotted, from the root; plain names only
  KeyKind kind;
  bool required = false;  // must be present; a section must hold a key
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

// Checks the rules in order and returns the first failure, whose text names
// the key (never its value): a key of the wrong kind or out of range, a
// required key that is missing or empty. An absent key, or one with an empty
// value (`key:` alone), that is not required passes. A key that differs from
// a key a rule names only by case ("CA" for "ca"), in the map where the
// rule's key belongs, is refused too: the program would never read it.
Error CheckKeys(const ConfigTree& root, std::span<const KeyRule> rules);

}  // namespace tunvex::config
