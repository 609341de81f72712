// Deployment and instance tables: the deployed service instances with their
// ports, port ranges, configuration files and address certificates; the
// deployment tasks with one task record per instance and one task-record
// file per configuration file; the node agent's container record and the
// display form of an instance.
//
//   model::Instance inst;
//   Error err = db::DB.DB.Where("instance_id = ?", id).Take(inst);
//   std::string agentIp = inst.ManagerIp.empty() ? "" : inst.ManagerIp[0];
//   err = tx.Save(record);                         // a TaskRecord; Confs is not stored
//
// Every record embeds ModelBase or ModelBaseRegion (base.h) at the place
// its descriptor lists it, and runs that base record's hooks. Fields of the
// named text types (enums.h) are stored and read as text; StopType and
// NetWorkType are 64-bit integers.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent.pb.h"
#include "pkg/base/error.h"
#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"

namespace tunvex::model {

// One deployed service instance (table "instances").
struct Instance : ModelBaseRegion {
  std::string ClusterId;
  std::string ClusterName;
  std::string InstanceId;
  std::string InstanceName;
  std::string ServerId;
  bool IsMaster = false;
  enums::AzLevel AzLevel;
  std::string DiskId;
  std::string DataPath;
  std::string MediumType;
  std::string NicId;
  std::string NicName;
  std::string HealthCheck;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string Image;
  List Args;
  JSONMap Volumes;
  JSONMap Devices;
  JSONMap Envs;
  JSONMap DockerOpt;
  int32_t CPU = 0;
  int32_t Memory = 0;
  std::string HostName;
  // Management addresses; the node agent of the instance's host is called
  // at the first.
  Strs ManagerIp;
  Strs GatewayIp;
  Strs PublicIp;
  Strs ClusterIp;
  int32_t UseHugePage = 0;
  std::string UseCore;
  enums::InstanceStatus InstanceStatus;
  JSONMap ExtraInfo;
  enums::CreateBy CreatedBy;
  bool IsArtificial = false;
  // 0 running, 1 stopped by hand, 2 network sub-health, 3 I/O probe,
  // 4 slow-disk isolation.
  enums::StopType StopType = 0;
  std::string StopReason;

  static const db::Table<Instance>& Descriptor();
};

// One port held by an instance (table "instance_ports").
struct InstancePort : ModelBase {
  std::string InstanceId;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string HostName;
  int32_t Port = 0;
  std::string PortName;

  static const db::Table<InstancePort>& Descriptor();
};

// The port range handed out to one named port of one module (table
// "instance_port_matrices").
struct InstancePortMatrix : ModelBase {
  ::agent::Module Module = ::agent::UndefindModule;
  int32_t PortStart = 0;
  int32_t PortInterval = 0;
  int32_t PortEnd = 0;
  std::string PortName;

  static const db::Table<InstancePortMatrix>& Descriptor();
};

// The current content of one configuration file of an instance (table
// "instance_confs").
struct InstanceConf : ModelBase {
  std::string InstanceId;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string Filename;
  std::string Content;
  JSONMap Args;
  std::string ContainerPath;

  static const db::Table<InstanceConf>& Descriptor();
};

// The certificate lookup of one instance address (table "addr_certs"):
// InstanceConfId names the instance_confs row holding the CA certificate.
struct AddrCert : ModelBase {
  std::string ClusterId;
  std::string ClusterName;
  std::string InstanceId;
  std::string InstanceAddress;
  enums::NetWorkType NetWorkType = 0;
  std::string InstanceConfId;

  static const db::Table<AddrCert>& Descriptor();
};

// One deployment task over a cluster (table "deploy_tasks"). An insert with
// ShutdownTimeout 0 stores (and sets) 60.
struct DeployTask : ModelBaseRegion {
  std::string ClusterId;
  std::string Operator;
  std::string Image;
  enums::Concurrency Concurrency;
  enums::DeployTaskType Type;
  bool Rollback = false;
  std::string Msg;
  enums::DeployTaskStatus TaskStatus;
  int64_t Replication = 0;
  int32_t DeployTimeout = 0;
  int64_t StartTime = 0;
  int64_t RetryTime = 0;
  int64_t CostTime = 0;
  int32_t ShutdownTimeout = 0;
  std::string TraceId;
  std::string NextDeployId;

  static const db::Table<DeployTask>& Descriptor();
};

// What one deployment task run did to one instance (table "task_records").
// Confs is not stored: it is filled by the reader (dao::deploy).
struct TaskRecord : ModelBase {
  std::string ClusterId;
  std::string DeployTaskId;
  std::string InstanceId;
  int64_t Zone = 0;
  int64_t Index = 0;
  std::string ServerId;
  std::string DiskId;
  std::string MediumType;
  std::string NicId;
  std::string NicName;
  std::string Image;
  std::string HealthCheck;
  ::agent::Module Module = ::agent::UndefindModule;
  List Args;
  JSONMap Volumes;
  JSONMap Devices;
  JSONMap Envs;
  JSONMap DockerOpt;
  int32_t CPU = 0;
  std::string CPUSet;
  std::vector<InstanceConf> Confs;
  int32_t Memory = 0;
  int32_t UseHugePage = 0;
  std::string HostName;
  Strs ManagerIp;
  Strs GatewayIp;
  Strs PublicIp;
  Strs ClusterIp;
  std::string Msg;
  // "success" marks a finished deployment.
  enums::DeployInstanceStatus InstanceDeployStatus;
  DoubleList BeforeStart;
  DoubleList AfterStop;
  std::string MetricsPath;
  int32_t MetricsPort = 0;
  // "UPGRADE" for a configuration update; "ROLLBACK" records are never the
  // last successful one.
  enums::FuncType FuncType;

  static const db::Table<TaskRecord>& Descriptor();
};

// One configuration file of a task record as it was deployed (table
// "task_record_confs").
struct TaskRecordConf : ModelBase {
  std::string ClusterId;
  std::string TaskRecordId;
  std::string InstanceId;
  std::string Filename;
  std::string Content;
  JSONMap Args;
  std::string ContainerPath;

  static const db::Table<TaskRecordConf>& Descriptor();
};

// The container record that a node agent keeps for each instance it runs
// (table "agent_dockers", registered nowhere). After every save of a record
// with an instance id, a copy goes into InstancesMaps under that id.
struct AgentDocker : ModelBase {
  std::string ContainerID;
  std::string InstanceId;
  std::string Image;
  std::string HealthCheck;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string Cluster;
  AgentCmd Args;
  JSONMap Volumes;
  JSONMap Devices;
  JSONMap Envs;
  JSONMap DockerOpt;
  AgentConf Conf;
  ::agent::Status Status = ::agent::Undefind;
  std::string HealthMsg;
  int32_t Cpu = 0;
  int32_t Memory = 0;
  std::string CpuSet;
  std::string BeforeStart;
  std::string AfterStop;
  // Not stored; JSON key "size".
  int32_t HugeSize = 0;

  // Puts a copy of the record into InstancesMaps (see above).
  Error AfterSave(db::HookScope& tx);

  static const db::Table<AgentDocker>& Descriptor();
};

// The process-wide cache of container records by instance id. Entries are
// replaced, never removed.
struct InstancesMap {
  std::map<std::string, AgentDocker> Map;  // guarded by Mutex
  std::shared_mutex Mutex;
};
extern InstancesMap InstancesMaps;

// The display form of an instance (not stored): three display values, then
// the instance's own keys at the top level of the JSON form.
struct ShowInstance : Instance {
  std::string Drive;
  std::string Arch;
  std::string NumaNode;

  static const db::Table<ShowInstance>& Descriptor();
};

// Start-up registration of the units "deploy_task" (DeployTask, TaskRecord,
// TaskRecordConf) and "instance" (Instance, InstancePort,
// InstancePortMatrix, InstanceConf, AddrCert); see tables.h for the order.
void RegisterDeployTaskTables();
void RegisterInstanceTables();

}  // namespace tunvex::model
