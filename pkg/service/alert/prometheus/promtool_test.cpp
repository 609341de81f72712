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

// Labels of discovery groups, as name-value pairs: refused exactly where
// the server refuses them (a refused one is written past the check to ask
// the server). The group's second target has no port: the server gives it
// the port of the group's scheme, and refuses a scheme it has none for (it
// takes any scheme with a port, but scrapes only over http and https).
TEST_F(PromtoolTest, DiscoveryLabelsAreRefusedWhereTheServerRefusesThem) {
  ASSERT_NO_FATAL_FAILURE(writeTree());
  const std::filesystem::path file = dir_.path() / "sd" / "KRD" / "KRD.yml";
  using Labels = std::map<std::string, std::string>;
  struct Case {
    Labels labels;
    std::string err;  // after the group's name; empty when taken
  };
  const Case cases[] = {
      {{{"cluster", "v"}}, ""},
      {{{"_x", "v"}}, ""},
      {{{"__meta_y", "v"}}, ""},
      {{{"A1", "v"}}, ""},
      {{{"a-b", "v"}}, "invalid label name \"a-b\""},
      {{{"1a", "v"}}, "invalid label name \"1a\""},
      {{{"a:b", "v"}}, "invalid label name \"a:b\""},
      {{{"\xc3\xbc", "v"}}, "invalid label name \"\xc3\xbc\""},
      {{{"", "v"}}, "invalid label name \"\""},
      // The labels that set how the targets are scraped.
      {{{"__scheme__", "https"}}, ""},
      {{{"__scheme__", ""}}, ""},
      {{{"__scheme__", "ftp"}}, "label __scheme__: invalid scheme \"ftp\": want http or https"},
      {{{"__scheme__", "HTTP"}}, "label __scheme__: invalid scheme \"HTTP\": want http or https"},
      {{{"__scrape_interval__", "10s"}}, ""},
      {{{"__scrape_interval__", ""}}, ""},
      {{{"__scrape_interval__", "106751d23h47m16s"}}, ""},
      {{{"__scrape_interval__", "abc"}}, "label __scrape_interval__: not a valid duration string: \"abc\""},
      {{{"__scrape_interval__", " 1m"}}, "label __scrape_interval__: not a valid duration string: \" 1m\""},
      {{{"__scrape_interval__", "0s"}}, "label __scrape_interval__: \"0s\": cannot be 0"},
      {{{"__scrape_interval__", "106751d23h47m17s"}}, "label __scrape_interval__: duration out of range"},
      {{{"__scrape_interval__", "5s"}}, "scrape timeout 10s is greater than the scrape interval 5s"},
      {{{"__scrape_timeout__", "15s"}}, ""},
      {{{"__scrape_timeout__", "01s"}}, ""},
      {{{"__scrape_timeout__", "16s"}}, "scrape timeout 16s is greater than the scrape interval 15s"},
      {{{"__scrape_timeout__", "0"}}, "label __scrape_timeout__: \"0\": cannot be 0"},
      {{{"__scrape_interval__", "1h"}, {"__scrape_timeout__", "30m"}}, ""},
      {{{"__scrape_interval__", "1ms"}, {"__scrape_timeout__", "1ms"}}, ""},
      {{{"__scrape_interval__", "1m"}, {"__scrape_timeout__", "1s1s"}},
       "label __scrape_timeout__: not a valid duration string: \"1s1s\""},
  };
  const std::vector<std::string> targets = {"10.0.0.7:20180/metrics", "10.0.0.8/metrics"};
  for (const Case& c : cases) {
    Labels labels = c.labels;
    labels.emplace("job", "KRD");
    std::string trace;
    for (const auto& [k, v] : labels) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    auto sd = NewDiscoveryFile({{.Targets = {"10.0.0.6:20180/metrics"}}, {.Targets = targets, .Labels = labels}});
    if (sd.ok()) {
      EXPECT_EQ(c.err, "");
      WriteFile(file, sd.value);
    } else {
      EXPECT_EQ(sd.err.Text(), "target group 2 (job \"KRD\"): " + c.err);
      promconfig::TargetGroup g = NewStaticConfig(targets);
      g.Labels = labels;
      WriteFile(file, must(promconfig::MarshalTargetGroups({NewStaticConfig({"10.0.0.6:20180/metrics"}), g})));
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

// Targets of the static jobs (one of ours, "__manager__", "federation"),
// of a discovery group and of the Alertmanager (in the main file, mode 0,
// and in its discovery file): refused exactly where the server refuses the
// file, each refused one written past the check to ask the server. The
// server runs a job's target rules first ("." matching no line break) and
// needs an address without "/" out of them; "federation" and the
// Alertmanager have no target rules.
TEST_F(PromtoolTest, TargetsAreRefusedWhereTheServerRefusesThem) {
  enum Kind { kStatic, kManager, kFederation, kDiscovery, kAlertmanager, kAlertingFile };
  const std::vector<std::string> scrapeTargets = {
      "10.0.0.8:9090/metrics",
      "10.0.0.8:9090",
      "[fd00::8]:9090/m",
      "10.0.0.8:9090/metrics\r",
      "10.0.0.8:9090\n/metrics",
      "10.0.0.8:9090/a/b",
      "10.0.0.8:9090/metrics\n",
      "10.0.0.8:9090/metrics\r\n",
      "10.0.0.8:9090/m\u2028\nx",
      "/metrics",
      "/",
      "//x",
      "",
      "a/b\nc/d",
  };
  // "__manager__" runs the rules of every other static job.
  const std::vector<std::string> managerTargets = {"10.0.0.2:9090/metrics", "10.0.0.2:9090/metrics\n", ""};
  const std::vector<std::string> federationTargets = {"10.0.0.1:9090", "[fd00::1]:9090", "10.0.0.1:9090/federate",
                                                      "10.0.0.1/24:9090", ""};
  const std::vector<std::string> alertmanagerTargets = {"10.0.0.1:9093", "[fd00::1]:9093", "10.0.0.1/24:9093",
                                                        "10.0.0.1:9093/x"};
  const std::pair<Kind, const std::vector<std::string>*> kinds[] = {
      {kStatic, &scrapeTargets},         {kManager, &managerTargets},           {kDiscovery, &scrapeTargets},
      {kFederation, &federationTargets}, {kAlertmanager, &alertmanagerTargets}, {kAlertingFile, &alertmanagerTargets},
  };
  const std::filesystem::path root = dir_.path();
  const std::filesystem::path mainFile = root / "prometheus.yml";
  for (const auto& [kind, targets] : kinds) {
    for (const std::string& t : *targets) {
      SCOPED_TRACE(std::to_string(kind) + ": " + t);
      ASSERT_NO_FATAL_FAILURE(writeTree());
      Error refused;
      std::string naming;  // how the error names the job or group and the target
      if (kind == kStatic || kind == kManager || kind == kFederation) {
        const std::string job = kind == kStatic ? "s" : kind == kManager ? "__manager__" : "federation";
        auto cfg = kind == kManager ? GenPrometheusConf({}, {t}, {}, root)
                                    : GenPrometheusConf({}, {}, {CreateStaticScrape(job, "/federate", {t})}, root);
        naming = "parse ScrapeConfigs failed:scrape job \"" + job + "\": target 1: ";
        if (cfg.ok()) {
          WriteFile(mainFile, must(cfg.value->Marshal()));
        } else {
          refused = cfg.err;
          promconfig::Config raw;
          raw.ScrapeConfigs = {{.JobName = job,
                                .RelabelConfigs = kind == kFederation ? RelabelConfigs{} : relabelDefault(),
                                .ServiceDiscoveryConfigs = {.StaticConfigs = {NewStaticConfig({t})}}}};
          WriteFile(mainFile, must(promconfig::Marshal(raw)));
        }
      } else if (kind == kAlertmanager) {
        auto [cfg, errs] = GenPmConfig({WithAlerting(0, {t}, root)});
        naming = "parse AlertingConfig failed:alertmanager target 1: ";
        if (cfg != nullptr) {
          WriteFile(mainFile, must(cfg->Marshal()));
        } else {
          ASSERT_EQ(errs.size(), 1u);
          refused = errs[0];
          promconfig::Config raw;
          raw.AlertingConfig.AlertmanagerConfigs = {
              {.APIVersion = "v2", .ServiceDiscoveryConfigs = {.StaticConfigs = {NewStaticConfig({t})}}}};
          WriteFile(mainFile, must(promconfig::Marshal(raw)));
        }
      } else {
        const bool alerting = kind == kAlertingFile;
        const std::filesystem::path file =
            alerting ? root / "sd" / "__alerting" / "alerting.yml" : root / "sd" / "KRD" / "KRD.yml";
        std::vector<DiscoveryOption> groups = {{.Targets = {"10.0.0.6:20180"}}, {.Targets = {"10.0.0.7:1", t}}};
        if (!alerting) groups[1].Labels = {{"job", "KRD"}};
        auto sd = NewDiscoveryFile(groups, alerting ? TargetRules::None : TargetRules::Default);
        naming = alerting ? "target group 2: target 2: " : "target group 2 (job \"KRD\"): target 2: ";
        if (sd.ok()) {
          WriteFile(file, sd.value);
        } else {
          refused = sd.err;
          promconfig::TargetGroup g = NewStaticConfig({"10.0.0.7:1", t});
          g.Labels = groups[1].Labels;
          WriteFile(file, must(promconfig::MarshalTargetGroups({NewStaticConfig({"10.0.0.6:20180"}), g})));
        }
      }
      if (refused) {
        EXPECT_EQ(refused.Text().rfind(naming, 0), 0u) << refused.Text();
      }
      ToolRun r = checkConfig(mainFile);
      EXPECT_EQ(r.status != 0, static_cast<bool>(refused)) << r.output;
      if (refused && t.empty()) {
        EXPECT_NE(r.output.find("no address"), std::string::npos) << r.output;
      } else if (refused) {
        EXPECT_NE(r.output.find("is not a valid hostname"), std::string::npos) << r.output;
      }
    }
  }
}

// File jobs are named after the folder of their discovery files, under one
// root. The server refuses some names outright; others it takes but reads
// other folders than the job's own ("." the discovery folder itself, ".."
// the root with the main file, "a?b" and "a\\b" the folders the pattern
// matches): the generator refuses them all. Each refused one is written
// past the check to show which the server refuses.
TEST_F(PromtoolTest, FileJobNamesAndTheRootAreFolders) {
  struct Case {
    std::string name;      // the file job's name
    std::string rootTail;  // added to the test's root folder
    bool taken;            // by the generator
    bool serverRefuses;    // the server's verdict on the file, written past the check when refused
  };
  const Case cases[] = {
      {"KRD", "", true, false},      {"job\u2028x", "", true, false}, {"a b", "/r-1", true, false},
      {"a*b", "", false, true},      {"a[b", "", false, true},        {"..", "", false, true},
      {".", "", false, false},       {"a?b", "", false, false},       {"a\\b", "", false, false},
      {"a/b", "", false, false},     {"KRD", "/r*s", false, true},    {"KRD", "/r[s", false, true},
      {"KRD", "/r?s", false, false}, {"KRD", "/r\\s", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " under " + c.rootTail);
    const std::filesystem::path root = dir_.path().string() + c.rootTail;
    std::filesystem::create_directories(root);
    WriteFile(root / "sd" / c.name / "f.yml", "- targets: [\"10.0.0.6:20180\"]\n");
    auto cfg = GenPrometheusConf({}, {}, {CreateFileScrape(c.name, "/metrics", DefaultRefreshInterval, root)}, root);
    EXPECT_EQ(cfg.ok(), c.taken);
    if (cfg.ok()) {
      WriteFile(root / "prometheus.yml", must(cfg.value->Marshal()));
    } else {
      const std::string err = cfg.err.Text();
      EXPECT_TRUE(err.find("the name of a file job is a folder") != std::string::npos ||
                  err.find("starts the server's file patterns") != std::string::npos)
          << err;
      promconfig::Config raw;
      raw.ScrapeConfigs = {{.JobName = c.name,
                            .ServiceDiscoveryConfigs = {
                                .FileSDConfigs = {NewFileConfig(c.name, "*", DefaultRefreshInterval, root.string())}}}};
      WriteFile(root / "prometheus.yml", must(promconfig::Marshal(raw)));
    }
    ToolRun r = checkConfig(root / "prometheus.yml");
    EXPECT_EQ(r.status != 0, c.serverRefuses) << r.output;
  }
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
