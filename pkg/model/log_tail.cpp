/*
 * Describes the tables for keyword monitors and for the log lines that matched them, and enters
 * both record types in the registry at start-up. Registration only queues a record type; its
 * descriptor is built at the first read of the registry or the first direct use of the table.
 */
#include "pkg/model/log_tail.h"

namespace tunvex::model {

// The base record is embedded last here and first in LogTailResult. The JSON form follows the
// builder's order, so moving the Embed call moves those keys.
DB_DESCRIPTOR(LogMonitor) {
  return builder
      .DB_FIELD(ClusterID, {.Type = "varchar(255)", .Comment = "id of the cluster watched", .Validate = "required"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of instance watched", .Validate = "required"})
      .DB_FIELD(Filename, {.Type = "varchar(255)", .Comment = "log file name"})
      .DB_FIELD(AlertName, {.Type = "varchar(64)", .Comment = "name of the log monitor", .Validate = "required"})
      .DB_FIELD(Keyword, {.Type = "varchar(64)", .Comment = "keyword watched for", .Validate = "required"})
      .DB_FIELD(Regex, {.Type = "boolean", .Comment = "whether the keyword is a regular expression"})
      .DB_FIELD(Status, {.Type = "varchar(32)", .Comment = "state of pushing the rule to the node agents"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed push"})
      .DB_FIELD(LastOp, {.Type = "varchar(32)", .Comment = "kind of the last operation on the rule"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// PostgreSQL refuses text longer than its varchar, so Line must fit 1024 characters before the
// insert.
DB_DESCRIPTOR(LogTailResult) {
  return builder.Embed<ModelBaseRegion>()
      .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "kind of instance"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "id of the instance whose log matched"})
      .DB_FIELD(LogTailId, {.Type = "varchar(255)", .Comment = "id of the log monitor (log_monitors) that matched"})
      .DB_FIELD(Filename, {.Type = "varchar(1024)", .Comment = "log file name"})
      .DB_FIELD(Keyword, {.Type = "varchar(256)", .Comment = "keyword matched"})
      .DB_FIELD(Line, {.Type = "varchar(1024)", .Comment = "the matching log line"})
      .Build();
}

// The zero value only conveys the record type; a repeated call adds nothing.
void RegisterLogTailTables() { registryModel(LogMonitor{}); }

void RegisterLogtailResultTables() { registryModel(LogTailResult{}); }

}  // namespace tunvex::model
