#include "pkg/model/tables.h"

#include "pkg/model/deploy.h"
#include "pkg/model/sys.h"

namespace tunvex::model {

void RegisterTables() {
  RegisterAuditLogTables();
  RegisterDeployTaskTables();
  RegisterInstanceTables();
  RegisterAgreementTables();
  RegisterLockerTables();
  RegisterResourcesSyncTables();
  RegisterSysBackupTables();
  RegisterSysConfigTables();
  RegisterSystemSpecsTables();
  RegisterSystemSpecsRangeTables();
  RegisterUrlDescTables();
}

}  // namespace tunvex::model
