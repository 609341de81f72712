/*
 * Describes to the database layer how racks, servers and their parts (disks, network interfaces,
 * NUMA layout), labels and wear or usage records map to tables: column types, defaults,
 * uniqueness, JSON keys and the members that are kept out of the table. The rows refer to each
 * other through plain columns holding an id, a rack number, a label name or a host name; no
 * descriptor here declares a foreign key, so code that deletes or renames a row has to look after
 * the rows that refer to it. Rack also brings hooks that fill its placement and times on create
 * and refresh its update time later. The three functions at the end hand the stored types to the
 * model registry, each for one group of tables.
 */
#include "pkg/model/server.h"

namespace tunvex::model {

// A carrier for query results rather than a table: all four members are marked as not stored, no
// base is embedded, and the type is left out of the registrations at the end.
DB_DESCRIPTOR(LabelServerInfo) {
  return builder.DB_NOT_STORED(HostName).DB_NOT_STORED(ID).DB_NOT_STORED(Region).DB_NOT_STORED(Az).Build();
}

DB_DESCRIPTOR(Label) {
  // The name alone is unique, not the pair of name and value and not the name within a region:
  // once "env" exists with the value "prod", a second row "env" with "test" is refused. The
  // servers carrying the label are not part of the row; they are linked through
  // LabelServerRelation. Their list gets its JSON key explicitly, because the member is spelled
  // differently from the key.
  return builder.DB_FIELD(LabelName, {.Type = "text", .Unique = true, .Comment = "label name"})
      .DB_FIELD(LabelValue, {.Type = "text", .Comment = "label value"})
      .DB_FIELD(Type, {.Type = "text", .Comment = "kind of label"})
      .DB_NOT_STORED(Severs, {.Json = "servers"})
      .Embed<ModelBaseRegion>()
      .Build();
}

DB_DESCRIPTOR(LabelServerRelation) {
  // The link holds the label's name, not its id, so renaming a label has to change these rows as
  // well or its servers lose it. One row stands for one label on one server; a server with three
  // labels has three rows.
  return builder.DB_FIELD(LabelName, {.Type = "text", .Comment = "label name"})
      .DB_FIELD(ServerId, {.Type = "text", .Comment = "id of the server that carries the label"})
      .Embed<ModelBase>()
      .Build();
}

// Works on the object itself, before the insert, so the values set here end up in the new row. The
// id is left alone because the database assigns it.
Error Rack::BeforeCreate(db::HookScope&) {
  // Has to come before the insert: region and zone belong to the unique index of the rack name, so
  // they decide whether the new rack collides with an existing one.
  FillPlacement(Region, Az, Departments);
  // Times the caller has set are overwritten. The clock is read once for each member, so the two
  // times of a new rack can differ slightly; don't test them for equality to find racks that were
  // never changed.
  CreateTime = Now();
  UpdateTime = Now();
  return Error();
}

Error Rack::BeforeUpdate(db::HookScope& tx) {
  // Sets the column through the hook's scope instead of assigning the member as the create hook
  // does. The column is given as a string, so it must be kept in step with the UpdateTime column
  // if that is ever renamed; the compiler does not check it.
  tx.SetColumn("update_time", Now());
  return Error();
}

DB_DESCRIPTOR(Rack) {
  // The three columns naming rack_region_az_key form one index together: "R1" may exist in two
  // zones of a region, but not twice in the same zone. Dropping the name from one of them would
  // change what counts as a duplicate. Rack lists its key, times and placement itself instead of
  // embedding a shared base, which is why it needs hooks of its own for them.
  return builder
      .DB_FIELD(
          RackName,
          {.Type = "text", .UniqueIndexName = "rack_region_az_key", .Comment = "rack name", .Validate = "required"})
      .DB_FIELD(Room, {.Type = "text", .Comment = "room number", .Validate = "required"})
      .DB_FIELD(ID, {.PrimaryKey = true, .AutoIncrement = true, .Comment = "rack number, assigned by the database"})
      .DB_FIELD(CreateTime, {.Type = "bigint", .Comment = "creation time, ms since the Unix epoch"})
      .DB_FIELD(UpdateTime, {.Type = "bigint", .Comment = "update time, ms since the Unix epoch"})
      .DB_FIELD(Region,
                {.Type = "varchar(255)", .UniqueIndexName = "rack_region_az_key", .Comment = "region of the rack"})
      .DB_FIELD(Departments, {.Type = "varchar(255)", .Comment = "departments the rack belongs to"})
      .DB_FIELD(
          Az,
          {.Type = "varchar(255)", .UniqueIndexName = "rack_region_az_key", .Comment = "availability zone of the rack"})
      .BeforeCreate(&T::BeforeCreate)
      .BeforeUpdate(&T::BeforeUpdate)
      .Build();
}

DB_DESCRIPTOR(ServerProduct) {
  // The JSON key of FormFactors is set by hand and differs from the member's name, so readers and
  // writers of the JSON must use "from_factors". In DiskMap the slot number is the array index:
  // the entry at index 3 is the position of slot 3, so removing an entry from the middle would
  // shift the slots after it.
  return builder.Embed<ModelBase>()
      .DB_FIELD(Vendor, {.Type = "text", .Comment = "server vendor"})
      .DB_FIELD(Product, {.Type = "text", .Comment = "server model"})
      .DB_FIELD(FormFactors, {.Type = "bigint", .Json = "from_factors", .Comment = "form factor (height units)"})
      .DB_FIELD(DriveBays, {.Type = "text", .Comment = "drive bays"})
      .DB_FIELD(DriveFormFactors, {.Type = "text", .Comment = "drive sizes"})
      .DB_FIELD(DiskArrays, {.Type = "text", .Comment = "arrangement of the drives"})
      .DB_FIELD(DiskMap, {.Type = "json",
                          .Comment = "map from slot number to drive position: a JSON array indexed by slot, each "
                                     "entry the [x][y][z] position"})
      .TableName("server_product")
      .Build();
}

DB_DESCRIPTOR(Disk) {
  // One table holds whole disks as well as partitions, LVM and virtual ones, told apart by Type; a
  // query for physical disks has to filter on it. A partition points to its disk through
  // ParentDiskId. StartBlock and EndBlock are byte addresses despite their names: a partition
  // starting at 1 MiB has 1048576 there, not a sector number. The three position columns count
  // from 1, so 0 is not a valid position. PartInfos and HostName are not columns and have to be
  // filled by whoever loads the row.
  return builder.DB_FIELD(ServerId, {.Type = "text", .Comment = "id of the server"})
      .DB_FIELD(DiskNo, {.Type = "integer", .Comment = "disk number"})
      .DB_FIELD(Esn, {.Type = "text", .Comment = "serial number of the disk"})
      .DB_FIELD(Drive, {.Type = "text", .Comment = "device name (such as sda)"})
      .DB_FIELD(Size, {.Type = "decimal", .Comment = "capacity, in bytes"})
      .DB_FIELD(IdleSize, {.Type = "decimal", .Comment = "capacity still free for partitions, in bytes"})
      .DB_FIELD(ProtocolType, {.Type = "text", .Comment = "protocol of the disk: unknown, SATA, SAS or NVMe"})
      .DB_FIELD(MediaType, {.Type = "text", .Comment = "medium: unknown, HDD or SSD"})
      .DB_FIELD(Mode, {.Type = "text", .Comment = "disk mode"})
      .DB_FIELD(Pci, {.Type = "text", .Comment = "PCI slot"})
      .DB_FIELD(Type, {.Type = "text", .Comment = "kind of disk: disk, partition, lvm or virtual"})
      .DB_FIELD(ById, {.Type = "text", .Comment = "device path by id"})
      .DB_FIELD(ByPath, {.Type = "text", .Comment = "device path by path"})
      .DB_FIELD(ParentDiskId, {.Type = "text", .Comment = "id of the parent disk of a partition"})
      .DB_FIELD(StartBlock, {.Type = "bigint", .Comment = "start address of a partition, in bytes"})
      .DB_FIELD(EndBlock, {.Type = "bigint", .Comment = "end address of a partition, in bytes"})
      .DB_FIELD(PartitionSource, {.Type = "text", .Comment = "where the partition came from"})
      .DB_FIELD(IsOsDisk, {.Type = "bool", .Comment = "whether it is the system disk"})
      .DB_FIELD(MountPath, {.Type = "text", .Comment = "mount point"})
      .DB_FIELD(Status, {.Type = "text", .Comment = "state of the disk: online or offline"})
      .DB_FIELD(RaidType, {.Type = "text", .Comment = "type of the RAID card"})
      .DB_FIELD(RaidState, {.Type = "text", .Comment = "state of the RAID card"})
      .DB_FIELD(LocateStatus, {.Type = "text", .Comment = "locator LED state: on, off or unknown"})
      .DB_FIELD(Usage, {.Type = "text", .Comment = "uses of the disk"})
      .DB_FIELD(Vendor, {.Type = "text", .Comment = "manufacturer"})
      .DB_FIELD(Product, {.Type = "text", .Comment = "disk model"})
      .DB_FIELD(Wwn, {.Type = "text", .Comment = "WWN of the disk"})
      .DB_FIELD(ExpansionCardId, {.Type = "integer", .Comment = "id of the expansion card"})
      .DB_FIELD(Slot, {.Type = "integer", .Comment = "slot number"})
      .DB_FIELD(RotationalSpeed, {.Type = "integer", .Comment = "rotational speed (such as 7200)"})
      .DB_FIELD(HorizontalId, {.Type = "bigint", .Comment = "horizontal position of the disk, counted from 1"})
      .DB_FIELD(VerticalId, {.Type = "bigint", .Comment = "vertical position of the disk, counted from 1"})
      .DB_FIELD(PlaneId, {.Type = "bigint", .Comment = "backplane position of the disk, counted from 1"})
      .DB_FIELD(LifespanUsed, {.Type = "decimal", .Comment = "share of the lifespan used"})
      .DB_FIELD(AttenuationSpeed, {.Type = "decimal", .Comment = "speed of wear"})
      .DB_NOT_STORED(PartInfos)
      .DB_NOT_STORED(HostName)
      .DB_FIELD(IsCompression, {.Type = "bool", .Comment = "whether the disk compresses data", .Validate = "required"})
      .Embed<ModelBaseRegion>()
      .TableName("disks")
      .Build();
}

DB_DESCRIPTOR(Nic) {
  // The addresses are not stored with the interface; they are rows of NicIp that carry its id in
  // NicId, so reading an interface alone does not bring them along.
  return builder.DB_FIELD(ServerId, {.Type = "text", .Comment = "id of the server"})
      .DB_FIELD(Mac, {.Type = "text", .Comment = "MAC address"})
      .DB_FIELD(Name, {.Type = "text", .Comment = "interface name"})
      .DB_FIELD(Vendor, {.Type = "text", .Comment = "vendor"})
      .DB_FIELD(Type, {.Type = "text", .Comment = "interface mode"})
      .DB_FIELD(Bandwidth, {.Type = "decimal", .Comment = "bandwidth"})
      .DB_FIELD(LinkState, {.Type = "text", .Comment = "link state: unknown, off or on"})
      .DB_NOT_STORED(Ips)
      .Embed<ModelBase>()
      .TableName("nics")
      .Build();
}

DB_DESCRIPTOR(NicIp) {
  // An interface has one row for each address, IPv4 and IPv6 alike. Mask holds the prefix length
  // as text, such as "24", not a dotted mask such as 255.255.255.0.
  return builder.DB_FIELD(NicId, {.Type = "text", .Comment = "id of the interface"})
      .DB_FIELD(Ip, {.Type = "text", .Comment = "address (IPv4 or IPv6)"})
      .DB_FIELD(Mask, {.Type = "text", .Comment = "prefix length"})
      .Embed<ModelBase>()
      .Build();
}

DB_DESCRIPTOR(Numa) {
  // CPUs and memory are JSON maps keyed by node number, while the distances are an array indexed
  // by node on both levels: for two nodes, [[10,21],[21,10]] gives 21 between node 0 and node 1.
  // Version is a mark for optimistic locking that takes just 0 or 1, so it must not be read as a
  // count of changes.
  return builder.DB_FIELD(ServerId, {.Type = "text", .Comment = "id of the server"})
      .DB_FIELD(NumaNum, {.Type = "integer", .Comment = "number of NUMA nodes"})
      .DB_FIELD(CpuNum, {.Type = "bigint", .Comment = "number of CPUs"})
      .DB_FIELD(NumaUseCpu, {.Type = "text", .Comment = "use of the cores by pinned containers"})
      .DB_FIELD(NumaCpu, {.Type = "json", .Comment = "CPUs of each NUMA node (node number to CPU list)"})
      .DB_FIELD(NumaMem, {.Type = "json", .Comment = "memory of each NUMA node (node number to size)"})
      .DB_FIELD(NumaDistance, {.Type = "json", .Comment = "distances between the NUMA nodes, a two-dimensional array"})
      .DB_FIELD(Version, {.Type = "bigint", .Comment = "optimistic-lock mark, 0 or 1"})
      .Embed<ModelBase>()
      .Build();
}

DB_DESCRIPTOR(Server) {
  // The host name is unique over the whole table, not per region, and ServerResourceManage
  // identifies a server by it. Only the rack's number is stored; RackName has to be looked up from
  // the rack. Some names mislead: PublicIp holds the storage addresses and CpuModel the processor
  // mode, while the processor's model is in CpuProduct. The isolation flags, check counters and
  // start time have defaults, so a new server begins as not isolated, with no checks counted and a
  // start time of 0.
  return builder.DB_FIELD(RackId, {.Type = "integer", .Comment = "number of the rack"})
      .DB_NOT_STORED(RackName)
      .DB_FIELD(ServerNo, {.Type = "integer", .Comment = "server number"})
      .DB_FIELD(HostName, {.Type = "text", .Unique = true, .Comment = "host name"})
      .DB_FIELD(ServerType, {.Type = "text", .Comment = "kind of server"})
      .DB_FIELD(ServerStatus, {.Type = "text", .Comment = "state of the node"})
      .DB_FIELD(ManagerIp, {.Type = "text", .Comment = "management addresses"})
      .DB_FIELD(GatewayIp, {.Type = "text", .Comment = "gateway addresses"})
      .DB_FIELD(PublicIp, {.Type = "text", .Comment = "storage addresses"})
      .DB_FIELD(ClusterIp, {.Type = "text", .Comment = "cluster addresses"})
      .DB_FIELD(Slot, {.Type = "bigint", .Comment = "slot in the rack"})
      .DB_FIELD(OsVersion, {.Type = "text", .Comment = "operating system version"})
      .DB_FIELD(KernelVersion, {.Type = "text", .Comment = "kernel version"})
      .DB_FIELD(DockerVersion, {.Type = "text", .Comment = "container runtime version"})
      .DB_FIELD(RdmaDriveVersion, {.Type = "text", .Comment = "driver version of the RDMA interface"})
      .DB_FIELD(Vendor, {.Type = "text", .Comment = "server vendor"})
      .DB_FIELD(Product, {.Type = "text", .Comment = "server model"})
      .DB_FIELD(ProductId, {.Type = "text", .Comment = "product model id"})
      .DB_FIELD(SerialNumber, {.Type = "text", .Comment = "serial number"})
      .DB_FIELD(CpuVendor, {.Type = "text", .Comment = "processor vendor"})
      .DB_FIELD(CpuProduct, {.Type = "text", .Comment = "processor model"})
      .DB_FIELD(CpuCore, {.Type = "integer", .Comment = "cores per processor"})
      .DB_FIELD(CpuSocket, {.Type = "integer", .Comment = "number of processors"})
      .DB_FIELD(CpuCount, {.Type = "integer", .Comment = "total number of processors"})
      .DB_FIELD(CpuModel, {.Type = "text", .Comment = "processor mode"})
      .DB_FIELD(MemSize, {.Type = "bigint", .Comment = "memory size"})
      .DB_FIELD(Arch, {.Type = "text", .Comment = "architecture"})
      .DB_FIELD(RaidCard, {.Type = "text", .Comment = "RAID card"})
      .DB_FIELD(CpuOversold, {.Type = "decimal", .Comment = "over-commit factor of the processors"})
      .DB_FIELD(MemOversold, {.Type = "decimal", .Comment = "over-commit factor of the memory"})
      .DB_FIELD(CpuReserve, {.Type = "integer", .Comment = "number of processors held back"})
      .DB_FIELD(CpuBindReserve, {.Type = "text", .Comment = "cores held back from pinning"})
      .DB_FIELD(IrqBalanceBannedCpus, {.Type = "text", .Comment = "cores held back for network interrupts"})
      .DB_FIELD(MemReserve, {.Type = "bigint", .Comment = "memory held back"})
      .DB_FIELD(TCPIsolation,
                {.Type = "bool", .Default = "false", .Comment = "network sub-health: whether TCP is isolated"})
      .DB_FIELD(RDMAIsolation,
                {.Type = "bool", .Default = "false", .Comment = "network sub-health: whether RDMA is isolated"})
      .DB_FIELD(NhTCPCheckNum,
                {.Type = "bigint", .Default = "0", .Comment = "network sub-health: number of TCP checks"})
      .DB_FIELD(NhRDMACheckNum,
                {.Type = "bigint", .Default = "0", .Comment = "network sub-health: number of RDMA checks"})
      .DB_FIELD(PowerTime, {.Type = "bigint", .Default = "0", .Comment = "time of the last start"})
      .Embed<ModelBaseRegion>()
      .TableName("servers")
      .Build();
}

DB_DESCRIPTOR(SSDLifespan) {
  // Host name, management address, device name and uses are stored here next to the ids, so a row
  // can be shown without a join. They are copies: a later change to the server or the disk does
  // not reach them by itself.
  return builder.DB_FIELD(ServerId, {.Type = "text", .Comment = "id of the server"})
      .DB_FIELD(HostName, {.Type = "text", .Comment = "host name of the server"})
      .DB_FIELD(ServerManagerIp, {.Type = "text", .Comment = "management address of the server"})
      .DB_FIELD(DiskId, {.Type = "text", .Comment = "id of the disk"})
      .DB_FIELD(Drive, {.Type = "text", .Comment = "device name"})
      .DB_FIELD(Usage, {.Type = "text", .Comment = "uses of the disk"})
      .DB_FIELD(LifespanUsed, {.Type = "decimal", .Comment = "share of the lifespan used"})
      .DB_FIELD(AttenuationSpeed, {.Type = "decimal", .Comment = "speed of wear"})
      .DB_FIELD(LifespanRemain, {.Type = "decimal", .Comment = "remaining lifespan"})
      .Embed<ModelBase>()
      .Build();
}

DB_DESCRIPTOR(SlowDiskRecord) {
  // Unlike in SSDLifespan, the host name is not stored and has to be found through ServerId.
  // IsSlowDisk appears in JSON under "is_default", so a client looking for a key like the member's
  // name will not find it.
  return builder.DB_FIELD(DiskID, {.Type = "text", .Comment = "id of the disk"})
      .DB_FIELD(ServerId, {.Type = "text", .Comment = "id of the server"})
      .DB_NOT_STORED(HostName)
      .DB_FIELD(Drive, {.Type = "text", .Comment = "device name (such as sda)"})
      .DB_FIELD(IsSlowDisk, {.Type = "bool", .Json = "is_default", .Comment = "whether the disk is slow"})
      .Embed<ModelBase>()
      .TableName("slow_disk_record")
      .Build();
}

DB_DESCRIPTOR(ServerResourceManage) {
  // Tied to its server by host name rather than by id, and unique on it, so each host has at most
  // one row: new figures for a known host have to update that row, as a second insert is refused.
  return builder
      .DB_FIELD(HostName,
                {.Type = "varchar(256)", .Unique = true, .Comment = "host name of the server", .Validate = "required"})
      .DB_FIELD(CPUTotalCapacity, {.Type = "integer", .Comment = "total CPU capacity", .Validate = "required"})
      .DB_FIELD(MEMTotalCapacity, {.Type = "bigint", .Comment = "total memory capacity", .Validate = "required"})
      .DB_FIELD(CPUUse, {.Type = "integer", .Comment = "CPU in use", .Validate = "required"})
      .DB_FIELD(ContainerMemUse, {.Type = "bigint", .Comment = "memory used by containers", .Validate = "required"})
      .DB_FIELD(HugePageMEMUse, {.Type = "bigint", .Comment = "huge-page memory in use", .Validate = "required"})
      .DB_FIELD(ManageCpu, {.Type = "integer", .Comment = "CPU used by the management plane", .Validate = "required"})
      .DB_FIELD(ManageUseMem,
                {.Type = "bigint", .Comment = "memory used by the management plane", .Validate = "required"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// Default-constructed objects are passed, so the registry gets the types but no data. A new stored
// type has to be added to one of these three functions to be registered with the others.
void RegisterLabelsTables() { registryModel(Label{}, LabelServerRelation{}); }
void RegisterServerTables() {
  registryModel(Rack{}, ServerProduct{}, Disk{}, Nic{}, NicIp{}, Numa{}, Server{}, SSDLifespan{}, SlowDiskRecord{});
}
// Kept apart from the server tables, so a caller that needs both has to call both functions.
void RegisterServerResourceManageTables() { registryModel(ServerResourceManage{}); }

}  // namespace tunvex::model
