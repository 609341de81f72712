// The data-access queries against seeded rows in a private database: found,
// not found (with the coded error and the log line) and database failures.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/common/err_code/err_code.h"
#include "pkg/dao/cluster/cert_source.h"
#include "pkg/dao/cluster/cluster.h"
#include "pkg/dao/deploy/deploy.h"
#include "pkg/dao/sys/sys.h"
#include "pkg/db/db.h"
#include "pkg/db/db_test_support.h"

namespace tunvex::dao {
namespace {

using db::testing::CaptureLogs;

// Connects with the configured database first, because PostgreSQL cannot drop the database a
// session is connected to, then opens a second handle on the new one. FORCE ends sessions that an
// interrupted run left behind, which would otherwise block the DROP.
Result<db::Orm> freshDatabase() {
  std::optional<db::DBConfig> cfg = db::testing::TestDBConfig();
  // Without a configuration the suite fails with this hint instead of being skipped.
  if (!cfg) return NewError("run through tests/pg/with_pg");
  Result<db::Orm> admin = db::Open(*cfg, nullptr);
  if (admin.err) return admin.err;
  if (Result<int64_t> r = admin.value.Exec(R"(DROP DATABASE IF EXISTS "tunvex_dao_test" WITH (FORCE))"); r.err) {
    return r.err;
  }
  if (Result<int64_t> r = admin.value.Exec(R"(CREATE DATABASE "tunvex_dao_test")"); r.err) return r.err;
  cfg->db = "tunvex_dao_test";
  auto logger = db::NewLogger(db::LogConfig{});
  logger->LogMode(db::LogLevel::Info);
  return db::Open(*cfg, logger);
}

// Shares one database among the tests of the suite: it is created once, its tables are emptied
// before each test, and log lines are captured while a test runs.
class Dao : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<db::Orm> opened = freshDatabase();
    ASSERT_FALSE(opened.err) << opened.err.Text();
    // The functions under test reach the database through this global handle, so it has to be set
    // before any of them is called.
    db::DB.DB = opened.value;
    // A test that touches another table needs its descriptor here and its name in the SetUp list,
    // or rows would leak from one test into the next.
    const db::TableInfo* tables[] = {&model::Instance::Descriptor(),       &model::InstanceConf::Descriptor(),
                                     &model::AddrCert::Descriptor(),       &model::TaskRecord::Descriptor(),
                                     &model::TaskRecordConf::Descriptor(), &model::SysConfig::Descriptor(),
                                     &model::AgentDocker::Descriptor()};
    ASSERT_FALSE(db::CreateTables(db::DB.DB, tables));
  }

  void SetUp() override {
    // Stops the test when the suite set-up left no usable handle.
    ASSERT_TRUE(db::DB.DB);
    // The tables outlive a test, so the rows of the previous one are deleted here. Without this,
    // the fixed ids such as "a" and "b" could collide and the counts would be off.
    for (const char* table : {"instances", "instance_confs", "addr_certs", "task_records", "task_record_confs",
                              "sys_config", "agent_dockers"}) {
      ASSERT_FALSE(
          db::internal::RunSql(h(), "DELETE FROM " + db::QuoteIdent(table), {}, std::source_location::current()).err);
    }
    // Installed after the clean-up, so that the capture begins with the test's own statements.
    logs = CaptureLogs::Install();
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, and then logs is still null.
    if (logs) logs->Uninstall();
  }

  static const db::Orm& h() { return db::DB.DB; }

  // The error-level lines other than SQL traces.
  std::vector<std::string> errorLines() {
    std::vector<std::string> out;
    // Take empties the capture, so each call returns only the lines since the previous one. Tests
    // rely on this to check one step at a time.
    for (const auto& r : logs->Take()) {
      // SQL traces carry the marker "[rows:" and are dropped, since a failing statement may be
      // traced at error level too.
      if (r.level == logging::LogLevel::Error && r.text.find("[rows:") == std::string::npos) out.push_back(r.text);
    }
    return out;
  }

  // Moves a table away for the body of a test that needs a failing query.
  struct Away {
    // The name without the suffix; both renames derive the other name from it, as in "instances"
    // and "instances_away".
    std::string table;
    explicit Away(std::string t) : table(std::move(t)) {
      EXPECT_FALSE(db::internal::RunSql(
                       h(), "ALTER TABLE " + db::QuoteIdent(table) + " RENAME TO " + db::QuoteIdent(table + "_away"),
                       {}, std::source_location::current())
                       .err);
    }
    // Runs when the test body ends, also after a failed ASSERT returns early. If the table stayed
    // away, the DELETE in the next SetUp would fail.
    ~Away() {
      EXPECT_FALSE(db::internal::RunSql(
                       h(), "ALTER TABLE " + db::QuoteIdent(table + "_away") + " RENAME TO " + db::QuoteIdent(table),
                       {}, std::source_location::current())
                       .err);
    }
  };

  // Null until SetUp has passed its database steps.
  std::shared_ptr<CaptureLogs> logs;
};

// Builds an instance that is not yet stored. The two manager addresses are fixed, so that a test
// can check the list column after reading it back.
model::Instance instance(const std::string& id, const std::string& region, const std::string& az,
                         ::agent::Module module) {
  model::Instance i;
  i.InstanceId = id;
  i.Region = region;
  i.Az = az;
  i.Module = module;
  i.ManagerIp = model::Strs{"192.0.2.1", "192.0.2.2"};
  return i;
}

TEST_F(Dao, InstanceByInstanceId) {
  model::Instance krd = instance("krd-1", "r1", "az1", ::agent::KRD);
  // Insert takes the model by reference, and the id it holds afterwards is compared below.
  ASSERT_FALSE(h().Insert(krd));
  Result<model::Instance> got = cluster::GetInstanceByInstanceId("krd-1");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.ID, krd.ID);
  EXPECT_EQ(got.value.Module, ::agent::KRD);
  // Both addresses must come back, in the order inserted.
  EXPECT_EQ(got.value.ManagerIp, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(errorLines().empty());

  // No row is a query failure here, not "record not found".
  got = cluster::GetInstanceByInstanceId("nope");
  // Is() rather than ==, because the reason is wrapped around the coded error. The text check
  // after it makes sure the instance id reaches the operator.
  EXPECT_TRUE(got.err.Is(err_code::QueryDataFailed()));
  EXPECT_NE(got.err.Text().find("instance [nope] not found"), std::string::npos) << got.err.Text();
  EXPECT_EQ(errorLines(), (std::vector<std::string>{"get instance by instanceId [nope] failed: record not found"}));
}

TEST_F(Dao, ConfsAndConfById) {
  std::vector<model::InstanceConf> rows(2);
  rows[0].InstanceId = rows[1].InstanceId = "krd-1";
  rows[0].Filename = "qengine.conf";
  rows[1].Filename = "ca_cert.pem";
  // Only this row gets a module, so the lookup by id below can check that the enum survives the
  // round trip.
  rows[1].Module = ::agent::KRD;
  ASSERT_FALSE(h().Insert(rows));

  Result<std::vector<model::InstanceConf>> confs = cluster::GetConfsByInstanceId("krd-1");
  ASSERT_FALSE(confs.err);
  // Only the count is compared, because the query asks for no particular order.
  EXPECT_EQ(confs.value.size(), 2u);
  confs = cluster::GetConfsByInstanceId("other");
  EXPECT_FALSE(confs.err);
  EXPECT_TRUE(confs.value.empty());

  // The test sets no id, so it uses the one rows[1] holds after Insert.
  Result<model::InstanceConf> byId = cluster::GetInstanceConfId(rows[1].ID);
  ASSERT_FALSE(byId.err);
  EXPECT_EQ(byId.value.Filename, "ca_cert.pem");
  EXPECT_EQ(byId.value.Module, ::agent::KRD);
  // Neither the hits nor the empty list may log an error. The call also clears the capture for the
  // next check.
  EXPECT_TRUE(errorLines().empty());

  byId = cluster::GetInstanceConfId("missing");
  EXPECT_TRUE(byId.err == err_code::RecordNotFound());
  EXPECT_EQ(errorLines(), (std::vector<std::string>{"get InstanceConf by id[missing] failed: record not found"}));

  // With the table renamed the queries themselves fail, so GetInstanceConfId has to answer
  // QueryDataFailed here where it answered RecordNotFound above.
  Away away("instance_confs");
  confs = cluster::GetConfsByInstanceId("krd-1");
  EXPECT_TRUE(confs.err == err_code::QueryDataFailed());
  byId = cluster::GetInstanceConfId(rows[0].ID);
  EXPECT_TRUE(byId.err == err_code::QueryDataFailed());
  std::vector<std::string> lines = errorLines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 tests for a prefix. The rest of the line is the server's message and is
  // left open.
  EXPECT_EQ(lines[0].rfind("get confs by instanceId [krd-1] failed: ERROR: relation", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("get InstanceConf by id[" + rows[0].ID + "] failed: ERROR:", 0), 0u) << lines[1];
}

TEST_F(Dao, AddrCertByAddr) {
  std::vector<model::AddrCert> certs(3);
  // "b" is stored before "a", so taking rows in insertion order would give conf-b; sorting by id
  // gives conf-a.
  certs[0].ID = "b";
  certs[0].InstanceAddress = "10.0.0.1:9000";
  certs[0].InstanceConfId = "conf-b";
  certs[1].ID = "a";
  certs[1].InstanceAddress = "10.0.0.1:9000";
  certs[1].InstanceConfId = "conf-a";
  certs[2].ID = "c";
  certs[2].InstanceAddress = "10.0.0.2:9000";
  ASSERT_FALSE(h().Insert(certs));
  Result<model::AddrCert> got = cluster::GetAddrCertByAddr("10.0.0.1:9000");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.InstanceConfId, "conf-a");  // the first by id

  got = cluster::GetAddrCertByAddr("10.9.9.9:1");
  EXPECT_TRUE(got.err == err_code::RecordNotFound());
  EXPECT_EQ(errorLines(),
            (std::vector<std::string>{"get addrCert by instance_address[10.9.9.9:1] failed: record not found"}));
}

// Walks the callbacks the way a connection would: address to configuration id, id to content, and
// then the container files.
TEST_F(Dao, CertSourceOfDataServiceConnections) {
  grpc_util::KrdCertSource src = cluster::KrdCertSourceFromDB();

  model::AddrCert cert;
  cert.InstanceAddress = "10.0.0.5:9000";
  cert.InstanceConfId = "ca-row";
  ASSERT_FALSE(h().Insert(cert));
  model::InstanceConf caRow;
  caRow.ID = "ca-row";
  caRow.Filename = "ca_cert.pem";
  caRow.Content = "PEM of the address";
  ASSERT_FALSE(h().Insert(caRow));
  // The address leads to "ca-row", and that value is the key for the content lookup that follows.
  Result<std::string> confId = src.AddrCertConfId("10.0.0.5:9000");
  ASSERT_FALSE(confId.err);
  Result<std::string> content = src.InstanceConfContent(confId.value);
  ASSERT_FALSE(content.err);
  EXPECT_EQ(content.value, "PEM of the address");
  // Errors of the two lookups must come through the callbacks unchanged, so comparison by identity
  // still works.
  EXPECT_TRUE(src.AddrCertConfId("10.0.0.6:9000").err == err_code::RecordNotFound());
  EXPECT_TRUE(src.InstanceConfContent("missing").err == err_code::RecordNotFound());

  // No container of a data-service instance yet: the ORM's own error.
  Result<std::vector<grpc_util::CertFile>> files = src.KrdDockerConfs();
  EXPECT_TRUE(files.err.Is(db::ErrRecordNotFound)) << files.err.Text();

  // One container record to seed; ca is a marker text that tells which record was chosen.
  struct Row {
    const char* id;
    ::agent::Module module;
    const char* ca;
  };
  // The order is chosen to expose a wrong query. Without the module filter "a" would win, and by
  // insertion order or by the order of the module list "c" would. Filtering and then sorting by id
  // leaves "b", whose marker is "osd".
  const Row rows[] = {{"a", ::agent::PROMETHEUS, "not a data service"},
                      {"c", ::agent::KRD, "krd"},
                      {"b", ::agent::OSD, "osd"},
                      {"d", ::agent::USS, "uss"}};
  for (const Row& r : rows) {
    model::AgentDocker d;
    d.ID = r.id;
    d.ContainerID = std::string("container-") + r.id;
    d.InstanceId = std::string("instance-") + r.id;
    d.Module = r.module;
    ::agent::Conf other;
    other.set_filename("qengine.conf");
    other.set_content("x");
    ::agent::Conf ca;
    ca.set_filename("ca_cert.pem");
    ca.set_content(r.ca);
    // The CA is second in the list, so reading it at index 1 also checks that the file order is
    // kept.
    d.Conf = model::AgentConf{other, ca};
    ASSERT_FALSE(h().Insert(d));
  }
  files = src.KrdDockerConfs();
  ASSERT_FALSE(files.err) << files.err.Text();
  ASSERT_EQ(files.value.size(), 2u);  // the first data-service container by id: "b"
  EXPECT_EQ(files.value[1].filename, "ca_cert.pem");
  EXPECT_EQ(files.value[1].content, "osd");
}

TEST_F(Dao, InstancesByRegionAzModule) {
  // p3 differs from the wanted rows in its zone alone and k1 in its module alone, so a lost
  // condition would let one of them in. The region is checked by the "r2" query below.
  std::vector<model::Instance> rows{
      instance("p1", "r1", "az1", ::agent::PROMETHEUS), instance("p2", "r1", "az1", ::agent::PROMETHEUS),
      instance("p3", "r1", "az2", ::agent::PROMETHEUS), instance("k1", "r1", "az1", ::agent::KRD)};
  ASSERT_FALSE(h().Insert(rows));
  std::vector<model::Instance> got = cluster::QueryInstanceByRegionAzModule("r1", "az1", ::agent::PROMETHEUS);
  // Collected in a set, because the query gives no order.
  std::set<std::string> ids;
  for (const auto& i : got) ids.insert(i.InstanceId);
  EXPECT_EQ(ids, (std::set<std::string>{"p1", "p2"}));
  EXPECT_TRUE(cluster::QueryInstanceByRegionAzModule("r2", "az1", ::agent::PROMETHEUS).empty());

  // A failure is not reported: an empty list and no line of its own.
  logs->Take();
  // The same arguments found p1 and p2 above, so an empty result can now come only from the failed
  // query.
  Away away("instances");
  EXPECT_TRUE(cluster::QueryInstanceByRegionAzModule("r1", "az1", ::agent::PROMETHEUS).empty());
  EXPECT_TRUE(errorLines().empty());
}

// Seeds task records of instance "i1" (and one of "i2"); each field that
// matters to the choice is set, every other left empty.
struct Seed {
  const char* id;
  const char* instance;
  const char* status;
  const char* deployTaskId;  // nullptr: NULL in the column
  const char* funcType;      // nullptr: NULL in the column
  int64_t createTime;
};

TEST_F(Dao, LastSuccessRecord) {
  // With an empty deployment task id, each "i1" record later than 200 breaks exactly one
  // condition: the function type at 300, the status at 400, an empty id at 500, a NULL id at 600
  // and a NULL function type at 700. "other" is the newest of all but belongs to another instance.
  // Losing a condition therefore changes which record is returned.
  const Seed seeds[] = {
      {"old", "i1", "success", "d1", "DEPLOY", 100},       {"tie-z", "i1", "success", "d3", "UPGRADE", 200},
      {"tie-a", "i1", "success", "d4", "SCALE", 200},  // equal time, smaller id: taken
      {"rolled", "i1", "success", "d2", "ROLLBACK", 300},  {"failed", "i1", "failed", "d5", "UPGRADE", 400},
      {"empty-task", "i1", "success", "", "UPGRADE", 500}, {"null-task", "i1", "success", nullptr, "UPGRADE", 600},
      {"null-func", "i1", "success", "d6", nullptr, 700},  {"other", "i2", "success", "d7", "DEPLOY", 900},
  };
  for (const Seed& s : seeds) {
    model::TaskRecord r;
    r.ID = s.id;
    r.InstanceId = s.instance;
    r.InstanceDeployStatus = s.status;
    // Stored as empty text first; the UPDATE statements below turn it into NULL where the seed has
    // nullptr.
    r.DeployTaskId = s.deployTaskId ? s.deployTaskId : "";
    r.FuncType = s.funcType ? s.funcType : "";
    r.CreateTime = s.createTime;
    r.Module = ::agent::KRD;
    ASSERT_FALSE(h().Insert(r));
    if (!s.deployTaskId) {
      ASSERT_FALSE(h().Exec(R"(UPDATE "task_records" SET "deploy_task_id" = NULL WHERE "id" = ?)", s.id).err);
    }
    if (!s.funcType) {
      ASSERT_FALSE(h().Exec(R"(UPDATE "task_records" SET "func_type" = NULL WHERE "id" = ?)", s.id).err);
    }
  }
  // Two files belong to "tie-a" and one to "tie-z", so the count also shows whose files were read.
  std::vector<model::TaskRecordConf> files(3);
  files[0].TaskRecordId = files[1].TaskRecordId = "tie-a";
  files[2].TaskRecordId = "tie-z";
  files[0].Filename = "qengine.conf";
  files[0].Content = "a = 1\n";
  files[0].Args = model::JSONMap{{"port", "5051"}};
  files[0].ContainerPath = "/etc/krd/qengine.conf";
  files[1].Filename = "log.xml";
  for (auto& f : files) f.InstanceId = "i1";
  ASSERT_FALSE(h().Insert(files));

  // With the update command's empty deployment task id: rollbacks, failed
  // runs, empty and NULL deployment task ids and NULL function types are
  // passed over; of two equal times the smaller id wins.
  Result<model::TaskRecord> last = deploy::GetLastSuccessRecord("i1", "");
  ASSERT_FALSE(last.err) << last.err.Text();
  EXPECT_EQ(last.value.ID, "tie-a");
  ASSERT_EQ(last.value.Confs.size(), 2u);
  std::map<std::string, model::InstanceConf> byName;
  // Looked up by file name, because the per-file records are read in no fixed order.
  for (const auto& c : last.value.Confs) byName[c.Filename] = c;
  const model::InstanceConf& q = byName["qengine.conf"];
  EXPECT_EQ(q.InstanceId, "i1");
  EXPECT_EQ(q.Content, "a = 1\n");
  EXPECT_EQ(q.Args, (model::JSONMap{{"port", "5051"}}));
  EXPECT_EQ(q.ContainerPath, "/etc/krd/qengine.conf");
  EXPECT_EQ(q.Module, ::agent::KRD);  // from the task record
  // The id and creation time are not copied from the per-file record, so they keep their defaults.
  EXPECT_TRUE(q.ID.empty());
  EXPECT_EQ(q.CreateTime, 0);

  // Only the deployment task id given is left out: an empty one is taken
  // when another is asked for.
  last = deploy::GetLastSuccessRecord("i1", "d4");
  ASSERT_FALSE(last.err);
  // The records at 600 and 700 are still passed over, since comparing NULL with <> is never true.
  // At 500 the empty id differs from "d4", so that record is the newest match.
  EXPECT_EQ(last.value.ID, "empty-task");

  // A record without per-file records comes with an empty Confs.
  last = deploy::GetLastSuccessRecord("i2", "");
  ASSERT_FALSE(last.err);
  EXPECT_EQ(last.value.ID, "other");
  EXPECT_TRUE(last.value.Confs.empty());
  EXPECT_TRUE(errorLines().empty());

  // An unknown instance is reported as QueryDataFailed as well; only the log line tells that no
  // record was found.
  last = deploy::GetLastSuccessRecord("none", "");
  EXPECT_TRUE(last.err == err_code::QueryDataFailed());
  EXPECT_EQ(errorLines(), (std::vector<std::string>{"Get completed TaskRecord by instanceId [none] and not "
                                                    "deploy_task_id [] failed: record not found"}));

  // A failing per-file read fails the whole read.
  Away away("task_record_confs");
  // The task record is still found and only its files cannot be read, so the error comes from
  // GetTaskRecordConfs and its line names the record "tie-a".
  last = deploy::GetLastSuccessRecord("i1", "");
  EXPECT_TRUE(last.err == err_code::QueryDataFailed());
  std::vector<std::string> lines = errorLines();
  // A single line shows that GetLastSuccessRecord passes the error on without logging it again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("get task record confs by deployTaskId: tie-a failed, err:ERROR:", 0), 0u) << lines[0];
}

TEST_F(Dao, TaskRecordConfs) {
  std::vector<model::TaskRecordConf> files(2);
  // No task record "rec" exists; the read goes by task_record_id alone.
  files[0].TaskRecordId = files[1].TaskRecordId = "rec";
  ASSERT_FALSE(h().Insert(files));
  Result<std::vector<model::TaskRecordConf>> got = deploy::GetTaskRecordConfs("rec");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.size(), 2u);
  got = deploy::GetTaskRecordConfs("none");
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.value.empty());
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(Dao, SysConfigByType) {
  std::vector<model::SysConfig> rows(3);
  rows[0].ConfigType = rows[1].ConfigType = "ntp_server";
  rows[0].ConfigKey = "address";
  rows[0].ConfigValue = "192.0.2.123";
  rows[1].ConfigKey = "timeout";
  // A row of another group, which the query for "ntp_server" must leave out.
  rows[2].ConfigType = "alert";
  rows[2].ConfigKey = "mode";
  ASSERT_FALSE(h().Insert(rows));
  Result<std::vector<model::SysConfig>> got = sys::QuerySysConfigByType("ntp_server");
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.size(), 2u);
  got = sys::QuerySysConfigByType("nothing");
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.value.empty());

  // The engine's error comes back unchanged (not a coded error), unlogged
  // here.
  logs->Take();
  Away away("sys_config");
  got = sys::QuerySysConfigByType("ntp_server");
  ASSERT_TRUE(got.err);
  // The server's error can still be found by its type, which a coded error in its place would
  // prevent.
  EXPECT_NE(got.err.As<db::PgError>(), nullptr);
  EXPECT_FALSE(got.err == err_code::QueryDataFailed());
  // The result carries a list beside the error; nothing was read here, so it is empty.
  EXPECT_TRUE(got.value.empty());
  EXPECT_TRUE(errorLines().empty());
}

}  // namespace
}  // namespace tunvex::dao
