#include "pkg/model/fs.h"

namespace tunvex::model {
namespace {

// The token columns are wider than the clear token's varchar(16): they hold
// its encrypted form (secret.h), at most 134 characters for 16 characters
// of clear text.
constexpr const char* kTokenType = "varchar(256)";

}  // namespace

const db::Table<FSShareDir>& FSShareDir::Descriptor() {
  using T = FSShareDir;
  static const auto table =
      db::TableBuilder<T>("FSShareDir")
          .DB_FIELD(Name, {.Type = "varchar(255)", .Unique = true, .Comment = "share name", .Validate = "required"})
          .DB_FIELD(AbsPath, {.Type = "text",
                              .UniqueIndexName = "idx_absPath_protocol",
                              .Comment = "absolute path of the shared directory",
                              .Validate = "required"})
          .DB_FIELD(Protocol, {.Type = "text",
                               .UniqueIndexName = "idx_absPath_protocol",
                               .Comment = "sharing protocol (such as NFS)",
                               .Validate = "required"})
          .DB_FIELD(ExportId, {.Type = "text", .Comment = "export id of the share", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<FSWhiteList>& FSWhiteList::Descriptor() {
  using T = FSWhiteList;
  static const auto table =
      db::TableBuilder<T>("FSWhiteList")
          .DB_FIELD(ShareDirId, {.Type = "varchar(255)", .Comment = "id of the share", .Validate = "required"})
          .DB_FIELD(
              Client,
              {.Type = "varchar(255)", .Comment = "client address, network or pattern allowed", .Validate = "required"})
          .DB_FIELD(ClientType, {.Type = "varchar(255)", .Comment = "kind of client entry", .Validate = "required"})
          .DB_FIELD(Mode, {.Type = "varchar(255)", .Comment = "access mode (read-write or read-only)"})
          .DB_FIELD(Permissions, {.Type = "varchar(255)",
                                  .Comment = "squash option for all users (such as no_all_squash)",
                                  .Validate = "required"})
          .DB_FIELD(RootPermissions, {.Type = "varchar(255)",
                                      .Comment = "squash option for root (such as no_root_squash)",
                                      .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<FSShareDirExportPool>& FSShareDirExportPool::Descriptor() {
  using T = FSShareDirExportPool;
  static const auto table = db::TableBuilder<T>("FSShareDirExportPool")
                                .Embed<ModelBase>()
                                .DB_FIELD(IsActive, {.Type = "bool", .Comment = "whether the export id is in use"})
                                .Build();
  return table;
}

const db::Table<FSDirPoolMap>& FSDirPoolMap::Descriptor() {
  using T = FSDirPoolMap;
  static const auto table =
      db::TableBuilder<T>("FSDirPoolMap")
          .DB_FIELD(Path, {.Type = "varchar(255)",
                           .Unique = true,
                           .Comment = "absolute path of the directory",
                           .Validate = "required"})
          .DB_FIELD(
              PoolId,
              {.Type = "text", .Comment = "ids of the data pools the directory is placed in", .Validate = "required"})
          .DB_FIELD(MdsClusterId,
                    {.Type = "varchar(255)", .Comment = "id of the metadata (MDS) cluster", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<MdsCluster>& MdsCluster::Descriptor() {
  using T = MdsCluster;
  static const auto table =
      db::TableBuilder<T>("MdsCluster")
          .DB_FIELD(
              FileSystemName,
              {.Type = "varchar(255)", .Comment = "name of the file system of the MDS cluster", .Validate = "required"})
          .DB_FIELD(NameSpace, {.Type = "varchar(255)",
                                .Json = "namespace",
                                .Comment = "namespace of the file system",
                                .Validate = "required"})
          .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
          .DB_FIELD(
              QClusterId,
              {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
          .DB_FIELD(QMonitorId,
                    {.Type = "varchar(255)", .Comment = "id of the monitoring-client cluster", .Validate = "required"})
          .DB_FIELD(FileSystemId, {.Type = "varchar(255)", .Comment = "id of the file system", .Validate = "required"})
          .DB_FIELD(NetWorkType, {.Type = "varchar(255)",
                                  .Json = "network",
                                  .Comment = "network kind of the MDS cluster",
                                  .Validate = "required"})
          .DB_FIELD(IsDeletingData, {.Type = "bool", .Comment = "whether the file system's data is being deleted"})
          .DB_FIELD(AllowDeleteFs,
                    {.Type = "bool",
                     .Comment = "whether the file system may be deleted directly, without deleting its data first"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<MdsInstances>& MdsInstances::Descriptor() {
  using T = MdsInstances;
  static const auto table =
      db::TableBuilder<T>("MdsInstances")
          .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
          .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "instance id", .Validate = "required"})
          .DB_FIELD(ServerId,
                    {.Type = "varchar(255)", .Comment = "id of the server it runs on", .Validate = "required"})
          .DB_FIELD(ViewIp, {.Type = "varchar(255)",
                             .Comment = "address of the instance for its view traffic",
                             .Validate = "required"})
          .DB_FIELD(ViewPort,
                    {.Type = "integer", .Comment = "port of the instance for its view traffic", .Validate = "required"})
          .DB_FIELD(ServiceIp, {.Type = "varchar(255)",
                                .Comment = "address of the instance for its service traffic",
                                .Validate = "required"})
          .DB_FIELD(
              ServicePort,
              {.Type = "integer", .Comment = "port of the instance for its service traffic", .Validate = "required"})
          .DB_FIELD(KrdClientId, {.Type = "varchar(255)",
                                  .Comment = "registration id of the instance in the storage core",
                                  .Validate = "required"})
          .DB_FIELD(QmonitorClientId, {.Type = "varchar(255)",
                                       .Comment = "registration id of the instance in the monitoring client",
                                       .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<MdsClusterPools>& MdsClusterPools::Descriptor() {
  using T = MdsClusterPools;
  static const auto table =
      db::TableBuilder<T>("MdsClusterPools")
          .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the MDS cluster", .Validate = "required"})
          .DB_FIELD(PoolId,
                    {.Type = "varchar(255)", .Comment = "id of a pool of the MDS cluster", .Validate = "required"})
          .DB_FIELD(UsageType, {.Type = "varchar(255)", .Comment = "use of the pool", .Validate = "required"})
          .DB_FIELD(IsPrimary,
                    {.Type = "bool", .Comment = "whether the pool is the primary pool", .Validate = "required"})
          .DB_FIELD(Usage, {.Type = "text", .Comment = "usage of the pool"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<FsVipPool>& FsVipPool::Descriptor() {
  using T = FsVipPool;
  static const auto table =
      db::TableBuilder<T>("FsVipPool")
          .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the NFS cluster", .Validate = "required"})
          .DB_FIELD(Vip, {.Type = "text", .Unique = true, .Comment = "virtual IP address", .Validate = "required"})
          .DB_FIELD(Interface,
                    {.Type = "text", .Comment = "network interface that carries the address", .Validate = "required"})
          .DB_FIELD(Mask, {.Type = "text", .Comment = "prefix length of the address"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<JfsRegion>& JfsRegion::Descriptor() {
  using T = JfsRegion;
  static const auto table =
      db::TableBuilder<T>("JfsRegion")
          .DB_FIELD(ID,
                    {.Type = "smallint", .PrimaryKey = true, .Comment = "small id of the region, set by the writer"})
          .DB_FIELD(Name, {.Type = "varchar(64)", .Comment = "region name", .Validate = "required"})
          .DB_FIELD(Token, {.Type = kTokenType, .Comment = "access token, encrypted", .Validate = "required"})
          .TableName("jfs_region")
          .Build();
  return table;
}

const db::Table<JfsVolume>& JfsVolume::Descriptor() {
  using T = JfsVolume;
  static const auto table =
      db::TableBuilder<T>("JfsVolume")
          .DB_FIELD(ID,
                    {.Type = "smallint", .PrimaryKey = true, .Comment = "small id of the volume, set by the writer"})
          .DB_FIELD(Name, {.Type = "varchar(64)", .Comment = "volume name", .Validate = "required"})
          .DB_FIELD(Token, {.Type = kTokenType, .Comment = "access token, encrypted", .Validate = "required"})
          .Build();
  return table;
}

const db::Table<QfsUser>& QfsUser::Descriptor() {
  using T = QfsUser;
  static const auto table =
      db::TableBuilder<T>("QfsUser")
          .DB_FIELD(UserName, {.Type = "varchar(32)", .Comment = "user name", .Validate = "required"})
          .DB_FIELD(Uid, {.Type = "bigint", .Comment = "numeric user id (uid)", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<QfsGroup>& QfsGroup::Descriptor() {
  using T = QfsGroup;
  static const auto table =
      db::TableBuilder<T>("QfsGroup")
          .DB_FIELD(GroupName, {.Type = "varchar(32)", .Comment = "group name", .Validate = "required"})
          .DB_FIELD(Gid, {.Type = "bigint", .Comment = "numeric group id (gid)", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<QfsUserGroupMap>& QfsUserGroupMap::Descriptor() {
  using T = QfsUserGroupMap;
  static const auto table =
      db::TableBuilder<T>("QfsUserGroupMap")
          .DB_FIELD(UserId, {.Type = "varchar(255)", .Comment = "id of the user (qfs_users)", .Validate = "required"})
          .DB_FIELD(GroupId,
                    {.Type = "varchar(255)", .Comment = "id of the group (qfs_groups)", .Validate = "required"})
          .DB_FIELD(
              PrimaryGroup,
              {.Type = "bool", .Comment = "whether the group is the user's primary group", .Validate = "required"})
          .DB_FIELD(OwnerGroup,
                    {.Type = "bool", .Comment = "whether the group is the user's owner group", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

void RegisterFsDirTables() { registryModel(FSShareDir{}, FSWhiteList{}, FSShareDirExportPool{}, FSDirPoolMap{}); }
void RegisterFsMdsTables() { registryModel(MdsCluster{}, MdsInstances{}, MdsClusterPools{}); }
void RegisterFsgwTables() { registryModel(FsVipPool{}); }
void RegisterJfsTables() { registryModel(JfsRegion{}, JfsVolume{}); }
void RegisterQfsUserGroupTables() { registryModel(QfsUser{}, QfsGroup{}, QfsUserGroupMap{}); }

}  // namespace tunvex::model
