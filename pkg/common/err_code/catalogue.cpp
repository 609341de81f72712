/*
 * Holds the language, plural and template steps behind a message catalogue. A language text is
 * parsed into a tag with normalized letter case, and tags are then compared to pick the closest
 * entry of a list. A count is turned into decimal text, split into its whole and fraction digits,
 * and these decide the plural form for a language. RenderTemplate fills a message's placeholders
 * from a map of values. The functions keep no state between calls, and bad input comes back as an
 * error or an empty optional.
 */
#include "pkg/common/err_code/catalogue.h"

#include <cctype>

namespace tunvex::err_code::internal {
namespace {

// An empty text gives false, which the callers rely on to refuse missing digits. The loop variable
// is unsigned because the character tests are undefined for negative values, which bytes above 127
// can be as plain char.
bool allOf(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return !s.empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits a decimal text into operands; nullopt when it is not one.
std::optional<PluralOperands> decimalOperands(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view s) { return allOf(s, [](int c) { return std::isdigit(c); }); };
  // A dot needs digits on both sides, so "1." and ".5" are refused, and so is a text with an
  // exponent.
  if (!digits(whole) || (dot != std::string_view::npos && !digits(frac))) return std::nullopt;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // The sign and leading zeros are gone but the fraction keeps its zeros: "-007.50" gives "7" and
  // "50". The digits stay text, so a long number cannot overflow.
  return PluralOperands{std::string(whole), std::string(frac)};
}

}  // namespace

std::string LanguageTag::String() const {
  std::string out = language;
  for (const std::string* part : {&script, &region, &rest}) {
    if (part->empty()) continue;
    out.push_back('-');
    out.append(*part);
  }
  return out;
}

Result<LanguageTag> ParseLanguageTag(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs one step past the end so that the last part is stored too. An empty text thus
  // gives one empty part, which is refused below.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  auto bad = [&] { return fmt::Errorf("language: tag is not well-formed: %q", text); };
  for (std::string_view p : parts) {
    if (p.empty() || p.size() > 8 || !allOf(p, [](int c) { return std::isalnum(c); })) return bad();
  }
  if (parts[0].size() < 2 || parts[0].size() > 3 || !allOf(parts[0], [](int c) { return std::isalpha(c); })) {
    return bad();
  }
  LanguageTag tag;
  tag.language = lower(parts[0]);
  size_t k = 1;
  // The parts are told apart by length and kind, in a fixed order: four letters for a script, then
  // two letters or three digits for a region. "ZH_hans_cn" becomes "zh-Hans-CN". Whatever does not
  // fit its place goes to rest with all that follows it.
  if (k < parts.size() && parts[k].size() == 4 && allOf(parts[k], [](int c) { return std::isalpha(c); })) {
    tag.script = lower(parts[k]);
    tag.script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag.script[0])));
    ++k;
  }
  if (k < parts.size() && ((parts[k].size() == 2 && allOf(parts[k], [](int c) { return std::isalpha(c); })) ||
                           (parts[k].size() == 3 && allOf(parts[k], [](int c) { return std::isdigit(c); })))) {
    tag.region = upper(parts[k]);
    ++k;
  }
  for (; k < parts.size(); ++k) {
    if (!tag.rest.empty()) tag.rest.push_back('-');
    tag.rest.append(lower(parts[k]));
  }
  return tag;
}

// Returns an index into have, or -1 when no entry has the wanted language. For "zh-Hant-TW"
// against "zh", "zh-CN" and "zh-TW" the scores are 2, 1 and 3, so the index is 2.
int MatchLanguage(const LanguageTag& want, const std::vector<LanguageTag>& have) {
  int best = -1;
  int bestScore = 0;
  for (size_t i = 0; i < have.size(); ++i) {
    const LanguageTag& h = have[i];
    if (h.language != want.language) continue;
    int score = 1;
    if (h.String() == want.String()) {
      // Both tags are compared as rebuilt text, so letter case and "_" against "-" make no
      // difference for parsed tags.
      score = 4;
    } else if (!want.region.empty() && h.region == want.region && (h.script.empty() || h.script == want.script)) {
      score = 3;
    } else if (h.script.empty() && h.region.empty() && h.rest.empty()) {
      score = 2;
    }
    // Only a strictly higher score replaces the choice, so the earlier of two equal entries wins
    // and the order of have matters.
    if (score > bestScore) {
      best = static_cast<int>(i);
      bestScore = score;
    }
  }
  return best;
}

std::string_view PluralFormName(PluralForm form) {
  static constexpr std::string_view kNames[] = {"zero", "one", "two", "few", "many", "other"};
  // The enumerator's value is the index, so this list must keep the order of PluralForm.
  return kNames[static_cast<size_t>(form)];
}

std::optional<PluralForm> PluralFormByName(std::string_view name) {
  for (auto form :
       {PluralForm::Zero, PluralForm::One, PluralForm::Two, PluralForm::Few, PluralForm::Many, PluralForm::Other}) {
    if (PluralFormName(form) == name) return form;
  }
  return std::nullopt;
}

Result<PluralOperands> Operands(const fmt::Value& count) {
  fmt::Arg arg = count.arg();
  std::string text;
  // Other kinds, a bool for instance, are refused by their type's name instead of being printed
  // and read as a number.
  switch (arg.kind) {
    case fmt::Kind::Int:
    case fmt::Kind::Uint:
    case fmt::Kind::Float:
    case fmt::Kind::String:
      text = fmt::Sprintf("%v", count);
      break;
    default:
      return fmt::Errorf("invalid plural count type %s", std::string(arg.type_name));
  }
  std::optional<PluralOperands> ops = decimalOperands(text);
  if (!ops) return fmt::Errorf("invalid plural count %q", text);
  return *ops;
}

PluralForm PluralFormOf(const LanguageTag& language, const PluralOperands& operands) {
  if (language.language == "en") {
    // The fraction counts even when it is zero: the text "1" is One, but "1.0" has the fraction
    // "0" and is Other.
    return operands.i == "1" && operands.f.empty() ? PluralForm::One : PluralForm::Other;
  }
  // Chinese, and every language without rules here, has one form only.
  return PluralForm::Other;
}

Result<std::string> RenderTemplate(std::string_view text, const std::optional<DataMap>& data) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fmt::Errorf("template: unclosed action in %q", text);
    std::string_view action = trimBlanks(text.substr(open + 2, close - open - 2));
    // The one action understood is a dot and a plain name, with blanks allowed around it, such as
    // "{{ .Name }}". Fields of fields, pipes and calls give an error, so a template using them
    // fails instead of showing its source.
    bool ok = action.size() >= 2 && action[0] == '.' && isIdentStart(action[1]);
    for (size_t i = 1; ok && i < action.size(); ++i) ok = isIdentChar(action[i]);
    if (!ok) return fmt::Errorf("template: unsupported action %q", action);
    std::string key(action.substr(1));
    const fmt::Value* value = nullptr;
    if (data) {
      auto it = data->find(key);
      if (it != data->end()) value = &it->second;
    }
    if (value != nullptr && value->has_value()) {
      fmt::AppendF(out, "%v", *value);
    } else {
      // A missing map, a missing key and an empty value all end here: the message is still
      // produced, with the gap visible in it.
      out.append("<no value>");
    }
    // The search goes on in the template after the closing braces, so braces inside an inserted
    // value are never expanded.
    pos = close + 2;
  }
  return out;
}

}  // namespace tunvex::err_code::internal
