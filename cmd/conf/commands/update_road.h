// The work of the command "update": push the new qengine.conf to the
// instance's node agent and record the change as a new deployment task
// record with copies of its per-file records, in one retried transaction,
// optionally followed by a stop request for the instance.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/orm.h"
#include "pkg/model/deploy.h"

namespace tunvex::commands {

// The one file name this command handles.
inline constexpr const char* QengineConf = "qengine.conf";

// The records of one updated file.
struct ConfUpdateStruct {
  model::InstanceConf InstanceConf;
  model::TaskRecord TaskRecord;
  std::vector<model::TaskRecordConf> TaskRecordConfs;
};

// The whole update: reads the instance and its configuration rows; for each
// qengine.conf row reads the new file and builds its records, and only then
// pushes the files and saves everything in one transaction (stopping the
// instance after each file's saves when restart, lower-cased, is "true").
Error UpdateQengineConf(const std::string& instanceId, const std::string& filePath, const std::string& restart);

// The records of one row whose Content already holds the new content: a copy
// of the instance's last successful task record with a new id, "UPGRADE" and
// "content_change", and copies of its per-file records (which must exist).
Result<ConfUpdateStruct> buildConfUpdateStruct(const model::InstanceConf& row);

// The transaction body: saves each file's records and stops the instance
// when asked.
Error saveConfUpdates(const db::Orm& tx, std::vector<ConfUpdateStruct>& updates, const std::string& restart);

}  // namespace tunvex::commands
