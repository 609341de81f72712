// Cluster tables: the service clusters that the manager deploys with their
// dependencies on other clusters, the configuration templates of the data
// service, the index-service and monitoring-client clusters of the storage
// core with their instances, the container images known per module and
// architecture, and the result of one task step of a deployment task.
//
//   model::Cluster c;
//   Error err = db::DB.DB.Where("cluster_name = ?", name).Take(c);
//   // c.Version and c.Instances are not stored: the caller fills them
//   // (Instances from the instances table) for display.
//
// Relations are id columns, not foreign keys: cluster ids in cluster_id
// and dep_cluster_id, server ids in server_id; a task result names its
// deployment task by deploy_task_id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent.pb.h"
#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/deploy.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"

namespace tunvex::model {

// One service cluster (table "clusters"). An insert with an empty CreateBy
// stores (and sets) "kzm".
struct Cluster : ModelBaseRegion {
  std::string ClusterName;
  std::string InstancePrefix;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string Image;
  std::string Version;  // not stored: the version shown with the cluster
  int64_t Replication = 0;
  enums::ClusterHealthStatus HealthStatus;
  std::string HealthMsg;
  enums::ClusterRunStatus RunStatus;
  enums::ClusterDeployStatus DeployStatus;
  enums::PerformanceMode PerfMode;
  enums::StorageType StorageType;  // whole disks or directories
  bool IsDelete = false;           // the cluster's deletion has been carried out
  bool IsExtend = false;
  std::vector<ShowInstance> Instances;  // not stored: for display
  bool IsScattered = false;             // masters spread over the nodes
  enums::CreateBy CreateBy;

  static const db::Table<Cluster>& Descriptor();
};

// One cluster's dependency on another cluster (table
// "cluster_dependencies").
struct ClusterDependency : ModelBase {
  std::string ClusterId;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string DepClusterId;
  ::agent::Module DepClusterType = ::agent::UndefindModule;

  static const db::Table<ClusterDependency>& Descriptor();
};

// A configuration template of the data service for one module and version
// (table "krd_config_centers").
struct KrdConfigCenter : ModelBase {
  ::agent::Module Module = ::agent::UndefindModule;
  std::string Version;  // at most 12 characters
  Map Content;          // configuration keys and values

  static const db::Table<KrdConfigCenter>& Descriptor();
};

// An index-service cluster of the storage core (table
// "ec_index_clusters").
struct EcIndexCluster : ModelBase {
  std::string ClusterId;
  std::string QClusterId;
  std::string QMonitorId;
  uint32_t IndexKrdId = 0;
  enums::PoolNetworkType NetWorkType;  // JSON key "network"

  static const db::Table<EcIndexCluster>& Descriptor();
};

// One instance of an index-service cluster (table "ec_index_instances").
struct EcIndexInstance : ModelBase {
  std::string ClusterId;
  std::string InstanceId;
  std::string ServerId;
  std::string ViewIp;
  int32_t ViewPort = 0;
  std::string ServiceIp;
  int32_t ServicePort = 0;
  uint32_t KrdClientId = 0;

  static const db::Table<EcIndexInstance>& Descriptor();
};

// One container image known to the manager, per module and architecture
// (table "images").
struct Images : ModelBase {
  enums::ServerArch Arch;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string Image;

  static const db::Table<Images>& Descriptor();
};

// The result of one task step of a deployment task (table "task_v1"). It
// has no base record and no hooks: the writer sets ID and both times, and a
// row inserted without an id is stored with an empty id.
struct TaskV1 {
  std::string TaskId;
  std::string DeployTaskID;
  enums::TaskV1Result Result;  // JSON key "task_result"
  std::string ID;
  int64_t CreateTime = 0;  // ms since the Unix epoch
  int64_t UpdateTime = 0;

  static const db::Table<TaskV1>& Descriptor();
};

// One instance of the monitoring-client cluster of the storage core (table
// "qmonitor_instances").
struct QmonitorInstances : ModelBase {
  std::string ClusterId;
  std::string ClusterName;
  std::string InstanceId;
  std::string ServerId;
  std::string InstanceIp;
  int32_t InstancePort = 0;
  uint32_t InstanceIndex = 0;
  uint32_t InstanceKrdClientId = 0;
  uint32_t InstanceKrdGroupId = 0;

  static const db::Table<QmonitorInstances>& Descriptor();
};

// One group of monitoring-client instances (table "qmonitor_groups").
struct QmonitorGroup : ModelBase {
  std::string ClusterId;
  uint32_t GroupId = 0;
  std::string GroupName;  // JSON key "cluster_name"

  static const db::Table<QmonitorGroup>& Descriptor();
};

// Start-up registration of the units "cluster" (Cluster,
// ClusterDependency), "config_center_template" (KrdConfigCenter),
// "ec_index" (EcIndexCluster, EcIndexInstance), "images" (Images),
// "task_v1" (TaskV1) and "qmonitor" (QmonitorInstances, QmonitorGroup); see
// tables.h for the order.
void RegisterClusterTables();
void RegisterConfigCenterTemplateTables();
void RegisterEcIndexTables();
void RegisterImagesTables();
void RegisterTaskV1Tables();
void RegisterQmonitorTables();

}  // namespace tunvex::model
