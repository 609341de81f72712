// Would the monitoring server take this pattern? The one place that
// answers it: the regular expressions of "=~" and "!~" label matchers (the
// expression checker's) and those of relabel rules (the main file's keep
// patterns).
//
//   bool empty = false;
//   std::string problem = exprcheck::CheckMatcherRegex(pattern, empty);
//   std::string problem = exprcheck::CheckAnchoredRegex(pattern);  // a relabel rule's
//   // problem is "" or the server's refusal, e.g. "error parsing regexp: invalid escape sequence: `\C`"
#pragma once

#include <string>

namespace tunvex::exprcheck {

// Checks a matcher's pattern the way the monitoring server compiles it: Go's
// regular-expression syntax, the pattern on its own and anchored at both ends.
// Returns the problem, or the empty text when the pattern is sound; then
// `matches_empty` tells whether the anchored pattern matches the empty text.
//
// First the server's limits on the tree it builds (size, runes of classes,
// depth, copies of nested repetitions; regex_tree.h). Then RE2 does the
// parsing and matching; the few places where Go's syntax is stricter than
// RE2's are checked here too: the escape \C, capture names other than ASCII
// letters, digits and "_", and the scripts of Unicode 14 and later. RE2's
// bound on nested repetitions, stricter than the server's below a
// repetition of no copies ("(?:(?:x{600}){0}){2}"), gives way to the
// server's. RE2 compiles within a small memory budget, so that a pattern
// like \pL{1000} costs milliseconds; when a pattern exceeds it, the empty
// match is decided from the pattern's structure instead (the pattern is
// still parsed both on its own and anchored).
//
// Refused here although the server would take them, so that a check never
// takes long: a pattern longer than 256 KiB, one whose classes hold more
// than 2^18 runes as the server counts them (about 180 \pL; the server's
// limit on all runes is 2^25), and one with more than 2^18 nodes once its
// repetitions are written out (a literal string counting one; the server's
// size limit, counting each character, is about 3.3 million), and one whose
// nested alternatives take too many steps to merge. The server also skips
// its size check for some patterns of few repetitions; they are refused
// here when their size passes its limit.
std::string CheckMatcherRegex(const std::string& pattern, bool& matches_empty);

// Checks a relabel rule's pattern the way the server compiles it: only the
// anchored text "^(?:" + pattern + ")$" (so "a)|(b" passes), with the same
// rules, limits and refusals of its own as CheckMatcherRegex. Returns the
// problem or the empty text.
std::string CheckAnchoredRegex(const std::string& pattern);

// Whether a sound pattern matches the empty text, decided from its structure
// alone (the way CheckMatcherRegex decides for patterns too large to compile).
bool MatchesEmptyByStructure(const std::string& pattern);

}  // namespace tunvex::exprcheck
