#include "pkg/db/column.h"

#include <cstdio>
#include <ctime>

#include "pkg/base/fmt.h"

namespace tunvex::db::internal {
namespace {

Error cellError(const Cell& c, std::string_view type) {
  return fmt::Errorf("cannot read %q into %s", std::string(c.data), std::string(type));
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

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

// Reads "YYYY-MM-DD?HH:MM:SS[.f...][Z|+HH[:MM[:SS]]|-...]" where ? is ' ' or
// 'T'; a missing offset means UTC.
bool parseTime(std::string_view s, Time& out) {
  size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readInt(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !readInt(s, i, 2, mo) || i >= s.size() ||
      s[i++] != '-' || !readInt(s, i, 2, d)) {
    return false;
  }
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    if (!readInt(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !readInt(s, i, 2, mi) || i >= s.size() ||
        s[i++] != ':' || !readInt(s, i, 2, sec)) {
      return false;
    }
  }
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 9; ++digits) nanos *= 10;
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
      if (i < s.size()) readInt(s, i, 2, om);
      if (i < s.size() && s[i] == ':') ++i;
      if (i < s.size()) readInt(s, i, 2, os);
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (i != s.size()) return false;
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  out = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return true;
}

struct Civil {
  int64_t y;
  unsigned m, d, h, mi, s;
  int64_t nanos;
};

Civil toCivil(Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.d = doy - (153 * mp + 2) / 5 + 1;
  c.m = mp < 10 ? mp + 3 : mp - 9;
  c.y = static_cast<int64_t>(yoe) + era * 400 + (c.m <= 2);
  c.h = static_cast<unsigned>(rem / 3600);
  c.mi = static_cast<unsigned>(rem % 3600 / 60);
  c.s = static_cast<unsigned>(rem % 60);
  c.nanos = frac;
  return c;
}

}  // namespace

std::string IntSqlType(bool is_signed, int bits) {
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
  auto r = std::from_chars(c.data.data(), c.data.data() + c.data.size(), out);
  if (r.ec != std::errc() || r.ptr != c.data.data() + c.data.size()) return cellError(c, "int64");
  return Error();
}

Error ParseUintCell(const Cell& c, uint64_t& out) {
  if (c.null) {
    out = 0;
    return Error();
  }
  auto r = std::from_chars(c.data.data(), c.data.data() + c.data.size(), out);
  if (r.ec != std::errc() || r.ptr != c.data.data() + c.data.size()) return cellError(c, "uint64");
  return Error();
}

Error ParseFloatCell(const Cell& c, double& out) {
  if (c.null) {
    out = 0;
    return Error();
  }
  auto r = std::from_chars(c.data.data(), c.data.data() + c.data.size(), out);
  if (r.ec != std::errc() || r.ptr != c.data.data() + c.data.size()) return cellError(c, "float64");
  return Error();
}

Error ParseBoolCell(const Cell& c, bool& out) {
  if (c.null) {
    out = false;
    return Error();
  }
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
    out = Time();
    return Error();
  }
  if (!parseTime(c.data, out)) return cellError(c, "time.Time");
  return Error();
}

std::string FormatTimeParam(Time t) {
  Civil c = toCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u.%06lld+00", static_cast<long long>(c.y), c.m, c.d,
                c.h, c.mi, c.s, static_cast<long long>(c.nanos / 1000));
  return buf;
}

std::string FormatTimeJson(Time t) {
  Civil c = toCivil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.y), c.m, c.d, c.h,
                        c.mi, c.s);
  std::string out(buf, n);
  if (c.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

bool ParseTimeJson(std::string_view text, Time& out) { return parseTime(text, out); }

std::string FormatDouble(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr - buf);
}

void DoubleToJson(double v, Json& out) {
  // Whole numbers print without a fraction ("3", not "3.0").
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    out = static_cast<int64_t>(v);
  } else {
    out = v;
  }
}

void NormalizeFloats(Json& v) {
  if (v.is_number_float()) {
    DoubleToJson(v.get<double>(), v);
  } else if (v.is_structured()) {
    for (Json& e : v) NormalizeFloats(e);
  }
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tunvex::db::internal
