/*
 * Cuts the text of an expression into tokens, one for each call of Next, and words tokens for
 * error messages. What a character means depends on state kept between calls: inside braces a
 * separate, smaller set of rules applies, and inside square brackets the lexer tracks how much of
 * a range or subquery it has seen. Helpers move a shared position forward, and a token's text is
 * whatever lies between its start and that position. The first failure is final, as later calls
 * repeat it. Literals are only delimited here, except that quoted strings are also decoded.
 */
#include "pkg/exprcheck/lexer.h"

#include <array>
#include <utility>

#include "pkg/base/fmt.h"
#include "pkg/exprcheck/runes.h"

namespace tunvex::exprcheck {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";
constexpr std::string_view kDurationUnits = "smhdwy";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlphaNumeric(char c) { return isAlpha(c) || isDigit(c); }

struct Keyword {
  std::string_view word;
  Tok kind;
};

// The size is part of the type, so it has to grow with each added row. Order doesn't matter to
// lexWord, which compares whole words.
constexpr std::array<Keyword, 26> kKeywords = {{
    {"and", Tok::And},
    {"or", Tok::Or},
    {"unless", Tok::Unless},
    {"atan2", Tok::Atan2},
    {"sum", Tok::Sum},
    {"avg", Tok::Avg},
    {"count", Tok::Count},
    {"min", Tok::Min},
    {"max", Tok::Max},
    {"group", Tok::Group},
    {"stddev", Tok::Stddev},
    {"stdvar", Tok::Stdvar},
    {"topk", Tok::Topk},
    {"bottomk", Tok::Bottomk},
    {"count_values", Tok::CountValues},
    {"quantile", Tok::Quantile},
    {"offset", Tok::Offset},
    {"by", Tok::By},
    {"without", Tok::Without},
    {"on", Tok::On},
    {"ignoring", Tok::Ignoring},
    {"group_left", Tok::GroupLeft},
    {"group_right", Tok::GroupRight},
    {"bool", Tok::Bool},
    {"start", Tok::Start},
    {"end", Tok::EndKw},
}};

// Keywords compare without regard to letter case.
bool equalFold(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, which is enough because the words compared against are plain ASCII.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The character at pos as written (a whole UTF-8 sequence), for messages.
std::string_view charAt(std::string_view src, size_t pos) {
  if (pos >= src.size()) return {};
  auto b = static_cast<unsigned char>(src[pos]);
  // The length comes from the lead byte alone, so pos must be at the start of a character: `é`
  // begins with 0xC3 and gives 2. Continuation bytes are not examined.
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return src.substr(pos, n);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Not a digit in any base used here: 16 fails the `d >= base` test in lexString for octal and
  // hexadecimal alike.
  return 16;
}

}  // namespace

// `set` is a choice of single characters, not a sequence; at most one is consumed, and nothing
// moves on a mismatch.
bool Lexer::accept(std::string_view set) {
  if (!atEnd() && set.find(src_[pos_]) != std::string_view::npos) {
    pos_++;
    return true;
  }
  return false;
}

void Lexer::acceptRun(std::string_view set) {
  while (accept(set)) {
  }
}

// The position must already be past the token when this is called, since it marks the end of the
// text.
Token Lexer::make(Tok kind, size_t start) {
  Token t;
  t.kind = kind;
  t.pos = start;
  t.text = src_.substr(start, pos_ - start);
  return t;
}

// Records the problem as well as returning the Invalid token, so that Next can give the same
// answer again. The string is taken by value, which lets Next pass problem_ itself.
Token Lexer::fail(size_t pos, std::string problem) {
  failed_ = true;
  problem_pos_ = pos;
  problem_ = std::move(problem);
  Token t;
  t.kind = Tok::Invalid;
  t.pos = pos;
  return t;
}

// Returns true with the position on a character that belongs to a token, false at the end of
// input. A comment stops before its newline, which the next round skips as a blank.
bool Lexer::skipSpaceAndComments() {
  while (!atEnd()) {
    char c = src_[pos_];
    if (isSpace(c)) {
      pos_++;
    } else if (c == '#') {
      while (!atEnd() && src_[pos_] != '\n') pos_++;
    } else {
      return true;
    }
  }
  return false;
}

Token Lexer::Next() {
  if (failed_) return fail(problem_pos_, problem_);
  if (in_braces_) return lexInsideBraces();

  if (bracket_ == Bracket::ExpectDuration) {
    // Right after "[" only blanks may stand before the duration (no comment).
    while (!atEnd() && isSpace(src_[pos_])) pos_++;
    // Set before the duration is read, so the following call goes through the ordinary rules,
    // where a colon or "]" can come next.
    bracket_ = Bracket::Open;
    return lexNumberOrDuration(true);
  }

  if (!skipSpaceAndComments()) return make(Tok::End, pos_);

  size_t start = pos_;
  // The character is consumed before the switch, so accept and peek look at the one after it.
  // Branches that need the whole token set the position back to start.
  char c = src_[pos_++];
  switch (c) {
    case ',':
      return make(Tok::Comma, start);
    case '(':
      return make(Tok::LParen, start);
    case ')':
      return make(Tok::RParen, start);
    case '{':
      in_braces_ = true;
      return make(Tok::LBrace, start);
    case '[':
      // Brackets do not nest. For `[1h:5m]` the state goes from None to ExpectDuration at "[",
      // Open when 1h is read, GotColon at ":", and back to None at "]".
      if (bracket_ != Bracket::None) return fail(start, "unexpected left bracket '['");
      bracket_ = Bracket::ExpectDuration;
      return make(Tok::LBracket, start);
    case ']':
      if (bracket_ == Bracket::None) return fail(start, "unexpected right bracket ']'");
      bracket_ = Bracket::None;
      return make(Tok::RBracket, start);
    case '@':
      return make(Tok::At, start);
    case '+':
      return make(Tok::Add, start);
    case '-':
      return make(Tok::Sub, start);
    case '*':
      return make(Tok::Mul, start);
    case '/':
      return make(Tok::Div, start);
    case '%':
      return make(Tok::Mod, start);
    case '^':
      return make(Tok::Pow, start);
    case '=':
      // Outside braces `==` is the comparison and `=~` is refused; the regular expression matchers
      // exist only in lexInsideBraces.
      if (accept("=")) return make(Tok::EqlC, start);
      if (peek() == '~') return fail(start, "unexpected character after '=': '~'");
      return make(Tok::Assign, start);
    case '!':
      if (accept("=")) return make(Tok::Neq, start);
      return fail(start, fmt::Sprintf("unexpected character after '!': %q", std::string(charAt(src_, pos_))));
    case '<':
      if (accept("=")) return make(Tok::Lte, start);
      return make(Tok::Lss, start);
    case '>':
      if (accept("=")) return make(Tok::Gte, start);
      return make(Tok::Gtr, start);
    case '"':
    case '\'':
      return lexString(c);
    case '`':
      return lexRawString();
    default:
      break;
  }
  // A dot starts a number only before a digit: `.5` is one, a lone `.` falls through to the error
  // at the end.
  if (isDigit(c) || (c == '.' && isDigit(peek()))) {
    pos_ = start;
    return lexNumberOrDuration(false);
  }
  if (isAlpha(c) || c == ':') {
    if (bracket_ == Bracket::None) {
      pos_ = start;
      return lexWord();
    }
    // Inside brackets, after the range, any letter stands for the colon of a
    // subquery, as in the server's lexer.
    if (bracket_ == Bracket::GotColon) return fail(start, fmt::Sprintf("unexpected colon %q", std::string(1, c)));
    // Only one character is consumed, and a second one is refused: in `[1h:m]` the ":" is the
    // colon and "m" then fails.
    bracket_ = Bracket::GotColon;
    return make(Tok::Colon, start);
  }
  return fail(start, fmt::Sprintf("unexpected character: %q", std::string(charAt(src_, start))));
}

Token Lexer::lexInsideBraces() {
  // Running out of input here is an error, not an End token, because the braces are still open.
  if (!skipSpaceAndComments()) return fail(pos_, "unexpected end of input inside braces");
  size_t start = pos_;
  char c = src_[pos_++];
  switch (c) {
    case ',':
      return make(Tok::Comma, start);
    case '}':
      in_braces_ = false;
      return make(Tok::RBrace, start);
    case '=':
      if (accept("~")) return make(Tok::RegexMatch, start);
      return make(Tok::Assign, start);
    case '!':
      if (accept("=")) return make(Tok::Neq, start);
      if (accept("~")) return make(Tok::RegexNoMatch, start);
      return fail(start,
                  fmt::Sprintf("unexpected character after '!' inside braces: %q", std::string(charAt(src_, pos_))));
    case '"':
    case '\'':
      return lexString(c);
    case '`':
      return lexRawString();
    default:
      break;
  }
  // Words are not looked up as keywords here, so `by` in `{by="x"}` is a plain Ident. A colon is
  // not part of the word either.
  if (isAlpha(c)) {
    while (!atEnd() && isAlphaNumeric(src_[pos_])) pos_++;
    return make(Tok::Ident, start);
  }
  return fail(start, fmt::Sprintf("unexpected character inside braces: %q", std::string(charAt(src_, start))));
}

// A number as the server's lexer reads it: digits (hexadecimal after 0x), an
// optional fraction and exponent. True when no letter or digit follows.
bool Lexer::scanNumber() {
  std::string_view digits = kDigits;
  // A leading 0 stays consumed even when no x follows, so `0.5` goes on with decimal digits. After
  // 0x the letter e is a digit: `0x1e+5` is the number 0x1e, then a plus sign.
  if (accept("0") && accept("xX")) digits = kHexDigits;
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  if (accept("eE")) {
    accept("+-");
    acceptRun(kDigits);
  }
  // On false the position stays at the letter that stopped the scan, which is where
  // acceptRemainingDuration takes over: for `5m` that is the "m".
  return !isAlphaNumeric(peek());
}

// The unit letters of a duration after its first number, and any further
// number-unit pairs. The order and repetition of units is checked later.
bool Lexer::acceptRemainingDuration() {
  if (!accept(kDurationUnits)) return false;
  accept("s");  // "ms"
  // Each further number must have its own unit, so `1h30m` passes and `1h30` does not.
  while (accept(kDigits)) {
    acceptRun(kDigits);
    if (!accept(kDurationUnits)) return false;
    accept("s");
  }
  return !isAlphaNumeric(peek());
}

Token Lexer::lexNumberOrDuration(bool in_brackets) {
  size_t start = pos_;
  if (scanNumber()) {
    // A range needs a unit: `[5]` is refused although 5 is a sound number elsewhere.
    if (in_brackets) return fail(start, "missing unit character in duration");
    return make(Tok::Number, start);
  }
  if (acceptRemainingDuration()) return make(Tok::Duration, start);
  // Include the offending character in the quoted text.
  size_t end = pos_ < src_.size() ? pos_ + charAt(src_, pos_).size() : pos_;
  std::string text(src_.substr(start, end - start));
  if (in_brackets) return fail(start, fmt::Sprintf("bad duration syntax: %q", text));
  return fail(start, fmt::Sprintf("bad number or duration syntax: %q", text));
}

// Called with the position just past the opening quote. The token's text keeps the literal as
// written, quotes included, while value receives the decoded content.
Token Lexer::lexString(char quote) {
  size_t start = pos_ - 1;
  std::string value;
  while (true) {
    if (atEnd() || src_[pos_] == '\n') return fail(start, "unterminated quoted string");
    char c = src_[pos_++];
    if (c == quote) break;
    if (c != '\\') {
      value += c;
      continue;
    }
    size_t esc = pos_ - 1;
    if (atEnd()) return fail(esc, "escape sequence not terminated");
    char e = src_[pos_++];
    int n = 0;
    uint32_t base = 0, max = 0;
    switch (e) {
      case 'a':
        value += '\a';
        continue;
      case 'b':
        value += '\b';
        continue;
      case 'f':
        value += '\f';
        continue;
      case 'n':
        value += '\n';
        continue;
      case 'r':
        value += '\r';
        continue;
      case 't':
        value += '\t';
        continue;
      case 'v':
        value += '\v';
        continue;
      case '\\':
        value += '\\';
        continue;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // This digit is already the first of the three, so step back and let the loop read it:
        // `\101` gives 1 * 64 + 0 * 8 + 1 = 65, the letter A.
        pos_--;
        n = 3, base = 8, max = 255;
        break;
      case 'x':
        n = 2, base = 16, max = 255;
        break;
      case 'u':
        n = 4, base = 16, max = 0x10FFFF;
        break;
      case 'U':
        n = 8, base = 16, max = 0x10FFFF;
        break;
      default:
        // Only the quote that encloses the string may be escaped; `\'` within double quotes is an
        // error.
        if (e == quote) {
          value += e;
          continue;
        }
        return fail(esc, fmt::Sprintf("unknown escape sequence %q", std::string(charAt(src_, pos_ - 1))));
    }
    uint32_t x = 0;
    for (int i = 0; i < n; i++) {
      if (atEnd()) return fail(esc, "escape sequence not terminated");
      auto d = static_cast<uint32_t>(digitValue(src_[pos_]));
      if (d >= base) {
        return fail(esc, fmt::Sprintf("illegal character %q in escape sequence", std::string(charAt(src_, pos_))));
      }
      // Cannot overflow: at most eight hexadecimal digits are read, which just fill 32 bits.
      x = x * base + d;
      pos_++;
    }
    if (x > max || (x >= 0xD800 && x < 0xE000)) return fail(esc, "escape sequence is an invalid Unicode code point");
    if (max == 255) {
      value += static_cast<char>(x);  // one byte, as written
    } else {
      AppendRune(value, x);
    }
  }
  Token t = make(Tok::String, start);
  t.value = std::move(value);
  return t;
}

// Backslashes and newlines are kept as they stand, and since the first backtick ends the string,
// it cannot contain one.
Token Lexer::lexRawString() {
  size_t start = pos_ - 1;
  size_t close = src_.find('`', pos_);
  if (close == std::string_view::npos) {
    pos_ = src_.size();
    return fail(start, "unterminated raw string");
  }
  pos_ = close + 1;
  Token t = make(Tok::String, start);
  t.value = std::string(src_.substr(start + 1, close - start - 1));
  return t;
}

Token Lexer::lexWord() {
  size_t start = pos_;
  while (!atEnd() && (isAlphaNumeric(src_[pos_]) || src_[pos_] == ':')) pos_++;
  std::string_view word = src_.substr(start, pos_ - start);
  for (const Keyword& k : kKeywords) {
    if (equalFold(word, k.word)) return make(k.kind, start);
  }
  // Tested before the identifier case, so `Inf` and `NaN` in any letter case are numbers and never
  // metric names.
  if (equalFold(word, "inf") || equalFold(word, "nan")) return make(Tok::Number, start);
  return make(word.find(':') == std::string_view::npos ? Tok::Ident : Tok::MetricIdent, start);
}

// Depends on the order of Tok: a new aggregator must be declared between Sum and Quantile, and
// nothing else may be.
bool IsAggregator(Tok kind) { return kind >= Tok::Sum && kind <= Tok::Quantile; }

bool IsMetricKeyword(Tok kind) {
  switch (kind) {
    case Tok::And:
    case Tok::Or:
    case Tok::Unless:
    case Tok::Offset:
    case Tok::By:
    case Tok::Without:
    case Tok::Start:
    case Tok::EndKw:
      return true;
    default:
      return IsAggregator(kind);
  }
}

// Without is the one kind in the range left out, although IsMetricKeyword accepts it; the two sets
// are not interchangeable.
bool IsLabelKeyword(Tok kind) {
  if (kind == Tok::Without) return false;
  return kind >= Tok::And && kind <= Tok::EndKw;
}

// Quotes the source text, not the decoded value, so a keyword appears in the user's own letter
// case. End needs its own wording because its text is empty.
std::string Describe(const Token& tok) {
  std::string text(tok.text);
  switch (tok.kind) {
    case Tok::End:
      return "end of input";
    case Tok::Ident:
      return fmt::Sprintf("identifier %q", text);
    case Tok::MetricIdent:
      return fmt::Sprintf("metric identifier %q", text);
    case Tok::Number:
      return fmt::Sprintf("number %q", text);
    case Tok::Duration:
      return fmt::Sprintf("duration %q", text);
    case Tok::String:
      return fmt::Sprintf("string %q", text);
    default:
      break;
  }
  if (tok.kind >= Tok::And && tok.kind <= Tok::EndKw) return fmt::Sprintf("keyword %q", text);
  return fmt::Sprintf("%q", text);
}

}  // namespace tunvex::exprcheck
