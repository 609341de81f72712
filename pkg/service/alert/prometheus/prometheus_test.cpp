/*
 * Pins the exact output of the generators for the monitoring server's main file, its discovery
 * files and its rule files, along with the error texts for bad input. Tests of the main file load
 * settings first, because the keep patterns come from there, then build a configuration and
 * compare its marshalled text or parse it back as YAML. Other tests call the option, alerting,
 * discovery and rule functions directly and inspect the structures or errors they return. Expected
 * texts are compared character by character, so a change in key order, quoting or duration format
 * shows up here.
 */
#include "pkg/service/alert/prometheus/prometheus.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "pkg/common/common.h"
#include "pkg/service/alert/prometheus/test_support.h"
#include "pkg/utils/multi_errors.h"

namespace tunvex::prometheus {
namespace {

using testing::LoadSettings;
using testing::SdMapScope;

// A failed result is recorded as a non-fatal failure and gives empty text, so the null
// configuration pointer is never dereferenced and the calling test runs on to its own checks.
std::string mustMarshal(const Result<std::shared_ptr<Config>>& cfg) {
  EXPECT_TRUE(cfg.ok()) << cfg.err.Text();
  if (!cfg.ok()) return {};
  auto text = cfg.value->Marshal();
  EXPECT_TRUE(text.ok()) << text.err.Text();
  return text.value;
}

// The keys come back in document order, so comparing the vectors checks the order of sections as
// well as their presence.
std::vector<std::string> keysOf(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.push_back(kv.first.Scalar());
  return keys;
}

std::vector<std::string> scalars(const YAML::Node& seq) {
  std::vector<std::string> out;
  for (const YAML::Node& n : seq) out.push_back(n.Scalar());
  return out;
}

// The whole main file of one file job and the manager's job: every section
// and every key in the format's order.
TEST(GenPrometheusConf, MainFileText) {
  // One pattern is set and the other is empty: AGENT gets a keep rule on __name__ in the text
  // below, while __manager__ has no metric_relabel_configs at all.
  LoadSettings("prometheus:\n  agent_regex: 'node_.*|up'\n  manager_regex: ''\n");
  auto cfg = GenPrometheusConf({"10.0.0.1:9093"}, {"10.0.0.2:9090", "[fd00::2]:9090"},
                               {CreateFileScrape("AGENT", "/metrics", DefaultRefreshInterval)});
  EXPECT_EQ(mustMarshal(cfg), R"yaml(global:
  scrape_interval: 15s
  scrape_timeout: 10s
  evaluation_interval: 15s
alerting:
  alertmanagers:
    - follow_redirects: false
      enable_http2: false
      api_version: v2
      file_sd_configs:
        - files:
            - /etc/prometheus/sd/__alerting/alerting.yml
          refresh_interval: 5m
rule_files:
  - /etc/prometheus/rules/*.yml
scrape_configs:
  - job_name: AGENT
    honor_labels: true
    honor_timestamps: true
    metrics_path: /metrics
    follow_redirects: false
    enable_http2: false
    relabel_configs:
      - source_labels: [__address__]
        regex: "[^/]+(/.*)"
        target_label: __metrics_path__
      - source_labels: [__address__]
        regex: ([^/]+)/.*
        target_label: __address__
      - source_labels: [__address__]
        regex: (.*):.*
        target_label: server
    metric_relabel_configs:
      - source_labels: [__name__]
        regex: node_.*|up
        action: keep
    file_sd_configs:
      - files:
          - /etc/prometheus/sd/AGENT/*.yml
        refresh_interval: 5m
  - job_name: __manager__
    honor_labels: true
    honor_timestamps: true
    metrics_path: /metrics
    follow_redirects: false
    enable_http2: false
    relabel_configs:
      - source_labels: [__address__]
        regex: "[^/]+(/.*)"
        target_label: __metrics_path__
      - source_labels: [__address__]
        regex: ([^/]+)/.*
        target_label: __address__
      - source_labels: [__address__]
        regex: (.*):.*
        target_label: server
    static_configs:
      - targets:
          - 10.0.0.2:9090
          - "[fd00::2]:9090"
)yaml");
}

// The default discovery table gives one file job per module, AGENT's three
// jobs in a row, and the manager's job last.
TEST(GenPrometheusConf, DefaultDiscoveryTable) {
  ASSERT_FALSE(common::Init());
  LoadSettings("prometheus: {}\n");
  // Parsing the text back checks the structure that a reader of the file gets, without repeating
  // the whole layout already pinned by MainFileText.
  YAML::Node root = YAML::Load(mustMarshal(GenPrometheusConf({"10.0.0.1:9093"}, {"10.0.0.2:9090"}, GetSdConfigs())));

  EXPECT_EQ(keysOf(root), (std::vector<std::string>{"global", "alerting", "rule_files", "scrape_configs"}));
  std::vector<std::string> jobs;
  for (const YAML::Node& e : root["scrape_configs"]) jobs.push_back(e["job_name"].Scalar());
  // The comparison is exact, so a module added to the default table, or one that changes place,
  // has to be entered here too.
  EXPECT_EQ(jobs, (std::vector<std::string>{"PD", "TIKV", "KRD", "OSD", "QAGENT", "NODE_EXPORTER", "AGENT", "QMONITOR",
                                            "FSMGT", "NFS", "ECIndex", "__manager__"}));
  for (const YAML::Node& e : root["scrape_configs"]) {
    std::string job = e["job_name"].Scalar();
    SCOPED_TRACE(job);
    EXPECT_EQ(e["metrics_path"].Scalar(), "/metrics");
    EXPECT_EQ(e["relabel_configs"].size(), 3u);
    // Without configured patterns only the two prefix rules remain.
    bool prefixed = job == "OSD" || job == "ECIndex";
    // A missing key on a const node yields an undefined node that converts to false, so this
    // checks that the section is absent for the other jobs, not merely empty.
    EXPECT_EQ(static_cast<bool>(e["metric_relabel_configs"]), prefixed);
    // The manager's job lists its targets in the main file and has no file_sd_configs, so it must
    // leave the loop before the discovery checks below.
    if (job == "__manager__") {
      EXPECT_EQ(scalars(e["static_configs"][0]["targets"]), std::vector<std::string>{"10.0.0.2:9090"});
      continue;
    }
    const YAML::Node sd = e["file_sd_configs"];
    ASSERT_EQ(sd.size(), 1u);
    EXPECT_EQ(scalars(sd[0]["files"]), std::vector<std::string>{"/etc/prometheus/sd/" + job + "/*.yml"});
    EXPECT_EQ(sd[0]["refresh_interval"].Scalar(), "5m");
  }
}

TEST(GenPrometheusConf, NoJobsAndNoManagerTargets) {
  LoadSettings("{}\n");
  // The empty lists stand for Alertmanager targets, manager targets and scrape jobs, in that
  // order. The last argument replaces the default root /etc/prometheus.
  YAML::Node root = YAML::Load(mustMarshal(GenPrometheusConf({}, {}, {}, "/srv/pm")));
  ASSERT_EQ(root["scrape_configs"].size(), 1u);
  const YAML::Node manager = root["scrape_configs"][0];
  EXPECT_EQ(manager["job_name"].Scalar(), "__manager__");
  // An empty target list must still be written as a YAML sequence; a bare key would read back as
  // null and fail here.
  EXPECT_TRUE(manager["static_configs"][0]["targets"].IsSequence());
  EXPECT_EQ(manager["static_configs"][0]["targets"].size(), 0u);
  // The root folder names every monitoring file.
  EXPECT_EQ(scalars(root["rule_files"]), std::vector<std::string>{"/srv/pm/rules/*.yml"});
  EXPECT_EQ(scalars(root["alerting"]["alertmanagers"][0]["file_sd_configs"][0]["files"]),
            std::vector<std::string>{"/srv/pm/sd/__alerting/alerting.yml"});
}

TEST(GenPrometheusConf, ScrapeErrorsComeAsOneMultiErrors) {
  // The unclosed parenthesis makes the pattern invalid. The expected text quotes it as written and
  // then as ^(?:up()$, the form anchored to the whole metric name that is actually compiled.
  LoadSettings("prometheus:\n  manager_regex: 'up('\n");
  auto cfg = GenPrometheusConf({}, {"10.0.0.2:9090"}, {});
  ASSERT_FALSE(cfg.ok());
  // Even a single scrape error arrives wrapped in the MultiErrors type, so callers can rely on
  // that type whatever the number of errors.
  ASSERT_NE(cfg.err.As<utils::MultiErrors>(), nullptr);
  EXPECT_EQ(cfg.err.Text(),
            "parse ScrapeConfigs failed:prometheus.manager_regex: invalid regular expression \"up(\": error parsing "
            "regexp: missing ): ^(?:up()$");
}

TEST(GenPmConfig, CollectsEveryOptionError) {
  // Options report failure by appending to the shared options object and not by returning an
  // error, which lets later options still run.
  auto failing = [](const char* text) {
    return std::make_shared<optionFunc>([text](options& o) { o.Errors.push_back(NewError(text)); });
  };
  // A valid option sits between two failing ones. Both errors come back in option order, and the
  // valid option does not rescue the configuration, which stays null.
  auto [cfg, errs] = GenPmConfig({failing("a"), WithRules({"/r/*.yml"}), failing("b")});
  EXPECT_EQ(cfg, nullptr);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Text(), "a");
  EXPECT_EQ(errs[1].Text(), "b");
}

// Options applied to the defaults: empty lists and unknown modes set nothing.
TEST(GenPmConfig, OptionsThatSetNothing) {
  // Mode 2 is neither static (0) nor file (1), so its target is dropped without an error and the
  // text below has no alerting section, only the global defaults.
  auto [cfg, errs] = GenPmConfig({WithAlerting(2, {"x:1"}), WithRules({}), WithScrapes({})});
  ASSERT_TRUE(errs.empty());
  auto text = cfg->Marshal();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, "global:\n  scrape_interval: 15s\n  scrape_timeout: 10s\n  evaluation_interval: 15s\n");
  EXPECT_TRUE(cfg->GetAttachFiles().empty());
}

TEST(NewAlerting, DiscoveryByMode) {
  // Builds the alerting part for one mode and returns its single Alertmanager entry by value, so
  // the entry outlives the local result it was taken from.
  auto entry = [](int64_t mode) {
    auto a = NewAlerting({.Mode = mode, .Targets = {"10.0.0.1:9093", "10.0.0.3:9093"}});
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(a.value.TargetFile(), "");
    EXPECT_TRUE(a.value.RawConfig().AlertRelabelConfigs.empty());
    EXPECT_EQ(a.value.RawConfig().AlertmanagerConfigs.size(), 1u);
    return a.value.RawConfig().AlertmanagerConfigs.at(0);
  };
  auto static0 = entry(0);
  EXPECT_EQ(static0.APIVersion, "v2");
  ASSERT_EQ(static0.ServiceDiscoveryConfigs.StaticConfigs.size(), 1u);
  const auto& g = static0.ServiceDiscoveryConfigs.StaticConfigs[0];
  ASSERT_EQ(g.Targets.size(), 2u);
  // A target is held as a label map and not as a plain string; its host:port sits under
  // __address__.
  EXPECT_EQ(g.Targets[1].at("__address__"), "10.0.0.3:9093");
  EXPECT_TRUE(g.Labels.empty());
  EXPECT_TRUE(static0.ServiceDiscoveryConfigs.FileSDConfigs.empty());

  // In mode 1 the entry only points at the discovery file. The targets passed in appear nowhere in
  // it, which is why the static list must be empty.
  auto file1 = entry(1);
  ASSERT_EQ(file1.ServiceDiscoveryConfigs.FileSDConfigs.size(), 1u);
  EXPECT_EQ(file1.ServiceDiscoveryConfigs.FileSDConfigs[0].Files,
            std::vector<std::string>{"/etc/prometheus/sd/__alerting/alerting.yml"});
  EXPECT_EQ(file1.ServiceDiscoveryConfigs.FileSDConfigs[0].RefreshInterval, std::chrono::seconds(300));
  EXPECT_TRUE(file1.ServiceDiscoveryConfigs.StaticConfigs.empty());

  // An unknown mode is no error here either: the entry still exists, as the helper checks, but
  // carries no discovery of either kind.
  auto other = entry(7);
  EXPECT_TRUE(other.ServiceDiscoveryConfigs.FileSDConfigs.empty());
  EXPECT_TRUE(other.ServiceDiscoveryConfigs.StaticConfigs.empty());

  // The server runs no target rules on static Alertmanager targets: each
  // must be host:port. The file of mode 1 is under a root without pattern
  // characters.
  EXPECT_EQ(NewAlerting({.Mode = 0, .Targets = {"10.0.0.1:9093", "10.0.0.1/24:9093"}}).err.Text(),
            "alertmanager target 2: \"10.0.0.1/24:9093\" is not host:port");
  // Positions in these messages count from 1. Here the port is missing, while the case above has a
  // port but a slash in the host.
  EXPECT_EQ(NewAlerting({.Mode = 0, .Targets = {"10.0.0.1"}}).err.Text(),
            "alertmanager target 1: \"10.0.0.1\" is not host:port");
  EXPECT_TRUE(NewAlerting({.Mode = 1, .Targets = {"10.0.0.1/24:9093"}}).ok());  // not written in mode 1
  EXPECT_EQ(NewAlerting({.Mode = 1, .Root = "/srv/*"}).err.Text(),
            "root folder \"/srv/*\" starts the server's file patterns: want none of * ? [ \\");
  // Through GenPmConfig the same error gains the prefix "parse AlertingConfig failed:" with no
  // space after the colon, and the configuration is null.
  auto [cfg, errs] = GenPmConfig({WithAlerting(0, {"10.0.0.1/24:9093"})});
  EXPECT_EQ(cfg, nullptr);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "parse AlertingConfig failed:alertmanager target 1: \"10.0.0.1/24:9093\" is not host:port");
}

TEST(GetSdConfigs, AgentEntryAndModes) {
  // Covers each way an entry can turn out: AGENT has an empty path, KRD its own path, PD a static
  // mode and TIKV no mode at all.
  SdMapScope scope({{::agent::AGENT, {"file", ""}},
                    {::agent::KRD, {"file", "/krd/metrics"}},
                    {::agent::PD, {"static", "/metrics"}},
                    {::agent::TIKV, {"", "/metrics"}}});
  struct Want {
    std::string job, path, file;
  };
  // Only entries in file mode give jobs, so PD and TIKV are absent. AGENT expands to three jobs,
  // each with the path /metrics although its entry has none. KRD comes first although it is listed
  // after AGENT above.
  const Want want[] = {
      {"KRD", "/krd/metrics", "/srv/sd/KRD/*.yml"},
      {"QAGENT", "/metrics", "/srv/sd/QAGENT/*.yml"},
      {"NODE_EXPORTER", "/metrics", "/srv/sd/NODE_EXPORTER/*.yml"},
      {"AGENT", "/metrics", "/srv/sd/AGENT/*.yml"},
  };
  ScrapeJobs jobs = GetSdConfigs("/srv");
  // This has to stop the test on a mismatch, because the loop indexes want by the position in
  // jobs.
  ASSERT_EQ(jobs.size(), std::size(want));
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto* job = dynamic_cast<const ScrapeSdFile*>(jobs[i].get());
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->JobName, want[i].job);
    EXPECT_EQ(job->MetricsPath, want[i].path);
    EXPECT_EQ(job->RefreshInterval, std::chrono::seconds(300));
    auto c = job->NewConfig();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value.Entry.ServiceDiscoveryConfigs.FileSDConfigs.at(0).Files, std::vector<std::string>{want[i].file});
  }
}

TEST(DiscoveryFile, Names) {
  // The file name is passed without its extension, and "*" goes through unchanged to give a
  // pattern for the whole folder.
  EXPECT_EQ(GenContainerDiscoveryFilename("KRD", "*"), "/etc/prometheus/sd/KRD/*.yml");
  EXPECT_EQ(GenContainerDiscoveryFilename("__alerting", "alerting", "/tmp/x"), "/tmp/x/sd/__alerting/alerting.yml");
  auto f = NewFileConfig("NFS", "NFS", std::chrono::seconds(90));
  EXPECT_EQ(f.Files, std::vector<std::string>{"/etc/prometheus/sd/NFS/NFS.yml"});
  EXPECT_EQ(f.RefreshInterval, std::chrono::seconds(90));
}

TEST(DiscoveryFile, Text) {
  // Labels are written sorted by name, whatever order they are given in, and "7" is quoted so that
  // it stays a string. Source is left out of the text, and a group without labels gets no labels
  // key.
  auto text = NewDiscoveryFile({
      {.Targets = {"10.0.0.5:9100/metrics", "10.0.0.6:9100/metrics"},
       .Labels = {{"module", "AGENT"}, {"cluster", "c1"}, {"job", "NODE_EXPORTER"}, {"server_id", "7"}},
       .Source = "never written"},
      {.Targets = {"[fd00::5]:9100"}, .Source = "nor this"},
  });
  ASSERT_TRUE(text.ok()) << text.err.Text();
  EXPECT_EQ(text.value, R"yaml(- targets:
    - 10.0.0.5:9100/metrics
    - 10.0.0.6:9100/metrics
  labels:
    cluster: c1
    job: NODE_EXPORTER
    module: AGENT
    server_id: "7"
- targets:
    - "[fd00::5]:9100"
)yaml");
  // No groups gives an explicit empty list and not empty text, so the file still holds a valid
  // YAML sequence.
  auto empty = NewDiscoveryFile({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "[]\n");
  // The byte 0xff cannot occur in UTF-8, so such a target is refused with an error instead of
  // being written.
  EXPECT_FALSE(NewDiscoveryFile({{.Targets = {"bad\xff"}}}).ok());
}

// Targets that leave the server no address after the rules of the job that
// reads the file, named by group (and its job) and position.
TEST(DiscoveryFile, TargetsNeedAnAddress) {
  const std::vector<DiscoveryOption> groups = {
      {.Targets = {"10.0.0.5:9100"}},
      {.Targets = {"10.0.0.5:9100/metrics", "10.0.0.6:9100/metrics\n"}, .Labels = {{"job", "AGENT"}}},
  };
  EXPECT_EQ(NewDiscoveryFile(groups).err.Text(),
            "target group 2 (job \"AGENT\"): target 2: \"10.0.0.6:9100/metrics\\n\" leaves no address to the target "
            "rules: want host:port, then a path without line breaks");
  EXPECT_EQ(NewDiscoveryFile({{.Targets = {"10.0.0.5:9100", ""}}}).err.Text(), "target group 1: target 2: no address");
  // With TargetRules::None nothing cuts the path off, so the slash stays in the address and the
  // target is refused. The same target passes under the default rules just below.
  EXPECT_EQ(NewDiscoveryFile({{.Targets = {"10.0.0.1/24:9093"}}}, TargetRules::None).err.Text(),
            "target group 1: target 1: \"10.0.0.1/24:9093\" is not an address: want host:port without a path");
  EXPECT_TRUE(NewDiscoveryFile({{.Targets = {"10.0.0.1/24:9093"}}}).ok());  // the rules take "10.0.0.1"
}

TEST(RuleGroups, EmptyGivesEmptyText) {
  // Unlike a discovery file without groups, which is "[]", a rule set without rules gives no text
  // at all.
  auto text = NewRules().String();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, "");
}

TEST(RuleGroups, GroupsByNameEvaluationAndLimit) {
  RuleGroups g = NewRules();
  // Name, evaluation interval and limit together form the group, written as "r1-15-0". The next
  // call shares all three and joins this group after HighLoad; the third differs and opens
  // "r1-0-3", which is written first although it was added last.
  g.AddRule("r1", 15, 0,
            {.Alert = "HighLoad",
             .Expr = "node_load1 > 4",
             .For = 60,
             .Labels = {{"severity", "warning"}, {"rule_id", "7"}},
             .Annotations = {{"value", "{{ $value }}"}}});
  g.AddRule("r1", 15, 0, {.Alert = "123", .Expr = "1"});
  g.AddRule("r1", 0, 3, {.Alert = "true", .Expr = "up == 0"});
  auto text = g.String();
  ASSERT_TRUE(text.ok()) << text.err.Text();
  // Zero values are left out: the first group has no interval, the second no limit, and rules
  // without a duration no for key. Seconds become duration strings, so 60 is written as 1m.
  EXPECT_EQ(text.value, R"yaml(groups:
  - name: r1-0-3
    limit: 3
    rules:
      - alert: true
        expr: up == 0
  - name: r1-15-0
    interval: 15s
    rules:
      - alert: HighLoad
        expr: node_load1 > 4
        for: 1m
        labels:
          rule_id: "7"
          severity: warning
        annotations:
          value: "{{ $value }}"
      - alert: 123
        expr: 1
)yaml");
}

// A duration the server cannot hold (negative, or past 2^63-1 ns) costs its
// own rule only: AddRule refuses it, naming the rule, and the region's
// other rules still make a file.
TEST(RuleGroups, DurationsTheServerCannotHoldCostOnlyTheirRule) {
  // The largest whole number of seconds whose nanoseconds fit in a signed 64-bit integer: 2^63-1
  // ns is about 9223372036.85 s, so one second more is already out of range.
  constexpr int64_t kMax = 9223372036;  // seconds: 106751d23h47m16s
  RuleGroups g = NewRules();
  EXPECT_FALSE(g.AddRule("r", 15, 0, {.Alert = "Good", .Expr = "up", .For = 60}));
  // The cases sit just outside both ends of the range and at the limits of int64_t, where
  // multiplying by 10^9 first would overflow; the messages must still show the seconds exactly as
  // given.
  const struct {
    int64_t evaluation, forSeconds;
    std::string want;
  } bad[] = {
      {15, -1, "rule \"Bad\": invalid for -1s: want 0 to 9223372036 seconds"},
      {15, kMax + 1, "rule \"Bad\": invalid for 9223372037s: want 0 to 9223372036 seconds"},
      {15, INT64_MAX, "rule \"Bad\": invalid for 9223372036854775807s: want 0 to 9223372036 seconds"},
      {15, INT64_MIN, "rule \"Bad\": invalid for -9223372036854775808s: want 0 to 9223372036 seconds"},
      {-15, 60, "rule \"Bad\": invalid evaluation interval -15s: want 0 to 9223372036 seconds"},
      {kMax + 1, 60, "rule \"Bad\": invalid evaluation interval 9223372037s: want 0 to 9223372036 seconds"},
  };
  for (const auto& b : bad) {
    Error err = g.AddRule("r", b.evaluation, 0, {.Alert = "Bad", .Expr = "up", .For = b.forSeconds});
    EXPECT_EQ(err.Text(), b.want);
    // CheckRule sees only the rule and not the evaluation interval. The two interval cases carry a
    // valid 60 seconds and are skipped, since CheckRule would have nothing to refuse.
    if (b.forSeconds != 60) {
      EXPECT_EQ(CheckRule({.Alert = "Bad", .Expr = "up", .For = b.forSeconds}).Text(), b.want);
    }
  }
  // The upper bound itself is accepted for both durations. Its different interval puts this rule
  // in a group of its own, "r-9223372036-0".
  EXPECT_FALSE(g.AddRule("r", kMax, 0, {.Alert = "Longest", .Expr = "up", .For = kMax}));
  EXPECT_FALSE(g.AddRule("r", 15, 0, {.Alert = "Zero", .Expr = "up", .For = 0}));
  auto text = g.String();
  ASSERT_TRUE(text.ok()) << text.err.Text();
  // No refused rule leaves a trace, not even an empty group for the interval of -15. "Zero" is
  // accepted and simply has no for line.
  EXPECT_EQ(text.value, R"yaml(groups:
  - name: r-15-0
    interval: 15s
    rules:
      - alert: Good
        expr: up
        for: 1m
      - alert: Zero
        expr: up
  - name: r-9223372036-0
    interval: 106751d23h47m16s
    rules:
      - alert: Longest
        expr: up
        for: 106751d23h47m16s
)yaml");
}

}  // namespace
}  // namespace tunvex::prometheus
