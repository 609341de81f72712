/*
 * Turns a YAML settings block into an HTTPClientConfig, checks it, and writes it back as YAML or
 * as JSON with secrets masked. Reading goes section by section: keys are checked against a fixed
 * list, values are read by type, and Validate runs last on the filled record because its rules
 * span sections. The first error ends the read and no partial record is returned. ToJSON is built
 * from the output of ToYAML, so the two forms share their keys. A new setting therefore needs its
 * key in the CheckKeys list, the reader, ToYAML and, for a secret or boolean, the tables in
 * jsonOf.
 */
#include "pkg/service/alert/prometheus/httpclient.h"

#include <algorithm>
#include <cctype>

#include "pkg/base/fmt.h"
#include "pkg/utils/url.h"

namespace tunvex::prometheus::promconfig {

namespace yamlread {

Error CheckKeys(const YAML::Node& n, std::initializer_list<std::string_view> keys, const char* record) {
  for (const auto& kv : n) {
    // A key that is itself a list or map is treated as an empty name, which none of the lists in
    // this code contain, so it is refused as an unknown field.
    const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
      return fmt::Errorf("yaml: unknown field %q in %s", k, record);
    }
  }
  return {};
}

Result<bool> Bool(const YAML::Node& map, const char* key, bool def) {
  const YAML::Node v = map[key];
  // The lookup on a const node does not insert a missing key but returns an invalid node. The !v
  // test has to come first, since asking such a node for its type throws.
  if (!v || v.IsNull()) return def;
  static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
  static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
  // Nodes built in code carry no "!" tag, so the booleans ToYAML writes are accepted here as well.
  if (v.IsScalar() && v.Tag() != "!") {  // "!" marks a quoted scalar
    for (const char* t : kTrue) {
      if (v.Scalar() == t) return true;
    }
    for (const char* f : kFalse) {
      if (v.Scalar() == f) return false;
    }
  }
  return fmt::Errorf("yaml: %s must be a boolean", key);
}

Result<std::string> Text(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return std::string();
  if (!v.IsScalar()) return fmt::Errorf("yaml: %s must be a string", key);
  // The scalar is taken as written, whatever type it looks like: an unquoted 123 gives "123" and
  // true gives "true".
  return v.Scalar();
}

Result<std::vector<std::string>> Texts(const YAML::Node& map, const char* key) {
  std::vector<std::string> out;
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) return fmt::Errorf("yaml: %s must be a list of strings", key);
  for (const YAML::Node& item : v) {
    // A null item is not a scalar, so a list with an empty entry is refused, although a null in
    // place of the whole list is fine.
    if (!item.IsScalar()) return fmt::Errorf("yaml: %s must be a list of strings", key);
    out.push_back(item.Scalar());
  }
  return out;
}

}  // namespace yamlread

namespace {

using namespace yamlread;

// Reads the listed text keys of map n into the fields; the first error.
Error texts(const YAML::Node& n, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Fields before a failing key are already filled when the error returns; the callers drop the
  // whole record in that case.
  for (const auto& [key, field] : fields) {
    auto v = Text(n, key);
    if (!v.ok()) return v.err;
    *field = v.value;
  }
  return {};
}

// A section: a map, or absent when missing or null.
Result<bool> section(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  // False means absent and is no error, so callers test ok() before value. An empty map still
  // counts as present: "basic_auth: {}" gives a record with empty fields, which Validate counts as
  // a way of authenticating.
  if (!v || v.IsNull()) return false;
  if (!v.IsMap()) return fmt::Errorf("yaml: %s must be a map", key);
  return true;
}

// Serves both the top-level tls_config and the one inside oauth2. The version texts are only
// copied here; Validate decides whether they are known.
Result<TLSConfig> tlsFromYAML(const YAML::Node& n) {
  if (Error e = CheckKeys(
          n, {"ca_file", "cert_file", "key_file", "server_name", "insecure_skip_verify", "min_version", "max_version"},
          "tls_config")) {
    return e;
  }
  TLSConfig t;
  if (Error e = texts(n, {{"ca_file", &t.CAFile},
                          {"cert_file", &t.CertFile},
                          {"key_file", &t.KeyFile},
                          {"server_name", &t.ServerName},
                          {"min_version", &t.MinVersion},
                          {"max_version", &t.MaxVersion}})) {
    return e;
  }
  auto skip = Bool(n, "insecure_skip_verify", false);
  if (!skip.ok()) return skip.err;
  t.InsecureSkipVerify = skip.value;
  return t;
}

Result<OAuth2> oauth2FromYAML(const YAML::Node& n) {
  if (Error e = CheckKeys(n,
                          {"client_id", "client_secret", "client_secret_file", "scopes", "token_url", "endpoint_params",
                           "tls_config", "proxy_url"},
                          "oauth2")) {
    return e;
  }
  OAuth2 o;
  if (Error e = texts(n, {{"client_id", &o.ClientID},
                          {"client_secret", &o.ClientSecret},
                          {"client_secret_file", &o.ClientSecretFile},
                          {"token_url", &o.TokenURL},
                          {"proxy_url", &o.ProxyURL}})) {
    return e;
  }
  auto scopes = Texts(n, "scopes");
  if (!scopes.ok()) return scopes.err;
  o.Scopes = scopes.value;
  auto params = section(n, "endpoint_params");
  if (!params.ok()) return params.err;
  if (params.value) {
    for (const auto& kv : n["endpoint_params"]) {
      // A null value is allowed and stored as an empty string, so "audience:" with nothing after
      // it still yields the parameter audience. A nested list or map is refused.
      if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull())) {
        return NewError("yaml: endpoint_params must map strings to strings");
      }
      o.EndpointParams[kv.first.Scalar()] = kv.second.IsNull() ? std::string() : kv.second.Scalar();
    }
  }
  auto tls = section(n, "tls_config");
  if (!tls.ok()) return tls.err;
  if (tls.value) {
    auto t = tlsFromYAML(n["tls_config"]);
    if (!t.ok()) return t.err;
    o.TLSConfig = std::move(t.value);
  }
  return o;
}

Error checkTLSVersion(const std::string& v) {
  // Empty means not set. The comparison is exact, so "tls12" or "1.2" is an unknown version.
  if (v.empty() || v == "TLS10" || v == "TLS11" || v == "TLS12" || v == "TLS13") return {};
  return fmt::Errorf("unknown TLS version: %s", v);
}

Error checkTLS(const std::optional<TLSConfig>& t) {
  if (!t) return {};
  if (Error e = checkTLSVersion(t->MinVersion)) return e;
  return checkTLSVersion(t->MaxVersion);
}

// A proxy URL must parse; the error leaves it out (it may carry a password).
Error checkProxyURL(const std::string& u) {
  if (u.empty()) return {};
  auto parsed = utils::ParseURLReferenceRedacted(u);
  if (!parsed.ok()) return fmt::Errorf("proxy_url: %s", parsed.err.Text());
  return {};
}

// Strips ASCII white space at both ends and lowers the rest: for " Basic " b is 1 and the last
// kept index is 5, so five characters remain and give "basic".
std::string lowerTrimmed(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text of white space alone must leave here, because substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An empty text stands for a setting that is not there, and Text reads a missing key back as
// empty, so leaving it out loses nothing.
void putText(YAML::Node& n, const char* key, const std::string& v) {
  if (!v.empty()) n[key] = v;
}

YAML::Node tlsToYAML(const TLSConfig& t) {
  YAML::Node n(YAML::NodeType::Map);
  putText(n, "ca_file", t.CAFile);
  putText(n, "cert_file", t.CertFile);
  putText(n, "key_file", t.KeyFile);
  putText(n, "server_name", t.ServerName);
  n["insecure_skip_verify"] = t.InsecureSkipVerify;
  putText(n, "min_version", t.MinVersion);
  putText(n, "max_version", t.MaxVersion);
  return n;
}

// The JSON form of what ToYAML writes: the same keys, the booleans as
// booleans, and every text under a secret's key as kSecretMask.
nlohmann::ordered_json jsonOf(const YAML::Node& n, bool allSecret = false) {
  // YAML scalars hold only text, so booleans are recognised by key. A boolean key missing from
  // this table would come out as the string "true" or "false".
  static constexpr std::string_view kBooleans[] = {"follow_redirects", "enable_http2", "insecure_skip_verify"};
  // Whole key names are compared, at any depth, so client_secret is masked while
  // client_secret_file, which holds a path, is not. A new secret key has to be added here or
  // ToJSON shows it in clear.
  static constexpr std::string_view kSecrets[] = {"password", "credentials", "client_secret", "bearer_token",
                                                  "proxy_connect_header"};
  if (n.IsScalar()) return allSecret ? nlohmann::ordered_json(kSecretMask) : nlohmann::ordered_json(n.Scalar());
  if (n.IsSequence()) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const YAML::Node& item : n) j.push_back(jsonOf(item, allSecret));
    return j;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& kv : n) {
    const std::string k = kv.first.Scalar();
    if (std::find(std::begin(kBooleans), std::end(kBooleans), k) != std::end(kBooleans)) {
      j[k] = kv.second.Scalar() == "true";
    } else {
      // Once a secret key is met, the flag stays on for everything below it: a
      // proxy_connect_header of X: [a, b] becomes {"X": ["<secret>", "<secret>"]}, with header
      // names still visible.
      j[k] =
          jsonOf(kv.second, allSecret || std::find(std::begin(kSecrets), std::end(kSecrets), k) != std::end(kSecrets));
    }
  }
  return j;
}

}  // namespace

Result<HTTPClientConfig> HTTPClientConfigFromYAML(const YAML::Node& n) {
  HTTPClientConfig h;
  // The record's own initial values are false, so the defaults must be set before the early return
  // for a null node.
  h.FollowRedirects = true;
  h.EnableHTTP2 = true;
  if (!n || n.IsNull()) return h;
  if (!n.IsMap()) return NewError("yaml: http_config must be a map");
  if (Error e = CheckKeys(n,
                          {"basic_auth", "authorization", "oauth2", "bearer_token", "bearer_token_file", "tls_config",
                           "proxy_url", "proxy_connect_header", "follow_redirects", "enable_http2"},
                          "http_config")) {
    return e;
  }
  // The same steps repeat for each section: a wrong type is an error, an absent section leaves its
  // optional empty, and a present one is filled in a local record and moved in once it has read
  // without error.
  if (auto s = section(n, "basic_auth"); !s.ok()) {
    return s.err;
  } else if (s.value) {
    const YAML::Node b = n["basic_auth"];
    if (Error e = CheckKeys(b, {"username", "password", "password_file"}, "basic_auth")) return e;
    BasicAuth a;
    if (Error e =
            texts(b, {{"username", &a.Username}, {"password", &a.Password}, {"password_file", &a.PasswordFile}})) {
      return e;
    }
    h.BasicAuth = std::move(a);
  }
  if (auto s = section(n, "authorization"); !s.ok()) {
    return s.err;
  } else if (s.value) {
    const YAML::Node b = n["authorization"];
    if (Error e = CheckKeys(b, {"type", "credentials", "credentials_file"}, "authorization")) return e;
    Authorization a;
    if (Error e =
            texts(b, {{"type", &a.Type}, {"credentials", &a.Credentials}, {"credentials_file", &a.CredentialsFile}})) {
      return e;
    }
    h.Authorization = std::move(a);
  }
  if (auto s = section(n, "oauth2"); !s.ok()) {
    return s.err;
  } else if (s.value) {
    auto o = oauth2FromYAML(n["oauth2"]);
    if (!o.ok()) return o.err;
    h.OAuth2 = std::move(o.value);
  }
  if (auto s = section(n, "tls_config"); !s.ok()) {
    return s.err;
  } else if (s.value) {
    auto t = tlsFromYAML(n["tls_config"]);
    if (!t.ok()) return t.err;
    h.TLSConfig = std::move(t.value);
  }
  if (Error e = texts(
          n,
          {{"bearer_token", &h.BearerToken}, {"bearer_token_file", &h.BearerTokenFile}, {"proxy_url", &h.ProxyURL}})) {
    return e;
  }
  if (auto s = section(n, "proxy_connect_header"); !s.ok()) {
    return s.err;
  } else if (s.value) {
    for (const auto& kv : n["proxy_connect_header"]) {
      if (!kv.first.IsScalar() || !kv.second.IsSequence()) {
        return NewError("yaml: proxy_connect_header must map names to lists of strings");
      }
      // Indexing creates the entry before any value is read, so a header with an empty list is
      // kept by name and still makes Validate ask for a proxy_url.
      std::vector<std::string>& values = h.ProxyConnectHeader[kv.first.Scalar()];
      for (const YAML::Node& v : kv.second) {
        if (!v.IsScalar()) return NewError("yaml: proxy_connect_header must map names to lists of strings");
        values.push_back(v.Scalar());
      }
    }
  }
  // The default repeats the value set at the top of this function; change both together, or a null
  // block and a block without the key would differ.
  auto follow = Bool(n, "follow_redirects", true);
  if (!follow.ok()) return follow.err;
  h.FollowRedirects = follow.value;
  auto http2 = Bool(n, "enable_http2", true);
  if (!http2.ok()) return http2.err;
  h.EnableHTTP2 = http2.value;
  if (Error e = Validate(h)) return e;
  return h;
}

// Works on the record alone and opens none of the files it names. The checks run in a fixed order
// and the first failure is returned, so the order decides which message a config with several
// conflicts gets.
Error Validate(const HTTPClientConfig& h) {
  const bool bearer = !h.BearerToken.empty() || !h.BearerTokenFile.empty();
  if (!h.BearerToken.empty() && !h.BearerTokenFile.empty()) {
    return NewError("at most one of bearer_token & bearer_token_file must be configured");
  }
  // Authorization is not tested here; its clash with a bearer token has its own message further
  // down.
  if ((h.BasicAuth || h.OAuth2) && bearer) {
    return NewError("at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured");
  }
  if (h.BasicAuth && !h.BasicAuth->Password.empty() && !h.BasicAuth->PasswordFile.empty()) {
    return NewError("at most one of basic_auth password & password_file must be configured");
  }
  // Counts sections that are present, whatever they contain: an empty basic_auth beside oauth2
  // already makes 2 and is refused.
  if (int(h.BasicAuth.has_value()) + int(h.OAuth2.has_value()) + int(h.Authorization.has_value()) > 1) {
    return NewError("at most one of basic_auth, oauth2 & authorization must be configured");
  }
  if (h.Authorization) {
    const Authorization& a = *h.Authorization;
    if (bearer) return NewError("authorization is not compatible with bearer_token & bearer_token_file");
    if (!a.Credentials.empty() && !a.CredentialsFile.empty()) {
      return NewError("at most one of authorization credentials & credentials_file must be configured");
    }
    // Case and surrounding white space are ignored, so " Basic " is refused as well. An empty type
    // passes.
    if (lowerTrimmed(a.Type) == "basic") {
      return NewError("authorization type cannot be set to \"basic\", use \"basic_auth\" instead");
    }
  }
  if (h.OAuth2) {
    const OAuth2& o = *h.OAuth2;
    if (o.ClientID.empty()) return NewError("oauth2 client_id must be configured");
    if (!o.ClientSecret.empty() && !o.ClientSecretFile.empty()) {
      return NewError("at most one of oauth2 client_secret & client_secret_file must be configured");
    }
    // Together with the check before it, this demands exactly one source for the secret: both set
    // fails above, neither set fails here.
    if (o.ClientSecret.empty() && o.ClientSecretFile.empty()) {
      return NewError("either oauth2 client_secret or client_secret_file must be configured");
    }
    if (o.TokenURL.empty()) return NewError("oauth2 token_url must be configured");
    // The oauth2 section has TLS and proxy settings of its own, checked apart from the top-level
    // ones below.
    if (Error e = checkTLS(o.TLSConfig)) return e;
    if (Error e = checkProxyURL(o.ProxyURL)) return e;
  }
  if (Error e = checkTLS(h.TLSConfig)) return e;
  if (Error e = checkProxyURL(h.ProxyURL)) return e;
  // Only the top-level proxy URL counts; one set inside oauth2 does not satisfy this.
  if (!h.ProxyConnectHeader.empty() && h.ProxyURL.empty()) {
    return NewError("if proxy_connect_header is configured proxy_url must also be configured");
  }
  return {};
}

YAML::Node ToYAML(const HTTPClientConfig& h) {
  YAML::Node n(YAML::NodeType::Map);
  if (h.BasicAuth) {
    // The node is made a map at once so that a section whose texts are all empty is still written
    // as an empty map. A default node would stay null and read back as an absent section.
    YAML::Node b(YAML::NodeType::Map);
    putText(b, "username", h.BasicAuth->Username);
    putText(b, "password", h.BasicAuth->Password);
    putText(b, "password_file", h.BasicAuth->PasswordFile);
    n["basic_auth"] = b;
  }
  if (h.Authorization) {
    YAML::Node a(YAML::NodeType::Map);
    putText(a, "type", h.Authorization->Type);
    putText(a, "credentials", h.Authorization->Credentials);
    putText(a, "credentials_file", h.Authorization->CredentialsFile);
    n["authorization"] = a;
  }
  if (h.OAuth2) {
    const OAuth2& o = *h.OAuth2;
    YAML::Node a(YAML::NodeType::Map);
    putText(a, "client_id", o.ClientID);
    putText(a, "client_secret", o.ClientSecret);
    putText(a, "client_secret_file", o.ClientSecretFile);
    // A missing scopes key reads back as an empty list, so nothing is lost by leaving it out.
    if (!o.Scopes.empty()) {
      YAML::Node s(YAML::NodeType::Sequence);
      for (const std::string& x : o.Scopes) s.push_back(x);
      a["scopes"] = s;
    }
    putText(a, "token_url", o.TokenURL);
    if (!o.EndpointParams.empty()) {
      YAML::Node p(YAML::NodeType::Map);
      for (const auto& [k, v] : o.EndpointParams) p[k] = v;
      a["endpoint_params"] = p;
    }
    if (o.TLSConfig) a["tls_config"] = tlsToYAML(*o.TLSConfig);
    putText(a, "proxy_url", o.ProxyURL);
    n["oauth2"] = a;
  }
  putText(n, "bearer_token", h.BearerToken);
  putText(n, "bearer_token_file", h.BearerTokenFile);
  if (h.TLSConfig) n["tls_config"] = tlsToYAML(*h.TLSConfig);
  putText(n, "proxy_url", h.ProxyURL);
  if (!h.ProxyConnectHeader.empty()) {
    YAML::Node p(YAML::NodeType::Map);
    for (const auto& [k, values] : h.ProxyConnectHeader) {
      // Typed as a sequence up front, so a header without values is written as an empty list; the
      // reader refuses anything but a list here.
      YAML::Node s(YAML::NodeType::Sequence);
      for (const std::string& v : values) s.push_back(v);
      p[k] = s;
    }
    n["proxy_connect_header"] = p;
  }
  // Both must be written even when false: the reader takes a missing key as true, so leaving out a
  // false would switch the setting on when the YAML is read again.
  n["follow_redirects"] = h.FollowRedirects;
  n["enable_http2"] = h.EnableHTTP2;
  return n;
}

// The intermediate YAML node holds the secrets in clear; the masking happens in jsonOf.
nlohmann::ordered_json ToJSON(const HTTPClientConfig& h) { return jsonOf(ToYAML(h)); }

}  // namespace tunvex::prometheus::promconfig
