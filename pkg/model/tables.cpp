#include "pkg/model/tables.h"

#include "pkg/model/alert.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gateway.h"
#include "pkg/model/log_tail.h"
#include "pkg/model/nvmf.h"
#include "pkg/model/sys.h"
#include "pkg/model/volume.h"

namespace tunvex::model {

void RegisterTables() {
  RegisterAlertTables();
  RegisterAuditLogTables();
  RegisterBlockQosTables();
  RegisterBlockVolumeTables();
  RegisterConsistentTables();
  RegisterDeployTaskTables();
  RegisterInstanceTables();
  RegisterIscsiTables();
  RegisterAgreementTables();
  RegisterLockerTables();
  RegisterLogTailTables();
  RegisterLogtailResultTables();
  RegisterNvmfTables();
  RegisterResourcesSyncTables();
  RegisterSysBackupTables();
  RegisterSysConfigTables();
  RegisterSystemSpecsTables();
  RegisterSystemSpecsRangeTables();
  RegisterUrlDescTables();
  RegisterUssTables();
  RegisterVhostTables();
}

}  // namespace tunvex::model
