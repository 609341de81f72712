/*
 * Checks label matchers through tables of rows: parsing, text form, sort order, anchored matching
 * and JSON. Two tables feed ParseMatchers: the first compares matchers in the order they were
 * written and pins exact error texts, the second sorts the list first and compares it with
 * recorded readings of another program. The remaining tests build matchers with NewMatcher or from
 * JSON and look at the results directly. The tests share no state, so they can run in any order.
 */
#include "pkg/service/alert/alertmanager/labels/matcher.h"

#include <gtest/gtest.h>

namespace tunvex::alertmanager::labels {
namespace {

// One row: input text, the matchers' texts it gives (joined by "|"), or the error.
struct ParseCase {
  std::string input;
  std::string want;  // joined matcher texts
  // Exact error text; when empty, the input must parse and want is compared instead.
  std::string err;
};

// Keeps the order of the list, so the parse table also shows that ParseMatchers does not sort: foo
// stays ahead of baz in its first row.
std::string joined(const Matchers& ms) {
  std::string out;
  for (size_t i = 0; i < ms.size(); ++i) out += (i ? "|" : "") + ms[i].String();
  return out;
}

TEST(ParseMatchers, Table) {
  // Quoted values are unescaped on reading and escaped again on printing. An unknown escape such
  // as \y keeps its backslash, so it prints as \\y. One trailing comma is accepted, but an empty
  // entry between two commas is an error whose text ends right after the colon.
  const ParseCase cases[] = {
      {R"({foo="bar",baz=~"qu+x"})", R"(foo="bar"|baz=~"qu+x")", ""},
      {R"(a="b,c")", R"(a="b,c")", ""},
      {"a = b", R"(a="b")", ""},
      {R"( a!~ "x\"y" , b!=c )", R"(a!~"x\"y"|b!="c")", ""},
      {R"(a="x\y")", R"(a="x\\y")", ""},
      {R"(a="line\nnext")", R"(a="line\nnext")", ""},
      {R"(a=x\)", R"(a="x\\")", ""},
      {"", "", ""},
      {"{}", "", ""},
      {"a=b,", R"(a="b")", ""},
      {"a=b,,c=d", "", "bad matcher format: "},
      {R"(a="x"y")", "", "matcher value contains unescaped double quote: x\"y\""},
      {R"(a="open)", "", "matcher value contains unescaped double quote: open"},
      {"1a=b", "", "bad matcher format: 1a=b"},
      {"a", "", "bad matcher format: a"},
      {"a=\xff", "", "matcher value not valid UTF-8: \xff"},
      {"a=~(", "", "error parsing regexp: missing ): ^(?:()$"},
  };
  for (const ParseCase& c : cases) {
    auto got = ParseMatchers(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.err.Text();
      EXPECT_EQ(joined(got.value), c.want) << c.input;
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.err.Text(), c.err) << c.input;
    }
  }
}

// Matcher lists and the peer's reading of each (its text form of the
// sorted list, as amtool config routes of Debian's prometheus-alertmanager
// 0.25 prints it; recorded by scripts/amtool_verdicts.py), nullptr where the
// peer refuses the list.
TEST(ParseMatchers, ThePeersReading) {
  // The Unicode rows pin where trimming happens: U+00A0 goes at the end of the whole text but
  // stays in front of a comma, and U+200B, U+FEFF and U+180E are kept as part of the value. Braces
  // need not pair up: x{1001} loses its last brace as if it closed the list, while {a=b} followed
  // by U+00A0 keeps that brace in the value. The \C row must be refused although RE2's own syntax
  // has it.
  const struct {
    const char* text;
    const char* peer;
  } cases[] = {
      {"{foo=\"bar\",baz=~\"qu+x\"}", "{baz=~\"qu+x\",foo=\"bar\"}"},
      {"a=\"b,c\"", "{a=\"b,c\"}"},
      {"a = b", "{a=\"b\"}"},
      {" a!~ \"x\\\"y\" , b!=c ", "{a!~\"x\\\"y\",b!=\"c\"}"},
      {"a=\"x\\y\"", "{a=\"x\\\\y\"}"},
      {"a=\"line\\nnext\"", "{a=\"line\\nnext\"}"},
      {"a=x\\", "{a=\"x\\\\\"}"},
      {"", "{}"},
      {"{}", "{}"},
      {"a=b,", "{a=\"b\"}"},
      {"a=b,,c=d", nullptr},
      {"a=\"x\"y\"", nullptr},
      {"a=\"open", nullptr},
      {"1a=b", nullptr},
      {"a", nullptr},
      {"a=~(", nullptr},
      {"a=b\u00A0", "{a=\"b\"}"},
      {"a=b\u0085", "{a=\"b\"}"},
      {"a=b\u2028", "{a=\"b\"}"},
      {"a=b\u3000", "{a=\"b\"}"},
      {"\u00A0", "{}"},
      {"a=b\u1680", "{a=\"b\"}"},
      {"a=b\u2000", "{a=\"b\"}"},
      {"a=b\u200A", "{a=\"b\"}"},
      {"a=b\u2029", "{a=\"b\"}"},
      {"a=b\u202F", "{a=\"b\"}"},
      {"a=b\u205F", "{a=\"b\"}"},
      {"a=b\u200B", "{a=\"b\u200B\"}"},
      {"a=b\uFEFF", "{a=\"b\uFEFF\"}"},
      {"a=b\u180E", "{a=\"b\u180E\"}"},
      {"\u00A0a=b", "{a=\"b\"}"},
      {"a=\"b\"\u00A0", "{a=\"b\"}"},
      {"a=b\u00A0,c=d", "{a=\"b\u00A0\",c=\"d\"}"},
      {"a=b,\u3000c=d\u3000", "{a=\"b\",c=\"d\"}"},
      {"a=b\013", "{a=\"b\"}"},
      {"{a=b}\u00A0", "{a=\"b}\"}"},
      {"\u00A0\u3000", "{}"},
      {"a=~\\C", nullptr},
      {"a=~x\\C+", nullptr},
      {"a=~(?P<\u00FC>x)", nullptr},
      {"a=~x{1001}", "{a=~\"x{1001\"}"},
      {"a=~\\pL", "{a=~\"\\\\pL\"}"},
      {"a=~[[:word:]]", "{a=~\"[[:word:]]\"}"},
      {"a=~(?i)x", "{a=~\"(?i)x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMatchers(c.text);
    ASSERT_EQ(got.ok(), c.peer != nullptr) << got.err.Text();
    // A row refused on both sides has no list to compare.
    if (!got.ok()) continue;
    // The recorded text is of a sorted list, so baz must move ahead of foo before the comparison.
    Sort(got.value);
    EXPECT_EQ(String(got.value), c.peer);
  }
}

// The fo+ rows against xfoo prove the anchoring: an unanchored search would find foo inside it and
// turn both results round.
TEST(Matcher, MatchesAnchoredPatterns) {
  struct {
    MatchType type;
    std::string value, label;
    bool want;
  } cases[] = {
      {MatchType::MatchEqual, "x", "x", true},          {MatchType::MatchEqual, "x", "xx", false},
      {MatchType::MatchNotEqual, "x", "y", true},       {MatchType::MatchNotEqual, "x", "x", false},
      {MatchType::MatchRegexp, "fo+", "fooo", true},    {MatchType::MatchRegexp, "fo+", "xfoo", false},
      {MatchType::MatchNotRegexp, "fo+", "xfoo", true}, {MatchType::MatchRegexp, "a|b", "b", true},
      {MatchType::MatchRegexp, "", "", true},
  };
  for (const auto& c : cases) {
    auto m = NewMatcher(c.type, "l", c.value);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value.Matches(c.label), c.want) << String(c.type) << c.value << " on " << c.label;
  }
  auto ms = ParseMatchers(R"(job="node",env!="")");
  ASSERT_TRUE(ms.ok());
  // A missing label counts as the empty string, so env!="" fails until env is set to something.
  EXPECT_FALSE(Matches(ms.value, {{"job", "node"}}));
  EXPECT_TRUE(Matches(ms.value, {{"job", "node"}, {"env", "prod"}}));
  // With no matchers nothing can fail, so an empty list matches even an empty label set.
  EXPECT_TRUE(Matches(Matchers{}, {}));
}

TEST(Matcher, SortOrderAndText) {
  Matchers ms = {NewMatcher(MatchType::MatchRegexp, "a", "x").value, NewMatcher(MatchType::MatchEqual, "a", "x").value,
                 NewMatcher(MatchType::MatchEqual, "a", "a").value};
  // Value decides before type: "a" comes first, then the two "x" matchers with MatchEqual (0)
  // ahead of MatchRegexp (2).
  Sort(ms);
  EXPECT_EQ(String(ms), R"({a="a",a="x",a=~"x"})");
  EXPECT_THROW(String(static_cast<MatchType>(7)), Fault);
}

TEST(Matcher, JSONForms) {
  auto m = NewMatcher(MatchType::MatchNotRegexp, "n", "v.*");
  ASSERT_TRUE(m.ok());
  // nlohmann::json keeps object keys sorted, which is why isEqual comes first in the dump.
  EXPECT_EQ(m.value.MarshalJSON().dump(), R"({"isEqual":false,"isRegex":true,"name":"n","value":"v.*"})");
  // The rows leave out flags on purpose: a missing isRegex reads as false and a missing isEqual as
  // true, so a bare name and value give an equality matcher.
  struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"name":"a","value":"b"})", R"(a="b")"},
      {R"({"name":"a","value":"b","isRegex":true,"isEqual":false})", R"(a!~"b")"},
      {R"({"name":"a","value":"b","isRegex":false,"isEqual":false})", R"(a!="b")"},
      {R"({"name":"a","value":"b","isRegex":true})", R"(a=~"b")"},
  };
  for (const auto& c : cases) {
    auto got = Matcher::UnmarshalJSON(nlohmann::json::parse(c.json));
    ASSERT_TRUE(got.ok()) << c.json;
    EXPECT_EQ(got.value.String(), c.want);
  }
  // An invalid pattern must come back as an error from the JSON route too, not as a matcher.
  EXPECT_FALSE(Matcher::UnmarshalJSON(nlohmann::json::parse(R"({"name":"a","value":"(","isRegex":true})")).ok());
}

}  // namespace
}  // namespace tunvex::alertmanager::labels
