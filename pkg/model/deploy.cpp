#include "pkg/model/deploy.h"

#include <mutex>

#include "pkg/db/json.h"
#include "pkg/logging/logging.h"

namespace tunvex::model {

InstancesMap InstancesMaps;

namespace {
constexpr const char* kStopTypeComment = "停止类型。0:running 1:手动 2:网络亚健康 3:IO探测 4:慢盘隔离";
}  // namespace

const db::Table<Instance>& Instance::Descriptor() {
  using T = Instance;
  static const auto table =
      db::TableBuilder<T>("Instance")
          .Field(
              "ClusterId", &T::ClusterId,
              {.Type = "varchar(255)", .Comment = "id of the cluster the instance belongs to", .Validate = "required"})
          .Field("ClusterName", &T::ClusterName,
                 {.Type = "varchar(64)", .Comment = "name of the cluster", .Validate = "required,cluster_name"})
          .Field("InstanceId", &T::InstanceId,
                 {.Type = "varchar(255)", .Comment = "instance id, unique in the system", .Validate = "required"})
          .Field("InstanceName", &T::InstanceName,
                 {.Type = "varchar(255)", .Comment = "display name of the instance", .Validate = "required"})
          .Field("ServerId", &T::ServerId,
                 {.Type = "varchar(255)", .Comment = "id of the server the instance runs on", .Validate = "required"})
          .Field(
              "IsMaster", &T::IsMaster,
              {.Type = "bool", .Comment = "whether the instance is the master of its cluster", .Validate = "required"})
          .Field("AzLevel", &T::AzLevel,
                 {.Type = "text", .Comment = "availability-zone level of the instance", .Validate = "required"})
          .Field("DiskId", &T::DiskId,
                 {.Type = "varchar(255)", .Comment = "id of the disk the instance uses", .Validate = "required"})
          .Field("DataPath", &T::DataPath,
                 {.Type = "varchar(255)", .Comment = "data directory of the instance", .Validate = "required"})
          .Field("MediumType", &T::MediumType,
                 {.Type = "varchar(255)", .Comment = "medium type of the disk", .Validate = "required"})
          .Field("NicId", &T::NicId,
                 {.Type = "varchar(255)", .Comment = "id of the network interface used", .Validate = "required"})
          .Field("NicName", &T::NicName,
                 {.Type = "varchar(255)", .Comment = "name of the network interface used", .Validate = "required"})
          .Field("HealthCheck", &T::HealthCheck,
                 {.Type = "varchar(64)", .Comment = "health-check command of the container", .Validate = "required"})
          .Field("Module", &T::Module,
                 {.Type = "integer", .Comment = "kind of service the instance runs", .Validate = "required"})
          .Field("Image", &T::Image, {.Type = "varchar(256)", .Comment = "container image", .Validate = "required"})
          .Field("Args", &T::Args, {.Type = "text", .Comment = "custom start arguments", .Validate = "required"})
          .Field("Volumes", &T::Volumes, {.Type = "text", .Comment = "container volume mounts", .Validate = "required"})
          .Field("Devices", &T::Devices, {.Type = "text", .Comment = "device mounts", .Validate = "required"})
          .Field("Envs", &T::Envs,
                 {.Type = "text", .Comment = "container environment variables", .Validate = "required"})
          .Field("DockerOpt", &T::DockerOpt,
                 {.Type = "text", .Comment = "container runtime options", .Validate = "required"})
          .Field("CPU", &T::CPU, {.Type = "integer", .Comment = "CPUs of the container", .Validate = "required"})
          .Field("Memory", &T::Memory,
                 {.Type = "integer", .Comment = "memory of the container", .Validate = "required"})
          .Field("HostName", &T::HostName,
                 {.Type = "varchar(256)", .Comment = "host name of the server", .Validate = "required"})
          .Field("ManagerIp", &T::ManagerIp, {.Type = "text", .Comment = "management addresses"})
          .Field("GatewayIp", &T::GatewayIp, {.Type = "text", .Comment = "gateway addresses"})
          .Field("PublicIp", &T::PublicIp, {.Type = "text", .Comment = "storage addresses"})
          .Field("ClusterIp", &T::ClusterIp, {.Type = "text", .Comment = "cluster addresses"})
          .Field("UseHugePage", &T::UseHugePage,
                 {.Type = "integer", .Comment = "huge-page memory used, in MB (0: none)", .Validate = "required"})
          .Field("UseCore", &T::UseCore,
                 {.Type = "varchar(256)", .Comment = "CPU cores taken by the instance", .Validate = "required"})
          .Field("InstanceStatus", &T::InstanceStatus,
                 {.Type = "varchar(32)", .Comment = "state of the instance's container", .Validate = "required"})
          .Field("ExtraInfo", &T::ExtraInfo, {.Type = "text", .Comment = "extra information about the instance"})
          .Field("CreatedBy", &T::CreatedBy,
                 {.Type = "varchar(36)", .Comment = "how the instance was created", .Validate = "required"})
          .Field("IsArtificial", &T::IsArtificial,
                 {.Type = "bool", .Comment = "whether the instance was stopped by hand", .Validate = "required"})
          .Field("StopType", &T::StopType, {.Type = "bigint", .Comment = kStopTypeComment, .Validate = "required"})
          .Field("StopReason", &T::StopReason, {.Type = "varchar(64)", .Comment = "error code of the stop reason"})
          .Embed<ModelBaseRegion>()
          .Build();
  return table;
}

const db::Table<InstancePort>& InstancePort::Descriptor() {
  using T = InstancePort;
  static const auto table =
      db::TableBuilder<T>("InstancePort")
          .Field("InstanceId", &T::InstanceId,
                 {.Type = "varchar(255)", .Comment = "id of the instance that holds the port", .Validate = "required"})
          .Field("Module", &T::Module, {.Type = "integer", .Comment = "kind of the instance", .Validate = "required"})
          .Field("HostName", &T::HostName,
                 {.Type = "varchar(256)", .Comment = "host name of the server", .Validate = "required"})
          .Field("Port", &T::Port, {.Type = "integer", .Comment = "port number in use", .Validate = "required"})
          .Field("PortName", &T::PortName,
                 {.Type = "varchar(64)", .Comment = "name of the port", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<InstancePortMatrix>& InstancePortMatrix::Descriptor() {
  using T = InstancePortMatrix;
  static const auto table =
      db::TableBuilder<T>("InstancePortMatrix")
          .Field("Module", &T::Module,
                 {.Type = "integer", .Comment = "module whose ports the range serves", .Validate = "required"})
          .Field("PortStart", &T::PortStart,
                 {.Type = "integer", .Comment = "first port of the range", .Validate = "required"})
          .Field("PortInterval", &T::PortInterval,
                 {.Type = "integer", .Comment = "step between the ports handed out", .Validate = "required"})
          .Field("PortEnd", &T::PortEnd,
                 {.Type = "integer", .Comment = "last port of the range", .Validate = "required"})
          .Field("PortName", &T::PortName,
                 {.Type = "varchar(64)", .Comment = "name of the port the range serves", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<InstanceConf>& InstanceConf::Descriptor() {
  using T = InstanceConf;
  static const auto table =
      db::TableBuilder<T>("InstanceConf")
          .Field("InstanceId", &T::InstanceId,
                 {.Type = "varchar(255)", .Comment = "id of the instance the file belongs to", .Validate = "required"})
          .Field("Module", &T::Module, {.Type = "integer", .Comment = "kind of the instance", .Validate = "required"})
          .Field("Filename", &T::Filename, {.Type = "varchar(255)", .Comment = "file name", .Validate = "required"})
          .Field("Content", &T::Content, {.Type = "text", .Comment = "full file content", .Validate = "required"})
          .Field("Args", &T::Args,
                 {.Type = "text", .Comment = "parameters the content was generated from", .Validate = "required"})
          .Field("ContainerPath", &T::ContainerPath,
                 {.Type = "varchar(255)", .Comment = "path of the file in the container", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<AddrCert>& AddrCert::Descriptor() {
  using T = AddrCert;
  static const auto table =
      db::TableBuilder<T>("AddrCert")
          .Field("ClusterId", &T::ClusterId,
                 {.Type = "varchar(255)", .Comment = "id of the cluster of the instance", .Validate = "required"})
          .Field("ClusterName", &T::ClusterName,
                 {.Type = "varchar(255)", .Comment = "name of the cluster", .Validate = "required"})
          .Field("InstanceId", &T::InstanceId,
                 {.Type = "varchar(255)", .Comment = "id of the instance", .Validate = "required"})
          .Field("InstanceAddress", &T::InstanceAddress,
                 {.Type = "varchar(255)", .Comment = "address of the instance (host:port)", .Validate = "required"})
          .Field("NetWorkType", &T::NetWorkType,
                 {.Type = "bigint", .Comment = "network kind of the address", .Validate = "required"})
          .Field("InstanceConfId", &T::InstanceConfId,
                 {.Type = "varchar(255)",
                  .Comment = "id of the instance_confs row holding the CA certificate",
                  .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<DeployTask>& DeployTask::Descriptor() {
  using T = DeployTask;
  static const auto table =
      db::TableBuilder<T>("DeployTask")
          .Field("ClusterId", &T::ClusterId,
                 {.Type = "varchar(255)", .Comment = "id of the cluster being deployed", .Validate = "required"})
          .Field("Operator", &T::Operator,
                 {.Type = "varchar(255)", .Comment = "user who started the task", .Validate = "required"})
          .Field("Image", &T::Image, {.Type = "varchar(255)", .Comment = "image (version) deployed"})
          .Field("Concurrency", &T::Concurrency, {.Type = "varchar(255)", .Comment = "degree of parallelism"})
          .Field("Type", &T::Type, {.Type = "varchar(64)", .Comment = "kind of operation", .Validate = "required"})
          .Field("Rollback", &T::Rollback, {.Type = "bool", .Comment = "whether the task rolls back an earlier one"})
          .Field("Msg", &T::Msg, {.Type = "text", .Comment = "failure message"})
          .Field("TaskStatus", &T::TaskStatus, {.Type = "varchar(32)", .Comment = "state of the task"})
          .Field("Replication", &T::Replication,
                 {.Type = "bigint", .Comment = "replica count of the cluster", .Validate = "required"})
          .Field("DeployTimeout", &T::DeployTimeout, {.Type = "integer", .Comment = "deployment time-out, in seconds"})
          .Field("StartTime", &T::StartTime, {.Type = "bigint", .Comment = "start time, ms since the Unix epoch"})
          .Field("RetryTime", &T::RetryTime,
                 {.Type = "bigint", .Comment = "time of the last retry, ms since the Unix epoch"})
          .Field("CostTime", &T::CostTime, {.Type = "bigint", .Comment = "duration of the task, in seconds"})
          .Field("ShutdownTimeout", &T::ShutdownTimeout,
                 {.Type = "integer",
                  .Default = "60",
                  .Comment = "graceful-shutdown wait for stopped instances, in seconds"})
          .Field("TraceId", &T::TraceId,
                 {.Type = "varchar(255)",
                  .Index = true,
                  .Comment = "trace id of the request that started the task",
                  .Validate = "required"})
          .Field("NextDeployId", &T::NextDeployId,
                 {.Type = "varchar(255)", .Comment = "id of the task that runs after this one", .Validate = "required"})
          .Embed<ModelBaseRegion>()
          .Build();
  return table;
}

const db::Table<TaskRecord>& TaskRecord::Descriptor() {
  using T = TaskRecord;
  static const auto table =
      db::TableBuilder<T>("TaskRecord")
          .Field("ClusterId", &T::ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster"})
          .Field("DeployTaskId", &T::DeployTaskId,
                 {.Type = "varchar(255)", .Comment = "id of the deployment task run of the record"})
          .Field("InstanceId", &T::InstanceId,
                 {.Type = "varchar(255)", .Comment = "id of the instance deployed", .Validate = "required"})
          .Field("Zone", &T::Zone, {.Type = "bigint", .Comment = "deployment group of the instance in the task"})
          .Field("Index", &T::Index, {.Type = "bigint", .Comment = "position of the instance in the deployment order"})
          .Field("ServerId", &T::ServerId, {.Type = "varchar(255)", .Comment = "id of the server of the instance"})
          .Field("DiskId", &T::DiskId, {.Type = "varchar(255)", .Comment = "id of the disk used"})
          .Field("MediumType", &T::MediumType, {.Type = "varchar(255)", .Comment = "medium type of the disk"})
          .Field("NicId", &T::NicId, {.Type = "varchar(255)", .Comment = "id of the network interface used"})
          .Field("NicName", &T::NicName, {.Type = "varchar(255)", .Comment = "name of the network interface used"})
          .Field("Image", &T::Image, {.Type = "varchar(256)", .Comment = "container image (version)"})
          .Field("HealthCheck", &T::HealthCheck, {.Type = "varchar(64)", .Comment = "health-check command"})
          .Field("Module", &T::Module, {.Type = "integer", .Comment = "kind of the instance", .Validate = "required"})
          .Field("Args", &T::Args, {.Type = "text", .Comment = "custom start arguments"})
          .Field("Volumes", &T::Volumes, {.Type = "text", .Comment = "container volume mounts"})
          .Field("Devices", &T::Devices, {.Type = "text", .Comment = "device mounts"})
          .Field("Envs", &T::Envs, {.Type = "text", .Comment = "container environment variables"})
          .Field("DockerOpt", &T::DockerOpt, {.Type = "text", .Comment = "container runtime options"})
          .Field("CPU", &T::CPU, {.Type = "integer", .Comment = "CPUs of the container"})
          .Field("CPUSet", &T::CPUSet, {.Type = "text", .Comment = "CPU cores the container is pinned to"})
          .NotStored("Confs", &T::Confs)
          .Field("Memory", &T::Memory, {.Type = "integer", .Comment = "memory of the container"})
          .Field("UseHugePage", &T::UseHugePage,
                 {.Type = "integer", .Comment = "huge-page memory used, in MB (0: none)"})
          .Field("HostName", &T::HostName, {.Type = "varchar(256)", .Comment = "host name of the server"})
          .Field("ManagerIp", &T::ManagerIp, {.Type = "text", .Comment = "management addresses"})
          .Field("GatewayIp", &T::GatewayIp, {.Type = "text", .Comment = "gateway addresses"})
          .Field("PublicIp", &T::PublicIp, {.Type = "text", .Comment = "storage addresses"})
          .Field("ClusterIp", &T::ClusterIp, {.Type = "text", .Comment = "cluster addresses"})
          .Field("Msg", &T::Msg, {.Type = "text", .Comment = "failure message"})
          .Field("InstanceDeployStatus", &T::InstanceDeployStatus,
                 {.Type = "varchar(32)", .Comment = "deployment state of the instance in this run"})
          .Field("BeforeStart", &T::BeforeStart, {.Type = "text", .Comment = "scripts run before the container starts"})
          .Field("AfterStop", &T::AfterStop, {.Type = "text", .Comment = "scripts run after the container stops"})
          .Field("MetricsPath", &T::MetricsPath, {.Type = "varchar(255)", .Comment = "path of the metrics endpoint"})
          .Field("MetricsPort", &T::MetricsPort, {.Type = "integer", .Comment = "port of the metrics endpoint"})
          .Field("FuncType", &T::FuncType, {.Type = "varchar(255)", .Comment = "kind of run"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<TaskRecordConf>& TaskRecordConf::Descriptor() {
  using T = TaskRecordConf;
  static const auto table =
      db::TableBuilder<T>("TaskRecordConf")
          .Field("ClusterId", &T::ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster"})
          .Field("TaskRecordId", &T::TaskRecordId,
                 {.Type = "varchar(255)", .Comment = "id of the task record the file belongs to"})
          .Field("InstanceId", &T::InstanceId,
                 {.Type = "varchar(255)", .Comment = "id of the instance", .Validate = "required"})
          .Field("Filename", &T::Filename, {.Type = "varchar(255)", .Comment = "file name", .Validate = "required"})
          .Field("Content", &T::Content,
                 {.Type = "text", .Comment = "full file content at this deployment", .Validate = "required"})
          .Field("Args", &T::Args,
                 {.Type = "text", .Comment = "parameters the content was generated from", .Validate = "required"})
          .Field("ContainerPath", &T::ContainerPath,
                 {.Type = "varchar(255)", .Comment = "path of the file in the container", .Validate = "required"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

Error AgentDocker::AfterSave(db::HookScope&) {
  std::unique_lock lock(InstancesMaps.Mutex);
  if (InstanceId.empty()) return Error();
  logging::Infof("add %v to instance map", InstanceId);
  AgentDocker copy;
  if (Error err = db::Copy(copy, *this)) return err;
  InstancesMaps.Map.insert_or_assign(InstanceId, std::move(copy));
  return Error();
}

const db::Table<AgentDocker>& AgentDocker::Descriptor() {
  using T = AgentDocker;
  static const auto table =
      db::TableBuilder<T>("AgentDocker")
          .Embed<ModelBase>()
          .Field("ContainerID", &T::ContainerID,
                 {.Type = "text", .Unique = true, .Index = true, .Comment = "id of the container"})
          .Field("InstanceId", &T::InstanceId,
                 {.Type = "text",
                  .NotNull = true,
                  .Unique = true,
                  .Index = true,
                  .Comment = "id of the instance the container runs"})
          .Field("Image", &T::Image, {.Type = "text", .NotNull = true, .Comment = "container image"})
          .Field("HealthCheck", &T::HealthCheck, {.Type = "text", .NotNull = true, .Comment = "health-check command"})
          .Field("Module", &T::Module, {.Type = "integer", .NotNull = true, .Comment = "kind of the instance"})
          .Field("Cluster", &T::Cluster, {.Type = "text", .Comment = "cluster name or id of the instance"})
          .Field("Args", &T::Args, {.Type = "text", .Comment = "start arguments"})
          .Field("Volumes", &T::Volumes, {.Type = "text", .Comment = "volume mounts"})
          .Field("Devices", &T::Devices, {.Type = "text", .Comment = "device mounts"})
          .Field("Envs", &T::Envs, {.Type = "text", .Comment = "environment variables"})
          .Field("DockerOpt", &T::DockerOpt, {.Type = "text", .Comment = "container runtime options"})
          .Field("Conf", &T::Conf, {.Type = "text", .Comment = "configuration files of the container"})
          .Field("Status", &T::Status, {.Type = "integer", .NotNull = true, .Comment = "state of the container"})
          .Field("HealthMsg", &T::HealthMsg, {.Type = "text", .NotNull = true, .Comment = "last health-check message"})
          .Field("Cpu", &T::Cpu, {.Type = "integer", .NotNull = true, .Comment = "CPUs of the container"})
          .Field("Memory", &T::Memory, {.Type = "integer", .Comment = "memory of the container"})
          .Field("CpuSet", &T::CpuSet, {.Type = "text", .Comment = "CPU cores the container is pinned to"})
          .Field("BeforeStart", &T::BeforeStart, {.Type = "text", .Comment = "script run before the container starts"})
          .Field("AfterStop", &T::AfterStop, {.Type = "text", .Comment = "script run after the container stops"})
          .NotStored("HugeSize", &T::HugeSize, {.Json = "size"})
          .AfterSave(&T::AfterSave)
          .Build();
  return table;
}

const db::Table<ShowInstance>& ShowInstance::Descriptor() {
  using T = ShowInstance;
  static const auto table = db::TableBuilder<T>("ShowInstance")
                                .NotStored("Drive", &T::Drive)
                                .NotStored("Arch", &T::Arch)
                                .NotStored("NumaNode", &T::NumaNode)
                                .Embed<Instance>()
                                .Build();
  return table;
}

void RegisterDeployTaskTables() { registryModel(DeployTask{}, TaskRecord{}, TaskRecordConf{}); }

void RegisterInstanceTables() {
  registryModel(Instance{}, InstancePort{}, InstancePortMatrix{}, InstanceConf{}, AddrCert{});
}

}  // namespace tunvex::model
