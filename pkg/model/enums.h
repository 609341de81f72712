// Named value types of the data model.
//
// Many columns hold one of a fixed set of words (a disk's media type, a
// pool's redundancy policy, an alert's severity). Each such column has a
// named text type of its own: a text that views as std::string_view, is
// built from any text, compares with text and defaults to empty. It is
// stored, bound and written to JSON exactly as text (db::TextLike), so a
// value outside the type's set is kept unchanged; only IsValid judges it.
//
//   enums::DiskMediaType t = "SSD";
//   if (!t.IsValid()) ...;                    // one of "HDD", "SSD", "unknown"?
//   std::string s = enums::TransportType("rdma").String();   // "rdma"
//   struct Disk { enums::DiskMediaType MediaType; };          // a column of text
//
// IsValid exists where the type knows its set; such types are values of
// the validator's "enum" rule (common::EnumType). String gives the value
// back when it is one of the set and the empty text otherwise. Both compare
// exactly (letter case and length). Types that have neither still list the
// values the system itself writes or reads (Values()), but accept any text.
//
// The three named integer types are plain 64-bit integers.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tunvex::model::enums {

// What a named text type offers besides being text.
enum class Ops : uint8_t {
  None = 0,
  IsValid = 1,  // bool IsValid() const
  String = 2,   // std::string String() const
  IsValidAndString = 3,
};

template <class Def>
class Named;

namespace internal {
template <class T>
struct IsNamed : std::false_type {};
template <class D>
struct IsNamed<Named<D>> : std::true_type {};

// Any text other than a named type (named types compare only with their own).
template <class S>
concept PlainText = std::is_convertible_v<const S&, std::string_view> && !IsNamed<std::remove_cvref_t<S>>::value;
}  // namespace internal

// A named text type. Def names its set of values and its operations:
//   static constexpr Ops kOps;
//   static constexpr bool kEmptyValid;           // the empty text belongs to the set
//   static constexpr std::array<std::string_view, N> kValues;
template <class Def>
class Named {
 public:
  Named() = default;
  Named(std::string v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Named(std::string_view v) : v_(v) {}        // NOLINT(google-explicit-constructor)
  Named(const char* v) : v_(v) {}             // NOLINT(google-explicit-constructor)

  operator std::string_view() const noexcept { return v_; }  // NOLINT(google-explicit-constructor)
  const std::string& str() const noexcept { return v_; }
  bool empty() const noexcept { return v_.empty(); }

  // The words of the type's set, in the order they are listed.
  static constexpr std::span<const std::string_view> Values() { return Def::kValues; }

  // True when the value is one of the set (or empty, where empty belongs).
  bool IsValid() const requires((static_cast<uint8_t>(Def::kOps) & static_cast<uint8_t>(Ops::IsValid)) != 0) {
    return (Def::kEmptyValid && v_.empty()) || inSet();
  }

  // The value when it is one of the set, else the empty text.
  std::string String() const requires((static_cast<uint8_t>(Def::kOps) & static_cast<uint8_t>(Ops::String)) != 0) {
    return inSet() ? v_ : std::string();
  }

  friend bool operator==(const Named&, const Named&) = default;
  friend auto operator<=>(const Named&, const Named&) = default;
  template <internal::PlainText S>
  friend bool operator==(const Named& a, const S& b) {
    return std::string_view(a.v_) == std::string_view(b);
  }
  template <internal::PlainText S>
  friend std::strong_ordering operator<=>(const Named& a, const S& b) {
    return std::string_view(a.v_) <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const Named& v) { return os << v.v_; }

 private:
  bool inSet() const {
    for (std::string_view w : Def::kValues) {
      if (w == v_) return true;
    }
    return false;
  }

  std::string v_;
};

// The sets of the named text types.
namespace def {

template <Ops O, bool EmptyValid = false>
struct Set {
  static constexpr Ops kOps = O;
  static constexpr bool kEmptyValid = EmptyValid;
  static constexpr std::array<std::string_view, 0> kValues{};
};
using V = std::string_view;

// Types that know their set (IsValid).
struct AzLevel : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"primary", "secondary", "arbiter"});
};
struct CreateBy : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"kzm", "k8s", "schedule"});
};
struct CronStrategy : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"day", "week", "month"});
};
struct DiskLocateStatus : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"on", "off", "unknown"});
};
struct DiskMediaType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"HDD", "SSD", "unknown"});
};
struct DiskProtocolType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"SAS", "SATA", "NVMe", "unknown"});
};
struct DiskStatus : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"online", "offline"});
};
struct DiskType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"disk", "lvm", "partition", "virtual"});
};
struct IntervalType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"hour", "minute"});
};
struct NetworkType : Set<Ops::IsValidAndString> {
  static constexpr auto kValues = std::to_array<V>({"tcp", "rdma"});
};
struct NodeType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"ip", "iqn", "nqn"});
};
struct PerformanceMode : Set<Ops::IsValid, true> {
  static constexpr auto kValues =
      std::to_array<V>({"default", "normal", "standard", "easy", "high", "super", "spdk", "virtual"});
};
struct PlatformType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"KZM2", "AWS"});
};
struct PoolNetworkType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"tcp", "rdma"});
};
struct PoolType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"0x001", "0x010", "0x101", "0x110"});
};
struct ProtocolType : Set<Ops::IsValidAndString> {
  static constexpr auto kValues = std::to_array<V>({"iscsi", "nvmf", "vhost"});
};
struct RedundancyPloy : Set<Ops::IsValid, true> {
  static constexpr auto kValues = std::to_array<V>({"replica", "ec"});
};
struct RelevanceType : Set<Ops::IsValidAndString> {
  static constexpr auto kValues = std::to_array<V>({"volume", "data_copy", "consistent_group"});
};
struct ResourceType : Set<Ops::IsValid> {
  static constexpr auto kValues =
      std::to_array<V>({"server", "container", "volume", "osd", "sys", "uss", "meta", "quorlan"});
};
struct RetentionStrategy : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"quantity"});
};
struct RuleType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"event", "threshold"});
};
struct SafeLevel : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"disk", "rack", "server"});
};
struct ServerArch : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"arm", "x86_64"});
};
struct ServerType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"STORE", "NOT_STORE"});
};
struct Severity : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"critical", "warning", "normal", "info"});
};
struct StoreType : Set<Ops::IsValid, true> {
  static constexpr auto kValues = std::to_array<V>({"cstore", "qstore"});
};
struct TimeType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"point", "period"});
};
struct TransportType : Set<Ops::IsValidAndString> {
  static constexpr auto kValues = std::to_array<V>({"tcp", "rdma", "fc"});
};
struct VhostType : Set<Ops::IsValid> {
  static constexpr auto kValues = std::to_array<V>({"blk", "scsi"});
};

// Types that give the text form of a value (String) only.
struct RunStatus : Set<Ops::String> {
  static constexpr auto kValues = std::to_array<V>({"created", "running", "completed", "failed"});
};
struct UssGroupStatus : Set<Ops::String> {
  static constexpr auto kValues = std::to_array<V>({"health", "abnormal", "unavailable"});
};

// Types with neither operation; any text is accepted. Some list the values
// the system itself writes or reads.
struct AgentStatus : Set<Ops::None> {};
struct AgreeStatus : Set<Ops::None> {
  static constexpr auto kValues = std::to_array<V>({"Yes", "No"});
};
struct ArchivesType : Set<Ops::None> {};
struct BackupRunStatus : Set<Ops::None> {};
struct BackupType : Set<Ops::None> {};
struct BindStatus : Set<Ops::None> {};
struct ClusterDeployStatus : Set<Ops::None> {};
struct ClusterHealthStatus : Set<Ops::None> {};
struct ClusterRunStatus : Set<Ops::None> {};
struct Concurrency : Set<Ops::None> {};
struct ConnState : Set<Ops::None> {};
struct DeployInstanceStatus : Set<Ops::None> {
  static constexpr auto kValues = std::to_array<V>({"success"});
};
struct DeployTaskStatus : Set<Ops::None> {};
struct DeployTaskType : Set<Ops::None> {};
struct FuncType : Set<Ops::None> {
  static constexpr auto kValues = std::to_array<V>({"UPGRADE", "ROLLBACK"});
};
struct InfoCollectRunStatus : Set<Ops::None> {};
struct InspectStatus : Set<Ops::None> {};
struct InstanceStatus : Set<Ops::None> {};
struct LabelType : Set<Ops::None> {
  static constexpr auto kValues = std::to_array<V>({"SYS"});
};
struct MdsNetworkType : Set<Ops::None> {};
struct MdsPoolUsageType : Set<Ops::None> {};
struct QoSLevel : Set<Ops::None> {};
struct ResourceName : Set<Ops::None> {};
struct ServerStatus : Set<Ops::None> {};
struct ShieldLevel : Set<Ops::None> {};
struct Specs : Set<Ops::None> {
  // The sections of a system-specs file, in reading order.
  static constexpr auto kValues =
      std::to_array<V>({"server", "cluster", "maintenance", "alert", "gateway", "block", "protocol"});
};
struct SpecsModule : Set<Ops::None> {
  // The sections of the system-specs range file.
  static constexpr auto kValues = std::to_array<V>({"volume", "pool", "gateway"});
};
struct SpeedType : Set<Ops::None> {
  static constexpr auto kValues = std::to_array<V>({"LOW", "MIDDLE", "HIGH"});
};
struct Status : Set<Ops::None> {};
struct StorageType : Set<Ops::None> {};
struct SyncStatus : Set<Ops::None> {};
struct TaskItemSummary : Set<Ops::None> {};
struct TaskV1Result : Set<Ops::None> {};
struct TriggerType : Set<Ops::None> {};

}  // namespace def

using AzLevel = Named<def::AzLevel>;
using CreateBy = Named<def::CreateBy>;
using CronStrategy = Named<def::CronStrategy>;
using DiskLocateStatus = Named<def::DiskLocateStatus>;
using DiskMediaType = Named<def::DiskMediaType>;
using DiskProtocolType = Named<def::DiskProtocolType>;
using DiskStatus = Named<def::DiskStatus>;
using DiskType = Named<def::DiskType>;
using IntervalType = Named<def::IntervalType>;
using NetworkType = Named<def::NetworkType>;
using NodeType = Named<def::NodeType>;
using PerformanceMode = Named<def::PerformanceMode>;
using PlatformType = Named<def::PlatformType>;
using PoolNetworkType = Named<def::PoolNetworkType>;
using PoolType = Named<def::PoolType>;
using ProtocolType = Named<def::ProtocolType>;
using RedundancyPloy = Named<def::RedundancyPloy>;
using RelevanceType = Named<def::RelevanceType>;
using ResourceType = Named<def::ResourceType>;
using RetentionStrategy = Named<def::RetentionStrategy>;
using RuleType = Named<def::RuleType>;
using SafeLevel = Named<def::SafeLevel>;
using ServerArch = Named<def::ServerArch>;
using ServerType = Named<def::ServerType>;
using Severity = Named<def::Severity>;
using StoreType = Named<def::StoreType>;
using TimeType = Named<def::TimeType>;
using TransportType = Named<def::TransportType>;
using VhostType = Named<def::VhostType>;
using RunStatus = Named<def::RunStatus>;
using UssGroupStatus = Named<def::UssGroupStatus>;
using AgentStatus = Named<def::AgentStatus>;
using AgreeStatus = Named<def::AgreeStatus>;
using ArchivesType = Named<def::ArchivesType>;
using BackupRunStatus = Named<def::BackupRunStatus>;
using BackupType = Named<def::BackupType>;
using BindStatus = Named<def::BindStatus>;
using ClusterDeployStatus = Named<def::ClusterDeployStatus>;
using ClusterHealthStatus = Named<def::ClusterHealthStatus>;
using ClusterRunStatus = Named<def::ClusterRunStatus>;
using Concurrency = Named<def::Concurrency>;
using ConnState = Named<def::ConnState>;
using DeployInstanceStatus = Named<def::DeployInstanceStatus>;
using DeployTaskStatus = Named<def::DeployTaskStatus>;
using DeployTaskType = Named<def::DeployTaskType>;
using FuncType = Named<def::FuncType>;
using InfoCollectRunStatus = Named<def::InfoCollectRunStatus>;
using InspectStatus = Named<def::InspectStatus>;
using InstanceStatus = Named<def::InstanceStatus>;
using LabelType = Named<def::LabelType>;
using MdsNetworkType = Named<def::MdsNetworkType>;
using MdsPoolUsageType = Named<def::MdsPoolUsageType>;
using QoSLevel = Named<def::QoSLevel>;
using ResourceName = Named<def::ResourceName>;
using ServerStatus = Named<def::ServerStatus>;
using ShieldLevel = Named<def::ShieldLevel>;
using Specs = Named<def::Specs>;
using SpecsModule = Named<def::SpecsModule>;
using SpeedType = Named<def::SpeedType>;
using Status = Named<def::Status>;
using StorageType = Named<def::StorageType>;
using SyncStatus = Named<def::SyncStatus>;
using TaskItemSummary = Named<def::TaskItemSummary>;
using TaskV1Result = Named<def::TaskV1Result>;
using TriggerType = Named<def::TriggerType>;

// Named integer types.
using StopType = int64_t;     // 0 running, 1 stopped by hand, 2 network sub-health, 3 I/O probe, 4 slow-disk isolation
using Type = int64_t;         // a volume's kind: 0 ordinary, 1 clone, 2 snapshot
using NetWorkType = int64_t;  // an address certificate's network kind

}  // namespace tunvex::model::enums
