// Where connections to data-service nodes find their CA, answered from the
// manager's database; installed once at start-up:
//
//   grpc_util::SetKrdCertSource(dao::cluster::KrdCertSourceFromDB());
#pragma once

#include "pkg/utils/grpc_util/route.h"

namespace tunvex::dao::cluster {

// AddrCertConfId: the address certificate's InstanceConfId
// (GetAddrCertByAddr); InstanceConfContent: the Content of that
// configuration row (GetInstanceConfId); KrdDockerConfs: the Conf list of the
// first container record, in id order, of a KRD, USS or OSD instance, with
// the ORM's error unchanged ("record not found" included).
grpc_util::KrdCertSource KrdCertSourceFromDB();

}  // namespace tunvex::dao::cluster
