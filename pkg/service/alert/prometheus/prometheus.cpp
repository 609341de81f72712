// The configuration model: options, the main configuration, the alerting
// section, discovery files and rule files.
#include "pkg/service/alert/prometheus/prometheus.h"

#include <limits>

#include "pkg/base/fmt.h"
#include "pkg/common/common.h"
#include "pkg/exprcheck/exprcheck.h"
#include "pkg/exprcheck/template.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/utils/grpc_util/address.h"
#include "pkg/utils/multi_errors.h"

namespace tunvex::prometheus {
namespace {

// Turns typed settings into configuration values and, on request, into text. Options are applied
// in order to one shared settings object, collecting errors there, and GenPmConfig copies the
// result into a configuration only if no error was collected. Discovery groups are checked one
// after another and rendered in one call, while alerting rules are gathered in a RuleGroups over
// many AddRule calls and rendered by String. Both refuse bad input before it reaches the renderer,
// with an error that says which group or rule it came from.
constexpr char kManagerJob[] = "__manager__";
constexpr char kDefaultMetricsPath[] = "/metrics";
constexpr char kAlertmanagerAPIVersion[] = "v2";
constexpr char kAlertingModule[] = "__alerting";
constexpr char kAlertingFile[] = "alerting";
constexpr char kRuleFilesPattern[] = "%s/rules/*.yml";
// The first part takes the root with "/sd" already joined, so root "/etc/prometheus", module
// "__alerting" and file "alerting" give "/etc/prometheus/sd/__alerting/alerting.yml".
constexpr char kDiscoveryFilename[] = "%s/%s/%s.yml";
constexpr char kGroupKey[] = "%s-%d-%d";
constexpr char kErrAlerting[] = "parse AlertingConfig failed:%s";
constexpr char kErrScrapes[] = "parse ScrapeConfigs failed:%s";
// The two mode numbers are both the keys of SdModeMap and the cases of NewAlerting; a new mode
// needs an entry in each, since WithAlerting ignores a number the map lacks.
constexpr int64_t kModeStatic = 0;
constexpr int64_t kModeFile = 1;
// The label that names a series: a rule cannot set it.
constexpr char kMetricNameLabel[] = "__name__";
// The labels of a target group that set how its targets are scraped.
constexpr char kSchemeLabel[] = "__scheme__";
constexpr char kScrapeIntervalLabel[] = "__scrape_interval__";
constexpr char kScrapeTimeoutLabel[] = "__scrape_timeout__";
// The most seconds of a rule's `for` or a group's interval.
constexpr int64_t kMaxSeconds = promconfig::kMaxDuration.count() / 1000;

// Seconds as a duration; a count past what milliseconds hold saturates (the
// writer refuses durations that long).
Duration fromSeconds(int64_t s) {
  // Converting to milliseconds multiplies by 1000, so the bound is the largest count whose product
  // still fits in 64 bits.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  if (s > kLimit) return Duration::max();
  if (s < -kLimit) return Duration::min();
  return std::chrono::seconds(s);
}

// The values the server takes in the scrape labels of a target group; an
// empty value stands for the job's own, and every job here scrapes at the
// global interval and timeout.
Error checkScrapeLabels(const std::map<std::string, std::string>& labels) {
  // A missing label and an empty one both come back as empty text, so the checks below treat them
  // alike.
  auto value = [&](const char* name) {
    auto it = labels.find(name);
    return it == labels.end() ? std::string() : it->second;
  };
  // The comparison is case-sensitive: "HTTPS" is refused.
  if (std::string scheme = value(kSchemeLabel); !scheme.empty() && scheme != "http" && scheme != "https") {
    return fmt::Errorf("label %s: invalid scheme %q: want http or https", kSchemeLabel, scheme);
  }
  // Starting from the defaults lets a label given alone be compared with the other's default: a
  // timeout of 20s without an interval fails against 15s, and an interval of 5s without a timeout
  // fails against 10s.
  Duration interval = DefaultScrapeInterval, timeout = DefaultScrapeTimeout;
  // The pairs hold pointers, so the loop writes into the two locals that are compared after it.
  for (auto [name, d] : {std::pair{kScrapeIntervalLabel, &interval}, std::pair{kScrapeTimeoutLabel, &timeout}}) {
    std::string text = value(name);
    if (text.empty()) continue;
    auto parsed = alertmanager::config::ParseDuration(text);
    // The server holds durations as nanoseconds.
    if (parsed.ok() && parsed.value > promconfig::kMaxDuration) parsed = NewError("duration out of range");
    if (!parsed.ok()) return fmt::Errorf("label %s: %s", name, parsed.err.Text());
    // A written zero such as "0s" is an error, unlike an empty value, which was skipped above.
    if (parsed.value.count() == 0) return fmt::Errorf("label %s: %q: cannot be 0", name, text);
    *d = parsed.value;
  }
  // Equal values pass; this must follow the loop, when both labels have been read.
  if (timeout > interval) {
    return fmt::Errorf("scrape timeout %s is greater than the scrape interval %s",
                       alertmanager::config::DurationString(timeout), alertmanager::config::DurationString(interval));
  }
  return {};
}

// "target group N", with its job when it has one.
std::string groupName(size_t i, const DiscoveryOption& d) {
  auto job = d.Labels.find("job");
  if (job == d.Labels.end()) return fmt::Sprintf("target group %d", i + 1);
  return fmt::Sprintf("target group %d (job %q)", i + 1, job->second);
}

}  // namespace

// The map is built on first use and deliberately not freed, so the reference stays valid until the
// process ends.
const std::map<int64_t, std::string>& SdModeMap() {
  static const auto* m = new std::map<int64_t, std::string>{{kModeStatic, "static"}, {kModeFile, "file_sd"}};
  return *m;
}

// ---- main configuration ----

std::map<AttachModule, std::vector<prometheus::AttachFiles>> PmConfig::GetAttachFiles() const {
  // Files of one module keep their order in the list, and a module without files has no key.
  std::map<AttachModule, std::vector<prometheus::AttachFiles>> out;
  for (const prometheus::AttachFiles& f : AttachFiles) out[f.Module].push_back(f);
  return out;
}

Result<std::string> PmConfig::Marshal() const { return promconfig::Marshal(PmCfg); }

std::shared_ptr<const Option> WithAlerting(int64_t mode, std::vector<std::string> targets, std::string root) {
  return std::make_shared<optionFunc>([mode, targets = std::move(targets), root = std::move(root)](options& o) {
    // This gate comes first because NewAlerting accepts an unknown mode and would return an entry
    // without any discovery.
    if (!SdModeMap().contains(mode)) return;
    auto a = NewAlerting({.Mode = mode, .Targets = targets, .Root = root});
    if (!a.ok()) {
      // The failure is stored rather than returned, so later options still run and the caller sees
      // their errors too.
      o.Errors.push_back(fmt::Errorf(kErrAlerting, a.err.Text()));
      return;
    }
    o.AlertingConfig = std::move(a.value);
  });
}

std::shared_ptr<const Option> WithRules(std::vector<std::string> rules) {
  return std::make_shared<optionFunc>([rules = std::move(rules)](options& o) {
    // The list replaces earlier patterns rather than adding to them, and an empty list leaves them
    // as they were.
    if (!rules.empty()) o.RuleConfigs = rules;
  });
}

std::shared_ptr<const Option> WithScrapes(ScrapeJobs scrapeOptions) {
  return std::make_shared<optionFunc>([jobs = std::move(scrapeOptions)](options& o) {
    if (jobs.empty()) return;
    // The jobs become entries when the option is applied, not when it is made, so a bad job is
    // reported by GenPmConfig.
    auto sc = NewScrape(jobs);
    if (!sc.ok()) {
      o.Errors.push_back(fmt::Errorf(kErrScrapes, sc.err.Text()));
      return;
    }
    o.ScrapeConfigs = std::move(sc.value);
  });
}

std::pair<std::shared_ptr<Config>, std::vector<Error>> GenPmConfig(const Options& opts) {
  options o;
  // The defaults are set before the options run, so that an option can override them.
  o.ScrapeInterval = DefaultScrapeInterval;
  o.ScrapeTimeout = DefaultScrapeTimeout;
  o.EvaluationInterval = DefaultEvaluationInterval;
  for (const auto& opt : opts) opt->apply(o);
  // One error discards the whole result: the caller gets either a null configuration with errors,
  // or a configuration with an empty list.
  if (!o.Errors.empty()) return {nullptr, std::move(o.Errors)};

  auto cfg = std::make_shared<PmConfig>();
  promconfig::Config& c = cfg->PmCfg;
  c.GlobalConfig = {
      .ScrapeInterval = o.ScrapeInterval, .ScrapeTimeout = o.ScrapeTimeout, .EvaluationInterval = o.EvaluationInterval};
  c.RemoteReadConfigs = o.RemoteReads;
  if (o.AlertingConfig) c.AlertingConfig = o.AlertingConfig->RawConfig();
  if (o.ScrapeConfigs) c.ScrapeConfigs = o.ScrapeConfigs->RawConfig();
  c.RuleFiles = o.RuleConfigs;
  return {std::move(cfg), {}};
}

Result<std::shared_ptr<Config>> GenPrometheusConf(const std::vector<std::string>& amList,
                                                  const std::vector<std::string>& managerTargets, ScrapeJobs scrapeJobs,
                                                  const std::string& root) {
  // The list is the function's own copy, so the caller's stays unchanged. Since the manager job is
  // added here, a caller's job of the same name is refused as a repeat.
  scrapeJobs.push_back(CreateStaticScrape(kManagerJob, kDefaultMetricsPath, managerTargets));
  // The root given here reaches only the rule pattern and the alerting file. File jobs carry their
  // own Root, so GetSdConfigs has to be called with the same folder.
  auto [cfg, errs] =
      GenPmConfig({WithAlerting(kModeFile, amList, root), WithRules({fmt::Sprintf(kRuleFilesPattern, root)}),
                   WithScrapes(std::move(scrapeJobs))});
  if (!errs.empty()) return Error(std::make_shared<utils::MultiErrors>(std::move(errs)));
  return cfg;
}

// ---- alerting and discovery ----

Result<Alerting> NewAlerting(const AlertingOption& opt) {
  promconfig::AlertmanagerConfig am;
  am.APIVersion = kAlertmanagerAPIVersion;
  switch (opt.Mode) {
    case kModeStatic:
      // The server runs no target rules here: an address with a path is
      // refused with the whole file.
      for (size_t i = 0; i < opt.Targets.size(); ++i) {
        if (!grpc_util::IsHostPort(opt.Targets[i])) {
          return fmt::Errorf("alertmanager target %d: %q is not host:port", i + 1, opt.Targets[i]);
        }
      }
      am.ServiceDiscoveryConfigs.StaticConfigs.push_back(NewStaticConfig(opt.Targets));
      break;
    case kModeFile:
      // The root is checked before it becomes part of a file pattern; Targets is not read in this
      // mode.
      if (Error err = CheckRoot(opt.Root)) return err;
      am.ServiceDiscoveryConfigs.FileSDConfigs.push_back(
          NewFileConfig(kAlertingModule, kAlertingFile, DefaultRefreshInterval, opt.Root));
      break;
    default:
      break;
  }
  promconfig::AlertingConfig cfg;
  cfg.AlertmanagerConfigs.push_back(std::move(am));
  return Alerting(std::move(cfg));
}

std::string GenContainerDiscoveryFilename(std::string_view module, std::string_view filename, std::string_view root) {
  return fmt::Sprintf(kDiscoveryFilename, std::string(root) + "/sd", module, filename);
}

promconfig::FileSDConfig NewFileConfig(std::string_view module, std::string_view filename, Duration refreshInterval,
                                       std::string_view root) {
  return {.Files = {GenContainerDiscoveryFilename(module, filename, root)}, .RefreshInterval = refreshInterval};
}

// The first bad label or target ends the call and no text is produced, even if earlier groups were
// good.
Result<std::string> NewDiscoveryFile(const std::vector<DiscoveryOption>& opts, TargetRules rules) {
  std::vector<promconfig::TargetGroup> groups;
  groups.reserve(opts.size());
  for (size_t i = 0; i < opts.size(); ++i) {
    const DiscoveryOption& d = opts[i];
    for (const auto& [name, value] : d.Labels) {
      if (!promconfig::IsValidLabelName(name)) return fmt::Errorf("%s: invalid label name %q", groupName(i, d), name);
    }
    if (Error err = checkScrapeLabels(d.Labels)) return fmt::Errorf("%s: %s", groupName(i, d), err.Text());
    for (size_t k = 0; k < d.Targets.size(); ++k) {
      if (Error err = CheckTarget(d.Targets[k], rules)) {
        return fmt::Errorf("%s: target %d: %s", groupName(i, d), k + 1, err.Text());
      }
    }
    // NewStaticConfig gives a group without labels, so they are added afterwards.
    promconfig::TargetGroup g = NewStaticConfig(d.Targets);
    g.Labels = d.Labels;
    g.Source = d.Source;
    groups.push_back(std::move(g));
  }
  return promconfig::MarshalTargetGroups(groups);
}

// ---- scrape jobs of the discovery table ----

std::shared_ptr<ScrapeStatic> CreateStaticScrape(std::string name, std::string metricsPath,
                                                 std::vector<std::string> targets) {
  // Nothing is checked here; a bad target shows up as an error of the job's NewConfig.
  auto job = std::make_shared<ScrapeStatic>();
  job->JobName = std::move(name);
  job->MetricsPath = std::move(metricsPath);
  job->Targets = std::move(targets);
  return job;
}

std::shared_ptr<ScrapeSdFile> CreateFileScrape(std::string name, std::string metricsPath, Duration refreshInterval,
                                               std::string root) {
  // The name and root are stored unchecked and are refused, if at all, by NewConfig.
  auto job = std::make_shared<ScrapeSdFile>();
  job->JobName = std::move(name);
  job->MetricsPath = std::move(metricsPath);
  job->RefreshInterval = refreshInterval;
  job->Root = std::move(root);
  return job;
}

ScrapeJobs GetSdConfigs(const std::string& root) {
  ScrapeJobs jobs;
  for (const auto& [module, info] : common::SdMap) {
    if (info.SdMode != kSdModeFile) continue;
    std::string path = info.MetricsPath.empty() ? std::string(kDefaultMetricsPath) : info.MetricsPath;
    if (module == ::agent::AGENT) {
      // These extra jobs share AGENT's metrics path, but each reads the folder of its own name,
      // such as "<root>/sd/QAGENT".
      for (const char* name : {"QAGENT", "NODE_EXPORTER"}) {
        jobs.push_back(CreateFileScrape(name, path, DefaultRefreshInterval, root));
      }
    }
    // The module's text is more than a label: it also picks the discovery folder and the metric
    // rules of the job.
    jobs.push_back(CreateFileScrape(agentpb::String(module), path, DefaultRefreshInterval, root));
  }
  return jobs;
}

// ---- rule files ----

promconfig::Rule MakeAlertRuleNode(const RuleNode& r) {
  return {
      .Alert = r.Alert, .Expr = r.Expr, .For = fromSeconds(r.For), .Labels = r.Labels, .Annotations = r.Annotations};
}

Error CheckRule(const RuleNode& r) {
  // The name is checked first because the later errors identify the rule by it; this one has to
  // quote the expression instead.
  if (r.Alert.empty()) return fmt::Errorf("rule with expr %q: the alert name is empty", r.Expr);
  // Zero is allowed. The test is made in whole seconds before any conversion, so a rule that
  // passes cannot saturate in fromSeconds.
  if (r.For < 0 || r.For > kMaxSeconds) {
    return fmt::Errorf("rule %q: invalid for %ds: want 0 to %d seconds", r.Alert, r.For, kMaxSeconds);
  }
  if (Error err = exprcheck::Check(r.Expr)) return fmt::Errorf("rule %q: expr: %s", r.Alert, err.Text());
  const std::pair<const char*, const std::map<std::string, std::string>*> maps[] = {{"label", &r.Labels},
                                                                                    {"annotation", &r.Annotations}};
  for (const auto& [kind, m] : maps) {
    for (const auto& [name, value] : *m) {
      // Comparing the map's address tells labels from annotations, so the metric name is barred
      // only as a label.
      if (!promconfig::IsValidLabelName(name) || (m == &r.Labels && name == kMetricNameLabel)) {
        return fmt::Errorf("rule %q: invalid %s name %q", r.Alert, kind, name);
      }
      if (Error err = exprcheck::CheckTemplate(value, r.Alert)) {
        return fmt::Errorf("rule %q: %s %q: %s", r.Alert, kind, name, err.Text());
      }
    }
  }
  return {};
}

Error RuleGroups::AddRule(const std::string& name, int64_t evaluation, int64_t limit, const RuleNode& r) {
  // Both checks come before the group is created, so a refused rule leaves no empty group behind.
  if (Error err = CheckRule(r)) return err;
  if (evaluation < 0 || evaluation > kMaxSeconds) {
    return fmt::Errorf("rule %q: invalid evaluation interval %ds: want 0 to %d seconds", r.Alert, evaluation,
                       kMaxSeconds);
  }
  // Name "eu", evaluation 15 and limit 0 give "eu-15-0"; the same name with evaluation 30 starts a
  // second group, "eu-30-0".
  std::string key = fmt::Sprintf(kGroupKey, name, evaluation, limit);
  // An existing group is found and left untouched; only a new one is filled in below, and the rule
  // is then appended in either case.
  auto [it, made] = groups_.try_emplace(key);
  if (made) {
    it->second.Name = key;
    it->second.Interval = fromSeconds(evaluation);
    it->second.Limit = limit;
  }
  it->second.Rules.push_back(MakeAlertRuleNode(r));
  return {};
}

Result<std::string> RuleGroups::String() const {
  // Without groups the result is an empty text, not a rendered file with an empty list.
  if (groups_.empty()) return std::string();
  std::vector<promconfig::RuleGroup> groups;
  groups.reserve(groups_.size());
  // The keys sort as text, not as numbers, so "eu-100-0" is written before "eu-15-0". The groups
  // are copied, which leaves this object free to take more rules and be rendered again.
  for (const auto& [key, g] : groups_) groups.push_back(g);
  return promconfig::MarshalRuleGroups(groups);
}

RuleGroups NewRules() { return RuleGroups(); }

}  // namespace tunvex::prometheus
