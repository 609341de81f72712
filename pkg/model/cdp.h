// Data protection and schedule tables: continuous data protection (CDP)
// policies that copy a source volume to a target platform or cluster, the
// target platforms with their access credentials, the gateway groups that
// carry the copies, the volume snapshots taken for a policy, archiving
// tasks, and synchronisation tasks with their steps; and the time
// strategies (schedules with their retention) with their links to volumes
// and consistency groups.
//
//   model::CdpPlatform p;
//   p.PlatformType = "AWS";
//   p.Name = "backup-east";
//   if (Error err = p.AccessInfo.Set(model::JSONMap{{"ak", ak}, {"sk", sk}})) ...   // encrypted whole
//   Error err = tx.Insert(p);
//
// The platform credentials (CdpPlatform::AccessInfo) and the secret key of
// an access-key pair (CdpAccessAuth::SecurityKey) are kept encrypted and
// shown masked in the JSON form; relations are id columns, not foreign keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"
#include "pkg/model/secret.h"

namespace tunvex::model {

// One data-copy (protection) policy of a volume (table
// "cdp_data_copy_strategies").
struct CdpDataCopyStrategy : ModelBaseRegion {
  std::string Name;
  std::string SrcQdsClusterId;
  uint32_t SrcPoolId = 0;
  uint32_t SrcPoolKrdId = 0;
  std::string SrcUssGroupId;
  std::string SrcVolumeId;
  enums::PlatformType DestPlatformType;  // left out of the JSON form when empty
  std::string DestQdsClusterId;          // left out of the JSON form when empty
  std::string DestPlatformId;            // left out of the JSON form when empty
  uint32_t DestPoolId = 0;
  uint32_t DestPoolKrdId = 0;
  std::string DestUssGroupId;
  std::string DestVolumeParams;
  std::string DestVolumeId;
  std::string DestVolName;
  uint64_t DestVolSize = 0;
  uint64_t MaxSpeedBytes = 0;
  std::string TimeStrategyId;

  static const db::Table<CdpDataCopyStrategy>& Descriptor();
};

// One target platform of data copies (table "cdp_platforms"); a name is
// unique per kind of platform. The JSON form leaves out every field but the
// base fields when it is empty.
struct CdpPlatform : ModelBase {
  enums::PlatformType PlatformType;
  std::string Name;
  SealedJSONMap AccessInfo;  // the credentials, encrypted whole
  enums::ConnState ConnState;
  std::string Msg;

  static const db::Table<CdpPlatform>& Descriptor();
};

// A group of USS gateways that carries copies (table "cdp_uss_groups").
struct CdpUssGroup : ModelBase {
  std::string Name;         // left out of the JSON form when empty
  std::string StoragePath;  // left out of the JSON form when empty
  std::string QClusterId;   // left out of the JSON form when empty
  enums::UssGroupStatus State;

  static const db::Table<CdpUssGroup>& Descriptor();
};

// One USS instance in a gateway group (table "cdp_uss_group_rels").
struct CdpUssGroupRel : ModelBase {
  std::string UssGroupId;
  std::string UssInstanceId;

  static const db::Table<CdpUssGroupRel>& Descriptor();
};

// An access-key pair (table "cdp_access_auths"); the secret key is kept
// encrypted.
struct CdpAccessAuth : ModelBase {
  std::string AccessKey;
  Secret SecurityKey;

  static const db::Table<CdpAccessAuth>& Descriptor();
};

// One snapshot taken of a volume under a policy (table "cdp_volume_snaps").
struct CdpVolumeSnap : ModelBase {
  std::string CdpDataCopyStrategyID;
  std::string VolumeId;
  std::string VolumeName;
  std::string SnapName;  // JSON key "volume_snap"
  std::string State;
  uint64_t Size = 0;
  int64_t CTime = 0;
  int64_t MTime = 0;

  static const db::Table<CdpVolumeSnap>& Descriptor();
};

// One archiving task (table "cdp_archives").
struct CdpArchives : ModelBase {
  std::string Name;                  // left out of the JSON form when empty
  enums::ArchivesType ArchivesType;  // left out of the JSON form when empty
  std::string RelevanceId;
  std::string TimeStrategyId;  // left out of the JSON form when empty

  static const db::Table<CdpArchives>& Descriptor();
};

// One synchronisation task run (table "cdp_sync_tasks"). ArchiveId, LotNo,
// RunStatus, Stop and Retry are left out of the JSON form when zero.
struct CdpSyncTask : ModelBase {
  std::string Summary;
  std::string ArchiveId;
  int64_t LotNo = 0;
  enums::RunStatus RunStatus;
  bool Stop = false;
  bool Retry = false;
  std::string Msg;

  static const db::Table<CdpSyncTask>& Descriptor();
};

// One step of a synchronisation task (table "cdp_sync_task_items").
struct CdpSyncTaskItem : ModelBase {
  std::string TaskId;
  int64_t Step = 0;
  JSON InParams;   // left out of the JSON form when empty
  JSON OutParams;  // left out of the JSON form when empty
  float Process = 0;
  std::string Msg;
  enums::TaskItemSummary Summary;
  enums::RunStatus RunStatus;

  static const db::Table<CdpSyncTaskItem>& Descriptor();
};

// One schedule with its retention rule (table "time_strategy").
struct TimeStrategy : ModelBaseRegion {
  std::string TimeStrategyName;
  enums::RetentionStrategy RetentionStrategy;
  std::string Duration;
  std::string Cron;
  int64_t Num = 0;
  enums::CronStrategy CronStrategy;
  Array Weeks;
  Array Months;
  enums::TimeType TimeType;
  Array Hours;
  Array Minutes;
  std::optional<int64_t> HoursStart;  // NULL when absent
  int64_t HoursEnd = 0;
  enums::IntervalType IntervalType;
  int64_t Interval = 0;
  bool IsActive = false;

  static const db::Table<TimeStrategy>& Descriptor();
};

// The link of a time strategy to one volume or consistency group (table
// "time_strategy_relevance"); a volume or group has at most one.
struct TimeStrategyRelevance : ModelBase {
  std::string TimeStrategyId;
  enums::RelevanceType RelevanceType;
  std::string RelevanceId;
  bool IsOpen = false;

  static const db::Table<TimeStrategyRelevance>& Descriptor();
};

// Start-up registration of the units of these tables; see tables.h for the
// order.
void RegisterCdpTables();           // CdpDataCopyStrategy, CdpPlatform, CdpUssGroup, CdpUssGroupRel,
                                    // CdpAccessAuth, CdpVolumeSnap, CdpArchives, CdpSyncTask, CdpSyncTaskItem
void RegisterTimeStrategyTables();  // TimeStrategy, TimeStrategyRelevance

}  // namespace tunvex::model
