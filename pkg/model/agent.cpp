/*
 * Describes how the node agent records map to database columns and registers them as one unit.
 * Each descriptor chains its own fields, embeds the shared base columns and builds the table
 * description. The records refer to each other by plain id columns: task records carry the task's
 * id, and the per-server records carry a server id.
 */
#include "pkg/model/agent.h"

namespace tunvex::model {

// The base here is ModelBaseRegion, while the other three records embed ModelBase, so code that
// handles base columns cannot treat all four alike.
DB_DESCRIPTOR(AgentTask) {
  return builder
      .DB_FIELD(Type, {.Type = "varchar(64)",
                       .Comment = "kind of operation on the node agents: create (install) or upgrade",
                       .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .DB_FIELD(TaskStatus, {.Type = "varchar(32)", .Comment = "state of the task"})
      .DB_FIELD(CostTime, {.Type = "bigint", .Comment = "duration of the task, in seconds"})
      .DB_FIELD(RetryTime, {.Type = "bigint", .Comment = "time of the last retry"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// One task has many of these rows, tied to it by AgentTaskId and ordered by Index. ServerId is not
// unique here, since the same server can take part in several tasks.
DB_DESCRIPTOR(AgentTaskRecord) {
  return builder
      .DB_FIELD(ServerId,
                {.Type = "varchar(255)", .Comment = "id of the server whose agent is handled", .Validate = "required"})
      .DB_FIELD(HostName, {.Type = "text", .Comment = "host name of that server"})
      .DB_FIELD(AgentTaskId,
                {.Type = "varchar(255)", .Comment = "id of the agent task (agent_tasks) the record belongs to"})
      .DB_FIELD(Index, {.Type = "bigint", .Comment = "position of the server in the task's order"})
      .DB_FIELD(DeployStatus,
                {.Type = "varchar(32)", .Comment = "state of the operation on this server", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .Embed<ModelBase>()
      .Build();
}

// ServerId is unique, so a server has at most one row and a second insert for it fails; a changed
// agent has to update the existing row.
DB_DESCRIPTOR(AgentServer) {
  // The password column is wider than the clear value's varchar(64): it
  // holds the encrypted form (secret.h).
  return builder
      .DB_FIELD(ServerId,
                {.Type = "varchar(255)", .Unique = true, .Comment = "id of the server", .Validate = "required"})
      .DB_FIELD(AgentStatus, {.Type = "varchar(16)", .Comment = "state of the node agent", .Validate = "required"})
      .DB_FIELD(AgentVersion,
                {.Type = "varchar(256)", .Comment = "version the node agent runs", .Validate = "required"})
      .DB_FIELD(ActivateTime, {.Type = "bigint", .Comment = "time the node agent started", .Validate = "required"})
      .DB_FIELD(Port, {.Type = "bigint", .Comment = "port the node agent serves on", .Validate = "required"})
      .DB_FIELD(HostName, {.Type = "varchar(256)", .Comment = "host name of the server"})
      .DB_FIELD(SshIp, {.Type = "varchar(64)", .Comment = "address for SSH access to the server"})
      .DB_FIELD(SshPort, {.Type = "bigint", .Comment = "SSH port"})
      .DB_FIELD(User, {.Type = "varchar(64)", .Comment = "SSH account"})
      .DB_FIELD(Password, {.Type = "varchar(512)", .Comment = "password of the SSH account, encrypted"})
      .Embed<ModelBase>()
      .Build();
}

// The count and the alarm flag are separate columns, so code that resets the count has to consider
// IsAlarm as well.
DB_DESCRIPTOR(AgentHbTimeout) {
  return builder.DB_FIELD(ServerId, {.Type = "varchar(255)", .Comment = "id of the server", .Validate = "required"})
      .DB_FIELD(TimeoutHbCount, {.Type = "bigint", .Comment = "number of missed node-agent heartbeats counted so far"})
      .DB_FIELD(IsAlarm,
                {.Type = "bool", .Comment = "whether an alert has been raised since the count reached its limit"})
      .Embed<ModelBase>()
      .Build();
}

// The empty objects only tell registryModel which types to register. A new descriptor in this unit
// has to be added to this list too.
void RegisterAgentTables() { registryModel(AgentTask{}, AgentTaskRecord{}, AgentServer{}, AgentHbTimeout{}); }

}  // namespace tunvex::model
