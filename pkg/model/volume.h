// Volume tables: the block volumes that the manager creates in the storage
// core's pools, the counters of batch creation, the data tasks and
// migrations that volumes go through, QoS policies and per-volume QoS
// limits, and consistency groups with their volumes and snapshots.
//
//   model::BlockVolumeQos qos;
//   qos.VolumeId = volume.ID;
//   qos.MaxIOps = 5000;                            // the other limits stay NULL
//   Error err = tx.Insert(qos);
//
// Relations are held by id columns, not by foreign keys. Every record
// embeds ModelBase, or ModelBaseRegion for BlockQosPolicy, and runs its
// hooks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/enums.h"

namespace tunvex::model {

// The counter of one batch-creation name prefix (table "batch_create_volumes").
struct BatchCreateVolume : ModelBase {
  std::string VolNamePrefix;
  int64_t BatchNum = 0;

  static const db::Table<BatchCreateVolume>& Descriptor();
};

// One block volume (table "volumes"). A shown name is unique among the
// volumes of one kind (unique index "volume_show_name_key" over
// show_vol_name and type); Type is stored in a 16-bit column.
struct Volume : ModelBase {
  std::string QClusterId;
  uint32_t StoragePoolId = 0;
  uint32_t StoragePoolKrdId = 0;
  std::string ShowVolName;
  std::string VolName;
  std::string VolNamespace;
  enums::Type Type = 0;
  std::string Uuid;
  std::string Wwn;
  uint32_t VolId = 0;
  std::string ParentName;
  uint64_t Size = 0;
  uint64_t DataSize = 0;
  enums::CreateBy CreateBy;
  bool QosStatus = false;
  bool IsDelete = false;
  int64_t DeleteTime = 0;
  int64_t CTime = 0;
  int64_t MTime = 0;
  std::string Description;
  enums::Status Status;
  std::string Msg;
  bool IsMount = false;
  int64_t LastUpdateSizeTime = 0;
  std::string VhostDevice;
  int64_t MarkDeleteTime = 0;

  static const db::Table<Volume>& Descriptor();
};

// One data task on a volume (copy, import, export, ...) run by a USS
// gateway (table "volume_tasks"). Its JSON form leaves out every zero field
// but DestVolumeId and Issnap.
struct VolumeTask : ModelBase {
  uint32_t TaskId = 0;
  uint64_t VolSize = 0;
  std::string QClusterId;
  std::string ShowName;
  std::string VolName;
  std::string VolumeId;
  std::string SrcPoolId;
  uint32_t SrcKrdPoolId = 0;
  std::string DestName;
  std::string DestShowName;
  std::string DestVolumeId;
  std::string DestPoolId;
  uint32_t DestPoolKrdId = 0;
  std::string Path;
  uint32_t UssId = 0;
  std::string UssInstanceId;
  std::string Namespace;
  std::string SnapSourceVol;
  uint32_t ProcessBlockId = 0;
  uint32_t LastBlockId = 0;
  uint32_t FirstBlockId = 0;
  uint32_t NumBlock = 0;
  float Progress = 0;
  uint64_t RwIops = 0;
  uint64_t RwMbytes = 0;
  std::string Msg;
  std::string TaskType;
  std::string TaskState;
  uint32_t Speed = 0;
  bool Issnap = false;

  static const db::Table<VolumeTask>& Descriptor();
};

// One migration of a volume between pools (table "volume_migrate_tasks").
// Its JSON form leaves out the zero fields up to TaskState, except
// SrcPoolClusterName and DestPoolClusterName.
struct VolumeMigrateTask : ModelBase {
  uint32_t TaskId = 0;
  uint64_t VolSize = 0;
  std::string QClusterId;
  std::string ShowName;
  std::string KrdVolName;
  std::string VolumeId;
  std::string SrcPoolClusterId;
  uint32_t SrcKrdPoolId = 0;
  std::string SrcPoolClusterName;
  std::string DestPoolClusterId;
  uint32_t DestPoolKrdId = 0;
  std::string DestPoolClusterName;
  uint32_t Speed = 0;
  enums::SpeedType SpeedType;
  uint32_t FirstBlockId = 0;
  uint32_t LastBlockId = 0;
  std::string TaskState;
  float Progress = 0;
  uint64_t RwIops = 0;
  uint64_t RwMbytes = 0;
  int64_t PredictTime = 0;
  int64_t FinishTime = 0;
  std::string Msg;
  uint32_t UssId = 0;
  std::string UssInstanceId;

  static const db::Table<VolumeMigrateTask>& Descriptor();
};

// A named QoS policy of a region and zone (table "block_qos_policies"). An
// absent limit is NULL, which is not the limit 0.
struct BlockQosPolicy : ModelBaseRegion {
  std::string PolicyName;
  std::optional<uint64_t> MaxIOps;
  std::optional<uint64_t> MaxRwBytesPs;
  std::optional<uint64_t> MaxRBytesPs;
  std::optional<uint64_t> MaxWBytesPs;

  static const db::Table<BlockQosPolicy>& Descriptor();
};

// The QoS limits applied to one volume (table "block_volume_qos"); absent
// limits as in BlockQosPolicy.
struct BlockVolumeQos : ModelBase {
  std::string VolumeId;
  std::optional<uint64_t> MaxIOps;
  std::optional<uint64_t> MaxRwBytesPs;
  std::optional<uint64_t> MaxRBytesPs;
  std::optional<uint64_t> MaxWBytesPs;

  static const db::Table<BlockVolumeQos>& Descriptor();
};

// One consistency group of volumes (table "consistent").
struct Consistent : ModelBase {
  std::string ConsistentShowName;
  std::string ConsistentName;
  std::string QClusterId;
  uint32_t ConsistentKrdId = 0;
  int64_t LastSnapAt = 0;
  enums::CreateBy CreateBy;
  enums::Status Status;
  std::string Msg;

  static const db::Table<Consistent>& Descriptor();
};

// One volume in a consistency group (table "consistent_volumes"), once per
// group (unique index "cgId_volumeId_key").
struct ConsistentVolume : ModelBase {
  std::string ConsistentId;
  uint32_t ConsistentKrdId = 0;
  std::string VolumeId;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<ConsistentVolume>& Descriptor();
};

// One snapshot of a consistency group (table "consistent_snaps").
struct ConsistentSnap : ModelBase {
  std::string ConsistentSnapName;
  std::string ConsistentId;
  uint32_t ConsistentKrdId = 0;
  uint32_t ConsistentSnapKrdId = 0;
  enums::CreateBy CreateBy;
  enums::Status Status;
  std::string Msg;

  static const db::Table<ConsistentSnap>& Descriptor();
};

// One volume snapshot within a consistency snapshot (table
// "consistent_snap_volumes").
struct ConsistentSnapVolume : ModelBase {
  std::string ConsistentSnapId;
  uint32_t ConsistentSnapKrdId = 0;
  std::string ParentName;
  std::string VolumeId;

  static const db::Table<ConsistentSnapVolume>& Descriptor();
};

// Start-up registration of the units of these tables; see tables.h for the
// order.
void RegisterBlockQosTables();     // BlockQosPolicy, BlockVolumeQos
void RegisterBlockVolumeTables();  // BatchCreateVolume, Volume, VolumeTask, VolumeMigrateTask
void RegisterConsistentTables();   // Consistent, ConsistentVolume, ConsistentSnap, ConsistentSnapVolume

}  // namespace tunvex::model
