/*
 * Checks a loaded tree against a table of key rules and stops at the first rule that fails. For a
 * rule, the map that should hold the key is searched for a name differing only by case, then the
 * key is looked up and its node's kind, and for integers its range, is compared with the rule.
 */
#include "pkg/config/check.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pkg/base/fmt.h"
#include "pkg/config/node.h"

namespace tunvex::config {
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view parentOf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

std::string_view lastOf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The map holding the rule's key, when it is one.
const Node* parentMap(const ConfigTree& root, std::string_view path) {
  std::string_view parent = parentOf(path);
  const Node* n = root.root().get();
  if (!parent.empty()) {
    Result<ConfigTree> p = root.Get(parent);
    n = p.ok() ? p.value.root().get() : nullptr;
  }
  return n != nullptr && n->kind == Node::Kind::Map ? n : nullptr;
}

Error checkOne(const ConfigTree& root, const KeyRule& rule) {
  if (const Node* parent = parentMap(root, rule.path)) {
    const std::string_view name = lastOf(rule.path);
    // This runs before the lookup, so a twin is refused even when the right key is there too: with
    // both "Db" and "db" in the file, the rule for "db" fails on "Db".
    for (const auto& [key, value] : parent->map) {
      if (key != name && sameIgnoringCase(key, name)) {
        std::string shown = parentOf(rule.path).empty() ? key : std::string(parentOf(rule.path)) + "." + key;
        return fmt::Errorf("key %s differs from %s only by case", shown, rule.path);
      }
    }
  }
  // A failed lookup counts as absent whatever its cause. With `db: [h]`, an optional "db.host"
  // passes here; it takes a Section rule for "db" to report the list.
  Result<ConfigTree> got = root.Get(rule.path);
  const Node* n = got.ok() ? got.value.root().get() : nullptr;
  if (n == nullptr || n->kind == Node::Kind::Empty ||
      (rule.kind == KeyKind::Section && n->kind == Node::Kind::Map && n->map.empty())) {
    if (rule.required) return fmt::Errorf("key %s is missing or empty", rule.path);
    return {};
  }
  switch (rule.kind) {
    case KeyKind::Section:
      if (n->kind != Node::Kind::Map)
        return fmt::Errorf("key %s must be a map, not a %s", rule.path, KindName(n->kind));
      return {};
    case KeyKind::List:
      if (n->kind != Node::Kind::List) {
        return fmt::Errorf("key %s must be a list, not a %s", rule.path, KindName(n->kind));
      }
      return {};
    case KeyKind::Text:
      if (n->kind == Node::Kind::Map || n->kind == Node::Kind::List) {
        return fmt::Errorf("key %s must be a text, not a %s", rule.path, KindName(n->kind));
      }
      return {};
    case KeyKind::Int: {
      // The empty path reads the node already found. Int also accepts the text "5432" and the
      // float 5432.0, but not 5432.5 or a boolean.
      Result<int64_t> v = got.value.Int("");
      if (!v.ok() || v.value < rule.min || v.value > rule.max) {
        return fmt::Errorf("key %s must be an integer from %d to %d", rule.path, rule.min, rule.max);
      }
      return {};
    }
  }
  return {};
}

}  // namespace

Error CheckKeys(const ConfigTree& root, std::span<const KeyRule> rules) {
  for (const KeyRule& rule : rules) {
    if (Error err = checkOne(root, rule)) return err;
  }
  return {};
}

}  // namespace tunvex::config
