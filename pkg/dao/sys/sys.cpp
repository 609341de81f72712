/*
 * Reads the settings of one config_type, returning rows and error together, and leaves logging to
 * the caller.
 */
#include "pkg/dao/sys/sys.h"

#include "pkg/db/db.h"

namespace tunvex::dao::sys {

Result<std::vector<model::SysConfig>> QuerySysConfigByType(const std::string& configType) {
  std::vector<model::SysConfig> rows;
  Error err = db::DB.DB.Where("config_type = ?", configType).Find(rows);
  return Result<std::vector<model::SysConfig>>(std::move(rows), std::move(err));
}

}  // namespace tunvex::dao::sys
