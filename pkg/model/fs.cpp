/*
 * Describes each file service record as a database table and registers the tables in groups at
 * start-up. A descriptor body is one chain on builder: DB_FIELD ties a member to its column type,
 * constraints, comment and validation rule, Embed<ModelBase> brings in the shared base record, and
 * Build ends the chain. The functions at the end pass one default-built record per type to
 * registryModel, so a new table needs its struct, a descriptor and a place in one of those calls.
 * Field options are designated initializers, which C++20 requires in declaration order: Type
 * stands first and Validate last.
 */
#include "pkg/model/fs.h"

namespace tunvex::model {
namespace {

// The token columns are wider than the clear token's varchar(16): they hold
// its encrypted form (secret.h), at most 134 characters for 16 characters
// of clear text.
constexpr const char* kTokenType = "varchar(256)";

}  // namespace

// AbsPath and Protocol name the same index, which makes the pair unique and not either column:
// "/fs/a" can be shared over two protocols, but a second row with the same path and protocol
// fails. Name is unique by itself, so the two shares of "/fs/a" still need different names.
// ExportId has no unique option, so this table does not stop two shares from carrying the same id.
DB_DESCRIPTOR(FSShareDir) {
  return builder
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
}

// Mode is the one column here without the "required" rule, so an entry with an empty mode passes
// validation and readers must expect it. No column is unique: one share has many entries, and the
// table also takes the same client twice for a share.
DB_DESCRIPTOR(FSWhiteList) {
  return builder.DB_FIELD(ShareDirId, {.Type = "varchar(255)", .Comment = "id of the share", .Validate = "required"})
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
}

// The export id has no column of its own because the base id serves as it. A new record starts
// with IsActive false, which means that the id is not in use.
DB_DESCRIPTOR(FSShareDirExportPool) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(IsActive, {.Type = "bool", .Comment = "whether the export id is in use"})
      .Build();
}

// Path is unique, so a directory has one row and all its pools sit together in PoolId, a list kept
// in one text column. Placing a directory in a further pool therefore changes the existing row; a
// second row for the path would fail.
DB_DESCRIPTOR(FSDirPoolMap) {
  return builder
      .DB_FIELD(
          Path,
          {.Type = "varchar(255)", .Unique = true, .Comment = "absolute path of the directory", .Validate = "required"})
      .DB_FIELD(PoolId,
                {.Type = "text", .Comment = "ids of the data pools the directory is placed in", .Validate = "required"})
      .DB_FIELD(MdsClusterId,
                {.Type = "varchar(255)", .Comment = "id of the metadata (MDS) cluster", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// NameSpace and NetWorkType set their JSON keys by hand, as "namespace" and "network"; renaming
// the members leaves those keys alone, while editing the Json option changes what JSON readers
// see. The two flags are not "required", since false is their ordinary starting value: no deletion
// is running, and the data has to be deleted before the file system.
DB_DESCRIPTOR(MdsCluster) {
  return builder
      .DB_FIELD(
          FileSystemName,
          {.Type = "varchar(255)", .Comment = "name of the file system of the MDS cluster", .Validate = "required"})
      .DB_FIELD(NameSpace, {.Type = "varchar(255)",
                            .Json = "namespace",
                            .Comment = "namespace of the file system",
                            .Validate = "required"})
      .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(QClusterId,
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
}

// An instance has two separate endpoints, ViewIp with ViewPort and ServiceIp with ServicePort, and
// two registration ids, one for the storage core and one for the monitoring client. The members of
// each pair are alike in type, so the compiler does not notice when they are swapped.
DB_DESCRIPTOR(MdsInstances) {
  return builder.DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "instance id", .Validate = "required"})
      .DB_FIELD(ServerId, {.Type = "varchar(255)", .Comment = "id of the server it runs on", .Validate = "required"})
      .DB_FIELD(
          ViewIp,
          {.Type = "varchar(255)", .Comment = "address of the instance for its view traffic", .Validate = "required"})
      .DB_FIELD(ViewPort,
                {.Type = "integer", .Comment = "port of the instance for its view traffic", .Validate = "required"})
      .DB_FIELD(ServiceIp, {.Type = "varchar(255)",
                            .Comment = "address of the instance for its service traffic",
                            .Validate = "required"})
      .DB_FIELD(ServicePort,
                {.Type = "integer", .Comment = "port of the instance for its service traffic", .Validate = "required"})
      .DB_FIELD(KrdClientId, {.Type = "varchar(255)",
                              .Comment = "registration id of the instance in the storage core",
                              .Validate = "required"})
      .DB_FIELD(QmonitorClientId, {.Type = "varchar(255)",
                                   .Comment = "registration id of the instance in the monitoring client",
                                   .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// One row links one pool to one cluster, so a cluster with three pools has three rows. Nothing
// here limits a cluster to a single primary pool; code that relies on there being one must see to
// it when writing. Usage may be empty, unlike UsageType.
DB_DESCRIPTOR(MdsClusterPools) {
  return builder
      .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the MDS cluster", .Validate = "required"})
      .DB_FIELD(PoolId, {.Type = "varchar(255)", .Comment = "id of a pool of the MDS cluster", .Validate = "required"})
      .DB_FIELD(UsageType, {.Type = "varchar(255)", .Comment = "use of the pool", .Validate = "required"})
      .DB_FIELD(IsPrimary, {.Type = "bool", .Comment = "whether the pool is the primary pool", .Validate = "required"})
      .DB_FIELD(Usage, {.Type = "text", .Comment = "usage of the pool"})
      .Embed<ModelBase>()
      .Build();
}

DB_DESCRIPTOR(FsVipPool) {
  return builder
      .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the NFS cluster", .Validate = "required"})
      .DB_FIELD(Vip, {.Type = "text", .Unique = true, .Comment = "virtual IP address", .Validate = "required"})
      .DB_FIELD(Interface,
                {.Type = "text", .Comment = "network interface that carries the address", .Validate = "required"})
      .DB_FIELD(Mask, {.Type = "text", .Comment = "prefix length of the address"})
      .Embed<ModelBase>()
      .Build();
}

// There is no ModelBase, so the key is the ID declared here. The member is an int8_t, which limits
// ids to 127 although smallint could hold more, and it starts at 0: two records whose ID was left
// unset collide on the primary key. The explicit table name keeps the singular form, whereas
// JfsVolume, without such a call, is stored in "jfs_volumes".
DB_DESCRIPTOR(JfsRegion) {
  return builder
      .DB_FIELD(ID, {.Type = "smallint", .PrimaryKey = true, .Comment = "small id of the region, set by the writer"})
      .DB_FIELD(Name, {.Type = "varchar(64)", .Comment = "region name", .Validate = "required"})
      .DB_FIELD(Token, {.Type = kTokenType, .Comment = "access token, encrypted", .Validate = "required"})
      .TableName("jfs_region")
      .Build();
}

DB_DESCRIPTOR(JfsVolume) {
  return builder
      .DB_FIELD(ID, {.Type = "smallint", .PrimaryKey = true, .Comment = "small id of the volume, set by the writer"})
      .DB_FIELD(Name, {.Type = "varchar(64)", .Comment = "volume name", .Validate = "required"})
      .DB_FIELD(Token, {.Type = kTokenType, .Comment = "access token, encrypted", .Validate = "required"})
      .Build();
}

// Uid is a uint32_t, whose top value 4294967295 does not fit a signed 32-bit column ending at
// 2147483647, hence bigint. The group id below is stored this way for the same reason.
DB_DESCRIPTOR(QfsUser) {
  return builder.DB_FIELD(UserName, {.Type = "varchar(32)", .Comment = "user name", .Validate = "required"})
      .DB_FIELD(Uid, {.Type = "bigint", .Comment = "numeric user id (uid)", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

DB_DESCRIPTOR(QfsGroup) {
  return builder.DB_FIELD(GroupName, {.Type = "varchar(32)", .Comment = "group name", .Validate = "required"})
      .DB_FIELD(Gid, {.Type = "bigint", .Comment = "numeric group id (gid)", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// UserId and GroupId hold the text ids of the user and group rows, not the numeric uid and gid.
// The two flags are independent, so one membership can be both the primary and the owner group.
DB_DESCRIPTOR(QfsUserGroupMap) {
  return builder
      .DB_FIELD(UserId, {.Type = "varchar(255)", .Comment = "id of the user (qfs_users)", .Validate = "required"})
      .DB_FIELD(GroupId, {.Type = "varchar(255)", .Comment = "id of the group (qfs_groups)", .Validate = "required"})
      .DB_FIELD(PrimaryGroup,
                {.Type = "bool", .Comment = "whether the group is the user's primary group", .Validate = "required"})
      .DB_FIELD(OwnerGroup,
                {.Type = "bool", .Comment = "whether the group is the user's owner group", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The records are empty and stand for their types. A type left out of these calls still compiles,
// as its descriptor is complete without being registered.
void RegisterFsDirTables() { registryModel(FSShareDir{}, FSWhiteList{}, FSShareDirExportPool{}, FSDirPoolMap{}); }
void RegisterFsMdsTables() { registryModel(MdsCluster{}, MdsInstances{}, MdsClusterPools{}); }
void RegisterFsgwTables() { registryModel(FsVipPool{}); }
// These two types have no base record but are registered through the same call as the others.
void RegisterJfsTables() { registryModel(JfsRegion{}, JfsVolume{}); }
void RegisterQfsUserGroupTables() { registryModel(QfsUser{}, QfsGroup{}, QfsUserGroupMap{}); }

}  // namespace tunvex::model
