// Checker of the monitoring server's query language (PromQL), for the
// expression of an alert rule before the rule is saved. It gives the verdict
// of the monitoring server's own parser (Prometheus 2.42, the version Debian 12
// ships, whose promtool is the oracle of tests/exprcheck): the lexical rules,
// the grammar with its operator precedence, the literals, the label matchers
// and their regular expressions, and the type rules of operators, functions
// and aggregations. It does not evaluate anything and keeps no state.
//
//   if (Error err = exprcheck::Check(rule.Expr)) {
//     // err.Text() is e.g. `1:6: expected type range vector in call to function "rate", got instant vector`
//   }
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::exprcheck {

// Checks one expression. Returns an empty Error when the monitoring server
// would accept `expr`; otherwise an error whose text is
// "<line>:<column>: <problem>", line and column counted from 1 (the column in
// characters) at the place of the first problem found. Safe to call from
// several threads at once.
//
// Refusals of its own, where the server would accept: text that is not
// valid UTF-8 (a rule file cannot carry it), nesting (parentheses,
// arguments, signs, "^" chains) deeper than 256 levels, so that checking
// never exhausts a thread's stack, and matcher patterns too large to check
// quickly (matcher_regex.h).
Error Check(std::string_view expr);

}  // namespace tunvex::exprcheck
