// The HTTP client settings of the monitoring configuration formats (the
// `http_config` of a webhook, the client part of a scrape or Alertmanager
// entry): authentication, TLS, proxy and the two booleans, read from YAML
// with the checks the server and the alert manager apply, and written back.
//
//   auto h = promconfig::HTTPClientConfigFromYAML(node);   // checked
//   YAML::Node n = promconfig::ToYAML(h.value);          // secrets in clear
//   nlohmann::ordered_json j = promconfig::ToJSON(h.value);  // secrets "<secret>"
//
// Secrets (passwords, tokens, credentials, client secrets, proxy header
// values) are kept in clear in the records and in YAML, which is what the
// peers read; every other form shows them as "<secret>". Errors never repeat
// a secret or a proxy URL.
//
// Also the small YAML readers that configuration records share: unknown keys
// refused, booleans and texts of the right type.
#pragma once

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::prometheus::promconfig {

// What the JSON form shows in place of a secret that is set.
inline constexpr char kSecretMask[] = "<secret>";

struct BasicAuth {
  std::string Username{};
  std::string Password{};  // secret
  std::string PasswordFile{};
};

// The Authorization header: "<Type> <Credentials>"; an empty type is Bearer.
struct Authorization {
  std::string Type{};
  std::string Credentials{};  // secret
  std::string CredentialsFile{};
};

// TLS settings; versions are "TLS10" to "TLS13".
struct TLSConfig {
  std::string CAFile{};
  std::string CertFile{};
  std::string KeyFile{};
  std::string ServerName{};
  bool InsecureSkipVerify = false;
  std::string MinVersion{};
  std::string MaxVersion{};
};

struct OAuth2 {
  std::string ClientID{};
  std::string ClientSecret{};  // secret
  std::string ClientSecretFile{};
  std::vector<std::string> Scopes{};
  std::string TokenURL{};
  std::map<std::string, std::string> EndpointParams{};
  std::optional<promconfig::TLSConfig> TLSConfig{};
  std::string ProxyURL{};
};

// The client settings. The records start from zero values (the booleans
// false, which the main file writes as they are); a settings block read
// from YAML starts from the formats' defaults (both booleans true).
struct HTTPClientConfig {
  std::optional<promconfig::BasicAuth> BasicAuth{};
  std::optional<promconfig::Authorization> Authorization{};
  std::optional<promconfig::OAuth2> OAuth2{};
  std::string BearerToken{};  // secret
  std::string BearerTokenFile{};
  std::optional<promconfig::TLSConfig> TLSConfig{};
  std::string ProxyURL{};
  std::map<std::string, std::vector<std::string>> ProxyConnectHeader{};  // values secret
  bool FollowRedirects = false;
  bool EnableHTTP2 = false;
};

// Reads a settings block (a null node gives the defaults) and checks it:
// unknown keys, wrong types, at most one way of authenticating, a secret and
// its file not both, an OAuth2 client id, secret and token URL, known TLS
// versions, proxy URLs that parse, a proxy header only with a proxy.
Result<HTTPClientConfig> HTTPClientConfigFromYAML(const YAML::Node& n);
// The checks of HTTPClientConfigFromYAML on a record.
Error Validate(const HTTPClientConfig& h);

// The YAML form, secrets in clear; sections and texts left out when empty,
// the two booleans always written.
YAML::Node ToYAML(const HTTPClientConfig& h);
// The same keys as JSON, each secret that is set shown as kSecretMask.
nlohmann::ordered_json ToJSON(const HTTPClientConfig& h);

namespace yamlread {

// Refuses a key of map n that is not among keys: `yaml: unknown field "k" in <record>`.
Error CheckKeys(const YAML::Node& n, std::initializer_list<std::string_view> keys, const char* record);
// A boolean as the peers read one: a plain scalar of YAML 1.1's words
// (true/false, yes/no, on/off, y/n, each in lower, capitalised and upper
// case); a quoted text, a number or another word is refused. A missing or
// null key gives def.
Result<bool> Bool(const YAML::Node& map, const char* key, bool def);
// A text: a scalar; a missing or null key gives "", a list or map is refused.
Result<std::string> Text(const YAML::Node& map, const char* key);
// A list of texts; missing or null gives an empty list.
Result<std::vector<std::string>> Texts(const YAML::Node& map, const char* key);

}  // namespace yamlread

}  // namespace tunvex::prometheus::promconfig
