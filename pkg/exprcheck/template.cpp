/*
 * Checks the text of an alert template for syntax errors without running it or building a tree.
 * CheckTemplate() has Lexer cut the text into a list of tokens that ends in Eof or Error, and
 * Parser then walks that list by recursive descent and stops at the first problem. Lexical
 * problems travel inside the list, so whichever problem the parser reaches first is the one
 * reported, with the line of the last token read. The lexer settles only where a literal ends; the
 * helpers between the two classes judge its content when the parser takes it as an operand or a
 * template name. Both classes are good for one run, since their positions, line numbers and scopes
 * are never reset.
 */
#include "pkg/exprcheck/template.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/fmt.h"
#include "pkg/exprcheck/runes.h"

namespace tunvex::exprcheck {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
// The bound on Parser::depth_, which item lists, pipelines and "else if" links share. The parser
// recurses through these, so the bound also keeps the call stack small whatever the input.
constexpr int kMaxDepth = 256;
// The server names the template of an alert's label or annotation value
// after the alert.
constexpr char kAlertTemplatePrefix[] = "__alert_";

// text/template's functions and the server's template functions.
const std::set<std::string, std::less<>>& functions() {
  // Built on first use and never deleted, so no destructor runs at exit while another static
  // object might still look a name up.
  static const auto* f = new std::set<std::string, std::less<>>{
      // text/template
      "and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf", "println", "urlquery", "eq",
      "ge", "gt", "le", "lt", "ne",
      // the server's
      "query", "first", "label", "value", "strvalue", "args", "reReplaceAll", "safeHtml", "match", "title", "toUpper",
      "toLower", "graphLink", "tableLink", "sortByLabel", "humanize", "humanize1024", "humanizeDuration",
      "humanizePercentage", "humanizeTimestamp", "pathPrefix", "externalURL", "parseDuration", "toTime", "stripPort",
      "stripDomain"};
  return *f;
}

// The variables the server defines ahead of every label and annotation.
constexpr const char* kPredefined[] = {"$", "$labels", "$externalLabels", "$externalURL", "$value"};

// Space is a token of its own because the parser tells operands apart by it: "$x.A" is one operand
// and "$x .A" two. The values from Block to With, except Nil, open or close actions.
enum class Tok {
  Text,
  LeftDelim,
  RightDelim,
  Space,
  Comment,
  Bool,
  Char,  // a printable ASCII character with no meaning of its own, such as ","
  CharConstant,
  Complex,
  Assign,
  Declare,
  Dot,
  Field,
  Identifier,
  LeftParen,
  RightParen,
  Number,
  Pipe,
  RawString,
  String,
  Variable,
  Block,
  Break,
  Continue,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
  Error,
  Eof,
};

// The text is the exact slice of the source, quotes included, and line is where the token starts,
// even for a raw string that spans several lines.
struct Token {
  Tok type;
  std::string text;  // the problem for Error
  int line;
};

// Only these four characters separate tokens or get trimmed inside the lexer; the wider Unicode
// sense of white space matters only in Parser::emptyBody().
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "U+0041 'A'"; a rune past printable ASCII by its number alone.
std::string describeRune(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return fmt::Sprintf("U+%04X '%c'", static_cast<int>(r), static_cast<char>(r));
  return fmt::Sprintf("U+%04X", static_cast<int>(r));
}

// The tokens of a template, the way text/template's lexer cuts it. A
// lexical problem ends the list with an Error token at its place, so the
// parser reports problems in text order.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Each round of lexText() consumes text up to and including one action or comment, or sets
  // done_. Since done_ is set only together with an Eof or Error token, the list is never empty,
  // which Parser::next() relies on. The tokens are moved out, so a second call would find nothing.
  std::vector<Token> Run() {
    while (!done_) lexText();
    return std::move(out_);
  }

 private:
  // Takes in_[start_, pos_) as the token. The line must be stored before countLines() runs,
  // because that call adds the newlines inside the token and moves start_ to pos_.
  void emit(Tok t) {
    out_.push_back({t, std::string(in_.substr(start_, pos_ - start_)), line_});
    countLines();
  }
  void ignore() { countLines(); }
  void countLines() {
    for (size_t i = start_; i < pos_; ++i) {
      if (in_[i] == '\n') ++line_;
    }
    start_ = pos_;
  }
  // Reports line_ as it stood at start_, so an unterminated token is placed on the line where it
  // begins, not where the text runs out. Bool callers write "return fail(...), false" because this
  // returns nothing.
  void fail(std::string problem) {
    out_.push_back({Tok::Error, std::move(problem), line_});
    done_ = true;
  }
  // The position is clamped because substr() throws when it lies beyond the end, and callers look
  // ahead without checking, as in p + 2.
  bool at(std::string_view s, size_t p) const { return in_.substr(std::min(p, in_.size())).starts_with(s); }
  // The rune at p (p inside the text).
  char32_t runeAt(size_t p) const {
    size_t len = 0;
    return DecodeRune(in_, p, len);
  }
  // The length of the rune at p when it is "_", a letter or a digit (the
  // server's Unicode tables decide past ASCII), else 0.
  size_t alphaNumericAt(size_t p) const {
    if (p >= in_.size()) return 0;
    size_t len = 0;
    char32_t r = DecodeRune(in_, p, len);
    return r == '_' || IsLetterOrDigit(r) ? len : 0;
  }
  void skipAlphaNumerics() {
    while (size_t n = alphaNumericAt(pos_)) pos_ += n;
  }
  // The cast keeps a byte of 0x80 or more positive, so it can't be confused with the -1 that
  // stands for the end of the text.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  bool accept(std::string_view set) {
    if (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void acceptRun(std::string_view set) {
    while (accept(set)) {
    }
  }
  // " -}}" (any space character before the dash).
  bool rightTrimAt(size_t p) const {
    // The space is part of the marker: "x -}}" trims, while in "x-}}" the dash is an ordinary
    // character after x and is reported as a bad one.
    return p + 1 < in_.size() && isSpace(in_[p]) && in_[p + 1] == '-' && at(kRightDelim, p + 2);
  }
  // At the right delimiter: 0 no, 1 plain, 2 with the trim marker.
  int atRightDelim() const {
    if (rightTrimAt(pos_)) return 2;
    return at(kRightDelim, pos_) ? 1 : 0;
  }
  // What may directly follow a field, variable or identifier. ":" is in the list but "=" is not,
  // so "$x:=1" lexes while "$x=1" fails with "bad character U+003D '='" and needs a space before
  // the "=".
  bool atTerminator() const {
    int c = peek();
    if (c < 0 || isSpace(static_cast<char>(c))) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return at(kRightDelim, pos_);
    }
  }

  // Text before "{{- " keeps its trailing spaces in the token. That does no harm here, because the
  // parser looks at the characters of a text only to see whether a template body is blank.
  void lexText() {
    size_t x = in_.find(kLeftDelim, pos_);
    if (x == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) emit(Tok::Text);
      out_.push_back({Tok::Eof, "", line_});
      done_ = true;
      return;
    }
    pos_ = x;
    if (pos_ > start_) emit(Tok::Text);
    lexLeftDelim();
  }

  void lexLeftDelim() {
    pos_ += kLeftDelim.size();
    // A dash trims only when a space follows it, so "{{- 3}}" is a trimmed 3 and "{{-3}}" is the
    // number -3.
    bool trim = pos_ + 1 < in_.size() && in_[pos_] == '-' && isSpace(in_[pos_ + 1]);
    size_t after = trim ? 2 : 0;
    if (at("/*", pos_ + after)) {
      pos_ += after;
      ignore();
      lexComment();
      return;
    }
    emit(Tok::LeftDelim);
    pos_ += after;
    ignore();
    // Parentheses must balance within one action, so the count starts afresh for each.
    parenDepth_ = 0;
    lexInsideAction();
  }

  void lexComment() {
    pos_ += 2;
    size_t x = in_.find("*/", pos_);
    if (x == std::string_view::npos) return fail("unclosed comment");
    pos_ = x + 2;
    int delim = atRightDelim();
    if (delim == 0) return fail("comment ends before closing delimiter");
    emit(Tok::Comment);
    if (delim == 2) pos_ += 2;
    pos_ += kRightDelim.size();
    ignore();
    if (delim == 2) skipSpaces();
  }

  void skipSpaces() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
    ignore();
  }

  // Cuts one action into tokens, from behind the left delimiter up to and including the right one.
  // Each pass starts with start_ equal to pos_, and a return without fail() leaves the lexer in
  // plain text again.
  void lexInsideAction() {
    for (;;) {
      int delim = atRightDelim();
      if (delim != 0) {
        // This test comes before RightDelim is emitted, so "{{(1}}" ends in "unclosed left paren"
        // rather than in a parser message about the delimiter.
        if (parenDepth_ != 0) return fail("unclosed left paren");
        if (delim == 2) {
          // Drops the space and dash so that the token's text is a plain "}}", as it is without a
          // trim marker.
          pos_ += 2;
          ignore();
        }
        pos_ += kRightDelim.size();
        emit(Tok::RightDelim);
        if (delim == 2) skipSpaces();
        return;
      }
      if (pos_ >= in_.size()) return fail("unclosed action");
      char c = in_[pos_++];
      if (isSpace(c)) {
        // Gives the first space back so that lexSpace() counts the whole run; it has to know
        // whether the run is exactly one long.
        --pos_;
        lexSpace();
        continue;
      }
      switch (c) {
        case '=':
          emit(Tok::Assign);
          continue;
        case ':':
          // At the end of the text peek() is -1, so a lone ":" there fails in the same way.
          if (peek() != '=') return fail("expected :=");
          ++pos_;
          emit(Tok::Declare);
          continue;
        case '|':
          emit(Tok::Pipe);
          continue;
        case '"':
          if (!lexQuote('"', Tok::String, "unterminated quoted string")) return;
          continue;
        case '\'':
          if (!lexQuote('\'', Tok::CharConstant, "unterminated character constant")) return;
          continue;
        case '`': {
          // A raw string has no escapes and may hold newlines, so the next backquote ends it.
          size_t x = in_.find('`', pos_);
          if (x == std::string_view::npos) return fail("unterminated raw quoted string");
          pos_ = x + 1;
          emit(Tok::RawString);
          continue;
        }
        case '$':
          if (!lexFieldOrVariable(Tok::Variable)) return;
          continue;
        case '(':
          emit(Tok::LeftParen);
          ++parenDepth_;
          continue;
        case ')':
          emit(Tok::RightParen);
          // The ")" token is already in the list when the error is added, so the parser sees the
          // parenthesis first and may reject it in its own words.
          if (--parenDepth_ < 0) return fail("unexpected right paren " + describeRune(')'));
          continue;
        default:
          break;
      }
      // ".5" is a number, while "." alone and ".Name" are handled as Dot and Field.
      if (c == '.' && !(pos_ < in_.size() && isDigit(in_[pos_]))) {
        if (!lexFieldOrVariable(Tok::Field)) return;
        continue;
      }
      // A sign starts a number even when no digit follows: in "1 - 2" the dash becomes a Number
      // token with the text "-", which numberProblem() later rejects.
      if (c == '.' || c == '+' || c == '-' || isDigit(c)) {
        --pos_;
        if (!lexNumber()) return;
        continue;
      }
      if (alphaNumericAt(pos_ - 1) != 0) {
        --pos_;
        if (!lexIdentifier()) return;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
        emit(Tok::Char);
        continue;
      }
      return fail("unrecognized character in action: " + fmt::Sprintf("U+%04X", static_cast<int>(runeAt(pos_ - 1))));
    }
  }

  // Entered at a space, so at least one is consumed and pos_ - 1 below is a valid position.
  void lexSpace() {
    int n = 0;
    while (pos_ < in_.size() && isSpace(in_[pos_])) {
      ++pos_;
      ++n;
    }
    // A trim-marked right delimiter keeps its own space.
    if (rightTrimAt(pos_ - 1)) {
      // Gives the last space back to the " -}}" marker. With "x  -}}" two spaces are read, one is
      // returned and one is emitted; with "x -}}" nothing is left, so no Space token is made and
      // the caller finds the delimiter next.
      --pos_;
      if (n == 1) return;
    }
    emit(Tok::Space);
  }

  // Finds the closing quote and nothing more: a backslash merely shields the character after it,
  // so "\q" passes here and is rejected later by unescape(). The opening quote has already been
  // consumed. A newline ends the search with an error, escaped or not.
  bool lexQuote(char quote, Tok type, const char* unterminated) {
    for (;;) {
      if (pos_ >= in_.size()) return fail(unterminated), false;
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return fail(unterminated), false;
        ++pos_;
        continue;
      }
      if (c == '\n') return fail(unterminated), false;
      if (c == quote) break;
    }
    emit(type);
    return true;
  }

  // The caller has consumed the "." or "$". If a terminator follows, that character stands alone:
  // "$.Labels" gives Variable "$", because "." is a terminator, and then Field ".Labels".
  bool lexFieldOrVariable(Tok type) {
    if (atTerminator()) {
      emit(type == Tok::Variable ? Tok::Variable : Tok::Dot);
      return true;
    }
    skipAlphaNumerics();
    // The end of the text counts as a terminator, so a rune does exist at pos_ here.
    if (!atTerminator()) return fail("bad character " + describeRune(runeAt(pos_))), false;
    emit(type);
    return true;
  }

  bool lexIdentifier() {
    skipAlphaNumerics();
    if (!atTerminator()) return fail("bad character " + describeRune(runeAt(pos_))), false;
    std::string_view word = in_.substr(start_, pos_ - start_);
    static const std::pair<std::string_view, Tok> kKeywords[] = {{"block", Tok::Block},
                                                                 {"break", Tok::Break},
                                                                 {"continue", Tok::Continue},
                                                                 {"define", Tok::Define},
                                                                 {"else", Tok::Else},
                                                                 {"end", Tok::End},
                                                                 {"if", Tok::If},
                                                                 {"nil", Tok::Nil},
                                                                 {"range", Tok::Range},
                                                                 {"template", Tok::Template},
                                                                 {"with", Tok::With}};
    // Compares the whole word, so "ended" stays an identifier and does not close anything.
    for (const auto& [k, t] : kKeywords) {
      if (word == k) {
        emit(t);
        return true;
      }
    }
    emit(word == "true" || word == "false" ? Tok::Bool : Tok::Identifier);
    return true;
  }

  // The lexer's number: an optional sign, a base prefix, digits, a
  // fraction, an exponent and an "i"; nothing alphanumeric right after.
  bool scanNumber() {
    // Accepts more than a valid number, such as "0x" or "1__0"; the parser's conversion decides
    // those. It must only find where the number ends and refuse a letter or digit glued to it.
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // The length of the digit set tells the base: 11 characters for decimal, 23 for hexadecimal, 9
    // and 3 for octal and binary. An exponent is thus read as "e" after decimal digits and "p"
    // after hexadecimal ones, where "e" is itself a digit. Changing a set means changing these
    // numbers too.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (size_t n = alphaNumericAt(pos_)) {
      // Takes in the offending rune so that the message shows it: "3k" is quoted whole, not as
      // "3".
      pos_ += n;
      return false;
    }
    return true;
  }

  // A second number directly after the first must be imaginary: "1+2i" is one Complex token, while
  // "1+2" is a syntax error because its last character is not "i".
  bool lexNumber() {
    if (!scanNumber()) return fail(fmt::Sprintf("bad number syntax: %q", in_.substr(start_, pos_ - start_))), false;
    if (peek() == '+' || peek() == '-') {  // a complex constant: 1+2i
      if (!scanNumber() || in_[pos_ - 1] != 'i') {
        return fail(fmt::Sprintf("bad number syntax: %q", in_.substr(start_, pos_ - start_))), false;
      }
      emit(Tok::Complex);
      return true;
    }
    emit(Tok::Number);
    return true;
  }

  // A view, not a copy: the caller's text must outlive the lexer. The tokens own their strings and
  // do not depend on it.
  std::string_view in_;
  // Where the pending token begins. line_ is the line of this position, not of pos_.
  size_t start_ = 0;
  size_t pos_ = 0;
  int line_ = 1;
  int parenDepth_ = 0;
  bool done_ = false;
  std::vector<Token> out_;
};

// ---- literals, as the parser converts them ----

int hexValue(char c) {
  // Serves the smaller bases as well: callers compare the result with their base, so "9" yields 9
  // and is refused as an octal digit.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The kind of the last character seen: "^" for none yet, "0" for a digit or base prefix, "_" for
  // an underscore and "!" for anything else. An underscore needs "0" before it and must not be
  // followed by "!" or the end, so "1_000" and "0x_1" pass while "_1", "1__0", "1_.5" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (s[1] == 'b' || s[1] == 'B' || s[1] == 'o' || s[1] == 'O' || s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    saw = '0';
    hex = s[1] == 'x' || s[1] == 'X';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && hexValue(s[i]) >= 0)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer of base 0 (prefixes 0x, 0o, 0b, a leading 0 for octal, "_"
// separators) that fits 64 bits, signed or, without a sign, unsigned.
bool parsesAsInteger(std::string_view s) {
  bool neg = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Kept with its prefix, because underscoreOK() must see "0x" to allow an underscore right after
  // it.
  std::string_view whole = s;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (!underscoreOK(whole)) return false;
  // Wider than the result so that the limit can be tested after each digit: v is at most 2^64
  // before a step, and one more digit in base 16 stays far below 2^128.
  unsigned __int128 v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = hexValue(c);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
    any = true;
  }
  if (!any && base != 8) return false;  // "0x" alone; "0" is octal 0
  if (!any && whole.size() != 1) return false;
  // Without a sign the unsigned range applies, up to 18446744073709551615. With one, the signed
  // range does: -9223372036854775808 fits, while +9223372036854775808 is one too many.
  if (!sign) return v <= UINT64_MAX;
  return neg ? v <= (static_cast<unsigned __int128>(1) << 63) : v < (static_cast<unsigned __int128>(1) << 63);
}

// A floating-point number of Go's syntax (decimal, or hexadecimal with a
// "p" exponent; "_" separators) within the range of a double.
bool parsesAsFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  size_t i = hex ? 2 : 0;
  bool digits = false, dot = false, exp = false, expDigits = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') continue;
    // The digit test comes before the exponent test because "e" is a digit in hexadecimal. After
    // the exponent mark only decimal digits count, in either base.
    if (!exp && (hex ? hexValue(c) >= 0 : isDigit(c))) {
      digits = true;
    } else if (!exp && !dot && c == '.') {
      dot = true;
    } else if (!exp && digits && (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E'))) {
      exp = true;
      // Steps over the exponent's sign here, since a sign anywhere else in the body must be
      // refused.
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
    } else if (exp && isDigit(c)) {
      expDigits = true;
    } else {
      return false;
    }
  }
  // Needs a digit before any exponent and one in it, and a hexadecimal float must have its
  // exponent: "0x1p4" passes, "1e" and "0x1.8" do not.
  if (!digits || (exp && !expDigits) || (hex && !exp)) return false;
  if (s.find('_') != std::string_view::npos && !underscoreOK(s)) return false;
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  // strtod() reports a range error through errno but does not clear it on success, so an old value
  // would be misread. The syntax has been verified above, which is why no end pointer is needed.
  errno = 0;
  double v = std::strtod(clean.c_str(), nullptr);
  return !(errno == ERANGE && (v > 1 || v < -1));  // overflow; an underflow is taken
}

// The end of the float that the server's scanner reads at s[i]: a sign, a
// 0x prefix with hexadecimal digits and a "p" exponent, or decimal digits
// with an "e" exponent; "_" among the digits, a fraction, an exponent sign.
size_t floatEnd(std::string_view s, size_t i) {
  // Moves i past one character of the set. i is floatEnd()'s own copy, so the caller's index is
  // untouched and the new position is returned.
  auto accept = [&](std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  };
  std::string_view digits = "0123456789_", exponent = "eEpP";
  accept("+-");
  if (accept("0") && accept("xX")) {
    digits = "0123456789aAbBcCdDeEfF_";
    exponent = "pP";
  }
  while (accept(digits)) {
  }
  if (accept(".")) {
    while (accept(digits)) {
    }
  }
  if (accept(exponent)) {
    accept("+-");
    while (accept("0123456789_")) {
    }
  }
  return i;
}

// The problem of a number constant, or "".
std::string numberProblem(const std::string& text, Tok type) {
  if (type == Tok::Complex) {
    // The real part is the scanner's first float, the imaginary part (with
    // its sign) the second, and an "i" must follow it: 1e-3+2e-3i splits
    // after 1e-3.
    size_t split = floatEnd(text, 0);
    // For "1e-3+2e-3i", of 10 characters, split is 4 and the second float ends at 9, just before
    // the "i". The imaginary part keeps its sign when it is converted.
    if (split < text.size() && (text[split] == '+' || text[split] == '-') &&
        floatEnd(text, split + 1) == text.size() - 1 && parsesAsFloat(text.substr(0, split)) &&
        parsesAsFloat(text.substr(split, text.size() - split - 1))) {
      return {};
    }
    return fmt::Sprintf("illegal number syntax: %q", text);
  }
  // An imaginary constant such as "2i" is judged by the float in front of the "i".
  if (!text.empty() && text.back() == 'i' && parsesAsFloat(std::string_view(text).substr(0, text.size() - 1))) {
    return {};
  }
  if (parsesAsInteger(text)) return {};
  if (parsesAsFloat(text)) {
    // Reached when the text reads as a float but not as an integer. Without a point or exponent
    // that is called an overflow, as with 18446744073709551616, and also with "08", whose 8 is no
    // octal digit.
    if (text.find_first_of(".eEpP") == std::string::npos) return fmt::Sprintf("integer overflow: %q", text);
    return {};
  }
  return fmt::Sprintf("illegal number syntax: %q", text);
}

// One escape of a Go string or character literal at s[i] (after the
// backslash); advances i. quote is the literal's quote character. When out
// is given, the escape's value is appended to it (\x and octal escapes as
// one byte each).
bool unescape(std::string_view s, size_t& i, char quote, std::string* out = nullptr) {
  if (i >= s.size()) return false;
  char c = s[i++];
  // Reads exactly n digits into v, or fails without moving i. Eight digits just fill the 32 bits
  // of v.
  auto hexDigits = [&](size_t n, uint32_t& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      int d = hexValue(s[i + k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += n;
    return true;
  };
  // Returns true so that a case can test and store in one expression.
  auto put = [&](char b) {
    if (out != nullptr) *out += b;
    return true;
  };
  uint32_t v = 0;
  switch (c) {
    case 'a':
      return put('\a');
    case 'b':
      return put('\b');
    case 'f':
      return put('\f');
    case 'n':
      return put('\n');
    case 'r':
      return put('\r');
    case 't':
      return put('\t');
    case 'v':
      return put('\v');
    case '\\':
      return put('\\');
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \' is wrong inside "..." and \" is wrong
      // inside '...'.
      return c == quote && put(c);
    case 'x':
      return hexDigits(2, v) && put(static_cast<char>(v));
    case 'u':
    case 'U':
      // Surrogates are not characters and have no UTF-8 form, and AppendRune() takes nothing above
      // U+10FFFF, so both are refused before it is called.
      if (!hexDigits(c == 'u' ? 4 : 8, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      if (out != nullptr) AppendRune(*out, v);
      return true;
    default:
      if (c >= '0' && c <= '7') {
        // An octal escape has exactly three digits, the first of which is already in c. \377 gives
        // 255, the largest byte; \400 gives 256 and is refused.
        if (i + 2 > s.size()) return false;
        v = static_cast<uint32_t>(c - '0');
        for (int k = 0; k < 2; ++k) {
          char d = s[i++];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        return v <= 255 && put(static_cast<char>(v));
      }
      return false;
  }
}

// The problem of a quoted string token ("..."), or "" and, when value is
// given, the string's value there.
std::string stringProblem(const std::string& text, std::string* value = nullptr) {
  // The lexer emits a string only once it has found the closing quote, so there are always two
  // quotes to strip. The value is appended to whatever the caller's string already holds.
  std::string_view body = std::string_view(text).substr(1, text.size() - 2);
  for (size_t i = 0; i < body.size();) {
    char c = body[i++];
    if (c == '"' || c == '\n') return "invalid syntax";
    if (c == '\\') {
      if (!unescape(body, i, '"', value)) return "invalid syntax";
    } else if (value != nullptr) {
      *value += c;
    }
  }
  return {};
}

// The problem of a character constant ('x'), or "".
std::string charProblem(const std::string& text) {
  std::string_view body = std::string_view(text).substr(1, text.size() - 2);
  if (body.empty() || body[0] == '\'') return "invalid syntax";
  size_t i = 0;
  if (body[0] == '\\') {
    i = 1;
    if (!unescape(body, i, '\'')) return "invalid syntax";
  } else {
    auto b = static_cast<unsigned char>(body[0]);
    // Gets the rune's length from its first byte, which is sound only because CheckTemplate() has
    // already refused invalid UTF-8.
    i = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  // The single character or escape must fill the literal: for 'ab', i is 1 and the body is 2 bytes
  // long.
  if (i != body.size()) return "malformed character constant: " + text;
  return {};
}

// ---- the parser ----

enum class Node { Other, End, Else };
// The first operand of a command, for the check of pipeline stages.
enum class Operand { None, Constant, Other };

// Each parsing method returns false once a problem is recorded, and its callers return at once.
// State left unbalanced on those paths, such as depth_ or rangeDepth_, is therefore never used
// again.
class Parser {
 public:
  // ownName: the name of the template that the whole text is, which a
  // define or block with content cannot take (the text is never empty: the
  // server puts its variable definitions in front of it).
  Parser(std::vector<Token> toks, std::string ownName) : toks_(std::move(toks)) {
    for (const char* v : kPredefined) vars_.emplace_back(v);
    if (!ownName.empty()) defined_.insert(std::move(ownName));
  }

  // The problem and its line, or an empty problem.
  std::string Run(int& line) {
    // line_ moves only in next(), and backup() leaves it alone. As nothing is read after a
    // failure, it still names the line of the token that caused the problem.
    parseTop();
    line = line_;
    return problem_;
  }

 private:
  // Reading past the end keeps returning the last token, Eof or Error. The reference stays valid
  // during the whole parse, because toks_ does not change after construction.
  const Token& next() {
    const Token& t = toks_[std::min(pos_, toks_.size() - 1)];
    if (pos_ < toks_.size()) ++pos_;
    line_ = t.line;
    return t;
  }
  void backup() { --pos_; }
  const Token& peek() const { return toks_[std::min(pos_, toks_.size() - 1)]; }
  // Skips spaces but not comments, which come back as items of their own.
  const Token& nextNonSpace() {
    for (;;) {
      const Token& t = next();
      if (t.type != Tok::Space) return t;
    }
  }
  // Consumes the spaces and gives back only the token after them, so a plain peek() afterwards
  // sees that token. control() and command() depend on this side effect.
  const Token& peekNonSpace() {
    const Token& t = nextNonSpace();
    backup();
    return t;
  }
  // Keeps the first problem, and returns false so that callers can return the call itself.
  bool fail(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
    return false;
  }
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::Eof:
        return "EOF";
      case Tok::RightDelim:
      case Tok::LeftDelim:
      case Tok::Block:
      case Tok::Break:
      case Tok::Continue:
      case Tok::Define:
      case Tok::Else:
      case Tok::End:
      case Tok::If:
      case Tok::Nil:
      case Tok::Range:
      case Tok::Template:
      case Tok::With:
        return "<" + t.text + ">";
      default:
        return fmt::Sprintf("%q", t.text);
    }
  }
  bool unexpected(const Token& t, std::string_view context) {
    // An Error token carries its own message, which takes the place of "unexpected ...".
    if (t.type == Tok::Error) return fail(t.text);
    return fail("unexpected " + describe(t) + " in " + std::string(context));
  }
  bool expect(Tok type, std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.type != type) return unexpected(t, context);
    return true;
  }
  // Each successful caller lowers depth_ again when it is done; a failed one need not.
  bool deeper() {
    if (++depth_ > kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
  }

  // The only place where a define is accepted. In any nested list the same token falls through
  // action() to pipeline() and is reported as unexpected.
  void parseTop() {
    while (peek().type != Tok::Eof) {
      if (peek().type == Tok::LeftDelim) {
        // Several tokens may be read before it is clear that this is no define, so the position is
        // saved; backup() undoes just one.
        size_t mark = pos_;
        next();
        if (nextNonSpace().type == Tok::Define) {
          if (!parseDefinition()) return;
          continue;
        }
        pos_ = mark;
      }
      Node n;
      if (!textOrAction(n)) return;
      if (n == Node::End) return (void)fail("unexpected {{end}}");
      if (n == Node::Else) return (void)fail("unexpected {{else}}");
    }
  }

  // A nested template (define or block) starts with only "$" and outside
  // any range.
  template <class F>
  bool nestedTree(F&& body) {
    // Variables from outside are hidden, so $labels is undefined inside a define even though the
    // server's definitions precede the text. Both the names and the range depth come back
    // afterwards, whatever the body returned.
    std::vector<std::string> savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    bool ok = body();
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    return ok;
  }

  // The name a template is known by: the string's value, so "a", `a` and
  // "\x61" name one template (a raw string loses its carriage returns).
  bool templateName(const Token& t, std::string_view context, std::string& name) {
    // stringProblem() appends to the string it is given, so the name must start out empty.
    name.clear();
    if (t.type == Tok::String) {
      if (std::string p = stringProblem(t.text, &name); !p.empty()) return fail(p);
      return true;
    }
    if (t.type == Tok::RawString) {
      for (char c : std::string_view(t.text).substr(1, t.text.size() - 2)) {
        if (c != '\r') name += c;
      }
      return true;
    }
    return unexpected(t, context);
  }

  // Records a defined template; a second one with content is an error.
  bool defineTemplate(const std::string& name, bool empty) {
    // An empty template is not recorded, so it neither clashes with an earlier definition nor
    // blocks a later one.
    if (empty) return true;
    if (!defined_.insert(name).second) return fail(fmt::Sprintf("template: multiple definition of template %q", name));
    return true;
  }

  bool parseDefinition() {
    constexpr std::string_view kContext = "define clause";
    std::string name;
    if (!templateName(nextNonSpace(), kContext, name) || !expect(Tok::RightDelim, kContext)) return false;
    return nestedTree([&] {
      Node end;
      // Taken after the closing delimiter has been read, so emptyBody() sees only the body and its
      // {{end}}.
      size_t from = pos_;
      if (!itemList(end)) return false;
      if (end != Node::End) return unexpected({Tok::Else, "else", line_}, kContext);
      return defineTemplate(name, emptyBody(from));
    });
  }

  // Whether the tokens from `from` up to the {{end}} just read hold only
  // comments and text of Unicode white space (the server trims that).
  bool emptyBody(size_t from) const {
    // pos_ is just behind the "}}" of the closing {{end}}, and the loop leaves that last token
    // out.
    for (size_t i = from; i + 1 < pos_; ++i) {
      const Token& t = toks_[i];
      if (t.type == Tok::Text) {
        // DecodeRune() sets len in the loop's body, ahead of the k += len that uses it.
        for (size_t k = 0, len = 0; k < t.text.size(); k += len) {
          if (!IsUnicodeSpace(DecodeRune(t.text, k, len))) return false;
        }
      } else if (t.type == Tok::LeftDelim) {
        // the {{end}} that closes the body is the last action
        size_t j = i + 1;
        while (j < pos_ && toks_[j].type == Tok::Space) ++j;
        // An action is tolerated only if it is an {{end}}. A nested {{if}} returns false at its
        // own left delimiter, so its {{end}} is never mistaken for the body's.
        if (j < pos_ && toks_[j].type == Tok::End) continue;
        return false;
      } else if (t.type != Tok::Comment && t.type != Tok::Space && t.type != Tok::End && t.type != Tok::RightDelim) {
        return false;
      }
    }
    return true;
  }

  // Reads items up to an {{end}} or {{else}}, which it consumes and reports through end; the
  // caller decides whether an else is allowed there. For "{{else if" the "if" is still unread.
  bool itemList(Node& end) {
    if (!deeper()) return false;
    while (peekNonSpace().type != Tok::Eof) {
      Node n;
      if (!textOrAction(n)) return false;
      if (n != Node::Other) {
        end = n;
        --depth_;
        return true;
      }
    }
    return fail("unexpected EOF");
  }

  bool textOrAction(Node& n) {
    // Reset for each item, because action() sets it only for end and else.
    n = Node::Other;
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Text:
      case Tok::Comment:
        return true;
      case Tok::LeftDelim:
        return action(n);
      default:
        return unexpected(t, "input");
    }
  }

  bool action(Node& n) {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Block:
        return blockControl();
      case Tok::Break:
      case Tok::Continue: {
        const char* what = t.type == Tok::Break ? "{{break}}" : "{{continue}}";
        // The closing delimiter is checked before the range, so "{{break 1}}" is reported for its
        // operand even outside a range.
        if (!expect(Tok::RightDelim, what)) return false;
        if (rangeDepth_ == 0) return fail(std::string(what) + " outside {{range}}");
        return true;
      }
      case Tok::Else:
        n = Node::Else;
        // peekNonSpace() has dropped the space, so control() finds the If with a plain peek().
        if (peekNonSpace().type == Tok::If) return true;  // "else if": the if stays pending
        return expect(Tok::RightDelim, "else");
      case Tok::End:
        n = Node::End;
        return expect(Tok::RightDelim, "end");
      case Tok::If:
        return control(true, "if");
      case Tok::Range:
        return control(false, "range");
      case Tok::With:
        return control(false, "with");
      case Tok::Template:
        return templateControl();
      default:
        // The token is the pipeline's first operand or variable, so it has to be read again there.
        backup();
        return pipeline("command", Tok::RightDelim);
    }
  }

  bool control(bool allowElseIf, std::string_view context) {
    // Names declared in the pipeline or in either list last until the {{end}}. At the top level
    // with nothing declared, mark is 5 for the predefined names; "{{if $x := 1}}" makes it 6, and
    // the resize below returns to 5, after which $x is undefined.
    size_t mark = vars_.size();
    if (!pipeline(context, Tok::RightDelim)) return false;
    bool isRange = context == "range";
    if (isRange) ++rangeDepth_;
    Node end;
    if (!itemList(end)) return false;
    // Lowered before the else list is read, so a {{break}} there needs another range around it.
    if (isRange) --rangeDepth_;
    if (end == Node::Else) {
      // The inner call reads the rest of the chain and the one {{end}} that closes all of it, so
      // no second {{end}} is expected here. Each link is a further recursion and therefore counts
      // as a level. After range or with, the pending If instead reaches itemList() and is reported
      // as unexpected.
      if (allowElseIf && peek().type == Tok::If) {
        next();
        if (!deeper() || !control(true, "if")) return false;
        --depth_;
      } else {
        if (!itemList(end)) return false;
        if (end != Node::End) return fail("expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    return true;
  }

  bool templateControl() {
    constexpr std::string_view kContext = "template clause";
    std::string name;
    if (!templateName(nextNonSpace(), kContext, name)) return false;
    // The argument is optional: {{template "a"}} ends here, and anything else is given back and
    // read as a pipeline.
    if (nextNonSpace().type != Tok::RightDelim) {
      backup();
      return pipeline(kContext, Tok::RightDelim);
    }
    return true;
  }

  bool blockControl() {
    constexpr std::string_view kContext = "block clause";
    std::string name;
    // Unlike a template clause, a block must have a pipeline. It is read before nestedTree(), so
    // it can still use the variables around the block.
    if (!templateName(nextNonSpace(), kContext, name) || !pipeline(kContext, Tok::RightDelim)) return false;
    return nestedTree([&] {
      Node end;
      size_t from = pos_;
      if (!itemList(end)) return false;
      if (end != Node::End) return unexpected({Tok::Else, "else", line_}, kContext);
      return defineTemplate(name, emptyBody(from));
    });
  }

  // Reads optional variable declarations, then commands separated by "|", up to and including the
  // end token: "}}" for an action, ")" for a parenthesized pipeline.
  bool pipeline(std::string_view context, Tok end) {
    if (!deeper()) return false;
    size_t decls = 0;
    for (bool more = true; more;) {
      more = false;
      if (peekNonSpace().type != Tok::Variable) break;
      size_t mark = pos_;
      const Token& v = nextNonSpace();
      const Token& after = peek();
      const Token& n = peekNonSpace();
      // "=" and ":=" are treated alike: both add the name to vars_.
      if (n.type == Tok::Assign || n.type == Tok::Declare) {
        nextNonSpace();
        vars_.push_back(v.text);
        ++decls;
      } else if (n.type == Tok::Char && n.text == ",") {
        nextNonSpace();
        vars_.push_back(v.text);
        ++decls;
        // In "range $i, $v := .Items" the first round stops at the comma with decls 1 and goes
        // round again for $v, which ends at ":=" with decls 2. A comma after the second name finds
        // decls at 2 and is refused, as is a comma in any other kind of pipeline.
        if (context == "range" && decls < 2) {
          Tok p = peekNonSpace().type;
          if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) {
            more = true;
            continue;
          }
          return fail("range can only initialize variables");
        }
        return fail("too many declarations in " + std::string(context));
      } else {
        (void)after;
        // The variable is an operand after all. Going back also restores the space behind it,
        // which command() needs to separate it from the next operand.
        pos_ = mark;
      }
    }
    std::vector<Operand> firsts;
    for (;;) {
      const Token& t = nextNonSpace();
      if (t.type == end) {
        if (firsts.empty()) return fail("missing value for " + std::string(context));
        // Later stages receive the previous result as an argument, so they can't be constants; the
        // first may be one. "{{1 | 2}}" fails at i = 1, reported as stage 2.
        for (size_t i = 1; i < firsts.size(); ++i) {
          if (firsts[i] == Operand::Constant) {
            return fail("non executable command in pipeline stage " + std::to_string(i + 1));
          }
        }
        --depth_;
        return true;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::CharConstant:
        case Tok::Complex:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen: {
          backup();
          Operand first = Operand::None;
          if (!command(first)) return false;
          firsts.push_back(first);
          break;
        }
        default:
          return unexpected(t, context);
      }
    }
  }

  // Reads operands up to a pipe, which it consumes, or a closing delimiter or parenthesis, which
  // it leaves for pipeline() to compare with its end token. first gets the kind of the first
  // operand only.
  bool command(Operand& first) {
    for (;;) {
      // Called for its effect of skipping spaces, not for its result.
      peekNonSpace();
      Operand op = Operand::None;
      if (!operand(op)) return false;
      if (op != Operand::None && first == Operand::None) first = op;
      // A plain next(), so that a Space shows up as the separator. Two strings with nothing
      // between them are refused here, since the second one arrives in place of a space.
      const Token& t = next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        backup();
      } else if (t.type != Tok::Pipe) {
        return unexpected(t, "operand");
      }
      break;
    }
    if (first == Operand::None) return fail("empty command");
    return true;
  }

  bool operand(Operand& op) {
    Tok kind = Tok::Eof;
    if (!term(op, kind)) return false;
    // Looks with peek(), so only a field glued to the term belongs to it: "$x.Name" is one
    // operand. A chain turns the operand into Other, but after a literal, nil or "." it is an
    // error.
    if (op == Operand::None || peek().type != Tok::Field) return true;
    while (peek().type == Tok::Field) next();
    switch (kind) {
      case Tok::Bool:
      case Tok::String:
      case Tok::RawString:
      case Tok::Number:
      case Tok::CharConstant:
      case Tok::Complex:
      case Tok::Nil:
      case Tok::Dot:
        return fail("unexpected . after term");
      default:
        op = Operand::Other;
        return true;
    }
  }

  // One term; op stays None (and nothing is read) when the next token is
  // none. kind is the term's token type.
  bool term(Operand& op, Tok& kind) {
    const Token& t = nextNonSpace();
    kind = t.type;
    switch (t.type) {
      case Tok::Identifier:
        if (!functions().contains(t.text)) return fail(fmt::Sprintf("function %q not defined", t.text));
        op = Operand::Other;
        return true;
      case Tok::Dot:
      case Tok::Nil:
      case Tok::Bool:
        op = Operand::Constant;
        return true;
      case Tok::Field:
        op = Operand::Other;
        return true;
      case Tok::Variable:
        // Names are stored with their "$" and may occur more than once, which makes no difference
        // to this search.
        for (const std::string& v : vars_) {
          if (v == t.text) {
            op = Operand::Other;
            return true;
          }
        }
        return fail(fmt::Sprintf("undefined variable %q", t.text));
      case Tok::CharConstant:
        if (std::string p = charProblem(t.text); !p.empty()) return fail(p);
        op = Operand::Constant;
        return true;
      case Tok::Number:
      case Tok::Complex:
        if (std::string p = numberProblem(t.text, t.type); !p.empty()) return fail(p);
        op = Operand::Constant;
        return true;
      case Tok::LeftParen:
        // A parenthesized pipeline counts as Other even if it holds just a constant, so it may
        // stand in a later stage.
        if (!pipeline("parenthesized pipeline", Tok::RightParen)) return false;
        op = Operand::Other;
        return true;
      case Tok::String:
        if (std::string p = stringProblem(t.text); !p.empty()) return fail(p);
        op = Operand::Constant;
        return true;
      case Tok::RawString:
        op = Operand::Constant;
        return true;
      default:
        // Not an operand, for example the "}}" after a trailing space. Given back so that
        // command() can deal with it.
        backup();
        return true;
    }
  }

  std::vector<Token> toks_;
  // The next token to read; it can equal toks_.size() once the last one has been taken.
  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
  int rangeDepth_ = 0;
  // Used as a stack: declarations push names and control() cuts it back at its {{end}}.
  std::vector<std::string> vars_;
  // The names of templates with content, plus the text's own name when the constructor was given
  // one.
  std::set<std::string> defined_;
  std::string problem_;
};

}  // namespace

Error CheckTemplate(std::string_view text, std::string_view alert) {
  // Has to come first, because the lexer and the literal checks decode runes on the assumption
  // that the text is valid UTF-8.
  if (!fmt::ValidUtf8(text)) return NewError("template: text is not valid UTF-8");
  // Without a left delimiter the text is all literal and can't be wrong; a stray "}}" is plain
  // text too.
  if (text.find(kLeftDelim) == std::string_view::npos) return {};
  // For an alert named HighLoad the text's own name is "__alert_HighLoad", so a define of that
  // name with content is reported as a second definition. Without an alert no name is reserved.
  Parser p(Lexer(text).Run(), alert.empty() ? std::string() : kAlertTemplatePrefix + std::string(alert));
  int line = 1;
  std::string problem = p.Run(line);
  if (problem.empty()) return {};
  return fmt::Errorf("template: line %d: %s", line, problem);
}

}  // namespace tunvex::exprcheck
