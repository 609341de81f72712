/*
 * Turns plain YAML scalars into typed nodes, answers reads by dotted path, and holds the
 * process-wide tree. Every getter goes through lookup, which splits the path into parts and walks
 * maps by key and lists by index, then converts or wraps the node it reached. Nodes are shared and
 * constant, so a subtree stays valid without its parent. SetConfig swaps the global pointer under
 * a mutex, while Config reads it with a single atomic load.
 */
#include "pkg/config/config.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <mutex>

#include "pkg/base/fmt.h"
#include "pkg/config/node.h"

namespace tunvex::config {
namespace {

// Error texts of the tree's own checks. They name paths and kinds only,
// never a value: the tree holds the database password.
constexpr auto kErrNoTree = "config: no configuration to read %q from";
constexpr auto kErrInvalidPath = "config: invalid path %q at %q";
constexpr auto kErrNoKey = "config: key not found at %q";
constexpr auto kErrBadIndex = "config: list index is not a decimal number at %q";
constexpr auto kErrIndexRange = "config: list index out of range at %q";
constexpr auto kErrNotContainer = "config: %s value has no key or index at %q";
constexpr auto kErrNotText = "config: %s value at %q cannot be read as text";
constexpr auto kErrNotInt = "config: %s value at %q cannot be read as an integer";
constexpr auto kErrNotList = "config: %s value at %q is not a list";
constexpr auto kErrNotMap = "config: %s value at %q is not a map";

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (s == x) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Not below any base in use, so the caller's range test refuses the character.
  return 99;
}

// Reads digits of the base with "_" separators ignored. False when a
// character is not a digit of the base, there is no digit at all, or the
// magnitude does not fit 64 bits.
bool parseMagnitude(std::string_view digits, int base, uint64_t& out) {
  uint64_t v = 0;
  bool any = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return false;
    // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 10 with
    // v at 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 is
    // refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
  }
  out = v;
  return any;
}

// Joins sign and magnitude. The negative side reaches one further than the positive:
// 9223372036854775808 is valid only with a minus sign, and it is returned as INT64_MIN directly
// because that magnitude has no positive int64_t to negate.
bool signedValue(bool neg, uint64_t mag, int64_t& out) {
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    return true;
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(mag);
  return true;
}

bool allOf(std::string_view s, std::string_view allowed) {
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The float shape: digits with an optional fraction, or a fraction alone,
// then an optional exponent ("_" allowed among the digits).
bool floatShape(std::string_view r) {
  size_t i = 0;
  bool digits = false;
  auto run = [&] {
    while (i < r.size() && (isDigit(r[i]) || r[i] == '_')) {
      if (isDigit(r[i])) digits = true;
      ++i;
    }
  };
  if (r.empty()) return false;
  if (r[0] == '.') {
    ++i;
    run();
    if (!digits) return false;
  } else {
    if (!isDigit(r[0])) return false;
    run();
    if (i < r.size() && r[i] == '.') {
      ++i;
      run();
    }
  }
  if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
    ++i;
    if (i < r.size() && (r[i] == '+' || r[i] == '-')) ++i;
    // An exponent needs at least one digit, so "1e" and "1e+" are not floats.
    size_t start = i;
    while (i < r.size() && isDigit(r[i])) ++i;
    if (i == start) return false;
  }
  return i == r.size();
}

// std::from_chars knows no "_" separators, so they are dropped first: "1_0.2_5" is read as 10.25.
// A value outside the range of double, such as "1e400", returns false and the scalar ends up as
// text.
bool parseFloat(std::string_view r, bool neg, double& out) {
  std::string plain;
  plain.reserve(r.size());
  for (char c : r) {
    if (c != '_') plain.push_back(c);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  if (ec != std::errc() || ptr != plain.data() + plain.size()) return false;
  out = neg ? -v : v;
  return true;
}

// One part of a path: its name and where it ends in the path text (for
// error texts that name the path up to the failing part).
struct Part {
  std::string_view name;
  size_t end;
};

// Cuts the path into parts from left to right. "a.[dot.key]" gives "a" ending at 1 and "dot.key"
// ending at 11, so path.substr(0, end) is the path up to and including that part. A path of ""
// gives no parts and so means the root itself.
Error splitPath(std::string_view path, std::vector<Part>& parts) {
  size_t i = 0;
  bool first = true;
  while (true) {
    Part part{};
    if (i < path.size() && path[i] == '[') {
      // The dots up to the closing bracket belong to the name. Empty brackets are kept as an empty
      // name, which a map may hold as a key and a list refuses.
      size_t close = path.find(']', i + 1);
      if (close == std::string_view::npos) return fmt::Errorf(kErrInvalidPath, path, path);
      part.name = path.substr(i + 1, close - i - 1);
      i = close + 1;
      part.end = i;
      // Only a "." or the end may follow the bracket. The error includes the character in the way:
      // "[a]b.c" is reported at "[a]b".
      if (i < path.size() && path[i] != '.') return fmt::Errorf(kErrInvalidPath, path, path.substr(0, i + 1));
      parts.push_back(part);
    } else {
      size_t dot = path.find('.', i);
      size_t stop = dot == std::string_view::npos ? path.size() : dot;
      part.name = path.substr(i, stop - i);
      part.end = stop;
      if (part.name.empty()) {
        // ".a" skips its empty first part, but "a..int" fails here, reported at "a.".
        if (!first) return fmt::Errorf(kErrInvalidPath, path, path.substr(0, stop));
      } else {
        parts.push_back(part);
      }
      i = stop;
    }
    first = false;
    if (i >= path.size()) break;
    ++i;  // the "."
    // A dot at the very end has no part after it. Without this test the loop would stop on "a." as
    // if it were "a".
    if (i == path.size()) return fmt::Errorf(kErrInvalidPath, path, path);
  }
  return {};
}

// Allocated once and never freed, so the reference stays valid even while other static objects are
// being destroyed.
const std::shared_ptr<const Node>& emptyNode() {
  static const auto* empty = new std::shared_ptr<const Node>(std::make_shared<Node>());
  return *empty;
}

// The node at path under root.
Result<std::shared_ptr<const Node>> lookup(const std::shared_ptr<const Node>& root, std::string_view path) {
  std::vector<Part> parts;
  if (Error err = splitPath(path, parts)) return err;
  // A tree without a root fails on a real path, but the empty path still gets the shared empty
  // node, so callers can read the kind of the result without a null check.
  if (!root && !parts.empty()) return fmt::Errorf(kErrNoTree, path);
  std::shared_ptr<const Node> cur = root ? root : emptyNode();
  for (const Part& part : parts) {
    std::string_view upTo = path.substr(0, part.end);
    switch (cur->kind) {
      case Node::Kind::Map: {
        auto it = cur->map.find(part.name);
        if (it == cur->map.end()) return fmt::Errorf(kErrNoKey, upTo);
        cur = it->second;
        break;
      }
      case Node::Kind::List: {
        // The digits are checked first because parseMagnitude skips "_" and would take "1_0" as
        // 10. Leading zeros are allowed: "01" selects item 1.
        if (part.name.empty() || !allOf(part.name, "0123456789")) return fmt::Errorf(kErrBadIndex, upTo);
        uint64_t index = 0;
        // An index too large for 64 bits is reported as out of range, like one past the end.
        if (!parseMagnitude(part.name, 10, index) || index >= cur->list.size())
          return fmt::Errorf(kErrIndexRange, upTo);
        cur = cur->list[index];
        break;
      }
      default:
        return fmt::Errorf(kErrNotContainer, KindName(cur->kind), upTo);
    }
  }
  return cur;
}

// The process-wide tree. Trees replaced by a later load stay alive (a load
// happens once in the tool's life), so a pointer from Config() never dangles.
std::atomic<const ConfigTree*> g_config{nullptr};
// Guards g_retired and the order of replacements; readers do not take it.
std::mutex g_config_mu;
std::vector<const ConfigTree*>* g_retired = new std::vector<const ConfigTree*>();

}  // namespace

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Map:
      return "map";
    case Node::Kind::List:
      return "list";
    case Node::Kind::Text:
      return "text";
    case Node::Kind::Int:
      return "integer";
    case Node::Kind::Float:
      return "float";
    case Node::Kind::Bool:
      return "boolean";
    case Node::Kind::Empty:
      break;
  }
  return "empty";
}

// Types an unquoted scalar by trying the fixed words first, then integers, then floats; what
// matches none stays text, unchanged. The order matters: "0755" is taken as octal, 493, before the
// float test could read it as 755. "08" is neither octal nor a decimal integer, since those may
// not start with 0, and so becomes the float 8.
Node ResolvePlain(std::string_view s) {
  Node n;
  if (s.empty() || oneOf(s, {"~", "null", "Null", "NULL"})) return n;
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    n.kind = Node::Kind::Bool;
    n.b = true;
    return n;
  }
  if (oneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    n.kind = Node::Kind::Bool;
    n.b = false;
    return n;
  }
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) {
    n.kind = Node::Kind::Float;
    n.f = std::nan("");
    return n;
  }
  bool neg = false;
  std::string_view r = s;
  // The sign is taken off once for infinities, integers and floats alike, so "-0b101" becomes -5.
  // The NaN words were matched before this, hence "-.nan" is text.
  if (r[0] == '+' || r[0] == '-') {
    neg = r[0] == '-';
    r.remove_prefix(1);
  }
  if (oneOf(r, {".inf", ".Inf", ".INF"})) {
    n.kind = Node::Kind::Float;
    n.f = neg ? -INFINITY : INFINITY;
    return n;
  }
  if (r.empty()) {
    n.kind = Node::Kind::Text;
    n.text = std::string(s);
    return n;
  }

  int base = 0;
  std::string_view digits;
  if (r.size() > 2 && r[0] == '0' && r[1] == 'b' && allOf(r.substr(2), "01_")) {
    base = 2;
    digits = r.substr(2);
  } else if (r.size() > 2 && r[0] == '0' && r[1] == 'x' && allOf(r.substr(2), "0123456789abcdefABCDEF_")) {
    base = 16;
    digits = r.substr(2);
  } else if (r.size() > 1 && r[0] == '0' && allOf(r.substr(1), "01234567_")) {
    base = 8;
    // The leading 0 is kept among the digits, which adds nothing to the value but gives "0_" the
    // one digit parseMagnitude asks for.
    digits = r;
  } else if (r == "0" || (r[0] >= '1' && r[0] <= '9' && allOf(r, "0123456789_"))) {
    base = 10;
    digits = r;
  }
  if (base != 0) {
    uint64_t mag = 0;
    int64_t v = 0;
    // This can fail on size, or for want of a digit as in "0x_".
    if (parseMagnitude(digits, base, mag) && signedValue(neg, mag, v)) {
      n.kind = Node::Kind::Int;
      n.i = v;
      return n;
    }
    // A decimal beyond 64 bits is still a number; other bases are text.
    if (base != 10) {
      n.kind = Node::Kind::Text;
      n.text = std::string(s);
      return n;
    }
  }
  double f = 0;
  // The shape is tested first because std::from_chars would also accept words such as "inf" and
  // "nan", which must remain text here when written without the leading dot.
  if (floatShape(r) && parseFloat(r, neg, f)) {
    n.kind = Node::Kind::Float;
    n.f = f;
    return n;
  }
  n.kind = Node::Kind::Text;
  n.text = std::string(s);
  return n;
}

Result<ConfigTree> ConfigTree::Get(std::string_view path) const {
  auto node = lookup(root_, path);
  if (node.err) return node.err;
  return ConfigTree(std::move(node.value));
}

Result<std::string> ConfigTree::String(std::string_view path) const {
  auto node = lookup(root_, path);
  if (node.err) return node.err;
  const Node& n = *node.value;
  switch (n.kind) {
    case Node::Kind::Text:
      return n.text;
    case Node::Kind::Int:
      return std::to_string(n.i);
    case Node::Kind::Float:
      return fmt::Sprintf("%v", n.f);
    case Node::Kind::Bool:
      return std::string(n.b ? "true" : "false");
    default:
      return fmt::Errorf(kErrNotText, KindName(n.kind), path);
  }
}

// An absent key, an invalid path and a value of the wrong kind all give def; callers that must
// tell them apart use String.
std::string ConfigTree::UString(std::string_view path, std::string_view def) const {
  auto r = String(path);
  return r.err ? std::string(def) : std::move(r.value);
}

Result<int64_t> ConfigTree::Int(std::string_view path) const {
  auto node = lookup(root_, path);
  if (node.err) return node.err;
  const Node& n = *node.value;
  switch (n.kind) {
    case Node::Kind::Int:
      return n.i;
    case Node::Kind::Float:
      // Whole and inside the 64-bit range (2^63 itself is not).
      if (std::isfinite(n.f) && std::trunc(n.f) == n.f && n.f >= -9223372036854775808.0 &&
          n.f < 9223372036854775808.0) {
        return static_cast<int64_t>(n.f);
      }
      break;
    // Texts are read more strictly than plain scalars: only a sign and decimal digits, with no
    // "_", spaces or other bases. A quoted "0755" is therefore 755, while the unquoted one was
    // already resolved to 493.
    case Node::Kind::Text: {
      std::string_view t = n.text;
      bool neg = false;
      if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
      }
      uint64_t mag = 0;
      int64_t v = 0;
      if (!t.empty() && allOf(t, "0123456789") && parseMagnitude(t, 10, mag) && signedValue(neg, mag, v)) return v;
      break;
    }
    default:
      break;
  }
  return fmt::Errorf(kErrNotInt, KindName(n.kind), path);
}

// The value stays signed despite the name, so a negative integer in the file is returned as it is,
// not replaced by def.
int64_t ConfigTree::UInt(std::string_view path, int64_t def) const {
  auto r = Int(path);
  return r.err ? def : r.value;
}

Result<std::vector<ConfigTree>> ConfigTree::List(std::string_view path) const {
  auto node = lookup(root_, path);
  if (node.err) return node.err;
  if (node.value->kind != Node::Kind::List) {
    return fmt::Errorf(kErrNotList, KindName(node.value->kind), path);
  }
  std::vector<ConfigTree> out;
  out.reserve(node.value->list.size());
  // Each item becomes a tree rooted at that item, sharing its node. The item's own value is then
  // read with the empty path.
  for (const auto& item : node.value->list) out.emplace_back(item);
  return out;
}

Result<std::map<std::string, ConfigTree>> ConfigTree::Map(std::string_view path) const {
  auto node = lookup(root_, path);
  if (node.err) return node.err;
  if (node.value->kind != Node::Kind::Map) {
    return fmt::Errorf(kErrNotMap, KindName(node.value->kind), path);
  }
  std::map<std::string, ConfigTree> out;
  for (const auto& [key, value] : node.value->map) out.emplace(key, ConfigTree(value));
  return out;
}

// The acquire load pairs with the exchange in SetConfig, so a reader that sees a new pointer also
// sees the finished tree behind it. A caller making several related reads should keep the pointer,
// since two calls may return different trees.
const ConfigTree* Config() { return g_config.load(std::memory_order_acquire); }

namespace internal {

// Publishes the tree, or nullptr to leave the process without one. The tree must stay allocated
// from then on, because readers may hold its pointer for any length of time.
void SetConfig(const ConfigTree* tree) {
  std::lock_guard lock(g_config_mu);
  const ConfigTree* old = g_config.exchange(tree, std::memory_order_acq_rel);
  if (old) g_retired->push_back(old);
}

}  // namespace internal

}  // namespace tunvex::config
