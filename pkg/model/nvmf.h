// NVMe-oF gateway tables: subsystems with the USS instances that serve them
// and the addresses they listen on, host groups with their hosts, and the
// bindings of subsystems to host groups and of volumes to those bindings.
// They mirror the iSCSI tables (gateway.h): subsystem for target, host
// group for initiator group, host for initiator.
//
//   model::NvmfAddress addr;
//   addr.InstanceId = uss.InstanceId;
//   Error err = tx.Insert(addr);                   // CreateBy "" becomes "kzm"
//
// The CHAP secret of a subsystem is a model::Secret column (secret.h).
// Relations are held by id columns, not by foreign keys. Every record
// embeds ModelBase and runs its hooks.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/enums.h"
#include "pkg/model/secret.h"

namespace tunvex::model {

// One NVMe-oF subsystem of a distributed storage cluster (table
// "nvmf_subsystems").
struct NvmfSubsystem : ModelBase {
  std::string ShowSubsystemName;
  std::string QClusterId;
  enums::ProtocolType ProtocolType;
  std::string Nqn;
  bool IsChap = false;
  uint32_t ChapGroupId = 0;
  std::string ChapUsername;
  Secret ChapPassword;  // protected: stored encrypted, masked in the JSON form
  enums::CreateBy CreateBy;
  std::string Description;
  enums::Status Status;
  std::string Msg;
  std::string TransportType;
  std::string Sn;
  std::string Vendor;

  static const db::Table<NvmfSubsystem>& Descriptor();
};

// One USS instance serving a subsystem on one protocol address (table
// "nvmf_subsystem_uss"), once per address (unique index
// "subId_ussInstanceId_key").
struct NvmfSubsystemUss : ModelBase {
  std::string SubsystemId;
  std::string SubsystemNqn;
  std::string UssInstanceId;
  uint32_t UssKrdId = 0;
  std::string GatewayIpPort;
  std::string ProtocolIpPort;
  std::string TrType;
  enums::BindStatus BindStatus;
  std::string Msg;
  std::string AddressId;

  static const db::Table<NvmfSubsystemUss>& Descriptor();
};

// A group of client hosts (table "nvmf_host_groups").
struct NvmfHostGroup : ModelBase {
  std::string ShowHostGroupName;
  uint32_t HostGroupKrdId = 0;
  std::string QClusterId;
  enums::ProtocolType ProtocolType;
  enums::NodeType NodeType;
  enums::CreateBy CreateBy;
  std::string Description;
  enums::Status Status;
  std::string Msg;

  static const db::Table<NvmfHostGroup>& Descriptor();
};

// One client host in a group (table "nvmf_hosts"), once per group (unique
// index "hgId_nodename_key").
struct NvmfHost : ModelBase {
  std::string HostGroupId;
  std::string NodeName;
  std::string LoginStatus;
  enums::CreateBy CreateBy;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<NvmfHost>& Descriptor();
};

// The binding of a subsystem to a host group (table
// "nvmf_subsystem_host_groups").
struct NvmfSubsystemHostGroup : ModelBase {
  std::string SubsystemId;
  std::string SubsystemNqn;
  std::string HostGroupId;
  uint32_t HostGroupKrdId = 0;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<NvmfSubsystemHostGroup>& Descriptor();
};

// A volume exported through a subsystem-to-host-group binding (table
// "nvmf_subsystem_host_group_volumes").
struct NvmfSubsystemHostGroupVolume : ModelBase {
  std::string SubsystemHostGroupId;
  std::string SubsystemId;
  std::string VolumeId;
  bool IsSnap = false;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<NvmfSubsystemHostGroupVolume>& Descriptor();
};

// One NVMe-oF listening address of a USS instance (table "nvmf_addresses").
// An insert with an empty CreateBy stores (and sets) "kzm".
struct NvmfAddress : ModelBase {
  std::string State;
  uint32_t UssId = 0;
  std::string InstanceId;
  std::string QClusterId;
  std::string CreateBy;
  std::string GatewayIpPort;
  std::string ProtocolIpPort;
  enums::ProtocolType Protocol;
  enums::TransportType TransportType;
  enums::NetworkType Network;

  static const db::Table<NvmfAddress>& Descriptor();
};

// Start-up registration of the unit of these tables; see tables.h for the
// order.
void RegisterNvmfTables();  // NvmfSubsystem, NvmfSubsystemUss, NvmfHostGroup, NvmfHost,
                            // NvmfSubsystemHostGroup, NvmfSubsystemHostGroupVolume, NvmfAddress

}  // namespace tunvex::model
