// Reads of instances, their configuration files and address certificates.
//
//   Result<model::Instance> inst = dao::cluster::GetInstanceByInstanceId(id);
//   if (!inst.ok()) return inst.err;                  // already logged
//   Result<model::AddrCert> cert = dao::cluster::GetAddrCertByAddr("10.0.0.1:9000");
//   if (cert.err.Is(err_code::RecordNotFound())) ...
//
// Every query runs on the process-wide handle db::DB outside any
// transaction, or on the handle given first (a dedicated connection or a
// transaction of the caller's). A failure is logged at error level where it
// is detected and returned as a fixed coded error (err_code::QueryDataFailed
// or err_code::RecordNotFound, compared by identity); callers pass it on
// without logging it again.
#pragma once

#include <string>
#include <vector>

#include "agent.pb.h"
#include "pkg/base/error.h"
#include "pkg/db/orm.h"
#include "pkg/model/deploy.h"

namespace tunvex::dao::cluster {

// The instance with this instance id (any one when several match). A
// failure, no row included, is QueryDataFailed with its reason
// (err_code::WithReason: "instance [id] not found" or the query's error),
// found by Is() rather than ==.
Result<model::Instance> GetInstanceByInstanceId(const std::string& instanceId);
Result<model::Instance> GetInstanceByInstanceId(const db::Orm& h, const std::string& instanceId);

// Every configuration file row of the instance; none is an empty list.
Result<std::vector<model::InstanceConf>> GetConfsByInstanceId(const std::string& instanceId);
Result<std::vector<model::InstanceConf>> GetConfsByInstanceId(const db::Orm& h, const std::string& instanceId);

// The configuration file row with this id; no row is RecordNotFound.
Result<model::InstanceConf> GetInstanceConfId(const std::string& id);

// The first address certificate (by id) of this instance address
// ("host:port"); no row is RecordNotFound.
Result<model::AddrCert> GetAddrCertByAddr(const std::string& addr);

// Every instance of the module in the region and availability zone. A
// database failure is not reported: the caller gets the rows read (usually
// none).
std::vector<model::Instance> QueryInstanceByRegionAzModule(const std::string& region, const std::string& az,
                                                           ::agent::Module module);

}  // namespace tunvex::dao::cluster
