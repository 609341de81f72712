// The rule and scrape reloads with their production reads and transaction
// runner: seeded rows in a private database, pushes to the fake node agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/common/common.h"
#include "pkg/common/oem/oem.h"
#include "pkg/db/db.h"
#include "pkg/db/migrate.h"
#include "pkg/logging/logging.h"
#include "pkg/service/alert/prometheus/test_support.h"
#include "pkg/service/alert/reload/reload.h"
#include "pkg/utils/grpc_util/grpc_util_test_support.h"
#include "tests/support/table_test_support.h"

// POSIX leaves the declaration of this variable to the program; posix_spawn gets it below so that
// the child inherits the test's environment.
extern char** environ;

namespace tunvex::reload {
namespace {

using nlohmann::json;
namespace gt = grpc_util::testing;
namespace ts = testsupport;

// Runs the agent binary as a child process for the life of the object. Everything passes through
// files in dir_: the child writes its port to one and a JSON line per call to the other.
class FakeAgent {
 public:
  FakeAgent() {
    std::vector<std::string> args = {FAKE_AGENT_BIN, "--listen",    "127.0.0.1:0",        "--record",
                                     record(),       "--port-file", dir_.path() + "/port"};
    // The pointers refer to the strings held in args, so args must not grow or go away between
    // here and the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid undefined, so a failure is stored
    // as -1, which keeps both the wait loop and the destructor away from it.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Asking for port 0 lets the system pick a free port, so the number is known only once the
    // port file can be read. A missing or empty file fails the extraction and is tried again, up
    // to 2000 times 10 ms, about 20 seconds.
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
      // Reaps the child, and makes sure it has ended before dir_, which holds its files, is
      // destroyed after this body.
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // Rereads the whole record on every call, so the result is cumulative: a later call returns the
  // earlier requests again, at the same indexes, followed by the new ones.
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
  // The reload functions take no database argument; they work on this global handle, so it has to
  // be set before any of them runs.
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
  // The push goes to this address at oem::AgentPort, which was pointed at the fake agent above.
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
  // r1 and r2 differ in evaluation and so give two groups, east-30-0 and east-60-0. r3 shares its
  // 30 with r1, so its absence from the file can only come from being inactive.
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
  // The id without a row is passed over without an error and without a push, which is why two
  // requests are expected in all: one for the rules and one for the scrape files.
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
  // The comparison covers the whole array: a single discovery file goes out, for the one key that
  // has a row. The next test fills the discovery table first and there gets files for keys without
  // rows too.
  EXPECT_EQ(reqs[1]["confPath"], json::array({"/sd/NODE_EXPORTER/NODE_EXPORTER.yml"}));
  EXPECT_NE(reqs[1]["confContent"][0].get<std::string>().find("10.0.0.5:9100/metrics"), std::string::npos);
  EXPECT_EQ(reqs[1]["args"], args);

  // A failed read of the rules returns the read's own error, not a coded
  // query error with a line of its own (the rule reload reports it).
  auto log = std::make_shared<gt::CaptureLogger>();
  ASSERT_FALSE(logging::ReplaceLogger(log));
  ASSERT_FALSE(db::DB.DB.Exec(R"(DROP TABLE "alert_rules")").err);
  auto failed = GetRuleFileByRegionAz("east", "z1");
  // The default logger is put back before the assertions, since a failing ASSERT leaves the
  // function at once and would skip it.
  logging::ReplaceLogger(logging::Default());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.err.Text().find("alert_rules"), std::string::npos) << failed.err.Text();
  for (const std::string& line : log->lines())
    EXPECT_EQ(line.find("get active alert rules"), std::string::npos) << line;

  common::Manager.reset();
  oem::AgentPort = savedPort;
}

// Every monitoring server made here has the loopback address, so all pushes reach the same fake
// agent and are told apart by their instanceId alone.
model::Instance monitorRow(const std::string& id, const std::string& az) {
  model::Instance pm;
  pm.ID = "i-" + id;
  pm.InstanceId = id;
  pm.Module = ::agent::PROMETHEUS;
  pm.Region = "east";
  pm.Az = az;
  pm.ManagerIp = {"127.0.0.1"};
  return pm;
}

model::AlertScrapeTargets scrapeRow(std::string id, std::string job, ::agent::Module module, std::string host,
                                    int32_t port, std::string path) {
  model::AlertScrapeTargets t;
  t.ID = std::move(id);
  t.ServerId = "s1";
  t.Job = std::move(job);
  t.Module = module;
  t.ClusterId = "c1";
  t.ScrapeHost = std::move(host);
  t.ScrapePort = port;
  t.MetricsPath = std::move(path);
  return t;
}

// The files of each server as the agent would store them, the last push
// of a path winning.
std::map<std::string, std::map<std::string, std::string>> filesByServer(const std::vector<json>& reqs) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const json& r : reqs) {
    // confPath and confContent are parallel arrays, the content at i belonging to the path at i.
    // Requests are walked in arrival order, so assigning through the map lets a later push replace
    // an earlier one.
    for (size_t i = 0; i < r["confPath"].size(); ++i) out[r["instanceId"]][r["confPath"][i]] = r["confContent"][i];
  }
  return out;
}

// One group without targets, as the YAML writer lays it out.
constexpr char kNoTarget[] = "- targets:\n    []\n";

// Used to decide whether the server part of the test can run; the script below spells out the same
// path itself, so the two must change together.
constexpr char kServer[] = "/usr/bin/prometheus";

// Runs the monitoring server on files laid out under root, mounted over its
// configuration folder, in namespaces of its own with only loopback. Once
// its API shows want active targets and an Alertmanager (or after a bound
// that only catches a hang), it is stopped; returns the scrape URLs of its
// active targets and the URLs of its Alertmanagers.
struct ServerView {
  std::set<std::string> scrapeUrls, alertmanagers;
  // The unparsed output, kept so that a failed comparison can print what the script really said.
  std::string raw;
};
class ServerRun {
 public:
  // Starts the script and returns without waiting, so several servers can run side by side. The
  // script receives root as $1, the data folder inside it as $2 and the wanted number of targets
  // as $3.
  ServerRun(const std::filesystem::path& root, const std::filesystem::path& script, size_t want) {
    // Paths from mkdtemp: no character the shell would read.
    std::string cmd = "unshare -m -n sh '" + script.string() + "' '" + root.string() + "' '" +
                      (root / "data").string() + "' " + std::to_string(want) + "";
    pipe_ = popen(cmd.c_str(), "r");
  }
  // Blocks until the script closes its output. The pipe is closed and cleared here, so the
  // destructor does not close it twice and a second call returns an empty view.
  ServerView Result() {
    ServerView v;
    if (pipe_ == nullptr) return v;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe_)) > 0) v.raw.append(buf.data(), n);
    pclose(pipe_);
    pipe_ = nullptr;
    std::istringstream lines(v.raw);
    std::string targets, alertmanagers;
    std::getline(lines, targets);
    std::getline(lines, alertmanagers);
    // With exceptions turned off, an empty or broken line parses to a discarded value that is not
    // an object. The sets then stay empty and the caller's comparison fails with the raw text,
    // instead of the test throwing.
    json t = json::parse(targets, nullptr, false), a = json::parse(alertmanagers, nullptr, false);
    if (t.is_object()) {
      for (const json& x : t["data"]["activeTargets"]) v.scrapeUrls.insert(x["scrapeUrl"].get<std::string>());
    }
    if (a.is_object()) {
      for (const json& x : a["data"]["activeAlertmanagers"]) v.alertmanagers.insert(x["url"].get<std::string>());
    }
    return v;
  }
  // Reached with an open pipe when a test returns before calling Result; pclose then waits for the
  // script to finish.
  ~ServerRun() {
    if (pipe_ != nullptr) pclose(pipe_);
  }

 private:
  FILE* pipe_ = nullptr;
};

// Both servers can listen on port 9090 because each run has its own network namespace, whose
// loopback starts down and must be brought up. The server's own output goes to a log file, so
// stdout carries just the two JSON lines that Result reads. The loop makes up to 1200 rounds with
// 0.1 second pauses, about two minutes plus the time of the requests. Matches are counted with
// grep -o and wc because the answer may be one long line. Waiting after the kill lets the log be
// complete before the script ends.
constexpr char kServerScript[] = R"sh(set -u
root=$1 data=$2 want=$3
mount --bind "$root" /etc/prometheus || exit 90
ip link set lo up || exit 91
mkdir -p "$data"
/usr/bin/prometheus --config.file=/etc/prometheus/prometheus.yml --storage.tsdb.path="$data" \
  --web.listen-address=127.0.0.1:9090 >"$data/log" 2>&1 &
pid=$!
t= a= i=0
while [ $i -lt 1200 ]; do
  t=$(curl -sf 'http://127.0.0.1:9090/api/v1/targets?state=active')
  a=$(curl -sf http://127.0.0.1:9090/api/v1/alertmanagers)
  if [ "$(printf %s "$t" | grep -o '"scrapeUrl"' | wc -l)" -ge "$want" ] && printf %s "$a" | grep -q '"url"'; then
    break
  fi
  sleep 0.1
  i=$((i+1))
done
kill $pid
wait $pid
printf '%s\n%s\n' "$t" "$a"
)sh";

// A region whose two monitoring servers stand in two zones, fed to the
// four reloaders as PutArgs feeds them: both servers get every file, a
// stored row that no job reads is left out with its warning, and a key
// whose rows are all deleted is cleared by the next scrape reload. Where
// the monitoring server is installed, it runs each server's files and
// scrapes the targets where the rows mean them.
TEST(ReloadPg, RegionOfTwoServersInTwoZones) {
  Result<db::Orm> opened = ts::FreshDatabase("tunvex_reload_region_pg_test");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  db::DB.DB = opened.value;
  const db::TableInfo* tables[] = {&model::AlertRule::Descriptor(), &model::AlertScrapeTargets::Descriptor(),
                                   &model::Instance::Descriptor(), &model::InstancePort::Descriptor()};
  ASSERT_FALSE(db::CreateTables(db::DB.DB, tables));
  gt::TempDir dir;
  gt::loadConfig(dir, "i18n: en_US\n");
  // Opened before Init, because the scope sets the table to the empty map given here and would
  // otherwise discard what Init puts in.
  prometheus::testing::SdMapScope sdMap({});
  ASSERT_FALSE(common::Init());  // the process's discovery table
  auto log = std::make_shared<gt::CaptureLogger>();
  ASSERT_FALSE(logging::ReplaceLogger(log));
  FakeAgent agent;
  const int64_t savedPort = oem::AgentPort;
  oem::AgentPort = agent.port();
  auto manager = std::make_shared<common::ManagerConfig>();
  manager->PublicVip = "127.0.0.1";
  manager->AlertmanagerPort = 9093;
  manager->MetricsPort = 8081;
  manager->Targets = {"::1"};
  common::Manager = manager;
  std::vector<std::string> posts;
  Hooks().HttpPost = [&](const std::string& url) -> Result<long> {
    posts.push_back(url);
    return 200L;
  };

  for (const auto& [id, az] : {std::pair{"pm-1", "z1"}, std::pair{"pm-2", "z2"}}) {
    model::Instance inst = monitorRow(id, az);
    ASSERT_FALSE(db::DB.DB.Insert(inst));
    model::InstancePort port;
    port.ID = std::string("p-") + id;
    port.InstanceId = id;
    port.Module = ::agent::PROMETHEUS;
    port.PortName = "prometheus_port";
    port.Port = 9090;
    ASSERT_FALSE(db::DB.DB.Insert(port));
    model::AlertRule rule;
    // Rules are read by region and zone, so each zone needs a row of its own for its server to get
    // a rule.
    rule.ID = std::string("r-") + az;
    rule.Region = "east";
    rule.Az = az;
    rule.RuleAlias = "NodeDown";
    rule.Expr = "up == 0";
    rule.Evaluation = 30;
    rule.Active = true;
    rule.Severity = "critical";
    rule.RuleType = "node";
    ASSERT_FALSE(db::DB.DB.Insert(rule));
  }
  // The MDS row was stored before rows were validated.
  for (model::AlertScrapeTargets t : {scrapeRow("t-1", "NODE_EXPORTER", ::agent::AGENT, "::1", 9100, "/metrics"),
                                      scrapeRow("t-2", "PD", ::agent::PD, "127.0.0.1", 2379, ""),
                                      scrapeRow("t-3", "TIKV", ::agent::TIKV, "127.0.0.1", 20180, "/a/b"),
                                      scrapeRow("t-4", "MDS", ::agent::MDS, "127.0.0.1", 9100, "/metrics")}) {
    ASSERT_FALSE(db::DB.DB.Insert(t));
  }

  {
    // The interval of an hour keeps the timer from firing during the test; the trigger calls run
    // the reloads instead. Both zones are put in before the first of them, so each reload serves
    // both servers in one run.
    PrometheusManipulator pm(Config2{std::chrono::hours(1)});
    pm.PutArgs("east", "z1");
    pm.PutArgs("east", "z2");
    EXPECT_FALSE(pm.Global.trigger());
    EXPECT_FALSE(pm.Alerting.trigger());
    EXPECT_FALSE(pm.Rule.trigger());
    EXPECT_FALSE(pm.Scrape.trigger());
    pm.Stop();
  }
  auto files = filesByServer(agent.requests());
  ASSERT_EQ(files.size(), 2u);
  for (const std::string id : {"pm-1", "pm-2"}) {
    SCOPED_TRACE(id);
    const auto& f = files[id];
    for (const char* path :
         {"prometheus.yml", "/sd/__alerting/alerting.yml", "/rules/rules.yml", "/sd/NODE_EXPORTER/NODE_EXPORTER.yml",
          "/sd/PD/PD.yml", "/sd/TIKV/TIKV.yml", "/sd/KRD/KRD.yml"}) {
      EXPECT_TRUE(f.contains(path)) << path;
    }
    EXPECT_FALSE(f.contains("/sd/MDS/MDS.yml"));
    // KRD has a scrape job but no row, so its file is still pushed, with an empty group. MDS has a
    // row but no job, so it gets no file at all.
    EXPECT_EQ(f.at("/sd/KRD/KRD.yml"), kNoTarget);
    EXPECT_NE(f.at("/sd/NODE_EXPORTER/NODE_EXPORTER.yml").find("[::1]:9100/metrics"), std::string::npos);
    EXPECT_NE(f.at("prometheus.yml").find("[::1]:8081"), std::string::npos);
    EXPECT_NE(f.at("/sd/__alerting/alerting.yml").find("127.0.0.1:9093"), std::string::npos);
  }
  EXPECT_FALSE(log->with("warn scrape target [t-4] \"127.0.0.1:9100/metrics\" of job [MDS] left out of the discovery "
                         "files: invalid Module MDS: no scrape job reads its targets")
                   .empty());

  // PD's one row is deleted; the next scrape reload of pm-1 clears PD.
  ASSERT_FALSE(db::DB.DB.Exec(R"(DELETE FROM "alert_scrape_targets" WHERE "id" = 't-2')").err);
  EXPECT_FALSE(retryScrapeReload({"pm-1"}));
  files = filesByServer(agent.requests());
  EXPECT_EQ(files["pm-1"]["/sd/PD/PD.yml"], kNoTarget);
  // Only pm-1 was reloaded, so the last file pushed to pm-2 still lists the deleted PD target. The
  // expected URLs further down depend on this difference.
  EXPECT_NE(files["pm-2"]["/sd/PD/PD.yml"], kNoTarget);

  // The globals are restored here rather than at the end because GTEST_SKIP below returns from the
  // test.
  logging::ReplaceLogger(logging::Default());
  Hooks() = DefaultDeps();
  common::Manager.reset();
  oem::AgentPort = savedPort;

  if (access(kServer, X_OK) != 0) GTEST_SKIP() << "the monitoring server is not installed";
  gt::TempDir run;
  const std::filesystem::path script = std::filesystem::path(run.path()) / "run.sh";
  prometheus::testing::WriteFile(script, kServerScript);
  // Nothing has to listen at these addresses: the server lists a target as active even when its
  // scrapes fail.
  const std::set<std::string> each = {"http://[::1]:9100/metrics", "http://127.0.0.1:20180/a/b",
                                      "http://[::1]:8081/metrics"};
  std::map<std::string, std::set<std::string>> want = {{"pm-1", each}, {"pm-2", each}};
  want["pm-2"].insert("http://127.0.0.1:2379/metrics");
  std::map<std::string, std::unique_ptr<ServerRun>> runs;
  for (const auto& [id, f] : files) {
    const std::filesystem::path root = std::filesystem::path(run.path()) / id;
    // Most pushed paths are absolute, and joining an absolute path to root would drop root. Made
    // relative, /sd/PD/PD.yml lands at root/sd/PD/PD.yml, while prometheus.yml stays as it is.
    for (const auto& [path, content] : f)
      prometheus::testing::WriteFile(root / std::filesystem::path(path).relative_path(), content);
    runs[id] = std::make_unique<ServerRun>(root, script, want[id].size());
  }
  // All servers were started in the loop before, so waiting for them one after another takes about
  // as long as the slowest.
  for (auto& [id, r] : runs) {
    SCOPED_TRACE(id);
    ServerView v = r->Result();
    // Read after Result, which returns once the script has stopped the server, so the log is
    // complete. The data folder lies under root and is therefore visible outside the server's
    // mount namespace.
    std::ifstream serverLog(std::filesystem::path(run.path()) / id / "data" / "log");
    const std::string said((std::istreambuf_iterator<char>(serverLog)), std::istreambuf_iterator<char>());
    EXPECT_EQ(v.scrapeUrls, want[id]) << v.raw << said;
    // The file names only host and port; the server adds the scheme and the path of its alerts
    // API.
    EXPECT_EQ(v.alertmanagers, std::set<std::string>{"http://127.0.0.1:9093/api/v2/alerts"}) << v.raw << said;
  }
}

}  // namespace
}  // namespace tunvex::reload
