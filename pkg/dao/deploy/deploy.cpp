/*
 * Finds the last successful deployment of an instance and attaches its files. The task record is
 * selected first, then its id fetches the per-file records, which are converted into configuration
 * entries. Overloads without a handle forward db::DB.DB. A failure in either read fails the whole
 * call, so a record never comes back with only part of its files.
 */
#include "pkg/dao/deploy/deploy.h"

#include "pkg/common/err_code/err_code.h"
#include "pkg/db/db.h"
#include "pkg/logging/logging.h"

namespace tunvex::dao::deploy {
namespace {
constexpr const char* kSuccess = "success";
constexpr const char* kRollback = "ROLLBACK";
}  // namespace

Result<model::TaskRecord> GetLastSuccessRecord(const std::string& instanceId, const std::string& deployTaskId) {
  return GetLastSuccessRecord(db::DB.DB, instanceId, deployTaskId);
}

Result<model::TaskRecord> GetLastSuccessRecord(const db::Orm& h, const std::string& instanceId,
                                               const std::string& deployTaskId) {
  model::TaskRecord record;
  // With an empty deployTaskId this also leaves out records whose own id is empty, since '' <> ''
  // is false.
  Error err = h.Where("instance_id = ? and instance_deploy_status = ? and deploy_task_id <> ? and func_type <> ?",
                      instanceId, std::string(kSuccess), deployTaskId, std::string(kRollback))
                  .Order("create_time desc")
                  .First(record);
  if (err) {
    logging::Errorf("Get completed TaskRecord by instanceId [%s] and not deploy_task_id [%s] failed: %+v", instanceId,
                    deployTaskId, err);
    return err_code::QueryDataFailed();
  }
  // Reads on the same handle, so that a caller's transaction covers both queries. The error was
  // logged there and is only passed on.
  Result<std::vector<model::TaskRecordConf>> confs = GetTaskRecordConfs(h, record.ID);
  if (confs.err) return confs.err;
  record.Confs.clear();
  record.Confs.reserve(confs.value.size());
  for (const model::TaskRecordConf& c : confs.value) {
    model::InstanceConf& conf = record.Confs.emplace_back();
    conf.InstanceId = c.InstanceId;
    conf.Filename = c.Filename;
    conf.Content = c.Content;
    conf.Args = c.Args;
    conf.ContainerPath = c.ContainerPath;
    // Taken from the task record, so all files of one record share its module.
    conf.Module = record.Module;
  }
  return record;
}

Result<std::vector<model::TaskRecordConf>> GetTaskRecordConfs(const std::string& taskRecordId) {
  return GetTaskRecordConfs(db::DB.DB, taskRecordId);
}

Result<std::vector<model::TaskRecordConf>> GetTaskRecordConfs(const db::Orm& h, const std::string& taskRecordId) {
  std::vector<model::TaskRecordConf> confs;
  if (Error err = h.Where("task_record_id = ?", taskRecordId).Find(confs)) {
    logging::Errorf("get task record confs by deployTaskId: %v failed, err:%v", taskRecordId, err);
    return err_code::QueryDataFailed();
  }
  return confs;
}

}  // namespace tunvex::dao::deploy
