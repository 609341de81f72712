/*
 * Describes, column by column, the tables for deployed instances, their ports, configuration files
 * and certificates, for deployment tasks with their records per instance, and for containers. A
 * descriptor chains one builder call per field, takes in a base record through Embed and ends with
 * Build. Rows refer to each other by plain id columns: a task record names its task, and a
 * record's file names that record. Saving an AgentDocker has a second effect, since its hook
 * copies the row into a process-wide map guarded by a mutex. The registration functions at the end
 * hand the task and instance tables to registryModel.
 */
#include "pkg/model/deploy.h"

#include <mutex>

#include "pkg/db/json.h"
#include "pkg/logging/logging.h"

namespace tunvex::model {

// Process-wide map from instance id to the last saved AgentDocker. AgentDocker::AfterSave fills it
// while holding its Mutex, so other code that touches Map has to hold the same Mutex.
InstancesMap InstancesMaps;

namespace {
// Column comment for Instance.StopType, listing its codes: 0 running, 1 stopped by hand, 2
// degraded network, 3 IO probe, 4 slow-disk isolation. A new code belongs in this list too,
// because the column itself is a plain bigint.
constexpr const char* kStopTypeComment = "停止类型。0:running 1:手动 2:网络亚健康 3:IO探测 4:慢盘隔离";
}  // namespace

// One deployed service instance: where it runs (server, disk, network interface), how its
// container is started, and its present state. The address columns, ExtraInfo and StopReason carry
// no "required" rule, so an instance can be validated without them; the other columns declared
// here do carry it. ClusterName must also pass the "cluster_name" rule. Embedding ModelBaseRegion
// adds region, departments and az to the id and times.
DB_DESCRIPTOR(Instance) {
  // The options are designated initializers, which C++ accepts only in the declaration order of
  // the option struct's members: Type comes before Comment, and Comment before Validate. An option
  // added out of that order does not compile.
  return builder
      .DB_FIELD(
          ClusterId,
          {.Type = "varchar(255)", .Comment = "id of the cluster the instance belongs to", .Validate = "required"})
      .DB_FIELD(ClusterName,
                {.Type = "varchar(64)", .Comment = "name of the cluster", .Validate = "required,cluster_name"})
      .DB_FIELD(InstanceId,
                {.Type = "varchar(255)", .Comment = "instance id, unique in the system", .Validate = "required"})
      .DB_FIELD(InstanceName,
                {.Type = "varchar(255)", .Comment = "display name of the instance", .Validate = "required"})
      .DB_FIELD(ServerId,
                {.Type = "varchar(255)", .Comment = "id of the server the instance runs on", .Validate = "required"})
      .DB_FIELD(
          IsMaster,
          {.Type = "bool", .Comment = "whether the instance is the master of its cluster", .Validate = "required"})
      .DB_FIELD(AzLevel, {.Type = "text", .Comment = "availability-zone level of the instance", .Validate = "required"})
      .DB_FIELD(DiskId, {.Type = "varchar(255)", .Comment = "id of the disk the instance uses", .Validate = "required"})
      .DB_FIELD(DataPath, {.Type = "varchar(255)", .Comment = "data directory of the instance", .Validate = "required"})
      .DB_FIELD(MediumType, {.Type = "varchar(255)", .Comment = "medium type of the disk", .Validate = "required"})
      .DB_FIELD(NicId, {.Type = "varchar(255)", .Comment = "id of the network interface used", .Validate = "required"})
      .DB_FIELD(NicName,
                {.Type = "varchar(255)", .Comment = "name of the network interface used", .Validate = "required"})
      .DB_FIELD(HealthCheck,
                {.Type = "varchar(64)", .Comment = "health-check command of the container", .Validate = "required"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of service the instance runs", .Validate = "required"})
      .DB_FIELD(Image, {.Type = "varchar(256)", .Comment = "container image", .Validate = "required"})
      .DB_FIELD(Args, {.Type = "text", .Comment = "custom start arguments", .Validate = "required"})
      .DB_FIELD(Volumes, {.Type = "text", .Comment = "container volume mounts", .Validate = "required"})
      .DB_FIELD(Devices, {.Type = "text", .Comment = "device mounts", .Validate = "required"})
      .DB_FIELD(Envs, {.Type = "text", .Comment = "container environment variables", .Validate = "required"})
      .DB_FIELD(DockerOpt, {.Type = "text", .Comment = "container runtime options", .Validate = "required"})
      .DB_FIELD(CPU, {.Type = "integer", .Comment = "CPUs of the container", .Validate = "required"})
      .DB_FIELD(Memory, {.Type = "integer", .Comment = "memory of the container", .Validate = "required"})
      .DB_FIELD(HostName, {.Type = "varchar(256)", .Comment = "host name of the server", .Validate = "required"})
      .DB_FIELD(ManagerIp, {.Type = "text", .Comment = "management addresses"})
      .DB_FIELD(GatewayIp, {.Type = "text", .Comment = "gateway addresses"})
      .DB_FIELD(PublicIp, {.Type = "text", .Comment = "storage addresses"})
      .DB_FIELD(ClusterIp, {.Type = "text", .Comment = "cluster addresses"})
      .DB_FIELD(UseHugePage,
                {.Type = "integer", .Comment = "huge-page memory used, in MB (0: none)", .Validate = "required"})
      .DB_FIELD(UseCore, {.Type = "varchar(256)", .Comment = "CPU cores taken by the instance", .Validate = "required"})
      .DB_FIELD(InstanceStatus,
                {.Type = "varchar(32)", .Comment = "state of the instance's container", .Validate = "required"})
      .DB_FIELD(ExtraInfo, {.Type = "text", .Comment = "extra information about the instance"})
      .DB_FIELD(CreatedBy, {.Type = "varchar(36)", .Comment = "how the instance was created", .Validate = "required"})
      .DB_FIELD(IsArtificial,
                {.Type = "bool", .Comment = "whether the instance was stopped by hand", .Validate = "required"})
      .DB_FIELD(StopType, {.Type = "bigint", .Comment = kStopTypeComment, .Validate = "required"})
      .DB_FIELD(StopReason, {.Type = "varchar(64)", .Comment = "error code of the stop reason"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// One port held by an instance, one row per port, so an instance with three ports has three rows
// told apart by PortName. HostName is kept beside the number because a port is taken on a
// particular host: 9000 on one server says nothing about 9000 on another.
DB_DESCRIPTOR(InstancePort) {
  // None of these columns is marked Unique, so the descriptor itself puts no limit on rows that
  // repeat a host and port; code that hands out ports has to look up what is already held.
  return builder
      .DB_FIELD(InstanceId,
                {.Type = "varchar(255)", .Comment = "id of the instance that holds the port", .Validate = "required"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of the instance", .Validate = "required"})
      .DB_FIELD(HostName, {.Type = "varchar(256)", .Comment = "host name of the server", .Validate = "required"})
      .DB_FIELD(Port, {.Type = "integer", .Comment = "port number in use", .Validate = "required"})
      .DB_FIELD(PortName, {.Type = "varchar(64)", .Comment = "name of the port", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// A range from which ports are handed out, chosen by Module and PortName. By its column comments,
// a row with PortStart 9000, PortInterval 10 and PortEnd 9030 covers 9000, 9010, 9020 and 9030,
// with PortEnd itself part of the range. The ports actually in use are rows of InstancePort, not
// of this table.
DB_DESCRIPTOR(InstancePortMatrix) {
  return builder
      .DB_FIELD(Module, {.Type = "integer", .Comment = "module whose ports the range serves", .Validate = "required"})
      .DB_FIELD(PortStart, {.Type = "integer", .Comment = "first port of the range", .Validate = "required"})
      .DB_FIELD(PortInterval,
                {.Type = "integer", .Comment = "step between the ports handed out", .Validate = "required"})
      .DB_FIELD(PortEnd, {.Type = "integer", .Comment = "last port of the range", .Validate = "required"})
      .DB_FIELD(PortName,
                {.Type = "varchar(64)", .Comment = "name of the port the range serves", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// One configuration file of an instance. Content holds the full text and Args the parameters it
// was generated from, so a change to one without the other leaves the row disagreeing with itself.
// ContainerPath is the path inside the container, not on the server. AddrCert refers to rows of
// this table by id.
DB_DESCRIPTOR(InstanceConf) {
  return builder
      .DB_FIELD(InstanceId,
                {.Type = "varchar(255)", .Comment = "id of the instance the file belongs to", .Validate = "required"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of the instance", .Validate = "required"})
      .DB_FIELD(Filename, {.Type = "varchar(255)", .Comment = "file name", .Validate = "required"})
      .DB_FIELD(Content, {.Type = "text", .Comment = "full file content", .Validate = "required"})
      .DB_FIELD(Args, {.Type = "text", .Comment = "parameters the content was generated from", .Validate = "required"})
      .DB_FIELD(ContainerPath,
                {.Type = "varchar(255)", .Comment = "path of the file in the container", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Links an instance's address, written as host:port, to the CA certificate that belongs to it. The
// certificate text is not here: InstanceConfId names the InstanceConf row that holds it, so that
// row has to outlive this one. An instance reachable over several networks needs one row per
// address, told apart by NetWorkType.
DB_DESCRIPTOR(AddrCert) {
  return builder
      .DB_FIELD(ClusterId,
                {.Type = "varchar(255)", .Comment = "id of the cluster of the instance", .Validate = "required"})
      .DB_FIELD(ClusterName, {.Type = "varchar(255)", .Comment = "name of the cluster", .Validate = "required"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "id of the instance", .Validate = "required"})
      .DB_FIELD(InstanceAddress,
                {.Type = "varchar(255)", .Comment = "address of the instance (host:port)", .Validate = "required"})
      .DB_FIELD(NetWorkType, {.Type = "bigint", .Comment = "network kind of the address", .Validate = "required"})
      .DB_FIELD(InstanceConfId, {.Type = "varchar(255)",
                                 .Comment = "id of the instance_confs row holding the CA certificate",
                                 .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// One deployment operation on a cluster. Units differ between columns: StartTime and RetryTime are
// milliseconds since the Unix epoch, while CostTime and both time-outs are seconds. A task that
// starts at 1700000000000 and ends at 1700000012000 therefore has a CostTime of 12, not 12000.
// NextDeployId chains tasks by naming the one that runs after this one.
DB_DESCRIPTOR(DeployTask) {
  // TraceId is the one column here that asks for an index, which serves lookups of a task by the
  // request that started it. ShutdownTimeout is the one with a default, 60 seconds, given as text
  // because it becomes part of the column definition.
  return builder
      .DB_FIELD(ClusterId,
                {.Type = "varchar(255)", .Comment = "id of the cluster being deployed", .Validate = "required"})
      .DB_FIELD(Operator, {.Type = "varchar(255)", .Comment = "user who started the task", .Validate = "required"})
      .DB_FIELD(Image, {.Type = "varchar(255)", .Comment = "image (version) deployed"})
      .DB_FIELD(Concurrency, {.Type = "varchar(255)", .Comment = "degree of parallelism"})
      .DB_FIELD(Type, {.Type = "varchar(64)", .Comment = "kind of operation", .Validate = "required"})
      .DB_FIELD(Rollback, {.Type = "bool", .Comment = "whether the task rolls back an earlier one"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .DB_FIELD(TaskStatus, {.Type = "varchar(32)", .Comment = "state of the task"})
      .DB_FIELD(Replication, {.Type = "bigint", .Comment = "replica count of the cluster", .Validate = "required"})
      .DB_FIELD(DeployTimeout, {.Type = "integer", .Comment = "deployment time-out, in seconds"})
      .DB_FIELD(StartTime, {.Type = "bigint", .Comment = "start time, ms since the Unix epoch"})
      .DB_FIELD(RetryTime, {.Type = "bigint", .Comment = "time of the last retry, ms since the Unix epoch"})
      .DB_FIELD(CostTime, {.Type = "bigint", .Comment = "duration of the task, in seconds"})
      .DB_FIELD(
          ShutdownTimeout,
          {.Type = "integer", .Default = "60", .Comment = "graceful-shutdown wait for stopped instances, in seconds"})
      .DB_FIELD(TraceId, {.Type = "varchar(255)",
                          .Index = true,
                          .Comment = "trace id of the request that started the task",
                          .Validate = "required"})
      .DB_FIELD(NextDeployId,
                {.Type = "varchar(255)", .Comment = "id of the task that runs after this one", .Validate = "required"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// What one deployment task does to one instance, found through DeployTaskId. It repeats the
// placement and container settings of the instance instead of pointing to them, so the record
// still tells what was deployed after the Instance row changes. Zone is the group within the task
// and Index the position in the deployment order. Only InstanceId and Module carry the "required"
// rule.
DB_DESCRIPTOR(TaskRecord) {
  // Confs has no column: the files of a record are rows of TaskRecordConf that carry its id in
  // TaskRecordId. Code that loads a record from the database has to read those rows separately to
  // fill Confs.
  return builder.DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster"})
      .DB_FIELD(DeployTaskId, {.Type = "varchar(255)", .Comment = "id of the deployment task run of the record"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "id of the instance deployed", .Validate = "required"})
      .DB_FIELD(Zone, {.Type = "bigint", .Comment = "deployment group of the instance in the task"})
      .DB_FIELD(Index, {.Type = "bigint", .Comment = "position of the instance in the deployment order"})
      .DB_FIELD(ServerId, {.Type = "varchar(255)", .Comment = "id of the server of the instance"})
      .DB_FIELD(DiskId, {.Type = "varchar(255)", .Comment = "id of the disk used"})
      .DB_FIELD(MediumType, {.Type = "varchar(255)", .Comment = "medium type of the disk"})
      .DB_FIELD(NicId, {.Type = "varchar(255)", .Comment = "id of the network interface used"})
      .DB_FIELD(NicName, {.Type = "varchar(255)", .Comment = "name of the network interface used"})
      .DB_FIELD(Image, {.Type = "varchar(256)", .Comment = "container image (version)"})
      .DB_FIELD(HealthCheck, {.Type = "varchar(64)", .Comment = "health-check command"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of the instance", .Validate = "required"})
      .DB_FIELD(Args, {.Type = "text", .Comment = "custom start arguments"})
      .DB_FIELD(Volumes, {.Type = "text", .Comment = "container volume mounts"})
      .DB_FIELD(Devices, {.Type = "text", .Comment = "device mounts"})
      .DB_FIELD(Envs, {.Type = "text", .Comment = "container environment variables"})
      .DB_FIELD(DockerOpt, {.Type = "text", .Comment = "container runtime options"})
      .DB_FIELD(CPU, {.Type = "integer", .Comment = "CPUs of the container"})
      .DB_FIELD(CPUSet, {.Type = "text", .Comment = "CPU cores the container is pinned to"})
      .DB_NOT_STORED(Confs)
      .DB_FIELD(Memory, {.Type = "integer", .Comment = "memory of the container"})
      .DB_FIELD(UseHugePage, {.Type = "integer", .Comment = "huge-page memory used, in MB (0: none)"})
      .DB_FIELD(HostName, {.Type = "varchar(256)", .Comment = "host name of the server"})
      .DB_FIELD(ManagerIp, {.Type = "text", .Comment = "management addresses"})
      .DB_FIELD(GatewayIp, {.Type = "text", .Comment = "gateway addresses"})
      .DB_FIELD(PublicIp, {.Type = "text", .Comment = "storage addresses"})
      .DB_FIELD(ClusterIp, {.Type = "text", .Comment = "cluster addresses"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .DB_FIELD(InstanceDeployStatus,
                {.Type = "varchar(32)", .Comment = "deployment state of the instance in this run"})
      .DB_FIELD(BeforeStart, {.Type = "text", .Comment = "scripts run before the container starts"})
      .DB_FIELD(AfterStop, {.Type = "text", .Comment = "scripts run after the container stops"})
      .DB_FIELD(MetricsPath, {.Type = "varchar(255)", .Comment = "path of the metrics endpoint"})
      .DB_FIELD(MetricsPort, {.Type = "integer", .Comment = "port of the metrics endpoint"})
      .DB_FIELD(FuncType, {.Type = "varchar(255)", .Comment = "kind of run"})
      .Embed<ModelBase>()
      .Build();
}

// A configuration file as it was at one deployment. It has nearly the same columns as InstanceConf
// but is tied to a task record, so a later edit of the instance's current file leaves this text
// alone.
DB_DESCRIPTOR(TaskRecordConf) {
  // ClusterId and TaskRecordId carry no "required" rule, so validation does not report a file that
  // lacks its link to a record; the writer has to set TaskRecordId.
  return builder.DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster"})
      .DB_FIELD(TaskRecordId, {.Type = "varchar(255)", .Comment = "id of the task record the file belongs to"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "id of the instance", .Validate = "required"})
      .DB_FIELD(Filename, {.Type = "varchar(255)", .Comment = "file name", .Validate = "required"})
      .DB_FIELD(Content, {.Type = "text", .Comment = "full file content at this deployment", .Validate = "required"})
      .DB_FIELD(Args, {.Type = "text", .Comment = "parameters the content was generated from", .Validate = "required"})
      .DB_FIELD(ContainerPath,
                {.Type = "varchar(255)", .Comment = "path of the file in the container", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Hook run after a row is saved, which keeps InstancesMaps in step with the table. It returns an
// empty Error on success and passes on the error of a failed copy; in that case the map keeps the
// entry it had before.
Error AgentDocker::AfterSave(db::HookScope&) {
  // The lock is held until return, so the copy and the replacement form one step for other holders
  // of the Mutex. Code that already holds this Mutex must not save an AgentDocker on the same
  // thread, as the hook would then wait for itself.
  std::unique_lock lock(InstancesMaps.Mutex);
  // A row without an instance id has no key in the map. It is skipped and reported as success, so
  // the save goes through.
  if (InstanceId.empty()) return Error();
  logging::Infof("add %v to instance map", InstanceId);
  // The map gets its own copy, so later changes the caller makes to the saved object do not reach
  // the entry.
  AgentDocker copy;
  if (Error err = db::Copy(copy, *this)) return err;
  // insert_or_assign replaces an existing entry, where emplace would keep the old one: saving the
  // same instance twice leaves one entry, with the values of the second save.
  InstancesMaps.Map.insert_or_assign(InstanceId, std::move(copy));
  return Error();
}

// The container that runs an instance. InstanceId is unique and not null, which matches the map
// filled by the hook: one row and one entry per instance. Rules are set here as NotNull
// constraints in the database and not as Validate rules. ContainerID is unique but may be null, so
// a row can exist before its container has an id.
DB_DESCRIPTOR(AgentDocker) {
  // The base record is embedded first here, while the other descriptors of stored tables in this
  // file put it last. HugeSize has no column and takes the JSON key "size". Without the AfterSave
  // call near the end of the chain, rows would still be stored but InstancesMaps would no longer
  // follow them.
  return builder.Embed<ModelBase>()
      .DB_FIELD(ContainerID, {.Type = "text", .Unique = true, .Index = true, .Comment = "id of the container"})
      .DB_FIELD(InstanceId, {.Type = "text",
                             .NotNull = true,
                             .Unique = true,
                             .Index = true,
                             .Comment = "id of the instance the container runs"})
      .DB_FIELD(Image, {.Type = "text", .NotNull = true, .Comment = "container image"})
      .DB_FIELD(HealthCheck, {.Type = "text", .NotNull = true, .Comment = "health-check command"})
      .DB_FIELD(Module, {.Type = "integer", .NotNull = true, .Comment = "kind of the instance"})
      .DB_FIELD(Cluster, {.Type = "text", .Comment = "cluster name or id of the instance"})
      .DB_FIELD(Args, {.Type = "text", .Comment = "start arguments"})
      .DB_FIELD(Volumes, {.Type = "text", .Comment = "volume mounts"})
      .DB_FIELD(Devices, {.Type = "text", .Comment = "device mounts"})
      .DB_FIELD(Envs, {.Type = "text", .Comment = "environment variables"})
      .DB_FIELD(DockerOpt, {.Type = "text", .Comment = "container runtime options"})
      .DB_FIELD(Conf, {.Type = "text", .Comment = "configuration files of the container"})
      .DB_FIELD(Status, {.Type = "integer", .NotNull = true, .Comment = "state of the container"})
      .DB_FIELD(HealthMsg, {.Type = "text", .NotNull = true, .Comment = "last health-check message"})
      .DB_FIELD(Cpu, {.Type = "integer", .NotNull = true, .Comment = "CPUs of the container"})
      .DB_FIELD(Memory, {.Type = "integer", .Comment = "memory of the container"})
      .DB_FIELD(CpuSet, {.Type = "text", .Comment = "CPU cores the container is pinned to"})
      .DB_FIELD(BeforeStart, {.Type = "text", .Comment = "script run before the container starts"})
      .DB_FIELD(AfterStop, {.Type = "text", .Comment = "script run after the container stops"})
      .DB_NOT_STORED(HugeSize, {.Json = "size"})
      .AfterSave(&T::AfterSave)
      .Build();
}

// An Instance with three extra fields for display. None of the three has a column, so they are
// empty after a read from the database until the caller fills them, but they do appear in the JSON
// form, as Cluster.Instances shows.
DB_DESCRIPTOR(ShowInstance) {
  return builder.DB_NOT_STORED(Drive).DB_NOT_STORED(Arch).DB_NOT_STORED(NumaNode).Embed<Instance>().Build();
}

// Registers the tables of a deployment run, from the task through its records to their files. The
// default-built objects passed to registryModel carry no data; they serve to name the types.
void RegisterDeployTaskTables() { registryModel(DeployTask{}, TaskRecord{}, TaskRecordConf{}); }

// Registers the instance tables. AgentDocker and ShowInstance have descriptors above but are in
// neither list, so calling these two functions does not register them.
void RegisterInstanceTables() {
  registryModel(Instance{}, InstancePort{}, InstancePortMatrix{}, InstanceConf{}, AddrCert{});
}

}  // namespace tunvex::model
