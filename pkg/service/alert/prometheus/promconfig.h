// Records of the monitoring server's configuration formats and their YAML
// text: the main configuration file (global settings, alerting, rule files,
// scrape entries with relabel rules and discovery, remote reads), the
// file-discovery target files and the rule files.
//
//   promconfig::Config c;
//   c.GlobalConfig.ScrapeInterval = std::chrono::seconds(15);
//   c.ScrapeConfigs.push_back(entry);
//   Result<std::string> text = promconfig::Marshal(c);
//
// Keys are written in the format's published order, empty settings left out,
// except the two HTTP client booleans `follow_redirects` and `enable_http2`,
// which the format always writes. Texts that a YAML reader would take for a
// number, a boolean or null are quoted, so every text reads back as a text;
// the alert name and the expression of a rule are written as the YAML writer
// chooses (a numeric or boolean text without quotes). Durations are written
// in the server's notation (15s, 5m, 1h30m).
//
// A text holding characters that the YAML writer leaves raw but the
// server's YAML 1.1 reader refuses (a lone CR, DEL, U+0085, U+2028, U+2029)
// or that the writer would replace by U+FFFD (the noncharacters
// U+FDD0..U+FDEF and the last two code points of every plane, U+FFFE,
// U+1FFFF, ..., U+10FFFF) is written in double quotes with those escaped.
//
// Rendering fails, with an error and no text, when a text is not valid
// UTF-8 or a duration is negative or longer than the server holds (it
// refuses those), or when the YAML writer reports a fault. Names (labels,
// jobs, alerts) are the callers' to check (IsValidLabelName).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/service/alert/prometheus/httpclient.h"

namespace tunvex::prometheus::promconfig {

using Duration = std::chrono::milliseconds;
using LabelSet = std::map<std::string, std::string>;

// The longest duration the server holds (2^63-1 nanoseconds, in whole
// milliseconds); rendering refuses a longer or negative one.
inline constexpr Duration kMaxDuration{std::numeric_limits<int64_t>::max() / 1000000};

// The address label of a target.
inline constexpr char kAddressLabel[] = "__address__";

// One target group: each target a label set holding at least the address
// label; the group's labels; its source (never written).
struct TargetGroup {
  std::vector<LabelSet> Targets{};
  LabelSet Labels{};
  std::string Source{};
};

// One file discovery: file patterns and how often they are read again.
struct FileSDConfig {
  std::vector<std::string> Files{};
  Duration RefreshInterval{0};
};

// The discovery of a scrape entry or an Alertmanager entry.
struct ServiceDiscoveryConfigs {
  std::vector<FileSDConfig> FileSDConfigs{};
  std::vector<TargetGroup> StaticConfigs{};
};

// A relabel rule with the fields the system uses; each is written only when
// set (the server's defaults: regex "(.*)", replacement "$1", action replace).
struct RelabelConfig {
  std::vector<std::string> SourceLabels{};
  std::string Regex{};
  std::string TargetLabel{};
  std::string Replacement{};
  std::string Action{};
};

// One scrape entry ("scrape_configs" item).
struct ScrapeConfig {
  std::string JobName{};
  bool HonorLabels = false;
  bool HonorTimestamps = true;
  std::map<std::string, std::vector<std::string>> Params{};  // names and values written as texts
  std::string MetricsPath{};
  promconfig::HTTPClientConfig HTTPClientConfig{};
  std::vector<RelabelConfig> RelabelConfigs{};
  std::vector<RelabelConfig> MetricRelabelConfigs{};
  promconfig::ServiceDiscoveryConfigs ServiceDiscoveryConfigs{};
};

// One Alertmanager entry of the alerting section.
struct AlertmanagerConfig {
  promconfig::HTTPClientConfig HTTPClientConfig{};
  std::string APIVersion{};
  promconfig::ServiceDiscoveryConfigs ServiceDiscoveryConfigs{};
};

struct AlertingConfig {
  std::vector<RelabelConfig> AlertRelabelConfigs{};
  std::vector<AlertmanagerConfig> AlertmanagerConfigs{};
};

struct GlobalConfig {
  Duration ScrapeInterval{0};
  Duration ScrapeTimeout{0};
  Duration EvaluationInterval{0};
};

// One remote-read endpoint.
struct RemoteReadConfig {
  std::string URL{};
  std::string Name{};
  LabelSet RequiredMatchers{};
  Duration RemoteTimeout{0};
  bool ReadRecent = false;
  promconfig::HTTPClientConfig HTTPClientConfig{};
};

// The main configuration file.
struct Config {
  promconfig::GlobalConfig GlobalConfig{};
  promconfig::AlertingConfig AlertingConfig{};
  std::vector<std::string> RuleFiles{};
  std::vector<ScrapeConfig> ScrapeConfigs{};
  std::vector<RemoteReadConfig> RemoteReadConfigs{};
};

// One rule of a rule file: a recording rule (Record) or an alerting rule
// (Alert); durations of 0 and empty maps are left out.
struct Rule {
  std::string Record{};
  std::string Alert{};
  std::string Expr{};
  Duration For{0};
  Duration KeepFiringFor{0};
  LabelSet Labels{};
  LabelSet Annotations{};
};

// One rule group; an interval or limit of 0 is left out.
struct RuleGroup {
  std::string Name{};
  Duration Interval{0};
  int64_t Limit = 0;
  std::vector<Rule> Rules{};
};

// A label name the server takes: [a-zA-Z_][a-zA-Z0-9_]*.
bool IsValidLabelName(std::string_view name);
// A metric name the server takes: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);

// The main configuration file: global, alerting, rule_files,
// scrape_configs, remote_read.
Result<std::string> Marshal(const Config& c);

// A rule file: the mapping with the one key "groups", the groups in the
// given order.
Result<std::string> MarshalRuleGroups(const std::vector<RuleGroup>& groups);

// A file-discovery target file: a sequence with one mapping per group,
// `targets` (the address labels) and `labels` (left out when empty).
Result<std::string> MarshalTargetGroups(const std::vector<TargetGroup>& groups);

}  // namespace tunvex::prometheus::promconfig
