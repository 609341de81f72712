#include "pkg/service/alert/alertmanager/labels/matcher.h"

#include <re2/re2.h>

#include <algorithm>

#include "pkg/base/fmt.h"
#include "pkg/exprcheck/matcher_regex.h"

namespace tunvex::alertmanager::labels {
namespace {

constexpr std::string_view kMatcherPattern = R"(^\s*([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(=~|=|!=|!~)\s*((?s).*?)\s*$)";

const re2::RE2& matcherRe() {
  static const re2::RE2* re = [] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    // Byte-wise, so a value that is not valid UTF-8 still splits into its
    // parts and is refused by the UTF-8 check with its own message.
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(kMatcherPattern, opts);
  }();
  return *re;
}

const std::map<std::string_view, MatchType>& typeMap() {
  static const std::map<std::string_view, MatchType> m = {
      {"=", MatchType::MatchEqual},
      {"!=", MatchType::MatchNotEqual},
      {"=~", MatchType::MatchRegexp},
      {"!~", MatchType::MatchNotRegexp},
  };
  return m;
}

// The length of the white space (Unicode's White_Space: ASCII space, tab,
// line feed, vertical tab, form feed, carriage return, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) that
// starts s, or 0.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

// s without the white space (spaceAt) on either side.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (size_t n = 3; n >= 1; --n) {  // a space of n bytes at the end
      if (s.size() >= n && spaceAt(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::string String(MatchType t) {
  switch (t) {
    case MatchType::MatchEqual:
      return "=";
    case MatchType::MatchNotEqual:
      return "!=";
    case MatchType::MatchRegexp:
      return "=~";
    case MatchType::MatchNotRegexp:
      return "!~";
  }
  throw Fault("unknown match type");
}

Result<Matcher> NewMatcher(MatchType t, std::string name, std::string value) {
  Matcher m;
  m.Type = t;
  m.Name = std::move(name);
  m.Value = std::move(value);
  if (t == MatchType::MatchRegexp || t == MatchType::MatchNotRegexp) {
    // The peer's syntax is stricter than RE2's in places (\C, capture
    // names, newer scripts) and has its own limits: checked first.
    if (std::string problem = exprcheck::CheckAnchoredRegex(m.Value); !problem.empty()) return NewError(problem);
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_dot_nl(false);
    auto re = std::make_shared<re2::RE2>("^(?:" + m.Value + ")$", opts);
    if (!re->ok()) return NewError("error parsing regexp: " + re->error());
    m.re_ = std::move(re);
  }
  return m;
}

std::string Matcher::String() const {
  std::string escaped;
  escaped.reserve(Value.size());
  for (char c : Value) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else if (c == '"')
      escaped += "\\\"";
    else
      escaped.push_back(c);
  }
  return fmt::Sprintf("%s%s\"%s\"", Name, labels::String(Type), escaped);
}

bool Matcher::Matches(std::string_view v) const {
  switch (Type) {
    case MatchType::MatchEqual:
      return v == Value;
    case MatchType::MatchNotEqual:
      return v != Value;
    case MatchType::MatchRegexp:
      return re2::RE2::FullMatch(v, *re_);
    case MatchType::MatchNotRegexp:
      return !re2::RE2::FullMatch(v, *re_);
  }
  throw Fault("labels.Matcher.Matches: invalid match type");
}

nlohmann::json Matcher::MarshalJSON() const {
  bool isRegex = Type == MatchType::MatchRegexp || Type == MatchType::MatchNotRegexp;
  bool isEqual = Type == MatchType::MatchEqual || Type == MatchType::MatchRegexp;
  nlohmann::ordered_json j;
  return nlohmann::json{{"name", Name}, {"value", Value}, {"isRegex", isRegex}, {"isEqual", isEqual}};
}

Result<Matcher> Matcher::UnmarshalJSON(const nlohmann::json& j) {
  if (!j.is_object()) return NewError("json: cannot unmarshal matcher: not an object");
  auto text = [&](const char* key) -> Result<std::string> {
    if (!j.contains(key) || j[key].is_null()) return std::string();
    if (!j[key].is_string()) return fmt::Errorf("json: cannot unmarshal %s: not a string", key);
    return j[key].get<std::string>();
  };
  auto flag = [&](const char* key, bool def) -> Result<bool> {
    if (!j.contains(key) || j[key].is_null()) return def;
    if (!j[key].is_boolean()) return fmt::Errorf("json: cannot unmarshal %s: not a boolean", key);
    return j[key].get<bool>();
  };
  Result<std::string> name = text("name");
  if (!name.ok()) return name.err;
  Result<std::string> value = text("value");
  if (!value.ok()) return value.err;
  Result<bool> isRegex = flag("isRegex", false);
  if (!isRegex.ok()) return isRegex.err;
  Result<bool> isEqual = flag("isEqual", true);
  if (!isEqual.ok()) return isEqual.err;
  MatchType t;
  if (isEqual.value) {
    t = isRegex.value ? MatchType::MatchRegexp : MatchType::MatchEqual;
  } else {
    t = isRegex.value ? MatchType::MatchNotRegexp : MatchType::MatchNotEqual;
  }
  return NewMatcher(t, name.value, value.value);
}

Result<Matcher> ParseMatcher(std::string_view text) {
  std::string name, op, raw;
  if (!re2::RE2::FullMatch(text, matcherRe(), &name, &op, &raw)) {
    return fmt::Errorf("bad matcher format: %s", text);
  }
  std::string_view rawValue = raw;
  bool expectTrailingQuote = false;
  if (!rawValue.empty() && rawValue.front() == '"') {
    rawValue.remove_prefix(1);
    expectTrailingQuote = true;
  }
  if (!fmt::ValidUtf8(rawValue)) return fmt::Errorf("matcher value not valid UTF-8: %s", rawValue);

  std::string value;
  value.reserve(rawValue.size());
  bool escaped = false;
  bool closed = false;
  for (size_t i = 0; i < rawValue.size(); ++i) {
    char c = rawValue[i];
    if (escaped) {
      escaped = false;
      if (c == 'n') {
        value.push_back('\n');
      } else if (c == '"' || c == '\\') {
        value.push_back(c);
      } else {
        value.push_back('\\');
        value.push_back(c);
      }
      continue;
    }
    if (c == '\\') {
      if (i == rawValue.size() - 1) {
        value.push_back('\\');  // a trailing backslash stays
        break;
      }
      escaped = true;
      continue;
    }
    if (c == '"') {
      if (!expectTrailingQuote || i != rawValue.size() - 1) {
        return fmt::Errorf("matcher value contains unescaped double quote: %s", rawValue);
      }
      closed = true;
      break;
    }
    value.push_back(c);
  }
  if (expectTrailingQuote && !closed) {
    return fmt::Errorf("matcher value contains unescaped double quote: %s", rawValue);
  }
  return NewMatcher(typeMap().at(op), std::move(name), std::move(value));
}

Result<std::vector<Matcher>> ParseMatchers(std::string_view s) {
  if (!s.empty() && s.front() == '{') s.remove_prefix(1);
  if (!s.empty() && s.back() == '}') s.remove_suffix(1);
  std::vector<std::string> tokens;
  std::string current;
  bool insideQuotes = false;
  bool escaped = false;
  for (char c : s) {
    if (c == ',') {
      if (!insideQuotes) {
        tokens.push_back(std::move(current));
        current.clear();
        continue;
      }
    } else if (c == '"') {
      if (!escaped) insideQuotes = !insideQuotes;
      escaped = false;
    } else if (c == '\\') {
      escaped = !escaped;
    } else {
      escaped = false;
    }
    current.push_back(c);
  }
  if (std::string_view last = trimSpace(current); !last.empty()) tokens.emplace_back(last);
  std::vector<Matcher> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) {
    Result<Matcher> m = ParseMatcher(t);
    if (!m.ok()) return m.err;
    out.push_back(std::move(m.value));
  }
  return out;
}

bool Less(const Matcher& a, const Matcher& b) {
  if (a.Name != b.Name) return a.Name < b.Name;
  if (a.Value != b.Value) return a.Value < b.Value;
  return static_cast<int>(a.Type) < static_cast<int>(b.Type);
}

void Sort(Matchers& ms) { std::stable_sort(ms.begin(), ms.end(), Less); }

std::string String(const Matchers& ms) {
  std::string out = "{";
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += ms[i].String();
  }
  out.push_back('}');
  return out;
}

bool Matches(const Matchers& ms, const std::map<std::string, std::string>& labelSet) {
  for (const Matcher& m : ms) {
    auto it = labelSet.find(m.Name);
    if (!m.Matches(it == labelSet.end() ? std::string_view() : std::string_view(it->second))) return false;
  }
  return true;
}

}  // namespace tunvex::alertmanager::labels
