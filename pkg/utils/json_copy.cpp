/*
 * Converts loosely typed JSON values into typed C++ targets. The CopyTo functions switch on the
 * JSON type; integer, bool and text targets see a number through JsonNumberText, so a number
 * follows the same integer rules as the text that spells it. CopyToInt, a template in the header,
 * hands its work to toInteger, which returns a sign and a magnitude. Mismatches become a
 * CopyTypeError built by typeError, while NaN and infinite numbers give a separate "unsupported
 * value" error. The functions keep no state between calls, and scalar targets are written after
 * the conversion has succeeded.
 */
#include "pkg/utils/json_copy.h"

#include <cfloat>
#include <charconv>
#include <cmath>

#include "pkg/base/fmt.h"

namespace tunvex::utils {
namespace {

using nlohmann::json;

constexpr auto kTypeError = "json: cannot unmarshal %s into value of type %s";
constexpr auto kFieldTypeError = "json: cannot unmarshal %s into field %s of type %s";
constexpr auto kUnsupportedValue = "json: unsupported value: %s";
constexpr auto kBadBase64 = "illegal base64 data at input byte %d";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 character at s[i], or 0 when the byte there
// does not start one.
size_t utf8Length(std::string_view s, size_t i) {
  // b does no bounds check. b(0) needs i < s.size(), which the caller ensures; later bytes may be
  // read once the length test below has passed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len = 0;
  // lo and hi bound the second byte alone; later bytes use the plain range 0x80..0xBF. For example
  // E0 80 80 is refused because 0x80 is below the raised lo of 0xA0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could start only overlong forms. They end in the final
  // else, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // A character cut off by the end of s counts as invalid. This test must come before b(1), which
  // would otherwise read past the end.
  if (i + len > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return len;
}

// s with every byte that is not part of a valid UTF-8 character replaced
// by U+FFFD, as a JSON encoder writes such text.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out.append(kReplacement);
      // Advance one byte, not the length the lead byte promised, so that what follows is examined
      // again. A text ending in E2 82 therefore gives two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A float in the usual text form with an optional sign (also "inf" and
// "nan"); the whole text must be read and the value must be in range.
bool parseFloatText(std::string_view s, double& out) {
  // The sign is taken off here because std::from_chars refuses a leading '+'. It does accept '-',
  // so the second sign test is what stops "+-1".
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value out of range ("1e400") sets ec, and trailing characters ("4x") leave ptr short of the
  // end. Both fail before out is written.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  out = neg ? -v : v;
  return true;
}

// Names the kind of v for an error text. A number also shows its JSON text, but a string's content
// is left out. NaN and infinities have no JSON text and give plain "number".
std::string valueName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      auto text = JsonNumberText(v);
      return text.ok() ? "number " + text.value : "number";
    }
    case json::value_t::null:
      return "null";
    default:
      return "binary";
  }
}

// The integer that text gives, or a failure (false).
bool integerFromText(std::string_view s, bool is_signed, int bits, bool& neg, uint64_t& magnitude) {
  if (s.empty()) {
    neg = false;
    magnitude = 0;
    return true;
  }
  // The point selects the float reading. "1.5e3" gives 1500, but "1e3" has no point, goes to the
  // digit loop and fails at 'e'.
  if (s.find('.') != std::string_view::npos) {
    double d = 0;
    if (!parseFloatText(s, d)) return false;
    d = std::nearbyint(d);  // the default rounding mode: nearest, ties to even
    // The limit is a power of two and so exact as a double, which INT64_MAX is not.
    // "9223372036854775807.0" reads as 2^63 and fails d < limit. Rounding comes first, so -128.4
    // still fits 8 bits.
    double limit = std::ldexp(1.0, is_signed ? bits - 1 : bits);
    if (!(d < limit)) return false;  // also NaN
    // For an unsigned target "-0.4" has been rounded to -0.0, which is not below 0, so it passes
    // as 0.
    if (is_signed ? !(d >= -limit) : d < 0) return false;
    neg = d < 0;
    magnitude = neg ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
    return true;
  }
  neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 still fits
    // and reaches UINT64_MAX, while 6 lowers the quotient by one and fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // An unsigned target refuses a minus sign on this path even before a zero, so "-0" fails.
  if (neg && !is_signed) return false;
  // A negative magnitude may be one larger: for 8 bits the maximum is 127, or 128 after a minus.
  // 64 unsigned bits need their own case because shifting a 64-bit value by 64 is undefined.
  uint64_t max =
      is_signed ? (uint64_t{1} << (bits - 1)) - (neg ? 0 : 1) : (bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1);
  if (v > max) return false;
  magnitude = v;
  return true;
}

// The 6-bit value of a base64 symbol, or -1 outside the alphabet. '=' also gives -1, so the
// decoder deals with padding before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped. On failure,
// bad_at is the offset in s of the first byte that cannot be read.
bool decodeBase64(std::string_view s, std::vector<uint8_t>& out, size_t& bad_at) {
  // Decoded bytes gather here and move to out at the end, so a failure leaves the caller's list as
  // it was.
  std::vector<uint8_t> bytes;
  bytes.reserve(s.size() / 4 * 3);
  int quad[4];
  size_t n = 0;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (pad > 0 || c == '=') {
      // Padding closes the last group: 2 or 3 symbols, then '=' up to 4.
      if (c != '=' || n < 2) {
        bad_at = i;
        return false;
      }
      ++pad;
      ++n;
      // n also counts '=' and is not reset after a padded group, so one more '=' makes it 5 and
      // fails.
      if (n > 4 || (n == 4 && pad > 2)) {
        bad_at = i;
        return false;
      }
      continue;
    }
    int v = base64Value(c);
    if (v < 0) {
      bad_at = i;
      return false;
    }
    quad[n++] = v;
    if (n == 4) {
      // Four 6-bit values make three bytes. "aGVs" is 26, 6, 21, 44 and gives 104, 101, 108, which
      // is "hel".
      bytes.push_back(static_cast<uint8_t>(quad[0] << 2 | quad[1] >> 4));
      bytes.push_back(static_cast<uint8_t>((quad[1] & 0xF) << 4 | quad[2] >> 2));
      bytes.push_back(static_cast<uint8_t>((quad[2] & 0x3) << 6 | quad[3]));
      n = 0;
    }
  }
  if (pad > 0) {
    // Padding that stops short, as in "aG=", is reported at the end of the text, since no single
    // byte is wrong.
    if (n != 4) {
      bad_at = s.size();
      return false;
    }
    // The padded group is still in quad: two symbols hold one byte, three hold two. "aGk=" has pad
    // 1 and gives 104, 105, which is "hi".
    bytes.push_back(static_cast<uint8_t>(quad[0] << 2 | quad[1] >> 4));
    if (pad == 1) bytes.push_back(static_cast<uint8_t>((quad[1] & 0xF) << 4 | quad[2] >> 2));
  } else if (n != 0) {
    bad_at = s.size();
    return false;
  }
  out = std::move(bytes);
  return true;
}

// Folds A to Z alone, whatever the locale; other bytes must be identical.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string CopyTypeError::Text() const {
  if (field_.empty()) return fmt::Sprintf(kTypeError, value_, type_);
  return fmt::Sprintf(kFieldTypeError, value_, field_, type_);
}

Error CopyTypeError::WithField(std::string field) const {
  return Error(std::make_shared<CopyTypeError>(value_, type_, std::move(field)));
}

namespace copy_internal {

// The field stays empty here, as this level knows only the value and the target type. A caller can
// add it through WithField.
Error typeError(const json& v, const std::string& type) {
  return Error(std::make_shared<CopyTypeError>(valueName(v), type));
}

// Sign and magnitude travel separately so that one function covers both INT64_MIN and UINT64_MAX.
// Read neg and magnitude only when set is true, because a failed text may already have changed
// neg.
Error toInteger(const json& v, bool is_signed, int bits, const std::string& type, bool& set, bool& neg,
                uint64_t& magnitude) {
  set = false;
  switch (v.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      neg = false;
      magnitude = v.get<bool>() ? 1 : 0;
      set = true;
      return {};
    case json::value_t::string:
      if (!integerFromText(v.get_ref<const std::string&>(), is_signed, bits, neg, magnitude)) {
        return typeError(v, type);
      }
      set = true;
      return {};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // Going through the text gives numbers the rules of strings: 3.0 becomes "3" and then 3, 2.5
      // becomes "2.5" and then 2.
      auto text = JsonNumberText(v);
      if (text.err) return text.err;
      if (!integerFromText(text.value, is_signed, bits, neg, magnitude)) return typeError(v, type);
      set = true;
      return {};
    }
    default:
      return typeError(v, type);
  }
}

}  // namespace copy_internal

Result<std::string> JsonNumberText(const json& number) {
  // Unsigned must be tested first: is_number_integer is also true for unsigned values, and
  // UINT64_MAX does not fit int64_t.
  if (number.is_number_unsigned()) return std::to_string(number.get<uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<int64_t>());
  double d = number.get<double>();
  if (std::isnan(d)) return fmt::Errorf(kUnsupportedValue, "NaN");
  if (std::isinf(d)) return fmt::Errorf(kUnsupportedValue, d > 0 ? "+Inf" : "-Inf");
  double abs = std::fabs(d);
  // These bounds also keep the fixed form within buf: below 1e21 there are at most 21 digits
  // before the point. Zero is excluded so that it is written "0".
  bool scientific = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, d, scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // "1e-07" -> "1e-7": one exponent digit where one is enough.
  size_t n = text.size();
  // std::to_chars writes at least two exponent digits. In "1e-07" the test finds 'e', '-', '0' and
  // erases the zero; "1e-10" has a '1' there and stays.
  if (scientific && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

Error CheckEncodable(const json& v) {
  if (v.is_number_float()) {
    auto text = JsonNumberText(v);
    return text.err;
  }
  if (v.is_array() || v.is_object()) {
    // Iterating an object visits its values, so nesting is searched depth first and the first
    // failure ends the search.
    for (const json& item : v) {
      if (Error err = CheckEncodable(item)) return err;
    }
  }
  return {};
}

Error CopyToBool(const json& v, bool& out) {
  switch (v.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      out = v.get<bool>();
      return {};
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The text is compared as it stands: "0.0" gives true, although the number 0.0 is written
      // "0" and gives false.
      out = !(s.empty() || s == "0");
      return {};
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      auto text = JsonNumberText(v);
      if (text.err) return text.err;
      out = text.value != "0";
      return {};
    }
    default:
      return copy_internal::typeError(v, "bool");
  }
}

Error CopyToDouble(const json& v, double& out) {
  switch (v.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      out = v.get<bool>() ? 1 : 0;
      return {};
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      double d = 0;
      // An empty text skips the parser and stores 0. The text "inf" is accepted here, while an
      // infinite JSON number is refused below.
      if (!s.empty() && !parseFloatText(s, d)) return copy_internal::typeError(v, "float64");
      out = d;
      return {};
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      if (Error err = CheckEncodable(v)) return err;
      out = v.get<double>();
      return {};
    }
    default:
      return copy_internal::typeError(v, "float64");
  }
}

Error CopyToFloat(const json& v, float& out) {
  // Starting from the current value lets null pass through: CopyToDouble leaves d alone and the
  // same float is stored again.
  double d = out;
  if (Error err = CopyToDouble(v, d)) {
    // CopyToDouble names its own target type, so a type error is rebuilt with "float32"; other
    // errors pass on unchanged.
    if (auto* te = err.As<CopyTypeError>()) return Error(std::make_shared<CopyTypeError>(te->value(), "float32"));
    return err;
  }
  // Beyond FLT_MAX by half a unit or more rounds to infinity; less rounds
  // to FLT_MAX (as "3.4028235e+38", the float's shortest text, must).
  if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp+127) return copy_internal::typeError(v, "float32");
  out = static_cast<float>(d);
  return {};
}

Error CopyToString(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      out = v.get<bool>() ? "1" : "0";
      return {};
    case json::value_t::string:
      out = sanitizeUtf8(v.get_ref<const std::string&>());
      return {};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      auto text = JsonNumberText(v);
      if (text.err) return text.err;
      out = std::move(text.value);
      return {};
    }
    default:
      return copy_internal::typeError(v, "string");
  }
}

Error CopyToAny(const json& v, json& out, AnyNumbers numbers) {
  switch (v.type()) {
    case json::value_t::null:
      out = nullptr;
      return {};
    case json::value_t::boolean:
      out = v.get<bool>();
      return {};
    case json::value_t::string:
      out = sanitizeUtf8(v.get_ref<const std::string&>());
      return {};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // Under AnyNumbers::Float an integer falls through and becomes a double, which can lose
      // digits: 9007199254740993 turns into 9007199254740992.
      if (numbers == AnyNumbers::KeepIntegers) {
        out = v;
        return {};
      }
      [[fallthrough]];
    case json::value_t::number_float: {
      if (Error err = CheckEncodable(v)) return err;
      out = v.get<double>();
      return {};
    }
    case json::value_t::array: {
      json items = json::array();
      Error first;
      for (const json& item : v) {
        // A failed scalar element stays null and keeps its position. The list is stored even when
        // an error is returned.
        json converted;
        Error err = CopyToAny(item, converted, numbers);
        if (err && !first) first = err;
        items.push_back(std::move(converted));
      }
      out = std::move(items);
      return first;
    }
    case json::value_t::object: {
      json fields = json::object();
      Error first;
      for (auto it = v.begin(); it != v.end(); ++it) {
        json converted;
        Error err = CopyToAny(it.value(), converted, numbers);
        if (err && !first) first = err;
        // Cleaning can make two keys equal, such as "a\xfe" and "a\xff"; the one visited later
        // then replaces the earlier.
        fields[sanitizeUtf8(it.key())] = std::move(converted);
      }
      out = std::move(fields);
      return first;
    }
    default:
      return copy_internal::typeError(v, "any");
  }
}

Error CopyToBytes(const json& v, std::vector<uint8_t>& out) {
  if (v.is_string()) {
    size_t bad_at = 0;
    if (!decodeBase64(v.get_ref<const std::string&>(), out, bad_at)) {
      return fmt::Errorf(kBadBase64, static_cast<int64_t>(bad_at));
    }
    return {};
  }
  // Null, arrays and mismatches follow the list rules, so 256 in an array is an error but still
  // leaves a 0 in its place.
  return CopyToList(v, out, [](const json& item, uint8_t& b) { return CopyToInt(item, b); });
}

int MatchFieldName(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  // A second pass, so that an exact match later in the list wins over an earlier one that differs
  // in case.
  for (size_t i = 0; i < names.size(); ++i) {
    if (asciiEqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tunvex::utils
