// The form of the checker's errors and the behaviour the monitoring server
// cannot show. Which expressions are accepted is tested against promtool's
// verdicts in tests/exprcheck.
#include "pkg/exprcheck/exprcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace tunvex::exprcheck {
namespace {

TEST(Check, AcceptsSoundExpressions) {
  for (const char* expr : {
           "up",
           "sum by (job) (rate(http_requests_total{code=~\"5..\"}[5m])) / ignoring(code) group_left "
           "sum by (job) (rate(http_requests_total[5m])) > bool 0.1",
           "histogram_quantile(0.99, rate(x_bucket[3m] offset -1h @ end())) * 1e3",
           "max_over_time(rate(x[1m])[1h:5m]) unless on(instance) absent(y)",
       }) {
    EXPECT_FALSE(Check(expr)) << expr << ": " << Check(expr).Text();
  }
}

// "<line>:<column>: <problem>", at the first problem, the column counted in
// characters.
TEST(Check, ErrorNamesPositionAndProblem) {
  struct Case {
    const char* expr;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "1:1: no expression found in input"},
           {"rate(x)", "1:6: expected type range vector in call to function \"rate\", got instant vector"},
           {"sum by (a:b) (x)", "1:9: unexpected metric identifier \"a:b\" in grouping opts, expected label"},
           {"x[5m", "1:5: unexpected end of input in subquery or range, expected \":\" or \"]\""},
           {"1 == 1", "1:3: comparisons between scalars must use BOOL modifier"},
           {"x @ 1e19", "1:1: timestamp out of bounds for @ modifier: 1e19"},
           {"{a=~\"(\"}", "1:2: error parsing regexp: missing ): ("},
           {"{a=\"\"}", "1:1: vector selector must contain at least one non-empty matcher"},
           {"{a=\"é\"} + é", "1:11: unexpected character: \"é\""},
           {"sum(x)\n  + rate(y)", "2:10: expected type range vector in call to function \"rate\", got instant vector"},
           // A syntax error wins over a type problem before it, as on the server.
           {"rate(x) +", "1:10: unexpected end of input"},
       }) {
    Error err = Check(c.expr);
    ASSERT_TRUE(err) << c.expr;
    EXPECT_EQ(err.Text(), c.text) << c.expr;
  }
}

// A rule file cannot carry text that is not UTF-8.
TEST(Check, RefusesInvalidUtf8) {
  for (std::string expr : {
           std::string("up{a=\"\xff\"}"),
           std::string("up{a=\"\xC0\x80\"}"),          // overlong
           std::string("up{a=\"\xED\xA0\x80\"}"),      // surrogate
           std::string("up{a=\"\xF4\x90\x80\x80\"}"),  // beyond U+10FFFF
           std::string("up{a=\"\xE2\x82"),             // cut short
       }) {
    EXPECT_EQ(Check(expr).Text(), "1:7: invalid UTF-8") << expr;
  }
}

// The server parses any depth; the checker stops at 256 levels so that its
// recursion stays far within a thread's stack.
TEST(Check, LimitsNestingDepth) {
  auto nested = [](int n) { return std::string(n, '(') + "x" + std::string(n, ')'); };
  EXPECT_FALSE(Check(nested(255)));
  EXPECT_EQ(Check(nested(256)).Text(), "1:257: expression nests deeper than 256 levels");
  EXPECT_FALSE(Check(std::string(255, '-') + "x"));
  EXPECT_TRUE(Check(std::string(256, '-') + "x"));
  std::string pow = "2";
  for (int i = 0; i < 300; i++) pow += "^2";
  EXPECT_TRUE(Check(pow));
  std::string sum = "x";
  for (int i = 0; i < 10000; i++) sum += " + x";  // a long chain is no nesting
  EXPECT_FALSE(Check(sum));
}

}  // namespace
}  // namespace tunvex::exprcheck
