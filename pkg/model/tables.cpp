#include "pkg/model/tables.h"

#include "pkg/model/alert.h"
#include "pkg/model/cdp.h"
#include "pkg/model/deploy.h"
#include "pkg/model/fs.h"
#include "pkg/model/gateway.h"
#include "pkg/model/log_tail.h"
#include "pkg/model/nvmf.h"
#include "pkg/model/server.h"
#include "pkg/model/sys.h"
#include "pkg/model/volume.h"

namespace tunvex::model {

void RegisterTables() {
  RegisterAlertTables();
  RegisterAuditLogTables();
  RegisterBlockQosTables();
  RegisterBlockVolumeTables();
  RegisterCdpTables();
  RegisterConsistentTables();
  RegisterDeployTaskTables();
  RegisterFsDirTables();
  RegisterFsMdsTables();
  RegisterFsgwTables();
  RegisterInstanceTables();
  RegisterIscsiTables();
  RegisterJfsTables();
  RegisterLabelsTables();
  RegisterAgreementTables();
  RegisterLockerTables();
  RegisterLogTailTables();
  RegisterLogtailResultTables();
  RegisterNvmfTables();
  RegisterResourcesSyncTables();
  RegisterServerTables();
  RegisterServerResourceManageTables();
  RegisterSysBackupTables();
  RegisterSysConfigTables();
  RegisterSystemSpecsTables();
  RegisterSystemSpecsRangeTables();
  RegisterTimeStrategyTables();
  RegisterUrlDescTables();
  RegisterUssTables();
  RegisterVhostTables();
  RegisterQfsUserGroupTables();
}

}  // namespace tunvex::model
