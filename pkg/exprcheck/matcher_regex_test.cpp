#include "pkg/exprcheck/matcher_regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <string_view>

namespace tunvex::exprcheck {
namespace {

// Patterns too large for RE2's budget are judged from their structure; that
// judgement must equal RE2's match of the empty text for every construct
// (a repetition after a quoted string repeats its last character, however
// many bytes that takes).
TEST(MatcherRegex, StructureDecidesTheEmptyMatchLikeRe2) {
  for (const char* p : {
           "",      "a",        "ab",       "a*",          "a+",        "a?",       "ab*",       "a*b*",
           "(a)",   "(a*)",     "(?:a|)",   "a|b",         "|a",        "a|b*",     "(a|b)+",    "(a*|b)+",
           "a{0}",  "a{0,}",    "a{0,3}",   "a{1,3}",      "a{2}?",     "a{00,2}",  "a{,2}",     "a{1,2",
           ".",     ".*",       "^",        "$",           "^$",        "\\A\\z",   "\\b",       "\\B",
           "\\bx?", "\\d*",     "\\pL?",    "\\p{Greek}*", "[a-z]",     "[]a]*",    "[^a]",      "[[:alpha:]]?",
           "\\x41", "\\x{41}*", "\\x{0}",   "\\012*",      "\\0",       "\\Qab\\E", "\\Q\\E",    "\\Qa*\\E",
           "(?i)",  "(?i)a",    "(?i:a)?",  "(?P<n>a)?",   "()",        "(?:)",     "(?:(?:))*", "\\.*",
           "é",     "é?",       "x{0}y{0}", "(a|(b|))c?",  "((a)|b)*c", "\\*",      "\\{",       "(?m)^a?$",
           "é{0}",  "\\Qé\\E*", "\\Qé\\E+", "\\Qaé\\E?",   "\\Q𝄞\\E*",  "\\Q€\\E*", "\\Q€\\E*x", "\\Q€\\E{0,3}",
       }) {
    RE2 anchored(std::string("^(?:") + p + ")$");
    ASSERT_TRUE(anchored.ok()) << p;
    EXPECT_EQ(MatchesEmptyByStructure(p), RE2::FullMatch("", anchored)) << p;
  }
}

TEST(MatcherRegex, LargePatternsStayCheap) {
  bool empty = true;
  EXPECT_EQ(CheckMatcherRegex("\\pL{1000}", empty), "");
  EXPECT_FALSE(empty);
  EXPECT_EQ(CheckMatcherRegex("(?:\\pL{1000}|[\\p{L}\\p{N}]{1000})?", empty), "");
  EXPECT_TRUE(empty);
}

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The server's limits apply to the tree it builds: the boundaries below are
// promtool's (tests/exprcheck/corpus.txt holds more).
TEST(MatcherRegex, ServerLimitsOnTheTreeItBuilds) {
  struct Case {
    std::string pattern;
    const char* want;
  } cases[] = {
      {"(?:" + std::string(3355, 'a') + "){1000}", ""},
      {"(?:" + std::string(3356, 'a') + "){1000}", "error parsing regexp: expression too large"},
      {times("(?:[ab]{1000})", 3356), "error parsing regexp: expression too large"},
      {times("(", 998) + "x" + times(")", 998), ""},
      {times("(", 999) + "x" + times(")", 999), "error parsing regexp: expression nests too deeply"},
      // "a|b" is one class: two levels per group, not three.
      {times("(a|b|", 499) + "y" + times(")", 499), ""},
      {times("(a|b|", 500) + "y" + times(")", 500), "error parsing regexp: expression nests too deeply"},
      // "ab|ac..." is "a(?:b|c...)": the common prefix adds a level.
      {times("(?:ab|ac", 500) + times(")", 500), ""},
      {times("(?:ab|ac", 501) + times(")", 501), "error parsing regexp: expression nests too deeply"},
      // Nested repetitions make 1000 copies at most together; the server
      // does not look below a repetition of no copies (RE2 does).
      {"(?:x{3}){333}", ""},
      {"(?:x{3}){334}?", "error parsing regexp: invalid repeat count: `{334}?`"},
      {"(?:(?:x{600}){0,1}){2}", "error parsing regexp: invalid repeat count: `{2}`"},
      {"(?:(?:x{600}){0}){2}", ""},
      {"(?:(?:x{600}){0}){2}\\pL{30}", ""},  // too large for RE2's budget as well
      {"(?:(?:x{600}){0}){2}(", "error parsing regexp: missing ): (?:(?:x{600}){0}){2}("},
  };
  for (const Case& c : cases) {
    bool empty = true;
    EXPECT_EQ(CheckMatcherRegex(c.pattern, empty), c.want)
        << c.pattern.substr(0, 40) << " (" << c.pattern.size() << ")";
  }
}

// Patterns RE2 would take long over are refused before it sees them.
TEST(MatcherRegex, TheCheckersOwnBounds) {
  struct Case {
    std::string pattern;
    const char* want;
  } cases[] = {
      {times("\\pL", 180), ""},
      {times("\\pL", 190), "error parsing regexp: character classes too large to check"},
      // A group holding one class pushes it again on closing, and the server
      // counts it again each time: four times here.
      {times("\\pL", 50), ""},
      {times("(?:\\pL)", 50), "error parsing regexp: character classes too large to check"},
      // Not a pattern for the server either: counted from the text.
      {"\\C" + times("\\pL", 30000), "error parsing regexp: character classes too large to check"},
      // Repeated parts are written out copy by copy before compiling.
      {times("(?:a{1000})", 261), ""},
      {times("(?:a{1000})", 262), "error parsing regexp: repetitions too large to check"},
      // Merging alternatives, as the server does, is quadratic at worst.
      {times("(?:a{1000}|b{1000}|", 1676) + "c" + times(")", 1676),
       "error parsing regexp: pattern too complex to check"},  // the server takes it
      {std::string(256 << 10, 'a'), ""},                       // literal runes are cheap for RE2
      {std::string((256 << 10) + 1, 'a'), "error parsing regexp: pattern longer than 262144 bytes"},
  };
  for (const Case& c : cases) {
    bool empty = true;
    EXPECT_EQ(CheckMatcherRegex(c.pattern, empty), c.want)
        << c.pattern.substr(0, 40) << " (" << c.pattern.size() << ")";
  }
}

}  // namespace
}  // namespace tunvex::exprcheck
