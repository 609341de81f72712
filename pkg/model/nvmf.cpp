/*
 * Maps the seven NVMe-oF record structs of nvmf.h to table columns and hands them to the model
 * registry. Each descriptor is one builder chain that ties a struct field to a column type, its
 * uniqueness and its validation rule, then embeds ModelBase and builds the table. Columns that
 * give the same UniqueIndexName form one combined key, while Unique on a column stands alone. Rows
 * refer to each other by id columns and some repeat values of the row they point to, so a writer
 * has to keep those copies in step. RegisterNvmfTables ties the descriptors to start-up.
 */
#include "pkg/model/nvmf.h"

namespace tunvex::model {

// ShowSubsystemName and Nqn are unique each on its own, and QClusterId is part of neither key. A
// row ("b", "n1") is therefore refused when ("a", "n1") exists, even if the two belong to
// different clusters. Nothing here links IsChap to the three Chap columns, so code that changes
// the switch has to set the group, user name and secret along with it. Msg, TransportType, Sn and
// Vendor carry no required rule and may stay empty.
DB_DESCRIPTOR(NvmfSubsystem) {
  // chap_password is wider than the clear value's varchar(64): it holds the
  // encrypted form (secret.h).
  return builder
      .DB_FIELD(
          ShowSubsystemName,
          {.Type = "varchar(255)", .Unique = true, .Comment = "subsystem name shown to users", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(ProtocolType, {.Type = "varchar(255)", .Comment = "protocol of the subsystem", .Validate = "required"})
      .DB_FIELD(
          Nqn,
          {.Type = "varchar(255)", .Unique = true, .Comment = "NQN of the gateway subsystem", .Validate = "required"})
      .DB_FIELD(
          IsChap,
          {.Type = "boolean", .Comment = "whether CHAP authentication is on for the subsystem", .Validate = "required"})
      .DB_FIELD(ChapGroupId, {.Type = "bigint",
                              .Comment = "tag id of the authentication group in the storage core",
                              .Validate = "required"})
      .DB_FIELD(ChapUsername,
                {.Type = "varchar(64)", .Comment = "CHAP user name of the subsystem", .Validate = "required"})
      .DB_FIELD(ChapPassword, {.Type = "varchar(512)", .Comment = "CHAP secret, encrypted", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(255)", .Comment = "how the subsystem was created", .Validate = "required"})
      .DB_FIELD(Description, {.Type = "varchar(255)", .Comment = "description", .Validate = "required"})
      .DB_FIELD(Status, {.Type = "varchar(255)", .Comment = "state of the subsystem", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .DB_FIELD(TransportType, {.Type = "varchar(32)", .Comment = "network transport of the block gateway"})
      .DB_FIELD(Sn, {.Type = "varchar(255)", .Comment = "serial number"})
      .DB_FIELD(Vendor, {.Type = "varchar(255)", .Comment = "vendor string the block gateway reports"})
      .Embed<ModelBase>()
      .Build();
}

// The index name mentions two columns but three share it: SubsystemId, UssInstanceId and
// ProtocolIpPort. Subsystem s1 on instance u1 may thus have one row for address A and another for
// address B, while a second (s1, u1, A) is refused even with a different GatewayIpPort. Dropping
// the name from one column would narrow the key and reject rows that are valid now. The table name
// is set explicitly because it has no plural ending, unlike names such as "nvmf_hosts".
DB_DESCRIPTOR(NvmfSubsystemUss) {
  return builder
      .DB_FIELD(SubsystemId, {.Type = "varchar(255)",
                              .UniqueIndexName = "subId_ussInstanceId_key",
                              .Comment = "id of the subsystem",
                              .Validate = "required"})
      .DB_FIELD(SubsystemNqn, {.Type = "varchar(255)", .Comment = "NQN of the subsystem", .Validate = "required"})
      .DB_FIELD(UssInstanceId, {.Type = "varchar(255)",
                                .UniqueIndexName = "subId_ussInstanceId_key",
                                .Comment = "instance id of the USS",
                                .Validate = "required"})
      .DB_FIELD(UssKrdId, {.Type = "bigint", .Comment = "USS id in the storage core", .Validate = "required"})
      .DB_FIELD(GatewayIpPort, {.Type = "varchar(255)", .Comment = "gateway address and port", .Validate = "required"})
      .DB_FIELD(ProtocolIpPort, {.Type = "varchar(255)",
                                 .UniqueIndexName = "subId_ussInstanceId_key",
                                 .Comment = "protocol address and port",
                                 .Validate = "required"})
      .DB_FIELD(TrType, {.Type = "varchar(32)", .Comment = "network transport kind", .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .DB_FIELD(AddressId, {.Type = "varchar(255)", .Comment = "id of the nvmf_addresses row used"})
      .Embed<ModelBase>()
      .TableName("nvmf_subsystem_uss")
      .Build();
}

// The shown name is unique over the whole table, not per cluster, so a group "web" in one cluster
// blocks "web" in another. HostGroupKrdId is the storage core's number and has no unique marker.
// NvmfSubsystemHostGroup keeps a copy of it, which must follow if the number here ever changes.
DB_DESCRIPTOR(NvmfHostGroup) {
  return builder
      .DB_FIELD(
          ShowHostGroupName,
          {.Type = "varchar(255)", .Unique = true, .Comment = "host group name shown to users", .Validate = "required"})
      .DB_FIELD(
          HostGroupKrdId,
          {.Type = "bigint", .Comment = "id of the host group assigned by the storage core", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(ProtocolType, {.Type = "varchar(255)", .Comment = "protocol", .Validate = "required"})
      .DB_FIELD(NodeType,
                {.Type = "varchar(32)", .Comment = "how hosts are identified (by NQN)", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(255)", .Comment = "how the group was created", .Validate = "required"})
      .DB_FIELD(Description, {.Type = "varchar(255)", .Comment = "description", .Validate = "required"})
      .DB_FIELD(Status, {.Type = "varchar(255)", .Comment = "state of the group", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .Embed<ModelBase>()
      .Build();
}

// The key is the pair of group and node name, so node n1 may stand in groups g1 and g2 as two
// rows, but not twice in g1. LoginStatus and BindStatus are separate states: one tells whether the
// host is connected, the other how far its binding got, and neither can be derived from the other
// here.
DB_DESCRIPTOR(NvmfHost) {
  return builder
      .DB_FIELD(HostGroupId, {.Type = "varchar(255)",
                              .UniqueIndexName = "hgId_nodename_key",
                              .Comment = "id of the host group",
                              .Validate = "required"})
      .DB_FIELD(NodeName, {.Type = "varchar(255)",
                           .UniqueIndexName = "hgId_nodename_key",
                           .Comment = "host node name",
                           .Validate = "required"})
      .DB_FIELD(LoginStatus,
                {.Type = "varchar(255)", .Comment = "whether the host is connected", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(255)", .Comment = "how the host was created", .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// One row per pair of subsystem and host group. SubsystemNqn and HostGroupKrdId lie outside the
// key, so a second row for the same pair is refused even when these copies differ. To change them,
// update the existing row.
DB_DESCRIPTOR(NvmfSubsystemHostGroup) {
  return builder
      .DB_FIELD(SubsystemId, {.Type = "varchar(255)",
                              .UniqueIndexName = "hgId_subId_key",
                              .Comment = "id of the subsystem",
                              .Validate = "required"})
      .DB_FIELD(SubsystemNqn, {.Type = "varchar(255)", .Comment = "NQN of the subsystem", .Validate = "required"})
      .DB_FIELD(HostGroupId, {.Type = "varchar(255)",
                              .UniqueIndexName = "hgId_subId_key",
                              .Comment = "id of the host group",
                              .Validate = "required"})
      .DB_FIELD(HostGroupKrdId,
                {.Type = "bigint", .Comment = "id of the host group in the storage core", .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// The key joins binding, subsystem and volume, so volume v1 can be exported through bindings b1
// and b2 of the same subsystem as two rows. SubsystemId repeats what the binding row already says
// and must be taken from it, because the index compares the three values only as given. IsSnap is
// outside the key: a volume and a snapshot with equal ids would clash within one binding.
DB_DESCRIPTOR(NvmfSubsystemHostGroupVolume) {
  return builder
      .DB_FIELD(SubsystemHostGroupId, {.Type = "varchar(255)",
                                       .UniqueIndexName = "sub_hgId_volumeId_key",
                                       .Comment = "id of the subsystem-to-host-group binding",
                                       .Validate = "required"})
      .DB_FIELD(SubsystemId, {.Type = "varchar(255)",
                              .UniqueIndexName = "sub_hgId_volumeId_key",
                              .Comment = "id of the subsystem",
                              .Validate = "required"})
      .DB_FIELD(VolumeId, {.Type = "varchar(255)",
                           .UniqueIndexName = "sub_hgId_volumeId_key",
                           .Comment = "id of the volume",
                           .Validate = "required"})
      .DB_FIELD(IsSnap, {.Type = "boolean", .Comment = "whether the volume is a snapshot", .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// NvmfSubsystemUss refers to these rows through AddressId and has address columns of its own, 255
// wide against 64 here, so a value copied from this table fits there but not always the other way
// round. CreateBy is a plain string with a default instead of a required rule, since an empty
// value is filled in on insert. No column declared here is unique, so a caller that wants one row
// per address has to look for an existing one first.
DB_DESCRIPTOR(NvmfAddress) {
  return builder.DB_FIELD(State, {.Type = "varchar(255)", .Comment = "state of the address", .Validate = "required"})
      .DB_FIELD(UssId, {.Type = "bigint", .Comment = "USS id assigned by the storage core", .Validate = "required"})
      .DB_FIELD(
          InstanceId,
          {.Type = "varchar(255)", .Comment = "id of the USS instance the address belongs to", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(32)", .Default = "kzm", .Comment = "who created the address"})
      .DB_FIELD(GatewayIpPort, {.Type = "varchar(64)", .Comment = "gateway address and port", .Validate = "required"})
      .DB_FIELD(ProtocolIpPort, {.Type = "varchar(64)", .Comment = "protocol address and port", .Validate = "required"})
      .DB_FIELD(Protocol, {.Type = "varchar(32)", .Comment = "protocol", .Validate = "required"})
      .DB_FIELD(TransportType,
                {.Type = "varchar(32)", .Comment = "network transport of the protocol", .Validate = "required"})
      .DB_FIELD(Network, {.Type = "varchar(32)", .Comment = "storage network", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The empty records stand for their types and carry no row data. A table added above has to be
// listed here too, or this call will not register it.
void RegisterNvmfTables() {
  registryModel(NvmfSubsystem{}, NvmfSubsystemUss{}, NvmfHostGroup{}, NvmfHost{}, NvmfSubsystemHostGroup{},
                NvmfSubsystemHostGroupVolume{}, NvmfAddress{});
}

}  // namespace tunvex::model
