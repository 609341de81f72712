/*
 * Defines the manager's shared registries and fills them in one start-up call. Init gives the
 * tables their starting contents, then installs the validator's messages and last registers the
 * rules, returning the first error it meets. The registries are plain globals with no lock, so
 * Init has to finish before other threads read them. The small readers work from Manager, which
 * Init leaves as it is, and give an empty or zero result while it is null.
 */
#include "pkg/common/common.h"

#include <chrono>

#include "pkg/base/fmt.h"
#include "pkg/common/agent_conn.h"
#include "pkg/common/rules.h"
#include "pkg/common/validator.h"
#include "pkg/logging/logging.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/utils/grpc_util/address.h"

namespace tunvex::common {

std::map<::agent::Module, SdInfo> SdMap;
std::shared_ptr<ManagerConfig> Manager;
ha::Master HaLock;
WorkerPool* POOL = nullptr;
std::map<std::string, EntryID> NameEntryID;
std::map<EntryID, std::string> EntryIDName;
std::map<EntryID, std::string> EntryIDCron;
std::map<std::string, std::map<std::string, std::any>> Ssv;
std::map<std::string, std::string> AllSNMPConfPath;
std::map<std::string, std::string> MsgFlagsMap;
std::map<std::string, std::string> AuthProtocolMap;
std::map<std::string, std::string> PrivacyProtocolMap;
std::map<std::string, bool> BuiltinGroups;
std::map<std::string, bool> BuiltinUsers;
std::map<std::string, std::shared_ptr<ModuleInfo>> ModuleInfos;
std::map<std::string, std::shared_ptr<CpuMem>> InstallContainerInfos;

namespace {

constexpr char kMetricsPath[] = "/metrics";
constexpr char kSdModeFile[] = "file";

// Each key equals its value, so one lookup both checks an option and gives its text. A value
// listed twice gives one entry, since emplace keeps the first.
std::map<std::string, std::string> selfMap(std::initializer_list<const char*> values) {
  std::map<std::string, std::string> m;
  for (const char* v : values) m.emplace(v, v);
  return m;
}

}  // namespace

Result<std::vector<std::string>> GetAlertManagerList() {
  if (Manager == nullptr) return std::vector<std::string>{};
  std::string addr = grpc_util::JoinHostPort(Manager->PublicVip, Manager->AlertmanagerPort);
  if (!grpc_util::IsHostPort(addr)) {
    return logging::Errorf("alertmanager address %q of PublicVip %q and AlertmanagerPort %d is not host:port", addr,
                           Manager->PublicVip, Manager->AlertmanagerPort);
  }
  return std::vector<std::string>{std::move(addr)};
}
std::vector<std::string> GetManagerTargets() {
  return Manager != nullptr ? Manager->Targets : std::vector<std::string>{};
}
int64_t GetWebPort() { return Manager != nullptr ? Manager->WebPort : 0; }
int64_t GetQuerierPort() { return Manager != nullptr ? Manager->PrometheusPort : 0; }

Error Init() {
  AgentConnPool();  // made here, empty, so that start-up decides when

  // A fresh Master drops the state of an earlier call. A second Init therefore also makes a new
  // StopChan, and code still holding the earlier one no longer shares a channel with HaLock.
  HaLock = ha::Master{};
  HaLock.keyname = std::string(kHaLockKeyPrefix) + kProductShortName;
  HaLock.Locker.LcokerKeyName = HaLock.keyname;
  HaLock.Locker.Forwardstep = 45;
  HaLock.Locker.lockRetryInterval = std::chrono::seconds(3);
  HaLock.StopChan = std::make_shared<ha::IntChan>(1);
  HaLock.KeepLockAnyway = false;

  // A repeated Init keeps the first pool, so pointers to it stay valid.
  if (POOL == nullptr) POOL = new WorkerPool(kPoolCapacity);  // threads start with the first task

  NameEntryID.clear();
  EntryIDName.clear();
  EntryIDCron.clear();
  Ssv.clear();

  AllSNMPConfPath = {
      {"snmpd.conf", "./conf/templates/snmp/snmpd.conf"},
      {"snmptrapd.conf", "./conf/templates/snmp/snmptrapd.conf"},
      {"snmp.sh", "./bin/snmp/snmp.sh"},
      {"snmptrap.sh", "./bin/snmp/snmptrap.sh"},
      {"msg.code", "./bin/snmp/msg.code"},
      {"Storage-MIB.mib", "./bin/snmp/Storage-MIB.mib"},
  };
  MsgFlagsMap = selfMap({"NoAuthNoPriv", "AuthNoPriv", "AuthPriv"});
  AuthProtocolMap = selfMap({"SHA", "MD5"});
  PrivacyProtocolMap = selfMap({"AES", "DES"});

  BuiltinGroups = {{"root", true}, {"bin", true}, {"daemon", true}, {"adm", true}, {"sys", true}};
  BuiltinUsers = {{"root", true}};

  SdMap.clear();
  for (::agent::Module m : {::agent::AGENT, ::agent::PD, ::agent::TIKV, ::agent::KRD, ::agent::FSMGT, ::agent::NFS,
                            ::agent::OSD, ::agent::ECIndex, ::agent::QMONITOR}) {
    SdMap[m] = SdInfo{kSdModeFile, kMetricsPath};
  }

  ModuleInfos.clear();
  InstallContainerInfos.clear();

  // On a first call, a failure here returns before RegisterRules: the tables above are filled, but
  // the validator is left without the system's rules.
  if (Error err = InitTrans("zh")) return NewError(fmt::Sprintf(kInitTransFailed, err));
  return RegisterRules(StructValidator());
}

}  // namespace tunvex::common
