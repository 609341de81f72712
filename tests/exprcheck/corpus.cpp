/*
 * Turns each corpus line, such as ok "up", into a record of line number, verdict and decoded
 * expression. Reading stops at the first malformed line and returns the records before it, so a
 * caller looks at the problem text first.
 */
#include "tests/exprcheck/corpus.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace tunvex::exprcheck::testing {

std::vector<CorpusLine> ReadCorpus(const std::string& path, std::string& problem) {
  std::vector<CorpusLine> out;
  std::ifstream in(path);
  if (!in) {
    problem = "cannot open " + path;
    return out;
  }
  std::string text;
  // Comments and empty lines count too, so the number matches an editor's.
  for (int n = 1; std::getline(in, text); n++) {
    if (text.empty() || text[0] == '#') continue;
    size_t blank = text.find(' ');
    std::string verdict = text.substr(0, blank);
    if (blank == std::string::npos || (verdict != "ok" && verdict != "bad")) {
      problem = "line " + std::to_string(n) + ": expected \"ok\" or \"bad\" and a blank";
      return out;
    }
    // With exceptions off, bad JSON gives a discarded value, which is_string() refuses.
    nlohmann::json expr = nlohmann::json::parse(text.substr(blank + 1), nullptr, false);
    if (!expr.is_string()) {
      problem = "line " + std::to_string(n) + ": the expression is no JSON string";
      return out;
    }
    out.push_back(CorpusLine{n, verdict == "ok", expr.get<std::string>()});
  }
  return out;
}

std::string CorpusPath() { return TUNVEX_EXPRCHECK_CORPUS; }

}  // namespace tunvex::exprcheck::testing
