/*
 * Renders printf-like format strings with Go's verbs and flags into a std::string. VFormatTo
 * parses each directive and hands it with the next argument to FormatArg, which picks a formatter
 * by the argument's kind and the verb. The formatters build their text and mostly finish in Pad,
 * which applies the width. A malformed directive, a verb that does not fit or a wrong number of
 * arguments shows up as %!... text in the output rather than as an error. Output is appended, so
 * text already in the caller's string is kept.
 */
#include "pkg/base/fmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tunvex::fmt {
namespace {

// Index 16 holds the letter of the 0x prefix, so the choice of table sets the case of the digits
// and the prefix together.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), since widths are in
// characters: "é" has two bytes but counts as one, so width 5 adds four blanks.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A zero or negative n writes nothing, so callers may pass width minus length even when the text
// already overflows the field.
void WritePadding(std::string& out, int n, bool zero) {
  if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

// Appends b padded to the dir's width; zero padding goes on the left only.
void Pad(std::string& out, std::string_view b, const Directive& dir, bool zero) {
  if (dir.width <= 0) {
    out.append(b);
    return;
  }
  int width = dir.width - static_cast<int>(RuneCount(b));
  if (!dir.minus) {
    WritePadding(out, width, zero);
    out.append(b);
  } else {
    out.append(b);
    // Padding on the right is always blanks, since zeros after a number would change its value.
    WritePadding(out, width, false);
  }
}

// Minus wins over zero. VFormatTo already clears zero in that case, but FormatArg and PadString
// also accept a Directive that did not come from there.
bool ZeroPad(const Directive& dir) { return dir.zero && !dir.minus; }

// Decodes one UTF-8 character at s[i]; returns the code point (0xFFFD for a
// bad byte) and advances i by its length (1 for a bad byte).
char32_t DecodeRune(std::string_view s, size_t& i, bool& valid) {
  // The first byte is read unchecked, so callers must make sure that i < s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  valid = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    valid = false;
    ++i;
    return 0xFFFD;
  }
  // The text ends inside the character. The sum is checked before the loop so that s[i + k] stays
  // in range.
  if (i + len > s.size()) {
    valid = false;
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      valid = false;
      // Advancing by one byte, not by len, lets the byte that broke the sequence be decoded on its
      // own: in E2 41 42 only E2 is bad, and "AB" survives.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, values past the last code point and UTF-16 surrogates. C0 80, for
  // example, gives cp 0, which is below the two-byte min of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    valid = false;
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void AppendRune(std::string& out, char32_t r) {
  // Values UTF-8 cannot encode become U+FFFD first, so the branches below see only valid code
  // points. 0x20AC then takes the three-byte branch and gives E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decides by a short list of ranges: control characters, the soft hyphen, the byte order mark,
// line separators and direction marks, and U+FFF9 to U+FFFB are escaped. Every other code point
// counts as printable, assigned or not.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x202E) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  return true;
}

void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The quote and the backslash must be handled first: both are printable, so the test below would
  // write them bare and the quoted text could no longer be read back.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintable(r)) : IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out.append(buf);
}

// Tells whether s can stand unchanged between backquotes, where nothing can be escaped. A newline
// counts as a control character here, so text of several lines is refused; a tab is allowed.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    bool valid;
    char32_t r = DecodeRune(s, i, valid);
    if (!valid) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if ((r < ' ' && r != '\t') || r == 0x7F) return false;
  }
  return true;
}

void FmtString(std::string& out, std::string_view s, const Directive& dir) {
  // A negative prec means none was given. Precision counts characters and the cut falls between
  // them: "héllo" with %.2s gives "hé", which is three bytes.
  if (dir.prec >= 0) {
    size_t i = 0;
    int n = 0;
    while (i < s.size() && n < dir.prec) {
      bool valid;
      DecodeRune(s, i, valid);
      ++n;
    }
    s = s.substr(0, i);
  }
  Pad(out, s, dir, ZeroPad(dir));
}

// Writes two hex digits for each byte, and the precision limits the input bytes. "hi" gives 6869,
// with % x 68 69, with %#x 0x6869 and with %# x 0x68 0x69: the prefix is repeated only when blanks
// separate the bytes.
void FmtSbx(std::string& out, std::string_view s, const Directive& dir, std::string_view digits) {
  size_t length = s.size();
  if (dir.prec >= 0 && static_cast<size_t>(dir.prec) < length) length = static_cast<size_t>(dir.prec);
  std::string buf;
  for (size_t i = 0; i < length; ++i) {
    if (dir.space && i > 0) buf.push_back(' ');
    if (dir.sharp && (dir.space || i == 0)) {
      buf.push_back('0');
      buf.push_back(digits[16]);
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    buf.push_back(digits[c >> 4]);
    buf.push_back(digits[c & 0xF]);
  }
  Pad(out, buf, dir, ZeroPad(dir));
}

void FmtQ(std::string& out, std::string_view s, const Directive& dir) {
  // The cut comes before the quoting, so the precision counts characters of the input and not the
  // quotes or escapes added around them.
  if (dir.prec >= 0) {
    size_t i = 0;
    int n = 0;
    while (i < s.size() && n < dir.prec) {
      bool valid;
      DecodeRune(s, i, valid);
      ++n;
    }
    s = s.substr(0, i);
  }
  // Sharp asks for the backquoted form; text that cannot be written that way falls through to the
  // escaped one.
  if (dir.sharp && CanBackquote(s)) {
    std::string b = "`";
    b.append(s);
    b.push_back('`');
    Pad(out, b, dir, ZeroPad(dir));
    return;
  }
  Pad(out, Quote(s, dir.plus), dir, ZeroPad(dir));
}

// Fills buf from the end backwards, so the steps run in the reverse order of the text: digits,
// leading zeros, base prefix, sign. u is the magnitude and the sign comes separately, which lets
// the smallest int64 pass through without overflow.
void FmtInteger(std::string& out, uint64_t u, bool negative, int base, char verb, const Directive& dir,
                std::string_view digits) {
  char buf[200];
  int end = sizeof buf;
  int i = end;
  bool zero = ZeroPad(dir);
  int prec = 0;
  if (dir.prec >= 0) {
    // The cap leaves room in buf for a prefix and a sign. Without any precision the longest number
    // is 64 binary digits, which fits too.
    prec = std::min(dir.prec, 150);
    // Zero with an explicit precision of 0 has no digits at all; only the blanks of the width are
    // written.
    if (prec == 0 && u == 0) {
      WritePadding(out, dir.width, false);
      return;
    }
  } else if (zero && dir.width > 0) {
    // Zero padding becomes a precision, so that the zeros land between sign and digits: -5 with
    // %04d gets prec 3 and gives -005. A base prefix is not subtracted, so 255 with %#06x gives
    // 0x0000ff, eight characters.
    prec = std::min(dir.width, 150);
    if (negative || dir.plus || dir.space) --prec;
  }
  // The loop below makes no pass for 0, so its one digit is written here.
  if (u == 0) {
    buf[--i] = '0';
  }
  while (u > 0) {
    buf[--i] = digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  }
  while (i > 4 && prec > end - i) buf[--i] = '0';
  if (dir.sharp) {
    if (base == 2) {
      buf[--i] = 'b';
      buf[--i] = '0';
    } else if (base == 8) {
      // The octal prefix is itself a digit, so none is added when the precision already put a 0 in
      // front: 8 with %#.3o gives 010.
      if (buf[i] != '0') buf[--i] = '0';
    } else if (base == 16) {
      buf[--i] = digits[16];
      buf[--i] = '0';
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (dir.plus) {
    buf[--i] = '+';
  } else if (dir.space) {
    buf[--i] = ' ';
  }
  // Any zeros are already among the digits; filling with zeros here would put them before the
  // sign.
  Pad(out, std::string_view(buf + i, static_cast<size_t>(end - i)), dir, false);
}

void FmtUnicode(std::string& out, uint64_t u, const Directive& dir) {
  std::string b;
  char hex[32];
  // At least four hex digits, more if the precision asks for them, up to 20 so that the text fits
  // in hex. With sharp a printable character follows, as in U+0041 'A'.
  std::snprintf(hex, sizeof hex, "U+%0*llX", dir.prec > 4 ? std::min(dir.prec, 20) : 4,
                static_cast<unsigned long long>(u));
  b = hex;
  if (dir.sharp && u <= 0x10FFFF && IsPrintable(static_cast<char32_t>(u))) {
    b.append(" '");
    AppendRune(b, static_cast<char32_t>(u));
    b.push_back('\'');
  }
  Pad(out, b, dir, false);
}

void FmtC(std::string& out, uint64_t u, const Directive& dir) {
  std::string b;
  // The range is tested on all 64 bits before the cast, because narrowing could turn a large
  // number into another valid character: 0x100000041 would become 'A'.
  AppendRune(b, u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u));
  Pad(out, b, dir, false);
}

void FmtQc(std::string& out, uint64_t u, const Directive& dir) {
  char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
  std::string b = "'";
  AppendQuotedRune(b, r, '\'', dir.plus);
  b.push_back('\'');
  Pad(out, b, dir, false);
}

// Room for the longest float text: a sign, the 309 integer digits of the
// largest double, a point and 400 digits of precision (the cap).
constexpr size_t kFloatTextSize = 768;
// Tied to kFloatTextSize: raising this cap needs larger buffers as well.
constexpr int kMaxFloatPrec = 400;

// std::to_chars of a non-negative value: the shortest round-trip digits of
// the operand's own width (float32 or float64) without a precision, the
// exact digits of the value with one (the same as printf's).
char* FloatChars(char* first, char* last, double a, int bits, std::chars_format form) {
  // Narrowing back to float matters: 0.1f widened to double would print as 0.10000000149011612,
  // while its shortest text as a float is 0.1.
  return (bits == 32 ? std::to_chars(first, last, static_cast<float>(a), form) : std::to_chars(first, last, a, form))
      .ptr;
}
char* FloatChars(char* first, char* last, double a, std::chars_format form, int prec) {
  return std::to_chars(first, last, a, form, std::min(prec, kMaxFloatPrec)).ptr;
}

// Appends an exponent in Go's form: the letter, the sign, at least two digits.
char* PutExponent(char* p, char letter, int exp) {
  *p++ = letter;
  *p++ = exp < 0 ? '-' : '+';
  unsigned e = static_cast<unsigned>(exp < 0 ? -exp : exp);
  if (e < 10) *p++ = '0';
  return std::to_chars(p, p + 8, e).ptr;
}

// Copies the digits of a scientific text "d.ddde±x" in [s, end) to digits
// (without the point); sets their count and the decimal exponent.
void SplitScientific(const char* s, const char* end, char* digits, int& nd, int& exp) {
  nd = 0;
  const char* e = s;
  for (; e < end && *e != 'e'; ++e) {
    if (*e != '.') digits[nd++] = *e;
  }
  exp = 0;
  // from_chars does not accept a leading plus, so it is skipped; a minus is read as part of the
  // number. "1.25e+03" gives the digits 125, nd 3 and exp 3.
  if (e + 1 < end) std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
}

// The shortest round-trip digits of a float64 a > 0 with at most six
// digits after the point and below 2^51 / 10^6, found without the general
// conversion: the first k (0..6) for which D = round(a * 10^k) gives back a
// as D / 10^k (both exact, the division correctly rounded, so the text
// D*10^-k reads back as a). Below that bound a unit in the last place of a
// is under half of 10^-6, so at most one decimal with k digits after the
// point reads back as a, and the first k that has one gives the fewest
// digits: the same digits as std::to_chars. False when a is not such a
// value.
bool ShortDecimalDigits(double a, char* digits, int& nd, int& exp10) {
  constexpr double kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  constexpr double kLimit = 2251799813685248.0 / 1000000;  // 2^51 / 10^6
  if (!(a < kLimit)) return false;
  for (int k = 0; k <= 6; ++k) {
    const double d = std::nearbyint(a * kPow10[k]);
    // Keeps 0 out of the trimming loop below, which would never end on it. A tiny value such as
    // 1e-9 rounds to 0 for every k and is left to the general conversion.
    if (d == 0 || d / kPow10[k] != a) continue;
    uint64_t u = static_cast<uint64_t>(d);
    int trimmed = 0;
    while (u % 10 == 0) {
      u /= 10;
      ++trimmed;
    }
    char* end = std::to_chars(digits, digits + 24, u).ptr;
    nd = static_cast<int>(end - digits);
    // 0.25 matches at k = 2 with D = 25, so nd is 2 and exp10 is 2 + 0 - 1 - 2 = -1, as in 2.5e-1.
    // 1500 matches at k = 0 and is trimmed to 15, so exp10 is 2 + 2 - 1 - 0 = 3.
    exp10 = nd + trimmed - 1 - k;
    return true;
  }
  return false;
}

// Shortest or fixed-precision float text in Go's strconv forms, without
// padding: verb is one of e E f F g G b x X. Writes a sign ('+' or '-') and
// the number into buf (kFloatTextSize bytes; "NaN" has no sign) and returns
// the length. Precisions above 400 are taken as 400.
size_t FloatText(char* buf, double v, int bits, char verb, int prec, bool sharp) {
  char* const last = buf + kFloatTextSize;
  if (std::isinf(v)) return static_cast<size_t>(std::copy_n(v > 0 ? "+Inf" : "-Inf", 4, buf) - buf);
  if (std::isnan(v)) return static_cast<size_t>(std::copy_n("NaN", 3, buf) - buf);
  const double a = std::fabs(v);
  // The sign is written even for positive values, so that FmtFloat can drop it, blank it or put
  // zeros after it. signbit, unlike a comparison with 0, also sees the sign of -0.
  buf[0] = std::signbit(v) ? '-' : '+';
  char* const num = buf + 1;
  char* p = num;
  switch (verb) {
    case 'e':
    case 'E': {
      const char* point = nullptr;
      if (prec < 0) {
        p = FloatChars(num, last, a, bits, std::chars_format::scientific);
      } else {
        p = FloatChars(num, last, a, std::chars_format::scientific, prec);
        if (sharp && prec == 0) point = std::find(num, p, 'e');
      }
      char* e = std::find(num, p, 'e');
      if (point != nullptr) {  // %#.0e keeps the point: "1.e+00"
        std::memmove(e + 1, e, static_cast<size_t>(p - e));
        *e++ = '.';
        ++p;
      }
      *e = verb;
      break;
    }
    case 'f':
    case 'F': {
      if (prec < 0) {
        p = FloatChars(num, last, a, bits, std::chars_format::fixed);
      } else {
        p = FloatChars(num, last, a, std::chars_format::fixed, prec);
        if (sharp && prec == 0) *p++ = '.';
      }
      break;
    }
    case 'g':
    case 'G': {
      // Digits and exponent of the value rounded to prec significant digits
      // (shortest round-trip digits when prec < 0), trailing zeros removed.
      char s[kFloatTextSize];
      char digits[kFloatTextSize];
      int nd = 1;
      int exp10 = 0;
      if (a == 0) {
        digits[0] = '0';
      } else if (prec < 0 && !sharp && bits == 64 && ShortDecimalDigits(a, digits, nd, exp10)) {
        // Most values a program logs: 12.5, 0.25, 1500.
      } else {
        char* end = prec < 0 ? FloatChars(s, s + sizeof s, a, bits, std::chars_format::scientific)
                             : FloatChars(s, s + sizeof s, a, std::chars_format::scientific, prec == 0 ? 0 : prec - 1);
        SplitScientific(s, end, digits, nd, exp10);
        if (!sharp) {
          while (nd > 1 && digits[nd - 1] == '0') --nd;
        }
      }
      // dp is the number of digits before the decimal point: 12.5 has the digits 125 and dp 2.
      // When dp is negative it counts the zeros after the point: 0.0025 has the digits 25 and dp
      // -2.
      int dp = exp10 + 1;
      int eprec = prec;
      if (prec < 0) {
        eprec = 6;
      } else {
        if (prec == 0) eprec = 1;
        if (eprec > nd && nd >= dp) eprec = nd;
      }
      if (sharp) eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
      if (sharp && prec < 0) {
        // %#g keeps six significant digits.
        char* end = FloatChars(s, s + sizeof s, a, std::chars_format::scientific, 5);
        SplitScientific(s, end, digits, nd, exp10);
        dp = exp10 + 1;
      }
      const int exp = dp - 1;
      const size_t ndigits = static_cast<size_t>(nd);
      // Small and large exponents take the scientific form. Without a precision the upper bound is
      // 6: 123456 has exponent 5 and stays plain, 1234567 has exponent 6 and becomes 1.234567e+06.
      if (a != 0 && (exp < -4 || exp >= eprec)) {
        *p++ = digits[0];
        if (nd > 1 || sharp) *p++ = '.';
        p = std::copy_n(digits + 1, ndigits - 1, p);
        p = PutExponent(p, verb == 'g' ? 'e' : 'E', exp);
      } else if (dp <= 0) {
        *p++ = '0';
        *p++ = '.';
        p = std::fill_n(p, -dp, '0');
        p = std::copy_n(digits, ndigits, p);
      } else if (dp >= nd) {
        p = std::copy_n(digits, ndigits, p);
        // Puts back the zeros that were trimmed from the digits: 1500 has the digits 15 and dp 4,
        // so two are added.
        p = std::fill_n(p, dp - nd, '0');
        if (sharp) *p++ = '.';
      } else {
        p = std::copy_n(digits, static_cast<size_t>(dp), p);
        *p++ = '.';
        p = std::copy_n(digits + dp, ndigits - static_cast<size_t>(dp), p);
      }
      break;
    }
    case 'x':
    case 'X': {
      int n = prec < 0 ? std::snprintf(num, kFloatTextSize - 1, "%a", a)
                       : std::snprintf(num, kFloatTextSize - 1, "%.*a", std::min(prec, kMaxFloatPrec), a);
      p = num + n;
      // C writes p+1; Go writes at least two exponent digits (p+01).
      char* e = std::find(num, p, 'p');
      if (e != p && p - e == 3) {
        e[3] = e[2];
        e[2] = '0';
        ++p;
      }
      if (verb == 'X') {
        std::transform(num, p, num,
                       [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      }
      break;
    }
    case 'b': {
      int exp = 0;
      double m = std::frexp(a, &exp);
      // The mantissa is scaled to a whole number of this many bits, and the exponent is lowered to
      // match. For the float64 1.0, frexp gives 0.5 and exponent 1, so the text is
      // 4503599627370496p-52.
      int mbits = bits == 32 ? 24 : 53;
      uint64_t mant = static_cast<uint64_t>(std::ldexp(m, mbits));
      p = num + std::snprintf(num, kFloatTextSize - 1, "%llup%+d", static_cast<unsigned long long>(mant), exp - mbits);
      break;
    }
    default:
      *p++ = '?';
  }
  return static_cast<size_t>(p - buf);
}

void FmtFloat(std::string& out, double v, int bits, char verb, int prec, const Directive& dir) {
  // A precision in the directive replaces the caller's default, which is -1 for the shortest
  // digits or 6 for the e and f verbs.
  if (dir.prec >= 0) prec = dir.prec;
  char buf[kFloatTextSize];
  const size_t n = FloatText(buf, v, bits, verb, prec, dir.sharp);
  if (dir.space && buf[0] == '+' && !dir.plus) buf[0] = ' ';
  std::string_view num(buf, n);
  // NaN and the infinities are no numbers to fill with zeros: padded with
  // blanks whatever the flags ("NaN" carries no sign).
  if (std::isnan(v) || std::isinf(v)) {
    Pad(out, num, dir, false);
    return;
  }
  if (dir.plus || num[0] != '+') {
    // Zeros must go after the sign, which Pad cannot do: -1.5 with %07.1f becomes -0001.5. Without
    // zero padding, or when the number fills the width, Pad is enough.
    if (ZeroPad(dir) && dir.width > static_cast<int>(num.size())) {
      out.push_back(num[0]);
      WritePadding(out, dir.width - static_cast<int>(num.size()), true);
      out.append(num.substr(1));
      return;
    }
    Pad(out, num, dir, ZeroPad(dir));
    return;
  }
  Pad(out, num.substr(1), dir, ZeroPad(dir));
}

void BadVerb(std::string& out, const Arg& arg, char verb) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  if (arg.kind == Kind::Nil) {
    out.append("<nil>");
  } else {
    out.append(arg.type_name);
    out.push_back('=');
    // A fresh Directive keeps the flags, width and precision of the rejected one away from the
    // value shown.
    FormatArg(out, arg, Directive{});
  }
  out.push_back(')');
}

void FmtIntArg(std::string& out, uint64_t u, bool negative, bool is_signed, const Arg& arg, const Directive& dir) {
  switch (dir.verb) {
    case 'v':
    case 'd':
      FmtInteger(out, u, negative, 10, dir.verb, dir, kLowerHex);
      return;
    case 'b':
      FmtInteger(out, u, negative, 2, dir.verb, dir, kLowerHex);
      return;
    case 'o':
    case 'O':
      FmtInteger(out, u, negative, 8, dir.verb, dir, kLowerHex);
      return;
    case 'x':
      FmtInteger(out, u, negative, 16, dir.verb, dir, kLowerHex);
      return;
    case 'X':
      FmtInteger(out, u, negative, 16, dir.verb, dir, kUpperHex);
      return;
    case 'c':
      // A negative number is no code point, so U+FFFD is shown in its place.
      FmtC(out, negative ? 0xFFFD : u, dir);
      return;
    case 'q':
      FmtQc(out, negative ? 0xFFFD : u, dir);
      return;
    case 'U':
      // A negative number shows its two's-complement bits; u is its magnitude.
      FmtUnicode(out, negative ? 0 - u : u, dir);
      return;
    default:
      (void)is_signed;
      BadVerb(out, arg, dir.verb);
  }
}

}  // namespace

bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    bool valid;
    DecodeRune(text, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    bool valid;
    char32_t r = DecodeRune(s, i, valid);
    // The original byte is escaped as \xNN, because the U+FFFD that DecodeRune returns would hide
    // which byte was there.
    if (!valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out.append(buf);
      continue;
    }
    AppendQuotedRune(out, r, '"', ascii_only);
  }
  out.push_back('"');
  return out;
}

// Takes nanoseconds and fills buf from the end backwards, smallest unit first: 90500000000 puts
// down s, .5, 30, m and 1, which reads 1m30.5s. Zero units below the largest one are kept, so an
// hour is 1h0m0s.
std::string DurationString(int64_t d) {
  char buf[40];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negating the unsigned value is well defined even for the smallest int64, whose magnitude of
  // 2^63 has no int64 form.
  if (neg) u = -u;
  // Writes the last prec decimal digits of v without trailing zeros and returns what is left of v.
  // The point appears only when a digit was written: 1500000000 with prec 9 writes .5 and returns
  // 1, and 2000000000 writes nothing.
  auto fmt_frac = [&](uint64_t v, int prec) -> uint64_t {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  const uint64_t second = 1000000000ULL;
  // Below a second the unit is the largest that leaves a whole part of at least 1: 1500 gives
  // 1.5µs, not 0.0015ms.
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes of "µ", C2 B5, go in last byte first because buf is filled backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

void PadString(std::string& out, std::string_view text, const Directive& dir) { Pad(out, text, dir, ZeroPad(dir)); }

namespace internal {

void FormatStringError(const char* why) { throw Fault(std::string("bad format: ") + why); }

// Passes the text through FormatArg as a string argument, so that verbs, width and precision act
// on it just as on a plain string.
void FormatStringerText(std::string& out, const std::string& text, const Directive& dir) {
  Arg a;
  a.kind = Kind::String;
  a.type_name = "string";
  a.s = text;
  FormatArg(out, a, dir);
}

namespace {
int CompareArgs(const Arg& a, const Arg& b) {
  // Keys of different kinds are grouped by kind, in the order of the enum, since their values
  // cannot be compared with each other.
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case Kind::Bool: return a.b == b.b ? 0 : (a.b ? 1 : -1);
    case Kind::Int:
    case Kind::Duration: return a.i == b.i ? 0 : (a.i < b.i ? -1 : 1);
    case Kind::Uint: return a.u == b.u ? 0 : (a.u < b.u ? -1 : 1);
    case Kind::Float: return a.f == b.f ? 0 : (a.f < b.f ? -1 : 1);
    case Kind::String: return a.s.compare(b.s);
    // std::less orders unrelated pointers consistently, which the built-in < does not promise.
    case Kind::Pointer: return a.p == b.p ? 0 : (std::less<const void*>()(a.p, b.p) ? -1 : 1);
    // Nil, Error and Custom keys have no order of their own, so their rendered text decides.
    default: {
      std::string x, y;
      FormatArg(x, a, Directive{});
      FormatArg(y, b, Directive{});
      return x.compare(y);
    }
  }
}
}  // namespace

void FormatMapEntries(std::string& out, std::span<const std::pair<Arg, Arg>> entries, const Directive& dir) {
  // Sorting by key makes the output independent of the order in which the entries arrive, and
  // pointers are sorted to avoid copying them. The directive applies to each key and value
  // separately, so a width pads every one of them and not the map as a whole.
  std::vector<const std::pair<Arg, Arg>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return CompareArgs(a->first, b->first) < 0; });
  out.append("map[");
  bool first = true;
  for (const auto* e : sorted) {
    if (!first) out.push_back(' ');
    first = false;
    FormatArg(out, e->first, dir);
    out.push_back(':');
    FormatArg(out, e->second, dir);
  }
  out.push_back(']');
}

}  // namespace internal

void FormatArg(std::string& out, const Arg& arg, const Directive& dir) {
  switch (arg.kind) {
    case Kind::Nil:
      if (dir.verb == 'v') {
        Pad(out, "<nil>", dir, false);
      } else {
        BadVerb(out, arg, dir.verb);
      }
      return;
    case Kind::Bool:
      if (dir.verb == 't' || dir.verb == 'v') {
        Pad(out, arg.b ? "true" : "false", dir, false);
      } else {
        BadVerb(out, arg, dir.verb);
      }
      return;
    case Kind::Int: {
      bool neg = arg.i < 0;
      uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(arg.i) : static_cast<uint64_t>(arg.i);
      FmtIntArg(out, u, neg, true, arg, dir);
      return;
    }
    case Kind::Uint:
      FmtIntArg(out, arg.u, false, false, arg, dir);
      return;
    case Kind::Float:
      switch (dir.verb) {
        case 'v':
          FmtFloat(out, arg.f, arg.bits, 'g', -1, dir);
          return;
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
          FmtFloat(out, arg.f, arg.bits, dir.verb, -1, dir);
          return;
        case 'f':
        case 'e':
        case 'E':
        case 'F':
          FmtFloat(out, arg.f, arg.bits, dir.verb == 'F' ? 'f' : dir.verb, 6, dir);
          return;
        default:
          BadVerb(out, arg, dir.verb);
          return;
      }
    case Kind::String:
    case Kind::Error: {
      std::string text;
      std::string_view s = arg.s;
      if (arg.kind == Kind::Error) {
        // Text() returns a temporary, and s is only a view, so the string is held in a local that
        // lives until the formatting is done. An argument of this kind must have err set.
        text = arg.err->Text();
        s = text;
      }
      switch (dir.verb) {
        case 'v':
          if (dir.sharp) {
            // Only width and minus are passed on: with sharp also set, FmtQ would choose
            // backquotes where it can.
            FmtQ(out, s, Directive{.verb = 'q', .width = dir.width, .minus = dir.minus});
          } else {
            FmtString(out, s, dir);
          }
          return;
        case 's':
          FmtString(out, s, dir);
          return;
        case 'x':
          FmtSbx(out, s, dir, kLowerHex);
          return;
        case 'X':
          FmtSbx(out, s, dir, kUpperHex);
          return;
        case 'q':
          FmtQ(out, s, dir);
          return;
        default:
          BadVerb(out, arg, dir.verb);
          return;
      }
    }
    case Kind::Duration:
      switch (dir.verb) {
        case 'v':
        case 's':
          FmtString(out, DurationString(arg.i), dir);
          return;
        case 'q':
          FmtQ(out, DurationString(arg.i), dir);
          return;
        case 'x':
        case 'X':
          FmtSbx(out, DurationString(arg.i), dir, dir.verb == 'x' ? kLowerHex : kUpperHex);
          return;
        // Shows the plain nanosecond count, where %v would give text such as 1.5s.
        case 'd': {
          bool neg = arg.i < 0;
          uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(arg.i) : static_cast<uint64_t>(arg.i);
          FmtInteger(out, u, neg, 10, 'd', dir, kLowerHex);
          return;
        }
        default:
          BadVerb(out, arg, dir.verb);
          return;
      }
    case Kind::Pointer: {
      uint64_t u = reinterpret_cast<uintptr_t>(arg.p);
      switch (dir.verb) {
        case 'v':
        case 'p': {
          Directive s = dir;
          // Pointers carry the 0x prefix by default, so sharp works the other way round here: %p
          // gives 0x1f00 and %#p gives 1f00.
          s.sharp = !dir.sharp;
          FmtInteger(out, u, false, 16, 'v', s, kLowerHex);
          return;
        }
        case 'b':
          FmtInteger(out, u, false, 2, 'b', dir, kLowerHex);
          return;
        case 'o':
          FmtInteger(out, u, false, 8, 'o', dir, kLowerHex);
          return;
        case 'd':
          FmtInteger(out, u, false, 10, 'd', dir, kLowerHex);
          return;
        case 'x':
          FmtInteger(out, u, false, 16, 'x', dir, kLowerHex);
          return;
        case 'X':
          FmtInteger(out, u, false, 16, 'X', dir, kUpperHex);
          return;
        default:
          BadVerb(out, arg, dir.verb);
          return;
      }
    }
    case Kind::Custom:
      // The callback gets the directive as it is; nothing here pads its output or checks the verb.
      arg.custom(out, arg.p, dir);
      return;
  }
}

// Reads each directive in a fixed order: flags, width, precision, verb. Arguments are used from
// left to right, and argi moves on only when one has been printed, so %% and broken directives use
// none.
void VFormatTo(std::string& out, std::string_view f, std::span<const Arg> args) {
  size_t argi = 0;
  size_t i = 0;
  const size_t end = f.size();
  while (i < end) {
    size_t lasti = i;
    while (i < end && f[i] != '%') ++i;
    if (i > lasti) out.append(f.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    Directive dir;
    // A 0 is a flag only before the width begins: %05d sets zero and width 5, while the 0 in %10d
    // belongs to the width.
    for (; i < end; ++i) {
      char c = f[i];
      if (c == '#') dir.sharp = true;
      else if (c == '0') dir.zero = true;
      else if (c == '+') dir.plus = true;
      else if (c == '-') dir.minus = true;
      else if (c == ' ') dir.space = true;
      else break;
    }
    bool bad_width = false;
    // A star is not looked up among the arguments; it is skipped and reported below as BADWIDTH.
    if (i < end && f[i] == '*') {
      bad_width = true;
      ++i;
    } else {
      int w = 0;
      bool present = false;
      while (i < end && f[i] >= '0' && f[i] <= '9') {
        // The test keeps w from overflowing: it can reach 9999999 at most, and further digits are
        // read but dropped.
        if (w < 1000000) w = w * 10 + (f[i] - '0');
        present = true;
        ++i;
      }
      if (present) dir.width = w;
    }
    bool bad_prec = false;
    if (i + 1 <= end && i < end && f[i] == '.') {
      ++i;
      if (i < end && f[i] == '*') {
        bad_prec = true;
        ++i;
      } else {
        int p = 0;
        while (i < end && f[i] >= '0' && f[i] <= '9') {
          if (p < 1000000) p = p * 10 + (f[i] - '0');
          ++i;
        }
        // A point without digits means precision 0, so %.f equals %.0f.
        dir.prec = p;
      }
    }
    if (bad_width) out.append("%!(BADWIDTH)");
    if (bad_prec) out.append("%!(BADPREC)");
    if (i >= end) {
      // The format ended inside a directive: "100%" gives "100%!(NOVERB)".
      out.append("%!(NOVERB)");
      break;
    }
    size_t vstart = i;
    bool valid;
    // The verb is decoded as a whole character, so that one of several bytes is copied out below
    // in one piece.
    char32_t verb = DecodeRune(f, i, valid);
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (verb >= 0x80) {
      out.append("%!");
      out.append(f.substr(vstart, i - vstart));
      if (argi < args.size()) {
        out.push_back('(');
        out.append(args[argi].type_name);
        out.push_back('=');
        FormatArg(out, args[argi], Directive{});
        out.push_back(')');
        ++argi;
      } else {
        out.append("(MISSING)");
      }
      continue;
    }
    dir.verb = static_cast<char>(verb);
    // Missing arguments do not stop the loop: "%d %d" with just 1 gives "1 %!d(MISSING)".
    if (argi >= args.size()) {
      out.append("%!");
      out.push_back(dir.verb);
      out.append("(MISSING)");
      continue;
    }
    if (dir.minus) dir.zero = false;
    FormatArg(out, args[argi], dir);
    ++argi;
  }
  // Arguments that no directive used are all listed at the end, so a forgotten verb shows in the
  // output.
  if (argi < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out.append(", ");
      if (args[k].kind == Kind::Nil) {
        out.append("<nil>");
      } else {
        out.append(args[k].type_name);
        out.push_back('=');
        FormatArg(out, args[k], Directive{});
      }
    }
    out.push_back(')');
  }
}

std::string VFormat(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // 16 bytes for each argument is only a guess that saves reallocations; longer output grows the
  // string as usual.
  out.reserve(format.size() + 16 * args.size());
  VFormatTo(out, format, args);
  return out;
}

void VPrintTo(std::string& out, std::span<const Arg> args) {
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); ++k) {
    bool is_string = args[k].kind == Kind::String;
    // A blank separates two neighbours only when neither is a string: 1, 2, "a", 3 gives "1 2a3".
    if (k > 0 && !is_string && !prev_string) out.push_back(' ');
    FormatArg(out, args[k], Directive{});
    prev_string = is_string;
  }
}

}  // namespace tunvex::fmt
