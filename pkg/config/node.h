// Internal to the configuration package: the parsed node behind a
// ConfigTree and the YAML 1.1 scalar rules. Other packages use config.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"

namespace tunvex::config {

struct Node {
  enum class Kind : uint8_t { Empty, Map, List, Text, Int, Float, Bool };

  Kind kind = Kind::Empty;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string text;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> map;
  std::vector<std::shared_ptr<const Node>> list;
};

// "map", "list", "text", "integer", "float", "boolean" or "empty".
std::string_view KindName(Node::Kind kind);

// The value of a plain (unquoted, untagged) scalar under YAML 1.1: null
// forms, yes/no/on/off/y/n/true/false booleans, integers in decimal, 0x
// hexadecimal, 0b binary and leading-0 octal with "_" separators, floats
// with .inf/.nan; everything else is text. Quoted scalars never come here.
Node ResolvePlain(std::string_view s);

namespace internal {

// Makes tree the process-wide tree (nullptr: absent). The tree it replaces
// is kept alive, so pointers handed out by Config() stay valid.
void SetConfig(const ConfigTree* tree);

}  // namespace internal

}  // namespace tunvex::config
