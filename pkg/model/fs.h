// File service tables: shared directories with their client allow-lists and
// the pool of export ids, the placement of directories on data pools, the
// metadata (MDS) clusters with their instances and pools, the virtual
// addresses of the NFS gateways, the JuiceFS regions and volumes, and the
// users and groups of the file service with their memberships.
//
//   model::FSShareDir share;
//   share.Name = "projects";
//   share.AbsPath = "/fs/projects";
//   share.Protocol = "NFS";
//   Error err = tx.Insert(share);           // a second (abs_path, protocol) fails
//
//   model::JfsRegion region;
//   region.ID = 3;                          // small id set by the writer
//   if (Error err = region.Token.Set(clear)) ...   // kept encrypted (secret.h)
//
// Relations are id columns, not foreign keys. JfsRegion and JfsVolume have
// no base record and no hooks: the writer sets every field.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"
#include "pkg/model/secret.h"

namespace tunvex::model {

// One shared directory (table "fs_share_dirs"); a directory is shared at
// most once per protocol.
struct FSShareDir : ModelBase {
  std::string Name;
  std::string AbsPath;
  std::string Protocol;
  std::string ExportId;

  static const db::Table<FSShareDir>& Descriptor();
};

// One allow-list entry of a share (table "fs_white_lists").
struct FSWhiteList : ModelBase {
  std::string ShareDirId;
  std::string Client;
  std::string ClientType;
  std::string Mode;
  std::string Permissions;
  std::string RootPermissions;

  static const db::Table<FSWhiteList>& Descriptor();
};

// One export id that shares can take (table "fs_share_dir_export_pools");
// the base id is the export id itself ("1" to "4096").
struct FSShareDirExportPool : ModelBase {
  bool IsActive = false;

  static const db::Table<FSShareDirExportPool>& Descriptor();
};

// The data pools of one directory (table "fs_dir_pool_maps").
struct FSDirPoolMap : ModelBase {
  std::string Path;
  Strs PoolId;
  std::string MdsClusterId;

  static const db::Table<FSDirPoolMap>& Descriptor();
};

// One metadata cluster and its file system (table "mds_clusters").
struct MdsCluster : ModelBase {
  std::string FileSystemName;
  std::string NameSpace;  // JSON key "namespace"
  std::string ClusterId;
  std::string QClusterId;
  std::string QMonitorId;
  std::string FileSystemId;
  enums::MdsNetworkType NetWorkType;  // JSON key "network"
  bool IsDeletingData = false;
  bool AllowDeleteFs = false;

  static const db::Table<MdsCluster>& Descriptor();
};

// One instance of a metadata cluster (table "mds_instances").
struct MdsInstances : ModelBase {
  std::string ClusterId;
  std::string InstanceId;
  std::string ServerId;
  std::string ViewIp;
  int32_t ViewPort = 0;
  std::string ServiceIp;
  int32_t ServicePort = 0;
  std::string KrdClientId;
  std::string QmonitorClientId;

  static const db::Table<MdsInstances>& Descriptor();
};

// One pool used by a metadata cluster (table "mds_cluster_pools").
struct MdsClusterPools : ModelBase {
  std::string ClusterId;
  std::string PoolId;
  enums::MdsPoolUsageType UsageType;
  bool IsPrimary = false;
  std::string Usage;

  static const db::Table<MdsClusterPools>& Descriptor();
};

// One virtual address of an NFS cluster (table "fs_vip_pools").
struct FsVipPool : ModelBase {
  std::string ClusterId;
  std::string Vip;
  std::string Interface;
  std::string Mask;

  static const db::Table<FsVipPool>& Descriptor();
};

// One JuiceFS region (table "jfs_region"): an 8-bit id set by the writer,
// and an access token kept encrypted.
struct JfsRegion {
  int8_t ID = 0;
  std::string Name;
  Secret Token;

  static const db::Table<JfsRegion>& Descriptor();
};

// One JuiceFS volume (table "jfs_volumes"); the same form as JfsRegion.
struct JfsVolume {
  int8_t ID = 0;
  std::string Name;
  Secret Token;

  static const db::Table<JfsVolume>& Descriptor();
};

// One user of the file service (table "qfs_users").
struct QfsUser : ModelBase {
  std::string UserName;
  uint32_t Uid = 0;

  static const db::Table<QfsUser>& Descriptor();
};

// One group of the file service (table "qfs_groups").
struct QfsGroup : ModelBase {
  std::string GroupName;
  uint32_t Gid = 0;

  static const db::Table<QfsGroup>& Descriptor();
};

// One user's membership in a group (table "qfs_user_group_maps").
struct QfsUserGroupMap : ModelBase {
  std::string UserId;
  std::string GroupId;
  bool PrimaryGroup = false;
  bool OwnerGroup = false;

  static const db::Table<QfsUserGroupMap>& Descriptor();
};

// Start-up registration of the units of these tables; see tables.h for the
// order.
void RegisterFsDirTables();         // FSShareDir, FSWhiteList, FSShareDirExportPool, FSDirPoolMap
void RegisterFsMdsTables();         // MdsCluster, MdsInstances, MdsClusterPools
void RegisterFsgwTables();          // FsVipPool
void RegisterJfsTables();           // JfsRegion, JfsVolume
void RegisterQfsUserGroupTables();  // QfsUser, QfsGroup, QfsUserGroupMap

}  // namespace tunvex::model
