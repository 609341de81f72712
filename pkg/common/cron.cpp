/*
 * Checks a cron schedule by walking its text and reporting the first thing wrong, without building
 * a schedule from it. ParseCronSchedule trims the text and sends it down one of two paths: a
 * leading "@" goes to the descriptors, and everything else is split into fields. Each field is cut
 * at its commas, each item into range and step, and each range into values checked against that
 * position's Bounds. The pieces are views into the caller's text, and an empty Error means success
 * at each level.
 */
#include "pkg/common/cron.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/fmt.h"

namespace tunvex::common {

namespace {

struct Bounds {
  const char* what;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names of min, min+1, ...; null when none
  // The arrays have twelve slots, but the days fill only seven. This count keeps the search off
  // the empty ones, which would otherwise match an empty value.
  int names_count;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The index is the position in the schedule, seconds first, so the order here is part of the
// format. A schedule of five fields stops after the month and never reaches the last entry.
constexpr Bounds kFields[] = {
    {"second", 0, 59, nullptr, 0},       {"minute", 0, 59, nullptr, 0},      {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0}, {"month", 1, 12, &kMonthNames, 12}, {"day of week", 0, 6, &kDayNames, 7},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Only a is lower-cased, so b must already be in lower case, as the name tables are.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal number of at most 9 digits, without sign.
std::optional<int> parseNumber(std::string_view s) {
  // Nine digits reach at most 999999999, so the sum below cannot overflow an int.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A value of the field: a number or, where the field has them, a name.
Error parseValue(std::string_view s, const Bounds& b, int& out) {
  if (b.names != nullptr) {
    for (int i = 0; i < b.names_count; ++i) {
      if (equalsFold(s, (*b.names)[i])) {
        // A name counts from the field's minimum: "feb" is entry 1 of the months and gives 1 + 1 =
        // 2, while "mon" is entry 1 of the days and gives 0 + 1 = 1.
        out = b.min + i;
        return {};
      }
    }
  }
  auto n = parseNumber(s);
  if (!n) return NewError(fmt::Sprintf("invalid %s value %q", b.what, s));
  if (*n < b.min || *n > b.max) {
    return NewError(fmt::Sprintf("%s value %d out of range %d-%d", b.what, *n, b.min, b.max));
  }
  out = *n;
  return {};
}

// One item of a field's list: "*", "?", "a", "a-b", each with an optional "/step".
Error parseItem(std::string_view item, const Bounds& b) {
  std::string_view range = item;
  std::optional<std::string_view> step;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    step = item.substr(slash + 1);
  }
  // This refuses "/5" as well as the empty items left by ",1" and "1,".
  if (range.empty()) return NewError(fmt::Sprintf("empty %s range in %q", b.what, item));
  if (range != "*" && range != "?") {
    auto dash = range.find('-');
    int lo = 0;
    int hi = 0;
    // Without a dash the position is npos and substr takes the whole range as one value. With
    // several, only the first splits: "1-2-3" gives "1" and "2-3", and the second is refused as a
    // number.
    if (Error err = parseValue(range.substr(0, dash), b, lo)) return err;
    if (dash != std::string_view::npos) {
      if (Error err = parseValue(range.substr(dash + 1), b, hi)) return err;
      if (lo > hi) return NewError(fmt::Sprintf("%s range %q runs backwards", b.what, range));
    }
  }
  if (step) {
    auto n = parseNumber(*step);
    if (!n || *n == 0) return NewError(fmt::Sprintf("invalid %s step in %q", b.what, item));
  }
  return {};
}

Error parseField(std::string_view field, const Bounds& b) {
  size_t start = 0;
  while (true) {
    size_t comma = field.find(',', start);
    std::string_view item =
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (Error err = parseItem(item, b)) return err;
    if (comma == std::string_view::npos) return {};
    // After a trailing comma, start equals the field's size. The next round then reads an empty
    // item and parseItem refuses it, so the list cannot end early unnoticed.
    start = comma + 1;
  }
}

// A duration: an optional sign, then "0" or one or more numbers (with an
// optional fraction) each followed by a unit.
Error parseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto bad = [&] { return NewError(fmt::Sprintf("invalid duration %q", orig)); };
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Zero is the one number allowed without a unit; "5" alone fails further down.
  if (s == "0") return {};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      digits = true;
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        digits = true;
        ++i;
      }
    }
    // Catches a unit with no number, as in "h", and a lone ".". "1." and ".5" pass, since one
    // digit on either side is enough.
    if (!digits) return bad();
    s.remove_prefix(i);
    static constexpr struct {
      std::string_view unit;
      long double nanos;
    } kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
                  {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},      {"h", 3600e9}};
    size_t len = 0;
    long double nanos = 0;
    for (const auto& u : kUnits) {
      // The longest unit wins. "100ms" also starts with "m", and taking that would leave an "s"
      // without a number.
      if (s.starts_with(u.unit) && u.unit.size() > len) {
        len = u.unit.size();
        nanos = u.nanos;
      }
    }
    if (len == 0) return bad();
    s.remove_prefix(len);
    // For "1h30m" the rounds add 3600e9 and then 30 * 60e9, 5400e9 nanoseconds in all. The sum
    // serves only the range check below, which is that of a signed 64-bit count.
    total += value * nanos;
    if (total > 9223372036854775807.0L) return bad();
  }
  return {};
}

Error parseDescriptor(std::string_view text) {
  static constexpr std::string_view kFixed[] = {"@yearly", "@annually", "@monthly", "@weekly",
                                                "@daily",  "@midnight", "@hourly"};
  for (auto d : kFixed) {
    if (text == d) return {};
  }
  // The blank belongs to the prefix, so "@every5s" is an unknown descriptor. So is a bare
  // "@every", as trailing blanks were trimmed before.
  constexpr std::string_view kEvery = "@every ";
  if (text.starts_with(kEvery)) {
    std::string_view rest = text.substr(kEvery.size());
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    return parseDuration(rest);
  }
  return NewError(fmt::Sprintf("unrecognized descriptor %q", text));
}

}  // namespace

Error ParseCronSchedule(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return NewError("empty cron schedule");
  if (text.front() == '@') return parseDescriptor(text);
  auto fields = splitFields(text);
  if (fields.size() < 5 || fields.size() > 6) {
    return NewError(fmt::Sprintf("expected 5 to 6 fields, found %d: %q", fields.size(), text));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (Error err = parseField(fields[i], kFields[i])) return err;
  }
  return {};
}

}  // namespace tunvex::common
