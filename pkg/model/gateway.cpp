/*
 * Describes the tables of the iSCSI, USS, MUSS and vhost records and hands the records to the
 * model registry. Each descriptor chains one DB_FIELD per column, adds the shared ModelBase
 * columns with Embed and ends with Build. A column marked Unique is a key by itself, while columns
 * that carry the same UniqueIndexName form one key together. Tables refer to each other by plain
 * id columns: no descriptor declares a foreign key, so code that writes or deletes rows must keep
 * the references right.
 */
#include "pkg/model/gateway.h"

namespace tunvex::model {

// The shown name, the internal name and the IQN are three separate keys, so a new target is
// refused if it repeats any one of them, even when the other two are new. ChapGroupId is a number
// of the storage core and not the id of a row described here. The message, transport, queue depth
// and vendor may be left out, and the transport then defaults to tcp.
DB_DESCRIPTOR(IscsiTarget) {
  // chap_password is wider than the clear value's varchar(64): it holds the
  // encrypted form (secret.h).
  return builder
      .DB_FIELD(
          ShowTargetName,
          {.Type = "varchar(255)", .Unique = true, .Comment = "target name shown to users", .Validate = "required"})
      .DB_FIELD(TargetName, {.Type = "varchar(255)", .Unique = true, .Comment = "target name", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(ProtocolType, {.Type = "varchar(255)", .Comment = "protocol of the target", .Validate = "required"})
      .DB_FIELD(
          Iqn, {.Type = "varchar(255)", .Unique = true, .Comment = "IQN of the gateway target", .Validate = "required"})
      .DB_FIELD(
          IsChap,
          {.Type = "boolean", .Comment = "whether CHAP authentication is on for the target", .Validate = "required"})
      .DB_FIELD(ChapGroupId, {.Type = "bigint",
                              .Comment = "tag id of the authentication group in the storage core",
                              .Validate = "required"})
      .DB_FIELD(ChapUsername,
                {.Type = "varchar(64)", .Comment = "CHAP user name of the target", .Validate = "required"})
      .DB_FIELD(ChapPassword, {.Type = "varchar(512)", .Comment = "CHAP secret, encrypted", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(255)", .Comment = "how the target was created", .Validate = "required"})
      .DB_FIELD(Description, {.Type = "varchar(255)", .Comment = "description", .Validate = "required"})
      .DB_FIELD(Status, {.Type = "varchar(32)", .Comment = "state of the target", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .DB_FIELD(TransportType,
                {.Type = "varchar(32)", .Default = "tcp", .Comment = "network transport of the block gateway"})
      .DB_FIELD(QueueDepth, {.Type = "bigint", .Comment = "queue depth"})
      .DB_FIELD(Vendor, {.Type = "varchar(255)", .Comment = "vendor string the block gateway reports"})
      .Embed<ModelBase>()
      .Build();
}

// No column is declared unique, so these declarations accept two rows with the same address and
// port; a writer that needs one row per address must check first. An IPv6 address takes up to 39
// characters in its full form; two brackets, a colon and a five-digit port bring it to 47, which
// fits in 64. The USS appears twice, as a number in UssId and as a text id in InstanceId.
DB_DESCRIPTOR(IscsiPortalGroup) {
  // The two address columns are as wide as those of nvmf_addresses: an IPv6
  // address with its port does not fit in 32 characters.
  return builder
      .DB_FIELD(UssId, {.Type = "bigint", .Comment = "USS id assigned by the storage core", .Validate = "required"})
      .DB_FIELD(PgKrdId,
                {.Type = "bigint", .Comment = "portal group id assigned by the storage core", .Validate = "required"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)",
                             .Comment = "id of the USS instance the portal group belongs to",
                             .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(32)", .Default = "kzm", .Comment = "who created the portal group"})
      .DB_FIELD(GatewayIpPort, {.Type = "varchar(64)", .Comment = "gateway address and port", .Validate = "required"})
      .DB_FIELD(ProtocolIpPort, {.Type = "varchar(64)", .Comment = "protocol address and port", .Validate = "required"})
      .DB_FIELD(Protocol, {.Type = "varchar(32)", .Comment = "protocol", .Validate = "required"})
      .DB_FIELD(TransportType,
                {.Type = "varchar(32)", .Comment = "network transport of the protocol", .Validate = "required"})
      .DB_FIELD(Network, {.Type = "varchar(32)", .Comment = "storage network", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// The CHAP columns here belong to the clients and are separate from those of IscsiTarget, so
// either side can have authentication on without the other. NodeType is set once for the group,
// hence all its initiators are identified in the same way. Both names are unique, each by itself,
// but the storage core's number is not.
DB_DESCRIPTOR(IscsiInitiatorGroup) {
  // chap_password is widened as in IscsiTarget.
  return builder
      .DB_FIELD(InitiatorGroupShowName, {.Type = "varchar(255)",
                                         .Unique = true,
                                         .Comment = "initiator group name shown to users",
                                         .Validate = "required"})
      .DB_FIELD(InitiatorGroupName,
                {.Type = "varchar(255)", .Unique = true, .Comment = "initiator group name", .Validate = "required"})
      .DB_FIELD(InitiatorGroupKrdId, {.Type = "bigint",
                                      .Comment = "id of the initiator group assigned by the storage core",
                                      .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(ProtocolType, {.Type = "varchar(32)", .Comment = "protocol", .Validate = "required"})
      .DB_FIELD(NodeType, {.Type = "varchar(32)",
                           .Comment = "how clients are identified: by IQN or by IP address",
                           .Validate = "required"})
      .DB_FIELD(
          IsChap,
          {.Type = "boolean", .Comment = "whether CHAP authentication is on for the clients", .Validate = "required"})
      .DB_FIELD(ChapUsername, {.Type = "varchar(64)", .Comment = "CHAP user name", .Validate = "required"})
      .DB_FIELD(ChapPassword, {.Type = "varchar(512)", .Comment = "CHAP secret, encrypted", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(32)", .Comment = "how the group was created", .Validate = "required"})
      .DB_FIELD(Description, {.Type = "varchar(255)", .Comment = "description", .Validate = "required"})
      .DB_FIELD(Status, {.Type = "varchar(32)", .Comment = "state of the group", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .Embed<ModelBase>()
      .Build();
}

// A client node can be in several groups but only once in each: node n1 may be in g1 and g2, and a
// second n1 in g1 is refused. QN and IP describe the target, not the client, and may be left out,
// as may the message.
DB_DESCRIPTOR(IscsiInitiator) {
  // Both columns must keep exactly the same index name. If one were changed, each would become a
  // key of its own, and a group could then hold a single node.
  return builder
      .DB_FIELD(InitiatorGroupId, {.Type = "varchar(255)",
                                   .UniqueIndexName = "igId_nodename_key",
                                   .Comment = "id of the initiator group",
                                   .Validate = "required"})
      .DB_FIELD(NodeName, {.Type = "varchar(255)",
                           .UniqueIndexName = "igId_nodename_key",
                           .Comment = "client node name",
                           .Validate = "required"})
      .DB_FIELD(LoginStatus,
                {.Type = "varchar(16)", .Comment = "whether the client node is logged in", .Validate = "required"})
      .DB_FIELD(CreateBy, {.Type = "varchar(32)", .Comment = "how the initiator was created", .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .DB_FIELD(QN, {.Type = "varchar(255)", .Comment = "IQN or NQN of the target"})
      .DB_FIELD(IP, {.Type = "varchar(255)", .Comment = "address of the target"})
      .Embed<ModelBase>()
      .Build();
}

// Binds a target to a portal group. TargetIqn, PgKrdId, PgUssId and UssInstanceId repeat values of
// the two bound rows, which saves a join, but nothing declared here updates them when those rows
// change.
DB_DESCRIPTOR(IscsiTargetPg) {
  // The key uses the storage core's number and not PgId. If portal groups p1 and p2 both carry the
  // number 7, target t1 can be bound to only one of them, although their row ids differ.
  return builder
      .DB_FIELD(TargetId, {.Type = "varchar(255)",
                           .UniqueIndexName = "targetId_pgKrdId_key",
                           .Comment = "id of the target",
                           .Validate = "required"})
      .DB_FIELD(TargetIqn, {.Type = "varchar(255)", .Comment = "IQN of the target", .Validate = "required"})
      .DB_FIELD(PgId, {.Type = "varchar(255)", .Comment = "id of the portal group", .Validate = "required"})
      .DB_FIELD(PgKrdId, {.Type = "bigint",
                          .UniqueIndexName = "targetId_pgKrdId_key",
                          .Comment = "id of the portal group in the storage core",
                          .Validate = "required"})
      .DB_FIELD(PgUssId, {.Type = "bigint", .Comment = "USS id of the portal group", .Validate = "required"})
      .DB_FIELD(UssInstanceId, {.Type = "varchar(255)", .Comment = "instance id of that USS", .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// Binds a target to an initiator group, and so to the clients listed in that group. The binding
// has its own state and message, apart from the Status and Msg of the target and of the group.
DB_DESCRIPTOR(IscsiTargetIg) {
  // Here the key holds the group's row id, unlike the portal group binding, which uses the core's
  // number. IgKrdId is outside the key, so a changed number does not make a second binding of the
  // same pair possible.
  return builder
      .DB_FIELD(TargetId, {.Type = "varchar(255)",
                           .UniqueIndexName = "targetId_igId_key",
                           .Comment = "id of the target",
                           .Validate = "required"})
      .DB_FIELD(TargetIqn, {.Type = "varchar(255)", .Comment = "IQN of the target", .Validate = "required"})
      .DB_FIELD(IgId, {.Type = "varchar(255)",
                       .UniqueIndexName = "targetId_igId_key",
                       .Comment = "id of the initiator group",
                       .Validate = "required"})
      .DB_FIELD(IgKrdId,
                {.Type = "bigint", .Comment = "id of the initiator group in the storage core", .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// Puts a volume under a target-to-group binding: TargetIgId is the id of an IscsiTargetIg row,
// which must exist first. A target bound to two groups thus needs one row per group to give both
// the same volume.
DB_DESCRIPTOR(IscsiTargetIgVolume) {
  // Volume v1 may appear under bindings b1 and b2 but not twice under b1. TargetId follows from
  // the binding and so narrows nothing as long as it agrees with it. A row with a wrong TargetId
  // would, however, get past the key as a second entry for the same volume.
  return builder
      .DB_FIELD(TargetIgId, {.Type = "varchar(255)",
                             .UniqueIndexName = "targetIgId_targetId_volumeId_key",
                             .Comment = "id of the target-to-initiator-group binding",
                             .Validate = "required"})
      .DB_FIELD(TargetId, {.Type = "varchar(255)",
                           .UniqueIndexName = "targetIgId_targetId_volumeId_key",
                           .Comment = "id of the target",
                           .Validate = "required"})
      .DB_FIELD(VolumeId, {.Type = "varchar(255)",
                           .UniqueIndexName = "targetIgId_targetId_volumeId_key",
                           .Comment = "id of the volume",
                           .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// ClusterId names this cluster and QClusterId the storage cluster it works with; they are
// different ids and must not be swapped.
DB_DESCRIPTOR(UssCluster) {
  // ClusterId carries no unique key, so these declarations do not stop a second row for the same
  // cluster, and a lookup by it must not count on a single result.
  return builder.DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(TransportType,
                {.Type = "varchar(32)", .Comment = "network transport of the protocol", .Validate = "required"})
      .DB_FIELD(Protocol, {.Type = "varchar(32)", .Comment = "protocol", .Validate = "required"})
      .DB_FIELD(Network, {.Type = "varchar(32)", .Comment = "storage network", .Validate = "required"})
      .DB_FIELD(ConfigGroup,
                {.Type = "varchar(64)", .Comment = "group of the module configuration centre", .Validate = "required"})
      .DB_FIELD(
          ConfigVersion,
          {.Type = "varchar(64)", .Comment = "version of the module configuration centre", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// An instance has no ClusterId column. What it shares with UssCluster is QClusterId along with
// transport, protocol, network and configuration group, so an instance can be matched to a cluster
// only through those values.
DB_DESCRIPTOR(UssInstance) {
  // InstanceId is a text and Nid the storage core's number for the same instance. The
  // configuration version is kept per instance, apart from the cluster's, so the two can differ
  // and must be compared, not assumed equal.
  return builder.DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "instance id", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(Nid,
                {.Type = "bigint", .Comment = "node id of the instance in the storage core", .Validate = "required"})
      .DB_FIELD(TransportType,
                {.Type = "varchar(32)", .Comment = "network transport of the protocol", .Validate = "required"})
      .DB_FIELD(Protocol, {.Type = "varchar(32)", .Comment = "protocol", .Validate = "required"})
      .DB_FIELD(Network, {.Type = "varchar(32)", .Comment = "storage network", .Validate = "required"})
      .DB_FIELD(ConfigGroup,
                {.Type = "varchar(64)", .Comment = "group of the module configuration centre", .Validate = "required"})
      .DB_FIELD(
          ConfigVersion,
          {.Type = "varchar(64)", .Comment = "configuration-centre version of the instance", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Has the columns of UssCluster except transport and protocol. The two descriptors share no code
// beyond ModelBase, so a change to a common column has to be made in both.
DB_DESCRIPTOR(MussCluster) {
  return builder.DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(Network, {.Type = "varchar(32)", .Comment = "storage network", .Validate = "required"})
      .DB_FIELD(ConfigGroup,
                {.Type = "varchar(64)", .Comment = "group of the module configuration centre", .Validate = "required"})
      .DB_FIELD(
          ConfigVersion,
          {.Type = "varchar(64)", .Comment = "version of the module configuration centre", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Relates to UssInstance as MussCluster does to UssCluster: transport and protocol are absent, the
// other columns are the same. Again there is no ClusterId and no unique key on InstanceId or Nid.
DB_DESCRIPTOR(MussInstance) {
  return builder.DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "instance id", .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(Nid,
                {.Type = "bigint", .Comment = "node id of the instance in the storage core", .Validate = "required"})
      .DB_FIELD(Network, {.Type = "varchar(32)", .Comment = "storage network", .Validate = "required"})
      .DB_FIELD(ConfigGroup,
                {.Type = "varchar(64)", .Comment = "group of the module configuration centre", .Validate = "required"})
      .DB_FIELD(
          ConfigVersion,
          {.Type = "varchar(64)", .Comment = "configuration-centre version of the instance", .Validate = "required"})
      .Embed<ModelBase>()
      .Build();
}

// Either name alone is enough to refuse a duplicate controller. The bindings below repeat
// ControllerName, so a rename has to reach their rows too. The two packed-ring flags are
// independent columns and not required; nothing here stops recovery from being on while the ring
// is off.
DB_DESCRIPTOR(VhostController) {
  return builder
      .DB_FIELD(
          ShowControllerName,
          {.Type = "varchar(255)", .Unique = true, .Comment = "controller name shown to users", .Validate = "required"})
      .DB_FIELD(ControllerName, {.Type = "varchar(255)",
                                 .Unique = true,
                                 .Comment = "controller name used with the storage core",
                                 .Validate = "required"})
      .DB_FIELD(QClusterId,
                {.Type = "varchar(255)", .Comment = "id of the distributed storage cluster", .Validate = "required"})
      .DB_FIELD(ProtocolType, {.Type = "varchar(255)", .Comment = "protocol", .Validate = "required"})
      .DB_FIELD(VhostType, {.Type = "varchar(255)", .Comment = "mode of the controller", .Validate = "required"})
      .DB_FIELD(Readonly, {.Type = "boolean", .Comment = "whether the controller is read-only", .Validate = "required"})
      .DB_FIELD(PackedRing, {.Type = "boolean", .Comment = "whether the packed virtqueue ring is used"})
      .DB_FIELD(PackedRingRecovery, {.Type = "boolean", .Comment = "whether packed-ring recovery is on"})
      .DB_FIELD(CreateBy, {.Type = "varchar(255)", .Comment = "how the controller was created", .Validate = "required"})
      .DB_FIELD(Description, {.Type = "varchar(255)", .Comment = "description", .Validate = "required"})
      .DB_FIELD(Status, {.Type = "varchar(255)", .Comment = "state of the controller", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed state"})
      .Embed<ModelBase>()
      .Build();
}

// Binds a controller to a volume through one USS instance. ControllerName and UssKrdId repeat what
// ControllerId and UssInstanceId already determine, and they stand outside the key, so they do not
// tell two bindings apart.
DB_DESCRIPTOR(VhostBlkControllerUssVolume) {
  // One controller can reach the same volume through several USS instances: (c1, u1, v1) and (c1,
  // u2, v1) both go in, and a second (c1, u1, v1) is refused. All three columns need the same
  // index name for this.
  return builder
      .DB_FIELD(ControllerId, {.Type = "varchar(255)",
                               .UniqueIndexName = "controller_uss_volume_key",
                               .Comment = "id of the controller",
                               .Validate = "required"})
      .DB_FIELD(
          ControllerName,
          {.Type = "varchar(255)", .Comment = "controller name used with the storage core", .Validate = "required"})
      .DB_FIELD(UssInstanceId, {.Type = "varchar(255)",
                                .UniqueIndexName = "controller_uss_volume_key",
                                .Comment = "instance id of the USS",
                                .Validate = "required"})
      .DB_FIELD(UssKrdId, {.Type = "bigint", .Comment = "USS id in the storage core", .Validate = "required"})
      .DB_FIELD(UssUseCore,
                {.Type = "varchar(255)", .Comment = "CPU cores the USS instance is pinned to", .Validate = "required"})
      .DB_FIELD(VolumeId, {.Type = "varchar(255)",
                           .UniqueIndexName = "controller_uss_volume_key",
                           .Comment = "id of the volume",
                           .Validate = "required"})
      .DB_FIELD(BindStatus, {.Type = "varchar(32)", .Comment = "binding state", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "message of a failed binding"})
      .Embed<ModelBase>()
      .Build();
}

// The default-constructed records only stand for their types. A descriptor alone does not register
// a table: a new record must also be added to one of these three lists.
void RegisterIscsiTables() {
  registryModel(IscsiTarget{}, IscsiPortalGroup{}, IscsiInitiatorGroup{}, IscsiInitiator{}, IscsiTargetPg{},
                IscsiTargetIg{}, IscsiTargetIgVolume{});
}
// The cluster and instance tables of both kinds are registered together, so a caller cannot take
// the USS tables without the MUSS ones.
void RegisterUssTables() { registryModel(UssCluster{}, UssInstance{}, MussCluster{}, MussInstance{}); }
// The three functions cover 7, 4 and 2 records, which makes the 13 described above; a caller that
// wants all of them has to call each one.
void RegisterVhostTables() { registryModel(VhostController{}, VhostBlkControllerUssVolume{}); }

}  // namespace tunvex::model
