/*
 * Maps clusters, their dependencies, configuration templates, index and monitoring instances,
 * images and deployment tasks to tables and JSON keys. Each descriptor lists its fields on a
 * builder, and apart from TaskV1 each embeds a base record whose hooks stamp id and times. Links
 * between rows are plain id columns, sometimes with the other row's kind or name copied beside the
 * id, so a change to the original has to be repeated in the copies. The registration functions at
 * the end pass the records to the model registry at start-up, one function per group of tables.
 */
#include "pkg/model/cluster.h"

namespace tunvex::model {

// Version and Instances belong to the record but have no column, so loading a row does not bring
// them back from this table and a query cannot filter on them. ClusterName and InstancePrefix
// share the cluster_name rule, but only the former is also marked required. IsDelete is an
// ordinary column, so a row can outlast its cluster and code looking for live clusters has to test
// it. ClusterName is not declared unique, which lets such a row share its name with a newer
// cluster.
DB_DESCRIPTOR(Cluster) {
  return builder
      .DB_FIELD(ClusterName, {.Type = "varchar(64)", .Comment = "cluster name", .Validate = "required,cluster_name"})
      .DB_FIELD(InstancePrefix, {.Type = "varchar(64)",
                                 .Comment = "prefix of the names of the cluster's instances",
                                 .Validate = "cluster_name"})
      .DB_FIELD(
          Module,
          {.Type = "integer", .Comment = "kind of cluster (the module its instances run)", .Validate = "required"})
      .DB_FIELD(Image, {.Type = "varchar(256)", .Comment = "image version of the cluster", .Validate = "required"})
      .DB_NOT_STORED(Version)
      .DB_FIELD(Replication, {.Type = "bigint", .Comment = "replica count of the cluster", .Validate = "required"})
      .DB_FIELD(HealthStatus, {.Type = "varchar(32)", .Comment = "health of the cluster", .Validate = "required"})
      .DB_FIELD(HealthMsg, {.Type = "text", .Comment = "description of the health state"})
      .DB_FIELD(RunStatus, {.Type = "varchar(32)", .Comment = "running state of the cluster"})
      .DB_FIELD(DeployStatus,
                {.Type = "varchar(32)", .Comment = "deployment state of the cluster", .Validate = "required"})
      .DB_FIELD(PerfMode, {.Type = "varchar(16)", .Comment = "performance mode", .Validate = "required"})
      .DB_FIELD(StorageType, {.Type = "varchar(16)",
                              .Comment = "where data is stored: whole disks or directories",
                              .Validate = "required"})
      .DB_FIELD(IsDelete, {.Type = "bool", .Comment = "whether the cluster's deletion has been carried out"})
      .DB_FIELD(IsExtend,
                {.Type = "bool", .Comment = "whether the cluster is a stretched cluster", .Validate = "required"})
      .DB_NOT_STORED(Instances)
      .DB_FIELD(IsScattered, {.Type = "bool", .Comment = "whether masters are spread over the nodes"})
      .DB_FIELD(
          CreateBy,
          {.Type = "varchar(255)", .Default = "kzm", .Comment = "how the cluster was created", .Validate = "required"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// Each row is one directed link: ClusterId is the dependent side and DepClusterId the side it
// needs. A cluster relying on two others has two rows with the same ClusterId. Both kinds are
// stored beside the ids, so a reader can pick dependencies of one kind without loading the
// clusters.
DB_DESCRIPTOR(ClusterDependency) {
  return builder.DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of that cluster", .Validate = "required"})
      .DB_FIELD(DepClusterId,
                {.Type = "varchar(255)", .Comment = "id of the cluster it depends on", .Validate = "required"})
      .DB_FIELD(DepClusterType,
                {.Type = "integer", .Comment = "kind of the cluster it depends on", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The column limits Version to 12 characters: "2.10.0-beta1" just fits, "2.10.0-beta12" does not.
// The descriptor declares no unique index on module and version, so code that writes templates
// must itself avoid storing the same pair twice.
DB_DESCRIPTOR(KrdConfigCenter) {
  return builder
      .DB_FIELD(Module,
                {.Type = "integer", .Comment = "module the configuration template is for", .Validate = "required"})
      .DB_FIELD(
          Version,
          {.Type = "varchar(12)", .Comment = "version of the template (at most 12 characters)", .Validate = "required"})
      .DB_FIELD(
          Content,
          {.Type = "text", .Comment = "content of that version: configuration keys and values", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The Json option renames only the JSON key: clients see NetWorkType as "network", while the
// column keeps the name derived from the field. Changing either name affects a different set of
// users, queries in one case and clients in the other.
DB_DESCRIPTOR(EcIndexCluster) {
  return builder
      .DB_FIELD(ClusterId,
                {.Type = "varchar(255)", .Comment = "id of the cluster it belongs to", .Validate = "required"})
      .DB_FIELD(QClusterId, {.Type = "varchar(255)",
                             .Comment = "id of the distributed storage cluster it belongs to",
                             .Validate = "required"})
      .DB_FIELD(QMonitorId, {.Type = "varchar(255)",
                             .Comment = "id of the monitoring-client cluster it belongs to",
                             .Validate = "required"})
      .DB_FIELD(IndexKrdId,
                {.Type = "bigint", .Comment = "id of the index inside the storage core", .Validate = "required"})
      .DB_FIELD(
          NetWorkType,
          {.Type = "varchar(255)", .Json = "network", .Comment = "network kind of the cluster", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// An instance has two endpoints, one for view traffic and one for service traffic, each an address
// with its own port. They are separate columns and may differ, so code must take address and port
// from the same pair.
DB_DESCRIPTOR(EcIndexInstance) {
  return builder
      .DB_FIELD(ClusterId,
                {.Type = "varchar(255)", .Comment = "id of the cluster it belongs to", .Validate = "required"})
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
      .DB_FIELD(
          KrdClientId,
          {.Type = "bigint", .Comment = "registration id of the instance in the storage core", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The index on Image speeds up lookups by name but is not unique, so the same name can be stored
// once per architecture. A lookup by name alone may return several rows and should also compare
// Arch. Arch is not marked required, unlike the module and the name.
DB_DESCRIPTOR(Images) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(Arch, {.Type = "text", .Comment = "processor architecture the image is built for"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "module the image runs", .Validate = "required"})
      .DB_FIELD(Image, {.Type = "varchar(256)", .Index = true, .Comment = "image name", .Validate = "required"})
      .TableName("images")
      .Build();
}

// No base record is embedded, so the shared hooks do not fill id or times here. The writer must
// set ID before the insert, since two rows left with an empty ID would clash on the primary key,
// and must set UpdateTime again on each update. Result appears in JSON as "task_result".
DB_DESCRIPTOR(TaskV1) {
  return builder.DB_FIELD(TaskId, {.Type = "varchar(256)", .Comment = "task id"})
      .DB_FIELD(DeployTaskID, {.Type = "varchar(256)", .Comment = "id of the deployment task the task belongs to"})
      .DB_FIELD(Result, {.Type = "varchar(256)", .Json = "task_result", .Comment = "result of the task"})
      .DB_FIELD(ID, {.Type = "varchar(255)",
                     .PrimaryKey = true,
                     .Index = true,
                     .Comment = "primary key of the row; set by the writer"})
      .DB_FIELD(CreateTime, {.Type = "bigint", .Comment = "creation time, ms since the Unix epoch; set by the writer"})
      .DB_FIELD(UpdateTime, {.Type = "bigint", .Comment = "update time, ms since the Unix epoch; set by the writer"})
      .Build();
}

// ClusterName is stored next to ClusterId, so listing instances needs no lookup of the cluster,
// but a renamed cluster needs its rows here updated too. InstanceIndex is the ordinal inside one
// cluster and repeats across clusters, so it identifies an instance only together with ClusterId.
DB_DESCRIPTOR(QmonitorInstances) {
  return builder
      .DB_FIELD(
          ClusterId,
          {.Type = "varchar(255)", .Comment = "id of the cluster the instance belongs to", .Validate = "required"})
      .DB_FIELD(ClusterName, {.Type = "varchar(64)", .Comment = "name of that cluster", .Validate = "required"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "instance id", .Validate = "required"})
      .DB_FIELD(ServerId, {.Type = "varchar(255)", .Comment = "id of the server it runs on", .Validate = "required"})
      .DB_FIELD(InstanceIp, {.Type = "varchar(255)", .Comment = "address of the instance", .Validate = "required"})
      .DB_FIELD(InstancePort, {.Type = "integer", .Comment = "port of the instance", .Validate = "required"})
      .DB_FIELD(InstanceIndex,
                {.Type = "bigint", .Comment = "ordinal of the instance in its cluster", .Validate = "required"})
      .DB_FIELD(
          InstanceKrdClientId,
          {.Type = "bigint", .Comment = "registration id of the instance in the storage core", .Validate = "required"})
      .DB_FIELD(InstanceKrdGroupId,
                {.Type = "bigint", .Comment = "id of the group the instance belongs to", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// GroupName is written to JSON as "cluster_name", so in this record that key carries the name of
// the group and not of the cluster named by ClusterId. Code that reads the JSON of several records
// must not treat the key as having one meaning.
DB_DESCRIPTOR(QmonitorGroup) {
  return builder
      .DB_FIELD(ClusterId,
                {.Type = "varchar(255)", .Comment = "id of the cluster the group belongs to", .Validate = "required"})
      .DB_FIELD(GroupId,
                {.Type = "bigint", .Comment = "client id of the group in the storage core", .Validate = "required"})
      .DB_FIELD(GroupName,
                {.Type = "varchar(64)", .Json = "cluster_name", .Comment = "group name", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The default-constructed records serve to pass their types on. A table added to this group needs
// an entry here as well as its descriptor.
void RegisterClusterTables() { registryModel(Cluster{}, ClusterDependency{}); }

void RegisterConfigCenterTemplateTables() { registryModel(KrdConfigCenter{}); }

// Both index tables are registered in one call, so start-up cannot bring in the clusters without
// their instances.
void RegisterEcIndexTables() { registryModel(EcIndexCluster{}, EcIndexInstance{}); }

void RegisterImagesTables() { registryModel(Images{}); }

// TaskV1 goes through the same registry as the others although it has no base record; registration
// requires only that the type satisfies db::Record.
void RegisterTaskV1Tables() { registryModel(TaskV1{}); }

void RegisterQmonitorTables() { registryModel(QmonitorInstances{}, QmonitorGroup{}); }

}  // namespace tunvex::model
