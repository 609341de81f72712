// The rule and scrape reloads with their production reads and transaction
// runner: seeded rows in a private database, pushes to the fake node agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/common.h"
#include "pkg/common/oem/oem.h"
#include "pkg/db/db.h"
#include "pkg/db/migrate.h"
#include "pkg/logging/logging.h"
#include "pkg/service/alert/reload/reload.h"
#include "pkg/utils/grpc_util/grpc_util_test_support.h"
#include "tests/support/table_test_support.h"

extern char** environ;

namespace tunvex::reload {
namespace {

using nlohmann::json;
namespace gt = grpc_util::testing;
namespace ts = testsupport;

class FakeAgent {
 public:
  FakeAgent() {
    std::vector<std::string> args = {FAKE_AGENT_BIN, "--listen",    "127.0.0.1:0",        "--record",
                                     record(),       "--port-file", dir_.path() + "/port"};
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

TEST(ReloadPg, RuleAndScrapeFilesFromSeededRows) {
  Result<db::Orm> opened = ts::FreshDatabase("tunvex_reload_pg_test");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  db::DB.DB = opened.value;
  const db::TableInfo* tables[] = {&model::AlertRule::Descriptor(), &model::AlertScrapeTargets::Descriptor(),
                                   &model::Instance::Descriptor(), &model::InstancePort::Descriptor()};
  ASSERT_FALSE(db::CreateTables(db::DB.DB, tables));
  gt::TempDir dir;
  gt::loadConfig(dir, "i18n: en_US\n");
  FakeAgent agent;
  const int64_t savedPort = oem::AgentPort;
  oem::AgentPort = agent.port();
  common::Manager = std::make_shared<common::ManagerConfig>();

  model::Instance pm;
  pm.ID = "i1";
  pm.InstanceId = "pm-1";
  pm.Module = ::agent::PROMETHEUS;
  pm.Region = "east";
  pm.Az = "z1";
  pm.ManagerIp = {"127.0.0.1"};
  ASSERT_FALSE(db::DB.DB.Insert(pm));
  model::InstancePort port;
  port.ID = "p1";
  port.InstanceId = "pm-1";
  port.Module = ::agent::PROMETHEUS;
  port.PortName = "prometheus_port";
  port.Port = 9091;
  ASSERT_FALSE(db::DB.DB.Insert(port));
  struct RuleRow {
    const char* id;
    int64_t evaluation;
    bool active;
  };
  for (RuleRow r : {RuleRow{"r1", 30, true}, RuleRow{"r2", 60, true}, RuleRow{"r3", 30, false}}) {
    model::AlertRule rule;
    rule.ID = r.id;
    rule.Region = "east";
    rule.Az = "z1";
    rule.RuleAlias = std::string("alias-") + r.id;
    rule.Expr = "up == 0";
    rule.Evaluation = r.evaluation;
    rule.Active = r.active;
    rule.Severity = "critical";
    rule.RuleType = "node";
    ASSERT_FALSE(db::DB.DB.Insert(rule));
  }
  model::AlertScrapeTargets t;
  t.ID = "t1";
  t.ServerId = "s1";
  t.Job = "NODE_EXPORTER";
  t.Module = ::agent::AGENT;
  t.ScrapeHost = "10.0.0.5";
  t.ScrapePort = 9100;
  t.MetricsPath = "/metrics";
  ASSERT_FALSE(db::DB.DB.Insert(t));

  EXPECT_FALSE(RuleReloadForRegionAz("east", "z1"));
  EXPECT_FALSE(retryScrapeReload({"pm-1", "pm-unknown"}));

  auto reqs = agent.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json args = {"-X", "POST", "http://127.0.0.1:9091/-/reload"};
  EXPECT_EQ(reqs[0]["instanceId"], "pm-1");
  EXPECT_EQ(reqs[0]["confPath"], json::array({"/rules/rules.yml"}));
  EXPECT_EQ(reqs[0]["args"], args);
  const std::string rules = reqs[0]["confContent"][0];
  EXPECT_NE(rules.find("east-30-0"), std::string::npos);
  EXPECT_NE(rules.find("east-60-0"), std::string::npos);
  EXPECT_NE(rules.find("alias-r1"), std::string::npos);
  EXPECT_EQ(rules.find("alias-r3"), std::string::npos);
  EXPECT_EQ(reqs[1]["confPath"], json::array({"/sd/NODE_EXPORTER/NODE_EXPORTER.yml"}));
  EXPECT_NE(reqs[1]["confContent"][0].get<std::string>().find("10.0.0.5:9100/metrics"), std::string::npos);
  EXPECT_EQ(reqs[1]["args"], args);

  // A failed read of the rules returns the read's own error, not a coded
  // query error with a line of its own (the rule reload reports it).
  auto log = std::make_shared<gt::CaptureLogger>();
  ASSERT_FALSE(logging::ReplaceLogger(log));
  ASSERT_FALSE(db::DB.DB.Exec(R"(DROP TABLE "alert_rules")").err);
  auto failed = GetRuleFileByRegionAz("east", "z1");
  logging::ReplaceLogger(logging::Default());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.err.Text().find("alert_rules"), std::string::npos) << failed.err.Text();
  for (const std::string& line : log->lines())
    EXPECT_EQ(line.find("get active alert rules"), std::string::npos) << line;

  common::Manager.reset();
  oem::AgentPort = savedPort;
}

}  // namespace
}  // namespace tunvex::reload
