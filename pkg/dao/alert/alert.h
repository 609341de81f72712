// Reads of the alerting tables that the monitoring-server configuration
// needs: the active rules of a region and zone, every scrape target, and the
// monitoring-group members of given monitoring-server instances.
//
//   Result<std::vector<model::AlertRule>> rules = dao::alert::GetActiveRulesByRegionAz(region, az);
//   if (!rules.ok()) return rules.err;                 // already logged
//   std::vector<model::AlertScrapeTargets> targets = dao::alert::GetScrapeTargets().value;  // none on failure
//
// Every query runs on the process-wide handle db::DB outside any
// transaction, in no particular row order. A failure is logged at error
// level where it is detected and returned as err_code::QueryDataFailed
// (compared by identity) with an empty list; callers pass it on without
// logging it again.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/model/alert.h"

namespace tunvex::dao::alert {

// The rules of the region and availability zone that are active; none is an
// empty list.
Result<std::vector<model::AlertRule>> GetActiveRulesByRegionAz(const std::string& region, const std::string& az);

// Every scrape target.
Result<std::vector<model::AlertScrapeTargets>> GetScrapeTargets();

// The monitoring-group members whose instance id is one of instanceIds (an
// empty list matches nothing).
Result<std::vector<model::AlertScrapeGroupManager>> GetScrapeGroupManagersByInstanceIds(
    const std::vector<std::string>& instanceIds);

}  // namespace tunvex::dao::alert
