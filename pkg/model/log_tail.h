// Log-monitoring tables: keyword monitors on the log files of a cluster's
// instances, and the log lines that matched them.
//
//   model::LogMonitor m;
//   m.ClusterID = clusterId;
//   m.Module = ::agent::USS;
//   m.AlertName = "disk errors";
//   m.Keyword = "I/O error";
//   Error err = db::DB.DB.Insert(m);
//
// A match names its monitor by LogTailId (the monitor's id), not by a
// foreign key.
#pragma once

#include <string>

#include "agent.pb.h"
#include "pkg/db/table.h"
#include "pkg/model/base.h"

namespace tunvex::model {

// One keyword monitor on a log file of the instances of a cluster (table
// "log_monitors"). Its base record comes last.
struct LogMonitor : ModelBaseRegion {
  std::string ClusterID;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string Filename;
  std::string AlertName;
  std::string Keyword;
  bool Regex = false;  // whether Keyword is a regular expression
  std::string Status;  // state of pushing the rule to the node agents
  std::string Msg;
  std::string LastOp;

  static const db::Table<LogMonitor>& Descriptor();
};

// One log line that matched a keyword monitor (table "log_tail_results").
struct LogTailResult : ModelBaseRegion {
  std::string ClusterId;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string InstanceId;
  std::string LogTailId;
  std::string Filename;
  std::string Keyword;
  std::string Line;

  static const db::Table<LogTailResult>& Descriptor();
};

// Start-up registration of the units "log_tail" (LogMonitor) and
// "logtail_result" (LogTailResult); see tables.h for the order.
void RegisterLogTailTables();
void RegisterLogtailResultTables();

}  // namespace tunvex::model
