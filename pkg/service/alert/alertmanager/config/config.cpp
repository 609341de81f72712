/*
 * Reads webhook receivers and routing trees from YAML into plain structs and writes them back as
 * YAML or JSON; from JSON, only URLs and matcher lists are read. ReceiverFromYAML and
 * RouteFromYAML check a map's keys first, then pass its fields to the URL, matcher and duration
 * parsers. The first error ends the read and is returned in place of the record, so a caller gets
 * no half-filled result. The writers check nothing and cannot report errors; they rely on structs
 * that already keep the readers' rules. The functions share no mutable state.
 */
#include "pkg/service/alert/alertmanager/config/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "pkg/base/fmt.h"
#include "pkg/utils/url.h"

namespace tunvex::alertmanager::config {
namespace {

// Letters may stand anywhere in a scheme; digits, '+', '-' and '.' only after the first character.
// The casts are needed because std::isalpha and std::isdigit are undefined for negative char
// values.
bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Reads a list of texts from a YAML sequence (a missing node is empty).
Result<std::vector<std::string>> stringList(const YAML::Node& n, const char* key) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) return fmt::Errorf("yaml: %s must be a list of strings", key);
  for (const YAML::Node& item : n) {
    // A null or nested item fails the whole list. An unquoted number is a scalar too, so [1, 2]
    // gives the texts "1" and "2".
    if (!item.IsScalar()) return fmt::Errorf("yaml: %s must be a list of strings", key);
    out.push_back(item.Scalar());
  }
  return out;
}

using prometheus::promconfig::yamlread::Bool;
using prometheus::promconfig::yamlread::CheckKeys;
using prometheus::promconfig::yamlread::Text;

// Compares against ASCII ranges, so the result does not depend on the locale. "_9" passes; "9a"
// and the empty text do not.
bool isLabelName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Shared by the YAML and JSON readers, so both apply the same rules. One text may yield several
// matchers, which are joined into a single flat list.
Result<Matchers> parseMatcherTexts(const std::vector<std::string>& texts) {
  Matchers out;
  for (const std::string& t : texts) {
    auto ms = labels::ParseMatchers(t);
    if (!ms.ok()) return ms.err;
    out.insert(out.end(), ms.value.begin(), ms.value.end());
  }
  // Sorting comes after all texts are joined, so the order in which they were listed does not
  // decide the order of the result.
  labels::Sort(out);
  return out;
}

template <class Seq>
YAML::Node stringSeq(const Seq& items) {
  YAML::Node n(YAML::NodeType::Sequence);
  for (const auto& s : items) n.push_back(s);
  return n;
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
  // The reference parser refuses what the peer refuses (bad escapes, ports,
  // brackets, user information); its errors here do not repeat the URL.
  if (auto checked = utils::ParseURLReferenceRedacted(text); !checked.ok()) return checked.err;
  URL u;
  std::string_view rest = text;
  // The fragment goes first, so that a ':', '?' or '/' behind the '#' is not taken for a delimiter
  // of the earlier parts.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t i = 0;
  while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
  // Only a ':' directly after the scheme characters ends a scheme. In "example.com/x" the scan
  // stops at '/', Scheme stays empty and the scheme check below refuses the text.
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return NewError("parse URL: missing protocol scheme");
    u.Scheme = std::string(rest.substr(0, i));
    // Lower case lets the check for "http" and "https" accept any spelling, and String() then
    // writes the lower-case form.
    std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return NewError("parse URL: missing protocol scheme");
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    // Without a slash the position is npos, so substr takes all that is left as authority and the
    // path becomes empty.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' splits, so an earlier one stays in the user part: "a@b@h" divides into "a@b"
    // and "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    for (char c : authority) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
          c == '}') {
        return fmt::Errorf("parse URL: invalid character %q in host name", std::string(1, c));
      }
    }
    u.Host = std::string(authority);
  }
  u.Path = std::string(rest);
  if (u.Scheme != "http" && u.Scheme != "https") return fmt::Errorf("unsupported scheme %q for URL", u.Scheme);
  // Also catches texts without "//" after the scheme, such as "http:/x", where Host was never set.
  if (u.Host.empty()) return NewError("missing host for URL");
  return u;
}

std::string URL::String() const {
  std::string out = Scheme + "://";
  if (!User.empty()) out += User + "@";
  out += Host + Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

// Adds up whole numbers with units, each unit at most once and from the largest to the smallest.
// "1h30m" gives 3600000 + 1800000 = 5400000 ms; "30m1h" and "1.5h" are refused.
Result<Duration> ParseDuration(std::string_view text) {
  // Each unit has two groups, the outer with its letter and the inner with the digits alone, which
  // makes 14 groups for 7 units.
  static const re2::RE2 re("^(([0-9]+)y)?(([0-9]+)w)?(([0-9]+)d)?(([0-9]+)h)?(([0-9]+)m)?(([0-9]+)s)?(([0-9]+)ms)?$");
  // Zero is the only number accepted without a unit. The empty text needs its own check because
  // every part of the pattern is optional and would match it.
  if (text == "0") return Duration(0);
  if (text.empty()) return NewError("empty duration string");
  std::string parts[14];
  re2::RE2::Arg args[14];
  const re2::RE2::Arg* argp[14];
  for (int k = 0; k < 14; ++k) {
    args[k] = &parts[k];
    argp[k] = &args[k];
  }
  if (!re2::RE2::FullMatchN(text, re, argp, 14)) return fmt::Errorf("not a valid duration string: %q", text);
  // Milliseconds per unit, in the order of the pattern's groups: kMult[u] belongs to the digits in
  // parts[u * 2 + 1]. A year counts as 365 days. Adding a unit means changing the pattern, the
  // array sizes and both loop bounds as well.
  static constexpr int64_t kMult[] = {1000LL * 60 * 60 * 24 * 365,
                                      1000LL * 60 * 60 * 24 * 7,
                                      1000LL * 60 * 60 * 24,
                                      1000LL * 60 * 60,
                                      1000LL * 60,
                                      1000LL,
                                      1LL};
  int64_t total = 0;
  for (int u = 0; u < 7; ++u) {
    const std::string& digits = parts[u * 2 + 1];
    if (digits.empty()) continue;
    int64_t v = 0;
    for (char c : digits) {
      // Tested before the multiplication, since signed overflow is undefined in C++.
      if (v > (INT64_MAX - (c - '0')) / 10) return NewError("duration out of range");
      v = v * 10 + (c - '0');
    }
    // The order matters: the first test proves that v * kMult[u] fits, and only then may the
    // second one compute it.
    if (v > INT64_MAX / kMult[u] || total > INT64_MAX - v * kMult[u]) return NewError("duration out of range");
    total += v * kMult[u];
  }
  // With the limit at 9223372036854 ms, "292y" (9208512000000 ms) passes and "293y" (9240048000000
  // ms) does not.
  if (Duration(total) > kMaxDuration) return NewError("duration out of range");
  return Duration(total);
}

// Takes units from the largest down, each call of the lambda reducing the rest in ms. Years and
// weeks are used only when they divide the value exactly: 14 days give "2w", 15 days "15d", 365
// days "1y" and 366 days "366d". The value survives a round trip, but the spelling may not: "1y1w"
// returns as "372d". ParseDuration yields no negative value; one would give an empty text here.
std::string DurationString(Duration d) {
  int64_t ms = d.count();
  // Every unit is skipped for zero, so without this case the text would be empty, which
  // ParseDuration refuses.
  if (ms == 0) return "0s";
  std::string r;
  auto unit = [&](const char* name, int64_t mult, bool exact) {
    if (exact && ms % mult != 0) return;
    if (int64_t v = ms / mult; v > 0) {
      r += std::to_string(v) + name;
      ms -= v * mult;
    }
  };
  unit("y", 1000LL * 60 * 60 * 24 * 365, true);
  unit("w", 1000LL * 60 * 60 * 24 * 7, true);
  unit("d", 1000LL * 60 * 60 * 24, false);
  unit("h", 1000LL * 60 * 60, false);
  unit("m", 1000LL * 60, false);
  unit("s", 1000LL, false);
  unit("ms", 1, false);
  return r;
}

// ---- YAML ----

Result<std::optional<URL>> URLFromYAML(const YAML::Node& n) {
  // A missing or null node means no URL and is no error, whereas an empty string is parsed and
  // refused. Whether a URL is required is for the caller to decide.
  if (!n || n.IsNull()) return std::optional<URL>();
  if (!n.IsScalar()) return NewError("yaml: url must be a string");
  auto u = parseURL(n.Scalar());
  if (!u.ok()) return u.err;
  return std::optional<URL>(std::move(u.value));
}

YAML::Node URLToYAML(const std::optional<URL>& u) {
  // URLFromYAML reads this null back as no URL.
  if (!u) return YAML::Node(YAML::NodeType::Null);
  return YAML::Node(u->String());
}

Result<Matchers> MatchersFromYAML(const YAML::Node& n) {
  auto texts = stringList(n, "matchers");
  if (!texts.ok()) return texts.err;
  return parseMatcherTexts(texts.value);
}

YAML::Node MatchersToYAML(const Matchers& m) {
  YAML::Node n(YAML::NodeType::Sequence);
  for (const labels::Matcher& x : m) n.push_back(x.String());
  return n;
}

// Reads one entry of webhook_configs. Absent or null http_config, url and max_alerts leave their
// fields at the struct's defaults.
Result<WebhookConfig> webhookFromYAML(const YAML::Node& h) {
  if (!h.IsMap()) return NewError("yaml: a webhook config must be a map");
  if (Error e = CheckKeys(h, {"send_resolved", "http_config", "url", "url_file", "max_alerts"}, "webhook config")) {
    return e;
  }
  WebhookConfig w;
  auto sendResolved = Bool(h, "send_resolved", true);
  if (!sendResolved.ok()) return sendResolved.err;
  w.Notifier.VSendResolved = sendResolved.value;
  if (const YAML::Node c = h["http_config"]; c && !c.IsNull()) {
    auto http = prometheus::promconfig::HTTPClientConfigFromYAML(c);
    if (!http.ok()) return http.err;
    w.HTTPConfig = std::move(http.value);
  }
  auto u = URLFromYAML(h["url"]);
  if (!u.ok()) return u.err;
  w.Url = std::move(u.value);
  auto file = Text(h, "url_file");
  if (!file.ok()) return file.err;
  w.URLFile = file.value;
  // Either source is enough, and giving both is accepted. The test has to wait until both fields
  // have been read.
  if (!w.Url && w.URLFile.empty()) return NewError("missing URL in webhook config");
  if (const YAML::Node m = h["max_alerts"]; m && !m.IsNull()) {
    // yaml-cpp tags quoted scalars "!", so a quoted "5" is refused while a plain 5 is taken. The
    // minus sign is ruled out here because reading a negative number into an unsigned type can
    // wrap to a huge value instead of failing.
    const bool plain = m.IsScalar() && m.Tag() != "!" && !m.Scalar().empty() && m.Scalar()[0] != '-';
    if (!plain || !YAML::convert<uint64_t>::decode(m, w.MaxAlerts)) {
      return NewError("yaml: max_alerts must be an unsigned integer");
    }
  }
  return w;
}

Result<Receiver> ReceiverFromYAML(const YAML::Node& n) {
  if (!n.IsMap()) return NewError("yaml: receiver must be a map");
  if (Error e = CheckKeys(n, {"name", "webhook_configs"}, "receiver")) return e;
  Receiver r;
  auto name = Text(n, "name");
  if (!name.ok()) return name.err;
  r.Name = name.value;
  if (const YAML::Node hooks = n["webhook_configs"]; hooks && !hooks.IsNull()) {
    if (!hooks.IsSequence()) return NewError("yaml: webhook_configs must be a list");
    for (const YAML::Node& h : hooks) {
      auto w = webhookFromYAML(h);
      if (!w.ok()) return w.err;
      r.WebhookConfigs.push_back(std::move(w.value));
    }
  }
  // Checked last, so an error in a webhook is reported before a missing name.
  if (r.Name.empty()) return NewError("missing name in receiver");
  return r;
}

YAML::Node ToYAML(const Receiver& r) {
  YAML::Node n(YAML::NodeType::Map);
  n["name"] = r.Name;
  if (!r.WebhookConfigs.empty()) {
    YAML::Node hooks(YAML::NodeType::Sequence);
    for (const WebhookConfig& w : r.WebhookConfigs) {
      YAML::Node h(YAML::NodeType::Map);
      h["send_resolved"] = w.Notifier.VSendResolved;
      if (w.HTTPConfig) h["http_config"] = prometheus::promconfig::ToYAML(*w.HTTPConfig);
      // Written even when unset: a webhook with only url_file gets a null url, which
      // webhookFromYAML accepts. The other optional keys are left out at their defaults.
      h["url"] = URLToYAML(w.Url);
      if (!w.URLFile.empty()) h["url_file"] = w.URLFile;
      if (w.MaxAlerts != 0) h["max_alerts"] = w.MaxAlerts;
      hooks.push_back(h);
    }
    n["webhook_configs"] = hooks;
  }
  return n;
}

// Builds a route and, by recursion, all routes below it; an error in a child fails the whole tree.
// The receiver may be empty at any depth, and names of receivers and time intervals are not looked
// up here.
Result<Route> RouteFromYAML(const YAML::Node& n) {
  if (!n.IsMap()) return NewError("yaml: route must be a map");
  if (Error e = CheckKeys(n,
                          {"receiver", "group_by", "matchers", "mute_time_intervals", "active_time_intervals",
                           "continue", "routes", "group_wait", "group_interval", "repeat_interval"},
                          "route")) {
    return e;
  }
  Route r;
  auto receiver = Text(n, "receiver");
  if (!receiver.ok()) return receiver.err;
  r.Receiver = receiver.value;
  auto groupBy = stringList(n["group_by"], "group_by");
  if (!groupBy.ok()) return groupBy.err;
  r.GroupByStr = groupBy.value;
  // Splits the raw list into its meaning: ["a", "b"] fills GroupBy, ["..."] sets GroupByAll and
  // leaves GroupBy empty, and ["...", "a"] is refused after the loop. A repeated "..." passes,
  // because it skips the duplicate test.
  for (const std::string& g : r.GroupByStr) {
    if (g == "...") {
      r.GroupByAll = true;
      continue;
    }
    if (!isLabelName(g)) return fmt::Errorf("invalid label name %q in group_by list", g);
    if (std::find(r.GroupBy.begin(), r.GroupBy.end(), g) != r.GroupBy.end()) {
      return fmt::Errorf("duplicated label %q in group_by", g);
    }
    r.GroupBy.push_back(g);
  }
  if (r.GroupByAll && !r.GroupBy.empty()) {
    return NewError("cannot have wildcard group_by (`...`) and other labels at the same time");
  }
  auto matchers = MatchersFromYAML(n["matchers"]);
  if (!matchers.ok()) return matchers.err;
  r.Matchers = std::move(matchers.value);
  auto mute = stringList(n["mute_time_intervals"], "mute_time_intervals");
  if (!mute.ok()) return mute.err;
  r.MuteTimeIntervals = mute.value;
  auto active = stringList(n["active_time_intervals"], "active_time_intervals");
  if (!active.ok()) return active.err;
  r.ActiveTimeIntervals = active.value;
  auto cont = Bool(n, "continue", false);
  if (!cont.ok()) return cont.err;
  r.Continue = cont.value;
  if (const YAML::Node children = n["routes"]; children && !children.IsNull()) {
    if (!children.IsSequence()) return NewError("yaml: routes must be a list");
    for (const YAML::Node& c : children) {
      auto child = RouteFromYAML(c);
      if (!child.ok()) return child.err;
      r.Routes.push_back(std::move(child.value));
    }
  }
  // Pairs each key with the field it fills, so the three durations share one path. A null or
  // missing value leaves the field unset, which is distinct from zero.
  struct {
    const char* key;
    std::optional<Duration>* field;
  } durations[] = {
      {"group_wait", &r.GroupWait}, {"group_interval", &r.GroupInterval}, {"repeat_interval", &r.RepeatInterval}};
  for (auto& d : durations) {
    if (const YAML::Node v = n[d.key]; v && !v.IsNull()) {
      if (!v.IsScalar()) return fmt::Errorf("yaml: %s must be a duration", d.key);
      auto parsed = ParseDuration(v.Scalar());
      if (!parsed.ok()) return parsed.err;
      *d.field = parsed.value;
    }
  }
  // Zero would send the group's notices without pause.
  if (r.GroupInterval && r.GroupInterval->count() == 0) return NewError("group_interval cannot be zero");
  // Only the two intervals must not be zero; a group_wait of zero is kept and written back as
  // "0s".
  if (r.RepeatInterval && r.RepeatInterval->count() == 0) return NewError("repeat_interval cannot be zero");
  return r;
}

// Leaves out whatever is empty, false or unset. The grouping is written from GroupByStr alone, so
// a change made only to GroupBy or GroupByAll does not reach the output; the JSON writer does the
// same.
YAML::Node ToYAML(const Route& r) {
  YAML::Node n(YAML::NodeType::Map);
  if (!r.Receiver.empty()) n["receiver"] = r.Receiver;
  if (!r.GroupByStr.empty()) n["group_by"] = stringSeq(r.GroupByStr);
  if (!r.Matchers.empty()) n["matchers"] = MatchersToYAML(r.Matchers);
  if (!r.MuteTimeIntervals.empty()) n["mute_time_intervals"] = stringSeq(r.MuteTimeIntervals);
  if (!r.ActiveTimeIntervals.empty()) n["active_time_intervals"] = stringSeq(r.ActiveTimeIntervals);
  if (r.Continue) n["continue"] = true;
  if (!r.Routes.empty()) {
    YAML::Node children(YAML::NodeType::Sequence);
    for (const Route& c : r.Routes) children.push_back(ToYAML(c));
    n["routes"] = children;
  }
  if (r.GroupWait) n["group_wait"] = DurationString(*r.GroupWait);
  if (r.GroupInterval) n["group_interval"] = DurationString(*r.GroupInterval);
  if (r.RepeatInterval) n["repeat_interval"] = DurationString(*r.RepeatInterval);
  return n;
}

// ---- JSON ----

nlohmann::ordered_json URLToJSON(const std::optional<URL>& u) {
  if (!u) return nullptr;
  return u->String();
}

Result<std::optional<URL>> URLFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return std::optional<URL>();
  if (!j.is_string()) return NewError("json: url must be a string");
  auto u = parseURL(j.get<std::string>());
  if (!u.ok()) return u.err;
  return std::optional<URL>(std::move(u.value));
}

nlohmann::ordered_json MatchersToJSON(const Matchers& m) {
  // Starting from array() makes an empty list come out as [] and not as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const labels::Matcher& x : m) j.push_back(x.String());
  return j;
}

Result<Matchers> MatchersFromJSON(const nlohmann::json& j) {
  std::vector<std::string> texts;
  // Null counts as an empty list, like a missing or null node in the YAML reader.
  if (!j.is_null()) {
    if (!j.is_array()) return NewError("json: matchers must be a list of strings");
    for (const auto& item : j) {
      if (!item.is_string()) return NewError("json: matchers must be a list of strings");
      texts.push_back(item.get<std::string>());
    }
  }
  return parseMatcherTexts(texts);
}

nlohmann::ordered_json ToJSON(const Receiver& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  if (!r.WebhookConfigs.empty()) {
    nlohmann::ordered_json hooks = nlohmann::ordered_json::array();
    for (const WebhookConfig& w : r.WebhookConfigs) {
      nlohmann::ordered_json h;
      h["send_resolved"] = w.Notifier.VSendResolved;
      // Secrets are masked at this step, so the JSON form cannot serve to restore the settings.
      if (w.HTTPConfig) h["http_config"] = prometheus::promconfig::ToJSON(*w.HTTPConfig);
      h["url"] = URLToJSON(w.Url);
      // Unlike the YAML form, JSON carries url_file and max_alerts even when they are empty or
      // zero.
      h["url_file"] = w.URLFile;
      h["max_alerts"] = w.MaxAlerts;
      hooks.push_back(std::move(h));
    }
    j["webhook_configs"] = std::move(hooks);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Route& r) {
  // A route with nothing set must come out as {}; a default-constructed value would be null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.Receiver.empty()) j["receiver"] = r.Receiver;
  if (!r.GroupByStr.empty()) j["group_by"] = r.GroupByStr;
  if (!r.Matchers.empty()) j["matchers"] = MatchersToJSON(r.Matchers);
  if (!r.MuteTimeIntervals.empty()) j["mute_time_intervals"] = r.MuteTimeIntervals;
  if (!r.ActiveTimeIntervals.empty()) j["active_time_intervals"] = r.ActiveTimeIntervals;
  if (r.Continue) j["continue"] = true;
  if (!r.Routes.empty()) {
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    for (const Route& c : r.Routes) children.push_back(ToJSON(c));
    j["routes"] = std::move(children);
  }
  if (r.GroupWait) j["group_wait"] = DurationString(*r.GroupWait);
  if (r.GroupInterval) j["group_interval"] = DurationString(*r.GroupInterval);
  if (r.RepeatInterval) j["repeat_interval"] = DurationString(*r.RepeatInterval);
  return j;
}

}  // namespace tunvex::alertmanager::config
