// The manager's metric families: nine families of remote calls and eighteen
// state families of the manager, kept in metric::DefaultRegistry().
//
//   metric::InitGrpcServerMetrics("kzm", "upgrade");   // at start-up, once, before any remote call
//   metric::InitManagerMetrics("kzm", "upgrade");      // once; registers when constant::MetricsInitOk
//   metric::GrpcServerReqCnt->WithLabelValues({method, "0"}).Increment();
//
// Each variable is null until its initialiser has run and then points at a
// vector that lives until exit; the variables are written only by the
// initialisers, on the start-up thread, and only read afterwards. Full
// names are BuildFQName(namespace, subsystem, name), e.g.
// kzm_upgrade_grpc_svc_req_cnt.
#pragma once

#include <string>

#include "pkg/metric/registry.h"

namespace tunvex::metric {

// ---- remote calls (InitGrpcServerMetrics) ----
extern CounterVec* GrpcServerReqCnt;                // grpc_svc_req_cnt {method, code}
extern CounterVec* GrpcServerReqFailedCnt;          // grpc_svc_req_failed_cnt {method, code}
extern CounterVec* GrpcServerReqUnexpectFailedCnt;  // grpc_svc_req_unexpect_failed_cnt {method}
extern HistogramVec* GrpcServerReqCost;             // grpc_svc_req_cost {method, code}, milliseconds
extern CounterVec* GrpcClientReqCnt;                // grpc_client_req_cnt {method}
extern CounterVec* GrpcClientReqFailedCnt;          // grpc_client_req_failed_cnt {method}
extern CounterVec* GrpcClientReqUnexpectFailedCnt;  // grpc_client_req_unexpect_failed_cnt {method}
extern HistogramVec* GrpcClientReqCost;             // grpc_client_req_cost {method}; never registered
extern HistogramVec* GrpcServerLongReq;             // grpc_svc_long_req {method}; never registered

// ---- the manager's state (InitManagerMetrics) ----
extern GaugeVec* AgentTaskAbnormal;
extern GaugeVec* InstanceStatus;
extern GaugeVec* DeployTaskAbnormal;
extern GaugeVec* BackupFailure;
extern CounterVec* EmailServerConnException;
extern GaugeVec* ScheduleSnapFiled;
extern GaugeVec* PoolCapacity;
extern GaugeVec* PoolUseCapacity;
extern GaugeVec* PoolSiteCapacity;
extern GaugeVec* PoolSiteUseCapacity;
extern GaugeVec* PoolPercentageUsedCapacity;
extern GaugeVec* SlowDiskDiagnosis;
extern GaugeVec* NicPrioConfFailure;
extern GaugeVec* AgentStatus;
extern GaugeVec* ShareDirNum;
extern GaugeVec* FileCapacity;
extern GaugeVec* FileDataPoolStatus;
extern GaugeVec* OsdStatus;

// The bucket upper bounds of the call histograms: 500 * 2^i ms, i = 0..18.
std::vector<double> GrpcCostBuckets();

// Makes the nine call families in the order above and registers the six
// counters and then GrpcServerReqCost in DefaultRegistry(). Call once: a
// second call throws Fault (duplicate registration).
void InitGrpcServerMetrics(const std::string& ns, const std::string& subsystem);

// Makes the eighteen manager families, registers none, and returns at once
// after starting a detached thread that checks constant::MetricsInitOk
// every 100 ms (sleeping first) and, once it is true, registers the
// families in DefaultRegistry() and ends. Call once.
void InitManagerMetrics(const std::string& ns, const std::string& subsystem);

}  // namespace tunvex::metric
