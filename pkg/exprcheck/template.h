// Checker of the monitoring server's templates: the label and annotation
// values of an alert rule, which the server parses as Go text/template
// texts (actions in {{ }}, strings, variables, pipelines, control
// structures) with its own template functions, before it takes a rule
// file. It gives the verdict of the server's parse (Prometheus 2.42, whose
// promtool is the oracle of the tests), not of an execution.
//
//   if (Error err = exprcheck::CheckTemplate(rule.Describe)) {
//     // err.Text() is e.g. `template: line 1: unclosed action`
//   }
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::exprcheck {

// Checks one label or annotation value. Returns an empty Error when the
// server would parse it; otherwise "template: line <n>: <problem>" for the
// first problem found (n counted from 1). Variables known to every value
// are $, $labels, $externalLabels, $externalURL and $value; the functions
// are text/template's and the server's. Safe to call from several threads.
//
// Refusals of its own, where the server would accept: text that is not
// valid UTF-8, and nesting (parentheses, control structures) deeper than
// 256 levels.
Error CheckTemplate(std::string_view text);

}  // namespace tunvex::exprcheck
