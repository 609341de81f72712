// Tokens of the query language. Internal to the checker.
//
// The lexer is context dependent in the same places as the server's: inside
// braces only label names, matcher operators, strings and commas exist; right
// after "[" a duration must follow, and after it any letter (or ":") stands
// for the one colon of a subquery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tunvex::exprcheck {

enum class Tok : uint8_t {
  End,          // end of input
  Invalid,      // a lexical error; Lexer::Problem() tells which
  Ident,        // a name without ":" that is no keyword
  MetricIdent,  // a name with ":"
  Number,       // decimal, hexadecimal, Inf or NaN
  Duration,
  String,  // Token::value holds the decoded text
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Colon,
  At,
  Assign,        // "=" (a matcher operator; outside braces an error of the grammar)
  RegexMatch,    // "=~" (inside braces only)
  RegexNoMatch,  // "!~" (inside braces only)
  // binary operators
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  EqlC,  // "=="
  Neq,   // "!=", also the matcher operator
  Lss,
  Lte,
  Gtr,
  Gte,
  And,
  Or,
  Unless,
  Atan2,
  // aggregation operators
  Sum,
  Avg,
  Count,
  Min,
  Max,
  Group,
  Stddev,
  Stdvar,
  Topk,
  Bottomk,
  CountValues,
  Quantile,
  // other keywords
  Offset,
  By,
  Without,
  On,
  Ignoring,
  GroupLeft,
  GroupRight,
  Bool,
  Start,
  EndKw,  // "end" of "@ end()"
};

struct Token {
  Tok kind = Tok::End;
  size_t pos = 0;         // byte offset of the first character
  std::string_view text;  // the token as written
  std::string value;      // decoded text of a String
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token; after an Invalid one, Invalid again.
  Token Next();

  // The lexical error after an Invalid token.
  size_t ProblemPos() const { return problem_pos_; }
  const std::string& Problem() const { return problem_; }

 private:
  enum class Bracket : uint8_t { None, ExpectDuration, Open, GotColon };

  Token lexInsideBraces();
  Token lexNumberOrDuration(bool in_brackets);
  Token lexString(char quote);
  Token lexRawString();
  Token lexWord();
  bool skipSpaceAndComments();  // false at end of input
  bool scanNumber();
  bool acceptRemainingDuration();
  Token make(Tok kind, size_t start);
  Token fail(size_t pos, std::string problem);

  bool atEnd() const { return pos_ >= src_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  bool accept(std::string_view set);
  void acceptRun(std::string_view set);

  std::string_view src_;
  size_t pos_ = 0;
  bool in_braces_ = false;
  Bracket bracket_ = Bracket::None;
  bool failed_ = false;
  size_t problem_pos_ = 0;
  std::string problem_;
};

// True for the keywords that may also name a metric ("sum", "by", "offset", ...).
bool IsMetricKeyword(Tok kind);
// True for the keywords that may also name a label in by/without/on/ignoring lists.
bool IsLabelKeyword(Tok kind);
bool IsAggregator(Tok kind);
// How the token is named in an error text, e.g. `identifier "foo"` or `"("`.
std::string Describe(const Token& tok);

}  // namespace tunvex::exprcheck
