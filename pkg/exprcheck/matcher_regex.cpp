#include "pkg/exprcheck/matcher_regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/exprcheck/regex_tree.h"

namespace tunvex::exprcheck {
namespace {

constexpr int64_t kMaxMem = 256 << 10;  // RE2's budget for one compiled pattern
// RE2 spends time on every character and every class it parses (30,000
// \pL take seconds) and on every copy of a repeated part it writes out
// before compiling, whatever its memory budget: a pattern is refused before
// RE2 sees it when it is longer than this, when its classes hold more runes
// (as the server counts them), or when it has more nodes once its
// repetitions are written out. These bounds lie far below what the server
// takes and far above any alert rule's needs.
constexpr size_t kMaxCheckedBytes = 256 << 10;
constexpr int64_t kMaxCheckedRunes = 1 << 18;
constexpr int64_t kMaxCheckedNodes = 1 << 18;
// The runes a Unicode class (\p...) is taken to hold when the pattern could
// not be parsed through (at most 1,244 in the server's tables, twice that
// with case folding).
constexpr int64_t kUnicodeClassRunes = 2 * 1400;

// Scripts that RE2 knows but Go's Unicode 13 tables do not.
constexpr std::array<std::string_view, 7> kNewerScripts = {"Cypro_Minoan", "Kawi", "Nag_Mundari", "Old_Uyghur",
                                                           "Tangsa",       "Toto", "Vithkuqi"};

bool isWordChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Walks a pattern (one RE2 has parsed) the way Go's parser reads it: to find
// the places where Go's syntax refuses what RE2 accepts and to decide
// whether the pattern matches the empty text. (The limits on the tree Go
// builds are regex_tree.h's.)
class GoSyntaxScan {
 public:
  explicit GoSyntaxScan(std::string_view p) : p_(p) { frames_.push_back(Frame{}); }

  // The problem, or the empty text.
  std::string Run();
  // After a sound Run: whether the pattern matches the empty text.
  bool Nullable() const { return nullable_; }
  // After Run: the pattern with each counted repetition cut to one copy at
  // most ("{3}" is "{1,1}", "{0,5}" is "{0,1}", "{2,}" is "{1,}"): the same
  // syntax, the same match of the empty text, and no repetition nested in
  // another that RE2's bound on their copies could refuse.
  std::string WithCountsCut() const;

 private:
  struct Item {
    int lit = 0;            // length of a literal run, 0 for other nodes
    bool nullable = false;  // matches the empty text
  };
  struct Frame {
    bool capture = false;
    int alts = 0;  // finished alternatives
    bool has_last = false;
    Item last{};                  // the last item of the current concatenation, still open to a repetition
    bool concat_nullable = true;  // all folded items match the empty text
    bool alt_nullable = false;    // one finished alternative does
  };

  void fold(Frame& f) {
    if (!f.has_last) return;
    f.concat_nullable = f.concat_nullable && f.last.nullable;
    f.has_last = false;
  }
  void push(Item it) {
    Frame& f = frames_.back();
    fold(f);
    f.last = it;
    f.has_last = true;
  }
  void literal() {
    Frame& f = frames_.back();
    if (f.has_last && f.last.lit > 0) {
      f.last.lit++;
    } else {
      push(Item{1, false});
    }
  }
  void atom(bool nullable) { push(Item{0, nullable}); }
  // A repetition of the last item; `optional` when it allows no occurrence.
  void repeat(bool optional) {
    Frame& f = frames_.back();
    if (!f.has_last) return;  // RE2 reports it
    if (f.last.lit >= 2) {    // only the last character repeats
      f.last.lit--;
      push(Item{0, optional});
      return;
    }
    f.last.lit = 0;
    f.last.nullable = f.last.nullable || optional;
  }
  // Ends the current concatenation; whether it matches the empty text.
  bool endConcat(Frame& f) {
    fold(f);
    bool nullable = f.concat_nullable;
    f.concat_nullable = true;
    return nullable;
  }
  void bar() {
    Frame& f = frames_.back();
    f.alt_nullable = endConcat(f) || f.alt_nullable;
    f.alts++;
  }
  // The node of a finished group (or of the whole pattern).
  Item close(Frame& f) {
    bool c = endConcat(f);
    return Item{0, c || (f.alts > 0 && f.alt_nullable)};
  }

  static std::string checkScript(std::string_view name) {
    if (!name.empty() && name[0] == '^') name.remove_prefix(1);
    for (std::string_view s : kNewerScripts) {
      if (s == name) return "invalid character class range: `\\p{" + std::string(name) + "}`";
    }
    return {};
  }
  // Checks "\p{Name}" at i (after the backslash and p); returns the index after it.
  size_t unicodeClass(size_t i, std::string& problem) {
    if (i < p_.size() && p_[i] == '{') {
      size_t close = p_.find('}', i);
      if (close == std::string_view::npos) return p_.size();
      problem = checkScript(p_.substr(i + 1, close - i - 1));
      return close + 1;
    }
    return i + 1;
  }
  // A number of a repetition at j, without leading zeros; false if none.
  // `big` is set for a count above 1000.
  bool repeatCount(size_t& j, bool& big, int& value) const {
    size_t start = j;
    value = 0;
    while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
      if (value <= 1000) value = value * 10 + (p_[j] - '0');
      j++;
    }
    big = big || value > 1000;
    return j > start && !(j - start > 1 && p_[start] == '0');
  }
  // "{n}", "{n,}" or "{n,m}" at i, with its counts (max -1 for none);
  // otherwise "{" is a literal character. `big` is set when a count is
  // above 1000, which Go refuses even where RE2, for counts of nine digits
  // or more, reads the braces as literals.
  bool repeatSyntax(size_t i, size_t& end, bool& big, int& min, int& max) const {
    size_t j = i + 1;
    big = false;
    if (!repeatCount(j, big, min)) return false;
    max = min;
    if (j < p_.size() && p_[j] == ',') {
      j++;
      max = -1;
      if (j < p_.size() && p_[j] != '}' && !repeatCount(j, big, max)) return false;
    }
    if (j >= p_.size() || p_[j] != '}') return false;
    end = j + 1;
    return true;
  }

  struct Count {
    size_t begin = 0, end = 0;  // the text "{...}"
    std::string cut;
  };

  std::string_view p_;
  std::vector<Frame> frames_;
  std::vector<Count> counts_;
  bool nullable_ = false;
};

std::string GoSyntaxScan::WithCountsCut() const {
  std::string out;
  size_t at = 0;
  for (const Count& c : counts_) {
    out.append(p_.substr(at, c.begin - at)).append(c.cut);
    at = c.end;
  }
  return out.append(p_.substr(at));
}

std::string GoSyntaxScan::Run() {
  std::string problem;
  size_t i = 0, n = p_.size();
  auto isOctal = [&](size_t k) { return k < n && p_[k] >= '0' && p_[k] <= '7'; };
  while (i < n && problem.empty()) {
    char c = p_[i];
    if (c == '\\') {
      if (i + 1 >= n) break;
      char e = p_[i + 1];
      if (e == 'Q') {
        size_t end = p_.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? n : end;
        for (size_t j = i + 2; j < stop; j++) {
          if ((static_cast<unsigned char>(p_[j]) & 0xC0) != 0x80) literal();  // one per character
        }
        i = end == std::string_view::npos ? n : end + 2;
      } else if (e == 'C') {
        return "invalid escape sequence: `\\C`";
      } else if (e == 'p' || e == 'P') {
        i = unicodeClass(i + 2, problem);
        atom(false);
      } else if (std::string_view("dDsSwWb").find(e) != std::string_view::npos) {
        atom(false);  // a class, or a word boundary, which the empty text lacks
        i += 2;
      } else if (e == 'B' || e == 'A' || e == 'z') {
        atom(true);  // empty-width assertions that hold on the empty text
        i += 2;
      } else if (e == 'x') {
        size_t close = i + 2 < n && p_[i + 2] == '{' ? p_.find('}', i + 2) : std::string_view::npos;
        i = close != std::string_view::npos ? close + 1 : std::min(n, i + 4);
        literal();
      } else if (e >= '0' && e <= '7') {
        i += 2;  // up to three octal digits make one character
        if (isOctal(i)) i++;
        if (isOctal(i)) i++;
        literal();
      } else {
        literal();
        i += 2;
        while (i < n && (static_cast<unsigned char>(p_[i]) & 0xC0) == 0x80) i++;
      }
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < n && p_[j] == '^') j++;
      if (j < n && p_[j] == ']') j++;
      while (j < n && p_[j] != ']' && problem.empty()) {
        if (p_[j] == '[' && j + 1 < n && p_[j + 1] == ':') {
          size_t close = p_.find(":]", j + 2);
          j = close == std::string_view::npos ? j + 1 : close + 2;
        } else if (p_[j] == '\\' && j + 1 < n) {
          j = (p_[j + 1] == 'p' || p_[j + 1] == 'P') ? unicodeClass(j + 2, problem) : j + 2;
        } else {
          j++;
        }
      }
      atom(false);
      i = j + 1;
    } else if (c == '(') {
      if (i + 1 < n && p_[i + 1] == '?') {
        if (i + 3 < n && p_[i + 2] == 'P' && p_[i + 3] == '<') {
          size_t close = p_.find('>', i + 4);
          if (close == std::string_view::npos) break;  // RE2 reports it
          std::string_view name = p_.substr(i + 4, close - i - 4);
          if (name.empty() || !std::all_of(name.begin(), name.end(), isWordChar)) {
            return "invalid named capture: `" + std::string(p_.substr(i, close + 1 - i)) + "`";
          }
          frames_.push_back(Frame{true});
          i = close + 1;
        } else {
          size_t j = i + 2;
          while (j < n && std::string_view("imsU-").find(p_[j]) != std::string_view::npos) j++;
          if (j >= n) break;
          if (p_[j] == ':') frames_.push_back(Frame{false});  // "(?i)" alone opens no group
          i = j + 1;
        }
      } else {
        frames_.push_back(Frame{true});
        i++;
      }
    } else if (c == ')') {
      if (frames_.size() > 1) {
        Item it = close(frames_.back());
        frames_.pop_back();
        push(it);
      }
      i++;
    } else if (c == '|') {
      bar();
      i++;
    } else if (c == '*' || c == '+' || c == '?') {
      repeat(c != '+');
      i++;
      if (i < n && p_[i] == '?') i++;
    } else if (c == '{') {
      size_t end = 0;
      bool big = false;
      int min = 0, max = 0;
      if (repeatSyntax(i, end, big, min, max)) {
        if (big) return "invalid repeat count: `" + std::string(p_.substr(i, end - i)) + "`";
        repeat(min == 0);  // "{0}", "{0,}", "{0,5}"
        if (max < 0 || min <= max) {
          counts_.push_back(Count{i, end,
                                  "{" + std::to_string(std::min(min, 1)) + "," +
                                      (max < 0 ? std::string() : std::to_string(std::min(max, 1))) + "}"});
        }
        i = end;
        if (i < n && p_[i] == '?') i++;
      } else {
        literal();
        i++;
      }
    } else if (c == '.') {
      atom(false);
      i++;
    } else if (c == '^' || c == '$') {
      atom(true);
      i++;
    } else {
      literal();
      i++;
      while (i < n && (static_cast<unsigned char>(p_[i]) & 0xC0) == 0x80) i++;  // rest of a UTF-8 sequence
    }
  }
  if (!problem.empty()) return problem;

  // Groups left open are RE2's to report.
  while (frames_.size() > 1) {
    Item it = close(frames_.back());
    frames_.pop_back();
    push(it);
  }
  nullable_ = close(frames_.back()).nullable;
  return {};
}

// The check of both forms: `standalone` when the server also parses the
// pattern on its own (matchers), else only the anchored text (relabel rules).
std::string checkPattern(const std::string& pattern, bool standalone, bool& matches_empty) {
  matches_empty = false;
  if (pattern.size() > kMaxCheckedBytes) {
    return "error parsing regexp: pattern longer than " + std::to_string(kMaxCheckedBytes) + " bytes";
  }
  // The server's limits, on the tree it builds for the anchored pattern
  // (which holds the pattern's own).
  TreeLimits limits = ParseTreeLimits("^(?:" + pattern + ")$");
  if (!limits.problem.empty()) return "error parsing regexp: " + limits.problem;
  int64_t runes = limits.classRunes;
  if (!limits.complete) {
    for (size_t at = 0; (at = pattern.find('\\', at)) != std::string::npos; at += 2) {
      if (at + 1 < pattern.size() && (pattern[at + 1] == 'p' || pattern[at + 1] == 'P')) runes += kUnicodeClassRunes;
    }
  }
  if (runes > kMaxCheckedRunes) return "error parsing regexp: character classes too large to check";
  if (limits.expandedNodes > kMaxCheckedNodes) return "error parsing regexp: repetitions too large to check";

  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxMem);
  // A matcher's pattern must stand on its own: "a)|(b" is refused although
  // the anchored text would parse. A pattern too large for RE2's small
  // budget has parsed all the same.
  auto parsedText = [&](const std::string& p) { return standalone ? p : "^(?:" + p + ")$"; };
  std::string judged = pattern;
  auto alone = std::make_unique<RE2>(parsedText(judged), opts);
  // RE2 bounds the copies of nested repetitions as the server does (on its
  // tree, checked above) but also below a repetition of no copies, where
  // the server does not look: then RE2 judges the rest of the syntax on the
  // pattern with its counts cut. Where the tree was not built whole, only a
  // fault found that way is taken.
  if (alone->error_code() == RE2::ErrorRepeatSize) {
    GoSyntaxScan counts(pattern);
    counts.Run();
    std::string cutText = counts.WithCountsCut();
    auto cut = std::make_unique<RE2>(parsedText(cutText), opts);
    if (limits.complete || (!cut->ok() && cut->error_code() != RE2::ErrorPatternTooLarge)) {
      judged = std::move(cutText);
      alone = std::move(cut);
    }
  }
  // RE2's refusal, naming the pattern as given (RE2 names the whole text
  // for the faults it finds after the server's tree was built).
  auto refusal = [&](const RE2& re) {
    std::string text = re.error();
    size_t at = judged == pattern ? std::string::npos : text.find(judged);
    if (at != std::string::npos) text.replace(at, judged.size(), pattern);
    return "error parsing regexp: " + text;
  };
  if (!alone->ok() && alone->error_code() != RE2::ErrorPatternTooLarge) return refusal(*alone);
  const std::string anchoredText = "^(?:" + judged + ")$";
  GoSyntaxScan scan(standalone ? judged : anchoredText);
  std::string problem = scan.Run();
  if (!problem.empty()) return "error parsing regexp: " + problem;
  // The anchored text is parsed even when the pattern alone is too large to
  // compile: a "\Q" without "\E" takes its closing ")$" in.
  std::unique_ptr<RE2> anchored;
  if (standalone) anchored = std::make_unique<RE2>(anchoredText, opts);
  const RE2& whole = standalone ? *anchored : *alone;
  if (whole.ok()) {
    matches_empty = RE2::FullMatch("", whole);
    return {};
  }
  if (whole.error_code() != RE2::ErrorPatternTooLarge) return refusal(whole);
  matches_empty = scan.Nullable();
  return {};
}

}  // namespace

std::string CheckMatcherRegex(const std::string& pattern, bool& matches_empty) {
  return checkPattern(pattern, true, matches_empty);
}

std::string CheckAnchoredRegex(const std::string& pattern) {
  bool matches_empty = false;
  return checkPattern(pattern, false, matches_empty);
}

bool MatchesEmptyByStructure(const std::string& pattern) {
  GoSyntaxScan scan(pattern);
  return scan.Run().empty() && scan.Nullable();
}

}  // namespace tunvex::exprcheck
