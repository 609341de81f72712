// Block access gateway tables: iSCSI targets with their portal groups,
// initiator groups and initiators and the bindings between them and to
// volumes; the USS gateway clusters and instances that serve the block
// protocols and the MUSS clusters and instances beside them; vhost block
// controllers with their bindings of USS instances and volumes.
//
//   model::IscsiTarget target;
//   target.ShowTargetName = "t1";
//   if (Error err = target.ChapPassword.Set(secret)) return err;   // encrypted at once
//   err = tx.Insert(target);                       // TransportType "" becomes "tcp"
//
// CHAP secrets are model::Secret columns (secret.h): stored encrypted,
// masked in the JSON form. Relations are held by id columns, not by foreign
// keys. Every record embeds ModelBase and runs its hooks.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/enums.h"
#include "pkg/model/secret.h"

namespace tunvex::model {

// One iSCSI target of a distributed storage cluster (table
// "iscsi_targets"). An insert with an empty TransportType stores (and sets)
// "tcp".
struct IscsiTarget : ModelBase {
  std::string ShowTargetName;
  std::string TargetName;
  std::string QClusterId;
  enums::ProtocolType ProtocolType;
  std::string Iqn;
  bool IsChap = false;
  uint32_t ChapGroupId = 0;
  std::string ChapUsername;
  Secret ChapPassword;  // protected: stored encrypted, masked in the JSON form
  enums::CreateBy CreateBy;
  std::string Description;
  enums::Status Status;
  std::string Msg;
  std::string TransportType;
  uint32_t QueueDepth = 0;
  std::string Vendor;

  static const db::Table<IscsiTarget>& Descriptor();
};

// The portal group that one USS instance offers (table
// "iscsi_portal_groups"). CreateBy is a plain text: an insert with an empty
// one stores (and sets) "kzm".
struct IscsiPortalGroup : ModelBase {
  uint32_t UssId = 0;
  uint32_t PgKrdId = 0;
  std::string InstanceId;
  std::string QClusterId;
  std::string CreateBy;
  std::string GatewayIpPort;
  std::string ProtocolIpPort;
  enums::ProtocolType Protocol;
  enums::TransportType TransportType;
  enums::NetworkType Network;

  static const db::Table<IscsiPortalGroup>& Descriptor();
};

// A group of client initiators (table "iscsi_initiator_groups").
struct IscsiInitiatorGroup : ModelBase {
  std::string InitiatorGroupShowName;
  std::string InitiatorGroupName;
  uint32_t InitiatorGroupKrdId = 0;
  std::string QClusterId;
  enums::ProtocolType ProtocolType;
  enums::NodeType NodeType;
  bool IsChap = false;
  std::string ChapUsername;
  Secret ChapPassword;  // protected: stored encrypted, masked in the JSON form
  enums::CreateBy CreateBy;
  std::string Description;
  enums::Status Status;
  std::string Msg;

  static const db::Table<IscsiInitiatorGroup>& Descriptor();
};

// One client initiator in a group (table "iscsi_initiators"), once per
// group (unique index "igId_nodename_key").
struct IscsiInitiator : ModelBase {
  std::string InitiatorGroupId;
  std::string NodeName;
  std::string LoginStatus;
  enums::CreateBy CreateBy;
  enums::BindStatus BindStatus;
  std::string Msg;
  std::string QN;
  std::string IP;

  static const db::Table<IscsiInitiator>& Descriptor();
};

// The binding of a target to a portal group (table "iscsi_target_pgs").
struct IscsiTargetPg : ModelBase {
  std::string TargetId;
  std::string TargetIqn;
  std::string PgId;
  uint32_t PgKrdId = 0;
  uint32_t PgUssId = 0;
  std::string UssInstanceId;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<IscsiTargetPg>& Descriptor();
};

// The binding of a target to an initiator group (table "iscsi_target_igs").
struct IscsiTargetIg : ModelBase {
  std::string TargetId;
  std::string TargetIqn;
  std::string IgId;
  uint32_t IgKrdId = 0;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<IscsiTargetIg>& Descriptor();
};

// A volume exported through a target to an initiator group (table
// "iscsi_target_ig_volumes").
struct IscsiTargetIgVolume : ModelBase {
  std::string TargetIgId;
  std::string TargetId;
  std::string VolumeId;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<IscsiTargetIgVolume>& Descriptor();
};

// One USS gateway cluster (table "uss_clusters").
struct UssCluster : ModelBase {
  std::string ClusterId;
  std::string QClusterId;
  enums::TransportType TransportType;
  enums::ProtocolType Protocol;
  enums::NetworkType Network;
  std::string ConfigGroup;
  std::string ConfigVersion;

  static const db::Table<UssCluster>& Descriptor();
};

// One USS gateway instance (table "uss_instances").
struct UssInstance : ModelBase {
  std::string InstanceId;
  std::string QClusterId;
  int64_t Nid = 0;
  enums::TransportType TransportType;
  enums::ProtocolType Protocol;
  enums::NetworkType Network;
  std::string ConfigGroup;
  std::string ConfigVersion;

  static const db::Table<UssInstance>& Descriptor();
};

// One MUSS cluster (table "muss_clusters").
struct MussCluster : ModelBase {
  std::string ClusterId;
  std::string QClusterId;
  enums::NetworkType Network;
  std::string ConfigGroup;
  std::string ConfigVersion;

  static const db::Table<MussCluster>& Descriptor();
};

// One MUSS instance (table "muss_instances").
struct MussInstance : ModelBase {
  std::string InstanceId;
  std::string QClusterId;
  int64_t Nid = 0;
  enums::NetworkType Network;
  std::string ConfigGroup;
  std::string ConfigVersion;

  static const db::Table<MussInstance>& Descriptor();
};

// One vhost block controller (table "vhost_controllers").
struct VhostController : ModelBase {
  std::string ShowControllerName;
  std::string ControllerName;
  std::string QClusterId;
  enums::ProtocolType ProtocolType;
  enums::VhostType VhostType;
  bool Readonly = false;
  bool PackedRing = false;
  bool PackedRingRecovery = false;
  enums::CreateBy CreateBy;
  std::string Description;
  enums::Status Status;
  std::string Msg;

  static const db::Table<VhostController>& Descriptor();
};

// A volume served through a vhost controller by one USS instance (table
// "vhost_blk_controller_uss_volumes").
struct VhostBlkControllerUssVolume : ModelBase {
  std::string ControllerId;
  std::string ControllerName;
  std::string UssInstanceId;
  int64_t UssKrdId = 0;
  std::string UssUseCore;
  std::string VolumeId;
  enums::BindStatus BindStatus;
  std::string Msg;

  static const db::Table<VhostBlkControllerUssVolume>& Descriptor();
};

// Start-up registration of the units of these tables; see tables.h for the
// order.
void RegisterIscsiTables();  // IscsiTarget, IscsiPortalGroup, IscsiInitiatorGroup, IscsiInitiator,
                             // IscsiTargetPg, IscsiTargetIg, IscsiTargetIgVolume
void RegisterUssTables();    // UssCluster, UssInstance, MussCluster, MussInstance
void RegisterVhostTables();  // VhostController, VhostBlkControllerUssVolume

}  // namespace tunvex::model
