/*
 * Calls the registration routine of each unit in turn on the calling thread, with no state of its
 * own and no result to check. Each routine adds its unit's records to the registry, so the
 * sequence of calls is all there is to maintain here. One call can stand for several tables: the
 * routine for system backups, for example, registers five.
 */
#include "pkg/model/tables.h"

#include "pkg/model/agent.h"
#include "pkg/model/alert.h"
#include "pkg/model/cdp.h"
#include "pkg/model/cluster.h"
#include "pkg/model/deploy.h"
#include "pkg/model/fs.h"
#include "pkg/model/gateway.h"
#include "pkg/model/log_tail.h"
#include "pkg/model/nvmf.h"
#include "pkg/model/osd.h"
#include "pkg/model/server.h"
#include "pkg/model/sys.h"
#include "pkg/model/volume.h"

namespace tunvex::model {

void RegisterTables() {
  RegisterAgentTables();
  RegisterAlertTables();
  RegisterAuditLogTables();
  RegisterBlockQosTables();
  RegisterBlockVolumeTables();
  RegisterCdpTables();
  RegisterClusterTables();
  RegisterConfigCenterTemplateTables();
  RegisterConsistentTables();
  RegisterDeployTaskTables();
  RegisterEcIndexTables();
  RegisterFsDirTables();
  RegisterFsMdsTables();
  RegisterFsgwTables();
  RegisterImagesTables();
  RegisterInstanceTables();
  RegisterIscsiTables();
  RegisterJfsTables();
  RegisterLabelsTables();
  // Covers SyncCfg as well as Agreement. Its place after the labels follows the registry, not the
  // alphabet.
  RegisterAgreementTables();
  RegisterLockerTables();
  RegisterLogTailTables();
  RegisterLogtailResultTables();
  RegisterNvmfTables();
  RegisterOsdTables();
  RegisterResourcesSyncTables();
  RegisterServerTables();
  RegisterServerResourceManageTables();
  RegisterSysBackupTables();
  RegisterSysConfigTables();
  RegisterSystemSpecsTables();
  RegisterSystemSpecsRangeTables();
  RegisterTaskV1Tables();
  RegisterTimeStrategyTables();
  RegisterUrlDescTables();
  RegisterUssTables();
  RegisterVhostTables();
  RegisterQdsTables();
  RegisterQfsUserGroupTables();
  RegisterQmonitorTables();
}

}  // namespace tunvex::model
