// The update command end to end: the real tunvex binary, the private
// PostgreSQL (its own database, tables made by schema_tool) and the fake
// node agent, each case a row of one scenario table.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "cmd/conf/commands/update_road.h"
#include "pkg/base/fmt.h"
#include "pkg/db/db.h"
#include "pkg/model/deploy.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pg_proxy.h"
#include "tests/support/pg_env.h"

namespace tunvex::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
[[maybe_unused]] constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
[[maybe_unused]] constexpr bool kAddressSanitizer = true;
#else
[[maybe_unused]] constexpr bool kAddressSanitizer = false;
#endif
#else
[[maybe_unused]] constexpr bool kAddressSanitizer = false;
#endif

// The slow cases and the stress have databases of their own, so the three
// programs can run side by side.
#if defined(TUNVEX_E2E_STRESS)
constexpr const char* kDatabase = "tunvex_e2e_stress";
#elif defined(TUNVEX_E2E_SLOW)
constexpr const char* kDatabase = "tunvex_e2e_slow";
#else
constexpr const char* kDatabase = "tunvex_e2e";
#endif
constexpr const char* kInstance = "inst-1";
constexpr const char* kLastRecord = "rec-last";
constexpr const char* kOldContent = "old = 1\n";
constexpr const char* kNewContent = "new = 2\nname = \"qengine\"\n";
const std::string kValidateFailed = "校验失败: ";
// The head of the error of a run whose transaction never succeeded after
// its push.
const std::string kNothingRecorded =
    "the node holds the new qengine.conf of instance [inst-1] but nothing of this run was recorded; run the update "
    "again: ";

// The error of a run that lost its lock after its push to another run that
// completed meanwhile, and gave the node that run's file back.
const std::string kHandedBack =
    "the database connection of this run was lost after its push and another update of instance [inst-1] "
    "completed meanwhile: the node was given that update's qengine.conf again; nothing of this run was recorded\n";

// A session of the test's own outside the engine, for what the engine's
// handles refuse to leave behind (a transaction held open).
class RawSession {
 public:
  explicit RawSession(const testsupport::PgEnv& env) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {env.host.c_str(),     env.port.c_str(), env.user.c_str(),
                            env.password.c_str(), kDatabase,        nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
  }
  ~RawSession() { PQfinish(conn_); }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;
  bool Exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }

 private:
  PGconn* conn_ = nullptr;
};

// A condition of pg_locks: the lock is one of this database's (advisory
// keys and relation ids are per database, and the other program's
// database has the same ones).
#define E2E_THIS_DATABASE "database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "

// Creates the test database afresh on the fixture's server.
void recreateDatabase(const testsupport::PgEnv& env) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {env.host.c_str(),     env.port.c_str(), env.user.c_str(),
                          env.password.c_str(), "postgres",       nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  const std::string name = db::QuoteIdent(kDatabase);
  PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()));
  PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
}

std::string configYaml(const testsupport::PgEnv& env, int agentPort, int operateTimeout,
                       const std::string& dbPort = "") {
  return fmt::Sprintf(
      "database:\n  host: %s\n  port: %s\n  username: %s\n  password: \"%s\"\n  db: %s\n  sslmode: disable\n"
      "  max_idle_conns: 2\n  max_open_conns: 4\n"
      "common:\n  host_data_dir: /var/data/harbex\n"
      "agent_svc:\n  agent_port: %d\n"
      "deploy:\n  callback: [\"127.0.0.1:18081\"]\n  instance_operate_timeout: %d\n"
      "i18n: en_US\n",
      env.host, dbPort.empty() ? env.port : dbPort, env.user, env.password, kDatabase, agentPort, operateTimeout);
}

constexpr const char* kCatalogue = R"({
  "05000004": "query data failed",
  "05000006": "rollback failed",
  "06005010": "remote server error",
  "06005011": "no usable connection",
  "06005069": "remote deadline exceeded",
  "00001001": "remote call failed: {{.info}}"
})";

class UpdateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = testsupport::PgEnvFromEnvironment();
    if (env_.host.empty() || !CanUseMountNamespace()) return;
    recreateDatabase(env_);
    ready_ = true;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs the PostgreSQL fixture and root for a private mount namespace";
    ruz_ = dir_.path() / "ruz";
    WriteFile(ruz_ / "common/resource/err_info/en_US.json", kCatalogue);
    writeConfig(ClosedPort());
    RunResult schema = e2e::Run({TUNVEX_SCHEMA_TOOL, "--config", (ruz_ / "manager/config.yml").string()});
    ASSERT_EQ(schema.status, 0) << schema.err;
    db::DBConfig cfg{env_.host, env_.user, env_.password, kDatabase, env_.port, "disable"};
    auto h = db::Open(cfg, db::NewLogger({}));
    ASSERT_TRUE(h.ok()) << h.err.Text();
    db_ = h.value;
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    ASSERT_FALSE(db_.Exec(R"(DROP TRIGGER IF EXISTS "e2e_kill" ON "task_records")").err);
    newFile_ = dir_.path() / "new" / "qengine.conf";
    WriteFile(newFile_, kNewContent);
  }

  void writeConfig(int agentPort, int operateTimeout = 20) {
    WriteFile(ruz_ / "manager/config.yml", configYaml(env_, agentPort, operateTimeout, dbPort_));
  }
  // The runs reach the database through `proxy` from now on.
  void throughProxy(const PgProxy& proxy) { dbPort_ = std::to_string(proxy.port()); }

  // The instance with `confRows` qengine.conf rows plus one other file, and
  // its last successful task record (unless told not to) with per-file
  // records (unless told not to).
  void seed(int confRows = 1, bool lastRecord = true, bool recordConfs = true, int64_t lastRecordTime = 1000) {
    model::Instance inst;
    inst.InstanceId = kInstance;
    inst.Module = ::agent::KRD;
    inst.ManagerIp = model::Strs{"127.0.0.1", "127.0.0.9"};
    ASSERT_FALSE(db_.Insert(inst));
    for (int i = 0; i < confRows; ++i) {
      model::InstanceConf c;
      c.ID = "conf-" + std::to_string(i);
      c.InstanceId = kInstance;
      c.Module = ::agent::KRD;
      c.Filename = "qengine.conf";
      c.Content = kOldContent;
      ASSERT_FALSE(db_.Insert(c));
    }
    model::InstanceConf other;
    other.ID = "conf-other";
    other.InstanceId = kInstance;
    other.Filename = "other.conf";
    other.Content = "x";
    ASSERT_FALSE(db_.Insert(other));
    if (!lastRecord) return;
    model::TaskRecord rec;
    rec.ID = kLastRecord;
    rec.CreateTime = lastRecordTime;
    rec.ClusterId = "cl-1";
    rec.DeployTaskId = "task-7";
    rec.InstanceId = kInstance;
    rec.Module = ::agent::KRD;
    rec.Image = "qengine:1.2";
    rec.ManagerIp = model::Strs{"127.0.0.1"};
    rec.InstanceDeployStatus = "success";
    rec.FuncType = "DEPLOY";
    rec.CPU = 4;
    ASSERT_FALSE(db_.Insert(rec));
    if (!recordConfs) return;
    for (const char* name : {"qengine.conf", "other.conf"}) {
      model::TaskRecordConf c;
      c.TaskRecordId = kLastRecord;
      c.InstanceId = kInstance;
      c.Filename = name;
      c.Content = std::string(name) == "qengine.conf" ? kOldContent : "x";
      c.ContainerPath = "/etc/qengine";
      ASSERT_FALSE(db_.Insert(c));
    }
  }

  RunResult update(std::vector<std::string> extra = {}, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<std::string> argv = {TUNVEX_BINARY, "update", "--id", kInstance, "--path", newFile_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunWithRuz(ruz_, argv, limit);
  }
  // A run with the configuration folder `ruz` and the file `file`.
  RunResult updateWith(const fs::path& ruz, const fs::path& file, std::atomic<pid_t>* pid = nullptr) {
    return RunWithRuz(ruz, {TUNVEX_BINARY, "update", "--id", kInstance, "--path", file.string()},
                      std::chrono::seconds(120), pid);
  }
  // A file named qengine.conf (in a folder of its own) holding `content`.
  fs::path confFile(const std::string& folder, const std::string& content) {
    fs::path f = dir_.path() / folder / "qengine.conf";
    WriteFile(f, content);
    return f;
  }
  // A second configuration folder whose runs reach the server directly,
  // not through the proxy of the first.
  fs::path directRuz(int agentPort) {
    fs::path d = dir_.path() / "ruz-direct";
    fs::remove_all(d);
    fs::copy(ruz_, d, fs::copy_options::recursive);
    WriteFile(d / "manager/config.yml", configYaml(env_, agentPort, 20));
    return d;
  }

  std::vector<model::TaskRecord> records() {
    std::vector<model::TaskRecord> out;
    EXPECT_FALSE(db_.Where("instance_id = ?", std::string(kInstance)).Order("create_time asc").Find(out));
    return out;
  }
  std::vector<model::TaskRecordConf> recordConfs(const std::string& recordId) {
    std::vector<model::TaskRecordConf> out;
    EXPECT_FALSE(db_.Where("task_record_id = ?", recordId).Order("filename asc").Find(out));
    return out;
  }
  std::vector<model::InstanceConf> confRows() {
    std::vector<model::InstanceConf> out;
    EXPECT_FALSE(db_.Where("instance_id = ?", std::string(kInstance)).Order("id asc").Find(out));
    return out;
  }
  // From now on the server ends the session of each insert of a task record
  // (the update's transaction, after its push), for the first `times`
  // inserts; `atCommit`: at the COMMIT of the transaction that inserted it
  // (after the stop, before anything is recorded). The count is a sequence:
  // it does not roll back with the transaction of the session it ends.
  void killOnTaskRecordInsert(int times, bool atCommit = false) {
    ASSERT_FALSE(db_.Exec(R"(DROP SEQUENCE IF EXISTS "e2e_kill_count")").err);
    ASSERT_FALSE(db_.Exec(R"(CREATE SEQUENCE "e2e_kill_count")").err);
    ASSERT_FALSE(db_.Exec(R"(DROP TABLE IF EXISTS "e2e_kill_limit")").err);
    ASSERT_FALSE(db_.Exec(R"(CREATE TABLE "e2e_kill_limit" ("times" int))").err);
    ASSERT_FALSE(db_.Exec(R"(INSERT INTO "e2e_kill_limit" VALUES (?))", times).err);
    ASSERT_FALSE(db_.Exec(R"(CREATE OR REPLACE FUNCTION "e2e_kill_backend"() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF nextval('e2e_kill_count') <= (SELECT "times" FROM "e2e_kill_limit") THEN
    PERFORM pg_terminate_backend(pg_backend_pid());
  END IF;
  RETURN NEW;
END $$)")
                     .err);
    if (atCommit) {
      ASSERT_FALSE(db_.Exec(R"(CREATE CONSTRAINT TRIGGER "e2e_kill" AFTER INSERT ON "task_records")"
                            R"( DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "e2e_kill_backend"())")
                       .err);
      return;
    }
    ASSERT_FALSE(db_.Exec(R"(CREATE TRIGGER "e2e_kill" BEFORE INSERT ON "task_records")"
                          R"( FOR EACH ROW EXECUTE FUNCTION "e2e_kill_backend"())")
                     .err);
  }
  // Task record inserts tried so far, ended sessions included.
  int64_t taskRecordInserts() {
    int64_t n = -1;
    Result<db::Rows> r = db_.Raw(R"(SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM "e2e_kill_count")");
    EXPECT_FALSE(r.err || r.value.Scan(0, 0, n));
    return n;
  }
  // Waits until `n` sessions wait for the update lock of the instance.
  void awaitLockWaiters(int64_t n) {
    const std::string key = std::to_string(commands::InstanceLockKey(kInstance));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int64_t waiting = -1;
    while (std::chrono::steady_clock::now() < until) {
      Result<db::Rows> r =
          db_.Raw("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND " E2E_THIS_DATABASE
                  "((classid::bigint << 32) | objid::bigint) = ?::bigint",
                  key);
      ASSERT_FALSE(r.err || r.value.Scan(0, 0, waiting));
      if (waiting == n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << waiting << " sessions wait for the lock, not " << n;
  }

  // Ends the session that holds the update lock of the instance, as a lost
  // link would, and waits until it is gone; returns the sessions ended.
  int64_t endLockHolder() {
    int64_t ended = -1;
    Result<db::Rows> r =
        db_.Raw("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 30000)) FROM pg_locks WHERE " E2E_THIS_DATABASE
                "locktype = 'advisory' "
                "AND granted AND ((classid::bigint << 32) | objid::bigint) = ?::bigint",
                std::to_string(commands::InstanceLockKey(kInstance)));
    EXPECT_FALSE(r.err || r.value.Scan(0, 0, ended));
    return ended;
  }
  // Waits until a session waits for a lock on the table, cancels its
  // statement and returns the statements cancelled (0 after a minute).
  int64_t cancelWaitingOn(const std::string& table) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      int64_t n = 0;
      Result<db::Rows> r =
          db_.Raw("SELECT count(*) FILTER (WHERE pg_cancel_backend(pid)) FROM pg_locks WHERE " E2E_THIS_DATABASE
                  "locktype = 'relation' AND NOT "
                  "granted AND relation = ?::regclass",
                  table);
      EXPECT_FALSE(r.err || r.value.Scan(0, 0, n));
      if (n != 0) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // The contents the agent was given, in arrival order.
  static std::vector<std::string> pushed(const FakeAgent& agent) {
    std::vector<std::string> out;
    for (const nlohmann::json& c : agent.Calls("InternalReloadConf")) out.push_back(c["request"]["confContent"][0]);
    return out;
  }

  // The qengine.conf content of the newest successful task record (the one
  // the next update copies).
  std::string newestRecordedContent() {
    model::TaskRecord newest;
    EXPECT_FALSE(
        db_.Where("instance_id = ? and instance_deploy_status = ?", std::string(kInstance), std::string("success"))
            .Order("create_time desc")
            .First(newest));
    for (const model::TaskRecordConf& c : recordConfs(newest.ID)) {
      if (c.Filename == "qengine.conf") return c.Content;
    }
    return "";
  }
  // The node and the manager agree on `content`: the push that took effect
  // last, the configuration row and the newest successful task record.
  void expectInStep(const FakeAgent& agent, const std::string& content) {
    EXPECT_EQ(agent.LastAppliedContent(), content);
    EXPECT_EQ(confRows()[0].Content, content);
    EXPECT_EQ(newestRecordedContent(), content);
  }

  // The database password reaches no output of the run.
  void expectNoPassword(const RunResult& r) {
    ASSERT_GE(env_.password.size(), 8u);
    EXPECT_EQ(r.out.find(env_.password), std::string::npos);
    EXPECT_EQ(r.err.find(env_.password), std::string::npos);
  }
  // The database keeps no trace of an update.
  void expectUnchanged() {
    EXPECT_EQ(records().size(), 1u);
    for (const model::InstanceConf& c : confRows()) EXPECT_NE(c.Content, kNewContent);
  }

  static inline testsupport::PgEnv env_;
  static inline bool ready_ = false;
  TempDir dir_;
  fs::path ruz_;
  fs::path newFile_;
  std::string dbPort_;  // empty: the server's own
  db::Orm db_;
};

#ifndef TUNVEX_E2E_SLOW

TEST_F(UpdateE2E, SuccessWithRestartPushesSavesAndStops) {
  seed();
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  RunResult r = update();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("update conf [qengine.conf] for [inst-1]"), std::string::npos) << r.out;
  expectNoPassword(r);
  EXPECT_NE(r.out.find("db connect success."), std::string::npos);
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )")) << r.out;
  // The output is a pipe: no terminal colour codes. The pushed file, which
  // may hold passwords, shows only by its size and digest.
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("new = 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::Sprintf("<%d bytes, sha256 ", std::string(kNewContent).size())), std::string::npos)
      << r.out;

  auto pushes = agent.Calls("InternalReloadConf");
  ASSERT_EQ(pushes.size(), 1u);
  const auto& push = pushes[0]["request"];
  EXPECT_EQ(push["op"], "BatchConfReloadCmd");
  EXPECT_EQ(push["module"], "KRD");
  EXPECT_EQ(push["instanceId"], kInstance);
  EXPECT_EQ(push["confPath"], nlohmann::json::array({"qengine.conf"}));
  EXPECT_EQ(push["confContent"], nlohmann::json::array({kNewContent}));
  EXPECT_EQ(push["reloadCmd"], "");
  ASSERT_TRUE(pushes[0]["metadata"].contains("traceid"));

  auto stops = agent.Calls("StopInstance");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["request"]["module"], "KRD");
  EXPECT_EQ(stops[0]["request"]["instanceId"], kInstance);
  EXPECT_EQ(stops[0]["request"]["shutdownTimeout"], 0);
  std::string trace = stops[0]["metadata"]["traceid"][0];
  EXPECT_TRUE(RE2::FullMatch(trace, R"(\d{14,})")) << trace;

  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const model::TaskRecord& fresh = recs[1].ID == kLastRecord ? recs[0] : recs[1];
  EXPECT_TRUE(RE2::FullMatch(fresh.ID, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(fresh.FuncType, "UPGRADE");
  EXPECT_EQ(fresh.DeployTaskId, "content_change");
  EXPECT_EQ(fresh.ClusterId, "cl-1");
  EXPECT_EQ(fresh.Image, "qengine:1.2");
  EXPECT_EQ(fresh.CPU, 4);
  EXPECT_EQ(fresh.InstanceDeployStatus, "success");
  EXPECT_GT(fresh.CreateTime, 1000);
  auto copies = recordConfs(fresh.ID);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].Filename, "other.conf");
  EXPECT_EQ(copies[0].Content, "x");
  EXPECT_EQ(copies[1].Filename, "qengine.conf");
  EXPECT_EQ(copies[1].Content, kNewContent);
  EXPECT_EQ(copies[1].ContainerPath, "/etc/qengine");
  EXPECT_EQ(recordConfs(kLastRecord)[1].Content, kOldContent);
  auto rows = confRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Content, kNewContent);  // conf-0
  EXPECT_EQ(rows[1].Content, "x");          // conf-other
}

TEST_F(UpdateE2E, SuccessWithoutRestartDoesNotStop) {
  seed();
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  RunResult r = update({"--restart=False"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(agent.Calls("InternalReloadConf").size(), 1u);
  EXPECT_EQ(agent.Calls("StopInstance").size(), 0u);
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(UpdateE2E, TwoQengineRowsPushTwiceAndStopTwice) {
  seed(2);
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  RunResult r = update({"--restart", "TRUE"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(agent.Calls("InternalReloadConf").size(), 2u);
  EXPECT_EQ(agent.Calls("StopInstance").size(), 2u);
  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_NE(recs[1].ID, recs[2].ID);
  for (const model::InstanceConf& c : confRows()) {
    if (c.Filename == "qengine.conf") {
      EXPECT_EQ(c.Content, kNewContent);
    }
  }
}

TEST_F(UpdateE2E, ArgumentChecksFailWithTheirTexts) {
  seed();
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  fs::path empty = dir_.path() / "empty" / "qengine.conf";
  WriteFile(empty, "");
  fs::create_directories(dir_.path() / "d" / "qengine.conf");
  const std::string params =
      "参数错误:\n\t\t  --id    实例ID (必填)\n\t\t  --path  修改后的 qengine.conf 文件路径 "
      "(必填)\n\t\t请确保两个参数均已提供";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"update", "--path", newFile_.string()}, params},
      {{"update", "--id", "  ", "--path", newFile_.string()}, params},
      {{"update", "--id", kInstance}, params},
      {{"update", "--id", kInstance, "--path", (dir_.path() / "qengine.conf.bak").string()},
       "文件名称必须是 qengine.conf"},
      {{"update", "--id", kInstance, "--path", (dir_.path() / "none" / "qengine.conf").string()},
       "配置文件不存在: " + (dir_.path() / "none" / "qengine.conf").string()},
      {{"update", "--id", kInstance, "--path", empty.string()}, "配置文件无效或为空"},
      {{"update", "--id", kInstance, "--path", (dir_.path() / "d" / "qengine.conf").string()}, "配置文件无效或为空"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TUNVEX_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunWithRuz(ruz_, argv);
    EXPECT_EQ(r.status, 255) << c.err;
    EXPECT_EQ(r.err, kValidateFailed + c.err + "\n");
  }
  // Flags before the command name, and an unknown flag.
  RunResult before = RunWithRuz(ruz_, {TUNVEX_BINARY, "--id", kInstance, "update", "--restart=false"});
  EXPECT_EQ(before.status, 255);
  EXPECT_EQ(before.err, kValidateFailed + params + "\n");
  RunResult unknown = RunWithRuz(ruz_, {TUNVEX_BINARY, "update", "--nope", "1"});
  EXPECT_EQ(unknown.status, 255);
  EXPECT_EQ(unknown.err, "unknown flag or argument: --nope 1 (see \"tunvex update --help\" for the flags)\n");
  EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1);
  RunResult help = RunWithRuz(ruz_, {TUNVEX_BINARY});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("update"), std::string::npos) << help.out;
  EXPECT_TRUE(agent.Calls().empty());
  expectUnchanged();
}

TEST_F(UpdateE2E, StartUpFailuresEndWithStatusOne) {
  fs::path noConfig = dir_.path() / "bare";
  fs::create_directories(noConfig / "manager");
  RunResult missing = RunWithRuz(noConfig, {TUNVEX_BINARY, "update", "--id", kInstance, "--path", newFile_.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("parse config from /etc/ruz/manager/config.yml failed: ", 0), 0u) << missing.err;
  // One line, ended: the console's next line starts on a line of its own.
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_EQ(missing.err.back(), '\n');

  WriteFile(ruz_ / "manager/config.yml", "common:\n  host_data_dir: /x\n");
  RunResult noDb = update();
  EXPECT_EQ(noDb.status, 1);
  EXPECT_NE(noDb.out.find("get db conf fail"), std::string::npos) << noDb.out;
}

// A start-up that cannot go on says why on standard error and ends with
// status 1: a key of the wrong kind or range, or a section that differs from
// one the tool reads only by case, before any connection is tried; a
// database that refuses the settings after one try, with the server's reason.
TEST_F(UpdateE2E, StartUpRefusalsSayWhyOnStandardError) {
  seed();
  const std::string yaml = configYaml(env_, ClosedPort(), 20);
  const std::string dbSection = yaml.substr(0, yaml.find("common:"));
  auto with = [&](const std::string& from, const std::string& to) {
    std::string out = yaml;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::string file = "configuration file /etc/ruz/manager/config.yml: ";
  struct Case {
    std::string yaml;
    std::string err;  // the start of standard error
    int attempts;     // tries to open the database
  } cases[] = {
      {with("  port: " + env_.port + "\n", "  port: [1, 2]\n"),
       file + "key database.port must be an integer from 1 to 65535\n", 0},
      {with("  port: " + env_.port + "\n", "  port: 70000\n"),
       file + "key database.port must be an integer from 1 to 65535\n", 0},
      {with(dbSection, "database:\n  - host\n"), file + "key database must be a map, not a list\n", 0},
      {with(dbSection, "database:\n"), file + "key database is missing or empty\n", 0},
      {with("agent_port: ", "agent_port: abc #"),
       file + "key agent_svc.agent_port must be an integer from 1 to 65535\n", 0},
      {with("instance_operate_timeout: 20", "instance_operate_timeout: soon"),
       file + "key deploy.instance_operate_timeout must be an integer from 1 to 86400\n", 0},
      {yaml + "CA:\n  ca_cert_file: /etc/ruz/ca.pem\n", file + "key CA differs from ca only by case\n", 0},
      {with("password: \"" + env_.password, "password: \"" + env_.password + "-not"), "init db connect failed: ", 1},
      {with(std::string("db: ") + kDatabase, std::string("db: ") + kDatabase + "_none"), "init db connect failed: ", 1},
      {with("sslmode: disable", "sslmode: maybe"), "init db connect failed: invalid sslmode value: \"maybe\"\n", 1},
  };
  const std::string reasons[] = {"password authentication failed",
                                 "database \"" + std::string(kDatabase) + "_none\" does not exist"};
  size_t serverRefusals = 0;
  for (const Case& c : cases) {
    WriteFile(ruz_ / "manager/config.yml", c.yaml);
    RunResult r = update();
    EXPECT_EQ(r.status, 1) << c.err << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    size_t tries = 0;
    for (size_t at = 0; (at = r.out.find("failed to initialize database, got error", at)) != std::string::npos; ++at) {
      ++tries;
    }
    EXPECT_EQ(tries, static_cast<size_t>(c.attempts)) << c.err << r.out;
    EXPECT_EQ(r.out.find("db connect success."), std::string::npos);
    if (c.attempts == 1 && c.err.back() != '\n') {
      ASSERT_LT(serverRefusals, std::size(reasons));
      EXPECT_NE(r.err.find(reasons[serverRefusals++]), std::string::npos) << r.err;
    }
    expectNoPassword(r);
  }
  expectUnchanged();
}

// Help needs neither the configuration file nor the database.
TEST_F(UpdateE2E, HelpWithoutConfiguration) {
  fs::path noConfig = dir_.path() / "bare";
  fs::create_directories(noConfig / "manager");
  struct Case {
    std::vector<std::string> args;
    std::string part;
  } cases[] = {
      {{"--help"}, "update qengine.conf for instance"},
      {{"-h"}, "update qengine.conf for instance"},
      {{"update", "--help"}, "更新实例的 qengine.conf 配置文件"},
      {{"update", "--id", kInstance, "-h"}, "更新实例的 qengine.conf 配置文件"},
      {{"update", "--help"}, "\nFlags:\n  --id string  "},
      {{"update", "--help"}, "\n  --path string  "},
      {{"update", "--help"}, "\n  --restart string   Restart InstanceId (true/false): \"true\" in any case"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TUNVEX_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunWithRuz(noConfig, argv);
    EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
    EXPECT_NE(r.out.find(c.part), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The reason of a failed read reaches standard error: the id of an unknown
// instance, the server's reason, and without a message catalogue the coded
// error's code in place of its text.
TEST_F(UpdateE2E, UnknownInstanceFailsWithoutCalls) {
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  struct Case {
    bool catalogue;
    bool tables;
    std::string err;
  } cases[] = {
      {true, true, "query data failed: instance [inst-1] not found\n"},
      {false, true, "error code 05000004: instance [inst-1] not found\n"},
      {true, false,
       "query data failed: get instance [inst-1] failed: ERROR: relation \"instances\" does not exist (SQLSTATE "
       "42P01)\n"},
  };
  const fs::path catalogue = ruz_ / "common/resource/err_info/en_US.json";
  for (const Case& c : cases) {
    if (c.catalogue) {
      WriteFile(catalogue, kCatalogue);
    } else {
      fs::remove(catalogue);
    }
    if (!c.tables) {
      ASSERT_FALSE(db_.Exec(R"(ALTER TABLE "instances" RENAME TO "instances_away")").err);
    }
    RunResult r = update();
    if (!c.tables) {
      ASSERT_FALSE(db_.Exec(R"(ALTER TABLE "instances_away" RENAME TO "instances")").err);
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    expectNoPassword(r);
  }
  EXPECT_TRUE(agent.Calls().empty());
}

TEST_F(UpdateE2E, InstanceWithoutQengineRowDoesNothing) {
  model::Instance inst;
  inst.InstanceId = kInstance;
  inst.ManagerIp = model::Strs{"127.0.0.1"};
  ASSERT_FALSE(db_.Insert(inst));
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(agent.Calls().empty());
  EXPECT_TRUE(records().empty());
}

// Every failure that needs no peer is found before the first push.
TEST_F(UpdateE2E, NothingIsPushedWhenTheRecordsCannotBeBuilt) {
  struct Case {
    bool lastRecord, recordConfs;
    std::string content;
    std::string errPart;
  } cases[] = {
      {false, false, kNewContent, "query data failed"},
      {true, false, kNewContent, "has no per-file records"},
      {true, true, std::string("a\0b", 3), "NUL byte"},
      {true, true, "bad \xff utf8", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed(1, c.lastRecord, c.recordConfs);
    WriteFile(newFile_, c.content);
    FakeAgent agent(dir_.path(), "");
    writeConfig(agent.port());
    RunResult r = update();
    EXPECT_EQ(r.status, 255) << c.errPart;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    EXPECT_TRUE(agent.Calls().empty()) << c.errPart;
    for (const model::InstanceConf& row : confRows()) EXPECT_NE(row.Content, c.content);
  }
}

// The new file is bounded by what the agent takes: one byte over the limit,
// or a sparse file far over it under a data limit smaller than the file,
// is refused before any call, naming the file, its size and the limit; a
// file at the limit reaches the agent whole.
TEST_F(UpdateE2E, TheNewFileIsBoundedByWhatTheAgentTakes) {
  struct Case {
    uintmax_t size;
    bool sparse;
    int status;
  } cases[] = {
      {commands::kMaxConfFileSize, false, 0},
      {commands::kMaxConfFileSize + 1, false, 255},
      {uintmax_t{2} << 30, true, 255},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed();
    if (c.sparse) {
      WriteFile(newFile_, "");
      fs::resize_file(newFile_, c.size);
    } else {
      WriteFile(newFile_, std::string(c.size, 'a'));
    }
    const fs::path agentDir = dir_.path() / ("agent-" + std::to_string(c.size));
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, "");
    writeConfig(agent.port());
    std::vector<std::string> argv = {TUNVEX_BINARY, "update", "--id", kInstance, "--path", newFile_.string()};
    // 1.5 GiB of data: reading the sparse file whole would fail. The
    // AddressSanitizer's shadow memory alone is more than any such limit:
    // there the size check is judged without it.
    if (c.sparse && !kAddressSanitizer) argv.insert(argv.begin(), {"/usr/bin/prlimit", "--data=1610612736"});
    RunResult r = RunWithRuz(ruz_, argv);
    EXPECT_EQ(r.status, c.status) << c.size << r.err;
    if (c.status == 0) {
      ASSERT_EQ(pushed(agent).size(), 1u);
      EXPECT_EQ(pushed(agent)[0].size(), c.size);
      EXPECT_LT(r.out.size(), size_t{64} << 10);  // the console does not carry the file
      continue;
    }
    EXPECT_EQ(r.err, fmt::Sprintf("new conf file %s is too large: %d bytes, more than the 4190208 bytes the node "
                                  "agent takes\n",
                                  newFile_.string(), static_cast<int64_t>(c.size)));
    EXPECT_TRUE(agent.Calls().empty()) << c.size;
    expectUnchanged();
  }
}

// The new file is read before the run waits for the instance's lock: a file
// put in its place meanwhile (a FIFO, which a read would wait on for ever
// while holding the lock) changes nothing.
TEST_F(UpdateE2E, TheNewFileIsReadBeforeTheLock) {
  seed();
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  RawSession holder(env_);
  const std::string key = std::to_string(commands::InstanceLockKey(kInstance));
  ASSERT_TRUE(holder.Exec(("SELECT pg_advisory_lock(" + key + ")").c_str()));
  RunResult r;
  std::thread run([&] { r = update({"--restart=false"}); });
  awaitLockWaiters(1);
  fs::remove(newFile_);
  ASSERT_EQ(::mkfifo(newFile_.c_str(), 0600), 0);
  ASSERT_TRUE(holder.Exec(("SELECT pg_advisory_unlock(" + key + ")").c_str()));
  run.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pushed(agent), std::vector<std::string>{kNewContent});
  expectInStep(agent, kNewContent);
}

TEST_F(UpdateE2E, StopAnsweredWithCodeFiveRollsBackFourTimes) {
  seed();
  FakeAgent agent(dir_.path(), R"({"StopInstance": {"code": 5, "msg": "busy"}})");
  writeConfig(agent.port());
  RunResult r = update();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kNothingRecorded + "remote call failed: 065:[info:busy]\n");
  EXPECT_EQ(agent.Calls("InternalReloadConf").size(), 1u);
  EXPECT_EQ(agent.Calls("StopInstance").size(), 4u);
  expectUnchanged();
}

// A push that fails says what the node holds: a refusal (a code in the
// reply, or a status only the agent gives) leaves the node its file, and a
// later row's failure leaves it this run's file from the first push. The
// agent's code and message are in the text whatever the catalogue holds.
TEST_F(UpdateE2E, PushFailuresSayWhatTheNodeHolds) {
  const std::string refused = "pushing the new qengine.conf of instance [inst-1] to the node failed: ";
  const std::string kept = "; nothing of this run was recorded and the node kept its file\n";
  struct Case {
    const char* name;
    int rows;
    std::string script;
    std::string err;
    std::string nodeHolds;
    size_t calls;  // the call layer tries a call that failed with a status three times
  } cases[] = {
      {"code 5", 1, R"({"InternalReloadConf": {"code": 5, "msg": "disk full"}})",
       refused + "the agent answered with code 5 (disk full)" + kept, "", 1},
      {"a status of the agent's", 1,
       R"({"InternalReloadConf": {"status": "FAILED_PRECONDITION", "statusMsg": "node busy"}})",
       refused + "the agent answered with code FailedPrecondition (node busy)" + kept, "", 3},
      {"the second row refused", 2, R"({"InternalReloadConf": {"calls": [{}, {"code": 7, "msg": "node busy"}]}})",
       "the node holds the new qengine.conf of instance [inst-1] from this run's first push, but nothing of this run "
       "was recorded: its push for row [conf-1] failed: the agent answered with code 7 (node busy); run the update "
       "again\n",
       kNewContent, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed(c.rows);
    const fs::path agentDir = dir_.path() / c.name;
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, c.script);
    writeConfig(agent.port());
    RunResult r = update();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(agent.Calls("InternalReloadConf").size(), c.calls);
    EXPECT_EQ(agent.Calls("StopInstance").size(), 0u);
    EXPECT_EQ(agent.LastAppliedContent(), c.nodeHolds);
    expectUnchanged();
  }
}

// Two runs for one instance, as from two shells, with an agent slow to take
// the file: the second run starts while the first one's push is on its way
// and waits for the first run to end, so the node's last push and the
// manager's rows are the same run's.
TEST_F(UpdateE2E, TwoRunsForOneInstanceDoNotInterleave) {
  seed();
  FakeAgent agent(dir_.path(), R"({"InternalReloadConf": {"delayMs": 2000}})");
  writeConfig(agent.port());
  const fs::path secondFile = dir_.path() / "second" / "qengine.conf";
  const std::string secondContent = "newer = 3\n";
  WriteFile(secondFile, secondContent);

  RunResult first;
  std::thread firstRun([&] { first = update(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (agent.Calls("InternalReloadConf").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunResult second = RunWithRuz(ruz_, {TUNVEX_BINARY, "update", "--id", kInstance, "--path", secondFile.string()});
  firstRun.join();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(second.status, 0) << second.out << second.err;

  // The first run's push and stop, then the second run's.
  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 4u);
  std::vector<std::string> order;
  for (const auto& c : calls) order.push_back(c["method"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"/agent.AgentInstance/InternalReloadConf", "/agent.AgentInstance/StopInstance",
                                      "/agent.AgentInstance/InternalReloadConf", "/agent.AgentInstance/StopInstance"}));
  EXPECT_EQ(calls[0]["request"]["confContent"][0], kNewContent);
  const std::string last = calls[2]["request"]["confContent"][0];
  EXPECT_EQ(last, secondContent);

  // The manager agrees with the node: the configuration row and the newest
  // successful task record (the one the next update copies) hold the last
  // push.
  EXPECT_EQ(confRows()[0].Content, last);
  model::TaskRecord newest;
  ASSERT_FALSE(
      db_.Where("instance_id = ? and instance_deploy_status = ?", std::string(kInstance), std::string("success"))
          .Order("create_time desc")
          .First(newest));
  auto copies = recordConfs(newest.ID);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].Content, last);
  EXPECT_EQ(records().size(), 3u);
}

// The server ends the session of the run's connection inside the
// transaction, after the push: the lock went with it, so the next attempt
// takes another connection and the lock again, looks, and pushes again
// (another run may have pushed meanwhile). Each loss costs one of the
// runner's four attempts.
TEST_F(UpdateE2E, ConnectionLostInsideTheTransaction) {
  struct Case {
    int kills;
    int status;
    std::string err;
    int64_t inserts;
    size_t stops;
    size_t pushes;
  } cases[] = {
      {1, 0, "", 2, 1, 2},  // once: the second attempt pushes again and records the update
      // every attempt: nothing is recorded, and a last turn gives the node
      // back the file the manager records
      {100, 255,
       "nothing of this run was recorded and its database connection was lost after its push; the node was given "
       "the qengine.conf that the manager records for instance [inst-1] again, so both hold the same file; run the "
       "update again: rollback failed\n",
       4, 0, 5},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(db_.Exec(R"(DROP TRIGGER IF EXISTS "e2e_kill" ON "task_records")").err);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed();
    killOnTaskRecordInsert(c.kills);
    const fs::path agentDir = dir_.path() / ("agent-" + std::to_string(c.kills));
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, "");
    writeConfig(agent.port());
    RunResult r = update();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(taskRecordInserts(), c.inserts);
    EXPECT_EQ(agent.Calls("InternalReloadConf").size(), c.pushes);
    EXPECT_EQ(agent.Calls("StopInstance").size(), c.stops);
    if (c.status != 0) {
      expectUnchanged();
      expectInStep(agent, kOldContent);
      continue;
    }
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    const model::TaskRecord& fresh = recs[1].ID == kLastRecord ? recs[0] : recs[1];
    auto copies = recordConfs(fresh.ID);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1].Content, kNewContent);
    EXPECT_EQ(confRows()[0].Content, kNewContent);
  }
}

// The stop goes out inside the transaction, before its COMMIT: with the
// session ended at every COMMIT, the instance was stopped four times and
// nothing was recorded, and the text says both.
TEST_F(UpdateE2E, AStopAnsweredBeforeTheRecordWasLostIsSaid) {
  seed();
  killOnTaskRecordInsert(100, /*atCommit=*/true);
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  RunResult r = update({"--restart=true"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(RE2::FullMatch(
      r.err,
      R"(nothing of this run was recorded and its database connection was lost after its push; the node was given )"
      R"(the qengine\.conf that the manager records for instance \[inst-1\] again, so both hold the same file; the )"
      R"(instance was stopped; run the update again: .+\n)"))
      << r.err;
  EXPECT_EQ(taskRecordInserts(), 4);
  EXPECT_EQ(agent.Calls("StopInstance").size(), 4u);
  EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, kNewContent, kNewContent, kNewContent, kOldContent}));
  expectUnchanged();
  expectInStep(agent, kOldContent);
}

// The first run loses its connection inside its transaction while a second
// run of the instance waits for the lock: the second run takes the lock,
// pushes and records its file, and the first one must then record nothing
// and give the node the second run's file again, since nobody can tell
// which of the two pushes the node took last. The order is forced by the
// lock: the test holds it until both runs wait for it, first run first.
TEST_F(UpdateE2E, ARunThatLostItsLockRecordsNothingOverTheRunThatCompletedMeanwhile) {
  const fs::path secondFile = dir_.path() / "second" / "qengine.conf";
  const std::string secondContent = "newer = 3\n";
  WriteFile(secondFile, secondContent);
  const std::string head =
      "the database connection of this run was lost after its push and another update of instance [inst-1] "
      "completed meanwhile";
  struct Case {
    const char* name;
    std::string script;  // the agent's answers; the third push is the first run's push of the second's file
    std::string err;
    std::string nodeHolds;  // what the push that took effect last holds
  } cases[] = {
      {"pushed again", "",
       head + ": the node was given that update's qengine.conf again; nothing of this run was recorded\n",
       secondContent},
      {"the push again fails", R"({"InternalReloadConf": {"calls": [{}, {}, {"code": 5, "msg": "disk full"}]}})",
       head + "; nothing of this run was recorded, and pushing that update's qengine.conf to the node again failed "
              "(the agent answered with code 5 (disk full)): the node may hold this run's file while the manager "
              "records the other run's; run the update again to set both\n",
       secondContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_.Exec(R"(DROP TRIGGER IF EXISTS "e2e_kill" ON "task_records")").err);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed();
    killOnTaskRecordInsert(1);
    const fs::path agentDir = dir_.path() / c.name;
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, c.script);
    writeConfig(agent.port());

    Result<db::Orm> holder = db_.Dedicated();
    ASSERT_FALSE(holder.err) << holder.err.Text();
    const int64_t key = commands::InstanceLockKey(kInstance);
    ASSERT_FALSE(holder.value.AdvisoryLock(key, std::chrono::seconds(10)));
    RunResult first, second;
    std::thread firstRun([&] { first = update(); });
    awaitLockWaiters(1);
    std::thread secondRun([&] {
      second = RunWithRuz(ruz_, {TUNVEX_BINARY, "update", "--id", kInstance, "--path", secondFile.string()});
    });
    awaitLockWaiters(2);
    ASSERT_FALSE(holder.value.Exec("SELECT pg_advisory_unlock(?::bigint)", std::to_string(key)).err);
    firstRun.join();
    secondRun.join();

    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(first.status, 255) << first.out << first.err;
    EXPECT_EQ(first.err, c.err);
    EXPECT_EQ(taskRecordInserts(), 2);

    // The node got the first run's file, then the second's, then the
    // second's again from the first run; the manager records the second's.
    auto pushes = agent.Calls("InternalReloadConf");
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(pushes[0]["request"]["confContent"][0], kNewContent);
    EXPECT_EQ(pushes[1]["request"]["confContent"][0], secondContent);
    EXPECT_EQ(pushes[2]["request"]["confContent"][0], secondContent);
    EXPECT_EQ(agent.Calls("StopInstance").size(), 1u);
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(agent.LastAppliedContent(), c.nodeHolds);
    EXPECT_EQ(confRows()[0].Content, secondContent);
    EXPECT_EQ(newestRecordedContent(), secondContent);
  }
}

// The link to the database breaks where the test says, through a proxy
// between the tool and the server: the server runs the COMMIT but its
// answer never comes back (also on the last attempt, after three lost
// sessions), or the idle connection the run takes had its session ended
// after its start-up, as a server restart leaves it. Either way the update
// is recorded once and stopped once, pushed again after each lost session
// only, and the run succeeds.
TEST_F(UpdateE2E, TheRunSucceedsWhenTheLinkBreaksAroundItsCommitOrBeforeItsLock) {
  const std::string recognised = "the update of instance [inst-1] was recorded by an attempt whose answer was lost";
  const int64_t inAnHour =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3600 * 1000;
  struct Case {
    const char* name;
    int kills;  // sessions ended at the task record's insert first
    bool loseCommitAnswer;
    std::string logged;
    int64_t inserts;
    int refusals = 0;               // connections refused after the lost answer
    int64_t lastRecordTime = 1000;  // of the record the update copies
  } cases[] = {
      {"the answer to COMMIT is lost", 0, true, recognised, 1},
      {"the answer to the last attempt's COMMIT is lost", 3, true, recognised, 4},
      {"the idle connection's session is gone", 0, false, "an idle database connection is gone (", 1},
      // The attempts after the lost answer cannot reach the server; the
      // look after the last one can.
      {"the server is unreachable after the lost answer", 0, true, recognised, 1, 3},
      // Not the newest record: the run finds its own by their ids.
      {"the previous record is stamped an hour ahead", 0, true, recognised, 1, 0, inAnHour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_.Exec(R"(DROP TRIGGER IF EXISTS "e2e_kill" ON "task_records")").err);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed(1, true, true, c.lastRecordTime);
    killOnTaskRecordInsert(c.kills);
    PgProxy proxy(env_.host, env_.port);
    throughProxy(proxy);
    if (c.loseCommitAnswer) {
      proxy.LoseAnswerTo("COMMIT");
      proxy.RefuseAfterLostAnswer(c.refusals);
    } else {
      proxy.CloseAfterStartup();
    }
    const fs::path agentDir = dir_.path() / c.name;
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, "");
    writeConfig(agent.port());
    RunResult r = update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
    EXPECT_EQ(taskRecordInserts(), c.inserts);
    EXPECT_EQ(agent.Calls("InternalReloadConf").size(), 1u + c.kills);
    EXPECT_EQ(agent.Calls("StopInstance").size(), 1u);
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(agent.LastAppliedContent(), kNewContent);
    EXPECT_EQ(confRows()[0].Content, kNewContent);
    if (c.lastRecordTime == 1000) expectInStep(agent, kNewContent);
  }
}

// The answer to COMMIT is lost and the server stays unreachable: no look
// can tell whether the update was recorded (it was), so the run must not
// say that nothing was recorded, which would have the operator record it
// twice.
TEST_F(UpdateE2E, ALostCommitAnswerThatNoLookCanClearSaysMayHaveBeenRecorded) {
  seed();
  PgProxy proxy(env_.host, env_.port);
  throughProxy(proxy);
  proxy.LoseAnswerTo("COMMIT");
  proxy.RefuseAfterLostAnswer(-1);
  FakeAgent agent(dir_.path(), "");
  writeConfig(agent.port());
  RunResult r = update();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("the update of instance [inst-1] may have been recorded: the answer to its COMMIT was lost", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("nothing of this run was recorded"), std::string::npos) << r.err;
  EXPECT_EQ(agent.Calls("InternalReloadConf").size(), 1u);
  EXPECT_EQ(records().size(), 2u);
  expectInStep(agent, kNewContent);
}

// The answer to this run's COMMIT is lost, and a second run, which waited
// for the lock, completes before this run takes the lock again: this run's
// records are not the newest, but they are there, so the run is complete
// (and pushes nothing over the second run's file).
TEST_F(UpdateE2E, ARunThatCompletesAfterThisRunsCommitLeavesItRecorded) {
  seed();
  FakeAgent agent(dir_.path(), "");
  PgProxy proxy(env_.host, env_.port);
  throughProxy(proxy);
  proxy.LoseAnswerTo("COMMIT");
  writeConfig(agent.port());
  const std::string second = "newer = 3\n";
  const fs::path secondFile = confFile("second", second);
  Result<db::Orm> holder = db_.Dedicated();
  ASSERT_FALSE(holder.err) << holder.err.Text();
  const int64_t key = commands::InstanceLockKey(kInstance);
  ASSERT_FALSE(holder.value.AdvisoryLock(key, std::chrono::seconds(10)));
  RunResult first, other;
  std::thread firstRun([&] { first = update(); });
  awaitLockWaiters(1);
  std::thread secondRun([&] { other = updateWith(ruz_, secondFile); });
  awaitLockWaiters(2);
  ASSERT_FALSE(holder.value.Exec("SELECT pg_advisory_unlock(?::bigint)", std::to_string(key)).err);
  firstRun.join();
  secondRun.join();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("the update of instance [inst-1] was recorded by an attempt whose answer was lost"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, second}));
  EXPECT_EQ(records().size(), 3u);
  expectInStep(agent, second);
}

// The run's push waits at the node while its lock session ends and a
// second run completes. The first run takes the lock again, and its look is
// cancelled once on a live connection (a table lock of the test's own, then
// pg_cancel_backend): connection and lock are still there, but the look did
// not complete, so the run must look again before anything else, find the
// second run's records and give the node that run's file back.
TEST_F(UpdateE2E, ALookCancelledOnALiveConnectionIsMadeAgain) {
  seed();
  FakeAgent agent(dir_.path(), R"({"InternalReloadConf": {"calls": [{"hold": true}]}})");
  writeConfig(agent.port());
  const std::string second = "newer = 3\n";
  const fs::path secondFile = confFile("second", second);
  RunResult first;
  std::thread firstRun([&] { first = update(); });
  if (agent.AwaitCalls("InternalReloadConf", 1)) {
    EXPECT_EQ(endLockHolder(), 1);
    RunResult other = updateWith(ruz_, secondFile);
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    RawSession blocker(env_);
    EXPECT_TRUE(blocker.Exec("BEGIN"));
    EXPECT_TRUE(blocker.Exec(R"(LOCK TABLE "task_records" IN ACCESS EXCLUSIVE MODE)"));
    agent.Release();
    EXPECT_EQ(cancelWaitingOn("task_records"), 1);
    EXPECT_TRUE(blocker.Exec("COMMIT"));
  } else {
    ADD_FAILURE() << "the push never arrived";
    agent.Release();
  }
  firstRun.join();
  EXPECT_EQ(first.status, 255) << first.out << first.err;
  EXPECT_EQ(first.err, kHandedBack);
  EXPECT_NE(first.out.find("canceling statement due to user request"), std::string::npos) << first.out;
  EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, second, second}));
  EXPECT_EQ(records().size(), 2u);
  expectInStep(agent, second);
}

// Three runs, none of which fails: A's push waits at the node while A's
// lock session ends; B takes the lock, pushes V = 1 and records it; C takes
// the lock and pushes V = 2, and its lock session ends before its
// transaction begins; then A's push takes effect and A gives the node B's
// file back. C takes the lock again and finds the rows as it read them: it
// must push its file again before it records it, so node and manager end
// on V = 2.
TEST_F(UpdateE2E, ThreeRunsWithLostLocksEndInStep) {
  seed();
  FakeAgent agent(dir_.path(), R"({"InternalReloadConf": {"calls": [{"hold": true}]}})");
  const fs::path direct = directRuz(agent.port());
  PgProxy proxy(env_.host, env_.port);
  throughProxy(proxy);
  writeConfig(agent.port());
  const std::string v1 = "V = 1\n", v2 = "V = 2\n";
  const fs::path fileB = confFile("b", v1), fileC = confFile("c", v2);

  RunResult a, b, c;
  std::thread runA([&] { a = update(); });
  std::thread runC;
  if (agent.AwaitCalls("InternalReloadConf", 1)) {
    EXPECT_EQ(endLockHolder(), 1);
    b = updateWith(direct, fileB);
    proxy.HoldAt("BEGIN");
    runC = std::thread([&] { c = updateWith(ruz_, fileC); });
    if (proxy.AwaitHeld()) {
      EXPECT_EQ(endLockHolder(), 1);
    } else {
      ADD_FAILURE() << "C never began its transaction";
    }
  } else {
    ADD_FAILURE() << "A's push never arrived";
  }
  agent.Release();
  runA.join();
  proxy.Release();
  if (runC.joinable()) runC.join();

  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(a.status, 255) << a.out << a.err;
  EXPECT_EQ(a.err, kHandedBack);
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, v1, v2, v1, v2}));
  expectInStep(agent, v2);
}

// Each of the run's four pushes is held at the node while the test ends
// the session that holds the lock: every attempt loses its lock after its
// push, so the run takes the lock once more, looks, and gives the node the
// file the manager records: node and manager end in step.
TEST_F(UpdateE2E, FourPushesEachFollowedByALostLockEndInStep) {
  seed();
  FakeAgent agent(
      dir_.path(),
      R"({"InternalReloadConf": {"calls": [{"hold": true}, {"hold": true}, {"hold": true}, {"hold": true}]}})");
  writeConfig(agent.port());
  RunResult r;
  std::thread run([&] { r = update(); });
  for (size_t n = 1; n <= 4; ++n) {
    if (!agent.AwaitCalls("InternalReloadConf", n)) {
      ADD_FAILURE() << "push " << n << " never arrived";
      break;
    }
    EXPECT_EQ(endLockHolder(), 1);
    agent.Release();
  }
  run.join();
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("nothing of this run was recorded and its database connection was lost after its push; the "
                        "node was given the qengine.conf that the manager records for instance [inst-1] again, so "
                        "both hold the same file; run the update again: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, kNewContent, kNewContent, kNewContent, kOldContent}));
  expectUnchanged();
  expectInStep(agent, kOldContent);
}

// This run's push is answered and checked, and its lock session ends before
// its transaction begins (held at BEGIN by the proxy). Meanwhile a second
// run takes the lock, pushes its file and records nothing: its stop is
// answered with code 5 on every attempt, or it is interrupted during its
// stop. This run takes the lock again and finds the rows as it read them;
// the node holds the other run's file, so this run must push its own again.
TEST_F(UpdateE2E, AFilePushedWhileThisRunsLockWasLostIsReplaced) {
  const std::string other = "other = 5\n";
  const std::string busy = R"({"code": 5, "msg": "busy"})";
  struct Case {
    const char* name;
    std::string stops;  // the agent's script of StopInstance
    bool interrupt;
  } cases[] = {
      {"the other run's stop is answered with code 5",
       R"({"calls": [)" + busy + "," + busy + "," + busy + "," + busy + "]}", false},
      {"the other run is interrupted during its stop", R"({"calls": [{"hold": true}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed();
    const fs::path agentDir = dir_.path() / c.name;
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, R"({"StopInstance": )" + c.stops + "}");
    const fs::path direct = directRuz(agent.port());
    PgProxy proxy(env_.host, env_.port);
    throughProxy(proxy);
    writeConfig(agent.port());
    const fs::path otherFile = confFile("other", other);
    proxy.HoldAt("BEGIN");
    RunResult first, second;
    std::thread firstRun([&] { first = update(); });
    if (proxy.AwaitHeld()) {
      EXPECT_EQ(endLockHolder(), 1);
      std::atomic<pid_t> pid{-1};
      std::thread secondRun([&] { second = updateWith(direct, otherFile, &pid); });
      if (c.interrupt) {
        EXPECT_TRUE(agent.AwaitCalls("StopInstance", 1));
        EXPECT_EQ(::kill(pid.load(), SIGINT), 0);
      }
      secondRun.join();
    } else {
      ADD_FAILURE() << "the first run never began its transaction";
    }
    proxy.Release();
    firstRun.join();
    EXPECT_NE(second.status, 0) << second.out << second.err;
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, other, kNewContent}));
    EXPECT_EQ(records().size(), 2u);
    expectInStep(agent, kNewContent);
  }
}

// SIGINT or SIGTERM while the push is at the node: the run keeps its lock
// (a second run waits for it), says how long it waits, lets the push be
// answered, starts nothing more and says what the node holds, with status
// 128 + the signal. A second signal ends it at once, saying what the node
// may hold.
TEST_F(UpdateE2E, AStopSignalDuringThePushLetsItsAnswerCome) {
  const std::string second = "newer = 3\n";
  const std::string notice = R"(interrupted: waiting up to \d+ s for the node's answer; interrupt again to quit now\n)";
  struct Case {
    const char* name;
    std::vector<int> signals;
    int status;
    std::string err;  // a pattern
    std::string restart = "--restart=true";
  } cases[] = {
      {"SIGINT",
       {SIGINT},
       130,
       notice + R"(the node holds the new qengine\.conf of instance \[inst-1\] but nothing of this run was recorded; )"
                R"(run the update again: interrupted by SIGINT\n)"},
      {"SIGTERM",
       {SIGTERM},
       143,
       notice + R"(the node holds the new qengine\.conf of instance \[inst-1\] but nothing of this run was recorded; )"
                R"(run the update again: interrupted by SIGTERM\n)",
       "--restart=false"},  // nothing to stop: no transaction begins after the signal either
      {"SIGINT twice",
       {SIGINT, SIGINT},
       130,
       notice + R"(nothing of this run was recorded, and the node may hold \(or may still come to hold\) the new )"
                R"(qengine\.conf of instance \[inst-1\]; run the update again: interrupted twice: quit without )"
                R"(waiting\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed();
    const fs::path agentDir = dir_.path() / c.name;
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, R"({"InternalReloadConf": {"calls": [{"hold": true}]}})");
    writeConfig(agent.port());
    const fs::path secondFile = confFile(std::string("second-") + c.name, second);
    RunWatch watch;
    RunResult first, other;
    std::thread firstRun([&] {
      first = RunWithRuz(ruz_, {TUNVEX_BINARY, "update", "--id", kInstance, "--path", newFile_.string(), c.restart},
                         std::chrono::seconds(120), nullptr, &watch);
    });
    std::thread secondRun;
    if (agent.AwaitCalls("InternalReloadConf", 1)) {
      EXPECT_EQ(::kill(watch.Pid(), c.signals[0]), 0);
      EXPECT_TRUE(watch.AwaitErr("interrupt again to quit now"));
      if (c.signals.size() == 1) {
        secondRun = std::thread([&] { other = updateWith(ruz_, secondFile); });
        awaitLockWaiters(1);
      } else {
        EXPECT_EQ(::kill(watch.Pid(), c.signals[1]), 0);
        EXPECT_TRUE(watch.AwaitErr("quit without waiting"));
      }
    } else {
      ADD_FAILURE() << "the push never arrived";
    }
    agent.Release();
    firstRun.join();
    if (secondRun.joinable()) secondRun.join();
    EXPECT_EQ(first.status, c.status) << first.out << first.err;
    EXPECT_TRUE(RE2::FullMatch(first.err, c.err)) << first.err;
    if (c.signals.size() == 1) {
      EXPECT_EQ(other.status, 0) << other.out << other.err;
      EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, second}));
      expectInStep(agent, second);
    } else {
      EXPECT_EQ(pushed(agent), std::vector<std::string>{kNewContent});
      expectUnchanged();
    }
  }
}

// The run's lock is lost after its reads, before its push: the test holds
// the run's connection at its check before the push, ends the session that
// holds the lock, lets a second run complete or not, and lets the first go
// on. It takes the lock again and pushes only when nobody changed the
// instance meanwhile.
TEST_F(UpdateE2E, ALockLostBeforeThePushIsNoticedBeforeThePush) {
  const fs::path secondFile = dir_.path() / "second" / "qengine.conf";
  const std::string secondContent = "newer = 3\n";
  WriteFile(secondFile, secondContent);
  struct Case {
    const char* name;
    bool secondRun;
    int status;
    std::string err;
    std::string inStep;
  } cases[] = {
      {"nobody else ran", false, 0, "", kNewContent},
      {"another run completed", true, 255,
       "the database connection of this run was lost before its push and another update of instance [inst-1] "
       "completed meanwhile: nothing was pushed and nothing of this run was recorded\n",
       secondContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed();
    PgProxy proxy(env_.host, env_.port);
    throughProxy(proxy);
    proxy.HoldAt("SELECT 1");
    const fs::path agentDir = dir_.path() / c.name;
    fs::create_directories(agentDir);
    FakeAgent agent(agentDir, "");
    writeConfig(agent.port());

    RunResult first;
    std::thread firstRun([&] { first = update(); });
    const bool held = proxy.AwaitHeld();
    EXPECT_TRUE(held);
    if (held) {
      EXPECT_EQ(endLockHolder(), 1);
      if (c.secondRun) {
        RunResult second =
            RunWithRuz(ruz_, {TUNVEX_BINARY, "update", "--id", kInstance, "--path", secondFile.string()});
        EXPECT_EQ(second.status, 0) << second.out << second.err;
      }
    }
    proxy.Release();
    firstRun.join();
    EXPECT_EQ(first.status, c.status) << first.out << first.err;
    EXPECT_EQ(first.err, c.err);
    EXPECT_NE(first.out.find("was lost before its push: taking the lock again"), std::string::npos) << first.out;
    auto pushes = agent.Calls("InternalReloadConf");
    ASSERT_EQ(pushes.size(), 1u);  // the first run's when it went on, else the second's
    EXPECT_EQ(pushes[0]["request"]["confContent"][0], c.inStep);
    EXPECT_EQ(records().size(), 2u);
    expectInStep(agent, c.inStep);
  }
}

// The run's lock is lost while its push is at the node: the agent holds
// the push, the test ends the session holding the lock, a second run takes
// the lock, pushes and records its file, and only then does the node take
// the first run's file. The first run finds the second's records and gives
// the node the second run's file again, so node and manager agree.
TEST_F(UpdateE2E, ALockLostWhileThePushIsAtTheNodeEndsWithNodeAndManagerInStep) {
  seed();
  FakeAgent agent(dir_.path(), R"({"InternalReloadConf": {"calls": [{"hold": true}]}})");
  writeConfig(agent.port());
  const fs::path secondFile = dir_.path() / "second" / "qengine.conf";
  const std::string secondContent = "newer = 3\n";
  WriteFile(secondFile, secondContent);

  RunResult first;
  std::thread firstRun([&] { first = update(); });
  const bool arrived = agent.AwaitCalls("InternalReloadConf", 1);
  EXPECT_TRUE(arrived);
  if (arrived) {
    EXPECT_EQ(endLockHolder(), 1);
    RunResult second = RunWithRuz(ruz_, {TUNVEX_BINARY, "update", "--id", kInstance, "--path", secondFile.string()});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
  }
  agent.Release();
  firstRun.join();

  EXPECT_EQ(first.status, 255) << first.out << first.err;
  EXPECT_EQ(first.err,
            "the database connection of this run was lost after its push and another update of instance [inst-1] "
            "completed meanwhile: the node was given that update's qengine.conf again; nothing of this run was "
            "recorded\n");
  auto pushes = agent.Calls("InternalReloadConf");
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0]["request"]["confContent"][0], kNewContent);
  EXPECT_EQ(pushes[1]["request"]["confContent"][0], secondContent);
  EXPECT_EQ(pushes[2]["request"]["confContent"][0], secondContent);
  EXPECT_EQ(agent.Calls("StopInstance").size(), 1u);
  EXPECT_EQ(records().size(), 2u);
  expectInStep(agent, secondContent);
}

// The agent dies while it holds the push and is back on its port two
// seconds later: a later try of the push reaches it and the run completes.
TEST_F(UpdateE2E, AnAgentBackOnItsPortIsReachedAgain) {
  seed();
  const fs::path firstDir = dir_.path() / "agent-1", againDir = dir_.path() / "agent-2";
  fs::create_directories(firstDir);
  fs::create_directories(againDir);
  FakeAgent first(firstDir, R"({"InternalReloadConf": {"hold": true}})");
  writeConfig(first.port());
  RunResult r;
  std::thread run([&] { r = update(); });
  EXPECT_TRUE(first.AwaitCalls("InternalReloadConf", 1));
  first.Kill();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  FakeAgent again(againDir, "", first.port());
  run.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(pushed(again), (std::vector<std::string>{kNewContent}));
  EXPECT_EQ(again.Calls("StopInstance").size(), 1u);
  expectInStep(again, kNewContent);
}

#elif !defined(TUNVEX_E2E_STRESS)

// Real retry timings: the connection pick's 1, 4 and 9 s waits.
TEST_F(UpdateE2E, NoAgentListeningFails) {
  seed();
  writeConfig(ClosedPort());
  RunResult r = update({}, std::chrono::seconds(240));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err, "");
  expectUnchanged();
}

// Real retry timings: the database open's 1, 4, 9, 16 and 25 s waits, for a
// server that refuses every connection (a failure that may heal; one that
// cannot, such as a wrong password, ends after one try: see
// StartUpRefusalsSayWhyOnStandardError).
TEST_F(UpdateE2E, DatabaseThatCannotBeOpenedEndsWithStatusOne) {
  seed();
  fs::path refused = dir_.path() / "refused";
  fs::copy(ruz_, refused, fs::copy_options::recursive);
  std::string closedDb = configYaml(env_, ClosedPort(), 20);
  const std::string dbPort = "\n  port: " + env_.port + "\n";
  closedDb.replace(closedDb.find(dbPort), dbPort.size(), "\n  port: " + std::to_string(ClosedPort()) + "\n");
  WriteFile(refused / "manager/config.yml", closedDb);

  const std::vector<std::string> argv = {TUNVEX_BINARY, "update", "--id", kInstance, "--path", newFile_.string()};
  RunResult down = RunWithRuz(refused, argv, std::chrono::seconds(240));
  EXPECT_EQ(down.status, 1) << down.out << down.err;
  EXPECT_NE(down.out.find("init db connect failed:"), std::string::npos) << down.out;
  EXPECT_EQ(down.out.find("db connect success."), std::string::npos);
  size_t tries = 0;
  for (size_t at = 0; (at = down.out.find("failed to initialize database, got error", at)) != std::string::npos; ++at) {
    ++tries;
  }
  EXPECT_EQ(tries, 5u) << down.out;
  EXPECT_EQ(down.err.rfind("init db connect failed: ", 0), 0u) << down.err;
  EXPECT_NE(down.err.find("Connection refused"), std::string::npos) << down.err;
  expectNoPassword(down);
  expectUnchanged();
}

// A peer that keeps the run's connection open and answers nothing (the
// proxy holds it at BEGIN and never lets it go): the run notices within the
// round trip's 30 s bound and takes the lock again, which the stalled
// session still holds until the test ends it; then it pushes again and
// records.
TEST_F(UpdateE2E, ASilentServerIsNoticedWithinTheRoundTripBound) {
  seed();
  FakeAgent agent(dir_.path(), "");
  PgProxy proxy(env_.host, env_.port);
  throughProxy(proxy);
  writeConfig(agent.port());
  proxy.HoldAt("BEGIN");
  RunResult r;
  std::thread run([&] { r = update({}, std::chrono::seconds(240)); });
  EXPECT_TRUE(proxy.AwaitHeld());
  awaitLockWaiters(1);  // the run gave up on its silent connection
  EXPECT_EQ(endLockHolder(), 1);
  run.join();
  proxy.Release();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the database server did not answer within 30s: the connection is closed"), std::string::npos)
      << r.out;
  EXPECT_EQ(pushed(agent), (std::vector<std::string>{kNewContent, kNewContent}));
  expectInStep(agent, kNewContent);
}

// The push's answer never comes within the operate timeout, and the node
// takes the file only after that: the run cannot tell whether the node
// holds its file, and says that it may hold it or still come to. A second
// run then completes; when the late push lands, the node holds the first
// run's file over the second's record, as the first run's text warned.
TEST_F(UpdateE2E, APushAnsweredPastTheOperateTimeoutSaysTheNodeMayHoldIt) {
  seed();
  FakeAgent agent(dir_.path(), R"({"InternalReloadConf": {"calls": [{"hold": true, "late": true}]}})");
  writeConfig(agent.port(), 2);
  RunResult r = update({}, std::chrono::seconds(240));
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(RE2::FullMatch(
      r.err, R"(nothing of this run was recorded, and the node may hold \(or may still come to hold\) the new )"
             R"(qengine\.conf of instance \[inst-1\]: the push was sent and no answer came \(.*DeadlineExceeded.*\); )"
             R"(run the update again\n)"))
      << r.err;
  EXPECT_EQ(agent.Calls("InternalReloadConf").size(), 1u);
  EXPECT_TRUE(agent.Calls("StopInstance").empty());
  expectUnchanged();

  const std::string second = "newer = 3\n";
  RunResult other = updateWith(ruz_, confFile("second", second));
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  agent.Release();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (agent.Replies().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(agent.LastAppliedContent(), kNewContent);
  EXPECT_EQ(confRows()[0].Content, second);
  EXPECT_EQ(newestRecordedContent(), second);
}

#else

// Randomised: four runs of one instance at once, each with a file of its
// own, while the session that holds the lock is ended at random moments,
// pushes and stops are answered with codes at random, and in a few trials
// one push or stop is answered only after the operate timeout (the node
// carries it out all the same). After each trial every run that ended with
// status 0 has its records in the manager, and the node's file, the
// configuration row and the newest record are one content unless some
// run's error says that they may differ. The plan of each trial comes from
// its seed (TUNVEX_STRESS_SEED sets the first), which a failure names.
TEST_F(UpdateE2E, RandomLockLossesNeverLeaveNodeAndManagerApartUnsaid) {
  const char* given = std::getenv("TUNVEX_STRESS_SEED");
  const uint64_t first = given != nullptr ? std::strtoull(given, nullptr, 10) : 20261218;
  const std::vector<std::string> outOfStep = {"the node holds the new", "the node may hold", "may have given the node",
                                              "may have been recorded", "may differ"};
  constexpr int kRuns = 4;
  // A late answer costs its run the operate timeout and the call's waits
  // (some 16 s): in three trials of the twenty only.
  const std::string late = R"({"late": true, "delayMs": 2500})";
  for (uint64_t trial = first; trial < first + 20; ++trial) {
    SCOPED_TRACE("TUNVEX_STRESS_SEED=" + std::to_string(trial));
    std::mt19937_64 rng(trial);
    ASSERT_FALSE(db_.Exec("TRUNCATE instances, instance_confs, task_records, task_record_confs").err);
    seed();
    // Pushes and stops take a while (so that a lock lost meanwhile lets
    // another run in); a third of the stops and a fifth of the pushes are
    // refused with a code.
    const int latePush = (trial - first) % 7 == 3 && (trial - first) != 10 ? static_cast<int>(rng() % 4) : -1;
    const int lateStop = (trial - first) == 10 ? static_cast<int>(rng() % 4) : -1;
    std::string stops, pushes;
    for (int i = 0; i < 16; ++i) {
      const char* sep = i ? "," : "";
      if (i == lateStop) {
        stops += sep + late;
      } else {
        stops += fmt::Sprintf(R"(%s{"delayMs": %d%s})", sep, rng() % 150, rng() % 3 == 0 ? R"(, "code": 5)" : "");
      }
      if (i == latePush) {
        pushes += sep + late;
      } else {
        pushes += fmt::Sprintf(R"(%s{"delayMs": %d%s})", sep, 50 + rng() % 250,
                               rng() % 5 == 0 ? R"(, "code": 7, "msg": "node busy")" : "");
      }
    }
    const fs::path trialDir = dir_.path() / std::to_string(trial);
    fs::create_directories(trialDir);
    FakeAgent agent(trialDir, R"({"StopInstance": {"calls": [)" + stops + R"(]}, "InternalReloadConf": {"calls": [)" +
                                  pushes + "]}}");
    writeConfig(agent.port(), 2);
    std::vector<std::chrono::milliseconds> kills(2 + rng() % 6);
    for (auto& k : kills) k = std::chrono::milliseconds(50 + rng() % 400);
    std::vector<std::string> contents;
    std::vector<fs::path> files;
    for (int i = 0; i < kRuns; ++i) {
      contents.push_back("run = " + std::to_string(i) + "\n");
      files.push_back(confFile(std::to_string(trial) + "-" + std::to_string(i), contents.back()));
    }

    RunResult runs[kRuns];
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) threads.emplace_back([&, i] { runs[i] = updateWith(ruz_, files[i]); });
    for (std::chrono::milliseconds k : kills) {
      std::this_thread::sleep_for(k);
      endLockHolder();
    }
    for (std::thread& t : threads) t.join();
    // A late call lands within its 2.5 s after its run gave up on it.
    const auto landed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (agent.Replies().size() < agent.Calls().size() && std::chrono::steady_clock::now() < landed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    bool said = false;
    std::string report;
    for (int i = 0; i < kRuns; ++i) {
      report += "run " + std::to_string(i) + ": " + std::to_string(runs[i].status) + " " + runs[i].err;
      if (runs[i].status == 0) {
        int64_t n = 0;
        Result<db::Rows> r = db_.Raw(R"(SELECT count(*) FROM "task_record_confs" WHERE "content" = ?)", contents[i]);
        EXPECT_FALSE(r.err || r.value.Scan(0, 0, n));
        EXPECT_EQ(n, 1) << "run " << i << " ended with status 0 without its record";
        continue;
      }
      for (const std::string& phrase : outOfStep) said = said || runs[i].err.find(phrase) != std::string::npos;
    }
    const std::string node = agent.LastAppliedContent(), row = confRows()[0].Content, newest = newestRecordedContent();
    if (node != row || row != newest) {
      EXPECT_TRUE(said) << "node " << node << "row " << row << "newest record " << newest << report;
    }
  }
}

#endif

}  // namespace
}  // namespace tunvex::e2e
