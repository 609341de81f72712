// Node agent tables: the tasks that install or upgrade node agents with one
// record per server, the node agent of each server with the SSH access to
// that server, and the count of missed agent heartbeats.
//
//   model::AgentServer s;
//   s.ServerId = serverId;
//   if (Error err = s.Password.Set(clear)) return err;   // encrypted at once
//   if (Error err = tx.Insert(s)) return err;            // tx: a db::Orm (StartTx body)
//   ...
//   Result<std::string> pw = s.Password.Reveal();         // only to open SSH
//
// The SSH password is a protected secret column (secret.h): the database,
// the SQL trace and the JSON form carry its encrypted form or the mask,
// never the clear value.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/enums.h"
#include "pkg/model/secret.h"

namespace tunvex::model {

// One task that installs or upgrades node agents (table "agent_tasks").
// Where another record keeps a whole task in one column, it is stored as its
// JSON text, keys in field order.
struct AgentTask : ModelBaseRegion {
  enums::DeployTaskType Type;  // create (install) or upgrade
  std::string Msg;
  enums::DeployTaskStatus TaskStatus;
  int64_t CostTime = 0;  // seconds
  int64_t RetryTime = 0;

  static const db::Table<AgentTask>& Descriptor();
};

// The part of an agent task that concerns one server (table
// "agent_task_records").
struct AgentTaskRecord : ModelBase {
  std::string ServerId;
  std::string HostName;
  std::string AgentTaskId;
  int64_t Index = 0;  // position of the server in the task's order
  enums::DeployInstanceStatus DeployStatus;
  std::string Msg;

  static const db::Table<AgentTaskRecord>& Descriptor();
};

// The node agent of one server and the SSH access to that server (table
// "agent_servers").
struct AgentServer : ModelBase {
  std::string ServerId;
  enums::AgentStatus AgentStatus;
  std::string AgentVersion;
  int64_t ActivateTime = 0;
  int64_t Port = 0;
  std::string HostName;
  std::string SshIp;
  int64_t SshPort = 0;
  std::string User;
  Secret Password;  // protected; Reveal only to open an SSH connection

  static const db::Table<AgentServer>& Descriptor();
};

// The count of missed heartbeats of one server's node agent (table
// "agent_hb_timeouts").
struct AgentHbTimeout : ModelBase {
  std::string ServerId;
  int64_t TimeoutHbCount = 0;
  bool IsAlarm = false;  // an alert was raised since the count reached its limit

  static const db::Table<AgentHbTimeout>& Descriptor();
};

// Start-up registration of the unit "agent" (AgentTask, AgentTaskRecord,
// AgentServer, AgentHbTimeout); see tables.h for the order.
void RegisterAgentTables();

}  // namespace tunvex::model

namespace tunvex::db {

// A whole agent task kept in one column: its JSON text, as bytes.
template <>
struct ColumnCodec<model::AgentTask> : RecordJsonColumn<model::AgentTask> {};

}  // namespace tunvex::db
