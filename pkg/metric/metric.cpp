/*
 * Creates the metric vectors behind the global pointers and enters them in the default registry,
 * in two ways. The call families are made and registered on the calling thread, so seven of the
 * nine are listed when the initialiser returns. The manager families are made at once too, but a
 * detached thread registers them only after constant::MetricsInitOk turns true; until then they
 * can be updated, but the registry does not show them. A duplicate name throws on the first path
 * and is merely logged on the second.
 */
#include "pkg/metric/metric.h"

#include <chrono>
#include <thread>
#include <vector>

#include "pkg/constant/constant.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::metric {

CounterVec* GrpcServerReqCnt = nullptr;
CounterVec* GrpcServerReqFailedCnt = nullptr;
CounterVec* GrpcServerReqUnexpectFailedCnt = nullptr;
HistogramVec* GrpcServerReqCost = nullptr;
CounterVec* GrpcClientReqCnt = nullptr;
CounterVec* GrpcClientReqFailedCnt = nullptr;
CounterVec* GrpcClientReqUnexpectFailedCnt = nullptr;
HistogramVec* GrpcClientReqCost = nullptr;
HistogramVec* GrpcServerLongReq = nullptr;

// Set when InitManagerMetrics returns, which can be long before the registry lists the families,
// so a non-null pointer does not mean that a family is being exported.
GaugeVec* AgentTaskAbnormal = nullptr;
GaugeVec* InstanceStatus = nullptr;
GaugeVec* DeployTaskAbnormal = nullptr;
GaugeVec* BackupFailure = nullptr;
CounterVec* EmailServerConnException = nullptr;
GaugeVec* ScheduleSnapFiled = nullptr;
GaugeVec* PoolCapacity = nullptr;
GaugeVec* PoolUseCapacity = nullptr;
GaugeVec* PoolSiteCapacity = nullptr;
GaugeVec* PoolSiteUseCapacity = nullptr;
GaugeVec* PoolPercentageUsedCapacity = nullptr;
GaugeVec* SlowDiskDiagnosis = nullptr;
GaugeVec* NicPrioConfFailure = nullptr;
GaugeVec* AgentStatus = nullptr;
GaugeVec* ShareDirNum = nullptr;
GaugeVec* FileCapacity = nullptr;
GaugeVec* FileDataPoolStatus = nullptr;
GaugeVec* OsdStatus = nullptr;

namespace {

// Limits the lag between the flag turning true and the start of registration to about one
// interval.
constexpr std::chrono::milliseconds kFlagPollInterval{100};

// The families are never freed: they live until exit, and detached threads
// may still touch them then.
template <class V>
V* make(const std::string& ns, const std::string& subsystem, const char* name, const char* help,
        std::vector<std::string> labels, std::vector<double> buckets = {}) {
  // Only the histograms pass buckets; for counters and gauges the list stays empty. The label
  // order given here is the order in which WithLabelValues takes its values.
  return new V(Desc{BuildFQName(ns, subsystem, name), help, std::move(labels), std::move(buckets)});
}

void waitManagerRegisterMetrics(std::vector<const Collector*> families) {
  while (true) {
    // Sleeps before the first check, so even with the flag already true nothing is registered in
    // the first 100 ms. If the flag is never set, the loop runs until the process exits.
    retry::Sleep(kFlagPollInterval);
    if (constant::MetricsInitOk.load()) break;
  }
  for (const Collector* c : families) {
    // Names are distinct and this runs once per process; a failure here is
    // a second initialisation, which must not take the process down.
    if (Error err = DefaultRegistry().Register(c)) {
      // Logged and passed over, so one refused family does not keep those after it from being
      // registered. MustRegister would throw instead, and an exception that leaves a thread's
      // function ends the process through std::terminate.
      logging::Errorf("register metric %s failed: %v", c->Describe().fqName, err);
    }
  }
}

}  // namespace

std::vector<double> GrpcCostBuckets() {
  std::vector<double> bounds;
  double b = 500;
  // The bound is stored before it is doubled, so the first is 500 and the nineteenth is 500 *
  // 262144 = 131072000 ms, about 36 hours.
  for (int i = 0; i < 19; ++i, b *= 2) bounds.push_back(b);
  return bounds;
}

void InitGrpcServerMetrics(const std::string& ns, const std::string& subsystem) {
  Registry& reg = DefaultRegistry();
  GrpcServerReqCnt =
      make<CounterVec>(ns, subsystem, "grpc_svc_req_cnt", "The total number of grpc req", {"method", "code"});
  reg.MustRegister(GrpcServerReqCnt);
  GrpcServerReqFailedCnt = make<CounterVec>(ns, subsystem, "grpc_svc_req_failed_cnt",
                                            "The total number of grpc failed req", {"method", "code"});
  reg.MustRegister(GrpcServerReqFailedCnt);
  GrpcServerReqUnexpectFailedCnt = make<CounterVec>(ns, subsystem, "grpc_svc_req_unexpect_failed_cnt",
                                                    "The total number of grpc unexpect failed req", {"method"});
  reg.MustRegister(GrpcServerReqUnexpectFailedCnt);
  // Made here but registered at the end, so the registry lists it after the six counters. Moving
  // the registration up would change the order that Collectors() returns.
  GrpcServerReqCost = make<HistogramVec>(ns, subsystem, "grpc_svc_req_cost", "the cost of grpc svc", {"method", "code"},
                                         GrpcCostBuckets());
  GrpcClientReqCnt = make<CounterVec>(ns, subsystem, "grpc_client_req_cnt", "The total number of grpc req", {"method"});
  reg.MustRegister(GrpcClientReqCnt);
  GrpcClientReqFailedCnt =
      make<CounterVec>(ns, subsystem, "grpc_client_req_failed_cnt", "The total number of grpc failed req", {"method"});
  reg.MustRegister(GrpcClientReqFailedCnt);
  GrpcClientReqUnexpectFailedCnt = make<CounterVec>(ns, subsystem, "grpc_client_req_unexpect_failed_cnt",
                                                    "The total number of grpc unexpect failed req", {"method"});
  reg.MustRegister(GrpcClientReqUnexpectFailedCnt);
  GrpcClientReqCost = make<HistogramVec>(ns, subsystem, "grpc_client_req_cost", "the cost of grpc client", {"method"},
                                         GrpcCostBuckets());
  GrpcServerLongReq =
      make<HistogramVec>(ns, subsystem, "grpc_svc_long_req", "the long req of grpc svc", {"method"}, GrpcCostBuckets());
  reg.MustRegister(GrpcServerReqCost);
}

void InitManagerMetrics(const std::string& ns, const std::string& subsystem) {
  const std::string& n = ns;
  const std::string& s = subsystem;
  // The families are made on the calling thread, before the background thread starts, so callers
  // may set values as soon as this function returns. Such values stay in the vector and appear
  // once it is registered.
  AgentTaskAbnormal = make<GaugeVec>(n, s, "agent_task_abnormal", "agent task execution exception",
                                     {"region", "az", "task_id", "type"});
  InstanceStatus = make<GaugeVec>(n, s, "instance_status", "instance current status",
                                  {"region", "az", "cluster", "cluster_name", "instance_id"});
  DeployTaskAbnormal = make<GaugeVec>(n, s, "deploy_task_abnormal", "deploy task unusual", {"cluster"});
  BackupFailure = make<GaugeVec>(n, s, "backup_failure", "Backup failure status", {"backup_file_name"});
  EmailServerConnException = make<CounterVec>(n, s, "email_connect_error", "email server connect failed", {"smtp"});
  ScheduleSnapFiled = make<GaugeVec>(n, s, "schedule_snap_failed", "agent task execution exception",
                                     {"schedule_name", "type", "show_name"});
  PoolCapacity = make<GaugeVec>(n, s, "pool_capacity", "pool current capacity", {"alias", "pool_name", "poolid"});
  PoolUseCapacity =
      make<GaugeVec>(n, s, "pool_use_capacity", "pool current use capacity", {"alias", "pool_name", "poolid"});
  PoolSiteCapacity =
      make<GaugeVec>(n, s, "pool_site_capacity", "pool site current capacity", {"region", "az", "pool_name"});
  PoolSiteUseCapacity =
      make<GaugeVec>(n, s, "pool_site_use_capacity", "pool site current use capacity", {"region", "az", "pool_name"});
  PoolPercentageUsedCapacity =
      make<GaugeVec>(n, s, "pool_capacity_percent", "pool capacity percent", {"alias", "pool_name", "type"});
  SlowDiskDiagnosis = make<GaugeVec>(n, s, "slow_disk_diagnosis", "slow disk ",
                                     {"server_id", "server_name", "server_ip", "disk_id", "disk_name"});
  NicPrioConfFailure =
      make<GaugeVec>(n, s, "nic_prio_conf_failure", "nic prio conf failure ", {"server_id", "server_ip", "device"});
  // The exported name, server_status, does not follow the variable's name; a search for one will
  // not find the other.
  AgentStatus = make<GaugeVec>(n, s, "server_status", "agent health status", {"server_id"});
  ShareDirNum = make<GaugeVec>(n, s, "share_dir_num", "share directory num", {"cluster_id", "cluster_name"});
  FileCapacity = make<GaugeVec>(n, s, "file_capacity", "file capacity", {"cluster_id", "cluster_name"});
  FileDataPoolStatus =
      make<GaugeVec>(n, s, "file_pool_status", "file data pool status", {"cluster_id", "cluster_name", "pool_type"});
  OsdStatus = make<GaugeVec>(n, s, "osd_status", "pool osd status", {"cluster", "nid", "pool", "status"});

  // Registration order differs from creation order: the percentage family
  // goes before the site families.
  std::vector<const Collector*> order = {
      AgentTaskAbnormal,          InstanceStatus,    DeployTaskAbnormal,  BackupFailure,
      EmailServerConnException,   ScheduleSnapFiled, PoolCapacity,        PoolUseCapacity,
      PoolPercentageUsedCapacity, PoolSiteCapacity,  PoolSiteUseCapacity, SlowDiskDiagnosis,
      NicPrioConfFailure,         AgentStatus,       ShareDirNum,         FileCapacity,
      FileDataPoolStatus,         OsdStatus};
  // std::thread keeps its own copy of its arguments, so the list survives this function's return.
  // Nothing joins the thread; it can run on detached because the vectors it points to are never
  // freed.
  std::thread(waitManagerRegisterMetrics, std::move(order)).detach();
}

}  // namespace tunvex::metric
