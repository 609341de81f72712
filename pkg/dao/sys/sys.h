// Reads of the system settings.
//
//   Result<std::vector<model::SysConfig>> rows = dao::sys::QuerySysConfigByType("ntp_server");
//   if (rows.err) ...            // the engine's error, unchanged; rows.value holds what was read
//
// The query runs on the process-wide handle db::DB outside any
// transaction and logs nothing of its own.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/model/sys.h"

namespace tunvex::dao::sys {

// Every setting of the group (config_type); none is an empty list. The
// result carries the rows read together with the engine's error, if any.
Result<std::vector<model::SysConfig>> QuerySysConfigByType(const std::string& configType);

}  // namespace tunvex::dao::sys
