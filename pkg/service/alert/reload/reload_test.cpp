// The reloaders against the fake node agent on loopback (the requests they
// build and how they judge the answers), the grouping of scrape targets,
// the rule file of a region, the manager nodes' reload requests against a
// local HTTP listener, and the manipulators.
#include "pkg/service/alert/reload/reload.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/common/common.h"
#include "pkg/common/oem/oem.h"
#include "pkg/service/alert/prometheus/test_support.h"
#include "pkg/utils/grpc_util/grpc_util_test_support.h"

extern char** environ;

namespace tunvex::reload {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
namespace gt = grpc_util::testing;

// One fake agent process on 127.0.0.1 with a free port, stopped at the end.
class FakeAgent {
 public:
  explicit FakeAgent(const std::string& script = "") {
    std::vector<std::string> args = {FAKE_AGENT_BIN, "--listen",    "127.0.0.1:0",        "--record",
                                     record(),       "--port-file", dir_.path() + "/port"};
    if (!script.empty()) {
      std::ofstream(dir_.path() + "/script.json") << script;
      args.insert(args.end(), {"--script", dir_.path() + "/script.json"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 2000; ++i) {
      std::ifstream in(dir_.path() + "/port");
      if (in >> port_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "fake agent did not start";
  }
  ~FakeAgent() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // The requests of the InternalReloadConf calls, in arrival order.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["request"]);
    return out;
  }

 private:
  std::string record() const { return dir_.path() + "/calls.jsonl"; }
  gt::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

model::Instance monitor(const std::string& id, const std::string& ip = "127.0.0.1") {
  model::Instance inst;
  inst.InstanceId = id;
  inst.Module = ::agent::PROMETHEUS;
  inst.ManagerIp = {ip};
  return inst;
}

json pushOf(const std::string& id, std::vector<std::string> paths, std::vector<std::string> contents, int port) {
  return json{{"op", "BatchConfReloadCmd"},
              {"module", "PROMETHEUS"},
              {"instanceId", id},
              {"reloadCmd", "curl"},
              {"confPath", paths},
              {"confContent", contents},
              {"args", {"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/-/reload"}}};
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logging::ReplaceLogger(log_));
    gt::loadConfig(dir_, "i18n: en_US\n");
    savedPort_ = oem::AgentPort;
    auto m = std::make_shared<common::ManagerConfig>();
    m->PublicVip = "10.0.0.1";
    m->AlertmanagerPort = 9093;
    m->MetricsPort = 8081;
    m->Targets = {"10.0.0.2", "10.0.0.3"};
    common::Manager = m;
    Deps& d = Hooks();
    d.InstancesByIds = [this](const std::vector<std::string>& ids) {
      std::vector<model::Instance> out;
      for (const auto& inst : instances_) {
        if (std::find(ids.begin(), ids.end(), inst.InstanceId) != ids.end()) out.push_back(inst);
      }
      return out;
    };
    d.MonitorsByRegionAz = [this](const std::string& region, const std::string& az) {
      auto it = byPair_.find(region + "/" + az);
      return it == byPair_.end() ? std::vector<model::Instance>{} : it->second;
    };
    d.PrometheusPort = [](const std::string& id) -> Result<int32_t> {
      if (id == "no-port") return NewError("record not found");
      return 9090;
    };
    d.ActiveRules = [this](const std::string&, const std::string&) -> Result<std::vector<model::AlertRule>> {
      return rules_;
    };
    d.ScrapeTargets = [this] { return targets_; };
    d.InstanceByServerCluster = [](const std::string& server, const std::string& cluster) -> Result<model::Instance> {
      if (server == "s-missing") return NewError("record not found");
      model::Instance i;
      i.InstanceId = "krd-" + server + "-" + cluster;
      return i;
    };
    d.RunTx = [this](const std::function<Error()>& body) {
      Error err;
      for (int i = 0; i < 4; ++i) {
        ++txAttempts_;
        if (!(err = body())) return err;
      }
      return err;
    };
    d.Sleep = [this](std::chrono::seconds s, StopSignal&) { sleeps_.push_back(s); };
    d.HttpPost = [this](const std::string& url) -> Result<long> {
      posts_.push_back(url);
      return 200L;
    };
  }
  void TearDown() override {
    Hooks() = DefaultDeps();
    common::Manager.reset();
    oem::AgentPort = savedPort_;
    logging::ReplaceLogger(logging::Default());
  }
  void useAgent(const FakeAgent& a) { oem::AgentPort = a.port(); }

  std::shared_ptr<gt::CaptureLogger> log_ = std::make_shared<gt::CaptureLogger>();
  gt::TempDir dir_;
  int64_t savedPort_ = 0;
  std::vector<model::Instance> instances_;
  std::map<std::string, std::vector<model::Instance>> byPair_;
  std::vector<model::AlertRule> rules_;
  std::vector<model::AlertScrapeTargets> targets_;
  int txAttempts_ = 0;
  std::vector<std::chrono::seconds> sleeps_;
  std::vector<std::string> posts_;
};

model::AlertScrapeTargets target(std::string server, std::string job, ::agent::Module module, std::string cluster,
                                 std::string host, int32_t port, std::string path = "/metrics") {
  model::AlertScrapeTargets t;
  t.ServerId = std::move(server);
  t.Job = std::move(job);
  t.Module = module;
  t.ClusterId = std::move(cluster);
  t.ScrapeHost = std::move(host);
  t.ScrapePort = port;
  t.MetricsPath = std::move(path);
  return t;
}

TEST_F(ReloadTest, ScrapeTargetsAreGroupedByServerJobAndCluster) {
  using Labels = std::map<std::string, std::string>;
  struct Want {
    std::string key;
    std::vector<std::vector<std::string>> targets;
    std::vector<Labels> labels;
  };
  std::vector<model::AlertScrapeTargets> rows = {
      target("s1", "PD", ::agent::PD, "c1", "10.0.0.5", 2379, ""),
      target("s2", "PD", ::agent::PD, "c1", "10.0.0.6", 2379, ""),
      target("s1", "PD", ::agent::PD, "c1", "10.0.0.5", 2380, "/m"),
      target("s1", "NODE_EXPORTER", ::agent::AGENT, "", "10.0.0.5", 9100),
      target("s1", "AGENT", ::agent::AGENT, "", "10.0.0.5", 9200),
      target("s3", "KRD", ::agent::KRD, "c9", "10.0.0.7", 7000),
      target("s-missing", "KRD", ::agent::KRD, "c9", "10.0.0.8", 7000),
      target("s4", "misc", ::agent::UndefindModule, "c2", "10.0.0.9", 1, "/x"),
      // Rows that would make the server refuse their key's file: left out,
      // the other rows still written (a bad first row does not decide).
      target("s1", "PD", ::agent::PD, "c1", "10.0.0.5", 2381, "/metrics\n"),
      target("s5", "NFS", ::agent::NFS, "c5", "10.0.0.10", 9100, "/metrics\n"),
      target("s5", "NFS", ::agent::NFS, "c5", "10.0.0.10", 9101),
      target("s6", "OSD", ::agent::OSD, "c6", "osd-host", 9100),
      // An IPv6 host is bracketed; a path the server would scrape elsewhere
      // and a module that no job reads are left out.
      target("s7", "TIKV", ::agent::TIKV, "c7", "::1", 20180),
      target("s7", "TIKV", ::agent::TIKV, "c7", "10.0.0.12", 20180, "metrics"),
      target("s8", "MDS", ::agent::MDS, "c8", "10.0.0.13", 9100),
  };
  rows[7].ID = "t-7";
  rows[8].ID = "t-8";
  rows[9].ID = "t-9";
  rows[11].ID = "t-11";
  rows[13].ID = "t-13";
  rows[14].ID = "t-14";
  const std::vector<Want> want = {
      {"AGENT",
       {{"10.0.0.5:9200/metrics"}},
       {{{"job", "AGENT"}, {"module", "AGENT"}, {"cluster", ""}, {"server_id", "s1"}}}},
      {"KRD",
       {{"10.0.0.7:7000/metrics"}},
       {{{"job", "KRD"}, {"module", "KRD"}, {"cluster", "c9"}, {"name", "krd-s3-c9"}}}},
      {"NODE_EXPORTER",
       {{"10.0.0.5:9100/metrics"}},
       {{{"job", "NODE_EXPORTER"}, {"module", "AGENT"}, {"cluster", ""}, {"server_id", "s1"}}}},
      {"PD",
       {{"10.0.0.5:2379", "10.0.0.5:2380/m"}, {"10.0.0.6:2379"}},
       {{{"job", "PD"}, {"module", "PD"}, {"cluster", "c1"}}, {{"job", "PD"}, {"module", "PD"}, {"cluster", "c1"}}}},
      {"NFS", {{"10.0.0.10:9101/metrics"}}, {{{"job", "NFS"}, {"module", "NFS"}, {"cluster", "c5"}}}},
      {"TIKV", {{"[::1]:20180/metrics"}}, {{{"job", "TIKV"}, {"module", "TIKV"}, {"cluster", "c7"}}}},
  };
  auto got = BindScrapeByInstanceAndTargets(monitor("pm-1"), rows);
  ASSERT_EQ(got.size(), want.size());
  for (const Want& w : want) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(got.contains(w.key));
    ASSERT_EQ(got[w.key].size(), w.targets.size());
    for (size_t i = 0; i < w.targets.size(); ++i) {
      EXPECT_EQ(got[w.key][i].Targets, w.targets[i]);
      EXPECT_EQ(got[w.key][i].Labels, w.labels[i]);
    }
  }
  EXPECT_THAT(log_->with("error get instacne by cluster id [c9] and serverId [s-missing] failed record not found"),
              SizeIs(1));
  EXPECT_THAT(
      log_->with("warn scrape target ["),
      ElementsAre("warn scrape target [t-7] \"10.0.0.9:1/x\" of job [misc] left out of the discovery files: invalid "
                  "Module UndefindModule: no scrape job reads its targets",
                  "warn scrape target [t-8] \"10.0.0.5:2381/metrics\\n\" of job [PD] left out of the discovery "
                  "files: parse \"/metrics\\n\": invalid control character in URL",
                  "warn scrape target [t-9] \"10.0.0.10:9100/metrics\\n\" of job [NFS] left out of the discovery "
                  "files: parse \"/metrics\\n\": invalid control character in URL",
                  "warn scrape target [t-11] \"osd-host:9100/metrics\" of job [OSD] left out of the discovery "
                  "files: invald ScrapeHost",
                  "warn scrape target [t-13] \"10.0.0.12:20180metrics\" of job [TIKV] left out of the discovery "
                  "files: invalid MetricsPath \"metrics\": it must be empty or begin with \"/\"",
                  "warn scrape target [t-14] \"10.0.0.13:9100/metrics\" of job [MDS] left out of the discovery "
                  "files: invalid Module MDS: no scrape job reads its targets"));
  EXPECT_EQ(GenScrapeFilename("NODE_EXPORTER"), "/sd/NODE_EXPORTER/NODE_EXPORTER.yml");
}

model::AlertRule rule(std::string id, int64_t evaluation, std::string region, std::string az) {
  model::AlertRule r;
  r.ID = std::move(id);
  r.RuleAlias = "alias-" + r.ID;
  r.Expr = "up == 0";
  r.For = 60;
  r.Evaluation = evaluation;
  r.Severity = "critical";
  r.RuleType = "node";
  r.Region = std::move(region);
  r.Az = std::move(az);
  r.Summary = "s";
  r.SummaryEn = "se";
  r.Describe = "d";
  r.DescribeEn = "de";
  return r;
}

TEST_F(ReloadTest, RulesFallIntoOneGroupPerRegionAndEvaluation) {
  rules_ = {rule("r1", 30, "reg", "az1"), rule("r2", 60, "", ""), rule("r3", 30, "reg", "az1")};
  auto groups = GetRuleFileByRegionAz("reg", "az1");
  ASSERT_TRUE(groups.ok()) << groups.err.Text();
  auto text = groups.value.String();
  ASSERT_TRUE(text.ok());
  const std::string& t = text.value;
  EXPECT_THAT(t, HasSubstr("name: reg-30-0"));
  EXPECT_THAT(t, HasSubstr("name: reg-60-0"));
  EXPECT_LT(t.find("alias-r1"), t.find("alias-r3"));
  EXPECT_LT(t.find("alias-r3"), t.find("reg-60-0"));
  for (const char* s : {"rule_id: r1", "severity: critical", "rule_type: node", "region: reg", "az: az1",
                        "value: \"{{ $value }}\"", "summary: s", "summary_en: se", "describe: d", "describe_en: de"}) {
    EXPECT_THAT(t, HasSubstr(s)) << s;
  }
  // The rule without its own region and zone carries no such labels.
  auto r2 = t.substr(t.find("alias-r2"));
  EXPECT_EQ(r2.find("region:"), std::string::npos);

  for (auto [region, az] : std::vector<std::pair<std::string, std::string>>{{"reg", ""}, {"", "az1"}}) {
    EXPECT_EQ(GetRuleFileByRegionAz(region, az).err.Text(), "region no rule");
  }
  Hooks().ActiveRules = [](const std::string&, const std::string&) -> Result<std::vector<model::AlertRule>> {
    return NewError("db down");
  };
  EXPECT_EQ(GetRuleFileByRegionAz("reg", "az1").err.Text(), "db down");
}

// A stored rule the server would refuse is left out of the region's file
// with an error line naming it; the region's other rules still go out.
TEST_F(ReloadTest, RuleTheServerWouldRefuseIsLeftOut) {
  model::AlertRule unbalanced = rule("bad-1", 30, "reg", "az1");
  unbalanced.Describe = "disk {{ $labels.device full";
  model::AlertRule noAlias = rule("bad-2", 30, "reg", "az1");
  noAlias.RuleAlias = "";
  rules_ = {rule("r1", 30, "reg", "az1"), unbalanced, noAlias, rule("r3", 30, "reg", "az1")};
  auto groups = GetRuleFileByRegionAz("reg", "az1");
  ASSERT_TRUE(groups.ok()) << groups.err.Text();
  const std::string t = groups.value.String().value;
  EXPECT_THAT(t, HasSubstr("alias-r1"));
  EXPECT_THAT(t, HasSubstr("alias-r3"));
  EXPECT_THAT(t, Not(HasSubstr("bad-")));
  EXPECT_THAT(log_->with("error alert rule [bad-1] left out of the rule file of region [reg] az [az1]: rule "
                         "\"alias-bad-1\": annotation \"describe\": template: line 1: function \"full\" not "
                         "defined"),
              SizeIs(1));
  EXPECT_THAT(log_->with("error alert rule [bad-2] left out of the rule file of region [reg] az [az1]: rule with "
                         "expr \"up == 0\": the alert name is empty"),
              SizeIs(1));
}

TEST_F(ReloadTest, GlobalReloadServesEveryServer) {
  FakeAgent agent;
  useAgent(agent);
  common::Manager->Targets = {"10.0.0.2", "2001:db8::1"};
  // A server that cannot be served does not keep the others from the file.
  instances_ = {monitor("no-port"), monitor("pm-1"), monitor("pm-2")};
  Evaluator<std::string> ev(std::map<std::string, std::string>{{"no-port", ""}, {"pm-1", ""}, {"pm-2", ""}});
  EXPECT_THAT(globalReload(ev).Text(), HasSubstr("monitoring server [no-port] has no prometheus_port"));
  auto reqs = agent.requests();
  ASSERT_THAT(reqs, SizeIs(2));
  const std::string conf = reqs[0]["confContent"][0];
  EXPECT_THAT(conf, HasSubstr("10.0.0.2:8081"));
  EXPECT_THAT(conf, HasSubstr("- \"[2001:db8::1]:8081\"\n"));
  for (size_t i = 0; i < reqs.size(); ++i) {
    json want = pushOf(i == 0 ? "pm-1" : "pm-2", {"prometheus.yml"}, {conf}, 9090);
    EXPECT_EQ(reqs[i], want);
  }
  EXPECT_EQ(getManagerMetricsAddrs(), (std::vector<std::string>{"10.0.0.2:8081", "[2001:db8::1]:8081"}));

  // Ids without rows: nothing is pushed.
  Evaluator<std::string> none(std::map<std::string, std::string>{{"pm-9", ""}});
  EXPECT_FALSE(globalReload(none));
  EXPECT_THAT(agent.requests(), SizeIs(2));

  // The main file does not hold the Alertmanager's address: one the server
  // would refuse does not hold it up.
  common::Manager->PublicVip = "10.0.0.1/24";
  Evaluator<std::string> again(std::map<std::string, std::string>{{"pm-1", ""}});
  EXPECT_FALSE(globalReload(again));
  EXPECT_THAT(agent.requests(), SizeIs(3));
}

TEST_F(ReloadTest, AlertingReloadPushesToEveryServerOfEveryPair) {
  FakeAgent agent;
  useAgent(agent);
  // A server that cannot be served does not keep the others from the file.
  byPair_["r2/a2"] = {monitor("pm-2"), monitor("no-port"), monitor("pm-3")};
  byPair_["r3/a3"] = {monitor("pm-4")};
  Evaluator<Strings> ev(
      std::map<std::string, Strings>{{"k1", {"r1", "a1"}}, {"k2", {"r2", "a2"}}, {"k3", {"r3", "a3"}}});
  EXPECT_THAT(alertingReload(ev).Text(), HasSubstr("monitoring server [no-port] has no prometheus_port"));
  auto reqs = agent.requests();
  ASSERT_THAT(reqs, SizeIs(3));
  const char* served[] = {"pm-2", "pm-3", "pm-4"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i], pushOf(served[i], {"/sd/__alerting/alerting.yml"}, {GetAlerting().value}, 9090));
  }
  EXPECT_THAT(reqs[0]["confContent"][0].get<std::string>(), HasSubstr("10.0.0.1:9093"));
  EXPECT_EQ(ev.Next().first, "");  // every key was taken

  Evaluator<Strings> none(std::map<std::string, Strings>{{"k1", {"r1", "a1"}}});
  EXPECT_FALSE(alertingReload(none));
  EXPECT_THAT(agent.requests(), SizeIs(3));

  // A VIP typed with its prefix length: the server would refuse the file,
  // so none is pushed and the server keeps the one it has.
  common::Manager->PublicVip = "10.0.0.1/24";
  Evaluator<Strings> bad(std::map<std::string, Strings>{{"k3", {"r3", "a3"}}});
  EXPECT_FALSE(alertingReload(bad));
  EXPECT_THAT(agent.requests(), SizeIs(3));
  EXPECT_THAT(log_->with("error alertmanager address \"10.0.0.1/24:9093\" of PublicVip \"10.0.0.1/24\" and "
                         "AlertmanagerPort 9093 is not host:port"),
              SizeIs(1));
}

TEST_F(ReloadTest, RuleReloadPushesTheFileToEveryServerOfThePair) {
  FakeAgent agent;
  useAgent(agent);
  byPair_["r1/a1"] = {monitor("pm-1"), monitor("pm-2")};
  byPair_["r2/a2"] = {monitor("pm-3")};
  rules_ = {rule("x", 30, "r1", "a1")};
  ASSERT_FALSE(RuleReloadForRegionAz("r1", "a1"));
  std::string file = GetRuleFileByRegionAz("r1", "a1").value.String().value;
  ASSERT_FALSE(file.empty());
  auto reqs = agent.requests();
  ASSERT_THAT(reqs, SizeIs(2));
  EXPECT_EQ(reqs[0], pushOf("pm-1", {"/rules/rules.yml"}, {file}, 9090));
  EXPECT_EQ(reqs[1], pushOf("pm-2", {"/rules/rules.yml"}, {file}, 9090));

  // No active rule: the empty file still goes out. The empty zone is no
  // push at all; the manager nodes are asked to reload after the pairs.
  rules_.clear();
  Evaluator<Strings> ev(std::map<std::string, Strings>{{"k1", {"r2", "a2"}}, {"k2", {"r1", ""}}});
  ASSERT_FALSE(ruleReload(ev));
  reqs = agent.requests();
  ASSERT_THAT(reqs, SizeIs(3));
  EXPECT_EQ(reqs[2], pushOf("pm-3", {"/rules/rules.yml"}, {""}, 9090));
  EXPECT_THAT(posts_, SizeIs(4));
}

TEST_F(ReloadTest, ScrapeReloadSendsOneFilePerDiscoveryKey) {
  // Jobs AGENT, NODE_EXPORTER, PD and QAGENT: each key gets its file, one
  // without rows a group of no targets.
  prometheus::testing::SdMapScope sd({{::agent::AGENT, {"file", ""}}, {::agent::PD, {"file", "/metrics"}}});
  const std::string none = "- targets:\n    []\n";
  FakeAgent agent;
  useAgent(agent);
  instances_ = {monitor("pm-1"), monitor("pm-2")};
  targets_ = {target("s1", "NODE_EXPORTER", ::agent::AGENT, "", "10.0.0.5", 9100),
              target("s1", "PD", ::agent::PD, "c1", "10.0.0.5", 2379)};
  Evaluator<std::string> ev(std::map<std::string, std::string>{{"pm-1", ""}, {"pm-2", ""}});
  ASSERT_FALSE(scrapeReload(ev));
  auto groups = BindScrapeByInstanceAndTargets(monitor("pm-1"), targets_);
  std::string nodeFile = prometheus::NewDiscoveryFile(groups["NODE_EXPORTER"]).value;
  std::string pdFile = prometheus::NewDiscoveryFile(groups["PD"]).value;
  EXPECT_THAT(nodeFile, HasSubstr("10.0.0.5:9100/metrics"));
  const std::vector<std::string> paths = {"/sd/AGENT/AGENT.yml", "/sd/NODE_EXPORTER/NODE_EXPORTER.yml", "/sd/PD/PD.yml",
                                          "/sd/QAGENT/QAGENT.yml"};
  auto reqs = agent.requests();
  ASSERT_THAT(reqs, SizeIs(2));
  EXPECT_EQ(reqs[0], pushOf("pm-1", paths, {none, nodeFile, pdFile, none}, 9090));
  EXPECT_EQ(reqs[1], pushOf("pm-2", paths, {none, nodeFile, pdFile, none}, 9090));
  EXPECT_THAT(log_->with("info scrapy reload ok"), SizeIs(1));
  EXPECT_THAT(sleeps_, IsEmpty());

  // PD's rows are all deleted: the next reload clears PD's file.
  targets_.pop_back();
  Evaluator<std::string> again(std::map<std::string, std::string>{{"pm-1", ""}});
  ASSERT_FALSE(scrapeReload(again));
  reqs = agent.requests();
  ASSERT_THAT(reqs, SizeIs(3));
  EXPECT_EQ(reqs[2], pushOf("pm-1", paths, {none, nodeFile, none, none}, 9090));
}

// The modules whose rows Validate takes are exactly those that a file job
// of the main file reads, with the process's own discovery table: a taken
// row's key is a job's, and every module with a job is taken.
TEST_F(ReloadTest, RowsAreTakenExactlyForTheModulesThatAJobReads) {
  prometheus::testing::SdMapScope sd({});
  ASSERT_FALSE(common::Init());
  std::set<std::string> jobs;
  for (const auto& job : prometheus::GetSdConfigs()) {
    if (auto file = std::dynamic_pointer_cast<const prometheus::ScrapeSdFile>(job)) jobs.insert(file->JobName);
  }
  ASSERT_FALSE(jobs.empty());
  for (int m = -1; m <= 22; ++m) {
    const auto module = static_cast<::agent::Module>(m);
    for (std::string job : {agentpb::String(module), std::string("QAGENT"), std::string("NODE_EXPORTER")}) {
      SCOPED_TRACE(job + " of module " + std::to_string(m));
      model::AlertScrapeTargets row = target("s1", job, module, "c1", "10.0.0.5", 9100);
      auto got = BindScrapeByInstanceAndTargets(monitor("pm-1"), {row});
      EXPECT_EQ(got.empty(), static_cast<bool>(row.Validate()));
      EXPECT_EQ(got.empty(), !common::SdMap.contains(module));
      for (const auto& [key, _] : got) EXPECT_TRUE(jobs.contains(key)) << key;
    }
  }
}

TEST_F(ReloadTest, AgentAnsweringWithACodeIsAFailedPush) {
  FakeAgent agent(R"({"InternalReloadConf": {"code": 7, "msg": "bad file"}})");
  useAgent(agent);
  instances_ = {monitor("pm-1")};
  byPair_["r1/a1"] = {monitor("pm-1"), monitor("pm-2")};

  // The rule push is a transaction body: retried by the runner, and the
  // first server that finally fails ends the pair.
  EXPECT_TRUE(RuleReloadForRegionAz("r1", "a1"));
  EXPECT_EQ(txAttempts_, 4);
  EXPECT_THAT(agent.requests(), SizeIs(4));

  Evaluator<std::string> g(std::map<std::string, std::string>{{"pm-1", ""}});
  EXPECT_TRUE(globalReload(g));
  Evaluator<Strings> a(std::map<std::string, Strings>{{"k", {"r1", "a1"}}});
  EXPECT_TRUE(alertingReload(a));

  // The scrape reload tries sixty times, waiting a minute after each, then
  // gives up with an error line and no error.
  Evaluator<std::string> s(std::map<std::string, std::string>{{"pm-1", ""}});
  EXPECT_FALSE(scrapeReload(s));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>(60, std::chrono::seconds(60)));
  EXPECT_THAT(log_->with("error scrapy reload get err "), SizeIs(60));
  EXPECT_THAT(log_->with("error scrapy reload gave up after 60 attempts"), SizeIs(1));
  EXPECT_THAT(log_->with("info scrapy reload ok"), IsEmpty());
}

// A push that cannot be made is said once, naming what is missing; there
// was no call, so no "grpc conn[...]" line.
TEST_F(ReloadTest, ServerWithoutItsPortIsAnErrorAndGetsNothing) {
  FakeAgent agent;
  useAgent(agent);
  instances_ = {monitor("no-port")};
  byPair_["r1/a1"] = {monitor("no-port"), monitor("pm-2")};
  byPair_["r2/a2"] = {monitor("no-ip", "")};
  byPair_["r2/a2"][0].ManagerIp.clear();
  Evaluator<std::string> g(std::map<std::string, std::string>{{"no-port", ""}});
  EXPECT_TRUE(globalReload(g));
  EXPECT_THAT(log_->with("error monitoring server [no-port] has no prometheus_port"), SizeIs(1));
  EXPECT_TRUE(RuleReloadForRegionAz("r1", "a1"));  // the runner's four tries
  EXPECT_THAT(log_->with("error monitoring server [no-port] has no prometheus_port"), SizeIs(5));
  Evaluator<Strings> a(std::map<std::string, Strings>{{"k", {"r2", "a2"}}});
  EXPECT_TRUE(alertingReload(a));
  EXPECT_THAT(log_->with("error monitoring server [no-ip] has no management address"), SizeIs(1));
  EXPECT_TRUE(retryScrapeReload({"no-port"}));
  EXPECT_THAT(log_->with("error monitoring server [no-port] has no prometheus_port"), SizeIs(9));
  EXPECT_THAT(agent.requests(), IsEmpty());
  EXPECT_THAT(log_->with("error grpc conn["), IsEmpty());
}

// A loopback HTTP listener that answers every request with a fixed status
// and records the request heads.
class HttpListener {
 public:
  explicit HttpListener(int status) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpListener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(req.substr(0, req.find("\r\n\r\n")));
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }
  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST_F(ReloadTest, ManagerNodesAreAskedToReloadTheirRulesAndServer) {
  Hooks().HttpPost = DefaultDeps().HttpPost;
  HttpListener web(200);
  HttpListener querier(500);
  common::Manager->Targets = {"127.0.0.1"};
  common::Manager->WebPort = web.port();
  common::Manager->PrometheusPort = querier.port();
  EXPECT_FALSE(RuleReloadForInternal());
  ASSERT_THAT(web.heads(), SizeIs(1));
  ASSERT_THAT(querier.heads(), SizeIs(1));
  for (const std::string& head :
       {web.heads()[0] + "|/public/alert/v3/rule-reload", querier.heads()[0] + "|/-/reload"}) {
    std::string path = head.substr(head.find('|') + 1);
    EXPECT_THAT(head, HasSubstr("POST " + path + " HTTP/1.1\r\n"));
    EXPECT_THAT(head, HasSubstr("Content-Type: application/json"));
    EXPECT_THAT(head, HasSubstr("Content-Length: 0"));
  }
  EXPECT_THAT(
      log_->with("info start req http://127.0.0.1:" + std::to_string(web.port()) + "/public/alert/v3/rule-reload"),
      SizeIs(1));
  // An answer outside 2xx is said as such, not as a failed request.
  EXPECT_THAT(log_->with("error post prometheus hot-reload http://127.0.0.1:" + std::to_string(querier.port()) +
                         "/-/reload answered with status 500"),
              SizeIs(1));
  EXPECT_THAT(log_->with("error post prometheus file-reload "), IsEmpty());
  HttpListener refusing(404);
  common::Manager->WebPort = refusing.port();
  EXPECT_FALSE(RuleReloadForInternal());
  EXPECT_THAT(log_->with("error post prometheus file-reload http://127.0.0.1:" + std::to_string(refusing.port()) +
                         "/public/alert/v3/rule-reload answered with status 404"),
              SizeIs(1));
  EXPECT_THAT(querier.heads(), SizeIs(2));  // the hot reload still follows

  // A manager node that cannot be reached: its failure is logged, the next
  // node is still served, and no hot reload goes to the unreachable one.
  common::Manager->Targets = {"127.0.0.1", "127.0.0.1"};
  common::Manager->WebPort = gt::closedPort();
  EXPECT_FALSE(RuleReloadForInternal());
  EXPECT_THAT(log_->with("error post prometheus file-reload "), SizeIs(3));
  EXPECT_THAT(querier.heads(), SizeIs(2));
}

TEST_F(ReloadTest, StoppingTheManipulatorsEndsAScrapeReloadsWait) {
  Hooks().Sleep = DefaultDeps().Sleep;  // the real minute, cut short by Stop
  instances_ = {monitor("no-port")};
  auto pm = NewPrometheusManipulator(Config2{std::chrono::hours(1)});
  pm->Scrape.LoadForce("no-port", "no-port");
  while (log_->with("error scrapy reload get err ").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pm->Stop();  // joins: returns only once the reload has ended
  EXPECT_THAT(log_->with("error scrapy reload stopped after 1 attempts"), SizeIs(1));
}

TEST_F(ReloadTest, DestroyingTheManipulatorsEndsAScrapeReloadsWait) {
  // A wait that only a stop ends: without the stop the destruction would
  // wait a day per remaining attempt.
  Hooks().Sleep = [](std::chrono::seconds, StopSignal& stop) { stop.Wait(std::chrono::hours(24)); };
  instances_ = {monitor("no-port")};
  auto pm = NewPrometheusManipulator(Config2{std::chrono::hours(1)});
  pm->Scrape.LoadForce("no-port", "no-port");
  while (log_->with("error scrapy reload get err ").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pm.reset();
  EXPECT_THAT(log_->with("error scrapy reload stopped after 1 attempts"), SizeIs(1));
}

// Whether the thread sleeps in the kernel (state S), as a thread blocked
// in a join or on a mutex does.
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Two Stop calls at once: the first joins the timer's thread, the second
// waits for it instead of joining the same thread again (which fails).
TEST(Manipulator, ConcurrentStopsJoinTheTimerOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  SyncManipulator<std::string> m(Config2{std::chrono::hours(1)}, [&](Evaluator<std::string>&) -> Error {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  });
  m.LoadForce("k", "v");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  struct Stopper {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::string failure;
    std::thread thread;
  };
  Stopper stoppers[2];
  for (Stopper& s : stoppers) {
    s.thread = std::thread([&m, &s] {
      s.tid = gettid();
      try {
        m.Stop();
      } catch (const std::exception& e) {
        s.failure = e.what();
      }
      s.done = true;
    });
    // One at a time: the first is in its join before the second starts.
    while (s.tid == 0 || (!s.done && !sleeping(s.tid))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (Stopper& s : stoppers) {
    s.thread.join();
    EXPECT_EQ(s.failure, "");
  }
}

// A reload stops its own manipulator while another thread is inside Stop,
// holding the join lock and waiting for the reload's thread: both return.
TEST(Manipulator, ReloadStopsItsOwnManipulatorWhileAnotherThreadJoinsIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, joining = false, release = false, selfStopReturned = false;
  SyncManipulator<std::string> m(Config2{std::chrono::hours(1)}, nullptr);
  m.f = [&](Evaluator<std::string>&) -> Error {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    m.Stop();  // on the timer's own thread
    std::lock_guard lock(mu);
    selfStopReturned = true;
    return {};
  };
  m.BeforeJoin = [&] {
    std::lock_guard lock(mu);
    joining = true;
    cv.notify_all();
  };
  m.LoadForce("k", "v");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::thread outside([&] { m.Stop(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return joining; });
    release = true;
  }
  cv.notify_all();
  outside.join();  // returns only after the timer's thread has ended
  std::lock_guard lock(mu);
  EXPECT_TRUE(selfStopReturned);
}

// A reload destroys its own manipulator (as exit() does when a reload ends
// the process): no join of the thread by itself, and once the reload
// returns the thread ends without touching the destroyed object.
TEST(Manipulator, ReloadMayDestroyItsOwnManipulator) {
  std::mutex mu;
  std::condition_variable cv;
  pid_t timerTid = 0;
  auto m = std::make_unique<SyncManipulator<std::string>>(Config2{std::chrono::hours(1)}, nullptr);
  m->f = [&](Evaluator<std::string>&) -> Error {
    m.reset();  // the reload runs on: its captures are its own
    std::lock_guard lock(mu);
    timerTid = gettid();
    cv.notify_all();
    return {};
  };
  m->LoadForce("k", "v");
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return timerTid != 0; });
  EXPECT_EQ(m, nullptr);
  // The thread's own end, read from the kernel's list of this process's
  // threads: everything it did after the reload has happened by then.
  const std::string task = "/proc/self/task/" + std::to_string(timerTid);
  while (std::filesystem::exists(task)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The reloaders' dependency table outlives the process's manipulators:
// at exit a scrape reload waiting between its attempts is woken by the
// manipulators' destructor and goes on calling into the table. The child
// notes the table's destruction and ends with status 7 if it came first.
std::atomic<bool> hooksDestroyed{false};
std::atomic<bool> reloadWaiting{false};

void scrapeReloadWaitsWhileTheProcessExits() {
  struct Canary {
    ~Canary() { hooksDestroyed = true; }
  };
  Deps& d = Hooks();
  d.InstancesByIds = [](const std::vector<std::string>&) { return std::vector<model::Instance>{monitor("pm-1")}; };
  d.ScrapeTargets = [] { return std::vector<model::AlertScrapeTargets>{}; };
  d.RunTx = [](const std::function<Error()>&) { return NewError("agent down"); };
  d.Sleep = [canary = std::make_shared<Canary>()](std::chrono::seconds, StopSignal& stop) {
    reloadWaiting = true;
    stop.Wait(std::chrono::hours(24));  // until exit destroys Pm
    if (hooksDestroyed) std::_Exit(7);
  };
  Pm->Scrape.LoadForce("pm-1", "pm-1");
  while (!reloadWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

TEST(Reloaders, DependencyTableOutlivesTheManipulatorsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scrapeReloadWaitsWhileTheProcessExits(), ::testing::ExitedWithCode(0), "");
}

TEST(Manipulator, EvaluatorWalksItsSnapshotOnceAndStops) {
  Evaluator<std::string> ev(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(ev.Next(), std::make_pair(std::string("a"), std::string("1")));
  EXPECT_EQ(ev.Next(), std::make_pair(std::string("b"), std::string("2")));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ev.Next(), std::make_pair(std::string(), std::string()));
  Evaluator<std::string> stopped(std::map<std::string, std::string>{{"a", "1"}});
  stopped.Stop();
  EXPECT_EQ(stopped.Next().first, "");
}

TEST(Manipulator, CollectedRequestsReachTheReloadOnceAndTheTimerStops) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> runs;
  SyncManipulator<Strings> m(Config2{std::chrono::hours(1)}, [&](Evaluator<Strings>& ev) -> Error {
    std::vector<std::string> keys;
    for (auto kv = ev.Next(); !kv.first.empty(); kv = ev.Next()) keys.push_back(kv.first + "=" + kv.second[0]);
    std::lock_guard lock(mu);
    runs.push_back(keys);
    cv.notify_all();
    throw std::runtime_error("reload broke");  // a failing reload must not end the process
  });
  m.Load("x", {"1"});
  m.Load("y", {"2"});
  m.UnLoad("y");
  m.Load("z", {"3"});
  m.LoadForce("x", {"4"});  // replaces x and fires without waiting for the interval
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !runs.empty(); }));
  }
  m.Stop();
  EXPECT_THAT(runs, ElementsAre(ElementsAre("x=4", "z=3")));
  EXPECT_EQ(m.Size(), 0u);
  m.Load("late", {"5"});  // ignored after Stop
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(m.trigger().Text(), "");
}

}  // namespace
}  // namespace tunvex::reload
