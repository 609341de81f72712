// Volume tables without a database: the JSON forms of the task records,
// which leave out zero fields, and of the optional QoS limits, where an
// absent limit is not the limit 0.
#include "pkg/model/volume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/json.h"

namespace tunvex::model {
namespace {

// Keys come out in the object's own iteration order. The expected lists are not alphabetical, so
// comparing against them pins the order in which fields are written as well as which ones appear.
std::vector<std::string> keys(const db::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(VolumeJson, TaskRecordsLeaveOutZeroFieldsButTheirFixedOnes) {
  // A record nobody filled in leaves just the keys that are written even at zero, such as issnap
  // here and progress in the migrate task below, while VolumeTask drops its own zero progress.
  EXPECT_EQ(keys(db::ToJsonValue(VolumeTask{})),
            (std::vector<std::string>{"id", "create_time", "update_time", "dest_volume_id", "issnap"}));
  EXPECT_EQ(keys(db::ToJsonValue(VolumeMigrateTask{})),
            (std::vector<std::string>{"id", "create_time", "update_time", "src_pool_cluster_name",
                                      "dest_pool_cluster_name", "progress", "rw_iops", "rw_mbytes", "predict_time",
                                      "finish_time", "msg", "uss_id", "uss_instance_id"}));

  VolumeTask task;
  task.TaskId = 7;
  task.Path = "/export/v1.img";
  task.Progress = 0.5;
  task.Issnap = true;
  db::Json j = db::ToJsonValue(task);
  EXPECT_EQ(j["task_id"], 7);
  EXPECT_EQ(j["path"], "/export/v1.img");
  EXPECT_EQ(j["progress"], 0.5);
  EXPECT_EQ(j["issnap"], true);
  // vol_size was never set on this task, so its key has to be missing altogether rather than
  // present with 0.
  EXPECT_FALSE(j.contains("vol_size"));

  VolumeMigrateTask migrate;
  migrate.SpeedType = "HIGH";
  migrate.TaskState = "running";
  j = db::ToJsonValue(migrate);
  EXPECT_EQ(j["speed_type"], "HIGH");
  EXPECT_EQ(j["task_state"], "running");
  EXPECT_FALSE(j.contains("speed"));
}

TEST(VolumeJson, AbsentQosLimitIsNullAndZeroIsZero) {
  BlockQosPolicy policy;
  policy.PolicyName = "gold";
  policy.MaxIOps = 0;
  policy.MaxRBytesPs = 104857600;
  db::Json j = db::ToJsonValue(policy);
  EXPECT_EQ(j["max_i_ops"], 0);
  EXPECT_TRUE(j["max_rw_bytes_ps"].is_null());
  EXPECT_EQ(j["max_r_bytes_ps"], 104857600u);
  EXPECT_TRUE(j["max_w_bytes_ps"].is_null());

  BlockVolumeQos qos;
  // Three inputs meet here: an explicit null and a key that is missing (max_rw_bytes_ps) both
  // leave the limit absent, while 0 produces a limit that is present.
  ASSERT_FALSE(db::Copy(qos, db::Json{{"volume_id", "v1"}, {"max_i_ops", nullptr}, {"max_w_bytes_ps", 0}}));
  EXPECT_FALSE(qos.MaxIOps.has_value());
  EXPECT_FALSE(qos.MaxRwBytesPs.has_value());
  // This must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(qos.MaxWBytesPs.has_value());
  EXPECT_EQ(*qos.MaxWBytesPs, 0u);
}

}  // namespace
}  // namespace tunvex::model
