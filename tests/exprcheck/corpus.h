// Reads corpus.txt: expressions with the verdict the monitoring server's
// checker gave on each (see the file's head for its form).
#pragma once

#include <string>
#include <vector>

namespace tunvex::exprcheck::testing {

struct CorpusLine {
  int line = 0;        // line number in the file, for messages
  bool valid = false;  // "ok" (true) or "bad"
  std::string expr;
};

// The expressions of the corpus file in file order. A malformed line is
// reported in `problem` (and reading stops there).
std::vector<CorpusLine> ReadCorpus(const std::string& path, std::string& problem);

// The corpus file of the source tree.
std::string CorpusPath();

}  // namespace tunvex::exprcheck::testing
