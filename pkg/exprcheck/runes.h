// Unicode classes of runes as the monitoring server's template lexer sees
// them. Internal to the checker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunvex::exprcheck {

// A letter (categories Lu, Ll, Lt, Lm, Lo) or a decimal digit (Nd) in the
// server's Unicode tables, which are Unicode 13.0: letters first assigned
// in Unicode 14 or later are not letters to it.
bool IsLetterOrDigit(char32_t r);

// White space in the server's sense (the Unicode property White_Space):
// \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t r);

// The rune at s[i] of valid UTF-8 text and its length in bytes.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 form of r (at most U+10FFFF) to out.
void AppendRune(std::string& out, char32_t r);

}  // namespace tunvex::exprcheck
