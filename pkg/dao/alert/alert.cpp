/*
 * Runs the alerting queries, each a single Find on the shared handle into a local vector. When
 * Find fails, the database's own error goes to the log and the caller gets the fixed coded error
 * instead, so the cause can be read only there.
 */
#include "pkg/dao/alert/alert.h"

#include "pkg/common/err_code/err_code.h"
#include "pkg/db/db.h"
#include "pkg/logging/logging.h"

namespace tunvex::dao::alert {

Result<std::vector<model::AlertRule>> GetActiveRulesByRegionAz(const std::string& region, const std::string& az) {
  std::vector<model::AlertRule> rules;
  if (Error err = db::DB.DB.Where("region = ? and az = ? and active = true", region, az).Find(rules)) {
    logging::Errorf("get active alert rules by region [%s] az [%s] failed: %v", region, az, err);
    return err_code::QueryDataFailed();
  }
  return rules;
}

Result<std::vector<model::AlertScrapeTargets>> GetScrapeTargets() {
  std::vector<model::AlertScrapeTargets> targets;
  if (Error err = db::DB.DB.Find(targets)) {
    logging::Errorf("get alert scrape targets failed: %v", err);
    return err_code::QueryDataFailed();
  }
  return targets;
}

Result<std::vector<model::AlertScrapeGroupManager>> GetScrapeGroupManagersByInstanceIds(
    const std::vector<std::string>& instanceIds) {
  std::vector<model::AlertScrapeGroupManager> members;
  // The whole list is bound to one placeholder as an array, so an id with a comma or a quote in it
  // remains one element.
  if (Error err = db::DB.DB.Where("instance_id = ANY(?)", instanceIds).Find(members)) {
    logging::Errorf("get alert scrape group managers by instanceIds %v failed: %v", instanceIds, err);
    return err_code::QueryDataFailed();
  }
  return members;
}

}  // namespace tunvex::dao::alert
