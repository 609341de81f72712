#include "pkg/utils/utils.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "pkg/utils/json_copy.h"

namespace tunvex::utils {
namespace {

constexpr const char* kDottedQuad = R"((\d+\.\d+\.\d+\.\d+))";
constexpr const char* kIpv4 = R"(^(25[0-5]|2[0-4]\d|[0-1]\d{2}|[1-9]?\d)\.(25[0-5]|2[0-4]\d|[0-1]\d{2}|[1-9]?\d)\.)"
                              R"((25[0-5]|2[0-4]\d|[0-1]\d{2}|[1-9]?\d)\.(25[0-5]|2[0-4]\d|[0-1]\d{2}|[1-9]?\d)$)";

// Length of the white-space character at s[i] (Unicode White_Space, as the
// system's other tools trim), or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {                             // U+2000..U+200A, U+2028, U+2029, U+202F
    unsigned char t = at(2);
    return (t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF ? 3 : 0;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (spaceAt(s, s.size() - len) == len) return len;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::map<std::string, std::shared_ptr<std::FILE>> fileMap;
std::map<std::string, std::shared_ptr<std::shared_mutex>> lockBusinessMap;
std::map<std::string, std::string> EsnDriveMap;
std::map<std::string, std::string> EsnPciMap;

nlohmann::json PortRange::MarshalJSON() const {
  return nlohmann::json{{"start", Start}, {"end", End}, {"port_interval", PortInterval}};
}

Error PortRange::UnmarshalJSON(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return copy_internal::typeError(j, kCopyTypeName);
  static constexpr std::array<std::string_view, 3> kNames = {"start", "end", "port_interval"};
  int64_t* fields[] = {&Start, &End, &PortInterval};
  Error first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const int i = MatchFieldName(it.key(), kNames);
    if (i < 0) continue;
    Error err = CopyToInt(it.value(), *fields[i]);
    if (err && !first) {
      auto* typed = err.As<CopyTypeError>();
      first = typed != nullptr ? typed->WithField("PortRange." + std::string(kNames[i])) : err;
    }
  }
  return first;
}

bool IsIpaddress(std::string_view s) {
  static const RE2* quad = new RE2(kDottedQuad);
  static const RE2* ipv4 = new RE2(kIpv4);
  re2::StringPiece found;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *quad, &found)) found = re2::StringPiece();
  return RE2::PartialMatch(found, *ipv4);
}

std::pair<bool, std::vector<PortRange>> CheckOverlap(std::vector<PortRange>& ranges) {
  if (ranges.size() < 2) return {false, {}};
  std::sort(ranges.begin(), ranges.end(), [](const PortRange& a, const PortRange& b) { return a.Start < b.Start; });
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    if (ranges[i].End >= ranges[i + 1].Start) return {true, {ranges[i], ranges[i + 1]}};
  }
  return {false, {}};
}

int64_t GetMillSec() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() / 1000000;
}

int64_t ToInt(std::string_view s) {
  s = trimSpace(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // Accumulate towards the sign's limit so that INT64_MIN stays exact.
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (neg) {
      if (v < (INT64_MIN + d) / 10) return INT64_MIN;
      v = v * 10 - d;
    } else {
      if (v > (INT64_MAX - d) / 10) return INT64_MAX;
      v = v * 10 + d;
    }
  }
  return v;
}

}  // namespace tunvex::utils
