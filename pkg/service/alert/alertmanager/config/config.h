// Configuration types of the alert manager's configuration file, with their
// YAML and JSON forms: receivers with webhook settings, URLs, matcher lists
// and routes.
//
//   auto r = config::ReceiverFromYAML(YAML::Load(text));
//   YAML::Node n = config::ToYAML(route);
//   nlohmann::ordered_json j = config::ToJSON(route);
//
// A webhook URL may carry credentials: URL texts are never logged, and parse
// errors do not repeat the URL. The secrets of the HTTP client settings are
// masked in the JSON form and kept in YAML, which the alert manager reads.
//
// Reading refuses what the alert manager refuses: keys a record does not
// hold, values of the wrong type, a webhook without a URL, the route checks
// of group_by and intervals, durations beyond its range.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/service/alert/alertmanager/labels/matcher.h"
#include "pkg/service/alert/prometheus/httpclient.h"

namespace tunvex::alertmanager::config {

// A parsed absolute URL.
struct URL {
  std::string Scheme;
  std::string User;  // user info before "@", may hold a password
  std::string Host;  // host[:port]
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  std::string String() const;
  // A separate copy of the parsed URL.
  URL Copy() const { return *this; }
};

// Parses text; the scheme must be http or https and the host not empty.
Result<URL> parseURL(std::string_view text);

// HTTP client settings of a webhook: those of the monitoring configuration
// model, with its checks. Their JSON form masks the secrets; YAML keeps them.
using HTTPClientConfig = prometheus::promconfig::HTTPClientConfig;

struct NotifierConfig {
  bool VSendResolved = false;
};

struct WebhookConfig {
  NotifierConfig Notifier{.VSendResolved = true};  // inline; resolved notices are sent unless turned off
  std::optional<HTTPClientConfig> HTTPConfig;
  std::optional<URL> Url;
  std::string URLFile;
  uint64_t MaxAlerts = 0;
};

struct Receiver {
  std::string Name;
  std::vector<WebhookConfig> WebhookConfigs;
};

// A matcher list read from (and written as) a list of matcher texts; kept
// sorted in the matchers' order.
using Matchers = labels::Matchers;

// A duration in the monitoring configuration's text form ("5m", "1h30m", "1d").
using Duration = std::chrono::milliseconds;
// The longest duration the peer holds: 2^63-1 nanoseconds (about 292 years),
// in whole milliseconds.
inline constexpr Duration kMaxDuration{INT64_MAX / 1000000};
// Refuses a malformed text and one longer than kMaxDuration.
Result<Duration> ParseDuration(std::string_view text);
std::string DurationString(Duration d);

struct Route {
  std::string Receiver;
  std::vector<std::string> GroupByStr;
  std::vector<std::string> GroupBy;  // not serialised
  bool GroupByAll = false;           // not serialised
  labels::Matchers Matchers;
  std::vector<std::string> MuteTimeIntervals;
  std::vector<std::string> ActiveTimeIntervals;
  bool Continue = false;
  std::vector<Route> Routes;
  std::optional<Duration> GroupWait;
  std::optional<Duration> GroupInterval;
  std::optional<Duration> RepeatInterval;
};

// YAML forms.
Result<Receiver> ReceiverFromYAML(const YAML::Node& n);
YAML::Node ToYAML(const Receiver& r);
Result<Matchers> MatchersFromYAML(const YAML::Node& n);
YAML::Node MatchersToYAML(const Matchers& m);
Result<std::optional<URL>> URLFromYAML(const YAML::Node& n);
YAML::Node URLToYAML(const std::optional<URL>& u);
Result<Route> RouteFromYAML(const YAML::Node& n);
YAML::Node ToYAML(const Route& r);

// JSON forms.
nlohmann::ordered_json ToJSON(const Receiver& r);
nlohmann::ordered_json MatchersToJSON(const Matchers& m);
Result<Matchers> MatchersFromJSON(const nlohmann::json& j);
nlohmann::ordered_json URLToJSON(const std::optional<URL>& u);
Result<std::optional<URL>> URLFromJSON(const nlohmann::json& j);
nlohmann::ordered_json ToJSON(const Route& r);

}  // namespace tunvex::alertmanager::config
