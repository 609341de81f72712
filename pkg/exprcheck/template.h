// Checker of the monitoring server's templates: the label and annotation
// values of an alert rule, which the server parses as Go text/template
// texts (actions in {{ }}, strings, variables, pipelines, control
// structures) with its own template functions, before it takes a rule
// file. It gives the verdict of the server's parse (Prometheus 2.42, whose
// promtool is the oracle of the tests), not of an execution.
//
//   if (Error err = exprcheck::CheckTemplate(rule.Describe, rule.RuleAlias)) {
//     // err.Text() is e.g. `template: line 1: unclosed action`
//   }
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::exprcheck {

// Checks one label or annotation value of the alert named alert. Returns
// an empty Error when the server would parse it; otherwise
// "template: line <n>: <problem>" for the first problem found (n counted
// from 1). Variables known to every value are $, $labels, $externalLabels,
// $externalURL and $value; the functions are text/template's and the
// server's. Names (of fields, variables, functions) are made of "_" and
// the letters and digits of the server's Unicode tables. Templates are
// known by their names' values ("a", `a` and "\x61" are one), and the
// server names the value itself "__alert_<alert>": a define or block of
// that name with content is refused (not checked when alert is empty).
// Safe to call from several threads.
//
// Refusals of its own, where the server would accept: text that is not
// valid UTF-8, and nesting (parentheses, control structures) deeper than
// 256 levels.
Error CheckTemplate(std::string_view text, std::string_view alert = {});

}  // namespace tunvex::exprcheck
