// Cluster, node agent and storage pool records without a database: JSON
// keys that differ from their columns, fields that are not stored, the
// masked SSH password, and a whole agent task kept in one column.
#include "pkg/model/cluster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/json.h"
#include "pkg/model/agent.h"
#include "pkg/model/osd.h"

namespace tunvex::model {
namespace {

// Returns the key names in iteration order. The check on the base fields relies on db::Json
// keeping insertion order: with sorted keys, "az" and "create_time" would come before "id".
std::vector<std::string> keys(const db::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(ClusterTables, JsonKeysThatDifferFromTheColumns) {
  EcIndexCluster ec;
  ec.NetWorkType = "rdma";
  TaskV1 task;
  task.Result = "success";
  QmonitorGroup group;
  group.GroupName = "qm-group";
  struct Case {
    db::Json json;
    const char* key;
    const char* column;
    const char* value;
  };
  // Each row pairs the JSON key a record must write with the column name that must not show up as
  // a key.
  const Case cases[] = {
      {db::ToJsonValue(ec), "network", "net_work_type", "rdma"},
      {db::ToJsonValue(task), "task_result", "result", "success"},
      {db::ToJsonValue(group), "cluster_name", "group_name", "qm-group"},
  };
  for (const Case& c : cases) {
    // The null default makes a missing key fail the comparison and print its name, and the loop
    // goes on to the other cases.
    EXPECT_EQ(c.json.value(c.key, db::Json()), c.value) << c.key;
    EXPECT_FALSE(c.json.contains(c.column)) << c.column;
  }
  // And back.
  EcIndexCluster ecBack;
  // FromJson returns an Error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(db::FromJson(ecBack, R"({"network":"tcp"})"));
  EXPECT_EQ(ecBack.NetWorkType, "tcp");
  TaskV1 taskBack;
  ASSERT_FALSE(db::FromJson(taskBack, R"({"task_result":"failed","id":"t1"})"));
  EXPECT_EQ(taskBack.Result, "failed");
  EXPECT_EQ(taskBack.ID, "t1");
}

TEST(ClusterTables, NotStoredFieldsTravelInTheJsonForm) {
  Cluster c;
  c.ClusterName = "krd-a";
  c.Version = "3.2.1";
  ShowInstance inst;
  inst.InstanceId = "krd-a-1";
  inst.Drive = "sdb";
  c.Instances.push_back(inst);
  db::Json j = db::ToJsonValue(c);
  EXPECT_EQ(j["version"], "3.2.1");
  ASSERT_TRUE(j["instances"].is_array());
  EXPECT_EQ(j["instances"][0]["instance_id"], "krd-a-1");
  EXPECT_EQ(j["instances"][0]["drive"], "sdb");
  // Base fields last, as the record embeds them.
  std::vector<std::string> k = keys(j);
  // Taking the last six names checks their position as well as their presence. The first three
  // come from the plain base record, and region, departments and az from the regional one.
  EXPECT_EQ(std::vector<std::string>(k.end() - 6, k.end()),
            (std::vector<std::string>{"id", "create_time", "update_time", "region", "departments", "az"}));

  Cluster back;
  ASSERT_FALSE(db::FromJson(back, j.dump()));
  EXPECT_EQ(back.Version, "3.2.1");
  // The size must be asserted before element 0 is read on the next line.
  ASSERT_EQ(back.Instances.size(), 1u);
  EXPECT_EQ(back.Instances[0].Drive, "sdb");

  const db::TableInfo& t = Cluster::Descriptor();
  // Both keys appeared in the JSON above, so a null lookup here shows that the descriptor knows
  // the fields without giving them columns.
  EXPECT_EQ(t.FindColumn("version"), nullptr);
  EXPECT_EQ(t.FindColumn("instances"), nullptr);
}

TEST(ClusterTables, SshPasswordIsMaskedInTheJsonForm) {
  AgentServer s;
  s.User = "root";
  // FromStored takes text already in stored form, so the test encrypts nothing; the prefix alone
  // has to mark the value as sealed.
  s.Password = Secret::FromStored(std::string(kSealedPrefix) + std::string(40, 'A'));
  db::Json j = db::ToJsonValue(s);
  EXPECT_EQ(j["user"], "root");
  EXPECT_EQ(j["password"], "******");
  // Searching the whole dump also catches the stored form under some other key.
  EXPECT_EQ(j.dump().find(std::string(kSealedPrefix)), std::string::npos);
  // The mask given back leaves the password as it was.
  ASSERT_FALSE(db::FromJson(s, R"({"password":"******"})"));
  EXPECT_TRUE(IsSealed(s.Password.Stored()));
  // An unset password shows as an empty string, not as the mask, so a reader of the JSON can tell
  // the two apart.
  EXPECT_EQ(db::ToJsonValue(AgentServer{})["password"], "");
}

TEST(ClusterTables, LimitVolumeLeavesOutAnEmptyVolumeIdAndShowsAbsentLimitsAsNull) {
  LimitVolume v;
  // Only this limit is set; the others stay absent, which the JSON must show as null and not as 0.
  v.MaxIOps = 5000;
  db::Json j = db::ToJsonValue(v);
  EXPECT_FALSE(j.contains("volume_id"));
  EXPECT_EQ(j["max_i_ops"], 5000);
  EXPECT_TRUE(j["max_rw_bytes_ps"].is_null());
  v.VolumeId = "vol-1";
  EXPECT_EQ(db::ToJsonValue(v)["volume_id"], "vol-1");
}

TEST(ClusterTables, AgentTaskInOneColumnKeepsItsFieldOrder) {
  AgentTask task;
  task.Type = "upgrade";
  task.Msg = "m";
  task.TaskStatus = "running";
  task.CostTime = 12;
  // The three times differ by one millisecond (001, 002, 003 at the end), so two swapped fields
  // would change the expected text.
  task.RetryTime = 1700000000001;
  task.ID = "t-1";
  task.CreateTime = 1700000000002;
  task.UpdateTime = 1700000000003;
  task.Region = "r1";
  task.Departments = List{"d1", "d2"};
  task.Az = "az1";
  db::Param p;
  db::ColumnCodec<AgentTask>::Write(task, p);
  EXPECT_EQ(p.text, R"({"type":"upgrade","msg":"m","task_status":"running","cost_time":12,"retry_time":1700000000001,)"
                    R"("id":"t-1","create_time":1700000000002,"update_time":1700000000003,"region":"r1",)"
                    R"("departments":["d1","d2"],"az":"az1"})");
  // PostgreSQL keeps a json value as the text it was given, while jsonb would not keep the key
  // order checked above.
  EXPECT_EQ(db::ColumnCodec<AgentTask>::SqlType(), "json");

  AgentTask back;
  ASSERT_FALSE(db::ColumnCodec<AgentTask>::Read(back, db::Cell::Bytes(p.text)));
  EXPECT_EQ(db::ToJson(back), db::ToJson(task));
  // A decoding failure is the decoder's error; the record keeps what it had.
  AgentTask broken;
  broken.Msg = "kept";
  EXPECT_TRUE(db::ColumnCodec<AgentTask>::Read(broken, db::Cell::Bytes(R"({"type":)")));
  EXPECT_EQ(broken.Msg, "kept");
}

}  // namespace
}  // namespace tunvex::model
