// Storage pool tables: the distributed storage clusters of the storage core
// (QdsCluster), their storage pools with capacities, redundancy and erasure
// coding, the per-site part of a stretched cluster's pool, the OSD
// instances and the ports they hold, the erasure-coding schemes offered,
// and the latency limiting of overloaded pools with the OSDs and volumes
// concerned.
//
//   model::StoragePool pool;
//   Error err = db::DB.DB.Where("q_cluster_id = ? AND pool_name = ?", qid, name).Take(pool);
//   model::LimitVolume lv;                 // no limits set: four NULL columns
//   lv.MaxIOps = 5000;                     // a limit set: stored
//
// Relations are id columns, not foreign keys: pools, OSDs, port records and
// limited volumes name their distributed storage cluster by q_cluster_id;
// OSDs and port records name their pool by storage_pool_id and
// storage_pool_krd_id; over-limit OSDs and limited volumes name their
// limiting record by limited_pool_id.
//
// Unsigned fields sit in bigint columns: a 64-bit value above the signed
// range cannot be stored, and the write fails rather than storing a
// negative number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent.pb.h"
#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"

namespace tunvex::model {

// One storage pool of a distributed storage cluster (table
// "storage_pools"). An insert with IsCompression false stores false.
struct StoragePool : ModelBase {
  std::string ClusterId;
  std::string QClusterId;
  std::string PoolName;
  uint32_t PoolId = 0;  // assigned by the storage core, counting up
  uint32_t PoolKrdId = 0;
  enums::SafeLevel SafeLevel;
  enums::PoolNetworkType Network;
  std::string StorageMediaType;
  std::string CacheMediaType;
  enums::PoolType PoolType;
  enums::StoreType StoreType;
  bool IsSpdk = false;
  // The over-provisioning ratio as a whole number; ThinLimitRatio holds it
  // as a fraction, which may be below 1.
  int64_t ThinProvisioning = 0;
  double ThinLimitRatio = 0;
  uint64_t VolumeSizeSum = 0;
  uint32_t ReplicateSize = 0;
  uint64_t Size = 0;
  uint64_t DataSize = 0;
  uint64_t PhySize = 0;
  uint64_t PhyUsedSize = 0;
  enums::QoSLevel QosLevel;
  int64_t QosValue = 0;
  std::string ConfigGroup;
  std::string ConfigVersion;
  Strs UsageType;
  enums::RedundancyPloy RedundancyPloy;
  uint32_t DataChunkCount = 0;
  uint32_t CodingChunkCount = 0;
  int64_t StripCount = 0;
  bool Compression = false;
  bool Encryption = false;
  bool EcFold = false;
  bool IsCompression = false;
  uint64_t IndexOriginalSize = 0;
  uint64_t IndexCompressedSize = 0;

  static const db::Table<StoragePool>& Descriptor();
};

// One OSD instance serving a pool (table "osd_instances").
struct OsdInstance : ModelBase {
  std::string QClusterId;
  std::string InstanceId;
  uint32_t StoragePoolId = 0;
  uint32_t StoragePoolKrdId = 0;
  std::string Region;
  std::string Az;
  uint32_t AzId = 0;
  uint32_t Oid = 0;
  int32_t ZoneId = 0;
  double Size = 0;
  double CacheSize = 0;
  double DataSize = 0;
  double UsedRate = 0;
  double CacheDataSize = 0;
  int32_t RackId = 0;
  int64_t WaterLevelThreshold = 0;
  std::string StorageDiskId;
  std::string CacheDiskId;
  std::string ConfigGroup;
  std::string ConfigVersion;

  static const db::Table<OsdInstance>& Descriptor();
};

// The part of a stretched cluster's pool at one site (table
// "extend_storage_pools").
struct ExtendStoragePool : ModelBase {
  std::string ClusterId;
  uint32_t ReplicateSize = 0;
  // The replica count after a change in progress, kept so that the change
  // can be rolled back.
  uint32_t NewReplicateSize = 0;
  std::string Region;
  std::string Az;
  bool IsPrimary = false;
  uint64_t Size = 0;
  uint64_t DataSize = 0;
  enums::ClusterRunStatus RunStatus;

  static const db::Table<ExtendStoragePool>& Descriptor();
};

// One port held by an OSD instance (table "osd_port_records").
struct OsdPortRecord : ModelBase {
  std::string QClusterId;
  std::string InstanceId;
  uint32_t StoragePoolId = 0;
  uint32_t StoragePoolKrdId = 0;
  uint32_t Oid = 0;
  std::string Region;
  std::string Az;
  int32_t Port = 0;
  std::string PortName;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string ServerId;
  std::string HostName;

  static const db::Table<OsdPortRecord>& Descriptor();
};

// The latency limiting of one cluster's pool (table "limited_pools").
struct LimitedPool : ModelBase {
  std::string ClusterId;
  std::string KrdClusterId;
  std::string QClusterId;
  std::string PoolName;
  uint32_t PoolId = 0;
  uint32_t PoolKrdId = 0;
  std::string ConfigGroup;
  std::string ConfigVersion;
  float CurrSvcTm = 0;
  uint32_t Limit = 0;  // latency threshold
  int64_t Trend = 0;   // -1, 0 or 1
  int64_t ContinuousCycle = 0;
  List LimitRate;
  bool Limited = false;

  static const db::Table<LimitedPool>& Descriptor();
};

// One OSD that exceeds the latency limit of its pool (table
// "osd_over_limit_infos").
struct OsdOverLimitInfo : ModelBase {
  std::string InstanceId;
  std::string ClusterId;
  std::string LimitedPoolId;
  float Svctm = 0;
  float Siop = 0;
  float Coefficient = 0;

  static const db::Table<OsdOverLimitInfo>& Descriptor();
};

// One volume whose QoS limits are set while its pool is limited (table
// "limit_volumes"). An absent limit is NULL, not 0; VolumeId is left out of
// the JSON form when empty.
struct LimitVolume : ModelBase {
  std::string VolumeId;
  std::string LimitedPoolId;
  std::string QClusterId;
  uint32_t StoragePoolId = 0;
  uint32_t StoragePoolKrdId = 0;
  std::string ShowVolName;
  std::string VolName;
  std::string VolNamespace;
  uint64_t Size = 0;
  std::optional<uint64_t> MaxIOps;
  std::optional<uint64_t> MaxRwBytesPs;
  std::optional<uint64_t> MaxRBytesPs;
  std::optional<uint64_t> MaxWBytesPs;

  static const db::Table<LimitVolume>& Descriptor();
};

// One erasure-coding scheme offered for pools (table "ec_codes").
struct ECCode : ModelBase {
  uint32_t DataChunkCount = 0;
  uint32_t CodingChunkCount = 0;
  float EffectiveProportion = 0;  // share of the raw capacity that is effective

  static const db::Table<ECCode>& Descriptor();
};

// One distributed storage cluster of the storage core (table
// "qds_clusters").
struct QdsCluster : ModelBase {
  std::string Region;
  std::string Az;
  bool IsExtend = false;
  std::string QClusterName;
  std::string ClusterVersion;
  std::string KrdClusterId;

  static const db::Table<QdsCluster>& Descriptor();
};

// Start-up registration of the units "osd" (StoragePool, OsdInstance,
// ExtendStoragePool, OsdPortRecord, LimitedPool, OsdOverLimitInfo,
// LimitVolume, ECCode) and "qds" (QdsCluster); see tables.h for the order.
void RegisterOsdTables();
void RegisterQdsTables();

}  // namespace tunvex::model
