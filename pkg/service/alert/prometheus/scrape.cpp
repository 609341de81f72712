// Scrape jobs and the system's relabel rules.
#include <re2/re2.h>

#include <set>
#include <string_view>

#include "pkg/base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/exprcheck/matcher_regex.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/service/alert/prometheus/prometheus.h"

namespace tunvex::prometheus {
namespace {

// The server keeps a series' metric name in this label, so a metric rule reads and rewrites the
// name through it.
constexpr char kNameLabel[] = "__name__";
// The static job whose targets are written as given: NewConfig adds no target rules to it, so
// CheckTarget lets no path into its targets.
constexpr char kFederationJob[] = "federation";
// Only a static job of this name gets the manager's keep rule. A file job of the same name has no
// entry in fileJobMetricRules and gets none.
constexpr char kManagerJob[] = "__manager__";
constexpr char kActionKeep[] = "keep";
constexpr char kActionReplace[] = "replace";
// With the prefix abc this becomes the replacement abc_$1, and the metric up ends as abc_up.
constexpr char kPrefixFormat[] = "%s_$1";

// The keys of the metric rules.
constexpr char kPdRegex[] = "prometheus.pd_regex";
constexpr char kTikvRegex[] = "prometheus.tikv_regex";
constexpr char kKrdRegex[] = "prometheus.krd_regex";
constexpr char kAgentRegex[] = "prometheus.agent_regex";
constexpr char kQAgentRegex[] = "prometheus.qagent_regex";
constexpr char kNodeExporterRegex[] = "prometheus.node_exporter_regex";
constexpr char kManagerRegex[] = "prometheus.manager_regex";
constexpr char kOsdReplacement[] = "prometheus.osd_replacement";
constexpr char kIndexReplacement[] = "prometheus.index_replacement";
constexpr char kIndexRegex[] = "prometheus.index_regex";

// The key's text: def when the key is missing, "" when it is present but
// empty (or holds no text).
std::string setting(std::string_view key, std::string_view def) {
  // A null tree counts as a missing key. Callers rely on missing and empty being told apart: an
  // empty osd_replacement must not turn into the default prefix.
  const config::ConfigTree* tree = config::Config();
  if (tree == nullptr || !tree->Get(key).ok()) return std::string(def);
  return tree->UString(key, "");
}

// Replacement and Action stay unset, so the server's defaults apply: the target label takes the
// first group, and an address that does not match leaves the label as it was.
promconfig::RelabelConfig addressRule(std::string regex, std::string target) {
  return {.SourceLabels = {promconfig::kAddressLabel}, .Regex = std::move(regex), .TargetLabel = std::move(target)};
}

// Appends the keep rule of the key's pattern; an empty pattern keeps every
// series and needs no rule. The server anchors the pattern at both ends.
Error appendKeep(RelabelConfigs& rules, const char* key) {
  std::string pattern = setting(key, "");
  if (pattern.empty()) return {};
  std::string problem = exprcheck::CheckAnchoredRegex(pattern);
  if (!problem.empty()) return fmt::Errorf("%s: invalid regular expression %q: %s", key, pattern, problem);
  rules.push_back({.SourceLabels = {kNameLabel}, .Regex = std::move(pattern), .Action = kActionKeep});
  return {};
}

// Appends the rule that prefixes every metric name with the key's value,
// which must be empty or begin a metric name: else every scrape of the job
// would fail on the names it makes.
Error appendPrefix(RelabelConfigs& rules, const char* key) {
  // Missing and empty differ here. An empty prefix skips the name check but still adds a rule,
  // with the replacement _$1, so up becomes _up.
  std::string prefix = setting(key, kDefaultMetricPrefix);
  if (!prefix.empty() && !promconfig::IsValidMetricName(prefix)) {
    return fmt::Errorf("%s: invalid metric name prefix %q: want empty or [a-zA-Z_:][a-zA-Z0-9_:]*", key, prefix);
  }
  // Without a Regex the server's default (.*) matches the whole name, which is what $1 carries
  // over.
  rules.push_back({.SourceLabels = {kNameLabel},
                   .TargetLabel = kNameLabel,
                   .Replacement = fmt::Sprintf(kPrefixFormat, prefix),
                   .Action = kActionReplace});
  return {};
}

// An ok result with no rules is normal: it means the key is missing or empty.
Result<RelabelConfigs> keepOnly(const char* key) {
  RelabelConfigs rules;
  if (Error err = appendKeep(rules, key)) return err;
  return rules;
}

using MetricRules = Result<RelabelConfigs> (*)();

// The metric rules of a file-discovery job by its name.
MetricRules fileJobMetricRules(const std::string& job) {
  // The table holds functions, not finished rules, so only the chosen job's keys are read and a
  // bad pd_regex cannot fail the TIKV job. Names match exactly, case included; nullptr means a job
  // without metric rules, not an error.
  const std::pair<std::string, MetricRules> table[] = {
      {agentpb::String(::agent::KRD), relabelMetricByKrd},
      {agentpb::String(::agent::PD), relabelMetricsByPds},
      {agentpb::String(::agent::TIKV), relabelMetricsByTikvs},
      {agentpb::String(::agent::AGENT), relabelMetricByAgent},
      {agentpb::String(::agent::OSD), relabelMetricsByOSD},
      {agentpb::String(::agent::ECIndex), relabelMetricsByECIndex},
      {"QAGENT", relabelMetricByQAgent},
      {"NODE_EXPORTER", relabelMetricByNodeExporter},
  };
  for (const auto& [name, rules] : table) {
    if (name == job) return rules;
  }
  return nullptr;
}

}  // namespace

promconfig::RelabelConfig relabelWithMetricsPath() { return addressRule("[^/]+(/.*)", "__metrics_path__"); }
// Cuts the path off the label that relabelWithMetricsPath reads, so it must run after that rule or
// the path is lost.
promconfig::RelabelConfig relabelWithAddress() { return addressRule("([^/]+)/.*", promconfig::kAddressLabel); }
// The greedy group runs to the last colon, so [fd00::8]:9090 gives [fd00::8]. It needs the address
// without its path, since a colon in the path would move the split.
promconfig::RelabelConfig relabelWithServer() { return addressRule("(.*):.*", "server"); }

RelabelConfigs relabelDefault() { return {relabelWithMetricsPath(), relabelWithAddress(), relabelWithServer()}; }

Error CheckTarget(std::string_view target, TargetRules rules) {
  if (target.empty()) return NewError("no address");
  // The address rule as the server runs it: anchored at both ends, its
  // replacement the first group. RE2's "." matches no line break either.
  static const re2::RE2 addressRule(relabelWithAddress().Regex);
  // A failed match leaves addr as it was, just as the server leaves the label, so such a target is
  // judged whole.
  std::string addr(target);
  if (rules == TargetRules::Default) re2::RE2::FullMatch(target, addressRule, &addr);
  // A slash still here under the default rules means no match: /metrics has nothing before its
  // slash, and a line feed after the slash stops the dot. h/a/b passes, because h is left.
  if (addr.find('/') == std::string::npos) return {};
  if (rules == TargetRules::Default) {
    return fmt::Errorf("%q leaves no address to the target rules: want host:port, then a path without line breaks",
                       target);
  }
  return fmt::Errorf("%q is not an address: want host:port without a path", target);
}

Error CheckFileJobName(std::string_view name) {
  // An empty name passes here and is refused in NewScrape. The dots count only as whole names, so
  // "..." and ".a" are taken.
  if (name.find_first_of("*?[\\/") == std::string_view::npos && name != "." && name != "..") return {};
  return NewError("the name of a file job is a folder: want none of * ? [ \\ /, and not \".\" or \"..\"");
}

Error CheckRoot(std::string_view root) {
  // The root is a path, so slashes and ".." are allowed in it, unlike in a job name.
  if (root.find_first_of("*?[\\") == std::string_view::npos) return {};
  return fmt::Errorf("root folder %q starts the server's file patterns: want none of * ? [ \\", root);
}

// This and the six functions below read their key at each call and keep nothing between calls.
Result<RelabelConfigs> relabelMetricsByPds() { return keepOnly(kPdRegex); }
Result<RelabelConfigs> relabelMetricsByTikvs() { return keepOnly(kTikvRegex); }
Result<RelabelConfigs> relabelMetricByKrd() { return keepOnly(kKrdRegex); }
Result<RelabelConfigs> relabelMetricByAgent() { return keepOnly(kAgentRegex); }
Result<RelabelConfigs> relabelMetricByQAgent() { return keepOnly(kQAgentRegex); }
Result<RelabelConfigs> relabelMetricByNodeExporter() { return keepOnly(kNodeExporterRegex); }
Result<RelabelConfigs> relabelMetricsByManager() { return keepOnly(kManagerRegex); }

// There is no keep rule here, so the job keeps its series and only renames them.
Result<RelabelConfigs> relabelMetricsByOSD() {
  RelabelConfigs rules;
  if (Error err = appendPrefix(rules, kOsdReplacement)) return err;
  return rules;
}

// The prefix comes first, so the pattern sees the prefixed names.
Result<RelabelConfigs> relabelMetricsByECIndex() {
  // With the prefix idx and the pattern idx_.*, up becomes idx_up and is kept; in the other order
  // up would be dropped.
  RelabelConfigs rules;
  if (Error err = appendPrefix(rules, kIndexReplacement)) return err;
  if (Error err = appendKeep(rules, kIndexRegex)) return err;
  return rules;
}

// Puts the targets into one group in the given order, one label set for each, repeats included.
promconfig::TargetGroup NewStaticConfig(const std::vector<std::string>& targets) {
  promconfig::TargetGroup g;
  for (const std::string& t : targets) g.Targets.push_back({{promconfig::kAddressLabel, t}});
  return g;
}

Result<ScrapeConfig> ScrapeStatic::NewConfig() const {
  // The check below and the choice of RelabelConfigs must use the same value, or targets would be
  // judged by rules the job does not carry.
  const TargetRules targetRules = JobName == kFederationJob ? TargetRules::None : TargetRules::Default;
  // The server refuses the whole file over a target without an address.
  for (size_t i = 0; i < Targets.size(); ++i) {
    if (Error err = CheckTarget(Targets[i], targetRules)) {
      return fmt::Errorf("scrape job %q: target %d: %s", JobName, i + 1, err.Text());
    }
  }
  ScrapeConfig out;
  promconfig::ScrapeConfig& e = out.Entry;
  e.JobName = JobName;
  e.MetricsPath = MetricsPath;
  e.Params = Params;
  // When a scraped series has a label the server would also set, such as job, the scraped value
  // stays.
  e.HonorLabels = true;
  e.HonorTimestamps = true;
  if (targetRules == TargetRules::Default) e.RelabelConfigs = relabelDefault();
  e.ServiceDiscoveryConfigs.StaticConfigs.push_back(NewStaticConfig(Targets));
  if (JobName == kManagerJob) {
    auto rules = relabelMetricsByManager();
    if (!rules.ok()) return rules.err;
    e.MetricRelabelConfigs = std::move(rules.value);
  }
  return out;
}

Result<ScrapeConfig> ScrapeSdFile::NewConfig() const {
  // The name is checked first, so a bad name hides a bad root. Both must pass before NewFileConfig
  // builds a file pattern from them.
  for (Error err : {CheckFileJobName(JobName), CheckRoot(Root)}) {
    if (err) return fmt::Errorf("scrape job %q: %s", JobName, err.Text());
  }
  ScrapeConfig out;
  promconfig::ScrapeConfig& e = out.Entry;
  e.JobName = JobName;
  e.MetricsPath = MetricsPath;
  e.HonorLabels = true;
  e.HonorTimestamps = true;
  e.RelabelConfigs = relabelDefault();
  e.ServiceDiscoveryConfigs.FileSDConfigs.push_back(NewFileConfig(JobName, "*", RefreshInterval, Root));
  if (MetricRules metricRules = fileJobMetricRules(JobName)) {
    auto rules = metricRules();
    if (!rules.ok()) return rules.err;
    e.MetricRelabelConfigs = std::move(rules.value);
  }
  return out;
}

// Returns copies in job order, so changing them leaves Configs as it is.
std::vector<promconfig::ScrapeConfig> ScrapeConfigs::RawConfig() const {
  std::vector<promconfig::ScrapeConfig> out;
  out.reserve(Configs.size());
  for (const ScrapeConfig& c : Configs) out.push_back(c.Entry);
  return out;
}

Result<ScrapeConfigs> NewScrape(const ScrapeJobs& jobs) {
  ScrapeConfigs out;
  std::set<std::string> names;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Building comes before the name checks, so a job with both a bad setting and a repeated name
    // reports the setting. The first failure ends the loop and no partial list is returned.
    auto c = jobs[i]->NewConfig();
    if (!c.ok()) return c.err;
    // This refers into c.value and must not be read after the move at the end of the loop body.
    const std::string& name = c.value.Entry.JobName;
    if (name.empty()) return fmt::Errorf("scrape job %d: job_name is empty", i + 1);
    // Static and file jobs share one set of names, so a clash between the two kinds is caught as
    // well.
    if (!names.insert(name).second) return fmt::Errorf("scrape job %q is repeated", name);
    out.Configs.push_back(std::move(c.value));
  }
  return out;
}

}  // namespace tunvex::prometheus
