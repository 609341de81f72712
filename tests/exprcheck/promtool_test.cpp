// The monitoring server's own checker as the oracle: the recorded verdicts of
// corpus.txt are those of `promtool check rules`, and exprcheck::Check agrees
// with promtool on expressions made by mutating the corpus's valid lines.
// Skipped where promtool (Debian package prometheus) is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/exprcheck/exprcheck.h"
#include "tests/exprcheck/corpus.h"

namespace tunvex::exprcheck::testing {
namespace {

std::string findPromtool() {
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/promtool";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A YAML double-quoted scalar holding the UTF-8 text s exactly.
std::string yamlQuote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
      i++;
    } else if (b < 0x20 || b == 0x7F) {
      snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      i++;
    } else if (b < 0x80) {
      out += static_cast<char>(b);
      i++;
    } else {
      size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      uint32_t cp = b & (0xFF >> (n + 1));
      for (size_t k = 1; k < n && i + k < s.size(); k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Characters YAML does not take as they are.
      if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
        snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  return out + "\"";
}

struct PromtoolVerdicts {
  std::map<size_t, std::string> refused;  // index of the expression -> promtool's message
  std::string problem;                    // the run itself went wrong
};

// Checks all expressions with one run of promtool on a rule file that holds
// one alert, in a group of its own, per expression.
PromtoolVerdicts runPromtool(const std::string& promtool, const std::vector<std::string>& exprs) {
  PromtoolVerdicts v;
  std::string dir = (std::filesystem::temp_directory_path() / "exprcheck-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    v.problem = "mkdtemp failed";
    return v;
  }
  const std::string file = dir + "/rules.yml";
  {
    std::ofstream out(file);
    out << "groups:\n";
    for (size_t i = 0; i < exprs.size(); i++) {
      out << "- name: g" << i << "\n  rules:\n  - alert: a" << i << "\n    expr: " << yamlQuote(exprs[i]) << "\n";
    }
  }
  // Both paths are ours; the program's path comes from PATH and is quoted.
  std::string quoted = "'";
  for (char c : promtool) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string output;
  if (FILE* p = popen((quoted + " check rules " + file + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);

  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    size_t g = line.find("group \"g");
    if (g != std::string_view::npos) {
      size_t idx = std::stoul(std::string(line.substr(g + 8)));
      size_t msg = line.find("\": ", line.find("\"a", g));
      v.refused[idx] = msg == std::string_view::npos ? std::string(line) : std::string(line.substr(msg + 3));
    } else if (line.find(file) != std::string_view::npos && line.find("Checking") == std::string_view::npos) {
      v.problem = "unexpected promtool output: " + std::string(line);
    }
  }
  if (output.find(v.refused.empty() ? "SUCCESS" : "FAILED") == std::string::npos) {
    v.problem = "promtool gave no verdict:\n" + output;
  }
  return v;
}

class ExprcheckPromtool : public ::testing::Test {
 protected:
  void SetUp() override {
    promtool_ = findPromtool();
    if (promtool_.empty()) GTEST_SKIP() << "promtool is not installed";
    std::string problem;
    corpus_ = ReadCorpus(CorpusPath(), problem);
    ASSERT_EQ(problem, "");
    ASSERT_FALSE(corpus_.empty());
  }

  std::string promtool_;
  std::vector<CorpusLine> corpus_;
};

TEST_F(ExprcheckPromtool, RecordedVerdictsArePromtools) {
  std::vector<std::string> exprs;
  for (const CorpusLine& c : corpus_) exprs.push_back(c.expr);
  PromtoolVerdicts v = runPromtool(promtool_, exprs);
  ASSERT_EQ(v.problem, "");
  for (size_t i = 0; i < corpus_.size(); i++) {
    auto it = v.refused.find(i);
    EXPECT_EQ(it == v.refused.end(), corpus_[i].valid)
        << "corpus line " << corpus_[i].line << ": " << corpus_[i].expr
        << (it == v.refused.end() ? "\n  promtool accepts it" : "\n  promtool: " + it->second);
  }
}

// Mutants of the valid lines sit next to the boundary of the language, where
// a checker is most likely to differ from the server.
TEST_F(ExprcheckPromtool, CheckerAgreesOnMutatedExpressions) {
  std::set<std::string> known;
  std::vector<std::string> seeds;
  for (const CorpusLine& c : corpus_) {
    known.insert(c.expr);
    bool ascii = true;
    for (char ch : c.expr) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (c.valid && ascii && c.expr.size() < 400) seeds.push_back(c.expr);
  }
  ASSERT_GE(seeds.size(), 100u);

  static const std::vector<std::string> kFragments = {
      "(",           ")",      "[",       "]",        "{",    "}",    ",",      "+",
      "-",           "*",      "^",       "==",       ">",    "bool", " on(a)", " ignoring(a)",
      " group_left", "by (a)", "without", " offset ", "5m",   ":",    "@",      "1",
      "\"a\"",       "x",      "sum",     " and ",    " or ", "=",    "!=",     "=~",
      "#",           "\n",     " ",       "rate",     "inf",  "[5m]", "[5m:]",  " offset 1m",
      " @ 1",        ".",      "e",       "0x"};
  std::mt19937 rng(20);
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  auto mutate = [&](std::string s) {
    size_t i = below(s.size() + 1);
    const std::string& fragment = kFragments[below(kFragments.size())];
    switch (rng() % 6) {
      case 0:  // delete a character
        if (i < s.size()) s.erase(i, 1);
        break;
      case 1:  // insert a fragment
        s.insert(i, fragment);
        break;
      case 2: {  // delete a stretch
        size_t j = below(s.size() + 1);
        s.erase(std::min(i, j), std::max(i, j) - std::min(i, j));
        break;
      }
      case 3: {  // double a stretch
        size_t j = i + below(s.size() - i + 1);
        s.insert(i, s.substr(i, j - i));
        break;
      }
      case 4:  // replace a character by a fragment
        if (i < s.size()) s.replace(i, 1, fragment);
        break;
      default:  // swap two characters
        if (!s.empty()) std::swap(s[below(s.size())], s[below(s.size())]);
    }
    return s;
  };
  std::vector<std::string> mutants;
  std::set<std::string> seen;
  while (mutants.size() < 3000) {
    std::string m = mutate(seeds[below(seeds.size())]);
    if (rng() % 3 == 0) m = mutate(m);
    if (!known.count(m) && seen.insert(m).second) mutants.push_back(m);
  }

  PromtoolVerdicts v = runPromtool(promtool_, mutants);
  ASSERT_EQ(v.problem, "");
  ASSERT_GT(v.refused.size(), 100u);
  ASSERT_LT(v.refused.size(), mutants.size() - 100);
  for (size_t i = 0; i < mutants.size(); i++) {
    auto it = v.refused.find(i);
    Error err = Check(mutants[i]);
    // The checker's one deliberate difference: it limits the nesting depth.
    if (err && err.Text().find("expression nests deeper than") != std::string::npos) continue;
    EXPECT_EQ(!err, it == v.refused.end())
        << "expression: " << mutants[i]
        << (it == v.refused.end() ? "\n  promtool accepts it" : "\n  promtool: " + it->second)
        << (err ? "\n  checker: " + err.Text() : "\n  checker accepts it");
  }
}

}  // namespace
}  // namespace tunvex::exprcheck::testing
