// The monitoring server's own checker reads a generated tree: the main file,
// the rule file and the discovery files it names. Skipped where promtool
// (Debian package prometheus) is not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <string>

#include "pkg/common/common.h"
#include "pkg/service/alert/prometheus/prometheus.h"
#include "pkg/service/alert/prometheus/test_support.h"

namespace tunvex::prometheus {
namespace {

using testing::LoadSettings;
using testing::TempDir;
using testing::WriteFile;

constexpr char kPromtool[] = "/usr/bin/promtool";

struct ToolRun {
  int status = -1;
  std::string output;
};

// promtool check WHAT FILE, standard output and error together. The
// file's path comes from mkdtemp: no character the shell would read.
ToolRun check(const char* what, const std::filesystem::path& file) {
  ToolRun r;
  std::string cmd = std::string(kPromtool) + " check " + what + " '" + file.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

ToolRun checkConfig(const std::filesystem::path& file) { return check("config", file); }

std::string must(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.err.Text();
  return r.value;
}

class PromtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_FALSE(common::Init());
    LoadSettings(R"(prometheus:
  agent_regex: 'node_.*|up'
  manager_regex: 'kzm_.*'
  index_regex: 'velmorix_quorlan_(ec|index)_.*'
  osd_replacement: osd
)");
  }

  // Main file, rule file and discovery files under one root.
  void writeTree() {
    const std::filesystem::path root = dir_.path();
    auto cfg = GenPrometheusConf({"10.0.0.1:9093"}, {"10.0.0.2:9090", "[fd00::2]:9090"}, GetSdConfigs(root), root);
    ASSERT_TRUE(cfg.ok()) << cfg.err.Text();
    WriteFile(root / "prometheus.yml", must(cfg.value->Marshal()));

    RuleGroups rules = NewRules();
    RuleNode node{.Alert = "InstanceDown",
                  .Expr = "up{job=\"AGENT\"} == 0",
                  .For = 60,
                  .Labels = {{"rule_id", "7"}, {"severity", "critical"}, {"region", "r1"}},
                  .Annotations = {{"value", "{{ $value }}"}, {"summary", "down: {{ $labels.server }}"}}};
    rules.AddRule("r1", 15, 0, node);
    rules.AddRule("r1", 60, 0, {.Alert = "123", .Expr = "1", .Labels = {{"rule_id", "true"}}});
    WriteFile(root / "rules" / "rules.yml", must(rules.String()));

    WriteFile(root / "sd" / "__alerting" / "alerting.yml", must(NewDiscoveryFile({{.Targets = {"10.0.0.1:9093"}}})));
    WriteFile(
        root / "sd" / "NODE_EXPORTER" / "NODE_EXPORTER.yml",
        must(NewDiscoveryFile(
            {{.Targets = {"10.0.0.5:9100/metrics", "[fd00::5]:9100/metrics"},
              .Labels = {{"job", "NODE_EXPORTER"}, {"module", "AGENT"}, {"cluster", "c1"}, {"server_id", "7"}}}})));
    WriteFile(root / "sd" / "KRD" / "KRD.yml",
              must(NewDiscoveryFile({{.Targets = {"10.0.0.6:20180/metrics"},
                                      .Labels = {{"job", "KRD"}, {"module", "KRD"}, {"cluster", "c2"}, {"name", "i1"}}},
                                     {.Targets = {"10.0.0.7:20180/metrics"}, .Labels = {{"job", "KRD"}}}})));
    WriteFile(root / "sd" / "default" / "default.yml", must(NewDiscoveryFile({})));
  }

  TempDir dir_;
};

TEST_F(PromtoolTest, GeneratedTreePasses) {
  ASSERT_NO_FATAL_FAILURE(writeTree());
  ToolRun r = checkConfig(dir_.path() / "prometheus.yml");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("SUCCESS: 2 rules found"), std::string::npos) << r.output;
}

// The check reads the discovery files too: a broken one fails it.
TEST_F(PromtoolTest, BrokenDiscoveryFileFails) {
  ASSERT_NO_FATAL_FAILURE(writeTree());
  WriteFile(dir_.path() / "sd" / "KRD" / "KRD.yml", "- targets: 10.0.0.6:20180\n  labels: [a]\n");
  ToolRun r = checkConfig(dir_.path() / "prometheus.yml");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("FAILED: checking SD file \"" + (dir_.path() / "sd" / "KRD").string()), std::string::npos)
      << r.output;
}

// Texts with characters that the YAML emitter leaves raw but the server's
// reader refuses, or that the emitter would replace (the noncharacters),
// reach the server intact, in every kind of file.
TEST_F(PromtoolTest, TextsWithLineSeparatorsAndOtherRawCharacters) {
  ASSERT_NO_FATAL_FAILURE(writeTree());
  const std::string chars[] = {"\u2028",       "\u2029",     "\u0085",     "\r",       "\x7f",
                               "\uFFFE",       "\uFFFF",     "\uFDD0: ",   "{\uFDEF}", "\t\U0001FFFE",
                               "- \U0005FFFF", "\U0010FFFE", "#\U0010FFFF"};
  const std::filesystem::path root = dir_.path();
  RuleGroups rules = NewRules();
  std::vector<DiscoveryOption> groups;
  ScrapeJobs jobs = GetSdConfigs(root);
  for (size_t i = 0; i < std::size(chars); ++i) {
    std::string text = "line" + chars[i] + "next";
    ASSERT_FALSE(rules.AddRule("r1", 15, 0,
                               {.Alert = "A" + std::to_string(i) + chars[i],
                                .Expr = "up == 0",
                                .Labels = {{"severity", text}},
                                .Annotations = {{"describe", text}}}));
    groups.push_back({.Targets = {"10.0.0." + std::to_string(i) + ":9100/metrics"}, .Labels = {{"cluster", text}}});
    auto job = CreateStaticScrape("job" + text, "/metrics", {});
    job->Params = {{"key" + text, {text}}};
    jobs.push_back(job);
  }
  auto cfg = GenPrometheusConf({}, {}, jobs, root);
  ASSERT_TRUE(cfg.ok()) << cfg.err.Text();
  const std::string mainText = must(cfg.value->Marshal());
  const std::string ruleText = must(rules.String());
  const std::string sdText = must(NewDiscoveryFile(groups));
  WriteFile(root / "prometheus.yml", mainText);
  WriteFile(root / "rules" / "rules.yml", ruleText);
  WriteFile(root / "sd" / "KRD" / "KRD.yml", sdText);
  ToolRun r = checkConfig(root / "prometheus.yml");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("SUCCESS: " + std::to_string(std::size(chars)) + " rules found"), std::string::npos)
      << r.output;

  // And each reads back as the same text.
  YAML::Node main = YAML::Load(mainText), ruleFile = YAML::Load(ruleText), sd = YAML::Load(sdText);
  for (size_t i = 0; i < std::size(chars); ++i) {
    std::string text = "line" + chars[i] + "next";
    const YAML::Node rule = ruleFile["groups"][0]["rules"][i];
    EXPECT_EQ(rule["alert"].Scalar(), "A" + std::to_string(i) + chars[i]);
    EXPECT_EQ(rule["labels"]["severity"].Scalar(), text);
    EXPECT_EQ(rule["annotations"]["describe"].Scalar(), text);
    EXPECT_EQ(sd[i]["labels"]["cluster"].Scalar(), text);
    const YAML::Node job = main["scrape_configs"][main["scrape_configs"].size() - 1 - std::size(chars) + i];
    EXPECT_EQ(job["job_name"].Scalar(), "job" + text);
    EXPECT_EQ(job["params"]["key" + text][0].Scalar(), text);
  }
}

// Label names of discovery files: refused exactly where the server refuses
// them (a refused one is written past the check to ask the server).
TEST_F(PromtoolTest, DiscoveryLabelNamesAreRefusedWhereTheServerRefusesThem) {
  ASSERT_NO_FATAL_FAILURE(writeTree());
  const std::filesystem::path file = dir_.path() / "sd" / "KRD" / "KRD.yml";
  for (const char* name : {"cluster", "_x", "__meta_y", "A1", "a-b", "1a", "a:b", "\xc3\xbc", ""}) {
    SCOPED_TRACE(name);
    auto sd = NewDiscoveryFile({{.Targets = {"10.0.0.6:20180/metrics"}}, {.Labels = {{"job", "KRD"}, {name, "v"}}}});
    if (sd.ok()) {
      WriteFile(file, sd.value);
    } else {
      EXPECT_EQ(sd.err.Text(), std::string("target group 2: invalid label name \"") + name + "\"");
      WriteFile(file, must(promconfig::MarshalTargetGroups(
                          {NewStaticConfig({"10.0.0.6:20180/metrics"}), {.Labels = {{"job", "KRD"}, {name, "v"}}}})));
    }
    ToolRun r = checkConfig(dir_.path() / "prometheus.yml");
    EXPECT_EQ(r.status == 0, sd.ok()) << r.output;
  }
}

// Rules: AddRule refuses exactly the ones the server refuses (each written
// past the check into a file of its own to ask the server), so that one
// rule cannot make the server refuse the rule file of a region.
TEST_F(PromtoolTest, RulesAreRefusedWhereTheServerRefusesThem) {
  const RuleNode base{.Alert = "A", .Expr = "up == 0", .For = 60};
  auto with = [&](auto change) {
    RuleNode r = base;
    change(r);
    return r;
  };
  const RuleNode rules[] = {
      base,
      with([](RuleNode& r) {
        r.Annotations = {{"describe", "{{ $labels.server }} at {{ $value | humanize }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ range $i, $e := query \"up\" }}{{ if $i }}, {{ end }}{{ $e | value }}{{ end }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{/* note */}}{{- \"a\" -}} {{ printf \"%.1f\" $value }}"}};
      }),
      with([](RuleNode& r) {
        r.Labels = {{"zone", "{{ $externalLabels.az }}"}};
      }),
      with([](RuleNode& r) { r.Alert = "Disk\u2028full"; }),
      with([](RuleNode& r) { r.For = 9223372036; }),  // 106751d23h47m16s, the longest
      with([](RuleNode& r) {
        r.Annotations = {{"__name__", "x"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ $labels.\u6E29\u5EA6 }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ define \"__alert_B\" }}x{{ end }}{{ define \"__alert_A\" }}\u3000{{ end }}"}};
      }),
      with([](RuleNode& r) {
        r.Labels = {{"zone", "{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u00A0{{ end }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ 1+2e-3i }}"}};
      }),
      // refused
      with([](RuleNode& r) { r.Alert = ""; }),
      with([](RuleNode& r) { r.Expr = "up =="; }),
      with([](RuleNode& r) {
        r.Labels = {{"a-b", "x"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"\xc3\xbc", "x"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"describe", "disk {{ $labels.device full"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"describe", "{{ $foo }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"describe", "{{ if $value }}high"}};
      }),
      with([](RuleNode& r) {
        r.Labels = {{"zone", "{{ humanise $value }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ \"a\" | \"b\" }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ break }}"}};
      }),
      with([](RuleNode& r) {
        r.Labels = {{"__name__", "x"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ define \"__alert_A\" }}x{{ end }}"}};
      }),
      with([](RuleNode& r) {
        r.Labels = {{"zone", "{{ block `__alert_A` . }}x{{ end }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ define \"a\" }}x{{ end }}{{ define `a` }}y{{ end }}"}};
      }),
      with([](RuleNode& r) {
        r.Annotations = {{"d", "{{ $labels.instance\u3000}}"}};
      }),
      with([](RuleNode& r) {
        r.Labels = {{"zone", "{{ $labels.e\u0301 }}"}};
      }),
  };
  const std::filesystem::path file = dir_.path() / "one.yml";
  for (const RuleNode& r : rules) {
    std::string trace = r.Alert + " | " + r.Expr;
    for (const auto& [k, v] : r.Labels) trace += " | " + k + "=" + v;
    for (const auto& [k, v] : r.Annotations) trace += " | " + k + "=" + v;
    SCOPED_TRACE(trace);
    RuleGroups groups = NewRules();
    Error refused = groups.AddRule("r1", 15, 0, r);
    EXPECT_EQ(refused.Text(), CheckRule(r).Text());
    if (refused) {
      EXPECT_EQ(must(groups.String()), "");  // not added
    }
    WriteFile(file, must(promconfig::MarshalRuleGroups({{.Name = "g", .Rules = {MakeAlertRuleNode(r)}}})));
    ToolRun run = check("rules", file);
    EXPECT_EQ(run.status != 0, static_cast<bool>(refused)) << run.output << (refused ? refused.Text() : "");
  }
}

// Durations: the longest that AddRule takes is the longest the server
// takes, for a rule's `for` and a group's interval; one second more is
// refused by the server (written by hand: the writer cannot write it).
TEST_F(PromtoolTest, LongestDurationIsTheServers) {
  RuleGroups groups = NewRules();
  ASSERT_FALSE(groups.AddRule("r", 9223372036, 0, {.Alert = "A", .Expr = "up", .For = 9223372036}));
  const std::string text = must(groups.String());
  const std::filesystem::path file = dir_.path() / "one.yml";
  WriteFile(file, text);
  ToolRun ok = check("rules", file);
  EXPECT_EQ(ok.status, 0) << ok.output << text;
  for (const char* key : {"interval: ", "for: "}) {
    std::string longer = text;
    size_t at = longer.find(std::string(key) + "106751d23h47m16s");
    ASSERT_NE(at, std::string::npos) << text;
    longer.replace(at + std::string(key).size(), 16, "106751d23h47m17s");
    WriteFile(file, longer);
    ToolRun r = check("rules", file);
    EXPECT_NE(r.status, 0) << r.output << longer;
    EXPECT_NE(r.output.find("duration out of range"), std::string::npos) << r.output;
  }
}

// An empty target of a static job: the server refuses the main file, so
// NewConfig refuses the job (written past it here to ask the server).
TEST_F(PromtoolTest, EmptyStaticTargetHasNoAddress) {
  ASSERT_NO_FATAL_FAILURE(writeTree());
  EXPECT_FALSE(CreateStaticScrape("s", "/metrics", {""})->NewConfig().ok());
  promconfig::Config raw;
  raw.ScrapeConfigs = {{.JobName = "s", .ServiceDiscoveryConfigs = {.StaticConfigs = {NewStaticConfig({""})}}}};
  const std::filesystem::path file = dir_.path() / "prometheus.yml";
  WriteFile(file, must(promconfig::Marshal(raw)));
  ToolRun r = checkConfig(file);
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("no address"), std::string::npos) << r.output;
}

// Keep patterns: the generator refuses exactly the ones the server refuses.
// A refused one is written past the generator's check to show that the
// server refuses it too.
TEST_F(PromtoolTest, KeepPatternsAreRefusedWhereTheServerRefusesThem) {
  const std::string patterns[] = {
      "node_.*|up",
      "\\pL{1000}",
      "a)|(b",
      std::string(998, '(') + "a" + std::string(998, ')'),
      "(?i)kzm_\\d+",
      "a\\C",
      "\\p{Vithkuqi}",
      "\\p{Toto}",
      "(?P<\xc3\xbc>a)",
      std::string(999, '(') + "a" + std::string(999, ')'),
      "a{1001}",
      "x{2,1}",
      "a[",
      "(?P<n>a)(?P<n>b)",
  };
  const std::filesystem::path file = dir_.path() / "prometheus.yml";
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern.substr(0, 40));
    LoadSettings("prometheus:\n  manager_regex: '" + pattern + "'\n");
    auto cfg = GenPrometheusConf({}, {"10.0.0.2:9090"}, {}, dir_.path());
    if (cfg.ok()) {
      WriteFile(file, must(cfg.value->Marshal()));
    } else {
      EXPECT_NE(cfg.err.Text().find("prometheus.manager_regex: invalid regular expression"), std::string::npos)
          << cfg.err.Text();
      promconfig::Config raw;
      raw.ScrapeConfigs = {
          {.JobName = "__manager__",
           .MetricRelabelConfigs = {{.SourceLabels = {"__name__"}, .Regex = pattern, .Action = "keep"}},
           .ServiceDiscoveryConfigs = {.StaticConfigs = {NewStaticConfig({"10.0.0.2:9090"})}}}};
      WriteFile(file, must(promconfig::Marshal(raw)));
    }
    ToolRun r = checkConfig(file);
    EXPECT_EQ(r.status == 0, cfg.ok()) << r.output;
  }
}

}  // namespace
}  // namespace tunvex::prometheus
