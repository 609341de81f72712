/*
 * Looks up rows by one table's columns and turns a failed query into a logged, coded error; the
 * query by region, zone and module drops its error instead. Overloads without a handle forward to
 * those with one, passing db::DB.DB. Reads of a single row treat a missing row as a failure, while
 * list reads return an empty vector.
 */
#include "pkg/dao/cluster/cluster.h"

#include "pkg/common/err_code/err_code.h"
#include "pkg/db/db.h"
#include "pkg/logging/logging.h"

namespace tunvex::dao::cluster {

Result<model::Instance> GetInstanceByInstanceId(const std::string& instanceId) {
  return GetInstanceByInstanceId(db::DB.DB, instanceId);
}

Result<model::Instance> GetInstanceByInstanceId(const db::Orm& h, const std::string& instanceId) {
  model::Instance inst;
  if (Error err = h.Where("instance_id = ?", instanceId).Take(inst)) {
    // Logged before wrapping, so the line carries the query's own error.
    logging::Errorf("get instance by instanceId [%s] failed: %+v", instanceId, err);
    // The operator sees which instance and why.
    Error reason = err.Is(db::ErrRecordNotFound) ? fmt::Errorf("instance [%s] not found", instanceId)
                                                 : fmt::Errorf("get instance [%s] failed: %v", instanceId, err);
    // A missing row also matches QueryDataFailed here, so a caller testing for RecordNotFound
    // would not notice it.
    return err_code::WithReason(err_code::QueryDataFailed(), reason);
  }
  return inst;
}

Result<std::vector<model::InstanceConf>> GetConfsByInstanceId(const std::string& instanceId) {
  return GetConfsByInstanceId(db::DB.DB, instanceId);
}

Result<std::vector<model::InstanceConf>> GetConfsByInstanceId(const db::Orm& h, const std::string& instanceId) {
  std::vector<model::InstanceConf> confs;
  // Find reports no error when nothing matches, so an unknown instance gives an empty list.
  if (Error err = h.Where("instance_id = ?", instanceId).Find(confs)) {
    logging::Errorf("get confs by instanceId [%s] failed: %+v", instanceId, err);
    return err_code::QueryDataFailed();
  }
  return confs;
}

Result<model::InstanceConf> GetInstanceConfId(const std::string& id) {
  model::InstanceConf conf;
  if (Error err = db::DB.DB.Where("id = ?", id).First(conf)) {
    logging::Errorf("get InstanceConf by id[%s] failed: %+v", id, err);
    // The two codes let a caller tell an absent row from a query that could not run.
    return err.Is(db::ErrRecordNotFound) ? err_code::RecordNotFound() : err_code::QueryDataFailed();
  }
  return conf;
}

Result<model::AddrCert> GetAddrCertByAddr(const std::string& addr) {
  model::AddrCert cert;
  // First sorts by id: with certificates "b" and "a" for one address, "a" is returned.
  if (Error err = db::DB.DB.Where("instance_address = ?", addr).First(cert)) {
    logging::Errorf("get addrCert by instance_address[%s] failed: %v", addr, err);
    return err.Is(db::ErrRecordNotFound) ? err_code::RecordNotFound() : err_code::QueryDataFailed();
  }
  return cert;
}

std::vector<model::Instance> QueryInstanceByRegionAzModule(const std::string& region, const std::string& az,
                                                           ::agent::Module module) {
  std::vector<model::Instance> instances;
  (void)db::DB.DB.Where("region = ? and az = ? and module = ?", region, az, module).Find(instances);
  return instances;
}

}  // namespace tunvex::dao::cluster
