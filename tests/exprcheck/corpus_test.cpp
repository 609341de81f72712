// The checker against the recorded verdicts of the monitoring server's own
// checker (exprcheck_promtool_test shows that they are promtool's).
#include "tests/exprcheck/corpus.h"

#include <gtest/gtest.h>

#include "pkg/exprcheck/exprcheck.h"

namespace tunvex::exprcheck::testing {
namespace {

TEST(ExprcheckCorpus, EveryVerdictIsTheRecordedOne) {
  std::string problem;
  std::vector<CorpusLine> corpus = ReadCorpus(CorpusPath(), problem);
  ASSERT_EQ(problem, "");
  size_t valid = 0;
  for (const CorpusLine& c : corpus) valid += c.valid;
  ASSERT_GE(corpus.size(), 300u);
  ASSERT_GE(valid, 100u);
  ASSERT_GE(corpus.size() - valid, 100u);

  for (const CorpusLine& c : corpus) {
    Error err = Check(c.expr);
    EXPECT_EQ(!err, c.valid) << "corpus line " << c.line << ": " << c.expr
                             << (err ? "\n  refused: " + err.Text() : "\n  accepted");
  }
}

}  // namespace
}  // namespace tunvex::exprcheck::testing
