// The limits the monitoring server's pattern compiler applies while it
// parses a label matcher's regular expression. Internal to the checker.
//
// The server (Go's regexp/syntax) builds its parse tree node by node and
// refuses the pattern as soon as a node it builds is too large or too deep,
// the character classes it has built hold too many runes, or a repetition
// and those nested in it make more than 1000 copies together (counting none
// below a repetition of no copies, "{0}"). It checks the
// tree it builds, not the text: a run of literal characters is one node,
// alternatives of single characters or classes ("a|b") become one class, a
// prefix common to neighbouring alternatives is factored out ("ab|ac" is
// "a(?:b|c)", then "a[bc]"), and a group closed again re-counts the runes of
// the literal or class it holds. ParseTreeLimits builds the same tree the
// same way and applies the same four rules at the same points.
//
// Where the server's Unicode tables decide (classes \p{...} and case folding
// beyond ASCII) the rune count is an upper estimate, never below the
// server's count as far as the tables go; everything else is counted
// exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tunvex::exprcheck {

// The server's limits (Go 1.19's regexp/syntax).
inline constexpr int kServerMaxHeight = 1000;
inline constexpr int kServerMaxRepeat = 1000;                         // one count, and the copies of nested repetitions
inline constexpr int64_t kServerMaxSize = (int64_t{128} << 20) / 40;  // program instructions
inline constexpr int64_t kServerMaxRunes = (int64_t{128} << 20) / 4;  // runes held by classes and literals

struct TreeLimits {
  // "expression too large", "expression nests too deeply" or "invalid
  // repeat count: `{2}`" (the server's refusals; the last for nested
  // repetitions), "pattern too complex to check" (the step budget below);
  // empty when the tree stays within the limits (or the text is not a
  // pattern: its syntax is judged elsewhere).
  std::string problem;
  // The runes the server counts while parsing (see above), up to the point
  // of the problem, and the part of them that classes hold.
  int64_t runes = 0;
  int64_t classRunes = 0;
  // The nodes of the largest tree checked once every repetition is written
  // out copy by copy, a literal string counting one.
  int64_t expandedNodes = 0;
  // Whether the whole text was read (false: it is not a pattern, and the
  // counts cover the part before the fault).
  bool complete = false;
};

// Builds the server's parse tree of `pattern` (Go syntax, Perl flags) as the
// server does and applies its limits. Linear in the pattern's length but for
// alternatives nested in alternatives, whose merging (the server's too) is
// quadratic at worst: it stops after about two million steps. Never recurses
// deeper than the limits allow.
TreeLimits ParseTreeLimits(std::string_view pattern);

}  // namespace tunvex::exprcheck
