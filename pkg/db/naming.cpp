/*
 * Turns mixed-case record and field names into table, column and index names. SnakeCase first
 * folds known initialisms into ordinary capitalised words and then splits at capitals; Plural
 * applies an ordered list of English endings where the first match wins; TableNameOf chains the
 * two. LimitIdentifier shortens long names in a repeatable way. The functions keep no state, so a
 * name gives the same result on each run, and changing a rule changes which table or column a
 * record maps to.
 */
#include "pkg/db/naming.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <utility>

namespace tunvex::db {
namespace {

// Earlier entries win where several match at one position.
constexpr std::array<std::string_view, 33> kInitialisms = {
    "API", "ASCII", "CPU", "CSS",  "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS", "QPS",  "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS"};

// Per capital letter, the part of kInitialisms from its first entry
// starting with that letter to its last one.
constexpr auto kByLetter = [] {
  std::array<std::pair<size_t, size_t>, 26> spans{};
  for (size_t k = 0; k < kInitialisms.size(); ++k) {
    auto& [begin, end] = spans[kInitialisms[k][0] - 'A'];
    // An empty span has begin equal to end, which is how the first entry of a letter is noticed. H
    // gets 7 to 10 (HTML, HTTP, HTTPS), while a letter without entries keeps 0 to 0 and is not
    // searched.
    if (begin == end) begin = k;
    end = k + 1;
  }
  return spans;
}();

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Rewrites each initialism with only its first letter capital, so SnakeCase sees one word:
// "ContainerID" becomes "ContainerId". The scan goes left to right and takes the first entry that
// fits, so UID must stand before UI, or "UserUID" would be split after "UI".
std::string replaceInitialisms(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    if (!isUpper(name[i])) {
      out.push_back(name[i++]);
      continue;
    }
    bool hit = false;
    auto [begin, end] = kByLetter[name[i] - 'A'];
    for (size_t k = begin; k < end; ++k) {
      std::string_view ini = kInitialisms[k];
      if (ini[0] == name[i] && name.substr(i, ini.size()) == ini) {
        out.push_back(ini[0]);
        for (size_t j = 1; j < ini.size(); ++j) out.push_back(lower(ini[j]));
        i += ini.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(name[i++]);
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

}  // namespace

std::string SnakeCase(std::string_view raw) {
  std::string name = replaceInitialisms(raw);
  std::string out;
  out.reserve(name.size() + 8);
  size_t n = name.size();
  if (n == 0) return out;
  // The loop stops one short of the end because it looks at the next character; the last one is
  // handled below.
  for (size_t i = 0; i + 1 < n; ++i) {
    char c = name[i];
    if (!isUpper(c)) {
      out.push_back(c);
      continue;
    }
    char prev = i > 0 ? name[i - 1] : '\0';
    char next = name[i + 1];
    // Inside a run of capitals no underscore is set. The run's last capital starts a new word when
    // a small letter follows: "ABTest" gives "ab_test", with B joined to A and T split off.
    if (i > 0 && isUpper(prev) && (isUpper(next) || isDigit(next))) {
      out.push_back(lower(c));
      continue;
    }
    if (i > 0 && prev != '_' && next != '_') out.push_back('_');
    out.push_back(lower(c));
  }
  char last = name[n - 1];
  // A closing capital after a small letter is a word of its own: "PlanB" gives "plan_b".
  if (isUpper(last)) {
    if (n > 1 && !isUpper(name[n - 2])) out.push_back('_');
    out.push_back(lower(last));
  } else {
    out.push_back(last);
  }
  return out;
}

std::string Plural(std::string_view name) {
  std::string s(name);
  if (s.empty()) return s;
  static constexpr std::string_view kUncountable[] = {"equipment", "information", "rice",  "money", "species",
                                                      "series",    "fish",        "sheep", "jeans", "police"};
  // These match the whole name, so "information" stays as it is but "instance_information" becomes
  // "instance_informations".
  for (std::string_view u : kUncountable) {
    if (s == u) return s;
  }
  static constexpr std::pair<std::string_view, std::string_view> kIrregular[] = {
      {"person", "people"}, {"man", "men"},    {"child", "children"},
      {"sex", "sexes"},     {"move", "moves"}, {"zombie", "zombies"}};
  for (const auto& [one, many] : kIrregular) {
    // Matching the ending covers compound names: "sales_person" becomes "sales_people".
    if (endsWith(s, one)) return s.substr(0, s.size() - one.size()) + std::string(many);
  }
  // This has to precede the rule for "x" below, which would turn "index" into "indexes" instead of
  // "indices".
  for (std::string_view stem : {"matr", "vert", "ind"}) {
    for (std::string_view end : {"ix", "ex"}) {
      if (endsWith(s, std::string(stem) + std::string(end))) return s.substr(0, s.size() - 2) + "ices";
    }
  }
  for (std::string_view end : {"x", "ch", "ss", "sh"}) {
    if (endsWith(s, end)) return s + "es";
  }
  // A vowel before the y keeps it, so "gateway" ends up as "gateways"; "quy" is the exception, as
  // in "soliloquy" and "soliloquies".
  if (endsWith(s, "y") && s.size() >= 2 && (!isVowel(s[s.size() - 2]) || endsWith(s, "quy"))) {
    return s.substr(0, s.size() - 1) + "ies";
  }
  // Latin and special endings.
  if (endsWith(s, "status") || endsWith(s, "alias")) return s + "es";
  if (endsWith(s, "quiz")) return s + "zes";
  if (s == "ox") return "oxen";
  if (endsWith(s, "mouse") || endsWith(s, "louse")) return s.substr(0, s.size() - 4) + "ice";
  if (endsWith(s, "bus")) return s + "es";
  if (endsWith(s, "buffalo") || endsWith(s, "tomato")) return s + "es";
  if (endsWith(s, "tum") || endsWith(s, "ium")) return s.substr(0, s.size() - 2) + "a";
  if (endsWith(s, "octopus") || endsWith(s, "virus")) return s.substr(0, s.size() - 2) + "i";
  if (endsWith(s, "axis") || endsWith(s, "testis")) return s.substr(0, s.size() - 2) + "es";
  if (endsWith(s, "sis")) return s.substr(0, s.size() - 2) + "es";
  if (endsWith(s, "hive")) return s + "s";
  // "knife" becomes "knives"; the test for a double f leaves "giraffe" to the plain "s".
  if (s.size() >= 3 && endsWith(s, "fe") && s[s.size() - 3] != 'f') return s.substr(0, s.size() - 2) + "ves";
  if (endsWith(s, "lf") || endsWith(s, "rf")) return s.substr(0, s.size() - 1) + "ves";
  if (endsWith(s, "s")) return s;
  if (isLower(s.back())) return s + "s";
  return s;
}

// Snake case comes first because Plural compares lower-case endings.
std::string TableNameOf(std::string_view record) { return Plural(SnakeCase(record)); }

std::string LimitIdentifier(std::string_view name) {
  if (name.size() <= 63) return std::string(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  // 55 characters and 8 digits make exactly 63. As the digest covers the whole name, long names
  // that share their first 55 characters still come out different.
  return std::string(name.substr(0, 55)) + hex;
}

std::string IndexName(std::string_view table, std::string_view column) {
  std::string name = "idx_";
  name.append(table).append("_").append(column);
  return LimitIdentifier(name);
}

}  // namespace tunvex::db
