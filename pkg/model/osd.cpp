/*
 * Maps the storage pool, OSD, latency limiting, erasure coding and cluster records to table
 * columns, and registers them in two groups. Each descriptor is a single builder chain that names
 * the column type, index, default and validation rule of a field and embeds ModelBase at its start
 * or its end. Rows are tied together by plain id columns: OSD and port rows carry the numeric ids
 * of their pool, while over-limit OSDs and limited volumes point to a LimitedPool record through
 * LimitedPoolId. None of these links is declared as a foreign key, so code that removes or
 * renumbers a row has to take care of the rows that refer to it.
 */
#include "pkg/model/osd.h"

namespace tunvex::model {

// The five id and name columns at the top are indexed for lookup but not unique, so a query by one
// of them has to allow for several rows. PoolId and PoolKrdId are different numbers for the same
// pool and must not be swapped; both are bigint, so the database would not notice.
// ThinProvisioning takes whole ratios only: 3 fits both ratio columns, 0.8 only ThinLimitRatio.
// Compression speaks of the data and IsCompression of the disks below, and the latter alone has a
// default, "false". Size is effective capacity and PhySize physical, so each used figure belongs
// with its own total.
DB_DESCRIPTOR(StoragePool) {
  return builder
      .DB_FIELD(ClusterId, {.Type = "varchar(255)",
                            .Index = true,
                            .Comment = "id of the cluster the pool belongs to",
                            .Validate = "required"})
      .DB_FIELD(QClusterId, {.Type = "varchar(255)",
                             .Index = true,
                             .Comment = "id of the distributed storage cluster the pool belongs to",
                             .Validate = "required"})
      .DB_FIELD(PoolName, {.Type = "varchar(255)",
                           .Index = true,
                           .Comment = "pool name assigned by the manager",
                           .Validate = "required"})
      .DB_FIELD(PoolId, {.Type = "bigint",
                         .Index = true,
                         .Comment = "pool number assigned by the storage core, counting up",
                         .Validate = "required"})
      .DB_FIELD(PoolKrdId, {.Type = "bigint",
                            .Index = true,
                            .Comment = "id of the pool inside the storage core",
                            .Validate = "required"})
      .DB_FIELD(SafeLevel, {.Type = "varchar(32)", .Comment = "safety level", .Validate = "required"})
      .DB_FIELD(Network, {.Type = "varchar(32)", .Comment = "network protocol of the pool", .Validate = "required"})
      .DB_FIELD(StorageMediaType,
                {.Type = "varchar(32)", .Comment = "medium type of the main storage", .Validate = "required"})
      .DB_FIELD(CacheMediaType, {.Type = "varchar(32)", .Comment = "medium type of the cache", .Validate = "required"})
      .DB_FIELD(PoolType, {.Type = "varchar(32)", .Comment = "pool type", .Validate = "required"})
      .DB_FIELD(StoreType, {.Type = "varchar(32)", .Comment = "store engine of the pool", .Validate = "required"})
      .DB_FIELD(IsSpdk, {.Type = "bool", .Comment = "whether the pool runs in SPDK mode", .Validate = "required"})
      .DB_FIELD(ThinProvisioning, {.Type = "bigint",
                                   .Comment = "over-provisioning ratio of the capacity (whole number)",
                                   .Validate = "required"})
      .DB_FIELD(ThinLimitRatio, {.Type = "decimal",
                                 .Comment = "over-provisioning ratio of the capacity; ratios below 1 are allowed",
                                 .Validate = "required"})
      .DB_FIELD(VolumeSizeSum,
                {.Type = "bigint", .Comment = "total size of the pool's volumes", .Validate = "required"})
      .DB_FIELD(ReplicateSize, {.Type = "bigint", .Comment = "total replica count", .Validate = "required"})
      .DB_FIELD(Size, {.Type = "bigint", .Comment = "effective capacity", .Validate = "required"})
      .DB_FIELD(DataSize, {.Type = "bigint", .Comment = "used capacity", .Validate = "required"})
      .DB_FIELD(PhySize, {.Type = "bigint", .Comment = "physical capacity", .Validate = "required"})
      .DB_FIELD(PhyUsedSize, {.Type = "bigint", .Comment = "physical capacity used", .Validate = "required"})
      .DB_FIELD(QosLevel, {.Type = "varchar(32)", .Comment = "QoS level of data recovery", .Validate = "required"})
      .DB_FIELD(QosValue, {.Type = "bigint", .Comment = "QoS value", .Validate = "required"})
      .DB_FIELD(ConfigGroup,
                {.Type = "varchar(64)", .Comment = "group of the module configuration centre", .Validate = "required"})
      .DB_FIELD(
          ConfigVersion,
          {.Type = "varchar(64)", .Comment = "configuration-centre version of the instances", .Validate = "required"})
      .DB_FIELD(UsageType, {.Type = "text", .Comment = "uses of the pool"})
      .DB_FIELD(RedundancyPloy, {.Type = "text", .Comment = "redundancy policy", .Validate = "required"})
      .DB_FIELD(DataChunkCount,
                {.Type = "bigint", .Comment = "erasure coding: number of data chunks", .Validate = "required"})
      .DB_FIELD(CodingChunkCount,
                {.Type = "bigint", .Comment = "erasure coding: number of coding chunks", .Validate = "required"})
      .DB_FIELD(StripCount, {.Type = "bigint", .Comment = "stripe count", .Validate = "required"})
      .DB_FIELD(Compression, {.Type = "bool", .Comment = "whether data is compressed", .Validate = "required"})
      .DB_FIELD(Encryption, {.Type = "bool", .Comment = "whether data is encrypted", .Validate = "required"})
      .DB_FIELD(EcFold, {.Type = "bool", .Comment = "whether erasure-coded data is folded", .Validate = "required"})
      .DB_FIELD(IsCompression, {.Type = "bool",
                                .Default = "false",
                                .Comment = "whether the pool sits on compressing disks",
                                .Validate = "required"})
      .DB_FIELD(IndexOriginalSize, {.Type = "bigint",
                                    .Comment = "size of the index data before erasure-coding compression",
                                    .Validate = "required"})
      .DB_FIELD(IndexCompressedSize, {.Type = "bigint",
                                      .Comment = "size of the index data after erasure-coding compression",
                                      .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

DB_DESCRIPTOR(OsdInstance) {
  return builder
      .DB_FIELD(QClusterId, {.Type = "varchar(255)",
                             .Comment = "id of the distributed storage cluster the OSD belongs to",
                             .Validate = "required"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "instance id of the OSD", .Validate = "required"})
      .DB_FIELD(StoragePoolId, {.Type = "bigint", .Comment = "id of the high-speed pool", .Validate = "required"})
      .DB_FIELD(StoragePoolKrdId,
                {.Type = "bigint", .Comment = "id of the storage pool inside the storage core", .Validate = "required"})
      .DB_FIELD(Region, {.Type = "varchar(32)", .Comment = "region", .Validate = "required"})
      .DB_FIELD(Az, {.Type = "varchar(32)", .Comment = "availability zone", .Validate = "required"})
      .DB_FIELD(AzId, {.Type = "bigint", .Comment = "zone id assigned by the storage core"})
      .DB_FIELD(Oid, {.Type = "bigint", .Comment = "OSD id (oid)", .Validate = "required"})
      .DB_FIELD(ZoneId, {.Type = "integer", .Comment = "id of the failure domain", .Validate = "required"})
      .DB_FIELD(Size, {.Type = "decimal", .Comment = "capacity", .Validate = "required"})
      .DB_FIELD(CacheSize, {.Type = "decimal", .Comment = "cache capacity", .Validate = "required"})
      .DB_FIELD(DataSize, {.Type = "decimal", .Comment = "data capacity", .Validate = "required"})
      .DB_FIELD(UsedRate, {.Type = "decimal", .Comment = "usage of the main storage", .Validate = "required"})
      .DB_FIELD(CacheDataSize, {.Type = "decimal", .Comment = "data held on the cache disk", .Validate = "required"})
      .DB_FIELD(RackId, {.Type = "integer", .Comment = "id of the rack", .Validate = "required"})
      .DB_FIELD(WaterLevelThreshold, {.Type = "bigint", .Comment = "fill-level threshold", .Validate = "required"})
      .DB_FIELD(StorageDiskId, {.Type = "varchar(255)", .Comment = "id of the storage disk", .Validate = "required"})
      .DB_FIELD(CacheDiskId, {.Type = "varchar(255)", .Comment = "id of the cache disk", .Validate = "required"})
      .DB_FIELD(ConfigGroup,
                {.Type = "varchar(255)", .Comment = "group of the module configuration centre", .Validate = "required"})
      .DB_FIELD(
          ConfigVersion,
          {.Type = "varchar(255)", .Comment = "configuration-centre version of the instance", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Holds figures per site, and ClusterId is not unique, so one cluster can have a row for each of
// its sites. ReplicateSize and NewReplicateSize are separate columns so that the row can hold two
// counts while a change is under way; code that completes or undoes a change has to consider both.
// Nothing in the table limits a cluster to one row with IsPrimary set, so the writer has to clear
// the old primary when it marks a new one. Region and IsPrimary carry no required rule, but Az
// does.
DB_DESCRIPTOR(ExtendStoragePool) {
  return builder.DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(ReplicateSize, {.Type = "bigint", .Comment = "replica count of the site", .Validate = "required"})
      .DB_FIELD(NewReplicateSize,
                {.Type = "bigint",
                 .Comment = "replica count of the site after a change in progress, kept for its rollback",
                 .Validate = "required"})
      .DB_FIELD(Region, {.Type = "varchar(32)", .Comment = "region of the site"})
      .DB_FIELD(Az, {.Type = "varchar(32)", .Comment = "availability zone of the site", .Validate = "required"})
      .DB_FIELD(IsPrimary, {.Type = "bool", .Comment = "whether the site is the primary site"})
      .DB_FIELD(Size, {.Type = "bigint", .Comment = "effective capacity of the site", .Validate = "required"})
      .DB_FIELD(DataSize, {.Type = "bigint", .Comment = "used capacity of the site", .Validate = "required"})
      .DB_FIELD(RunStatus, {.Type = "varchar(32)", .Comment = "running state of the site", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// One row stands for one port, not for one OSD: an OSD with oid 7 that uses two ports has two rows
// with the same InstanceId and Oid, told apart by Port and PortName. A query by InstanceId must
// therefore expect a list. Pool ids, Region and Az repeat the columns of OsdInstance, so ports can
// be filtered without a join, but the copies must be rewritten if the OSD moves. No unique index
// covers ServerId and Port together, so whoever hands out ports has to check for a clash before
// inserting.
DB_DESCRIPTOR(OsdPortRecord) {
  return builder
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "instance id of the OSD", .Validate = "required"})
      .DB_FIELD(StoragePoolId, {.Type = "bigint", .Comment = "id of the high-speed pool", .Validate = "required"})
      .DB_FIELD(StoragePoolKrdId,
                {.Type = "bigint", .Comment = "id of the storage pool inside the storage core", .Validate = "required"})
      .DB_FIELD(Oid, {.Type = "bigint", .Comment = "OSD id (oid)", .Validate = "required"})
      .DB_FIELD(Region, {.Type = "varchar(32)", .Comment = "region", .Validate = "required"})
      .DB_FIELD(Az, {.Type = "varchar(32)", .Comment = "availability zone", .Validate = "required"})
      .DB_FIELD(Port, {.Type = "integer", .Comment = "port in use", .Validate = "required"})
      .DB_FIELD(PortName, {.Type = "varchar(64)", .Comment = "name of the port", .Validate = "required"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of the instance", .Validate = "required"})
      .DB_FIELD(ServerId,
                {.Type = "varchar(255)", .Comment = "id of the server the OSD runs on", .Validate = "required"})
      .DB_FIELD(HostName, {.Type = "varchar(256)", .Comment = "host name of that server", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// ClusterId and KrdClusterId are unique one by one, which allows a single record per cluster;
// later measurements must update that row instead of adding another. QClusterId is not unique, so
// one distributed storage cluster may appear in several rows. CurrSvcTm is decimal while Limit is
// whole: 10.4 against a limit of 10 is above it, and rounding to 10 before comparing would hide
// that. Trend and ContinuousCycle keep what a single measurement can't show, so they have to be
// carried over from one cycle to the next. LimitRate and Limited may be empty.
DB_DESCRIPTOR(LimitedPool) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(ClusterId,
                {.Type = "varchar(255)", .Unique = true, .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(
          KrdClusterId,
          {.Type = "varchar(255)", .Unique = true, .Comment = "id of the storage-core cluster", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(PoolName,
                {.Type = "varchar(255)", .Comment = "pool name assigned by the manager", .Validate = "required"})
      .DB_FIELD(PoolId, {.Type = "bigint",
                         .Comment = "external pool id assigned by the storage core, counting up",
                         .Validate = "required"})
      .DB_FIELD(PoolKrdId,
                {.Type = "bigint", .Comment = "id of the pool inside the storage core", .Validate = "required"})
      .DB_FIELD(ConfigGroup,
                {.Type = "varchar(64)", .Comment = "group of the module configuration centre", .Validate = "required"})
      .DB_FIELD(
          ConfigVersion,
          {.Type = "varchar(64)", .Comment = "configuration-centre version of the instances", .Validate = "required"})
      .DB_FIELD(CurrSvcTm, {.Type = "decimal", .Comment = "current latency", .Validate = "required"})
      .DB_FIELD(Limit, {.Type = "bigint", .Comment = "latency threshold", .Validate = "required"})
      .DB_FIELD(Trend, {.Type = "bigint", .Comment = "trend of the latency: -1, 0 or 1", .Validate = "required"})
      .DB_FIELD(ContinuousCycle,
                {.Type = "bigint", .Comment = "number of consecutive cycles observed", .Validate = "required"})
      .DB_FIELD(LimitRate, {.Type = "text", .Comment = "current limit ratios"})
      .DB_FIELD(Limited, {.Type = "bool", .Comment = "whether the pool is being limited"})
      .Build();
}

// InstanceId is unique, so an OSD has at most one row, and a fresh measurement replaces the old
// figures instead of building a history. LimitedPoolId is not unique, since several OSDs can
// belong to the same over-limit record. It is a text id of a limited_pools row, not the numeric
// pool id that OsdInstance carries, so the two can't be compared. Svctm is the latency of this one
// OSD, unlike CurrSvcTm, which is kept per pool.
DB_DESCRIPTOR(OsdOverLimitInfo) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(InstanceId,
                {.Type = "varchar(255)", .Unique = true, .Comment = "instance id of the OSD", .Validate = "required"})
      .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(LimitedPoolId, {.Type = "varchar(255)",
                                .Comment = "id of the pool's over-limit record (limited_pools)",
                                .Validate = "required"})
      .DB_FIELD(Svctm, {.Type = "decimal", .Comment = "average latency", .Validate = "required"})
      .DB_FIELD(Siop, {.Type = "decimal", .Comment = "share of small-block I/O", .Validate = "required"})
      .DB_FIELD(Coefficient, {.Type = "decimal", .Comment = "expansion coefficient", .Validate = "required"})
      .Build();
}

// VolumeId is unique without being required, and OmitEmpty belongs to that pair: two rows storing
// the same empty string would break the unique index, so an empty id has to be left out and not
// written. ShowVolName and VolName are each unique over the whole table; VolNamespace is in
// neither key, so the same name in two namespaces still clashes. The mixed bandwidth limit is
// separate from the read and write limits: with all three at 100, 80 of reads and 80 of writes
// pass their own limits but make 160 together, above the mixed one.
DB_DESCRIPTOR(LimitVolume) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(VolumeId, {.Type = "varchar(255)", .Unique = true, .OmitEmpty = true, .Comment = "UUID of the volume"})
      .DB_FIELD(LimitedPoolId, {.Type = "varchar(255)",
                                .Comment = "id of the pool's over-limit record (limited_pools)",
                                .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(StoragePoolId, {.Type = "bigint",
                                .Comment = "id of the high-speed pool, assigned by the storage core counting up",
                                .Validate = "required"})
      .DB_FIELD(
          StoragePoolKrdId,
          {.Type = "bigint", .Comment = "id of the high-speed pool inside the storage core", .Validate = "required"})
      .DB_FIELD(
          ShowVolName,
          {.Type = "varchar(255)", .Unique = true, .Comment = "volume name shown to users", .Validate = "required"})
      .DB_FIELD(VolName, {.Type = "varchar(255)", .Unique = true, .Comment = "volume name", .Validate = "required"})
      .DB_FIELD(VolNamespace, {.Type = "varchar(255)", .Comment = "namespace of the volume", .Validate = "required"})
      .DB_FIELD(Size, {.Type = "bigint", .Comment = "capacity", .Validate = "required"})
      .DB_FIELD(MaxIOps,
                {.Type = "bigint", .Comment = "upper limit of I/O operations per second", .Validate = "required"})
      .DB_FIELD(MaxRwBytesPs,
                {.Type = "bigint", .Comment = "upper limit of mixed read and write bandwidth", .Validate = "required"})
      .DB_FIELD(MaxRBytesPs, {.Type = "bigint", .Comment = "upper limit of read bandwidth", .Validate = "required"})
      .DB_FIELD(MaxWBytesPs, {.Type = "bigint", .Comment = "upper limit of write bandwidth", .Validate = "required"})
      .Build();
}

// EffectiveProportion follows from the two counts but is stored, not computed here: 4 data and 2
// coding chunks give 4 / (4 + 2), about 0.667, and 8 and 2 give 0.8. A change to either count
// therefore needs the share rewritten with it. As a value like 4/6 has no exact decimal form, look
// rows up by the counts and not by the share. The pair of counts has no unique index.
DB_DESCRIPTOR(ECCode) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(DataChunkCount,
                {.Type = "bigint", .Comment = "erasure coding: number of data chunks", .Validate = "required"})
      .DB_FIELD(CodingChunkCount,
                {.Type = "bigint", .Comment = "erasure coding: number of coding chunks", .Validate = "required"})
      .DB_FIELD(EffectiveProportion, {.Type = "decimal",
                                      .Comment = "share of the raw capacity that is effective capacity",
                                      .Validate = "required"})
      .Build();
}

// QClusterName must pass two rules, required and cluster_name; the second is only named here, so
// the validator has to know it before a record of this type is checked. The name is unique over
// all regions and zones, as Region and Az are indexed for lookup but are not part of its key.
// KrdClusterId is indexed but not unique, so a lookup by it may return more than one cluster,
// unlike in LimitedPool, where the same column is unique.
DB_DESCRIPTOR(QdsCluster) {
  return builder.DB_FIELD(Region, {.Type = "text", .Index = true, .Comment = "region of the cluster"})
      .DB_FIELD(Az, {.Type = "text", .Index = true, .Comment = "availability zone of the cluster"})
      .DB_FIELD(IsExtend, {.Type = "bool", .Comment = "whether the cluster is a stretched cluster"})
      .DB_FIELD(QClusterName, {.Type = "varchar(255)",
                               .Unique = true,
                               .Index = true,
                               .Comment = "cluster name",
                               .Validate = "required,cluster_name"})
      .DB_FIELD(ClusterVersion, {.Type = "varchar(255)", .Comment = "version of the cluster", .Validate = "required"})
      .DB_FIELD(KrdClusterId, {.Type = "varchar(255)",
                               .Index = true,
                               .Comment = "id of the storage-core cluster behind it",
                               .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Registers the eight pool, OSD, limiting and erasure coding tables through empty records that
// stand for their types. QdsCluster is not among them, so this call alone does not cover all the
// descriptors above. A new table needs an entry in one of the two functions as well as its
// descriptor.
void RegisterOsdTables() {
  registryModel(StoragePool{}, OsdInstance{}, ExtendStoragePool{}, OsdPortRecord{}, LimitedPool{}, OsdOverLimitInfo{},
                LimitVolume{}, ECCode{});
}

// Registers the cluster table on its own, so start-up code has to call this in addition to
// RegisterOsdTables when it needs both groups.
void RegisterQdsTables() { registryModel(QdsCluster{}); }

}  // namespace tunvex::model
