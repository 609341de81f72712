// The monitoring server's configuration: the main configuration file with
// its scrape jobs and relabel rules, the file-discovery target files and the
// alerting-rule file, rendered as text. Nothing here reads a file, the
// database or the network, or writes anything: the configuration reloaders
// deliver the texts through the node agents.
//
// Main file ("prometheus.yml"):
//
//   auto cfg = prometheus::GenPrometheusConf({"10.0.0.1:9093"},            // Alertmanager addresses
//                                            {"10.0.0.2:9090"},            // manager metric addresses
//                                            prometheus::GetSdConfigs());  // one file job per SdMap module
//   if (!cfg.ok()) return cfg.err;                  // a MultiErrors ("parse ScrapeConfigs failed:...")
//   Result<std::string> text = cfg.value->Marshal();
//
// Discovery file ("/sd/<key>/<key>.yml", "/sd/__alerting/alerting.yml"):
//
//   Result<std::string> sd = prometheus::NewDiscoveryFile({{.Targets = {"10.0.0.5:9100/metrics"},
//                                                           .Labels = {{"job", "AGENT"}}}});
//
// Rule file ("/rules/rules.yml"):
//
//   prometheus::RuleGroups groups = prometheus::NewRules();
//   if (Error err = groups.AddRule(region, evaluationSeconds, 0,
//                                  {.Alert = "NodeDown", .Expr = "up == 0", .For = 60})) {
//     // the server would refuse the rule (CheckRule): it is not in the file
//   }
//   Result<std::string> rules = groups.String();    // "" when no rule was added
//
// Addresses ("host:port") are given joined, an IPv6 host in brackets
// (grpc_util::JoinHostPort). A target may carry its metrics path after the
// port ("host:port/path"): the target rules of every job but "federation"
// move it to the metrics path and put the text before the port (an IPv6 host
// keeps its brackets) in the label "server". A target that leaves the server
// no address after those rules (CheckTarget), an Alertmanager address that
// is not host:port, and a file job's name or a root folder that would not
// stand for one folder in the server's file patterns are errors naming the
// job, the group or the target's position before any file is written.
//
// The monitoring files live under one root folder, kDefaultRoot unless a
// caller names another (tests do): rule files are "<root>/rules/*.yml", the
// discovery files "<root>/sd/<module>/<file>.yml".
//
// Metric rules: when a job's entry is made, the keys prometheus.<job>_regex
// (a pattern a whole metric name must match: only those series are kept) and
// prometheus.osd_replacement / prometheus.index_replacement (a prefix of
// every metric name) are read from config::Config(). An empty pattern keeps
// everything (no rule is written). A pattern the server would refuse
// (exprcheck::CheckAnchoredRegex) and a prefix that is neither empty nor
// the start of a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) are errors of
// NewConfig naming the key.
//
// Every function keeps no state and may be called from any thread; a
// RuleGroups is filled by one thread. Rendering failures come back as errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/service/alert/alertmanager/config/config.h"
#include "pkg/service/alert/prometheus/promconfig.h"

namespace tunvex::prometheus {

using Duration = promconfig::Duration;

// The folder of the monitoring files on a monitoring server.
inline constexpr char kDefaultRoot[] = "/etc/prometheus";

inline constexpr std::chrono::seconds DefaultScrapeInterval{15};
inline constexpr std::chrono::seconds DefaultScrapeTimeout{10};
inline constexpr std::chrono::seconds DefaultEvaluationInterval{15};
// The refresh interval of every file discovery.
inline constexpr std::chrono::seconds DefaultRefreshInterval{300};

// Discovery mode number to name: 0 "static", 1 "file_sd".
const std::map<int64_t, std::string>& SdModeMap();

// The discovery mode of an SdMap entry that gives a file-discovery job.
inline constexpr char kSdModeFile[] = "file";

// ---- scrape jobs and relabel rules ----

// Query parameters of a scrape.
using Params = std::map<std::string, std::vector<std::string>>;
using TargetFiles = std::map<std::string, std::string>;

// One scrape entry and its target files (filled by nothing in the system).
struct ScrapeConfig {
  promconfig::ScrapeConfig Entry{};
  std::vector<prometheus::TargetFiles> TargetFiles{};
};

struct ScrapeConfigs {
  std::vector<ScrapeConfig> Configs{};
  // The scrape entries in the same order.
  std::vector<promconfig::ScrapeConfig> RawConfig() const;
};

// A scrape job of the main file.
class ScrapeJob {
 public:
  virtual ~ScrapeJob() = default;
  // The job's scrape entry, or the error of a configured pattern or prefix
  // the server would refuse, of a static target without a usable address
  // (CheckTarget), or of a file job's name or root (CheckFileJobName,
  // CheckRoot).
  virtual Result<ScrapeConfig> NewConfig() const = 0;
};

// A job with a fixed list of targets. Every target gets the target rules
// except in a job named "federation"; the job "__manager__" also gets the
// manager's metric rule. ScrapeInterval and ScrapeTimeout are not used: the
// entry takes the global values. A target the server would find no address
// in after the job's rules is an error of NewConfig naming the job and the
// target's position: an empty one ("no address"), one that is only a path or
// whose path holds a line break, and in "federation" any path. Params keys
// and values are written as texts (escaped where the server needs it).
class ScrapeStatic final : public ScrapeJob {
 public:
  std::string JobName{};
  std::string MetricsPath{};
  std::vector<std::string> Targets{};  // "host:port"
  std::string ScrapeInterval{};
  std::string ScrapeTimeout{};
  prometheus::Params Params{};

  Result<ScrapeConfig> NewConfig() const override;
};

// A job whose targets the server reads from "<Root>/sd/<JobName>/*.yml".
// Jobs named after the modules KRD, PD, TIKV, AGENT, OSD and ECIndex, and
// "QAGENT" and "NODE_EXPORTER", get their metric rules. The name must be one
// folder (CheckFileJobName) and the root hold no pattern character
// (CheckRoot), else NewConfig fails.
class ScrapeSdFile final : public ScrapeJob {
 public:
  std::string JobName{};
  std::string MetricsPath{};
  Duration RefreshInterval{0};
  std::string Root = kDefaultRoot;

  Result<ScrapeConfig> NewConfig() const override;
};

using ScrapeJobs = std::vector<std::shared_ptr<const ScrapeJob>>;

// The entries of the jobs in order, or the first job's error; a job name
// that is empty or repeated is an error too (the server refuses both).
Result<ScrapeConfigs> NewScrape(const ScrapeJobs& jobs);

using RelabelConfigs = std::vector<promconfig::RelabelConfig>;

// The three target rules: metrics path, address, server (from the address).
RelabelConfigs relabelDefault();
promconfig::RelabelConfig relabelWithMetricsPath();
promconfig::RelabelConfig relabelWithAddress();
promconfig::RelabelConfig relabelWithServer();

// The metric rules of one job, read from the configuration tree; the error
// names the key whose pattern or prefix the server would refuse.
Result<RelabelConfigs> relabelMetricsByPds();
Result<RelabelConfigs> relabelMetricsByTikvs();
Result<RelabelConfigs> relabelMetricByKrd();
Result<RelabelConfigs> relabelMetricByAgent();
Result<RelabelConfigs> relabelMetricByQAgent();
Result<RelabelConfigs> relabelMetricByNodeExporter();
Result<RelabelConfigs> relabelMetricsByManager();
Result<RelabelConfigs> relabelMetricsByOSD();
Result<RelabelConfigs> relabelMetricsByECIndex();

// The default product prefix of the OSD and ECIndex metric names.
inline constexpr char kDefaultMetricPrefix[] = "velmorix_quorlan";

// A static job's single target group: one target per address, no labels.
promconfig::TargetGroup NewStaticConfig(const std::vector<std::string>& targets);

// The target rules that the job reading a target runs: the three of
// relabelDefault (every scrape job but "federation"), or none (a
// "federation" job, the Alertmanager discovery).
enum class TargetRules { Default, None };

// Empty when the server finds a usable address in target after the rules:
// not empty and without "/". The default rules cut a target at its first
// "/" only when the address rule's pattern ([^/]+)/.* matches it whole, and
// its "." matches no line break: so a target that is only a path ("/metrics",
// "/") or whose path holds a line break ("host:port/metrics" and LF) keeps
// its "/" and is refused, as is any path without rules. The error's text says
// why, quoting the target; callers prefix the job or group and position.
Error CheckTarget(std::string_view target, TargetRules rules);

// A file job's name is the folder of its discovery files in the server's
// file pattern "<root>/sd/<name>/*.yml": it must hold none of the pattern
// characters "*?[\" and no "/", and not be "." or ".." (".." would make the
// pattern read the main file). The error says so; callers name the job.
Error CheckFileJobName(std::string_view name);
// The root folder starts every file pattern of the main file: it must hold
// none of "*?[\".
Error CheckRoot(std::string_view root);

// ---- the configuration model ----

using AttachModule = std::string;

struct AttachFiles {
  AttachModule Module{};
  std::map<std::string, std::string> Files{};  // file name to content
};

// A generated main configuration.
class Config {
 public:
  virtual ~Config() = default;
  // The attached files by module (always empty in the system).
  virtual std::map<AttachModule, std::vector<AttachFiles>> GetAttachFiles() const = 0;
  // The text of the main configuration file, or the rendering error.
  virtual Result<std::string> Marshal() const = 0;
};

class PmConfig final : public Config {
 public:
  promconfig::Config PmCfg{};
  std::vector<prometheus::AttachFiles> AttachFiles{};

  std::map<AttachModule, std::vector<prometheus::AttachFiles>> GetAttachFiles() const override;
  Result<std::string> Marshal() const override;
};

// How the server finds the Alertmanager: mode 0 lists Targets statically
// (each must be host:port, grpc_util::IsHostPort), mode 1 reads
// "<Root>/sd/__alerting/alerting.yml" (Root as CheckRoot wants it).
struct AlertingOption {
  int64_t Mode = 0;
  std::vector<std::string> Targets{};  // "host:port"
  std::string Root = kDefaultRoot;
};

// The alerting section of the main file.
class Alerting {
 public:
  Alerting() = default;
  explicit Alerting(promconfig::AlertingConfig cfg) : cfg_(std::move(cfg)) {}
  const promconfig::AlertingConfig& RawConfig() const { return cfg_; }
  // Always empty in the system.
  const std::string& TargetFile() const { return targetFile_; }

 private:
  promconfig::AlertingConfig cfg_;
  std::string targetFile_;
};

// The settings that options fill. Generation reads the three intervals,
// AlertingConfig, RuleConfigs, RemoteReads and ScrapeConfigs.
struct options {
  Duration ScrapeInterval{0};
  Duration ScrapeTimeout{0};
  Duration EvaluationInterval{0};
  Duration RefreshInterval{0};
  std::string Port{};
  std::optional<Alerting> AlertingConfig{};
  std::vector<std::string> RuleConfigs{};  // rule-file patterns
  std::vector<promconfig::RemoteReadConfig> RemoteReads{};
  std::optional<prometheus::ScrapeConfigs> ScrapeConfigs{};
  Duration ResolveTimeout{0};
  std::optional<alertmanager::config::Route> Route{};
  std::vector<alertmanager::config::Receiver> Receivers{};
  std::vector<std::string> GroupBy{};
  Duration GroupWait{0};
  Duration GroupInterval{0};
  Duration RepeatInterval{0};
  std::vector<Error> Errors{};  // what the options reported
};

// One generation setting.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(options& o) const = 0;
};

// A function on the settings, as an Option.
class optionFunc final : public Option {
 public:
  explicit optionFunc(std::function<void(options&)> f) : f_(std::move(f)) {}
  void apply(options& o) const override { f_(o); }

 private:
  std::function<void(options&)> f_;
};

using Options = std::vector<std::shared_ptr<const Option>>;

// Sets the alerting section when mode is a key of SdModeMap (else nothing);
// a failure is collected as "parse AlertingConfig failed:%s".
std::shared_ptr<const Option> WithAlerting(int64_t mode, std::vector<std::string> targets,
                                           std::string root = kDefaultRoot);
// Sets the rule-file patterns when rules is not empty.
std::shared_ptr<const Option> WithRules(std::vector<std::string> rules);
// Sets the scrape entries of the jobs when the list is not empty; a failure
// is collected as "parse ScrapeConfigs failed:%s".
std::shared_ptr<const Option> WithScrapes(ScrapeJobs scrapeOptions);

// The configuration from the defaults (intervals 15s, 10s, 15s) and the
// options applied in order; or no configuration and every error the options
// reported.
std::pair<std::shared_ptr<Config>, std::vector<Error>> GenPmConfig(const Options& opts);

// The main configuration: Alertmanager discovery through the file of mode 1
// (its address reaches the server through the alerting discovery file, not
// amList), rule files "<root>/rules/*.yml", the scrape jobs and then the
// static job "__manager__" on managerTargets. Errors come as one
// utils::MultiErrors.
Result<std::shared_ptr<Config>> GenPrometheusConf(const std::vector<std::string>& amList,
                                                  const std::vector<std::string>& managerTargets, ScrapeJobs scrapeJobs,
                                                  const std::string& root = kDefaultRoot);

// One Alertmanager entry, API "v2", discovered by the mode (0 static, 1 the
// alerting discovery file, any other none). The error names a static target
// that is not host:port (the server reads no target rules there: any "/" is
// refused) or a root refused by CheckRoot.
Result<Alerting> NewAlerting(const AlertingOption& opt);

// "<root>/sd/<module>/<filename>.yml".
std::string GenContainerDiscoveryFilename(std::string_view module, std::string_view filename,
                                          std::string_view root = kDefaultRoot);
// One file discovery of that file, refreshed every refreshInterval.
promconfig::FileSDConfig NewFileConfig(std::string_view module, std::string_view filename, Duration refreshInterval,
                                       std::string_view root = kDefaultRoot);

// One target group of a discovery file; its label names must be
// [a-zA-Z_][a-zA-Z0-9_]*. The labels that set how its targets are scraped
// must hold values the server takes: "__scheme__" http or https,
// "__scrape_interval__" and "__scrape_timeout__" durations of the server's
// notation that are not 0, the timeout (DefaultScrapeTimeout unless given)
// at most the interval (DefaultScrapeInterval unless given); an empty value
// stands for the job's own.
struct DiscoveryOption {
  std::vector<std::string> Targets{};  // addresses
  std::map<std::string, std::string> Labels{};
  std::string Source{};  // not written
};

// The text of a discovery file, one group per option in order, read by a
// job with the given target rules (a file job's unless told otherwise). A
// target without a usable address after them (CheckTarget) or a label the
// server refuses is an error naming the group (and its "job" label) and the
// target's position or the label.
Result<std::string> NewDiscoveryFile(const std::vector<DiscoveryOption>& opts,
                                     TargetRules rules = TargetRules::Default);

// A static scrape job of the targets.
std::shared_ptr<ScrapeStatic> CreateStaticScrape(std::string name, std::string metricsPath,
                                                 std::vector<std::string> targets);
// A file-discovery scrape job.
std::shared_ptr<ScrapeSdFile> CreateFileScrape(std::string name, std::string metricsPath, Duration refreshInterval,
                                               std::string root = kDefaultRoot);

// The file-discovery jobs of the SdMap entries whose mode is "file", named
// after the module, metrics path the entry's or "/metrics", refreshed every
// DefaultRefreshInterval; AGENT's entry gives "QAGENT", "NODE_EXPORTER" and
// then "AGENT".
ScrapeJobs GetSdConfigs(const std::string& root = kDefaultRoot);

// One alerting rule as the callers give it.
struct RuleNode {
  std::string Alert{};
  std::string Expr{};  // a PromQL expression
  int64_t For = 0;     // seconds
  std::map<std::string, std::string> Labels{};
  std::map<std::string, std::string> Annotations{};
};

// The rule of r: alert and expression written as untagged scalars, `for`
// r.For seconds.
promconfig::Rule MakeAlertRuleNode(const RuleNode& r);

// Whether the server takes r in a rule file: an alert name, a `for` of 0 to
// the longest duration the server holds (promconfig::kMaxDuration, in whole
// seconds), an expression it parses (exprcheck::Check), label and
// annotation names of [a-zA-Z_][a-zA-Z0-9_]* (no label "__name__"), and
// label and annotation values that parse as its templates of the alert
// (exprcheck::CheckTemplate). The error names the rule and the duration,
// label or annotation.
Error CheckRule(const RuleNode& r);

// The groups of one rule file, keyed by "%s-%d-%d" of name, evaluation and
// limit. One thread fills one RuleGroups.
class RuleGroups {
 public:
  // Adds r to the group of the key, made on first use with the key as its
  // name, interval evaluation seconds and the limit; a later rule of the
  // same key keeps the group's interval and limit. A rule that CheckRule
  // refuses, or whose evaluation is not 0 to the longest duration the
  // server holds, is not added (so it cannot make the server refuse the
  // file, nor String fail) and its error, naming the rule, is returned.
  Error AddRule(const std::string& name, int64_t evaluation, int64_t limit, const RuleNode& r);
  // The rule file; the empty text when there is no group. Groups are written
  // in key order, rules in the order added.
  Result<std::string> String() const;

 private:
  std::map<std::string, promconfig::RuleGroup> groups_;
};

RuleGroups NewRules();

}  // namespace tunvex::prometheus
