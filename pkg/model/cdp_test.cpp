// Data-protection and schedule records without a database: the fields
// their JSON forms leave out when empty, JSON keys that differ from the
// columns, and the masked credentials.
#include "pkg/model/cdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/db/json.h"

namespace tunvex::model {
namespace {

// Returns the keys in the order the JSON object yields them. The comparisons below are between
// vectors, so they check field order as well as presence.
std::vector<std::string> keys(const db::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Covers ModelBase only; a record on ModelBaseRegion also has region, departments and zone.
const std::vector<std::string> kBase = {"id", "create_time", "update_time"};

// Puts the base keys first, which suits records that embed their base before their own fields.
// TimeStrategy embeds it last and would not match.
std::vector<std::string> withBase(std::vector<std::string> own) {
  std::vector<std::string> out = kBase;
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

TEST(CdpRecords, EmptyFieldsLeftOutOfTheJsonForm) {
  // Zero records: only the fields that are always written.
  EXPECT_EQ(keys(db::ToJsonValue(CdpPlatform{})), kBase);
  EXPECT_EQ(keys(db::ToJsonValue(CdpUssGroup{})), withBase({"state"}));
  EXPECT_EQ(keys(db::ToJsonValue(CdpArchives{})), withBase({"relevance_id"}));
  EXPECT_EQ(keys(db::ToJsonValue(CdpSyncTask{})), withBase({"summary", "msg"}));
  EXPECT_EQ(keys(db::ToJsonValue(CdpSyncTaskItem{})),
            withBase({"task_id", "step", "process", "msg", "summary", "run_status"}));
  std::vector<std::string> strategy = keys(db::ToJsonValue(CdpDataCopyStrategy{}));
  // Six region base fields plus eighteen own fields, less the three omitted when empty, give 21
  // keys. The loop then proves that the missing three are the intended ones, which the size alone
  // would not show.
  EXPECT_EQ(strategy.size(), 6u + 18u - 3u);
  for (const char* k : {"dest_platform_type", "dest_qds_cluster_id", "dest_platform_id"}) {
    EXPECT_EQ(std::count(strategy.begin(), strategy.end(), k), 0) << k;
  }

  // Set, they come back in field order.
  CdpPlatform p;
  p.PlatformType = "AWS";
  p.Name = "east";
  // Builds the value from stored text, the sealed prefix and 60 filler characters, instead of
  // encrypting real credentials; the check needs only a non-empty value to see the mask.
  p.AccessInfo = SealedJSONMap::FromStored(std::string(kSealedPrefix) + std::string(60, 'A'));
  p.ConnState = "connected";
  p.Msg = "ok";
  db::Json pj = db::ToJsonValue(p);
  EXPECT_EQ(keys(pj), withBase({"platform_type", "name", "access_info", "conn_state", "msg"}));
  EXPECT_EQ(pj["access_info"], "******");

  CdpSyncTask task;
  task.ArchiveId = "a1";
  task.LotNo = 3;
  task.RunStatus = "running";
  task.Stop = true;
  task.Retry = true;
  EXPECT_EQ(keys(db::ToJsonValue(task)),
            withBase({"summary", "archive_id", "lot_no", "run_status", "stop", "retry", "msg"}));

  CdpSyncTaskItem item;
  // An Error tests true on failure, so ASSERT_FALSE means the text was parsed.
  ASSERT_FALSE(item.InParams.UnmarshalJSON(R"({"volume":"v1"})"));
  db::Json ij = db::ToJsonValue(item);
  EXPECT_EQ(ij["in_params"], db::Json({{"volume", "v1"}}));
  EXPECT_FALSE(ij.contains("out_params"));

  CdpDataCopyStrategy s;
  s.DestPlatformType = "KZM2";
  s.DestPlatformId = "p1";
  db::Json sj = db::ToJsonValue(s);
  EXPECT_EQ(sj["dest_platform_type"], "KZM2");
  EXPECT_EQ(sj["dest_platform_id"], "p1");
  EXPECT_FALSE(sj.contains("dest_qds_cluster_id"));
}

TEST(CdpRecords, KeysAndMasks) {
  CdpVolumeSnap snap;
  snap.SnapName = "snap-1";
  db::Json j = db::ToJsonValue(snap);
  // The three checks together pin the split: the new key is present, the derived one is absent
  // from JSON, and the column keeps the derived name.
  EXPECT_EQ(j["volume_snap"], "snap-1");
  EXPECT_FALSE(j.contains("snap_name"));
  EXPECT_NE(CdpVolumeSnap::Descriptor().FindColumn("snap_name"), nullptr);

  CdpAccessAuth auth;
  auth.AccessKey = "AK1";
  auth.SecurityKey = Secret::FromStored(std::string(kSealedPrefix) + std::string(40, 'A'));
  // Searches the whole serialised text, so stored ciphertext appearing under any key would fail
  // the test.
  EXPECT_EQ(db::ToJson(auth).find(kSealedPrefix), std::string::npos);
  EXPECT_EQ(db::ToJsonValue(auth)["security_key"], "******");

  // HoursStart: null when absent; the arrays as JSON arrays.
  TimeStrategy t;
  t.Weeks = Array{1, 3, 5};
  db::Json tj = db::ToJsonValue(t);
  EXPECT_TRUE(tj["hours_start"].is_null());
  EXPECT_EQ(tj["hours_end"], 0);
  EXPECT_EQ(tj["weeks"], db::Json::array({1, 3, 5}));
  EXPECT_TRUE(tj["months"].is_null());
  // Hour 0 is a real value and must come out as 0, not as the null of an absent hour.
  t.HoursStart = 0;
  EXPECT_EQ(db::ToJsonValue(t)["hours_start"], 0);
}

}  // namespace
}  // namespace tunvex::model
