// Reads of deployment task records and their per-file records.
//
//   Result<model::TaskRecord> last = dao::deploy::GetLastSuccessRecord(instanceId, "");
//   if (!last.ok()) return last.err;                  // already logged
//   for (const model::InstanceConf& c : last.value.Confs) ...
//
// Every query runs on the process-wide handle db::DB outside any
// transaction, or on the handle given first (a dedicated connection or a
// transaction of the caller's); a failure is logged at error level where it
// is detected and returned as err_code::QueryDataFailed (compared by
// identity).
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/orm.h"
#include "pkg/model/deploy.h"

namespace tunvex::dao::deploy {

// The instance's newest successful task record whose deployment task id
// differs from deployTaskId and whose function type is not "ROLLBACK"
// (newest by create_time; equal times by the smaller id), with Confs filled
// from its per-file records. Records whose deployment task id or function
// type is NULL never match (SQL comparison). No such record is
// QueryDataFailed too.
Result<model::TaskRecord> GetLastSuccessRecord(const std::string& instanceId, const std::string& deployTaskId);
Result<model::TaskRecord> GetLastSuccessRecord(const db::Orm& h, const std::string& instanceId,
                                               const std::string& deployTaskId);

// Every per-file record of the task record; none is an empty list.
Result<std::vector<model::TaskRecordConf>> GetTaskRecordConfs(const std::string& taskRecordId);
Result<std::vector<model::TaskRecordConf>> GetTaskRecordConfs(const db::Orm& h, const std::string& taskRecordId);

}  // namespace tunvex::dao::deploy
