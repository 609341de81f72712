/*
 * Maps the data-protection and schedule records to their database columns and JSON keys. Each
 * descriptor chains a base record and the record's own fields on a builder, and the finished table
 * serves storage and JSON alike, so a change to one field entry can affect both. Rows refer to
 * each other through plain id columns: a policy names its gateway groups, target platform and time
 * strategy, a snapshot its policy, a step its task. The descriptors declare no foreign keys, so
 * code that removes a row must deal with the rows naming it. The registration functions at the end
 * pass the records to the model registry at start-up.
 */
#include "pkg/model/cdp.h"

namespace tunvex::model {

// The pool ids are unsigned 32-bit values in the record but bigint in the table: an id of
// 3000000000 fits uint32_t yet exceeds 2147483647, the limit of a signed 32-bit column. Keep the
// wider type for new ids of this kind.
DB_DESCRIPTOR(CdpDataCopyStrategy) {
  // OmitEmpty acts on the JSON form, not on the table. A policy with only DestQdsClusterId set
  // writes that key and leaves out the platform type and platform id, so readers must accept
  // missing keys there, while the other target fields appear even when empty or zero.
  return builder.Embed<ModelBaseRegion>()
      .DB_FIELD(Name, {.Type = "varchar(255)", .Comment = "policy name"})
      .DB_FIELD(SrcQdsClusterId, {.Type = "varchar(255)", .Comment = "id of the source distributed storage cluster"})
      .DB_FIELD(SrcPoolId, {.Type = "bigint", .Comment = "id of the source pool"})
      .DB_FIELD(SrcPoolKrdId, {.Type = "bigint", .Comment = "id of the source pool in the storage core"})
      .DB_FIELD(SrcUssGroupId, {.Type = "varchar(255)", .Comment = "id of the source gateway group (cdp_uss_groups)"})
      .DB_FIELD(SrcVolumeId, {.Type = "varchar(255)", .Comment = "id of the source volume"})
      .DB_FIELD(DestPlatformType, {.Type = "text", .OmitEmpty = true, .Comment = "kind of the target platform"})
      .DB_FIELD(DestQdsClusterId,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "id of the target distributed storage cluster"})
      .DB_FIELD(DestPlatformId,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "id of the target platform (cdp_platforms)"})
      .DB_FIELD(DestPoolId, {.Type = "bigint", .Comment = "id of the target pool"})
      .DB_FIELD(DestPoolKrdId, {.Type = "bigint", .Comment = "id of the target pool in the storage core"})
      .DB_FIELD(DestUssGroupId, {.Type = "varchar(255)", .Comment = "id of the target gateway group"})
      .DB_FIELD(DestVolumeParams, {.Type = "text", .Comment = "parameters of the target volume"})
      .DB_FIELD(DestVolumeId, {.Type = "varchar(255)", .Comment = "id of the target volume"})
      .DB_FIELD(DestVolName, {.Type = "varchar(255)", .Comment = "name of the target volume shown to users"})
      .DB_FIELD(DestVolSize, {.Type = "bigint", .Comment = "capacity of the target volume"})
      .DB_FIELD(MaxSpeedBytes, {.Type = "bigint", .Comment = "upper limit of the transfer rate"})
      .DB_FIELD(TimeStrategyId, {.Type = "varchar(255)", .Comment = "id of the linked time strategy (time_strategy)"})
      .TableName("cdp_data_copy_strategies")
      .Build();
}

// PlatformType and Name carry the same index name, which joins them into one two-column unique
// index. ("AWS", "east") and ("KZM2", "east") can both exist, but a second ("AWS", "east") is
// refused. Giving the fields different index names would make each unique by itself and allow just
// one platform of a kind.
DB_DESCRIPTOR(CdpPlatform) {
  // AccessInfo is encrypted as a whole, so its column is plain text rather than json and a query
  // cannot select on a single credential inside it.
  return builder.Embed<ModelBase>()
      .DB_FIELD(PlatformType, {.Type = "varchar(32)",
                               .UniqueIndexName = "uidx_type_name",
                               .OmitEmpty = true,
                               .Comment = "kind of platform"})
      .DB_FIELD(
          Name,
          {.Type = "varchar(255)", .UniqueIndexName = "uidx_type_name", .OmitEmpty = true, .Comment = "platform name"})
      .DB_FIELD(AccessInfo,
                {.Type = "text", .OmitEmpty = true, .Comment = "access credentials of the platform, encrypted"})
      .DB_FIELD(ConnState, {.Type = "varchar(32)", .OmitEmpty = true, .Comment = "connection state"})
      .DB_FIELD(Msg, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "error message"})
      .Build();
}

// The two index names differ here, unlike in CdpPlatform, so name and storage path are each unique
// alone: a new group must differ from the existing ones in both. State has no OmitEmpty and is
// written to JSON even when it is empty.
DB_DESCRIPTOR(CdpUssGroup) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(Name,
                {.Type = "varchar(255)", .UniqueIndexName = "uidx_name", .OmitEmpty = true, .Comment = "group name"})
      .DB_FIELD(StoragePath, {.Type = "varchar(255)",
                              .UniqueIndexName = "uidx_storage_path",
                              .OmitEmpty = true,
                              .Comment = "storage path of the group"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "id of the distributed storage cluster"})
      .DB_FIELD(State, {.Type = "varchar(32)", .Comment = "health of the group"})
      .Build();
}

// The shared index name makes the pair unique, not its parts. A group can hold many instances and
// the index lets one instance appear in several groups, but adding the same instance to the same
// group twice fails.
DB_DESCRIPTOR(CdpUssGroupRel) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(UssGroupId,
                {.Type = "varchar(255)", .UniqueIndexName = "rel_unique_key", .Comment = "id of the gateway group"})
      .DB_FIELD(
          UssInstanceId,
          {.Type = "varchar(255)", .UniqueIndexName = "rel_unique_key", .Comment = "instance id of a USS in the group"})
      .TableName("cdp_uss_group_rels")
      .Build();
}

// Protection of the secret comes from the field's type, Secret, and not from the options given
// here. Declaring it as a plain string would store and print it in clear, as happens with
// AccessKey.
DB_DESCRIPTOR(CdpAccessAuth) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(AccessKey, {.Type = "text", .Comment = "access key id"})
      .DB_FIELD(SecurityKey, {.Type = "text", .Comment = "secret key belonging to the access key, encrypted"})
      .Build();
}

// SnapName is stored in column snap_name but travels in JSON as volume_snap, so queries and
// clients use different names for it. CTime and MTime hold the times reported by the storage core,
// whereas the embedded create and update times describe this row; the two pairs can differ.
DB_DESCRIPTOR(CdpVolumeSnap) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(CdpDataCopyStrategyID, {.Type = "varchar(255)", .Comment = "id of the data-protection policy"})
      .DB_FIELD(VolumeId, {.Type = "varchar(255)", .Comment = "id of the volume"})
      .DB_FIELD(VolumeName, {.Type = "varchar(255)", .Comment = "volume name"})
      .DB_FIELD(SnapName, {.Type = "varchar(255)", .Json = "volume_snap", .Comment = "snapshot name"})
      .DB_FIELD(State, {.Type = "varchar(255)", .Comment = "state of the snapshot"})
      .DB_FIELD(Size, {.Type = "bigint", .Comment = "size of the snapshot"})
      .DB_FIELD(CTime, {.Type = "bigint", .Comment = "creation time reported by the storage core"})
      .DB_FIELD(MTime, {.Type = "bigint", .Comment = "update time reported by the storage core"})
      .Build();
}

// RelevanceId has no OmitEmpty, so an archive linked to nothing still shows the key with an empty
// value, while an unset name, kind or time strategy disappears from the JSON form.
DB_DESCRIPTOR(CdpArchives) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(Name, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "name of the archiving task"})
      .DB_FIELD(ArchivesType, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "kind of archiving task"})
      .DB_FIELD(RelevanceId, {.Type = "varchar(255)", .Comment = "id of what the archive is linked to"})
      .DB_FIELD(TimeStrategyId, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "id of the time strategy"})
      .TableName("cdp_archives")
      .Build();
}

// A missing key stands for the zero value: no "stop" means false and no "lot_no" means 0. Clients
// cannot tell an unset flag from one set to false. Summary and Msg are written in every case.
DB_DESCRIPTOR(CdpSyncTask) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(Summary, {.Type = "text", .Comment = "summary of the task"})
      .DB_FIELD(ArchiveId, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "id of the archive (cdp_archives)"})
      .DB_FIELD(LotNo, {.Type = "bigint", .OmitEmpty = true, .Comment = "batch number of the task"})
      .DB_FIELD(RunStatus, {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "running state of the task"})
      .DB_FIELD(Stop, {.Type = "bool", .OmitEmpty = true, .Comment = "whether the task must stop"})
      .DB_FIELD(Retry, {.Type = "bool", .OmitEmpty = true, .Comment = "whether the task may be retried"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of the task's run"})
      .Build();
}

// Step holds the position of the row within its task, so readers should sort by it rather than by
// creation time, which is in milliseconds and can be equal for steps inserted together. No unique
// index guards the pair of TaskId and Step.
DB_DESCRIPTOR(CdpSyncTaskItem) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(TaskId, {.Type = "varchar(255)", .Comment = "id of the task (cdp_sync_tasks)"})
      .DB_FIELD(Step, {.Type = "bigint", .Comment = "position of the step in the task"})
      .DB_FIELD(InParams, {.Type = "json", .OmitEmpty = true, .Comment = "input of the step (JSON)"})
      .DB_FIELD(OutParams, {.Type = "json", .OmitEmpty = true, .Comment = "output of the step (JSON)"})
      .DB_FIELD(Process, {.Type = "decimal", .Comment = "progress of the step"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .DB_FIELD(Summary, {.Type = "varchar(32)", .Comment = "title of the step"})
      .DB_FIELD(RunStatus, {.Type = "varchar(32)", .Comment = "running state of the step"})
      .Build();
}

// The base record is embedded after the own fields, so id and times come last in field order here.
// The unique name covers that column alone: two regions cannot both have a strategy called
// "nightly". HoursStart may be NULL, which keeps "no start hour" apart from hour 0, while HoursEnd
// has no such state and reads 0 when unset.
DB_DESCRIPTOR(TimeStrategy) {
  return builder
      .DB_FIELD(
          TimeStrategyName,
          {.Type = "varchar(255)", .Unique = true, .Comment = "name of the time strategy", .Validate = "required"})
      .DB_FIELD(RetentionStrategy, {.Type = "varchar(32)", .Comment = "retention policy", .Validate = "required"})
      .DB_FIELD(Duration, {.Type = "text", .Comment = "retention period of the copies"})
      .DB_FIELD(Cron, {.Type = "varchar(255)", .Comment = "cron expression of the schedule", .Validate = "required"})
      .DB_FIELD(Num, {.Type = "bigint", .Comment = "number of copies retained"})
      .DB_FIELD(CronStrategy, {.Type = "varchar(16)", .Comment = "period: daily, weekly or monthly"})
      .DB_FIELD(Weeks, {.Type = "json", .Comment = "days of the week"})
      .DB_FIELD(Months, {.Type = "json", .Comment = "days of the month"})
      .DB_FIELD(TimeType, {.Type = "varchar(16)", .Comment = "whether the schedule is a time period or time points"})
      .DB_FIELD(Hours, {.Type = "json", .Comment = "hours"})
      .DB_FIELD(Minutes, {.Type = "json", .Comment = "minutes"})
      .DB_FIELD(HoursStart, {.Type = "bigint", .Comment = "first hour of the period"})
      .DB_FIELD(HoursEnd, {.Type = "bigint", .Comment = "last hour of the period"})
      .DB_FIELD(IntervalType, {.Type = "varchar(16)", .Comment = "unit of the interval: hours or minutes"})
      .DB_FIELD(Interval, {.Type = "bigint", .Comment = "interval within the period"})
      .DB_FIELD(IsActive, {.Type = "bool", .Comment = "whether the strategy is active"})
      .Embed<ModelBaseRegion>()
      .TableName("time_strategy")
      .Build();
}

// Uniqueness rests on RelevanceId alone, without the type and without IsOpen. A disabled link
// therefore still occupies its volume or group, and moving it to another strategy means updating
// or deleting the existing row, not inserting a second one. One strategy may be linked to many
// targets.
DB_DESCRIPTOR(TimeStrategyRelevance) {
  return builder
      .DB_FIELD(TimeStrategyId, {.Type = "varchar(255)", .Comment = "id of the time strategy", .Validate = "required"})
      .DB_FIELD(RelevanceType, {.Type = "varchar(32)",
                                .Comment = "what the strategy is linked to: a volume or a consistency group",
                                .Validate = "required"})
      .DB_FIELD(RelevanceId,
                {.Type = "varchar(255)", .Unique = true, .Comment = "id of the volume or consistency group"})
      .DB_FIELD(IsOpen, {.Type = "bool", .Comment = "whether the link is enabled"})
      .Embed<ModelBase>()
      .TableName("time_strategy_relevance")
      .Build();
}

// The records are default-constructed only to carry their types into the registry call, and these
// temporaries end with the statement. A new table of this unit needs an entry here besides its
// descriptor.
void RegisterCdpTables() {
  registryModel(CdpDataCopyStrategy{}, CdpPlatform{}, CdpUssGroup{}, CdpUssGroupRel{}, CdpAccessAuth{}, CdpVolumeSnap{},
                CdpArchives{}, CdpSyncTask{}, CdpSyncTaskItem{});
}
// Registered apart from the CDP tables so that start-up can place the two units separately in its
// order.
void RegisterTimeStrategyTables() { registryModel(TimeStrategy{}, TimeStrategyRelevance{}); }

}  // namespace tunvex::model
