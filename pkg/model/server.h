// Server and hardware tables: the managed servers and their racks, server
// models with their drive layout, disks with their partitions, network
// interfaces with their addresses, NUMA layout, SSD wear, slow-disk
// findings, the resource accounting of each server, and the labels attached
// to servers.
//
//   model::Rack rack;
//   rack.RackName = "A01";
//   rack.Room = "3F";
//   Error err = tx.Insert(rack);           // rack.ID: the number the database assigned
//
//   model::Server s;
//   s.RackId = rack.ID;
//   s.HostName = "node-1";
//   s.ManagerIp = model::Strs{"192.0.2.10"};
//   err = tx.Insert(s);                     // sub-health flags and counters: their defaults
//
// Rack declares its own id (a serial number of the database), times and
// placement instead of embedding a base record, with hooks like those of
// ModelBaseRegion. Fields marked "not stored" live in memory and in the
// JSON form only. Relations are id columns, not foreign keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"

namespace tunvex::model {

// The short form of a server listed under a label (not a table).
struct LabelServerInfo {
  std::string HostName;
  std::string ID;
  std::string Region;
  std::string Az;

  static const db::Table<LabelServerInfo>& Descriptor();
};

// One label that can be attached to servers (table "labels").
struct Label : ModelBaseRegion {
  std::string LabelName;
  std::string LabelValue;
  enums::LabelType Type;
  std::vector<LabelServerInfo> Severs;  // not stored; JSON key "servers"

  static const db::Table<Label>& Descriptor();
};

// One label attached to one server (table "label_server_relations").
struct LabelServerRelation : ModelBase {
  std::string LabelName;
  std::string ServerId;

  static const db::Table<LabelServerRelation>& Descriptor();
};

// One rack (table "racks"); rack names are unique per region and zone.
struct Rack {
  std::string RackName;
  std::string Room;
  int32_t ID = 0;  // assigned by the database on insert
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  std::string Region;
  List Departments;
  std::string Az;

  // ModelBaseRegion's insert hook without the id: the placement from the
  // calling thread's context where empty, and both times.
  Error BeforeCreate(db::HookScope& tx);
  // Sets update_time of the update being made.
  Error BeforeUpdate(db::HookScope& tx);

  static const db::Table<Rack>& Descriptor();
};

// One server model with its drive layout (table "server_product").
struct ServerProduct : ModelBase {
  std::string Vendor;
  std::string Product;
  int64_t FormFactors = 0;  // JSON key "from_factors"
  std::string DriveBays;
  std::string DriveFormFactors;
  std::string DiskArrays;
  JSON DiskMap;  // slot number to [x][y][z] drive position

  static const db::Table<ServerProduct>& Descriptor();
};

// One disk or partition of a server (table "disks"); sizes and partition
// addresses in bytes.
struct Disk : ModelBaseRegion {
  std::string ServerId;
  int32_t DiskNo = 0;
  std::string Esn;
  std::string Drive;
  double Size = 0;
  double IdleSize = 0;
  enums::DiskProtocolType ProtocolType;
  enums::DiskMediaType MediaType;
  std::string Mode;
  std::string Pci;
  enums::DiskType Type;
  std::string ById;
  std::string ByPath;
  std::string ParentDiskId;
  int64_t StartBlock = 0;
  int64_t EndBlock = 0;
  std::string PartitionSource;
  bool IsOsDisk = false;
  std::string MountPath;
  enums::DiskStatus Status;
  std::string RaidType;
  std::string RaidState;
  enums::DiskLocateStatus LocateStatus;
  Strs Usage;
  std::string Vendor;
  std::string Product;
  std::string Wwn;
  int32_t ExpansionCardId = 0;
  int32_t Slot = 0;
  int32_t RotationalSpeed = 0;
  int64_t HorizontalId = 0;
  int64_t VerticalId = 0;
  int64_t PlaneId = 0;
  double LifespanUsed = 0;
  double AttenuationSpeed = 0;
  std::vector<Disk> PartInfos;  // not stored: the partitions of the disk
  std::string HostName;         // not stored
  bool IsCompression = false;

  static const db::Table<Disk>& Descriptor();
};

// One network interface of a server (table "nics").
struct Nic : ModelBase {
  std::string ServerId;
  std::string Mac;
  std::string Name;
  std::string Vendor;
  std::string Type;
  double Bandwidth = 0;
  std::string LinkState;
  std::vector<std::string> Ips;  // not stored

  static const db::Table<Nic>& Descriptor();
};

// One address of a network interface (table "nic_ips").
struct NicIp : ModelBase {
  std::string NicId;
  std::string Ip;
  std::string Mask;

  static const db::Table<NicIp>& Descriptor();
};

// The NUMA layout of one server (table "numas").
struct Numa : ModelBase {
  std::string ServerId;
  int32_t NumaNum = 0;
  uint32_t CpuNum = 0;
  std::string NumaUseCpu;
  MapIntString NumaCpu;
  MapIntUint NumaMem;
  TwoArray NumaDistance;
  int64_t Version = 0;  // optimistic-lock mark, 0 or 1

  static const db::Table<Numa>& Descriptor();
};

// One managed server (table "servers").
struct Server : ModelBaseRegion {
  int32_t RackId = 0;
  std::string RackName;  // not stored
  int32_t ServerNo = 0;
  std::string HostName;
  enums::ServerType ServerType;
  enums::ServerStatus ServerStatus;
  Strs ManagerIp;
  Strs GatewayIp;
  Strs PublicIp;
  Strs ClusterIp;
  int64_t Slot = 0;
  std::string OsVersion;
  std::string KernelVersion;
  std::string DockerVersion;
  std::string RdmaDriveVersion;
  std::string Vendor;
  std::string Product;
  std::string ProductId;
  std::string SerialNumber;
  std::string CpuVendor;
  std::string CpuProduct;
  int32_t CpuCore = 0;
  int32_t CpuSocket = 0;
  int32_t CpuCount = 0;
  std::string CpuModel;
  int64_t MemSize = 0;
  std::string Arch;
  std::string RaidCard;
  float CpuOversold = 0;
  float MemOversold = 0;
  int32_t CpuReserve = 0;
  std::string CpuBindReserve;
  std::string IrqBalanceBannedCpus;
  int64_t MemReserve = 0;
  bool TCPIsolation = false;
  bool RDMAIsolation = false;
  int64_t NhTCPCheckNum = 0;
  int64_t NhRDMACheckNum = 0;
  int64_t PowerTime = 0;

  static const db::Table<Server>& Descriptor();
};

// The wear of one SSD (table "ssd_lifespans").
struct SSDLifespan : ModelBase {
  std::string ServerId;
  std::string HostName;
  std::string ServerManagerIp;
  std::string DiskId;
  std::string Drive;
  Strs Usage;
  double LifespanUsed = 0;
  double AttenuationSpeed = 0;
  double LifespanRemain = 0;

  static const db::Table<SSDLifespan>& Descriptor();
};

// A slow-disk finding on one disk (table "slow_disk_record").
struct SlowDiskRecord : ModelBase {
  std::string DiskID;
  std::string ServerId;
  std::string HostName;  // not stored
  std::string Drive;
  bool IsSlowDisk = false;  // JSON key "is_default"

  static const db::Table<SlowDiskRecord>& Descriptor();
};

// The resource accounting of one server (table "server_resource_manages").
// As the value of another record's field the whole record is kept as its
// JSON in one json column.
struct ServerResourceManage : ModelBaseRegion {
  std::string HostName;
  int32_t CPUTotalCapacity = 0;
  int64_t MEMTotalCapacity = 0;
  int32_t CPUUse = 0;
  int64_t ContainerMemUse = 0;
  int64_t HugePageMEMUse = 0;
  int32_t ManageCpu = 0;
  int64_t ManageUseMem = 0;

  static const db::Table<ServerResourceManage>& Descriptor();
};

// Start-up registration of the units of these tables; see tables.h for the
// order.
void RegisterLabelsTables();  // Label, LabelServerRelation
void RegisterServerTables();  // Rack, ServerProduct, Disk, Nic, NicIp, Numa, Server, SSDLifespan, SlowDiskRecord
void RegisterServerResourceManageTables();  // ServerResourceManage

}  // namespace tunvex::model

namespace tunvex::db {

// A ServerResourceManage held by another record's field: the JSON of the
// whole record in a json column.
template <>
struct ColumnCodec<model::ServerResourceManage> : RecordJsonColumn<model::ServerResourceManage> {};

}  // namespace tunvex::db
