#include "pkg/utils/url.h"

#include <algorithm>
#include <cctype>

#include "pkg/base/fmt.h"

namespace tunvex::utils {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Decodes the percent escapes of s into out; on a malformed escape returns
// its text (the "%" and up to two characters after it).
bool unescape(std::string_view s, std::string& out, std::string& bad) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      bad = std::string(s.substr(i, 3));
      return false;
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The user information may hold unreserved characters, sub-delimiters,
// ":" and percent escapes.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._~!$&'()*+,;=:%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks host[:port]; returns the problem, or "" when it is sound.
std::string checkHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fmt::Sprintf("invalid port %q after host", std::string(after));
      port = after.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  if (!allDigits(port)) return fmt::Sprintf("invalid port %q after host", ":" + std::string(port));
  std::string decoded, bad;
  if (!unescape(host, decoded, bad)) return fmt::Sprintf("invalid URL escape %q", bad);
  // A host name escapes only what it cannot write: bytes outside ASCII and
  // "%" itself. The zone of an IPv6 literal ("[fe80::1%25eth0]", after its
  // "%25") may escape anything.
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    size_t zone = host.find("%25");
    name = host.substr(0, zone == std::string_view::npos ? host.find(']') : zone);
  }
  for (size_t i = name.find('%'); i != std::string_view::npos; i = name.find('%', i + 3)) {
    int v = hexValue(name[i + 1]) * 16 + hexValue(name[i + 2]);
    if (v < 0x80 && v != '%') return fmt::Sprintf("invalid URL escape %q", std::string(name.substr(i, 3)));
  }
  return "";
}

Result<URL> parseReference(std::string_view text, bool echo) {
  auto refuse = [&](const std::string& problem) -> Result<URL> {
    if (!echo) return fmt::Errorf("parse URL: %s", problem);
    return fmt::Errorf("parse %q: %s", std::string(text), problem);
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("invalid control character in URL");
  }
  URL u;
  std::string bad;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), u.Fragment, bad)) return refuse(fmt::Sprintf("invalid URL escape %q", bad));
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && rest[0] == ':') return refuse("missing protocol scheme");
  size_t i = 0;
  while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    u.Scheme = std::string(rest.substr(0, i));
    std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = rest.substr(i + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return refuse("first path segment in URL cannot contain colon");
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      std::string decoded;
      if (!validUserinfo(user) || !unescape(user, decoded, bad)) return refuse("invalid userinfo");
      u.User = std::string(user);
      authority = authority.substr(at + 1);
    }
    if (std::string problem = checkHost(authority); !problem.empty()) return refuse(problem);
    u.Host = std::string(authority);
  }
  if (!unescape(rest, u.Path, bad)) return refuse(fmt::Sprintf("invalid URL escape %q", bad));
  return u;
}

}  // namespace

Result<URL> ParseURLReference(std::string_view text) { return parseReference(text, true); }

Result<URL> ParseURLReferenceRedacted(std::string_view text) { return parseReference(text, false); }

}  // namespace tunvex::utils
