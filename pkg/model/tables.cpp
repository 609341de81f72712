#include "pkg/model/tables.h"

#include "pkg/model/agent.h"
#include "pkg/model/cluster.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gateway.h"
#include "pkg/model/nvmf.h"
#include "pkg/model/osd.h"
#include "pkg/model/sys.h"
#include "pkg/model/volume.h"

namespace tunvex::model {

void RegisterTables() {
  RegisterAgentTables();
  RegisterAuditLogTables();
  RegisterBlockQosTables();
  RegisterBlockVolumeTables();
  RegisterClusterTables();
  RegisterConfigCenterTemplateTables();
  RegisterConsistentTables();
  RegisterDeployTaskTables();
  RegisterEcIndexTables();
  RegisterImagesTables();
  RegisterInstanceTables();
  RegisterIscsiTables();
  RegisterAgreementTables();
  RegisterLockerTables();
  RegisterNvmfTables();
  RegisterOsdTables();
  RegisterResourcesSyncTables();
  RegisterSysBackupTables();
  RegisterSysConfigTables();
  RegisterSystemSpecsTables();
  RegisterSystemSpecsRangeTables();
  RegisterTaskV1Tables();
  RegisterUrlDescTables();
  RegisterUssTables();
  RegisterVhostTables();
  RegisterQdsTables();
  RegisterQmonitorTables();
}

}  // namespace tunvex::model
