/*
 * Converts between C++ values and the texts exchanged with PostgreSQL or written as JSON. Parsers
 * read a NULL cell as the type's zero value and otherwise demand that the whole text is valid.
 * Times pass through a pair of calendar conversions that are inverses of each other and share one
 * permitted range. JSON values are checked for content that cannot be stored before their text is
 * handed to a parameter.
 */
#include "pkg/db/column.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "pkg/base/fmt.h"

namespace tunvex::db::internal {
namespace {

// Quotes the cell text, so that an empty or blank cell can be recognised in the message.
Error cellError(const Cell& c, std::string_view type) {
  return fmt::Errorf("cannot read %q into %s", std::string(c.data), std::string(type));
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts January and February at the end of the previous
  // year and the leap day last.
  y -= m <= 2;
  // Splits off blocks of 400 years, each 146097 days long. Subtracting 399 makes the division
  // round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The term with 153 gives the days before a month counted from March: 0 for March and 337 for
  // February.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4 and day 135080 within it: 4 * 146097 + 135080 = 719468, so the result is
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly width digits at i. On failure neither i nor out has changed.
bool readInt(std::string_view s, size_t& i, size_t width, int& out) {
  if (i + width > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < width; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += width;
  return true;
}

// The range of Time's texts: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z.
constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Reads "YYYY-MM-DD?HH:MM:SS[.f...][Z|+HH[:MM[:SS]]|-...][ BC]" where ? is
// ' ' or 'T'; a missing offset means UTC. Digits below the microsecond are
// dropped. False for any other text and for a point outside the years
// 0001 to 9999 in UTC.
bool parseTime(std::string_view s, Time& out) {
  // The server writes a local year of more than four digits in full, and
  // a year before 1 with " BC" (year 1 BC is year 0).
  bool bc = s.size() > 3 && s.substr(s.size() - 3) == " BC";
  // Removed first, because the text must be used up exactly at the end of the function.
  if (bc) s.remove_suffix(3);
  size_t i = 0;
  int64_t y = 0;
  int mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  while (i < s.size() && i < 6 && s[i] >= '0' && s[i] <= '9') y = y * 10 + (s[i++] - '0');
  // Each index is compared with the size before the character is read. A year needs at least four
  // digits.
  if (i < 4 || i >= s.size() || s[i++] != '-' || !readInt(s, i, 2, mo) || i >= s.size() || s[i++] != '-' ||
      !readInt(s, i, 2, d)) {
    return false;
  }
  // A BC date can still be in range once the offset is applied: 0001-12-31 23:00:00-02 BC is
  // 0001-01-01 01:00:00 in UTC.
  if (bc) y = 1 - y;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  // A date alone is accepted and means midnight UTC.
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    if (!readInt(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !readInt(s, i, 2, mi) || i >= s.size() ||
        s[i++] != ':' || !readInt(s, i, 2, sec)) {
      return false;
    }
    // Hour 24 and second 60 are let through and carry over in the sum below, so 24:00:00 becomes
    // midnight of the next day.
    if (h > 24 || mi > 59 || sec > 60) return false;
  }
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 6) {
        micros = micros * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Scales a short fraction up to microseconds: ".25" gives 25 after two digits and 250000 after
    // the padding.
    for (; digits < 6; ++digits) micros *= 10;
  }
  int64_t offset = 0;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i++] == '-' ? -1 : 1;
      int oh = 0, om = 0, os = 0;
      if (!readInt(s, i, 2, oh)) return false;
      if (i < s.size() && s[i] == ':') ++i;
      if (i < s.size() && !readInt(s, i, 2, om)) return false;
      if (i < s.size() && s[i] == ':') ++i;
      if (i < s.size() && !readInt(s, i, 2, os)) return false;
      // The offset is local time minus UTC and is therefore subtracted below: 12:00:00+02 becomes
      // 10:00:00 UTC.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (i != s.size()) return false;
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // Checked after the offset is applied, because the limits hold for the UTC time and not for the
  // year as written.
  if (secs < kMinSeconds || secs > kMaxSeconds) return false;
  out = Time(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
  return true;
}

struct Civil {
  int64_t y;
  unsigned m, d, h, mi, s;
  int64_t micros;
};

// Splits a time into UTC calendar fields, undoing daysFromCivil.
Civil toCivil(Time t) {
  int64_t us = t.time_since_epoch().count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates towards zero, so times before 1970 need a borrow. One microsecond before
  // the epoch gives secs 0 and frac -1, corrected to -1 and 999999, which is 23:59:59.999999 on
  // the day before.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same borrow for days: second -1 becomes day -1 with 86399 seconds.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. For the last day of an era, 146096, this gives
  // 145999 / 365 = 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, and the year below goes
  // up by one for them.
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.d = doy - (153 * mp + 2) / 5 + 1;
  c.m = mp < 10 ? mp + 3 : mp - 9;
  c.y = static_cast<int64_t>(yoe) + era * 400 + (c.m <= 2);
  c.h = static_cast<unsigned>(rem / 3600);
  c.mi = static_cast<unsigned>(rem % 3600 / 60);
  c.s = static_cast<unsigned>(rem % 60);
  c.micros = frac;
  return c;
}

}  // namespace

std::string IntSqlType(bool is_signed, int bits) {
  // PostgreSQL integers are signed, so an unsigned type needs one bit more: 16 unsigned bits need
  // integer and 32 need bigint.
  int b = is_signed ? bits : bits + 1;
  if (b <= 16) return "smallint";
  if (b <= 32) return "integer";
  return "bigint";
}

Error OutOfRange(std::string_view text, std::string_view type) {
  return fmt::Errorf("value %q out of range for %s", std::string(text), std::string(type));
}

Error ParseIntCell(const Cell& c, int64_t& out) {
  if (c.null) {
    out = 0;
    return Error();
  }
  // The pointer check rejects trailing characters such as "12a". Empty text and numbers beyond 64
  // bits fail through the error code.
  auto r = std::from_chars(c.data.data(), c.data.data() + c.data.size(), out);
  if (r.ec != std::errc() || r.ptr != c.data.data() + c.data.size()) return cellError(c, "int64");
  return Error();
}

Error ParseUintCell(const Cell& c, uint64_t& out) {
  if (c.null) {
    out = 0;
    return Error();
  }
  // For an unsigned target from_chars accepts no minus sign, so "-1" is an error and does not wrap
  // around.
  auto r = std::from_chars(c.data.data(), c.data.data() + c.data.size(), out);
  if (r.ec != std::errc() || r.ptr != c.data.data() + c.data.size()) return cellError(c, "uint64");
  return Error();
}

Error ParseFloatCell(const Cell& c, double& out) {
  if (c.null) {
    out = 0;
    return Error();
  }
  // from_chars also reads "NaN", "Infinity" and "-Infinity", the spellings PostgreSQL uses.
  auto r = std::from_chars(c.data.data(), c.data.data() + c.data.size(), out);
  if (r.ec != std::errc() || r.ptr != c.data.data() + c.data.size()) return cellError(c, "float64");
  return Error();
}

Error ParseFloatCell(const Cell& c, float& out) {
  if (c.null) {
    out = 0;
    return Error();
  }
  // Parsed straight into a float; going through double could round twice.
  auto r = std::from_chars(c.data.data(), c.data.data() + c.data.size(), out);
  if (r.ec != std::errc() || r.ptr != c.data.data() + c.data.size()) return cellError(c, "float32");
  return Error();
}

Error ParseBoolCell(const Cell& c, bool& out) {
  if (c.null) {
    out = false;
    return Error();
  }
  // PostgreSQL sends "t" and "f"; the longer words and the digits are accepted too.
  if (c.data == "t" || c.data == "true" || c.data == "1") {
    out = true;
  } else if (c.data == "f" || c.data == "false" || c.data == "0") {
    out = false;
  } else {
    return cellError(c, "bool");
  }
  return Error();
}

Error ParseTimeCell(const Cell& c, Time& out) {
  if (c.null) {
    // NULL becomes 1970-01-01 00:00:00 UTC and cannot be told from a cell that holds that time.
    out = Time();
    return Error();
  }
  if (!parseTime(c.data, out))
    return fmt::Errorf("cannot read %q into time.Time (years 0001 to 9999 in UTC)", std::string(c.data));
  return Error();
}

bool TimeInRange(Time t) {
  using std::chrono::seconds;
  // The upper bound is the following second, exclusive, so that 23:59:59.999999 on the last day
  // still counts.
  return t >= Time(seconds(kMinSeconds)) && t < Time(seconds(kMaxSeconds + 1));
}

std::string FormatTimeParam(Time t) {
  Civil c = toCivil(t);
  char buf[64];
  // The explicit +00 keeps the session's time zone from shifting a timestamptz value.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u.%06lld+00", static_cast<long long>(c.y), c.m, c.d,
                c.h, c.mi, c.s, static_cast<long long>(c.micros));
  return buf;
}

std::string FormatTimeJson(Time t) {
  Civil c = toCivil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.y), c.m, c.d, c.h,
                        c.mi, c.s);
  std::string out(buf, n);
  // Trailing zeros are cut, so 500000 microseconds print as ".5". The loop ends because a nonzero
  // count has a nonzero digit.
  if (c.micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(c.micros));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

// Accepts the same forms as a database cell, which include the output of FormatTimeJson.
bool ParseTimeJson(std::string_view text, Time& out) { return parseTime(text, out); }

namespace {
// PostgreSQL's spellings of the values that are no numbers.
const char* nonFiniteText(double v) {
  // NaN has to be tested first: it compares false with 0 and would come out as "-Infinity".
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Infinity" : "-Infinity";
}
}  // namespace

std::string FormatDouble(double v) {
  if (!std::isfinite(v)) return nonFiniteText(v);
  char buf[32];
  // Without a precision to_chars writes the shortest text that reads back as the same value, which
  // fits in 32 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr - buf);
}

std::string FormatFloat(float v) {
  if (!std::isfinite(v)) return nonFiniteText(v);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr - buf);
}

void FloatToJson(float v, Json& out) {
  // The double nearest to the float's shortest text, so the JSON text is
  // that text too.
  std::string text = FormatFloat(v);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  // For 0.1f this stores 0.1, while widening the float directly would store 0.10000000149011612.
  DoubleToJson(std::isfinite(v) ? d : static_cast<double>(v), out);
}

Result<std::string> DecodeByteaHex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The even length guarantees a second digit for each pair read below. A bare "\x" is valid and
  // gives an empty string.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) {
    return fmt::Errorf("bytea value is not in hex form: %q", std::string(s.substr(0, 32)));
  }
  std::string out;
  out.reserve(s.size() / 2 - 1);
  for (size_t i = 2; i < s.size(); i += 2) {
    int hi = nib(s[i]);
    int lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return fmt::Errorf("bytea value has a bad hex digit at %d", static_cast<int64_t>(i));
    // The digits "4a" give 4 << 4 | 10 = 74, the letter J.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

void DoubleToJson(double v, Json& out) {
  // Whole numbers print without a fraction ("3", not "3.0").
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    out = static_cast<int64_t>(v);
  } else {
    out = v;
  }
}

// Works in place and descends through arrays and object values; integers and strings are left
// alone.
void NormalizeFloats(Json& v) {
  if (v.is_number_float()) {
    DoubleToJson(v.get<double>(), v);
  } else if (v.is_structured()) {
    for (Json& e : v) NormalizeFloats(e);
  }
}

// Returns null when the value can be stored, or else the first reason found, searching nested
// values depth first.
const char* JsonRefusal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "holds NaN, which JSON has no number for";
      if (d == std::numeric_limits<double>::infinity()) return "holds +Inf, which JSON has no number for";
      if (d == -std::numeric_limits<double>::infinity()) return "holds -Inf, which JSON has no number for";
      return nullptr;
    }
    case Json::value_t::string:
      return fmt::ValidUtf8(v.get_ref<const std::string&>()) ? nullptr : kNotUtf8;
    case Json::value_t::object:
      for (const auto& [key, e] : v.items()) {
        // Keys are text as well and must be valid UTF-8 just like string values.
        if (!fmt::ValidUtf8(key)) return kNotUtf8;
        if (const char* why = JsonRefusal(e)) return why;
      }
      return nullptr;
    case Json::value_t::array:
      for (const Json& e : v) {
        if (const char* why = JsonRefusal(e)) return why;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

namespace {

// Stops at the first integer literal that the parser could only make a
// float of (no fraction, no exponent: it did not fit in 64 bits).
class WideIntegerFinder final : public nlohmann::json_sax<Json> {
 public:
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& text) override {
    // 18446744073709551615 still arrives as an unsigned number, while 18446744073709551616 arrives
    // here with neither a point nor an exponent. Returning false then stops the parser.
    found = text.find_first_of(".eE") == string_t::npos;
    return !found;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Malformed text ends the scan, and found keeps the value it had so far.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

bool HoldsWideInteger(std::string_view text) {
  WideIntegerFinder finder;
  // The return value is not used, because it is false both for a wide integer and for malformed
  // text; found tells them apart.
  Json::sax_parse(text, &finder);
  return finder.found;
}

void WriteJsonText(const Json& v, Param& out) {
  std::string text = DumpJson(v);
  // A refused value is never set as text; the parameter gets the text and the reason instead.
  if (const char* why = JsonRefusal(v)) return out.Refuse(text, why);
  out.SetText(text);
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i avoids the unsigned wrap-around that size() - 2 would have for inputs shorter than
  // two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t stop bytes from 0x80 up from being sign-extended where char is signed.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One byte left makes two characters and two pad signs: "M" becomes "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left make three characters and one pad sign: "Ma" becomes "TWE=".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tunvex::db::internal
