/*
 * Turns the text of number and duration tokens into values, a double or a count of nanoseconds.
 * Both parsers check the spelling by hand, character by character, and test for overflow before or
 * right after each step of arithmetic. On failure they return nullopt and set `problem`; on
 * success they leave `problem` as it was, so the caller must test the result and not the string.
 * Neither accepts a sign or spaces.
 */
#include "pkg/exprcheck/literals.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <limits>

#include "pkg/base/fmt.h"

namespace tunvex::exprcheck {
namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// strtod in the "C" locale whatever the process locale is.
double strtodC(const std::string& s) {
  // Created on the first call and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would read "1.5" as 1. The end pointer is not asked for, so the caller
  // must have checked the whole text first.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text, std::string& problem) {
  // The lower-case copy lets "INF", "0X1F" and "1E3" share one path; messages still quote the text
  // as written.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "inf") return std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  if (lower.size() >= 2 && lower[0] == '0' && lower[1] == 'x') {
    // Only whole hexadecimal numbers that fit a signed 64-bit integer.
    std::string_view digits = std::string_view(lower).substr(2);
    if (digits.empty() || !allOf(digits, isHex)) {
      problem = fmt::Sprintf("invalid number %q", std::string(text));
      return std::nullopt;
    }
    uint64_t v = 0;
    for (char c : digits) {
      uint64_t d = static_cast<uint64_t>(isDec(c) ? c - '0' : c - 'a' + 10);
      // Tests v * 16 + d against 2^63-1 without computing it, so v cannot wrap. 0x7fffffffffffffff
      // just passes; 0x8000000000000000 fails at its last digit.
      if (v > (static_cast<uint64_t>(kMaxInt64) - d) / 16) {
        problem = fmt::Sprintf("number %q is out of range", std::string(text));
        return std::nullopt;
      }
      v = v * 16 + d;
    }
    return static_cast<double>(v);
  }

  // digits [. digits] [e [+-] digits], at least one mantissa digit and, with
  // an exponent mark, at least one exponent digit.
  size_t i = 0, mantissa = 0;
  while (i < lower.size() && isDec(lower[i])) i++, mantissa++;
  if (i < lower.size() && lower[i] == '.') {
    i++;
    while (i < lower.size() && isDec(lower[i])) i++, mantissa++;
  }
  bool ok = mantissa > 0;
  if (ok && i < lower.size() && lower[i] == 'e') {
    i++;
    if (i < lower.size() && (lower[i] == '+' || lower[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < lower.size() && isDec(lower[i])) i++, exp_digits++;
    ok = exp_digits > 0;
  }
  // The scan must end exactly at the end of the text: "1.5x" stops at the x. "5." and ".5" pass,
  // "." has no mantissa digit.
  if (!ok || i != lower.size()) {
    problem = fmt::Sprintf("invalid number %q", std::string(text));
    return std::nullopt;
  }
  double v = strtodC(lower);
  // "inf" was handled above, so infinity here can only mean overflow, as for "1e400".
  if (std::isinf(v)) {  // an underflow to 0 is no error
    problem = fmt::Sprintf("number %q is out of range", std::string(text));
    return std::nullopt;
  }
  return v;
}

std::optional<int64_t> ParseDuration(std::string_view text, std::string& problem) {
  struct Unit {
    std::string_view name;
    int64_t millis;
  };
  static constexpr std::array<Unit, 7> kUnits = {{{"y", 365LL * 24 * 3600 * 1000},
                                                  {"w", 7LL * 24 * 3600 * 1000},
                                                  {"d", 24LL * 3600 * 1000},
                                                  {"h", 3600LL * 1000},
                                                  {"m", 60LL * 1000},
                                                  {"s", 1000},
                                                  {"ms", 1}}};
  auto invalid = [&] {
    problem = fmt::Sprintf("not a valid duration string: %q", std::string(text));
    return std::nullopt;
  };
  if (text.empty()) return invalid();

  uint64_t total = 0;
  size_t next_unit = 0;  // units must come in the order of kUnits, once each
  size_t i = 0;
  while (i < text.size()) {
    size_t digits_start = i;
    while (i < text.size() && isDec(text[i])) i++;
    if (i == digits_start) return invalid();
    std::string_view digits = text.substr(digits_start, i - digits_start);
    size_t unit_start = i;
    while (i < text.size() && !isDec(text[i])) i++;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    // The search starts after the last unit used, which enforces both order and uniqueness: in
    // "30m1h", m sets next_unit to 5, past h at 3, so h is not found.
    size_t u = next_unit;
    while (u < kUnits.size() && kUnits[u].name != unit) u++;
    if (u == kUnits.size()) return invalid();
    next_unit = u + 1;

    // The count saturates like a 64-bit parse; the limit keeps count * unit
    // within 2^63-1 ns.
    int64_t count = 0;
    for (char c : digits) {
      if (count > (kMaxInt64 - (c - '0')) / 10) {
        count = kMaxInt64;
        break;
      }
      count = count * 10 + (c - '0');
    }
    // For years the limit is 292, so "293y" is refused. A saturated count exceeds the limit of
    // every unit.
    if (count > kMaxInt64 / kUnits[u].millis / 1000000) {
      problem = "duration out of range";
      return std::nullopt;
    }
    total += static_cast<uint64_t>(count) * 1000000u * static_cast<uint64_t>(kUnits[u].millis);
    // Both addends are at most 2^63-1, so the unsigned sum cannot wrap before this test. "292y52w"
    // passes the limit for each unit but fails here.
    if (total > static_cast<uint64_t>(kMaxInt64)) {
      problem = "duration out of range";
      return std::nullopt;
    }
  }
  return static_cast<int64_t>(total);
}

}  // namespace tunvex::exprcheck
