/*
 * Exercises the message formatter by rendering operands and comparing the text with exact expected
 * strings. Two helper types cover the ways a class can become printable: a String() member and a
 * Formatter specialisation. Literal formats also pass the compile-time check, so a wrong verb
 * there stops the build, while mismatch texts are reached through Runtime(). The remaining tests
 * cover print-style spacing, error creation, quoting and durations.
 */
#include "pkg/base/fmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace tunvex::fmt {
namespace {

using namespace std::chrono_literals;

// Has no Formatter, so MakeArg takes its String() branch; the result is handled as text, which is
// why %q puts quotes around it.
struct Stringy {
  std::string String() const { return "str!"; }
};

struct Point {
  int x, y;
};

}  // namespace

// Must sit outside the unnamed namespace, because a specialisation belongs in a namespace
// enclosing the primary template, and ahead of the first Sprintf that takes a Point.
template <>
struct Formatter<Point> {
  // The compile-time check reads this list: a literal "%x" with a Point would not build.
  static constexpr std::string_view kVerbs = "vsd";
  static constexpr std::string_view kName = "test.Point";
  static void Format(std::string& out, const Point& p, const Directive& dir) {
    // Only the plus flag is looked at, not the verb, so %v and %d give the same text: Point{3, 4}
    // under %d becomes "{3 4}".
    if (dir.plus) {
      AppendF(out, "{x:%d y:%d}", p.x, p.y);
    } else {
      AppendF(out, "{%d %d}", p.x, p.y);
    }
  }
};

namespace {

struct Case {
  std::string got;
  std::string want;
};

// Literal formats: checked at compile time, rendered at run time.
TEST(Fmt, Verbs) {
  Error nil_err;
  Error err = NewError("boom");
  int x = 5;
  std::optional<int> none;
  std::vector<int> ints{1, 2, 3};
  std::vector<std::string> strs{"a", "b c"};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::map<int, std::vector<int>> nested{{2, {3}}, {1, {}}};
  // Widths and precisions of text count characters, not bytes: %.2s of "héllo" keeps "hé", which
  // is three bytes. Zero padding goes after the sign, within the width: -42 under %05d is "-0042".
  // The vector of Value passes the compile-time check because Formatter<Value> accepts %d for
  // whatever it holds, so the mismatch shows up per element at run time.
  const Case cases[] = {
      {Sprintf("%v|%d|%+d|% d|%5d|%-5d|%05d", 42, 42, 42, 42, 42, 42, -42), "42|42|+42| 42|   42|42   |-0042"},
      {Sprintf("%x|%X|%#x|%o|%#o|%O|%b|%#b", 255, 255, 255, 8, 8, 8, 5, 5), "ff|FF|0xff|10|010|0o10|101|0b101"},
      {Sprintf("%.3d|%8.3d|%.0d|%c|%q|%U|%#U", 7, 7, 0, 0x4E16, 'x', 0x1F600, 'A'),
       "007|     007||世|'x'|U+1F600|U+0041 'A'"},
      {Sprintf("%d|%v|%x", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), -1),
       "-9223372036854775808|18446744073709551615|-1"},
      // %U of a negative number shows its two's-complement bits
      {Sprintf("%U|%U|%#U", std::numeric_limits<int64_t>::min(), -1, int8_t{-65}),
       "U+8000000000000000|U+FFFFFFFFFFFFFFFF|U+FFFFFFFFFFFFFFBF"},
      {Sprintf("%s|%v|%q|%x|%X|% x|%10s|%-4s|%.2s|%05s", "héllo", "a", "a\"b\n", "hi", "hi", "hi", "right", "l", "héllo",
               "ab"),
       "héllo|a|\"a\\\"b\\n\"|6869|6869|68 69|     right|l   |hé|000ab"},
      {Sprintf("%q|%+q|%#q|%q", "日本", "日本", "back", "\x01\xff"),
       "\"日本\"|\"\\u65e5\\u672c\"|`back`|\"\\x01\\xff\""},
      {Sprintf("%t|%v|%5t", true, false, true), "true|false| true"},
      {Sprintf("%v|%v|%v|%v|%v|%v", 12.5, 1.0, 1e6, 123456.0, 1e21, 0.0001), "12.5|1|1e+06|123456|1e+21|0.0001"},
      {Sprintf("%v|%v|%v", 0.00001, 1234567.0, 3.0f), "1e-05|1.234567e+06|3"},
      {Sprintf("%f|%.2f|%8.3f|%-8.1f|%+.1f|%08.2f|%.0f", 3.14159, 3.14159, 3.14159, 2.5, 2.5, -3.5, 2.5),
       "3.141590|3.14|   3.142|2.5     |+2.5|-0003.50|2"},
      {Sprintf("%e|%.2e|%E|%g|%.3g|%.3g|%G", 123456.789, 123456.789, 0.5, 0.5, 1000.0, 100.0, 1e-7),
       "1.234568e+05|1.23e+05|5.000000E-01|0.5|1e+03|100|1E-07"},
      {Sprintf("%v|%v|%v|%5.1f|%+v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.5),
       "+Inf|-Inf|NaN| +Inf|+1.5"},
      {Sprintf("%v|%s|%q|%v", err, err, err, nil_err), "boom|boom|\"boom\"|<nil>"},
      {Sprintf("%v|%v|%v", nullptr, none, std::optional<int>(3)), "<nil>|<nil>|3"},
      {Sprintf("%v|%v|%v|%v|%v|%v", 90s, 200ms, 1500ms, 0s, 3h + 2min, 1500us),
       "1m30s|200ms|1.5s|0s|3h2m0s|1.5ms"},
      {Sprintf("%v|%d|%s|%v", 12ns, 2s, -2s, std::chrono::microseconds(3)), "12ns|2000000000|-2s|3µs"},
      {Sprintf("%v|%d|%q|%v", ints, ints, strs, std::vector<int>{}), "[1 2 3]|[1 2 3]|[\"a\" \"b c\"]|[]"},
      {Sprintf("%v|%v", m, nested), "map[a:1 b:2]|map[1:[] 2:[3]]"},
      {Sprintf("%v|%s|%q", Stringy{}, Stringy{}, Stringy{}), "str!|str!|\"str!\""},
      {Sprintf("%v|%+v|%d", Point{1, 2}, Point{1, 2}, Point{3, 4}), "{1 2}|{x:1 y:2}|{3 4}"},
      {Sprintf("%p", static_cast<const void*>(nullptr)), "%!p(<nil>)"},
      {Sprintf("100%%|%v%%", 5), "100%|5%"},
      {Sprintf("%v", std::string_view("sv")), "sv"},
      {Sprintf("%v|%v", Value(5), Value()), "5|<nil>"},
      {Sprintf("%d", std::vector<Value>{Value(1), Value("x")}), "[1 %!d(string=x)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // The address differs between runs, so only its prefix can be compared.
  EXPECT_EQ(Sprintf("%v", &x).substr(0, 2), "0x");
}

// Run-time formats: mismatches are rendered into the text.
TEST(Fmt, RuntimeMismatches) {
  // Type names come from the operand's C++ type: a plain 3 reports "int", int64_t{3} "int64". The
  // unsupported '*' consumes no operand, so the 3 is still there for the d.
  const Case cases[] = {
      {Sprintf(Runtime("%d"), std::string("x")), "%!d(string=x)"},
      {Sprintf(Runtime("%d %s")), "%!d(MISSING) %!s(MISSING)"},
      {Sprintf(Runtime("%d"), 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf(Runtime("%s|%d"), nullptr, Error()), "%!s(<nil>)|%!d(<nil>)"},
      {Sprintf(Runtime("%z"), 3), "%!z(int=3)"},
      {Sprintf(Runtime("%t"), 3), "%!t(int=3)"},
      {Sprintf(Runtime("%f"), int64_t{3}), "%!f(int64=3)"},
      {Sprintf(Runtime("abc%")), "abc%!(NOVERB)"},
      {Sprintf(Runtime("%*d"), 3), "%!(BADWIDTH)3"},
      {Sprintf(Runtime("%v"), std::string("plain")), "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Fmt, PrintStyleSpacing) {
  EXPECT_EQ(Sprint("a", 1, 2), "a1 2");
  // A blank needs two neighbours that are both not text; here only 2.5 and true qualify.
  EXPECT_EQ(Sprint(1, "b", "c", 2.5, true), "1bc2.5 true");
  EXPECT_EQ(Sprint(), "");
  // Errors, empty or set, do not count as text here, hence the blank.
  EXPECT_EQ(Sprint(Error(), NewError("e")), "<nil> e");
}

TEST(Fmt, ErrorfCarriesText) {
  Error e = Errorf("bad %d", 7);
  // Ends the test if the error is empty, before its text is read.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "bad 7");
}

TEST(Fmt, QuoteAndDuration) {
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(DurationString(-1), "-1ns");
  // Zero units after the first non-zero one are kept.
  EXPECT_EQ(DurationString(3600LL * 1000000000LL), "1h0m0s");
}

}  // namespace
}  // namespace tunvex::fmt
