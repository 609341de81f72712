#include "pkg/service/alert/prometheus/promconfig.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <string_view>

#include "pkg/base/fmt.h"
#include "pkg/service/alert/alertmanager/config/config.h"

namespace tunvex::prometheus::promconfig {
namespace {

// A plain scalar that YAML 1.1 or 1.2 readers resolve to null, a boolean or
// a number (with signs, "_" separators, 0x/0o/0b/leading-0 forms,
// sexagesimal parts, exponents, .inf and .nan).
const re2::RE2& nonTextPlain() {
  static const re2::RE2 re(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?(?:0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+"
      "|[0-9][0-9_]*(?::[0-5]?[0-9])*(?:\\.[0-9_]*)?(?:[eE][-+]?[0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+]?[0-9]+)?|\\.(?:inf|Inf|INF))"
      "|\\.(?:nan|NaN|NAN)");
  return re;
}

// The code point at s[i] of valid UTF-8 text, and its length in bytes.
uint32_t decode(std::string_view s, size_t i, size_t& n) {
  auto b = static_cast<unsigned char>(s[i]);
  n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// U+FDD0..U+FDEF and the last two code points of every plane: the emitter
// writes U+FFFD in their place.
bool isNoncharacter(uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// The code points that the YAML emitter leaves raw (or, for the
// noncharacters, replaces) but that the server's YAML 1.1 reader refuses or
// reads as a line break: a CR not followed by LF, DEL, U+0085, U+2028,
// U+2029 and the noncharacters. s is valid UTF-8.
bool needsOwnEscapes(std::string_view s) {
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    uint32_t cp = decode(s, i, n);
    if ((cp == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) || cp == 0x7F || cp == 0x85 || cp == 0x2028 ||
        cp == 0x2029 || isNoncharacter(cp)) {
      return true;
    }
  }
  return false;
}

// s (valid UTF-8) as a double-quoted YAML scalar: control characters, DEL,
// the C1 range, the line and paragraph separators, U+FEFF and the
// noncharacters escaped, everything else as it is.
std::string doubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    uint32_t cp = decode(s, i, n);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || isNoncharacter(cp)) {
      out += cp > 0xFFFF ? "\\U" : "\\u";
      for (int shift = cp > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else {
      out.append(s.substr(i, n));
    }
  }
  out += '"';
  return out;
}

// The YAML emitter with the format's rules for texts and durations. The
// first failure is kept; later writes still go to the emitter, whose text is
// then discarded.
//
// A text that the emitter would not write in a form the server reads
// (needsOwnEscapes) is written as a placeholder scalar and replaced by its
// own double-quoted form once the emitter is done.
class Writer {
 public:
  Writer() { out_.SetIndent(2); }

  // A text that reads back as a text.
  Writer& text(std::string_view s) {
    if (!check(s) || !own(s)) {
      if (!s.empty() && re2::RE2::FullMatch(s, nonTextPlain())) {
        out_ << YAML::DoubleQuoted << std::string(s);
      } else {
        out_ << std::string(s);
      }
    }
    return *this;
  }
  // A text in the style the emitter chooses (an untagged scalar).
  Writer& untagged(std::string_view s) {
    if (!check(s) || !own(s)) out_ << std::string(s);
    return *this;
  }
  // A key of the format.
  Writer& key(std::string_view k) {
    out_ << YAML::Key << std::string(k) << YAML::Value;
    return *this;
  }
  // A key that callers give: written as a text.
  Writer& textKey(std::string_view k) {
    out_ << YAML::Key;
    text(k);
    out_ << YAML::Value;
    return *this;
  }
  Writer& boolean(bool b) {
    out_ << b;
    return *this;
  }
  Writer& integer(int64_t v) {
    out_ << v;
    return *this;
  }
  Writer& duration(Duration d) {
    // The server holds durations as 64-bit nanoseconds, never negative.
    if (!err_ && (d.count() < 0 || d > kMaxDuration)) {
      err_ = fmt::Errorf("yaml: duration out of range: %dms", d.count());
    }
    out_ << alertmanager::config::DurationString(d);
    return *this;
  }
  Writer& beginMap() {
    out_ << YAML::BeginMap;
    return *this;
  }
  Writer& endMap() {
    out_ << YAML::EndMap;
    return *this;
  }
  Writer& beginSeq(bool flow = false) {
    if (flow) out_ << YAML::Flow;
    out_ << YAML::BeginSeq;
    return *this;
  }
  Writer& endSeq() {
    out_ << YAML::EndSeq;
    return *this;
  }

  Writer& texts(const std::vector<std::string>& items, bool flow = false) {
    beginSeq(flow);
    for (const std::string& s : items) text(s);
    return endSeq();
  }
  Writer& labels(const LabelSet& set) {
    beginMap();
    for (const auto& [k, v] : set) textKey(k).text(v);
    return endMap();
  }

  Result<std::string> result() {
    if (err_) return err_;
    if (!out_.good()) return fmt::Errorf("yaml: %s", out_.GetLastError());
    std::string s = out_.c_str();
    s += '\n';
    if (own_.empty()) return s;
    // One pass over the text: each placeholder must stand in it exactly
    // once (as the whole plain scalar written for it).
    const std::string prefix = placeholderPrefix();
    std::vector<bool> placed(own_.size());
    std::string out;
    out.reserve(s.size());
    size_t copied = 0;
    for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at)) {
      size_t end = at + prefix.size();
      size_t k = placeholderIndex(s, end);
      if (k == std::string::npos) {  // not one of ours: text as it stands
        ++at;
        continue;
      }
      if (placed[k]) return fmt::Errorf("yaml: cannot place the escaped text %q", own_[k]);
      placed[k] = true;
      out.append(s, copied, at - copied);
      out += doubleQuoted(own_[k]);
      copied = at = end;
    }
    for (size_t k = 0; k < own_.size(); ++k) {
      if (!placed[k]) return fmt::Errorf("yaml: cannot place the escaped text %q", own_[k]);
    }
    out.append(s, copied);
    return out;
  }

 private:
  // Whether s is valid UTF-8; else the failure is kept.
  bool check(std::string_view s) {
    if (fmt::ValidUtf8(s)) return true;
    if (!err_) err_ = fmt::Errorf("yaml: text is not valid UTF-8: %q", s);
    return false;
  }
  // Writes the placeholder of s when s needs escapes of its own.
  bool own(std::string_view s) {
    if (!needsOwnEscapes(s)) return false;
    out_ << placeholderPrefix() + fmt::Sprintf("%d_", own_.size());
    own_.emplace_back(s);
    return true;
  }
  // Placeholders are plain scalars that no text of a configuration holds
  // (each is found exactly once, else result() fails): this prefix, the
  // index of the text in decimal, "_".
  std::string placeholderPrefix() const { return fmt::Sprintf("tunvex_escaped_%x_", nonce_); }
  // The index of the placeholder whose prefix ends at s[i], with `i` moved
  // past it; npos when no placeholder of a text stands there.
  size_t placeholderIndex(std::string_view s, size_t& i) const {
    size_t j = i, k = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && k < own_.size()) k = k * 10 + (s[j++] - '0');
    bool canonical = j > i && (s[i] != '0' || j == i + 1);  // as written: no leading zero
    if (!canonical || k >= own_.size() || j >= s.size() || s[j] != '_') return std::string::npos;
    i = j + 1;
    return k;
  }

  uint64_t nonce_ = reinterpret_cast<uintptr_t>(this) ^ 0x9E3779B97F4A7C15ULL;
  std::vector<std::string> own_;
  YAML::Emitter out_;
  Error err_;
};

void writeTLS(Writer& w, const TLSConfig& t) {
  w.beginMap();
  if (!t.CAFile.empty()) w.key("ca_file").text(t.CAFile);
  if (!t.CertFile.empty()) w.key("cert_file").text(t.CertFile);
  if (!t.KeyFile.empty()) w.key("key_file").text(t.KeyFile);
  if (!t.ServerName.empty()) w.key("server_name").text(t.ServerName);
  w.key("insecure_skip_verify").boolean(t.InsecureSkipVerify);
  if (!t.MinVersion.empty()) w.key("min_version").text(t.MinVersion);
  if (!t.MaxVersion.empty()) w.key("max_version").text(t.MaxVersion);
  w.endMap();
}

// The two booleans always; the other settings when set (nothing in the
// main file sets them today).
void writeHTTPClient(Writer& w, const HTTPClientConfig& h) {
  w.key("follow_redirects").boolean(h.FollowRedirects);
  w.key("enable_http2").boolean(h.EnableHTTP2);
  auto texts = [&](std::initializer_list<std::pair<const char*, const std::string*>> fields) {
    for (const auto& [key, v] : fields) {
      if (!v->empty()) w.key(key).text(*v);
    }
  };
  if (h.BasicAuth) {
    w.key("basic_auth").beginMap();
    texts({{"username", &h.BasicAuth->Username},
           {"password", &h.BasicAuth->Password},
           {"password_file", &h.BasicAuth->PasswordFile}});
    w.endMap();
  }
  if (h.Authorization) {
    w.key("authorization").beginMap();
    texts({{"type", &h.Authorization->Type},
           {"credentials", &h.Authorization->Credentials},
           {"credentials_file", &h.Authorization->CredentialsFile}});
    w.endMap();
  }
  if (h.OAuth2) {
    const OAuth2& o = *h.OAuth2;
    w.key("oauth2").beginMap();
    texts(
        {{"client_id", &o.ClientID}, {"client_secret", &o.ClientSecret}, {"client_secret_file", &o.ClientSecretFile}});
    if (!o.Scopes.empty()) w.key("scopes").texts(o.Scopes);
    texts({{"token_url", &o.TokenURL}});
    if (!o.EndpointParams.empty()) w.key("endpoint_params").labels(o.EndpointParams);
    if (o.TLSConfig) writeTLS(w.key("tls_config"), *o.TLSConfig);
    texts({{"proxy_url", &o.ProxyURL}});
    w.endMap();
  }
  texts({{"bearer_token", &h.BearerToken}, {"bearer_token_file", &h.BearerTokenFile}});
  if (h.TLSConfig) writeTLS(w.key("tls_config"), *h.TLSConfig);
  texts({{"proxy_url", &h.ProxyURL}});
  if (!h.ProxyConnectHeader.empty()) {
    w.key("proxy_connect_header").beginMap();
    for (const auto& [name, values] : h.ProxyConnectHeader) w.textKey(name).texts(values);
    w.endMap();
  }
}

void writeTargetGroup(Writer& w, const TargetGroup& g) {
  w.beginMap().key("targets").beginSeq();
  for (const LabelSet& t : g.Targets) {
    auto it = t.find(kAddressLabel);
    w.text(it == t.end() ? std::string_view() : std::string_view(it->second));
  }
  w.endSeq();
  if (!g.Labels.empty()) w.key("labels").labels(g.Labels);
  w.endMap();
}

void writeDiscovery(Writer& w, const ServiceDiscoveryConfigs& sd) {
  if (!sd.FileSDConfigs.empty()) {
    w.key("file_sd_configs").beginSeq();
    for (const FileSDConfig& f : sd.FileSDConfigs) {
      w.beginMap();
      w.key("files").texts(f.Files);
      if (f.RefreshInterval.count() != 0) w.key("refresh_interval").duration(f.RefreshInterval);
      w.endMap();
    }
    w.endSeq();
  }
  if (!sd.StaticConfigs.empty()) {
    w.key("static_configs").beginSeq();
    for (const TargetGroup& g : sd.StaticConfigs) writeTargetGroup(w, g);
    w.endSeq();
  }
}

void writeRelabelConfigs(Writer& w, std::string_view key, const std::vector<RelabelConfig>& rules) {
  if (rules.empty()) return;
  w.key(key).beginSeq();
  for (const RelabelConfig& r : rules) {
    w.beginMap();
    if (!r.SourceLabels.empty()) w.key("source_labels").texts(r.SourceLabels, true);
    if (!r.Regex.empty()) w.key("regex").text(r.Regex);
    if (!r.TargetLabel.empty()) w.key("target_label").text(r.TargetLabel);
    if (!r.Replacement.empty()) w.key("replacement").text(r.Replacement);
    if (!r.Action.empty()) w.key("action").text(r.Action);
    w.endMap();
  }
  w.endSeq();
}

void writeScrapeConfig(Writer& w, const ScrapeConfig& s) {
  w.beginMap();
  if (!s.JobName.empty()) w.key("job_name").text(s.JobName);
  if (s.HonorLabels) w.key("honor_labels").boolean(true);
  // Written even when false: the server's default is true.
  w.key("honor_timestamps").boolean(s.HonorTimestamps);
  if (!s.Params.empty()) {
    w.key("params").beginMap();
    for (const auto& [name, values] : s.Params) w.textKey(name).texts(values);
    w.endMap();
  }
  if (!s.MetricsPath.empty()) w.key("metrics_path").text(s.MetricsPath);
  writeHTTPClient(w, s.HTTPClientConfig);
  writeRelabelConfigs(w, "relabel_configs", s.RelabelConfigs);
  writeRelabelConfigs(w, "metric_relabel_configs", s.MetricRelabelConfigs);
  writeDiscovery(w, s.ServiceDiscoveryConfigs);
  w.endMap();
}

void writeAlerting(Writer& w, const AlertingConfig& a) {
  w.key("alerting").beginMap();
  writeRelabelConfigs(w, "alert_relabel_configs", a.AlertRelabelConfigs);
  if (!a.AlertmanagerConfigs.empty()) {
    w.key("alertmanagers").beginSeq();
    for (const AlertmanagerConfig& am : a.AlertmanagerConfigs) {
      w.beginMap();
      writeHTTPClient(w, am.HTTPClientConfig);
      if (!am.APIVersion.empty()) w.key("api_version").text(am.APIVersion);
      writeDiscovery(w, am.ServiceDiscoveryConfigs);
      w.endMap();
    }
    w.endSeq();
  }
  w.endMap();
}

void writeRemoteRead(Writer& w, const RemoteReadConfig& r) {
  w.beginMap();
  w.key("url").text(r.URL);
  if (!r.Name.empty()) w.key("name").text(r.Name);
  if (!r.RequiredMatchers.empty()) w.key("required_matchers").labels(r.RequiredMatchers);
  if (r.RemoteTimeout.count() != 0) w.key("remote_timeout").duration(r.RemoteTimeout);
  if (r.ReadRecent) w.key("read_recent").boolean(true);
  writeHTTPClient(w, r.HTTPClientConfig);
  w.endMap();
}

void writeRule(Writer& w, const Rule& r) {
  w.beginMap();
  if (!r.Record.empty()) w.key("record").untagged(r.Record);
  if (!r.Alert.empty()) w.key("alert").untagged(r.Alert);
  w.key("expr").untagged(r.Expr);
  if (r.For.count() != 0) w.key("for").duration(r.For);
  if (r.KeepFiringFor.count() != 0) w.key("keep_firing_for").duration(r.KeepFiringFor);
  if (!r.Labels.empty()) w.key("labels").labels(r.Labels);
  if (!r.Annotations.empty()) w.key("annotations").labels(r.Annotations);
  w.endMap();
}

// The emitter reports its own faults through good(); a YAML exception from
// it is a rendering failure all the same.
template <class F>
Result<std::string> render(F&& body) {
  try {
    Writer w;
    body(w);
    return w.result();
  } catch (const YAML::Exception& e) {
    return fmt::Errorf("yaml: %s", e.what());
  }
}

}  // namespace

namespace {

bool isNameChar(char c, bool first, bool colon) {
  return c == '_' || (colon && c == ':') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (!first && c >= '0' && c <= '9');
}

bool isName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!isNameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

}  // namespace

bool IsValidLabelName(std::string_view name) { return isName(name, false); }
bool IsValidMetricName(std::string_view name) { return isName(name, true); }

Result<std::string> Marshal(const Config& c) {
  return render([&](Writer& w) {
    w.beginMap();
    const GlobalConfig& g = c.GlobalConfig;
    if (g.ScrapeInterval.count() != 0 || g.ScrapeTimeout.count() != 0 || g.EvaluationInterval.count() != 0) {
      w.key("global").beginMap();
      if (g.ScrapeInterval.count() != 0) w.key("scrape_interval").duration(g.ScrapeInterval);
      if (g.ScrapeTimeout.count() != 0) w.key("scrape_timeout").duration(g.ScrapeTimeout);
      if (g.EvaluationInterval.count() != 0) w.key("evaluation_interval").duration(g.EvaluationInterval);
      w.endMap();
    }
    if (!c.AlertingConfig.AlertRelabelConfigs.empty() || !c.AlertingConfig.AlertmanagerConfigs.empty()) {
      writeAlerting(w, c.AlertingConfig);
    }
    if (!c.RuleFiles.empty()) w.key("rule_files").texts(c.RuleFiles);
    if (!c.ScrapeConfigs.empty()) {
      w.key("scrape_configs").beginSeq();
      for (const ScrapeConfig& s : c.ScrapeConfigs) writeScrapeConfig(w, s);
      w.endSeq();
    }
    if (!c.RemoteReadConfigs.empty()) {
      w.key("remote_read").beginSeq();
      for (const RemoteReadConfig& r : c.RemoteReadConfigs) writeRemoteRead(w, r);
      w.endSeq();
    }
    w.endMap();
  });
}

Result<std::string> MarshalRuleGroups(const std::vector<RuleGroup>& groups) {
  return render([&](Writer& w) {
    w.beginMap().key("groups").beginSeq();
    for (const RuleGroup& g : groups) {
      w.beginMap();
      w.key("name").text(g.Name);
      if (g.Interval.count() != 0) w.key("interval").duration(g.Interval);
      if (g.Limit != 0) w.key("limit").integer(g.Limit);
      w.key("rules").beginSeq();
      for (const Rule& r : g.Rules) writeRule(w, r);
      w.endSeq();
      w.endMap();
    }
    w.endSeq().endMap();
  });
}

Result<std::string> MarshalTargetGroups(const std::vector<TargetGroup>& groups) {
  return render([&](Writer& w) {
    w.beginSeq();
    for (const TargetGroup& g : groups) writeTargetGroup(w, g);
    w.endSeq();
  });
}

}  // namespace tunvex::prometheus::promconfig
