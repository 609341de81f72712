/*
 * Checks the syntax and types of a metrics query expression without evaluating it, and reports one
 * problem as "line:column: text". Check refuses malformed UTF-8, then a Parser pulls tokens from
 * the Lexer and hands small Node summaries upwards by value; a parent reads the type, kind and
 * position of its children to test its own rule. failure_ is the shared stop signal: once it is
 * set the parsing methods unwind, and the nodes they return carry no meaning.
 */
#include "pkg/exprcheck/exprcheck.h"

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/fmt.h"
#include "pkg/exprcheck/functions.h"
#include "pkg/exprcheck/lexer.h"
#include "pkg/exprcheck/literals.h"
#include "pkg/exprcheck/matcher_regex.h"

namespace tunvex::exprcheck {
namespace {

// A finding at a byte offset into the source; Check turns the offset into line and column.
struct Problem {
  size_t pos = 0;
  std::string text;
};

// The kind decides where "[...]", "offset" and "@" may follow. Paren is a kind of its own so that
// `(foo)[5m]` is refused although the type inside is an instant vector.
enum class NodeKind { Number, String, VectorSelector, MatrixSelector, Subquery, Paren, Unary, Binary, Call, Aggregate };

// What the checks need to know of a parsed sub-expression. The parser keeps no
// tree: each rule is checked when its node is complete.
struct Node {
  NodeKind kind = NodeKind::Number;
  ValueType type = ValueType::Scalar;
  // Where problems about this node are reported: the sign for a unary node, the start of the left
  // operand for a binary one.
  size_t pos = 0;
  // Modifiers of a selector or subquery; a range selector carries those of
  // its instant selector.
  bool offset = false;
  bool at = false;            // "@ <timestamp>"
  bool at_start_end = false;  // "@ start()" or "@ end()"
};

// group_left gives ManyToOne and group_right OneToMany; without either the value stays OneToOne,
// for set operators too.
enum class Card { OneToOne, ManyToOne, OneToMany, ManyToMany };

struct BinaryModifiers {
  bool return_bool = false;
  // False both for "ignoring" and when no matching clause was written.
  bool on = false;
  std::vector<std::string> labels;  // of on/ignoring
  Card card = Card::OneToOne;
  std::vector<std::string> include;  // of group_left/group_right
};

// parseUnary passes this as its minimum, so it must equal the level that precedence() gives to
// "^".
constexpr int kPowPrecedence = 6;

// Deeper nesting (parentheses, arguments, signs, "^" chains) is refused so that
// the recursion stays within a thread's stack; the server has no such limit,
// but no sound rule comes near it.
constexpr int kMaxNesting = 256;

// Binding strength of the binary operators, 0 for other tokens.
int precedence(Tok kind) {
  // The 0 for other tokens is what ends the operator loop in parseExpr.
  switch (kind) {
    case Tok::Or:
      return 1;
    case Tok::And:
    case Tok::Unless:
      return 2;
    case Tok::EqlC:
    case Tok::Neq:
    case Tok::Lss:
    case Tok::Lte:
    case Tok::Gtr:
    case Tok::Gte:
      return 3;
    case Tok::Add:
    case Tok::Sub:
      return 4;
    case Tok::Mul:
    case Tok::Div:
    case Tok::Mod:
    case Tok::Atan2:
      return 5;
    case Tok::Pow:
      return kPowPrecedence;
    default:
      return 0;
  }
}

// Relies on level 3 holding the comparison operators and nothing else.
bool isComparison(Tok kind) { return precedence(kind) == 3; }
bool isSetOperator(Tok kind) { return kind == Tok::And || kind == Tok::Or || kind == Tok::Unless; }
bool isScalarOrVector(ValueType t) { return t == ValueType::Scalar || t == ValueType::Vector; }

// Folds ASCII letters regardless of locale, so that messages show an operator's name in lower case
// however it was written.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string typeName(ValueType t) { return std::string(TypeName(t)); }

// Recursive descent over the grammar of the server's parser, which is an
// LALR grammar with operator precedence: "or" < "and"/"unless" <
// comparisons < "+"/"-" < "*"/"/"/"%"/"atan2" < "^" (right-associative);
// a unary sign binds like "*", so it takes a whole "^" chain; "[...]",
// "offset" and "@" bind to the operand before them, tighter than anything.
//
// Two kinds of problems: a syntax or literal problem stops the parse at once;
// a type problem is kept (the first one) and reported when the syntax is
// sound, as the server type-checks only a tree without syntax errors.
class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) {}

  // Good for one call per Parser: it consumes the tokens and leaves the recorded problems in
  // place.
  std::optional<Problem> Run() {
    if (peek().kind == Tok::End) return Problem{peek().pos, "no expression found in input"};
    parseExpr(0);
    // A complete expression followed by more tokens is a syntax error: in `foo bar` the loop in
    // parseExpr stops at `bar`, which is no operator, and it is reported here.
    if (!failed() && peek().kind != Tok::End) unexpected(peek(), "", "");
    if (failed()) return failure_;
    return type_problem_;
  }

 private:
  // Reads from the lexer on demand. Appending to a deque keeps references to its elements valid,
  // so a token reference survives a further peek, but take() destroys the front token and ends any
  // reference to it.
  const Token& peek(size_t ahead = 0) {
    while (lookahead_.size() <= ahead) lookahead_.push_back(lex_.Next());
    return lookahead_[ahead];
  }
  // Returns by value because the token's slot in the queue is removed; the peek() makes sure that
  // there is a front token.
  Token take() {
    peek();
    Token t = std::move(lookahead_.front());
    lookahead_.pop_front();
    return t;
  }
  bool failed() const { return failure_.has_value(); }
  // The first failure wins, so errors met while the callers unwind cannot replace the cause.
  void fail(size_t pos, std::string text) {
    if (!failure_) failure_ = Problem{pos, std::move(text)};
  }
  // Does not stop the parse. The problem kept is the first one found, so the order of the checks
  // decides which message the user sees.
  void typeProblem(size_t pos, std::string text) {
    if (!type_problem_) type_problem_ = Problem{pos, std::move(text)};
  }
  void unexpected(const Token& t, std::string_view context, std::string_view expected) {
    // An invalid token carries no useful description; the lexer's own problem and position are
    // reported in place of the context.
    if (t.kind == Tok::Invalid) return fail(lex_.ProblemPos(), lex_.Problem());
    std::string text = "unexpected " + Describe(t);
    if (!context.empty()) text += " in " + std::string(context);
    if (!expected.empty()) text += ", expected " + std::string(expected);
    fail(t.pos, std::move(text));
  }
  // On a mismatch the token stays in the queue, the failure is recorded and `out` is untouched, so
  // a caller just has to return.
  bool expect(Tok kind, std::string_view context, std::string_view expected, Token* out = nullptr) {
    if (peek().kind != kind) {
      unexpected(peek(), context, expected);
      return false;
    }
    Token t = take();
    if (out) *out = std::move(t);
    return true;
  }

  Node parseExpr(int min_prec);
  Node parseUnary();
  Node parsePrimary();
  Node parsePostfix(Node n);
  Node parseSelector();
  Node parseCall();
  Node parseAggregate();
  bool parseArgs(std::vector<Node>& args);
  bool parseGrouping(std::vector<std::string>& labels);
  bool parseBinaryModifiers(BinaryModifiers& mods);
  std::optional<int64_t> parseDuration(std::string_view context, std::string_view expected);
  Node makeBinary(const Node& lhs, const Token& op, const BinaryModifiers& mods, const Node& rhs);
  void applyOffset(Node& n);
  void applyAt(Node& n, bool start_end);

  Lexer lex_;
  // Tokens read but not yet consumed, the next one in front; the grammar looks at most one token
  // beyond it.
  std::deque<Token> lookahead_;
  std::optional<Problem> failure_;
  // Used by Run only if failure_ is empty at the end.
  std::optional<Problem> type_problem_;
  // Number of parseExpr calls now active.
  int nesting_ = 0;
};

// Precedence climbing: takes one operand, then folds in operators of at least min_prec from left
// to right, and leaves weaker ones to the caller.
Node Parser::parseExpr(int min_prec) {
  // The outermost call sees 0 and the one inside the k-th nested parenthesis sees k, so 255 plain
  // parentheses around a number pass and the 256th is refused.
  if (nesting_ >= kMaxNesting) {
    fail(peek().pos, fmt::Sprintf("expression nests deeper than %d levels", kMaxNesting));
    return Node{};
  }
  // The destructor lowers the count on whichever path leaves the function.
  struct Level {
    int& n;
    explicit Level(int& nesting) : n(nesting) { n++; }
    ~Level() { n--; }
  } level(nesting_);
  Node lhs = parseUnary();
  while (!failed()) {
    int prec = precedence(peek().kind);
    // The test for 0 is needed apart from the comparison: with min_prec 0 a ")" or the end of
    // input would otherwise be taken for an operator.
    if (prec == 0 || prec < min_prec) break;
    Token op = take();
    BinaryModifiers mods;
    if (!parseBinaryModifiers(mods)) break;
    // One level higher makes an operator left-associative: in `a - b - c` the right side is parsed
    // with minimum 5, stops at the second "-" (4), and the loop builds (a - b) - c. "^" passes its
    // own level, so `2 ^ 3 ^ 2` becomes 2 ^ (3 ^ 2).
    Node rhs = parseExpr(op.kind == Tok::Pow ? prec : prec + 1);
    if (failed()) break;
    lhs = makeBinary(lhs, op, mods, rhs);
  }
  return lhs;
}

Node Parser::parseUnary() {
  if (peek().kind != Tok::Add && peek().kind != Tok::Sub) return parsePrimary();
  Token op = take();
  // `-2 ^ 2` is read as -(2 ^ 2), while in `-a * b` the operand ends before "*" (5 is below 6).
  // Repeated signs such as `--1` recurse through here. Postfixes are taken inside the operand, so
  // `-foo[5m]` puts the range on foo.
  Node operand = parseExpr(kPowPrecedence);
  if (failed()) return operand;
  if (!isScalarOrVector(operand.type)) {
    typeProblem(op.pos, fmt::Sprintf("unary expression only allowed on expressions of type scalar or instant "
                                     "vector, got %q",
                                     typeName(operand.type)));
  }
  Node n;
  n.kind = NodeKind::Unary;
  n.type = operand.type;
  n.pos = op.pos;
  return n;
}

Node Parser::parsePrimary() {
  // This reference stays valid over peek(1) but not over take().
  const Token& t = peek();
  Node n;
  n.pos = t.pos;
  switch (t.kind) {
    case Tok::Number: {
      std::string problem;
      // Text and position must be read before take() below removes the token they belong to.
      if (!ParseNumber(t.text, problem)) fail(t.pos, "error parsing number: " + problem);
      take();
      n.kind = NodeKind::Number;
      n.type = ValueType::Scalar;
      break;
    }
    case Tok::String:
      take();
      n.kind = NodeKind::String;
      n.type = ValueType::String;
      break;
    case Tok::LParen: {
      take();
      Node inner = parseExpr(0);
      if (failed() || !expect(Tok::RParen, "paren expression", "\")\"")) return n;
      // The node keeps the inner type but neither its kind nor its modifiers: a vector in
      // parentheses still fits an operator or a subquery, but no longer takes a range, "offset" or
      // "@".
      n.kind = NodeKind::Paren;
      n.type = inner.type;
      break;
    }
    case Tok::LBrace:
    case Tok::MetricIdent:
      n = parseSelector();
      break;
    case Tok::Ident:
      // A name is a call just when "(" follows; otherwise it is a metric, even if a function has
      // the same name.
      n = peek(1).kind == Tok::LParen ? parseCall() : parseSelector();
      break;
    default: {
      // An aggregation operator followed by anything else names a metric.
      Tok next = peek(1).kind;
      if (IsAggregator(t.kind) && (next == Tok::LParen || next == Tok::By || next == Tok::Without)) {
        n = parseAggregate();
      } else if (IsMetricKeyword(t.kind)) {
        n = parseSelector();
      } else {
        unexpected(t, "", "");
        return n;
      }
    }
  }
  if (failed()) return n;
  // Postfixes are tried after numbers, strings and calls too, so that `5 offset 1m` gets the
  // message about the misplaced modifier and not one about an unexpected token.
  return parsePostfix(n);
}

// Loops because postfixes chain, as in `foo[5m] offset 1h @ 0`. A `break` below leaves just the
// switch; the loop condition then ends the chain if the step recorded a failure.
Node Parser::parsePostfix(Node n) {
  while (!failed()) {
    switch (peek().kind) {
      case Tok::LBracket: {
        Token bracket = take();
        // Ranges and subqueries both start with a duration; the token after it tells them apart:
        // "]" in `[5m]`, ":" in `[5m:1m]`.
        if (!parseDuration("subquery or range", "duration")) return n;
        if (peek().kind == Tok::RBracket) {
          take();
          if (n.kind != NodeKind::VectorSelector) {
            fail(bracket.pos, "ranges only allowed for vector selectors");
          } else if (n.offset) {
            fail(bracket.pos, "no offset modifiers allowed before range");
          } else if (n.at) {
            // "@ start()" and "@ end()" are let through, as by the server.
            fail(bracket.pos, "no @ modifiers allowed before range");
          }
          // Kind and type change but the flags stay, so in `foo @ start() [5m] @ 5` the second "@"
          // is still refused as a repetition.
          n.kind = NodeKind::MatrixSelector;
          n.type = ValueType::Matrix;
          break;
        }
        if (!expect(Tok::Colon, "subquery or range", "\":\" or \"]\"")) return n;
        // The step is optional: `[1h:]` is accepted.
        if (peek().kind == Tok::Duration && !parseDuration("subquery selector", "duration")) return n;
        if (!expect(Tok::RBracket, "subquery selector", "duration or \"]\"")) return n;
        // Tests the type and not the kind, so calls, parentheses and binary expressions may carry
        // a subquery, as in `rate(x[5m])[1h:]`.
        if (n.type != ValueType::Vector) {
          typeProblem(n.pos,
                      fmt::Sprintf("subquery is only allowed on instant vector, got %s instead", typeName(n.type)));
        }
        // A fresh node drops the flags of the inner expression: in `foo offset 5m [1h:] offset 1h`
        // the two offsets belong to different nodes and both are allowed.
        Node sub;
        sub.kind = NodeKind::Subquery;
        sub.type = ValueType::Matrix;
        sub.pos = n.pos;
        n = sub;
        break;
      }
      case Tok::Offset:
        take();
        // The sign is dropped because the check needs to know just that an offset is present and
        // well formed.
        if (peek().kind == Tok::Sub) take();
        if (!parseDuration("offset", "duration")) return n;
        applyOffset(n);
        break;
      case Tok::At: {
        take();
        if (peek().kind == Tok::Start || peek().kind == Tok::EndKw) {
          take();
          if (!expect(Tok::LParen, "@", "\"(\"") || !expect(Tok::RParen, "@", "\")\"")) return n;
          applyAt(n, true);
          break;
        }
        bool negative = false;
        // The sign is a token of its own, so it is remembered here and applied after the number
        // has been parsed.
        if (peek().kind == Tok::Add || peek().kind == Tok::Sub) negative = take().kind == Tok::Sub;
        Token num;
        if (!expect(Tok::Number, "@", "timestamp", &num)) return n;
        std::string problem;
        std::optional<double> ts = ParseNumber(num.text, problem);
        if (!ts) {
          fail(num.pos, "error parsing number: " + problem);
          return n;
        }
        double v = negative ? -*ts : *ts;
        // The server's bounds: seconds strictly between -2^63 and 2^63.
        if (std::isnan(v) || !(v < 9223372036854775808.0 && v > -9223372036854775808.0)) {
          fail(n.pos, fmt::Sprintf("timestamp out of bounds for @ modifier: %s%s", negative ? "-" : "",
                                   std::string(num.text)));
          return n;
        }
        applyAt(n, false);
        break;
      }
      default:
        return n;
    }
  }
  return n;
}

// The caller has checked that the next token is a metric name or "{"; a name is therefore taken
// without a further test. Matchers are reduced to two facts, whether the name is set twice and
// whether some matcher excludes the empty value.
Node Parser::parseSelector() {
  Node n;
  n.kind = NodeKind::VectorSelector;
  n.type = ValueType::Vector;
  n.pos = peek().pos;
  std::string name;
  if (peek().kind != Tok::LBrace) name = std::string(take().text);
  bool name_twice = false;
  std::string second_name;
  // A name before the braces counts as a non-empty matcher: `foo{a=""}` is accepted, `{a=""}` is
  // not.
  bool non_empty = !name.empty();
  if (peek().kind == Tok::LBrace) {
    take();
    while (true) {
      // Testing for "}" at the top of the loop admits both `{}` and a trailing comma as in
      // `{a="b",}`.
      if (peek().kind == Tok::RBrace) {
        take();
        break;
      }
      Token label;
      if (!expect(Tok::Ident, "label matching", "identifier or \"}\"", &label)) return n;
      Token op = take();
      if (op.kind != Tok::Assign && op.kind != Tok::Neq && op.kind != Tok::RegexMatch && op.kind != Tok::RegexNoMatch) {
        unexpected(op, "label matching", "label matching operator");
        return n;
      }
      Token value;
      if (!expect(Tok::String, "label matching", "string", &value)) return n;

      // Whether the matcher accepts an empty label value: true for `a=""` and `a!="b"`, false for
      // `a="b"` and `a!=""`.
      bool matches_empty = false;
      switch (op.kind) {
        case Tok::Assign:
          matches_empty = value.value.empty();
          break;
        case Tok::Neq:
          matches_empty = !value.value.empty();
          break;
        default: {
          std::string problem = CheckMatcherRegex(value.value, matches_empty);
          if (!problem.empty()) {
            fail(label.pos, problem);
            return n;
          }
          // The regex check answers for the pattern, so a negated matcher flips it: `a=~".*"`
          // accepts the empty value, `a!~".*"` does not.
          if (op.kind == Tok::RegexNoMatch) matches_empty = !matches_empty;
        }
      }
      if (!matches_empty) non_empty = true;
      // Concerns a name written before the braces; `{__name__="foo"}` alone is fine. The operator
      // does not matter, and the first such matcher supplies the value for the message.
      if (!name.empty() && label.text == "__name__" && !name_twice) {
        name_twice = true;
        second_name = value.value;
      }

      if (peek().kind == Tok::Comma) {
        take();
      } else if (peek().kind != Tok::RBrace) {
        unexpected(peek(), "label matching", "\",\" or \"}\"");
        return n;
      }
    }
  }
  if (name_twice) typeProblem(n.pos, fmt::Sprintf("metric name must not be set twice: %q or %q", name, second_name));
  if (!non_empty) typeProblem(n.pos, "vector selector must contain at least one non-empty matcher");
  return n;
}

// The caller has seen the "(" after the name. An unknown function stops the parse, since no result
// type is known for it; wrong counts and types are kept as type problems, so a syntax error
// further on takes precedence.
Node Parser::parseCall() {
  Token name = take();
  Node n;
  n.kind = NodeKind::Call;
  n.pos = name.pos;
  const Function* fn = LookupFunction(name.text);
  if (!fn) {
    fail(name.pos, fmt::Sprintf("unknown function with name %q", std::string(name.text)));
    return n;
  }
  n.type = fn->result;
  take();  // "("
  std::vector<Node> args;
  if (!parseArgs(args)) return n;

  const std::string fname(fn->name);
  const size_t nargs = fn->args.size();
  // With variadic 0 the count must match exactly. Otherwise the last listed argument may be left
  // out; a positive value caps the count at nargs - 1 + variadic and a negative one sets no cap.
  // Two listed types with variadic 1 allow 1 or 2 arguments. A variadic function must list at
  // least one type, or the unsigned nargs - 1 would wrap.
  if (fn->variadic == 0) {
    if (args.size() != nargs) {
      typeProblem(n.pos, fmt::Sprintf("expected %d argument(s) in call to %q, got %d", nargs, fname, args.size()));
    }
  } else if (nargs - 1 > args.size()) {
    typeProblem(n.pos,
                fmt::Sprintf("expected at least %d argument(s) in call to %q, got %d", nargs - 1, fname, args.size()));
  } else if (fn->variadic > 0 && nargs - 1 + static_cast<size_t>(fn->variadic) < args.size()) {
    typeProblem(n.pos, fmt::Sprintf("expected at most %d argument(s) in call to %q, got %d",
                                    nargs - 1 + static_cast<size_t>(fn->variadic), fname, args.size()));
  }
  for (size_t i = 0; i < args.size(); i++) {
    size_t k = i;
    // Arguments beyond the list are checked against the last listed type. For a function with a
    // fixed count the surplus has already been reported.
    if (k >= nargs) {
      if (fn->variadic == 0) break;
      k = nargs - 1;
    }
    if (args[i].type != fn->args[k]) {
      typeProblem(args[i].pos, fmt::Sprintf("expected type %s in call to function %q, got %s", typeName(fn->args[k]),
                                            fname, typeName(args[i].type)));
    }
  }
  return n;
}

// The by/without clause may stand before or after the arguments, but not in both places: in `sum
// by (a) (x) by (b)` the second clause is left in the queue and reported as unexpected. Its labels
// are checked for syntax alone, as the result is an instant vector whatever they are.
Node Parser::parseAggregate() {
  Token op = take();
  Node n;
  n.kind = NodeKind::Aggregate;
  n.type = ValueType::Vector;
  n.pos = op.pos;
  std::vector<std::string> grouping;
  bool modifier = false;
  if (peek().kind == Tok::By || peek().kind == Tok::Without) {
    take();
    if (!parseGrouping(grouping)) return n;
    modifier = true;
  }
  if (!expect(Tok::LParen, "aggregation", "\"(\"")) return n;
  std::vector<Node> args;
  if (!parseArgs(args)) return n;
  if (!modifier && (peek().kind == Tok::By || peek().kind == Tok::Without)) {
    take();
    if (!parseGrouping(grouping)) return n;
  }

  // Unlike in a function call, a wrong number of arguments here is a failure that stops the parse.
  if (args.empty()) {
    fail(op.pos, "no arguments for aggregate expression provided");
    return n;
  }
  const bool with_param =
      op.kind == Tok::Topk || op.kind == Tok::Bottomk || op.kind == Tok::Quantile || op.kind == Tok::CountValues;
  const size_t desired = with_param ? 2 : 1;
  if (args.size() != desired) {
    fail(op.pos, fmt::Sprintf("wrong number of arguments for aggregate expression provided, expected %d, got %d",
                              desired, args.size()));
    return n;
  }
  // The vector is the last argument: the second in `topk(5, x)`, the first in `sum(x)`.
  const Node& expr = args[desired - 1];
  if (expr.type != ValueType::Vector) {
    typeProblem(expr.pos,
                fmt::Sprintf("expected type instant vector in aggregation expression, got %s", typeName(expr.type)));
  }
  if (with_param) {
    // count_values takes a string in first place, the other three operators a number.
    ValueType want = op.kind == Tok::CountValues ? ValueType::String : ValueType::Scalar;
    if (args[0].type != want) {
      typeProblem(args[0].pos, fmt::Sprintf("expected type %s in aggregation parameter, got %s", typeName(want),
                                            typeName(args[0].type)));
    }
  }
  return n;
}

// The arguments after "(" up to and including ")".
bool Parser::parseArgs(std::vector<Node>& args) {
  // The caller has consumed the "(". An empty list is accepted here, since the number of arguments
  // is for the caller to judge.
  if (peek().kind == Tok::RParen) {
    take();
    return true;
  }
  while (true) {
    args.push_back(parseExpr(0));
    if (failed()) return false;
    if (peek().kind == Tok::Comma) {
      Token comma = take();
      // Tested before the next parseExpr so that the message points at the comma and not at the
      // ")".
      if (peek().kind == Tok::RParen) {
        fail(comma.pos, "trailing commas not allowed in function call args");
        return false;
      }
      continue;
    }
    return expect(Tok::RParen, "function call", "\",\" or \")\"");
  }
}

// "(label, ...)" of by, without, on, ignoring, group_left and group_right.
bool Parser::parseGrouping(std::vector<std::string>& labels) {
  // `()` and a single trailing comma as in `(a,)` are accepted, `(,)` and `(a,,b)` are not.
  // Certain keywords are allowed as labels.
  if (!expect(Tok::LParen, "grouping opts", "\"(\"")) return false;
  while (true) {
    if (peek().kind == Tok::RParen) {
      take();
      return true;
    }
    const Token& t = peek();
    if (t.kind != Tok::Ident && !IsLabelKeyword(t.kind)) {
      unexpected(t, "grouping opts", "label");
      return false;
    }
    labels.emplace_back(take().text);
    if (peek().kind == Tok::Comma) {
      take();
      if (peek().kind == Tok::Comma) {
        unexpected(peek(), "grouping opts", "label");
        return false;
      }
    } else if (peek().kind != Tok::RParen) {
      unexpected(peek(), "grouping opts", "\",\" or \")\"");
      return false;
    }
  }
}

// Reads the optional parts in their fixed order: bool, then on or ignoring, then group_left or
// group_right. Returning true with nothing consumed is the usual case. A bool after any operator
// passes here; makeBinary objects if it is no comparison.
bool Parser::parseBinaryModifiers(BinaryModifiers& mods) {
  if (peek().kind == Tok::Bool) {
    take();
    mods.return_bool = true;
  }
  if (peek().kind != Tok::On && peek().kind != Tok::Ignoring) return true;
  mods.on = take().kind == Tok::On;
  if (!parseGrouping(mods.labels)) return false;
  if (peek().kind != Tok::GroupLeft && peek().kind != Tok::GroupRight) return true;
  mods.card = take().kind == Tok::GroupLeft ? Card::ManyToOne : Card::OneToMany;
  // A "(" right after group_left always opens its label list.
  if (peek().kind == Tok::LParen) return parseGrouping(mods.include);
  return true;
}

// An empty result means that the failure is already recorded. The callers use just the success, so
// the value itself does not reach a node.
std::optional<int64_t> Parser::parseDuration(std::string_view context, std::string_view expected) {
  Token t;
  if (!expect(Tok::Duration, context, expected, &t)) return std::nullopt;
  std::string problem;
  std::optional<int64_t> d = ParseDuration(t.text, problem);
  if (!d) {
    fail(t.pos, problem);
    return std::nullopt;
  }
  // Applies to ranges, subquery steps and offsets alike: `foo[0s]` and `foo offset 0s` are both
  // refused.
  if (*d == 0) {
    fail(t.pos, "duration must be greater than 0");
    return std::nullopt;
  }
  return d;
}

// Several checks may object to the same operator, and the earliest one supplies the message: `1
// and "a"` is reported for its string operand, not for the set operator. Reordering them changes
// what users see.
Node Parser::makeBinary(const Node& lhs, const Token& op, const BinaryModifiers& mods, const Node& rhs) {
  const std::string name = lower(op.text);
  const ValueType lt = lhs.type, rt = rhs.type;
  const bool set = isSetOperator(op.kind);
  if (mods.return_bool && !isComparison(op.kind)) {
    typeProblem(op.pos, "bool modifier can only be used on comparison operators");
  }
  // `1 == 1` needs bool; `foo == 1` does not.
  if (isComparison(op.kind) && !mods.return_bool && lt == ValueType::Scalar && rt == ValueType::Scalar) {
    typeProblem(op.pos, "comparisons between scalars must use BOOL modifier");
  }
  if (mods.on) {
    // `a * on(x) group_left(x) b` is refused; with ignoring the two lists may share a label.
    for (const std::string& l : mods.labels) {
      for (const std::string& g : mods.include) {
        if (l == g) typeProblem(op.pos, fmt::Sprintf("label %q must not occur in ON and GROUP clause at once", l));
      }
    }
  }
  if (!isScalarOrVector(lt)) {
    typeProblem(lhs.pos, "binary expression must contain only scalar and instant vector types");
  }
  if (!isScalarOrVector(rt)) {
    typeProblem(rhs.pos, "binary expression must contain only scalar and instant vector types");
  }
  if (lt != ValueType::Vector || rt != ValueType::Vector) {
    // Judged by the labels, so `foo + on(a) 1` is refused while an empty `on()` passes this test.
    if (!mods.labels.empty()) typeProblem(lhs.pos, "vector matching only allowed between instant vectors");
  } else if (set && (mods.card == Card::OneToMany || mods.card == Card::ManyToOne)) {
    typeProblem(lhs.pos, fmt::Sprintf("no grouping allowed for %q operation", name));
  }
  if ((lt == ValueType::Scalar || rt == ValueType::Scalar) && set) {
    typeProblem(lhs.pos, fmt::Sprintf("set operator %q not allowed in binary scalar expression", name));
  }
  Node n;
  n.kind = NodeKind::Binary;
  // Anything but two scalars counts as an instant vector, even after an operand of a wrong type,
  // so that the enclosing expression can still be parsed.
  n.type = lt == ValueType::Scalar && rt == ValueType::Scalar ? ValueType::Scalar : ValueType::Vector;
  n.pos = lhs.pos;
  return n;
}

void Parser::applyOffset(Node& n) {
  // A misplaced modifier is a failure, not a type problem: `(foo) offset 5m` stops the parse
  // although its type is an instant vector.
  if (n.kind != NodeKind::VectorSelector && n.kind != NodeKind::MatrixSelector && n.kind != NodeKind::Subquery) {
    fail(n.pos,
         "offset modifier must be preceded by an instant vector selector or range vector selector or a subquery");
  } else if (n.offset) {
    fail(n.pos, "offset may not be set multiple times");
  }
  n.offset = true;
}

// The two forms exclude each other, so `foo @ 1 @ end()` is refused, but they are recorded
// separately because parsePostfix rejects just the numeric one before a range.
void Parser::applyAt(Node& n, bool start_end) {
  if (n.kind != NodeKind::VectorSelector && n.kind != NodeKind::MatrixSelector && n.kind != NodeKind::Subquery) {
    fail(n.pos, "@ modifier must be preceded by an instant vector selector or range vector selector or a subquery");
  } else if (n.at || n.at_start_end) {
    fail(n.pos, "@ <timestamp> may not be set multiple times");
  }
  (start_end ? n.at_start_end : n.at) = true;
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t invalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    // The lead bytes E0, ED, F0 and F4 narrow these bounds. That refuses overlong forms, such as
    // E0 80 80 (80 is below A0), and code points above U+10FFFF, such as F4 90 80 80.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b < 0x80) {
      i++;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Reached by a continuation byte without a lead, by C0 and C1, which could start only
      // overlong forms, and by F5 and above.
      return i;
    }
    for (size_t k = 1; k <= n; k++) {
      // A sequence cut off by the end of the text, or broken inside, is reported at its lead byte,
      // so the position falls on a character boundary.
      if (i + k >= s.size()) return i;
      auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return i;
    }
    i += n + 1;
  }
  return std::string_view::npos;
}

// Line and column (in characters), both from 1, of a byte offset.
std::pair<size_t, size_t> lineColumn(std::string_view s, size_t pos) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos && i < s.size(); i++) {
    if (s[i] == '\n') {
      line++;
      col = 1;
    } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      col++;
    }
  }
  return {line, col};
}

}  // namespace

Error Check(std::string_view expr) {
  std::optional<Problem> problem;
  // Comes first so that the lexer and parser see just well-formed text. A malformed byte is
  // therefore reported even when a syntax error stands before it.
  if (size_t bad = invalidUtf8(expr); bad != std::string_view::npos) {
    problem = Problem{bad, "invalid UTF-8"};
  } else {
    problem = Parser(expr).Run();
  }
  // An empty Error means that the expression passed. For `foo bar` the problem lies at offset 4
  // and the message starts with "1:5: ".
  if (!problem) return {};
  auto [line, col] = lineColumn(expr, problem->pos);
  return NewError(fmt::Sprintf("%d:%d: %s", line, col, problem->text));
}

}  // namespace tunvex::exprcheck
