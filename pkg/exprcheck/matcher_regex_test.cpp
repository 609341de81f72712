#include "pkg/exprcheck/matcher_regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace tunvex::exprcheck {
namespace {

// Patterns too large for RE2's budget are judged from their structure; that
// judgement must equal RE2's match of the empty text for every construct.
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

}  // namespace
}  // namespace tunvex::exprcheck
