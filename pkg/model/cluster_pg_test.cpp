// Cluster, node agent and image tables in a private database: the created
// schema against the expected table below, every column's stored text
// after a full insert, the create_by default, fields that are not stored,
// the hook-less task_v1, and the SSH password never in clear in the
// database, the SQL trace or the JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/json.h"
#include "pkg/model/agent.h"
#include "pkg/model/cluster.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace ts = testsupport;

struct TableSchema {
  std::string table;
  std::vector<ts::ColumnInfo> columns;
  std::vector<ts::IndexInfo> indexes;
};

// Columns in order (type, NOT NULL, default) and indexes by name.
const std::vector<TableSchema>& expectedSchema() {
  static const std::vector<TableSchema> tables = {
      {"agent_tasks",
       {{"type", "varchar(64)", false, ""},
        {"msg", "text", false, ""},
        {"task_status", "varchar(32)", false, ""},
        {"cost_time", "bigint", false, ""},
        {"retry_time", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {{"agent_tasks_pkey", true, {"id"}}, {"idx_agent_tasks_id", false, {"id"}}}},
      {"agent_task_records",
       {{"server_id", "varchar(255)", false, ""},
        {"host_name", "text", false, ""},
        {"agent_task_id", "varchar(255)", false, ""},
        {"index", "bigint", false, ""},
        {"deploy_status", "varchar(32)", false, ""},
        {"msg", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"agent_task_records_pkey", true, {"id"}}, {"idx_agent_task_records_id", false, {"id"}}}},
      {"agent_servers",
       {{"server_id", "varchar(255)", false, ""},
        {"agent_status", "varchar(16)", false, ""},
        {"agent_version", "varchar(256)", false, ""},
        {"activate_time", "bigint", false, ""},
        {"port", "bigint", false, ""},
        {"host_name", "varchar(256)", false, ""},
        {"ssh_ip", "varchar(64)", false, ""},
        {"ssh_port", "bigint", false, ""},
        {"user", "varchar(64)", false, ""},
        {"password", "varchar(512)", false, ""},  // widened: holds the encrypted form
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"agent_servers_pkey", true, {"id"}},
        {"agent_servers_server_id_key", true, {"server_id"}},
        {"idx_agent_servers_id", false, {"id"}}}},
      {"agent_hb_timeouts",
       {{"server_id", "varchar(255)", false, ""},
        {"timeout_hb_count", "bigint", false, ""},
        {"is_alarm", "boolean", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"agent_hb_timeouts_pkey", true, {"id"}}, {"idx_agent_hb_timeouts_id", false, {"id"}}}},
      {"clusters",
       {{"cluster_name", "varchar(64)", false, ""},
        {"instance_prefix", "varchar(64)", false, ""},
        {"module", "integer", false, ""},
        {"image", "varchar(256)", false, ""},
        {"replication", "bigint", false, ""},
        {"health_status", "varchar(32)", false, ""},
        {"health_msg", "text", false, ""},
        {"run_status", "varchar(32)", false, ""},
        {"deploy_status", "varchar(32)", false, ""},
        {"perf_mode", "varchar(16)", false, ""},
        {"storage_type", "varchar(16)", false, ""},
        {"is_delete", "boolean", false, ""},
        {"is_extend", "boolean", false, ""},
        {"is_scattered", "boolean", false, ""},
        {"create_by", "varchar(255)", false, "'kzm'::character varying"},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {{"clusters_pkey", true, {"id"}}, {"idx_clusters_id", false, {"id"}}}},
      {"cluster_dependencies",
       {{"cluster_id", "varchar(255)", false, ""},
        {"module", "integer", false, ""},
        {"dep_cluster_id", "varchar(255)", false, ""},
        {"dep_cluster_type", "integer", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"cluster_dependencies_pkey", true, {"id"}}, {"idx_cluster_dependencies_id", false, {"id"}}}},
      {"krd_config_centers",
       {{"module", "integer", false, ""},
        {"version", "varchar(12)", false, ""},
        {"content", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_krd_config_centers_id", false, {"id"}}, {"krd_config_centers_pkey", true, {"id"}}}},
      {"ec_index_clusters",
       {{"cluster_id", "varchar(255)", false, ""},
        {"q_cluster_id", "varchar(255)", false, ""},
        {"q_monitor_id", "varchar(255)", false, ""},
        {"index_krd_id", "bigint", false, ""},
        {"net_work_type", "varchar(255)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"ec_index_clusters_pkey", true, {"id"}}, {"idx_ec_index_clusters_id", false, {"id"}}}},
      {"ec_index_instances",
       {{"cluster_id", "varchar(255)", false, ""},
        {"instance_id", "varchar(255)", false, ""},
        {"server_id", "varchar(255)", false, ""},
        {"view_ip", "varchar(255)", false, ""},
        {"view_port", "integer", false, ""},
        {"service_ip", "varchar(255)", false, ""},
        {"service_port", "integer", false, ""},
        {"krd_client_id", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"ec_index_instances_pkey", true, {"id"}}, {"idx_ec_index_instances_id", false, {"id"}}}},
      {"images",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"arch", "text", false, ""},
        {"module", "integer", false, ""},
        {"image", "varchar(256)", false, ""}},
       {{"idx_images_id", false, {"id"}}, {"idx_images_image", false, {"image"}}, {"images_pkey", true, {"id"}}}},
      {"task_v1",
       {{"task_id", "varchar(256)", false, ""},
        {"deploy_task_id", "varchar(256)", false, ""},
        {"result", "varchar(256)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_task_v1_id", false, {"id"}}, {"task_v1_pkey", true, {"id"}}}},
      {"qmonitor_instances",
       {{"cluster_id", "varchar(255)", false, ""},
        {"cluster_name", "varchar(64)", false, ""},
        {"instance_id", "varchar(255)", false, ""},
        {"server_id", "varchar(255)", false, ""},
        {"instance_ip", "varchar(255)", false, ""},
        {"instance_port", "integer", false, ""},
        {"instance_index", "bigint", false, ""},
        {"instance_krd_client_id", "bigint", false, ""},
        {"instance_krd_group_id", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_qmonitor_instances_id", false, {"id"}}, {"qmonitor_instances_pkey", true, {"id"}}}},
      {"qmonitor_groups",
       {{"cluster_id", "varchar(255)", false, ""},
        {"group_id", "bigint", false, ""},
        {"group_name", "varchar(64)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_qmonitor_groups_id", false, {"id"}}, {"qmonitor_groups_pkey", true, {"id"}}}},
  };
  return tables;
}

// Every column carries its description, but the base record's id and
// times (task_v1 declares its own and describes them).
std::vector<std::string> describedColumns(const TableSchema& t) {
  std::vector<std::string> out;
  for (const ts::ColumnInfo& c : t.columns) {
    bool base = c.name == "id" || c.name == "create_time" || c.name == "update_time";
    if (t.table == "task_v1" || !base) out.push_back(c.name);
  }
  return out;
}

class ClusterPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTables();
    ts::SqlTrace quiet;  // the statements that create the tables
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_cluster_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
  }

  static inline db::Orm h;
  ts::SecretKeyFile key;
  ts::SqlTrace trace;
};

TEST_F(ClusterPg, CreatedSchema) {
  size_t seen = 0;
  for (const db::TableInfo* t : gen::MustExistTable()) {
    for (const TableSchema& want : expectedSchema()) {
      if (want.table != t->Name()) continue;
      ++seen;
      EXPECT_EQ(ts::Columns(h, want.table), want.columns) << want.table;
      EXPECT_EQ(ts::PrimaryKey(h, want.table), (std::vector<std::string>{"id"})) << want.table;
      EXPECT_EQ(ts::Indexes(h, want.table), want.indexes) << want.table;
      EXPECT_EQ(ts::CommentedColumns(h, want.table), describedColumns(want)) << want.table;
    }
  }
  EXPECT_EQ(seen, expectedSchema().size());
}

TEST_F(ClusterPg, EveryColumnStoresItsOwnField) {
  AgentTask task;
  task.Type = "upgrade";
  task.Msg = "task-msg";
  task.TaskStatus = "running";
  task.CostTime = 1;
  task.RetryTime = 2;
  task.ID = "task-row";
  task.Region = "r-1";
  task.Departments = List{"dep-1"};
  task.Az = "az-1";
  ASSERT_FALSE(h.Insert(task));
  EXPECT_EQ(ts::StoredRow(h, AgentTask::Descriptor(), {"task-row"}),
            (ts::StoredTexts{{"type", "upgrade"},
                             {"msg", "task-msg"},
                             {"task_status", "running"},
                             {"cost_time", "1"},
                             {"retry_time", "2"},
                             {"id", "task-row"},
                             {"create_time", std::to_string(task.CreateTime)},
                             {"update_time", std::to_string(task.UpdateTime)},
                             {"region", "r-1"},
                             {"departments", R"(["dep-1"])"},
                             {"az", "az-1"}}));

  AgentTaskRecord rec;
  rec.ServerId = "srv-2";
  rec.HostName = "host-2";
  rec.AgentTaskId = "task-row";
  rec.Index = 3;
  rec.DeployStatus = "success";
  rec.Msg = "rec-msg";
  rec.ID = "rec-row";
  rec.CreateTime = 1700000000002;
  ASSERT_FALSE(h.Insert(rec));
  EXPECT_EQ(ts::StoredRow(h, AgentTaskRecord::Descriptor(), {"rec-row"}),
            (ts::StoredTexts{{"server_id", "srv-2"},
                             {"host_name", "host-2"},
                             {"agent_task_id", "task-row"},
                             {"index", "3"},
                             {"deploy_status", "success"},
                             {"msg", "rec-msg"},
                             {"id", "rec-row"},
                             {"create_time", "1700000000002"},
                             {"update_time", std::to_string(rec.UpdateTime)}}));

  AgentServer server;
  server.ServerId = "srv-3";
  server.AgentStatus = "online";
  server.AgentVersion = "2.4.0";
  server.ActivateTime = 1700000000100;
  server.Port = 9090;
  server.HostName = "host-3";
  server.SshIp = "192.0.2.3";
  server.SshPort = 22;
  server.User = "root";
  ASSERT_FALSE(server.Password.Set("ssh-pass"));
  server.ID = "server-row";
  server.CreateTime = 1700000000003;
  ASSERT_FALSE(h.Insert(server));
  EXPECT_EQ(ts::StoredRow(h, AgentServer::Descriptor(), {"server-row"}),
            (ts::StoredTexts{{"server_id", "srv-3"},
                             {"agent_status", "online"},
                             {"agent_version", "2.4.0"},
                             {"activate_time", "1700000000100"},
                             {"port", "9090"},
                             {"host_name", "host-3"},
                             {"ssh_ip", "192.0.2.3"},
                             {"ssh_port", "22"},
                             {"user", "root"},
                             {"password", server.Password.Stored()},
                             {"id", "server-row"},
                             {"create_time", "1700000000003"},
                             {"update_time", std::to_string(server.UpdateTime)}}));

  AgentHbTimeout hb;
  hb.ServerId = "srv-4";
  hb.TimeoutHbCount = 5;
  hb.IsAlarm = true;
  hb.ID = "hb-row";
  hb.CreateTime = 1700000000004;
  ASSERT_FALSE(h.Insert(hb));
  EXPECT_EQ(ts::StoredRow(h, AgentHbTimeout::Descriptor(), {"hb-row"}),
            (ts::StoredTexts{{"server_id", "srv-4"},
                             {"timeout_hb_count", "5"},
                             {"is_alarm", "true"},
                             {"id", "hb-row"},
                             {"create_time", "1700000000004"},
                             {"update_time", std::to_string(hb.UpdateTime)}}));

  Cluster c;
  c.ClusterName = "krd-5";
  c.InstancePrefix = "krd5";
  c.Module = ::agent::KRD;
  c.Image = "krd:5.0";
  c.Version = "not-stored";
  c.Replication = 3;
  c.HealthStatus = "health";
  c.HealthMsg = "fine";
  c.RunStatus = "running";
  c.DeployStatus = "deployed";
  c.PerfMode = "high";
  c.StorageType = "disk";
  c.IsDelete = true;
  c.IsExtend = true;
  c.IsScattered = true;
  c.CreateBy = "k8s";
  c.ID = "cluster-row";
  c.Region = "r-5";
  c.Departments = List{"dep-5", "dep-6"};
  c.Az = "az-5";
  ASSERT_FALSE(h.Insert(c));
  EXPECT_EQ(ts::StoredRow(h, Cluster::Descriptor(), {"cluster-row"}),
            (ts::StoredTexts{{"cluster_name", "krd-5"},
                             {"instance_prefix", "krd5"},
                             {"module", std::to_string(::agent::KRD)},
                             {"image", "krd:5.0"},
                             {"replication", "3"},
                             {"health_status", "health"},
                             {"health_msg", "fine"},
                             {"run_status", "running"},
                             {"deploy_status", "deployed"},
                             {"perf_mode", "high"},
                             {"storage_type", "disk"},
                             {"is_delete", "true"},
                             {"is_extend", "true"},
                             {"is_scattered", "true"},
                             {"create_by", "k8s"},
                             {"id", "cluster-row"},
                             {"create_time", std::to_string(c.CreateTime)},
                             {"update_time", std::to_string(c.UpdateTime)},
                             {"region", "r-5"},
                             {"departments", R"(["dep-5","dep-6"])"},
                             {"az", "az-5"}}));

  ClusterDependency dep;
  dep.ClusterId = "cl-6";
  dep.Module = ::agent::KRD;
  dep.DepClusterId = "cl-7";
  dep.DepClusterType = ::agent::Module(1);
  dep.ID = "dep-row";
  dep.CreateTime = 1700000000006;
  ASSERT_FALSE(h.Insert(dep));
  EXPECT_EQ(ts::StoredRow(h, ClusterDependency::Descriptor(), {"dep-row"}),
            (ts::StoredTexts{{"cluster_id", "cl-6"},
                             {"module", std::to_string(::agent::KRD)},
                             {"dep_cluster_id", "cl-7"},
                             {"dep_cluster_type", "1"},
                             {"id", "dep-row"},
                             {"create_time", "1700000000006"},
                             {"update_time", std::to_string(dep.UpdateTime)}}));

  KrdConfigCenter conf;
  conf.Module = ::agent::KRD;
  conf.Version = "v1.2.3456789";  // the widest version, 12 characters
  conf.Content = Map{{"b", db::Json(2)}, {"a", db::Json("x")}};
  conf.ID = "conf-row";
  conf.CreateTime = 1700000000007;
  ASSERT_FALSE(h.Insert(conf));
  EXPECT_EQ(ts::StoredRow(h, KrdConfigCenter::Descriptor(), {"conf-row"}),
            (ts::StoredTexts{{"module", std::to_string(::agent::KRD)},
                             {"version", "v1.2.3456789"},
                             {"content", R"({"a":"x","b":2})"},
                             {"id", "conf-row"},
                             {"create_time", "1700000000007"},
                             {"update_time", std::to_string(conf.UpdateTime)}}));

  EcIndexCluster eci;
  eci.ClusterId = "cl-8";
  eci.QClusterId = "qc-8";
  eci.QMonitorId = "qm-8";
  eci.IndexKrdId = 4294967295u;
  eci.NetWorkType = "rdma";
  eci.ID = "eci-row";
  eci.CreateTime = 1700000000008;
  ASSERT_FALSE(h.Insert(eci));
  EXPECT_EQ(ts::StoredRow(h, EcIndexCluster::Descriptor(), {"eci-row"}),
            (ts::StoredTexts{{"cluster_id", "cl-8"},
                             {"q_cluster_id", "qc-8"},
                             {"q_monitor_id", "qm-8"},
                             {"index_krd_id", "4294967295"},
                             {"net_work_type", "rdma"},
                             {"id", "eci-row"},
                             {"create_time", "1700000000008"},
                             {"update_time", std::to_string(eci.UpdateTime)}}));

  EcIndexInstance ecin;
  ecin.ClusterId = "cl-9";
  ecin.InstanceId = "inst-9";
  ecin.ServerId = "srv-9";
  ecin.ViewIp = "192.0.2.9";
  ecin.ViewPort = 1;
  ecin.ServiceIp = "198.51.100.9";
  ecin.ServicePort = 2;
  ecin.KrdClientId = 3;
  ecin.ID = "ecin-row";
  ecin.CreateTime = 1700000000009;
  ASSERT_FALSE(h.Insert(ecin));
  EXPECT_EQ(ts::StoredRow(h, EcIndexInstance::Descriptor(), {"ecin-row"}),
            (ts::StoredTexts{{"cluster_id", "cl-9"},
                             {"instance_id", "inst-9"},
                             {"server_id", "srv-9"},
                             {"view_ip", "192.0.2.9"},
                             {"view_port", "1"},
                             {"service_ip", "198.51.100.9"},
                             {"service_port", "2"},
                             {"krd_client_id", "3"},
                             {"id", "ecin-row"},
                             {"create_time", "1700000000009"},
                             {"update_time", std::to_string(ecin.UpdateTime)}}));

  Images img;
  img.ID = "img-row";
  img.CreateTime = 1700000000010;
  img.Arch = "x86_64";
  img.Module = ::agent::KRD;
  img.Image = "krd:5.1";
  ASSERT_FALSE(h.Insert(img));
  EXPECT_EQ(ts::StoredRow(h, Images::Descriptor(), {"img-row"}),
            (ts::StoredTexts{{"id", "img-row"},
                             {"create_time", "1700000000010"},
                             {"update_time", std::to_string(img.UpdateTime)},
                             {"arch", "x86_64"},
                             {"module", std::to_string(::agent::KRD)},
                             {"image", "krd:5.1"}}));

  TaskV1 step;
  step.TaskId = "step-11";
  step.DeployTaskID = "deploy-11";
  step.Result = "success";
  step.ID = "step-row";
  step.CreateTime = 1700000000011;
  step.UpdateTime = 1700000000012;
  ASSERT_FALSE(h.Insert(step));
  EXPECT_EQ(ts::StoredRow(h, TaskV1::Descriptor(), {"step-row"}), (ts::StoredTexts{{"task_id", "step-11"},
                                                                                   {"deploy_task_id", "deploy-11"},
                                                                                   {"result", "success"},
                                                                                   {"id", "step-row"},
                                                                                   {"create_time", "1700000000011"},
                                                                                   {"update_time", "1700000000012"}}));

  QmonitorInstances qi;
  qi.ClusterId = "cl-13";
  qi.ClusterName = "qm-13";
  qi.InstanceId = "inst-13";
  qi.ServerId = "srv-13";
  qi.InstanceIp = "192.0.2.13";
  qi.InstancePort = 1;
  qi.InstanceIndex = 2;
  qi.InstanceKrdClientId = 3;
  qi.InstanceKrdGroupId = 4;
  qi.ID = "qi-row";
  qi.CreateTime = 1700000000013;
  ASSERT_FALSE(h.Insert(qi));
  EXPECT_EQ(ts::StoredRow(h, QmonitorInstances::Descriptor(), {"qi-row"}),
            (ts::StoredTexts{{"cluster_id", "cl-13"},
                             {"cluster_name", "qm-13"},
                             {"instance_id", "inst-13"},
                             {"server_id", "srv-13"},
                             {"instance_ip", "192.0.2.13"},
                             {"instance_port", "1"},
                             {"instance_index", "2"},
                             {"instance_krd_client_id", "3"},
                             {"instance_krd_group_id", "4"},
                             {"id", "qi-row"},
                             {"create_time", "1700000000013"},
                             {"update_time", std::to_string(qi.UpdateTime)}}));

  QmonitorGroup qg;
  qg.ClusterId = "cl-14";
  qg.GroupId = 5;
  qg.GroupName = "group-14";
  qg.ID = "qg-row";
  qg.CreateTime = 1700000000014;
  ASSERT_FALSE(h.Insert(qg));
  EXPECT_EQ(ts::StoredRow(h, QmonitorGroup::Descriptor(), {"qg-row"}),
            (ts::StoredTexts{{"cluster_id", "cl-14"},
                             {"group_id", "5"},
                             {"group_name", "group-14"},
                             {"id", "qg-row"},
                             {"create_time", "1700000000014"},
                             {"update_time", std::to_string(qg.UpdateTime)}}));
}

TEST_F(ClusterPg, ClusterDefaultsAndFieldsThatAreNotStored) {
  Cluster c;
  c.ClusterName = "defaults";
  c.Version = "3.2.1";
  c.Instances.emplace_back();
  ASSERT_FALSE(h.Insert(c));
  EXPECT_EQ(c.CreateBy, "kzm");
  EXPECT_EQ(ts::QueryText(h, R"(SELECT "create_by" FROM "clusters" WHERE "id" = $1)", {c.ID}), "kzm");
  Cluster back;
  ASSERT_FALSE(h.Where("id = ?", c.ID).Take(back));
  EXPECT_EQ(back.Version, "");
  EXPECT_TRUE(back.Instances.empty());
  EXPECT_EQ(back.CreateBy, "kzm");
}

TEST_F(ClusterPg, TaskV1HasNoHooks) {
  TaskV1 step;
  step.TaskId = "no-id";
  ASSERT_FALSE(h.Insert(step));
  EXPECT_EQ(step.ID, "");
  EXPECT_EQ(step.CreateTime, 0);
  EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "id", "create_time", "update_time" FROM "task_v1" WHERE "task_id" = 'no-id')"),
            (std::vector<std::vector<std::string>>{{"", "0", "0"}}));
  ASSERT_FALSE(h.Where("task_id = ?", "no-id").Updates<TaskV1>({db::Set("result", "failed")}).err);
  EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "result", "update_time" FROM "task_v1" WHERE "id" = '')"),
            (std::vector<std::vector<std::string>>{{"failed", "0"}}));
}

TEST_F(ClusterPg, SshPasswordIsNeverInClear) {
  const std::string clear = "Ssh-Pa55-clear!";
  AgentServer s;
  s.ServerId = "srv-secret";
  s.User = "admin";
  ASSERT_FALSE(s.Password.Set(clear));
  ASSERT_FALSE(h.Insert(s));
  ASSERT_FALSE(s.Password.Set(clear + "2"));
  ASSERT_FALSE(h.Save(s));
  std::string traced = trace.Take();
  EXPECT_NE(traced.find("INSERT INTO"), std::string::npos) << traced;
  EXPECT_EQ(traced.find(clear), std::string::npos) << traced;

  std::string stored = ts::QueryText(h, R"(SELECT "password" FROM "agent_servers" WHERE "id" = $1)", {s.ID});
  EXPECT_TRUE(IsSealed(stored)) << stored;
  EXPECT_EQ(stored.find(clear), std::string::npos);

  AgentServer back;
  ASSERT_FALSE(h.Where("server_id = ?", "srv-secret").Take(back));
  EXPECT_EQ(back.Password.Reveal().value, clear + "2");
  std::string json = db::ToJson(back);
  EXPECT_EQ(json.find(clear), std::string::npos) << json;
  EXPECT_NE(json.find(R"("password":"******")"), std::string::npos) << json;

  // The widest clear value the column held before it was widened (64
  // characters of four bytes each) fits in its encrypted form.
  std::string widest;
  for (int i = 0; i < 64; ++i) widest += "\U0001F511";
  AgentServer wide;
  wide.ServerId = "srv-wide";
  ASSERT_FALSE(wide.Password.Set(widest));
  ASSERT_FALSE(h.Insert(wide));
  AgentServer wideBack;
  ASSERT_FALSE(h.Where("server_id = ?", "srv-wide").Take(wideBack));
  EXPECT_EQ(wideBack.Password.Reveal().value, widest);
}

}  // namespace
}  // namespace tunvex::model
