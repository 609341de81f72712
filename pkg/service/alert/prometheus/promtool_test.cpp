// The monitoring server's own checker reads a generated tree: the main file,
// the rule file and the discovery files it names. Skipped where promtool
// (Debian package prometheus) is not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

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

// promtool check config FILE, standard output and error together. The
// file's path comes from mkdtemp: no character the shell would read.
ToolRun checkConfig(const std::filesystem::path& file) {
  ToolRun r;
  std::string cmd = std::string(kPromtool) + " check config '" + file.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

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

}  // namespace
}  // namespace tunvex::prometheus
