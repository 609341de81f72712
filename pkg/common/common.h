// The process-wide registries that the manager's services share, set up
// once by Init at start-up and only read afterwards.
//
//   if (Error err = common::Init()) { print err.Text() on standard output; exit(1); }
//   auto it = common::SdMap.find(::agent::KRD);    // {"file", "/metrics"}
//   common::ManagerConfig* m = common::Manager.get();   // null in this tool
//
// Most registries serve manager services outside this tool: here they are
// made and stay empty or unchanged. Init also installs the validator's
// Chinese messages and registers the system's validation rules (rules.h) on
// StructValidator().
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/common/worker_pool.h"
#include "pkg/utils/ha/ha.h"
#include "pkg/utils/utils.h"

namespace agent {
enum Module : int;  // the node agent protocol's module (pkg/proto/agent/agent.h)
}

namespace tunvex::common {

// The storage engine's configuration file name.
inline constexpr char QengineConf[] = "qengine.conf";

// How the monitoring server discovers one module's endpoints.
struct SdInfo {
  std::string SdMode;       // "file" for every entry made here
  std::string MetricsPath;  // the path of the metrics endpoint

  friend bool operator==(const SdInfo&, const SdInfo&) = default;
};

// By module: AGENT, PD, TIKV, KRD, FSMGT, NFS, OSD, ECIndex and QMONITOR,
// each {"file", "/metrics"}; no other module has an entry.
extern std::map<::agent::Module, SdInfo> SdMap;

struct BasicAuth {
  std::string Username;
  std::string Password;
};

// The manager's ports and options.
struct ManagerConfig {
  int64_t WebPort = 0;
  int64_t MetricsPort = 0;
  int64_t GrpcPort = 0;
  std::vector<std::string> Targets;
  int64_t PrometheusPort = 0;
  int64_t AlertmanagerPort = 0;
  int64_t GrafanaPort = 0;
  std::string PublicVip;
  int64_t AgentGrpcPort = 0;
  int64_t AgentMetricsPort = 0;
  int64_t NodeExporterPort = 0;
  int64_t QAgentMetricsPort = 0;
  std::string ScriptPath;
  std::shared_ptr<BasicAuth> GrafanaBasicAuth;
  std::shared_ptr<BasicAuth> PrometheusBasicAuth;
  std::string MVIP;
  std::string FSMGMTPort;
  std::string FSMGMTBrpcPort;
  std::string FSMgmtMetricPort;
  std::string NFSBrpcPort;
  std::string NFSPort;
  std::string NLMPort;
  std::string MNTPort;
  std::string StatusPortIn;
  std::string StatusPortOut;
  std::string RquotaPort;
  std::string MinRpcIOThreads;
  std::string MaxRpcIOThreads;
  int64_t MdsMemory = 0;
  int64_t PgIdStart = 0;
  int64_t PgNum = 0;
  bool DirIsGBK = false;
  int64_t StoreObjectSize = 0;
  int64_t IndexPtCount = 0;
  int64_t OsdPtCount = 0;
  bool EnableMgmtTask = false;
};

// The manager's settings, set by the manager's services; this tool never
// sets it, so it stays null here.
extern std::shared_ptr<ManagerConfig> Manager;

// Readers of the manager's settings for the monitoring configuration. While
// Manager is not set they give nothing: no address, no host, port 0.
//
// The Alertmanager address: the one text host:port of PublicVip (in
// brackets when it is an IPv6 address) and AlertmanagerPort. When that is
// not host:port (grpc_util::IsHostPort: a VIP typed with its prefix length,
// "10.0.0.1/24", or an empty one), the monitoring server would refuse it:
// the error, logged, names both settings, and there is no address.
Result<std::vector<std::string>> GetAlertManagerList();
// The manager nodes' hosts (Targets).
std::vector<std::string> GetManagerTargets();
// The manager's web port (WebPort).
int64_t GetWebPort();
// The port of the manager nodes' own monitoring server (PrometheusPort).
int64_t GetQuerierPort();

// The manager's master lock: keyname and Locker.LcokerKeyName
// "HARBEX-DISTLOCKER-kzm", Forwardstep 45, lockRetryInterval 3 s, StopChan
// with room for one value, the rest zero.
extern ha::Master HaLock;
// The product's short name, part of the lock's key.
inline constexpr char kProductShortName[] = "kzm";
inline constexpr char kHaLockKeyPrefix[] = "HARBEX-DISTLOCKER-";

// The capacity of POOL.
inline constexpr int kPoolCapacity = 3000;
// The worker pool of the manager's background jobs; made by Init, with no
// thread until work is submitted. Never destroyed.
extern WorkerPool* POOL;

// The id of a scheduled job.
using EntryID = int64_t;
// Scheduled jobs by name and back, and their schedules; made empty.
extern std::map<std::string, EntryID> NameEntryID;
extern std::map<EntryID, std::string> EntryIDName;
extern std::map<EntryID, std::string> EntryIDCron;

// Made empty.
extern std::map<std::string, std::map<std::string, std::any>> Ssv;

// File name to path of the SNMP support files.
extern std::map<std::string, std::string> AllSNMPConfPath;
// The SNMPv3 options, each value mapped to itself.
extern std::map<std::string, std::string> MsgFlagsMap;         // NoAuthNoPriv, AuthNoPriv, AuthPriv
extern std::map<std::string, std::string> AuthProtocolMap;     // SHA, MD5
extern std::map<std::string, std::string> PrivacyProtocolMap;  // AES, DES

// The operating system's own groups and user.
extern std::map<std::string, bool> BuiltinGroups;  // root, bin, daemon, adm, sys
extern std::map<std::string, bool> BuiltinUsers;   // root

struct ModuleInfo {
  std::string Image;
  std::map<std::string, utils::PortRange> PortMatrix;
};
struct CpuMem {
  int32_t Cpu = 0;
  int32_t Mem = 0;
};
// Made empty.
extern std::map<std::string, std::shared_ptr<ModuleInfo>> ModuleInfos;
extern std::map<std::string, std::shared_ptr<CpuMem>> InstallContainerInfos;

// The text of the error when the validator's messages cannot be installed.
inline constexpr char kInitTransFailed[] = "init trans failed, err:%vn";

// The package's start-up, in this order: the agent connection pool (agent_conn.h), HaLock,
// POOL, the schedule registries and Ssv, AllSNMPConfPath, the SNMPv3
// tables, the built-in groups and users, SdMap, ModuleInfos and
// InstallContainerInfos; then InitTrans("zh") and the registration of the
// rules on StructValidator(). The rules' patterns compile on their first
// use (rules.h). Call once, before other threads start.
//
// Fails when the messages cannot be installed (the error's text is
// kInitTransFailed filled with the cause);
// the caller writes the error's text on standard output and ends the
// process with status 1.
Error Init();

}  // namespace tunvex::common
