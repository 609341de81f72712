/*
 * Builds the tree that the server's regular-expression parser would build for a pattern, to
 * measure it: nothing is matched or compiled here. ParseTreeLimits runs one TreeBuilder over the
 * text; parse() reads it left to right and pushes nodes on a stack, where open groups and "|"
 * stand as markers until concat() and alternate() fold what lies above them into one node. Pushing
 * a node counts its runes, measures it and checks the limits, so the order of pushes and merges
 * affects the counts. Two exceptions end a walk early: LimitPassed carries a message, NotAPattern
 * leaves the syntax to be judged elsewhere.
 */
#include "pkg/exprcheck/regex_tree.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tunvex::exprcheck {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
// Folding can change nothing outside [kMinFold, kMaxFold].
constexpr char32_t kMinFold = 0x41;
constexpr char32_t kMaxFold = 0x1E943;
// The ranges counted for one class taken from a Unicode table (\pL, the
// largest, has 646 in the server's tables) and for the case variants that
// folding adds to non-ASCII characters.
constexpr int64_t kTableRanges = 700;
// Counts saturate here instead of overflowing: two values of at most 2^60 add up to 2^61, which
// still fits an int64_t.
constexpr int64_t kBig = int64_t{1} << 60;
// The steps a check may take (a tenth of a second or so).
constexpr int64_t kMaxWork = int64_t{1} << 21;

int64_t satAdd(int64_t a, int64_t b) { return std::min(kBig, a + b); }
// The division comes before the product, so an oversized product is never computed. Both arguments
// must not be negative.
int64_t satMul(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kBig / b ? kBig : a * b;
}

// The parse tree's operators, in the server's order (merges compare them).
enum Op : uint8_t {
  kNoMatch = 1,
  kEmptyMatch,
  // From here to kAnyChar the operators run from narrow to wide. swapVerticalBar and factor rely
  // on it to pick the node that absorbs the other, so these four must keep their order.
  kLiteral,
  kCharClass,
  kAnyCharNotNL,
  kAnyChar,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,
  kStar,
  kPlus,
  kQuest,
  kRepeat,
  kConcat,
  kAlternate,
  // The values from here on are markers that live only on the stack; "op < kLeftParen" is the test
  // for a real node. A closed capturing group's marker is turned into its kCapture node.
  kLeftParen = 128,
  kVerticalBar,
};

// Bits of the parser's state, copied into nodes as they are made. kWasDollar is set on nodes
// alone: it tells "$" from "\z", which share the operator kEndText.
enum Flag : uint16_t {
  kFoldCase = 1,
  kClassNL = 4,
  kDotNL = 8,
  kOneLine = 16,
  kNonGreedy = 32,
  kPerlX = 64,
  kUnicodeGroups = 128,
  kWasDollar = 256,
};
// The flags a pattern starts with. kOneLine makes "^" and "$" the ends of the text until "(?m)"
// clears it, and kClassNL lets a negated class such as [^a] include the newline.
constexpr uint16_t kPerl = kClassNL | kOneLine | kPerlX | kUnicodeGroups;

// One member of a simple case-folding orbit after c (ASCII letters, with the
// Kelvin sign and the long s in the orbits of k and s); c itself when it
// folds to nothing. Non-ASCII characters are taken as folding to nothing;
// classes estimate what their folding adds (Class::foldExtra).
char32_t simpleFold(char32_t c) {
  switch (c) {
    case 'K':
      return 'k';
    case 'k':
      return 0x212A;
    case 0x212A:
      return 'K';
    case 'S':
      return 's';
    case 's':
      return 0x17F;
    case 0x17F:
      return 'S';
    default:
      break;
  }
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 'a' && c <= 'z') return c - 32;
  return c;
}

// The smallest member of c's folding orbit, the one form under which case-insensitive literals are
// stored, so that "(?i)k" and "(?i)K" compare equal. For 'k' the walk is U+212A, then 'K', then
// back to 'k', and gives 'K'. It ends because simpleFold's orbits are closed cycles.
char32_t minFoldRune(char32_t c) {
  char32_t m = c;
  for (char32_t f = simpleFold(c); f != c; f = simpleFold(f)) m = std::min(m, f);
  return m;
}

// A character class: exact ranges, plus classes of Unicode tables (and the
// case variants of non-ASCII characters) known only by name and an upper
// estimate of their ranges.
struct Class {
  std::vector<std::pair<char32_t, char32_t>> ranges;  // sorted, disjoint, not adjacent
  std::vector<std::string> tables;                    // sorted names
  int64_t tableRanges = 0;

  // Each range counts as two runes, its low and high end. One \pL is 2 * 700 = 1400, so 180 of
  // them make 252000, below 2^18 = 262144, and 190 make 266000, above it.
  int64_t runes() const { return satMul(2, satAdd(static_cast<int64_t>(ranges.size()), tableRanges)); }
  // Only when this holds do the ranges describe the whole content. Code that turns a class into a
  // literal or an "any character" operator must ask first.
  bool exact() const { return tables.empty(); }
  bool operator==(const Class& o) const {
    return ranges == o.ranges && tables == o.tables && tableRanges == o.tableRanges;
  }

  // Restores the order that `ranges` promises, after addRange, addFolded or add have appended at
  // the end. Neighbours join as well as overlaps: a-c and d-f become a-f. The names are sorted so
  // that operator== does not depend on the order in which they were added.
  void normalize() {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<char32_t, char32_t>> out;
    for (const auto& r : ranges) {
      if (!out.empty() && r.first <= out.back().second + 1) {
        out.back().second = std::max(out.back().second, r.second);
      } else {
        out.push_back(r);
      }
    }
    ranges = std::move(out);
    std::sort(tables.begin(), tables.end());
  }
  void addRange(char32_t lo, char32_t hi) { ranges.emplace_back(lo, hi); }
  void addTable(std::string name, int64_t n) {
    tables.push_back(std::move(name));
    tableRanges = satAdd(tableRanges, n);
  }
  // Adds the range and the case variants of its characters. For 'k' to 'k' it appends k, U+212A
  // and K. A range that reaches non-ASCII letters within the folding bounds also gets a "fold"
  // entry, after which the class is no longer exact.
  void addFolded(char32_t lo, char32_t hi) {
    addRange(lo, hi);
    if (hi < kMinFold || lo > kMaxFold) return;
    const char32_t flo = std::max(lo, kMinFold), fhi = std::min(hi, kMaxFold);
    // ASCII letters fold exactly; other characters add at most a few
    // variants each, counted as one range per character.
    const char32_t asciiHi = std::min<char32_t>(fhi, 0x7F);
    for (char32_t c = flo; c <= asciiHi; ++c) {
      for (char32_t f = simpleFold(c); f != c; f = simpleFold(f)) addRange(f, f);
    }
    if (fhi >= 0x80) {
      const char32_t from = std::max<char32_t>(flo, 0x80);
      addTable("fold", std::min<int64_t>(static_cast<int64_t>(fhi - from) + 1, kTableRanges));
    }
  }
  void add(const Class& o) {
    ranges.insert(ranges.end(), o.ranges.begin(), o.ranges.end());
    tables.insert(tables.end(), o.tables.begin(), o.tables.end());
    tableRanges = satAdd(tableRanges, o.tableRanges);
  }
  // Needs normalized ranges, since it walks the gaps between them: 'a' alone becomes 0-0x60 and
  // 0x62-0x10FFFF. Tables are only renamed and counted one range larger, as their complement is
  // not known. For \PL the ranges therefore become the whole of 0-0x10FFFF beside the table "^L",
  // and must not be read as the content.
  void negate() {
    std::vector<std::pair<char32_t, char32_t>> out;
    char32_t next = 0;
    for (const auto& r : ranges) {
      if (r.first > next) out.emplace_back(next, r.first - 1);
      next = r.second + 1;
    }
    if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
    ranges = std::move(out);
    if (!tables.empty()) {
      for (std::string& t : tables) t = "^" + t;
      tableRanges = satAdd(tableRanges, 1);
    }
  }
  bool contains(char32_t c) const {
    for (const auto& r : ranges) {
      if (c >= r.first && c <= r.second) return true;
    }
    return !tables.empty();  // may: a table's content is not known here
  }
};

// One node of the tree, or a marker on the stack. Nodes are owned by TreeBuilder::nodes_; the
// pointers in `sub` own nothing.
struct Node {
  Op op = kNoMatch;
  uint16_t flags = 0;
  std::u32string runes;  // a literal's runes
  Class cls;             // a class's content
  std::vector<Node*> sub;
  // For kRepeat, max is -1 when there is no upper bound. cap is a capturing group's number,
  // counted from 1; 0 on a kLeftParen marks a group that does not capture.
  int min = 0, max = 0, cap = 0;
  std::string name;
  // size, nodes and height are results of measure() and go stale when the runes or children
  // change; measure the children first, then the parent.
  int64_t size = 1;
  int64_t nodes = 1;
  int height = 1;
};

// Whether the node matches exactly one character from a set, which is what lets alternatives merge
// into one class. A literal counts only with a single rune.
bool isCharClass(const Node* re) {
  return (re->op == kLiteral && re->runes.size() == 1) || re->op == kCharClass || re->op == kAnyCharNotNL ||
         re->op == kAnyChar;
}

// Runes of a node as the server counts them when it is pushed.
int64_t runeCount(const Node* re) {
  if (re->op == kLiteral) return static_cast<int64_t>(re->runes.size());
  if (re->op == kCharClass) return re->cls.runes();
  return 0;
}

// Compares two trees by structure. Null equals only null, which factor relies on when an
// alternative has no leading piece. Tables compare by name, and captures by number too, so two
// separate capturing groups are never equal.
bool equal(const Node* x, const Node* y) {
  if (x == nullptr || y == nullptr) return x == y;
  if (x->op != y->op) return false;
  switch (x->op) {
    case kEndText:
      return (x->flags & kWasDollar) == (y->flags & kWasDollar);
    case kLiteral:
      return x->runes == y->runes;
    case kCharClass:
      return x->cls == y->cls;
    case kAlternate:
    case kConcat:
      if (x->sub.size() != y->sub.size()) return false;
      for (size_t i = 0; i < x->sub.size(); ++i) {
        if (!equal(x->sub[i], y->sub[i])) return false;
      }
      return true;
    case kStar:
    case kPlus:
    case kQuest:
      return (x->flags & kNonGreedy) == (y->flags & kNonGreedy) && equal(x->sub[0], y->sub[0]);
    case kRepeat:
      return (x->flags & kNonGreedy) == (y->flags & kNonGreedy) && x->min == y->min && x->max == y->max &&
             equal(x->sub[0], y->sub[0]);
    case kCapture:
      return x->cap == y->cap && x->name == y->name && equal(x->sub[0], y->sub[0]);
    default:
      return true;
  }
}

// Thrown when a limit is passed; caught by ParseTreeLimits.
struct LimitPassed {
  std::string problem;
};
// Thrown on text that is not a pattern; its syntax is judged elsewhere.
struct NotAPattern {};

// The parser and its counters, good for one call of parse() on one pattern. The pattern's text
// must outlive the builder, which keeps only a view of it.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view s) : whole_(s) {}

  void parse();
  int64_t runes() const { return numRunes_; }
  int64_t classRunes() const { return classRunes_; }
  int64_t maxNodes() const { return maxNodes_; }

 private:
  // ---- nodes ----
  Node* newNode(Op op) {
    Node* n;
    // Literals that maybeConcat has merged away are used again, wiped first. A long plain string
    // thus needs a few nodes, not one per character.
    if (free_.empty()) {
      n = &nodes_.emplace_back();
    } else {
      n = free_.back();
      free_.pop_back();
      *n = Node{};
    }
    n->op = op;
    return n;
  }
  // Size and height from the children's (the server's program-size
  // estimate; a node counts at least 1).
  static void measure(Node* re) {
    int h = 1;
    for (const Node* s : re->sub) h = std::max(h, s->height + 1);
    re->height = h;
    int64_t size = 0;
    switch (re->op) {
      case kLiteral:
        size = static_cast<int64_t>(re->runes.size());
        break;
      case kCapture:
      case kStar:
        size = satAdd(2, re->sub[0]->size);
        break;
      case kPlus:
      case kQuest:
        size = satAdd(1, re->sub[0]->size);
        break;
      case kConcat:
        for (const Node* s : re->sub) size = satAdd(size, s->size);
        break;
      case kAlternate:
        for (const Node* s : re->sub) size = satAdd(size, s->size);
        if (re->sub.size() > 1) size = satAdd(size, static_cast<int64_t>(re->sub.size()) - 1);
        break;
      case kRepeat: {
        const int64_t sub = re->sub[0]->size;
        // Copies times the part's size, plus the jumps: x{2,5} is 5 * 1 + 3 = 8 and x{3,} is 1 + 3
        // * 1 = 4. The case of no upper bound must come first, as max is -1 there and would give a
        // negative product.
        if (re->max == -1) {
          size = re->min == 0 ? satAdd(2, sub) : satAdd(1, satMul(re->min, sub));
        } else {
          size = satAdd(satMul(re->max, sub), re->max - re->min);
        }
        break;
      }
      default:
        break;
    }
    // The floor matters for x{0} and the empty match, whose sums are 0: a repetition around them
    // must still grow with its count.
    re->size = std::max<int64_t>(1, size);
    // The same count with a literal string as one node: what a compiler
    // that copies repeated parts node by node (RE2) has to build.
    int64_t nodes = 1;
    switch (re->op) {
      case kCapture:
      case kStar:
      case kPlus:
      case kQuest:
        nodes = satAdd(1, re->sub[0]->nodes);
        break;
      case kConcat:
      case kAlternate:
        for (const Node* s : re->sub) nodes = satAdd(nodes, s->nodes);
        break;
      case kRepeat:
        // With no upper bound max is -1, so the lower count is taken. a{1000} has 1 + 1000 = 1001
        // nodes; 261 of them in a row make 1 + 261 * 1001 = 261262, just below 2^18, and one more
        // passes it.
        nodes = satAdd(1, satMul(std::max(re->min, re->max), re->sub[0]->nodes));
        break;
      default:
        break;
    }
    re->nodes = nodes;
  }
  // Counts steps proportional to the nodes walked; the server's merging of
  // alternatives is quadratic in the worst case.
  void work(size_t n) {
    work_ += static_cast<int64_t>(n);
    if (work_ > kMaxWork) throw LimitPassed{"pattern too complex to check"};
  }
  // Measures re and throws at the first limit passed, in this order: runes, size, height. The
  // largest node count seen is only recorded, not judged, and it is noted before the size and
  // height checks can throw.
  void checkLimits(Node* re) {
    if (numRunes_ > kServerMaxRunes) throw LimitPassed{"expression too large"};
    measure(re);
    maxNodes_ = std::max(maxNodes_, re->nodes);
    if (re->size > kServerMaxSize) throw LimitPassed{"expression too large"};
    if (re->height > kServerMaxHeight) throw LimitPassed{"expression nests too deeply"};
  }

  // ---- the stack ----
  Node* push(Node* re);
  bool maybeConcat(char32_t r, uint16_t flags, bool withRune);
  void literal(char32_t r) {
    Node* re = newNode(kLiteral);
    re->flags = flags_;
    // Stored in its smallest case form, so that leadingString's callers can compare runes directly
    // for "a" and "A" alike.
    if (flags_ & kFoldCase) r = minFoldRune(r);
    re->runes.assign(1, r);
    push(re);
  }
  // Pushes a node without content. push() gives null only for a class that became a literal, so
  // the result may be used directly for the operators passed here.
  Node* op(Op o) {
    Node* re = newNode(o);
    re->flags = flags_;
    return push(re);
  }
  void repeat(Op o, int min, int max, std::string_view& after, bool lastWasRepeat);
  bool repeatsWithin(const Node* re, int copies);
  void concat();
  void alternate();
  Node* collapse(std::vector<Node*> subs, Op o);
  // prefix followed by the alternation of sub[start, end).
  Node* prefixed(Node* prefix, const std::vector<Node*>& sub, size_t start, size_t end);
  std::vector<Node*> factor(std::vector<Node*> sub);
  bool swapVerticalBar();
  // Ends one alternative. The first "|" of a group leaves a marker; later ones find it, and
  // swapVerticalBar moves it back to the top, so a group holds at most one marker.
  void parseVerticalBar() {
    concat();
    if (!swapVerticalBar()) op(kVerticalBar);
  }
  void parseRightParen();
  void cleanAlt(Node* re);
  void mergeCharClass(Node* dst, const Node* src);

  // The first literal string of re, with its fold flag.
  // The first literal string of re, with its fold flag. The view lives until
  // re's runes change.
  static std::pair<std::u32string_view, uint16_t> leadingString(const Node* re) {
    if (re->op == kConcat && !re->sub.empty()) re = re->sub[0];
    if (re->op != kLiteral) return {};
    return {re->runes, static_cast<uint16_t>(re->flags & kFoldCase)};
  }
  Node* removeLeadingString(Node* re, size_t n);
  // The piece that factor's second round compares: a concatenation's first part or the whole node.
  // Null means that there is nothing to take off.
  static Node* leadingRegexp(Node* re) {
    if (re->op == kEmptyMatch) return nullptr;
    if (re->op == kConcat && !re->sub.empty()) return re->sub[0]->op == kEmptyMatch ? nullptr : re->sub[0];
    return re;
  }
  Node* removeLeadingRegexp(Node* re);

  // ---- the text ----
  char32_t nextRune(std::string_view& t) const;
  void parsePerlFlags(std::string_view& t);
  bool parseRepeat(std::string_view s, int& min, int& max, std::string_view& rest) const;
  static bool parseInt(std::string_view& s, int& n);
  char32_t parseEscape(std::string_view& t) const;
  // One end of a range inside brackets. Class escapes such as \d have been tried before this and
  // are refused here by parseEscape, so [a-\d] is not a pattern.
  char32_t parseClassChar(std::string_view& t) const {
    if (t.empty()) throw NotAPattern{};
    if (t[0] == '\\') return parseEscape(t);
    return nextRune(t);
  }
  bool parsePerlClassEscape(std::string_view& t, Class& out) const;
  bool parseNamedClass(std::string_view& t, Class& out) const;
  bool parseUnicodeClass(std::string_view& t, Class& out) const;
  void appendGroup(Class& out, const Class& group, bool negated) const;
  void parseClass(std::string_view& t);

  std::string_view whole_;
  // A deque, because its elements stay where they are when more are appended; `sub`, stack_ and
  // free_ hold pointers to them. Nodes dropped from the tree stay here until the builder goes.
  std::deque<Node> nodes_;
  std::vector<Node*> free_;
  // Finished pieces and markers, the innermost open group on top. Adjacent literals may still be
  // waiting to be joined; see maybeConcat.
  std::vector<Node*> stack_;
  // The flags in force at the current position. An opening marker keeps a copy, which
  // parseRightParen puts back.
  uint16_t flags_ = kPerl;
  int numCap_ = 0;
  // Running totals over all pushes. They never go down when nodes merge or vanish.
  int64_t numRunes_ = 0;
  int64_t classRunes_ = 0;
  int64_t maxNodes_ = 0;
  int64_t work_ = 0;
};

// Puts re on the stack, or returns null when its single rune went into a node already there. Runes
// are counted before any merging, and again each time the same node is pushed.
Node* TreeBuilder::push(Node* re) {
  numRunes_ = satAdd(numRunes_, runeCount(re));
  if (re->op == kCharClass) classRunes_ = satAdd(classRunes_, re->cls.runes());
  const auto& r = re->cls.ranges;
  if (re->op == kCharClass && re->cls.exact() && r.size() == 1 && r[0].first == r[0].second) {
    // A single rune.
    if (maybeConcat(r[0].first, flags_ & ~kFoldCase, true)) return nullptr;
    re->op = kLiteral;
    re->runes.assign(1, r[0].first);
    re->flags = flags_ & ~kFoldCase;
  } else if (re->op == kCharClass && re->cls.exact() &&
             ((r.size() == 2 && r[0].first == r[0].second && r[1].first == r[1].second &&
               simpleFold(r[0].first) == r[1].first && simpleFold(r[1].first) == r[0].first) ||
              (r.size() == 1 && r[0].first + 1 == r[0].second && simpleFold(r[0].first) == r[0].second &&
               simpleFold(r[0].second) == r[0].first))) {
    // A case-insensitive rune such as [Aa].
    if (maybeConcat(r[0].first, flags_ | kFoldCase, true)) return nullptr;
    re->op = kLiteral;
    re->runes.assign(1, r[0].first);
    re->flags = flags_ | kFoldCase;
  } else {
    // Joins the two literals below re, not re itself. The newest character stays apart, so that a
    // following "*" can take it alone: in "abc*" pushing c joins a and b, and the star gets only
    // c.
    maybeConcat(0, 0, false);
  }
  stack_.push_back(re);
  checkLimits(re);
  return re;
}

// Merges the top two literals of the stack into one string. With a rune,
// the top node is reused for it and true is returned when the merge
// happened.
bool TreeBuilder::maybeConcat(char32_t r, uint16_t flags, bool withRune) {
  const size_t n = stack_.size();
  if (n < 2) return false;
  Node* re1 = stack_[n - 1];
  Node* re2 = stack_[n - 2];
  // Literals join only when both fold or neither does, as a node has one flag for all its runes.
  if (re1->op != kLiteral || re2->op != kLiteral || (re1->flags & kFoldCase) != (re2->flags & kFoldCase)) {
    return false;
  }
  // re2 is the older of the two, so appending re1 keeps the order of the text.
  re2->runes += re1->runes;
  measure(re2);
  if (withRune) {
    re1->runes.assign(1, r);
    re1->flags = flags;
    return true;
  }
  stack_.pop_back();
  free_.push_back(re1);  // referenced nowhere else
  return false;
}

// Wraps the top of the stack in a repetition. `after` is the text behind the operator; a "?" there
// is consumed, and the caller goes on from where `after` then stands.
void TreeBuilder::repeat(Op o, int min, int max, std::string_view& after, bool lastWasRepeat) {
  uint16_t flags = flags_;
  if (!after.empty() && after[0] == '?') {
    after.remove_prefix(1);
    // Toggled, not set: under "(?U)" repetitions are non-greedy already and the "?" makes this one
    // greedy.
    flags ^= kNonGreedy;
  }
  // Refuses a repetition of a repetition ("a**") and one with nothing before it, as at the start,
  // after "(" or after "|".
  if (lastWasRepeat || stack_.empty() || stack_.back()->op >= kLeftParen) throw NotAPattern{};
  Node* re = newNode(o);
  re->min = min;
  re->max = max;
  re->flags = flags;
  re->sub.push_back(stack_.back());
  // Replaces the top in place rather than through push(), so the repeated part's runes are not
  // counted again.
  stack_.back() = re;
  checkLimits(re);
}

// The server's bound on repetitions inside a repetition: walking down from
// it, each repetition's count (its upper one, or its lower one when it has
// none) must not exceed the copies left and divides them for the parts
// below it. A repetition of no copies ends the walk: what it holds is never
// written out.
bool TreeBuilder::repeatsWithin(const Node* re, int copies) {
  work(1);
  // With 1000 copies allowed, (?:x{3}){333} leaves 1000 / 333 = 3 for the inner count of 3 and
  // passes; {334} leaves 2, and 3 is too many.
  if (re->op == kRepeat) {
    int m = re->max;
    if (m == 0) return true;
    if (m < 0) m = re->min;
    if (m > copies) return false;
    // The test for zero guards the division: "x*" written as x{0,} arrives here with m = 0.
    if (m > 0) copies /= m;
  }
  for (const Node* s : re->sub) {
    if (!repeatsWithin(s, copies)) return false;
  }
  return true;
}

// Folds the pieces down to the nearest marker into one node. The last two literals are joined
// first, since no later push will do it. When there are no pieces, as in "()" or "a|", an empty
// match is pushed, so the caller finds a node on top.
void TreeBuilder::concat() {
  maybeConcat(0, 0, false);
  size_t i = stack_.size();
  while (i > 0 && stack_[i - 1]->op < kLeftParen) --i;
  std::vector<Node*> subs(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
  stack_.resize(i);
  if (subs.empty()) {
    push(newNode(kEmptyMatch));
    return;
  }
  push(collapse(std::move(subs), kConcat));
}

// Folds the alternatives down to the nearest "(" into one node. The "|" marker must be gone by
// now, or it would end the search too early; the callers pop it after swapVerticalBar.
void TreeBuilder::alternate() {
  size_t i = stack_.size();
  while (i > 0 && stack_[i - 1]->op < kLeftParen) --i;
  std::vector<Node*> subs(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
  stack_.resize(i);
  // Only the last alternative can still hold a class with unsorted ranges; swapVerticalBar cleaned
  // the earlier ones when they could no longer merge.
  if (!subs.empty()) cleanAlt(subs.back());
  if (subs.empty()) {
    push(newNode(kNoMatch));
    return;
  }
  push(collapse(std::move(subs), kAlternate));
}

// The suffix goes through collapse, and so through factor again: what is left after the common
// prefix may share a prefix of its own.
Node* TreeBuilder::prefixed(Node* prefix, const std::vector<Node*>& sub, size_t start, size_t end) {
  Node* suffix = collapse(std::vector<Node*>(sub.begin() + static_cast<std::ptrdiff_t>(start),
                                             sub.begin() + static_cast<std::ptrdiff_t>(end)),
                          kAlternate);
  Node* re = newNode(kConcat);
  re->sub = {prefix, suffix};
  measure(re);
  return re;
}

// Makes one node of subs, which must not be empty. Children with the same operator are replaced by
// their own children, so nested concatenations or alternations add no height. A single piece is
// returned as it is, without a node around it.
Node* TreeBuilder::collapse(std::vector<Node*> subs, Op o) {
  if (subs.size() == 1) return subs[0];
  work(subs.size());
  Node* re = newNode(o);
  for (Node* s : subs) {
    if (s->op == o) {
      re->sub.insert(re->sub.end(), s->sub.begin(), s->sub.end());
    } else {
      re->sub.push_back(s);
    }
  }
  if (o == kAlternate) {
    re->sub = factor(std::move(re->sub));
    if (re->sub.size() == 1) return re->sub[0];
  }
  measure(re);
  return re;
}

// Rewrites a list of alternatives in four rounds, each working on the result of the one before.
// Order among the alternatives is kept, except inside a run that becomes one class. The nodes of
// `sub` are changed in place.
std::vector<Node*> TreeBuilder::factor(std::vector<Node*> sub) {
  if (sub.size() < 2) return sub;
  work(4 * sub.size());

  // Round 1: common literal prefixes.
  std::vector<Node*> out;
  std::u32string_view str;
  uint16_t strflags = 0;
  size_t start = 0;
  // sub[start, i) is a run whose strings all begin with str; the extra turn at i == sub.size()
  // closes the last run. For "abc|abd|x" str is "abc", then "ab"; at "x" nothing is common, so the
  // run becomes "ab" followed by c|d, and "x" starts a new one.
  for (size_t i = 0; i <= sub.size(); ++i) {
    std::u32string_view istr;
    uint16_t iflags = 0;
    if (i < sub.size()) {
      std::tie(istr, iflags) = leadingString(sub[i]);
      if (iflags == strflags) {
        size_t same = 0;
        while (same < str.size() && same < istr.size() && str[same] == istr[same]) ++same;
        if (same > 0) {
          // The run goes on with a shorter prefix. It may shrink down to one character, in
          // preference to a longer prefix for fewer alternatives.
          str = str.substr(0, same);
          continue;
        }
      }
    }
    if (i == start + 1) {
      out.push_back(sub[start]);
    } else if (i > start + 1) {
      Node* prefix = newNode(kLiteral);
      prefix->flags = strflags;
      prefix->runes = str;  // before the removals below change what str views
      measure(prefix);
      const size_t n = str.size();
      for (size_t j = start; j < i; ++j) {
        sub[j] = removeLeadingString(sub[j], n);
        checkLimits(sub[j]);
      }
      out.push_back(prefixed(prefix, sub, start, i));
    }
    start = i;
    str = istr;
    strflags = iflags;
  }
  sub = std::move(out);

  // Round 2: a common leading class (or fixed repeat of one).
  out.clear();
  start = 0;
  Node* first = nullptr;
  // The same run scheme with whole pieces: "[ab]c|[ab]d" becomes "[ab]" followed by c|d. Pieces
  // such as [ab]* are not taken out, only classes and repetitions of them with a fixed count.
  for (size_t i = 0; i <= sub.size(); ++i) {
    Node* ifirst = nullptr;
    if (i < sub.size()) {
      ifirst = leadingRegexp(sub[i]);
      // (The cheap test first: equal() of large pieces would cost.)
      if (first != nullptr &&
          (isCharClass(first) || (first->op == kRepeat && first->min == first->max && isCharClass(first->sub[0]))) &&
          equal(first, ifirst)) {
        continue;
      }
    }
    if (i == start + 1) {
      out.push_back(sub[start]);
    } else if (i > start + 1) {
      // The first alternative's own node becomes the prefix. That works because
      // removeLeadingRegexp detaches the piece without changing it.
      Node* prefix = first;
      for (size_t j = start; j < i; ++j) {
        sub[j] = removeLeadingRegexp(sub[j]);
        checkLimits(sub[j]);
      }
      out.push_back(prefixed(prefix, sub, start, i));
    }
    start = i;
    first = ifirst;
  }
  sub = std::move(out);

  // Round 3: runs of single characters and classes become one class.
  out.clear();
  start = 0;
  // Here sub[start, i) holds nodes that match one character. Anything else ends the run, is copied
  // behind it, and the next run starts after it, hence i + 1 below.
  for (size_t i = 0; i <= sub.size(); ++i) {
    if (i < sub.size() && isCharClass(sub[i])) continue;
    if (i == start + 1) {
      out.push_back(sub[start]);
    } else if (i > start + 1) {
      // Finds the widest operator, and among equal ones the node with the most runes.
      // mergeCharClass needs the wider node as its target; with a literal as target it would read
      // a class's runes, which are empty.
      size_t most = start;
      for (size_t j = start + 1; j < i; ++j) {
        const Node* m = sub[most];
        const Node* c = sub[j];
        if (m->op < c->op || (m->op == c->op && runeCount(m) < runeCount(c))) most = j;
      }
      std::swap(sub[start], sub[most]);
      for (size_t j = start + 1; j < i; ++j) mergeCharClass(sub[start], sub[j]);
      // Merging only appends ranges, so they are sorted once here, at the end, and not after each
      // step.
      cleanAlt(sub[start]);
      out.push_back(sub[start]);
    }
    if (i < sub.size()) out.push_back(sub[i]);
    start = i + 1;
  }
  sub = std::move(out);

  // Round 4: runs of empty matches become one.
  out.clear();
  for (size_t i = 0; i < sub.size(); ++i) {
    // Skips an empty match when another follows, so the last of a run stays: "a||" keeps one empty
    // alternative.
    if (i + 1 < sub.size() && sub[i]->op == kEmptyMatch && sub[i + 1]->op == kEmptyMatch) continue;
    out.push_back(sub[i]);
  }
  return out;
}

// Takes the first n runes off and returns the node to use in re's place, which may be another one.
// n must not exceed the leading string as leadingString gives it.
Node* TreeBuilder::removeLeadingString(Node* re, size_t n) {
  if (re->op == kConcat && !re->sub.empty()) {
    Node* s = removeLeadingString(re->sub[0], n);
    re->sub[0] = s;
    if (s->op == kEmptyMatch) {
      // The leading literal is used up. With two parts the second one stands alone, so "ab"
      // followed by c* becomes just c*; leaving a concatenation of one part would add a level to
      // the height.
      switch (re->sub.size()) {
        case 1:
          re->op = kEmptyMatch;
          re->sub.clear();
          break;
        case 2:
          re = re->sub[1];
          break;
        default:
          re->sub.erase(re->sub.begin());
          break;
      }
    }
    measure(re);
    return re;
  }
  if (re->op == kLiteral) {
    re->runes.erase(0, std::min(n, re->runes.size()));
    if (re->runes.empty()) re->op = kEmptyMatch;
    measure(re);
  }
  return re;
}

// As removeLeadingString, for a whole piece. When re is itself the piece, a new empty match is
// returned and re stays intact, since factor uses it as the prefix.
Node* TreeBuilder::removeLeadingRegexp(Node* re) {
  if (re->op == kConcat && !re->sub.empty()) {
    re->sub.erase(re->sub.begin());
    if (re->sub.empty()) {
      re->op = kEmptyMatch;
    } else if (re->sub.size() == 1) {
      return re->sub[0];
    }
    measure(re);
    return re;
  }
  return newNode(kEmptyMatch);
}

// Called with a finished alternative on top. If a marker lies below it, the alternative ends up
// under the marker, and true tells the caller that the marker is now on top. In "a|b" both are
// single characters, so b is merged into a and leaves the stack.
bool TreeBuilder::swapVerticalBar() {
  const size_t n = stack_.size();
  if (n >= 3 && stack_[n - 2]->op == kVerticalBar && isCharClass(stack_[n - 1]) && isCharClass(stack_[n - 3])) {
    Node* re1 = stack_[n - 1];
    Node* re3 = stack_[n - 3];
    // The wider operator must be the target and must sit below the marker, so the stack slot is
    // updated along with the swap.
    if (re1->op > re3->op) {
      std::swap(re1, re3);
      stack_[n - 3] = re3;
    }
    mergeCharClass(re3, re1);
    stack_.pop_back();
    return true;
  }
  if (n >= 2 && stack_[n - 2]->op == kVerticalBar) {
    // The alternative two below can take no more merges once another is moved on top of it, so its
    // class is put in order now.
    if (n >= 3) cleanAlt(stack_[n - 3]);
    std::swap(stack_[n - 2], stack_[n - 1]);
    return true;
  }
  return false;
}

// Widens dst to cover src as well. Both must satisfy isCharClass, and dst's operator must not be
// narrower than src's. Ranges of a class are left unsorted until cleanAlt.
void TreeBuilder::mergeCharClass(Node* dst, const Node* src) {
  switch (dst->op) {
    case kAnyChar:
      break;
    case kAnyCharNotNL: {
      // contains() may answer yes for a class with tables without knowing. The two operators have
      // the same size and no runes, so those counts do not depend on the answer.
      const bool nl =
          (src->op == kLiteral && src->runes[0] == '\n') || (src->op == kCharClass && src->cls.contains('\n'));
      if (nl || src->op == kAnyChar) dst->op = kAnyChar;
      break;
    }
    case kCharClass:
      if (src->op == kLiteral) {
        if (src->flags & kFoldCase) {
          dst->cls.addFolded(src->runes[0], src->runes[0]);
        } else {
          dst->cls.addRange(src->runes[0], src->runes[0]);
        }
      } else {
        dst->cls.add(src->cls);
      }
      break;
    case kLiteral: {
      // "a|a" stays the literal "a" and does not become a class.
      if (src->runes[0] == dst->runes[0] && src->flags == dst->flags) break;
      Class c;
      for (const Node* x : {static_cast<const Node*>(dst), src}) {
        if (x->flags & kFoldCase) {
          c.addFolded(x->runes[0], x->runes[0]);
        } else {
          c.addRange(x->runes[0], x->runes[0]);
        }
      }
      dst->op = kCharClass;
      dst->runes.clear();
      dst->cls = std::move(c);
      break;
    }
    default:
      break;
  }
  measure(dst);
}

// Puts a merged class in order and replaces it by an "any character" operator when its ranges
// cover everything, or everything but the newline. Those operators count no runes when pushed.
// Classes with tables keep their operator, as their content is not known.
void TreeBuilder::cleanAlt(Node* re) {
  if (re->op != kCharClass) return;
  re->cls.normalize();
  const auto& r = re->cls.ranges;
  if (!re->cls.exact()) return;
  if (r.size() == 1 && r[0].first == 0 && r[0].second == kMaxRune) {
    re->op = kAnyChar;
  } else if (r.size() == 2 && r[0].first == 0 && r[0].second == '\n' - 1 && r[1].first == '\n' + 1 &&
             r[1].second == kMaxRune) {
    re->op = kAnyCharNotNL;
  }
}

// Closes a group. A node can be pushed up to three times here: by concat(), by alternate() and at
// the end. For "(?:\pL)" that makes four pushes with the first one, or 4 * 1400 = 5600 runes.
void TreeBuilder::parseRightParen() {
  concat();
  if (swapVerticalBar()) stack_.pop_back();
  alternate();
  const size_t n = stack_.size();
  if (n < 2) throw NotAPattern{};
  Node* re1 = stack_[n - 1];
  Node* re2 = stack_[n - 2];
  stack_.resize(n - 2);
  if (re2->op != kLeftParen) throw NotAPattern{};
  // Flags set inside the group, as in "(a(?i)b)c", end with it. This comes before the push below,
  // which uses flags_ when it turns a class into a literal.
  flags_ = re2->flags;
  if (re2->cap == 0) {
    push(re1);
  } else {
    // The opening marker itself becomes the capture and keeps its number and name. A group that
    // does not capture leaves no node, so it adds no height.
    re2->op = kCapture;
    re2->sub = {re1};
    push(re2);
  }
}

// ---- the text ----

char32_t TreeBuilder::nextRune(std::string_view& t) const {
  if (t.empty()) throw NotAPattern{};
  const auto b = static_cast<unsigned char>(t[0]);
  size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || t.size() < n) throw NotAPattern{};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(t[k]);
    if ((cc & 0xC0) != 0x80) throw NotAPattern{};
    c = (c << 6) | (cc & 0x3F);
  }
  t.remove_prefix(n);
  return c;
}

// Handles "(?P<name>", "(?flags)" and "(?flags:". The name is taken as it stands up to the ">";
// its characters are not judged here.
void TreeBuilder::parsePerlFlags(std::string_view& t) {
  // t starts with "(?".
  if (t.size() > 4 && t[2] == 'P' && t[3] == '<') {
    const size_t end = t.find('>');
    if (end == std::string_view::npos) throw NotAPattern{};
    Node* re = op(kLeftParen);
    re->cap = ++numCap_;
    re->name = std::string(t.substr(4, end - 4));
    t.remove_prefix(end + 1);
    return;
  }
  t.remove_prefix(2);
  uint16_t flags = flags_;
  int sign = +1;
  bool sawFlag = false;
  while (!t.empty()) {
    const char32_t c = nextRune(t);
    switch (c) {
      case 'i':
        flags |= kFoldCase;
        sawFlag = true;
        break;
      case 'm':
        flags &= ~kOneLine;
        sawFlag = true;
        break;
      case 's':
        flags |= kDotNL;
        sawFlag = true;
        break;
      case 'U':
        flags |= kNonGreedy;
        sawFlag = true;
        break;
      case '-':
        if (sign < 0) throw NotAPattern{};
        sign = -1;
        // After "-" the letters must do the opposite, so the whole set is inverted, changed by the
        // same cases as before and inverted back at the end. In "(?-s)" setting kDotNL in the
        // inverted set clears it in the result.
        flags = static_cast<uint16_t>(~flags);
        sawFlag = false;
        break;
      case ':':
      case ')':
        if (sign < 0) {
          if (!sawFlag) throw NotAPattern{};
          flags = static_cast<uint16_t>(~flags);
        }
        // The marker is pushed before flags_ changes, so it saves the outer flags for the closing
        // parenthesis. With ")" there is no marker: the flags hold until the enclosing group ends.
        if (c == ':') op(kLeftParen);
        flags_ = flags;
        return;
      default:
        throw NotAPattern{};
    }
  }
  throw NotAPattern{};
}

// Reads a decimal count; false means that the text is no count. Numbers too large give -1, with
// their digits still consumed.
bool TreeBuilder::parseInt(std::string_view& s, int& n) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  // A leading zero makes it no count, so "a{00,2}" is read as plain characters.
  if (s.size() >= 2 && s[0] == '0' && s[1] >= '0' && s[1] <= '9') return false;
  n = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    // Tested before multiplying: n is at most 99999999 there, so the result stays within 999999999
    // and fits an int. Once -1, it stays -1.
    if (n >= 100000000) {
      n = -1;
    } else if (n >= 0) {
      n = n * 10 + (s[0] - '0');
    }
    s.remove_prefix(1);
  }
  return true;
}

// False means that this is no repetition and the "{" stands for itself, as in "a{,2}" or "a{1,2".
// Only counts of the right form but out of range are refused, and that is left to parse().
bool TreeBuilder::parseRepeat(std::string_view s, int& min, int& max, std::string_view& rest) const {
  if (s.empty() || s[0] != '{') return false;
  s.remove_prefix(1);
  if (!parseInt(s, min) || s.empty()) return false;
  if (s[0] != ',') {
    max = min;
  } else {
    s.remove_prefix(1);
    if (s.empty()) return false;
    if (s[0] == '}') {
      max = -1;
    } else if (!parseInt(s, max)) {
      return false;
    } else if (max < 0) {
      // An upper count that is too large must not look like "no upper bound", which is also -1.
      // Moving the mark to min lets parse() refuse it.
      min = -1;
    }
  }
  if (s.empty() || s[0] != '}') return false;
  rest = s.substr(1);
  return true;
}

// Reads an escape that stands for one character; t must start with the backslash. Class escapes
// and \A, \b, \Q and the like have to be tried before it, as letters not listed below are refused.
char32_t TreeBuilder::parseEscape(std::string_view& t) const {
  t.remove_prefix(1);  // the backslash
  const char32_t c = nextRune(t);
  auto isOctal = [&] { return !t.empty() && t[0] >= '0' && t[0] <= '7'; };
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  switch (c) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      if (!isOctal()) throw NotAPattern{};  // a back reference
      [[fallthrough]];
    case '0': {
      char32_t r = c - '0';
      // Up to three octal digits in all, the first one included: \012 is 1 * 8 + 2 = 10, the
      // newline.
      for (int i = 1; i < 3 && isOctal(); ++i) {
        r = r * 8 + static_cast<char32_t>(t[0] - '0');
        t.remove_prefix(1);
      }
      return r;
    }
    case 'x': {
      if (!t.empty() && t[0] == '{') {
        const size_t close = t.find('}');
        if (close == std::string_view::npos || close == 1) throw NotAPattern{};
        char32_t r = 0;
        for (size_t i = 1; i < close; ++i) {
          const int v = hex(t[i]);
          if (v < 0) throw NotAPattern{};
          r = r * 16 + static_cast<char32_t>(v);
          // Checked at each digit, so r cannot wrap however many digits follow: it is at most
          // 0x10FFFF before it is multiplied by 16.
          if (r > kMaxRune) throw NotAPattern{};
        }
        t.remove_prefix(close + 1);
        return r;
      }
      if (t.size() < 2 || hex(t[0]) < 0 || hex(t[1]) < 0) throw NotAPattern{};
      const auto r = static_cast<char32_t>(hex(t[0]) * 16 + hex(t[1]));
      t.remove_prefix(2);
      return r;
    }
    case 'a':
      return 7;
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      // ASCII characters other than letters and digits may be escaped to stand for themselves.
      // Escaped letters without a meaning, the digits 8 and 9, and non-ASCII characters are
      // refused.
      if (c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return c;
      throw NotAPattern{};
  }
}

// Perl's \d \s \w and their negations (ASCII, as the server has them).
bool TreeBuilder::parsePerlClassEscape(std::string_view& t, Class& out) const {
  if ((flags_ & kPerlX) == 0 || t.size() < 2 || t[0] != '\\') return false;
  Class g;
  switch (t[1]) {
    case 'd':
    case 'D':
      g.addRange('0', '9');
      break;
    case 's':
    case 'S':
      g.addRange('\t', '\n');
      g.addRange('\f', '\r');
      g.addRange(' ', ' ');
      break;
    case 'w':
    case 'W':
      g.addRange('0', '9');
      g.addRange('A', 'Z');
      g.addRange('_', '_');
      g.addRange('a', 'z');
      break;
    default:
      return false;
  }
  appendGroup(out, g, t[1] == 'D' || t[1] == 'S' || t[1] == 'W');
  t.remove_prefix(2);
  return true;
}

// POSIX classes such as [:alpha:] (ASCII).
bool TreeBuilder::parseNamedClass(std::string_view& t, Class& out) const {
  if (t.size() < 2 || t[0] != '[' || t[1] != ':') return false;
  const size_t close = t.find(":]", 2);
  // Without a closing ":]" the "[" is an ordinary member of the class. An unknown name between the
  // two, however, is refused below.
  if (close == std::string_view::npos) return false;
  std::string_view name = t.substr(2, close - 2);
  bool negated = false;
  if (!name.empty() && name[0] == '^') {
    negated = true;
    name.remove_prefix(1);
  }
  static const std::pair<std::string_view, std::vector<std::pair<char32_t, char32_t>>> kPosix[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const auto& [n, ranges] : kPosix) {
    if (n != name) continue;
    Class g;
    g.ranges = ranges;
    appendGroup(out, g, negated);
    t.remove_prefix(close + 2);
    return true;
  }
  throw NotAPattern{};
}

// \pN, \p{Name}, \PN, \p{^Name}: known here only by name, except Any.
bool TreeBuilder::parseUnicodeClass(std::string_view& t, Class& out) const {
  if ((flags_ & kUnicodeGroups) == 0 || t.size() < 2 || t[0] != '\\' || (t[1] != 'p' && t[1] != 'P')) return false;
  bool negated = t[1] == 'P';
  std::string_view rest = t.substr(2);
  std::string name;
  if (rest.empty()) throw NotAPattern{};
  if (rest[0] == '{') {
    const size_t close = rest.find('}');
    if (close == std::string_view::npos) throw NotAPattern{};
    name = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  } else {
    std::string_view one = rest;
    nextRune(one);
    name = std::string(rest.substr(0, rest.size() - one.size()));
    rest = one;
  }
  if (!name.empty() && name[0] == '^') {
    negated = !negated;
    name.erase(0, 1);
  }
  Class g;
  if (name == "Any") {
    g.addRange(0, kMaxRune);
  } else {
    // The "/i" keeps a folded table from comparing equal to the plain one, which would let factor
    // take them for a common prefix. Its estimate is doubled for the case variants.
    g.addTable(name + ((flags_ & kFoldCase) ? "/i" : ""), (flags_ & kFoldCase) ? 2 * kTableRanges : kTableRanges);
  }
  if (negated) {
    g.normalize();
    g.negate();
  }
  out.add(g);
  t = rest;
  return true;
}

// Adds a group of plain ranges; under folding only the ranges are carried over, so the group must
// hold no tables. Folding comes before negation: with "(?i)", \W must leave out U+017F and U+212A
// too, the variants of s and k.
void TreeBuilder::appendGroup(Class& out, const Class& group, bool negated) const {
  Class g;
  if (flags_ & kFoldCase) {
    for (const auto& r : group.ranges) g.addFolded(r.first, r.second);
  } else {
    g = group;
  }
  g.normalize();
  if (negated) g.negate();
  out.add(g);
}

// Parses a bracketed class and pushes it. t must start with "[" and ends up behind the closing
// "]".
void TreeBuilder::parseClass(std::string_view& t) {
  t.remove_prefix(1);  // [
  Node* re = newNode(kCharClass);
  re->flags = flags_;
  bool negated = false;
  if (!t.empty() && t[0] == '^') {
    negated = true;
    t.remove_prefix(1);
    if ((flags_ & kClassNL) == 0) re->cls.addRange('\n', '\n');
  }
  Class& cls = re->cls;
  bool first = true;
  // A "]" right after the opening is a member and does not close the class, hence `first`: "[]a]"
  // holds "]" and "a".
  while (t.empty() || t[0] != ']' || first) {
    if (t.empty()) throw NotAPattern{};
    first = false;
    if (t.size() > 2 && t[0] == '[' && t[1] == ':' && parseNamedClass(t, cls)) continue;
    if (parseUnicodeClass(t, cls)) continue;
    if (parsePerlClassEscape(t, cls)) continue;
    const char32_t lo = parseClassChar(t);
    char32_t hi = lo;
    // A "-" just before the closing bracket is no range but a member, read on the next turn:
    // "[a-]" holds "a" and "-".
    if (t.size() >= 2 && t[0] == '-' && t[1] != ']') {
      t.remove_prefix(1);
      hi = parseClassChar(t);
      if (hi < lo) throw NotAPattern{};
    }
    if (flags_ & kFoldCase) {
      cls.addFolded(lo, hi);
    } else {
      cls.addRange(lo, hi);
    }
  }
  t.remove_prefix(1);  // ]
  // The order matters: negate() needs sorted ranges, and push() looks at the final ones to see
  // whether a single rune is left.
  cls.normalize();
  if (negated) cls.negate();
  push(re);
}

// Each case consumes its own text from t and pushes what it stands for. At the end the stack is
// folded as for a closing parenthesis.
void TreeBuilder::parse() {
  std::string_view t = whole_;
  bool lastWasRepeat = false;
  while (!t.empty()) {
    bool isRepeat = false;
    switch (t[0]) {
      case '(':
        if (t.size() >= 2 && t[1] == '?') {
          parsePerlFlags(t);
          break;
        }
        // The count is raised first, so the first capture is 1 and 0 stays free for groups that do
        // not capture.
        op(kLeftParen)->cap = ++numCap_;
        t.remove_prefix(1);
        break;
      case '|':
        parseVerticalBar();
        t.remove_prefix(1);
        break;
      case ')':
        parseRightParen();
        t.remove_prefix(1);
        break;
      case '^':
        op((flags_ & kOneLine) ? kBeginText : kBeginLine);
        t.remove_prefix(1);
        break;
      case '$':
        if (flags_ & kOneLine) {
          op(kEndText)->flags |= kWasDollar;
        } else {
          op(kEndLine);
        }
        t.remove_prefix(1);
        break;
      case '.':
        op((flags_ & kDotNL) ? kAnyChar : kAnyCharNotNL);
        t.remove_prefix(1);
        break;
      case '[':
        parseClass(t);
        break;
      case '*':
      case '+':
      case '?': {
        const Op o = t[0] == '*' ? kStar : t[0] == '+' ? kPlus : kQuest;
        std::string_view after = t.substr(1);
        repeat(o, 0, 0, after, lastWasRepeat);
        isRepeat = true;
        t = after;
        break;
      }
      case '{': {
        int min = 0, max = 0;
        std::string_view after;
        if (!parseRepeat(t, min, max, after)) {
          literal('{');
          t.remove_prefix(1);
          break;
        }
        // Counts of the right form but out of range end the walk. min < 0 is parseInt's mark for a
        // number too large; max == -1 is allowed, as it means no upper bound.
        if (min < 0 || min > kServerMaxRepeat || max > kServerMaxRepeat || (max >= 0 && min > max)) throw NotAPattern{};
        repeat(kRepeat, min, max, after, lastWasRepeat);
        // A repetition of at most one copy multiplies nothing, so the walk down is skipped.
        // repeat() has already moved `after` past a trailing "?", which is why the message shows
        // it, as in `{334}?`.
        if ((min >= 2 || max >= 2) && !repeatsWithin(stack_.back(), kServerMaxRepeat)) {
          throw LimitPassed{"invalid repeat count: `" + std::string(t.substr(0, t.size() - after.size())) + "`"};
        }
        isRepeat = true;
        t = after;
        break;
      }
      case '\\': {
        if (t.size() >= 2) {
          const char e = t[1];
          if (e == 'A' || e == 'b' || e == 'B' || e == 'z') {
            op(e == 'A' ? kBeginText : e == 'b' ? kWordBoundary : e == 'B' ? kNoWordBoundary : kEndText);
            t.remove_prefix(2);
            break;
          }
          if (e == 'Q') {
            const size_t end = t.find("\\E", 2);
            std::string_view lit = t.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
            // Without a "\E" the quoted text runs to the end of the pattern. Its characters are
            // pushed one by one, so a repetition behind it takes only the last: "\Qab\E*" repeats
            // b.
            t = end == std::string_view::npos ? std::string_view() : t.substr(end + 2);
            while (!lit.empty()) literal(nextRune(lit));
            break;
          }
        }
        Node* re = newNode(kCharClass);
        re->flags = flags_;
        // When neither applies, the node made above is not pushed and the escape is read as a
        // single character.
        if (parseUnicodeClass(t, re->cls) || parsePerlClassEscape(t, re->cls)) {
          re->cls.normalize();
          push(re);
          break;
        }
        literal(parseEscape(t));
        break;
      }
      default:
        literal(nextRune(t));
        break;
    }
    lastWasRepeat = isRepeat;
  }
  concat();
  // Drops the "|" marker, which would otherwise stop alternate() before it reached the first
  // alternative.
  if (swapVerticalBar()) stack_.pop_back();
  alternate();
}

}  // namespace

// Runs the builder and turns its exceptions into fields of the result; neither of the two leaves
// this function.
TreeLimits ParseTreeLimits(std::string_view pattern) {
  TreeBuilder b(pattern);
  TreeLimits out;
  try {
    b.parse();
    out.complete = true;
  } catch (const LimitPassed& l) {
    out.problem = l.problem;
    // A passed limit is a verdict, so the result counts as complete although the rest of the
    // pattern was not read. After NotAPattern `complete` is not set.
    out.complete = true;
  } catch (const NotAPattern&) {
  }
  // Read after an exception too; the totals then cover only what was pushed before it.
  out.runes = b.runes();
  out.classRunes = b.classRunes();
  out.expandedNodes = b.maxNodes();
  return out;
}

}  // namespace tunvex::exprcheck
