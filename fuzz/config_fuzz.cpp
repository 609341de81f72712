// The YAML configuration tree: any text parses to a tree or an error, and
// every getter on the tree answers for any path without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/config/config.h"

using tunvex::config::ConfigTree;

namespace {

// Path forms: brackets, list indexes, empty and unbalanced parts.
constexpr std::string_view kPaths[] = {
    "",
    ".",
    "a",
    "a.b.c",
    ".a",
    "a.",
    "a..b",
    "[a.b]",
    "a.[b.c].d",
    "[a",
    "[]",
    "a.0",
    "a.01.b",
    "a.-1",
    "a.99999999999999999999",
    "database.port",
    "svc.<<",
    "1",
    "yes",
};

// Calls every getter on the tree at path.
void probe(const ConfigTree& t, std::string_view path) {
  (void)t.Get(path);
  (void)t.String(path);
  (void)t.UString(path, "def");
  (void)t.Int(path);
  (void)t.UInt(path, -1);
  (void)t.List(path);
  (void)t.Map(path);
}

// Visits the tree by its own keys and indexes, a few levels deep.
void walk(const ConfigTree& t, int depth, size_t& budget) {
  if (depth > 6 || budget == 0) return;
  --budget;
  probe(t, "");
  if (auto map = t.Map(""); map.ok()) {
    for (const auto& [key, sub] : map.value) {
      probe(t, "[" + key + "]");
      walk(sub, depth + 1, budget);
    }
  }
  if (auto list = t.List(""); list.ok()) {
    for (const ConfigTree& item : list.value) walk(item, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = tunvex::config::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) {
    if (parsed.err.Text().empty()) __builtin_trap();
    return 0;
  }
  for (std::string_view path : kPaths) probe(parsed.value, path);
  size_t budget = 64;
  walk(parsed.value, 0, budget);
  return 0;
}
