/*
 * Maps the volume, task, QoS and consistency-group structs to database tables and hands the
 * structs to the model registry at start-up. Each descriptor chains column definitions on a
 * builder, mixes in the columns of its base struct with Embed and ends with Build(), which yields
 * the table that the struct's Descriptor() gives out. The three Register functions then pass one
 * default-constructed record of each struct to registryModel. A new table therefore needs a struct
 * with its Descriptor() declaration, a descriptor here and a place in one of those lists. No
 * descriptor declares a foreign key, so callers must keep ids that point at other tables valid
 * themselves.
 */
#include "pkg/model/volume.h"

namespace tunvex::model {

// Keeps a running count per prefix rather than one row per batch: if BatchNum is 5 and three more
// volumes are created, the same row should then hold 8. The new value depends on the old one, so
// the read and the write belong in one atomic step; two writers that both start from 5 would
// otherwise both store 8.
DB_DESCRIPTOR(BatchCreateVolume) {
  // VolNamePrefix is declared neither unique nor indexed, so the table itself accepts two rows
  // with the same prefix. Code that wants a single counter per prefix has to look for the existing
  // row before it inserts.
  return builder
      .DB_FIELD(VolNamePrefix, {.Type = "varchar(255)",
                                .Comment = "name prefix used for volumes created in a batch",
                                .Validate = "required"})
      .DB_FIELD(
          BatchNum,
          {.Type = "bigint", .Comment = "number of volumes created so far with that prefix", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Holds two names with different scopes. VolName is unique by itself, across all clusters, pools
// and kinds, while ShowVolName is unique only together with Type. A normal volume (0) and a
// snapshot (2) may both be shown as "data1", but a second normal volume "data1" is refused, even
// in another cluster.
DB_DESCRIPTOR(Volume) {
  // ShowVolName and Type form one index because they give the same UniqueIndexName; the two
  // strings must stay equal, or each column would become unique by itself. IsDelete is not part of
  // that index, so a row that is only flagged as deleted still occupies its shown name. IsDelete,
  // DeleteTime and MarkDeleteTime are plain columns, none derived from another here, so a change
  // of deletion state has to write each one it affects. Size and DataSize are unsigned 64-bit in
  // the struct but go to signed bigint columns, which hold at most 9223372036854775807.
  return builder
      .DB_FIELD(QClusterId, {.Type = "varchar(255)",
                             .Index = true,
                             .Comment = "id of the distributed storage cluster the volume lives in",
                             .Validate = "required"})
      .DB_FIELD(StoragePoolId, {.Type = "bigint",
                                .Comment = "id of the high-speed pool, assigned by the storage core counting up",
                                .Validate = "required"})
      .DB_FIELD(StoragePoolKrdId, {.Type = "bigint",
                                   .Index = true,
                                   .Comment = "id of the high-speed pool inside the storage core",
                                   .Validate = "required"})
      .DB_FIELD(ShowVolName, {.Type = "varchar(255)",
                              .Index = true,
                              .UniqueIndexName = "volume_show_name_key",
                              .Comment = "volume name shown to users",
                              .Validate = "required"})
      .DB_FIELD(VolName, {.Type = "varchar(255)",
                          .Unique = true,
                          .Index = true,
                          .Comment = "volume name in the storage core",
                          .Validate = "required"})
      .DB_FIELD(VolNamespace, {.Type = "varchar(255)", .Comment = "namespace of the volume", .Validate = "required"})
      .DB_FIELD(Type, {.Type = "int2",
                       .Index = true,
                       .UniqueIndexName = "volume_show_name_key",
                       .Comment = "kind of volume: 0 normal volume, 1 clone, 2 snapshot",
                       .Validate = "required"})
      .DB_FIELD(
          Uuid,
          {.Type = "varchar(255)", .Index = true, .Comment = "UUID of the attached volume", .Validate = "required"})
      .DB_FIELD(
          Wwn, {.Type = "varchar(255)", .Index = true, .Comment = "WWN of the attached volume", .Validate = "required"})
      .DB_FIELD(VolId, {.Type = "bigint", .Comment = "volume id in the data service", .Validate = "required"})
      .DB_FIELD(ParentName,
                {.Type = "varchar(255)", .Index = true, .Comment = "name of the parent volume", .Validate = "required"})
      .DB_FIELD(Size, {.Type = "bigint", .Comment = "capacity", .Validate = "required"})
      .DB_FIELD(DataSize, {.Type = "bigint", .Comment = "capacity used", .Validate = "required"})
      .DB_FIELD(
          CreateBy,
          {.Type = "varchar(16)", .Index = true, .Comment = "where the volume was created", .Validate = "required"})
      .DB_FIELD(QosStatus, {.Type = "boolean", .Comment = "whether QoS is on for the volume", .Validate = "required"})
      .DB_FIELD(IsDelete,
                {.Type = "boolean", .Index = true, .Comment = "whether the volume is deleted", .Validate = "required"})
      .DB_FIELD(DeleteTime, {.Type = "bigint", .Comment = "time of deletion", .Validate = "required"})
      .DB_FIELD(CTime, {.Type = "bigint", .Comment = "creation time reported by the storage core"})
      .DB_FIELD(MTime, {.Type = "bigint", .Comment = "update time reported by the storage core"})
      .DB_FIELD(Description, {.Type = "varchar(255)", .Comment = "description", .Validate = "required"})
      .DB_FIELD(Status, {.Type = "text", .Index = true, .Comment = "state of the volume", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .DB_FIELD(IsMount, {.Type = "boolean", .Index = true, .Comment = "whether the volume is attached"})
      .DB_FIELD(LastUpdateSizeTime,
                {.Type = "bigint", .Comment = "time the used capacity was last updated", .Validate = "required"})
      .DB_FIELD(VhostDevice, {.Type = "varchar(255)", .Comment = "name of the vhost device"})
      .DB_FIELD(MarkDeleteTime, {.Type = "bigint", .Comment = "time the volume was moved to the recycle bin"})
      .Embed<ModelBase>()
      .Build();
}

// Records are a history rather than a current state: neither TaskId nor VolumeId is declared
// unique, so one volume can have many task rows. A query by VolumeId must be ready for several
// results and pick by state or time.
DB_DESCRIPTOR(VolumeTask) {
  // OmitEmpty affects the JSON form, not the column: a task with Progress 0 is still stored with
  // 0, but its JSON has no progress entry, so readers must take a missing number as 0 and a
  // missing string as empty. Despite their names, SrcPoolId and DestPoolId hold cluster ids; the
  // numeric pool ids are in SrcKrdPoolId and DestPoolKrdId, and it takes both values to identify a
  // pool. Speed is given in Mb but RwMbytes in MB, so convert before comparing them: a limit of
  // 800 Mb equals 100 MB.
  return builder.Embed<ModelBase>()
      .DB_FIELD(TaskId, {.Type = "bigint", .OmitEmpty = true, .Comment = "task id in the storage core"})
      .DB_FIELD(VolSize, {.Type = "bigint", .OmitEmpty = true, .Comment = "size of the target volume"})
      .DB_FIELD(QClusterId, {.Type = "varchar(255)",
                             .OmitEmpty = true,
                             .Comment = "id of the distributed storage cluster that runs the task"})
      .DB_FIELD(ShowName,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "name shown in the manager's interface"})
      .DB_FIELD(VolName, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "volume name in the data service"})
      .DB_FIELD(VolumeId, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "UUID of the volume"})
      .DB_FIELD(SrcPoolId, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "cluster id of the source pool"})
      .DB_FIELD(SrcKrdPoolId,
                {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the source pool in the data service"})
      .DB_FIELD(DestName, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "name of the target volume or file"})
      .DB_FIELD(DestShowName, {.Type = "varchar(255)",
                               .OmitEmpty = true,
                               .Comment = "name of the target volume or file as shown in the manager"})
      .DB_FIELD(DestVolumeId, {.Type = "varchar(255)", .Comment = "UUID of the target volume"})
      .DB_FIELD(DestPoolId, {.Type = "text", .OmitEmpty = true, .Comment = "cluster id of the target pool"})
      .DB_FIELD(DestPoolKrdId,
                {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the target pool in the data service"})
      .DB_FIELD(Path, {.Type = "varchar(1024)", .OmitEmpty = true, .Comment = "file path"})
      .DB_FIELD(UssId, {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the USS that runs the task"})
      .DB_FIELD(UssInstanceId, {.Type = "text", .OmitEmpty = true, .Comment = "instance id of that USS"})
      .DB_FIELD(Namespace, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "namespace"})
      .DB_FIELD(SnapSourceVol, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "snapshot of the source volume"})
      .DB_FIELD(ProcessBlockId, {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the block being processed"})
      .DB_FIELD(LastBlockId, {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the last block of the task"})
      .DB_FIELD(FirstBlockId, {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the first block of the task"})
      .DB_FIELD(NumBlock, {.Type = "bigint", .OmitEmpty = true, .Comment = "number of blocks the task handles"})
      .DB_FIELD(Progress, {.Type = "decimal", .OmitEmpty = true, .Comment = "progress of the task"})
      .DB_FIELD(RwIops, {.Type = "bigint", .OmitEmpty = true, .Comment = "I/O operations per second"})
      .DB_FIELD(RwMbytes, {.Type = "bigint", .OmitEmpty = true, .Comment = "bandwidth, in MB"})
      .DB_FIELD(Msg, {.Type = "text", .OmitEmpty = true, .Comment = "error message of the task"})
      .DB_FIELD(TaskType, {.Type = "varchar(100)", .OmitEmpty = true, .Comment = "kind of task"})
      .DB_FIELD(TaskState, {.Type = "varchar(100)", .OmitEmpty = true, .Comment = "state of the task"})
      .DB_FIELD(Speed, {.Type = "bigint", .OmitEmpty = true, .Comment = "bandwidth allowed to the task, in Mb"})
      .DB_FIELD(Issnap, {.Type = "boolean", .Comment = "whether the task concerns a snapshot"})
      .Build();
}

// Resembles VolumeTask but names several columns differently: KrdVolName here is VolName there,
// and SrcPoolClusterId and DestPoolClusterId are SrcPoolId and DestPoolId there. Queries or
// conversions shared by the two tables must map these names.
DB_DESCRIPTOR(VolumeMigrateTask) {
  // Progress and the fields after it lack OmitEmpty, so a migration that has not moved yet reports
  // progress 0 in JSON, where a VolumeTask would leave the entry out. The cluster names are stored
  // beside the cluster ids as copies, so renaming a cluster does not change existing rows. They
  // hold 64 characters, against 255 for SrcPoolClusterId.
  return builder.Embed<ModelBase>()
      .DB_FIELD(TaskId, {.Type = "bigint", .OmitEmpty = true, .Comment = "task id in the storage core"})
      .DB_FIELD(VolSize, {.Type = "bigint", .OmitEmpty = true, .Comment = "size of the target volume"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "id of the cluster that runs the task"})
      .DB_FIELD(ShowName,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "name shown in the manager's interface"})
      .DB_FIELD(KrdVolName, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "volume name in the data service"})
      .DB_FIELD(VolumeId, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "UUID of the volume"})
      .DB_FIELD(SrcPoolClusterId,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "cluster id of the source pool"})
      .DB_FIELD(SrcKrdPoolId,
                {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the source pool in the data service"})
      .DB_FIELD(SrcPoolClusterName, {.Type = "varchar(64)", .Comment = "cluster name of the source pool"})
      .DB_FIELD(DestPoolClusterId, {.Type = "text", .OmitEmpty = true, .Comment = "cluster id of the target pool"})
      .DB_FIELD(DestPoolKrdId,
                {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the target pool in the data service"})
      .DB_FIELD(DestPoolClusterName, {.Type = "varchar(64)", .Comment = "cluster name of the target pool"})
      .DB_FIELD(Speed, {.Type = "bigint", .OmitEmpty = true, .Comment = "bandwidth allowed to the migration, in Mb"})
      .DB_FIELD(SpeedType, {.Type = "varchar(10)", .OmitEmpty = true, .Comment = "speed class: LOW, MIDDLE or HIGH"})
      .DB_FIELD(FirstBlockId, {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the first block of the task"})
      .DB_FIELD(LastBlockId, {.Type = "bigint", .OmitEmpty = true, .Comment = "id of the last block of the task"})
      .DB_FIELD(TaskState, {.Type = "varchar(100)", .OmitEmpty = true, .Comment = "state of the task"})
      .DB_FIELD(Progress, {.Type = "decimal", .Comment = "progress"})
      .DB_FIELD(RwIops, {.Type = "bigint", .Comment = "I/O operations per second"})
      .DB_FIELD(RwMbytes, {.Type = "bigint", .Comment = "bandwidth, in MB"})
      .DB_FIELD(PredictTime, {.Type = "bigint", .Comment = "predicted finishing time"})
      .DB_FIELD(FinishTime, {.Type = "bigint", .Comment = "actual finishing time"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "error message of the task"})
      .DB_FIELD(UssId, {.Type = "bigint", .Comment = "id of the USS that runs the task"})
      .DB_FIELD(UssInstanceId, {.Type = "varchar(255)", .Comment = "instance id of that USS"})
      .Build();
}

// Policies carry the region columns of ModelBaseRegion, yet PolicyName is unique by itself: a
// policy "gold" in one region prevents another "gold" in any other region.
DB_DESCRIPTOR(BlockQosPolicy) {
  // The four limits are independent nullable columns, and nothing here derives one from another. A
  // policy with MaxRBytesPs set to 1000 and the rest absent stores 1000 and three NULLs, so code
  // that reads them must test for a value before using it.
  return builder
      .DB_FIELD(PolicyName, {.Type = "text", .Unique = true, .Comment = "policy name", .Validate = "required"})
      .DB_FIELD(MaxIOps,
                {.Type = "bigint", .Comment = "upper limit of I/O operations per second", .Validate = "required"})
      .DB_FIELD(MaxRwBytesPs,
                {.Type = "bigint", .Comment = "upper limit of mixed read and write bandwidth", .Validate = "required"})
      .DB_FIELD(MaxRBytesPs, {.Type = "bigint", .Comment = "upper limit of read bandwidth", .Validate = "required"})
      .DB_FIELD(MaxWBytesPs, {.Type = "bigint", .Comment = "upper limit of write bandwidth", .Validate = "required"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// Stores the limits themselves and no policy id. Editing a BlockQosPolicy therefore changes
// nothing in these rows, and a row does not tell which policy, if any, its numbers came from.
DB_DESCRIPTOR(BlockVolumeQos) {
  // The index on VolumeId serves lookups by volume but does not make it unique, so the table alone
  // does not hold a volume to one row. Volume has its own QosStatus flag, which is not tied to the
  // presence of a row here; code that adds or removes limits has to update both.
  return builder
      .DB_FIELD(VolumeId, {.Type = "varchar(255)",
                           .Index = true,
                           .Comment = "id of the volume the limits apply to",
                           .Validate = "required"})
      .DB_FIELD(MaxIOps,
                {.Type = "bigint", .Comment = "upper limit of I/O operations per second", .Validate = "required"})
      .DB_FIELD(MaxRwBytesPs,
                {.Type = "bigint", .Comment = "upper limit of mixed read and write bandwidth", .Validate = "required"})
      .DB_FIELD(MaxRBytesPs, {.Type = "bigint", .Comment = "upper limit of read bandwidth", .Validate = "required"})
      .DB_FIELD(MaxWBytesPs, {.Type = "bigint", .Comment = "upper limit of write bandwidth", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// ConsistentShowName is unique across all clusters, whereas ConsistentName has no such rule. Use
// the shown name or the record id to find exactly one group, not ConsistentName.
DB_DESCRIPTOR(Consistent) {
  // TableName fixes the singular name "consistent", while the other descriptors leave the name to
  // the builder and end up with names such as "consistent_volumes". Dropping the call could point
  // the struct at a different table from the one that holds existing rows.
  return builder
      .DB_FIELD(ConsistentShowName, {.Type = "varchar(255)",
                                     .Unique = true,
                                     .Comment = "name of the consistency group shown to users",
                                     .Validate = "required"})
      .DB_FIELD(ConsistentName,
                {.Type = "varchar(255)", .Comment = "name of the consistency group", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(ConsistentKrdId,
                {.Type = "bigint", .Comment = "id of the group in the storage core", .Validate = "required"})
      .DB_FIELD(LastSnapAt, {.Type = "bigint", .Comment = "time of the last snapshot"})
      .DB_FIELD(CreateBy, {.Type = "varchar(255)", .Comment = "how the group was created"})
      .DB_FIELD(Status, {.Type = "varchar(255)", .Comment = "state of the group", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .Embed<ModelBase>()
      .TableName("consistent")
      .Build();
}

// Links groups and volumes by the pair of ids. With (g1, v1) stored, (g1, v2) and (g2, v1) are
// accepted but a second (g1, v1) is refused, so the table does not limit a volume to one group.
DB_DESCRIPTOR(ConsistentVolume) {
  // A failed binding is recorded in the row through BindStatus and Msg, and that row still
  // occupies its pair, so a retry must update it or delete it first rather than insert another.
  // ConsistentKrdId repeats the value held by the group's own row; if it ever changes there, it
  // must be changed here and in ConsistentSnap too.
  return builder
      .DB_FIELD(ConsistentId, {.Type = "varchar(255)",
                               .Index = true,
                               .UniqueIndexName = "cgId_volumeId_key",
                               .Comment = "id of the consistency group",
                               .Validate = "required"})
      .DB_FIELD(ConsistentKrdId,
                {.Type = "bigint", .Comment = "id of the group in the storage core", .Validate = "required"})
      .DB_FIELD(VolumeId, {.Type = "varchar(255)",
                           .Index = true,
                           .UniqueIndexName = "cgId_volumeId_key",
                           .Comment = "id of the volume",
                           .Validate = "required"})
      .DB_FIELD(BindStatus,
                {.Type = "varchar(32)", .Comment = "binding state of the volume in the group", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// ConsistentSnapName is unique over the whole table, not within its group: once group g1 has a
// snapshot "daily", group g2 cannot use that name.
DB_DESCRIPTOR(ConsistentSnap) {
  // CreateBy has the same enum type in Volume, Consistent and this table, but the columns take 16,
  // 255 and 32 characters. A new enum value of 20 characters would fit here and in Consistent but
  // not in Volume, so keep values to 16 characters.
  return builder
      .DB_FIELD(ConsistentSnapName, {.Type = "varchar(255)",
                                     .Unique = true,
                                     .Comment = "name of the consistency snapshot",
                                     .Validate = "required"})
      .DB_FIELD(ConsistentId,
                {.Type = "varchar(255)", .Comment = "id of the consistency group", .Validate = "required"})
      .DB_FIELD(ConsistentKrdId,
                {.Type = "bigint", .Comment = "id of the group in the storage core", .Validate = "required"})
      .DB_FIELD(
          ConsistentSnapKrdId,
          {.Type = "bigint", .Comment = "id of the consistency snapshot in the storage core", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(32)", .Comment = "how the snapshot was created"})
      .DB_FIELD(Status, {.Type = "varchar(255)", .Comment = "state of the snapshot", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .Embed<ModelBase>()
      .Build();
}

// Ties a consistency snapshot to the volumes it produced. VolumeId is the id of the snapshot
// volume, while in ConsistentVolume the same column name means the member volume, so joining the
// two tables on VolumeId does not pair a source with its snapshot; the source is given by
// ParentName.
DB_DESCRIPTOR(ConsistentSnapVolume) {
  // Both ids are indexed, which serves listing the volumes of a snapshot as well as finding the
  // snapshot a volume belongs to. Neither is unique, so the table accepts the same pair twice.
  return builder
      .DB_FIELD(
          ConsistentSnapId,
          {.Type = "varchar(255)", .Index = true, .Comment = "id of the consistency snapshot", .Validate = "required"})
      .DB_FIELD(
          ConsistentSnapKrdId,
          {.Type = "bigint", .Comment = "id of the consistency snapshot in the storage core", .Validate = "required"})
      .DB_FIELD(
          ParentName,
          {.Type = "varchar(255)", .Comment = "name of the volume the snapshot was taken of", .Validate = "required"})
      .DB_FIELD(VolumeId,
                {.Type = "varchar(255)", .Index = true, .Comment = "id of the snapshot volume", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The records passed here and below are default-constructed and carry no row data; what they
// contribute is their type.
void RegisterBlockQosTables() { registryModel(BlockQosPolicy{}, BlockVolumeQos{}); }
// BlockVolumeQos is registered with the policies above although its rows refer to volumes. With no
// foreign key between them, neither table's definition requires the other to exist first.
void RegisterBlockVolumeTables() { registryModel(BatchCreateVolume{}, Volume{}, VolumeTask{}, VolumeMigrateTask{}); }
// Takes the group, its members, its snapshots and their volumes together, since rows of the last
// three carry ids that lead back to the group.
void RegisterConsistentTables() {
  registryModel(Consistent{}, ConsistentVolume{}, ConsistentSnap{}, ConsistentSnapVolume{});
}

}  // namespace tunvex::model
