// Cluster, node agent and image tables in a private database: the
// create_by default, fields that are not stored, the hook-less task_v1, and
// the SSH password replaced and at its widest. Their schema, every column's
// stored text and the protected columns are checked for every registered
// table by tests/support/table_harness_pg_test.cpp.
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

// A new password saved over the old one is encrypted too (the insert and
// the JSON form are checked for every protected column by
// tests/support/table_harness_pg_test.cpp).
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
  EXPECT_NE(traced.find("UPDATE"), std::string::npos) << traced;
  EXPECT_EQ(traced.find(clear), std::string::npos) << traced;

  std::string stored = ts::QueryText(h, R"(SELECT "password" FROM "agent_servers" WHERE "id" = $1)", {s.ID});
  EXPECT_TRUE(IsSealed(stored)) << stored;
  AgentServer back;
  ASSERT_FALSE(h.Where("server_id = ?", "srv-secret").Take(back));
  EXPECT_EQ(back.Password.Reveal().value, clear + "2");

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
