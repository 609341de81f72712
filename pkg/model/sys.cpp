#include "pkg/model/sys.h"

#include "pkg/logging/logging.h"

namespace tunvex::model {
namespace {

struct SettingName {
  std::string_view type;
  std::string_view key;
};

// Secrets of outside services that the manager must use in clear.
constexpr SettingName kSecretSettings[] = {{"email", "password"}, {"wechat", "secret"}, {"dingtalk", "custom_robot"}};
// Passwords that the manager only verifies.
constexpr SettingName kVerifierSettings[] = {{"pm_auth", "basic_auth_password"}};

template <size_t N>
bool listed(const SettingName (&names)[N], std::string_view type, std::string_view key) {
  for (const SettingName& n : names) {
    if (n.type == type && n.key == key) return true;
  }
  return false;
}

}  // namespace

const db::Table<DistLocker>& DistLocker::Descriptor() {
  using T = DistLocker;
  static const auto table =
      db::TableBuilder<T>("DistLocker")
          .Field("Instance", &T::Instance, {.Type = "text", .Comment = "address of the lock's owner"})
          .Field("Version", &T::Version, {.Type = "bigint", .Comment = "version counter of the lock"})
          .Field("ExpireTime", &T::ExpireTime, {.Type = "bigint", .Comment = "time the lock expires"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<ResourcesSyncRecord>& ResourcesSyncRecord::Descriptor() {
  using T = ResourcesSyncRecord;
  static const auto table =
      db::TableBuilder<T>("ResourcesSyncRecord")
          .Field("StartTime", &T::StartTime, {.Type = "timestamp", .Comment = "start of the synchronisation"})
          .Field("EndTime", &T::EndTime, {.Type = "timestamp", .Comment = "end of the synchronisation"})
          .Field("ResourceName", &T::ResourceName, {.Type = "varchar(255)", .Comment = "resource synchronised"})
          .Field("TriggerType", &T::TriggerType,
                 {.Type = "varchar(255)", .Comment = "how the synchronisation was triggered"})
          .Field("SyncStatus", &T::SyncStatus, {.Type = "varchar(255)", .Comment = "state of the synchronisation"})
          .Embed<ModelBase>()
          .Build();
  return table;
}

const db::Table<SystemBackup>& SystemBackup::Descriptor() {
  using T = SystemBackup;
  static const auto table =
      db::TableBuilder<T>("SystemBackup")
          .Embed<ModelBase>()
          .Field("Name", &T::Name, {.Type = "varchar(54)", .Comment = "backup file name"})
          .Field(
              "RunStatus", &T::RunStatus,
              {.Type = "varchar(32)", .Json = "status", .Comment = "state of the backup run", .Validate = "required"})
          .Field("Size", &T::Size, {.Type = "decimal", .Comment = "size of the backup file", .Validate = "required"})
          .Field("Msg", &T::Msg, {.Type = "text", .Comment = "failure message"})
          .Field("BackupType", &T::BackupType,
                 {.Type = "varchar(32)", .Comment = "kind of backup", .Validate = "required"})
          .Build();
  return table;
}

const db::Table<BackUpEvent>& BackUpEvent::Descriptor() {
  using T = BackUpEvent;
  static const auto table =
      db::TableBuilder<T>("BackUpEvent")
          .Embed<ModelBase>()
          .Field("ResourceType", &T::ResourceType, {.Type = "varchar(64)", .Comment = "kind of resource"})
          .Field("ResourceObject", &T::ResourceObject, {.Type = "varchar(64)", .Comment = "resource object"})
          .Field("Description", &T::Description, {.Type = "varchar(64)", .Comment = "description of the event"})
          .Field("Level", &T::Level, {.Type = "varchar(64)", .Comment = "level of the event"})
          .Build();
  return table;
}

const db::Table<SysBackupServer>& SysBackupServer::Descriptor() {
  using T = SysBackupServer;
  // The password column is wider than the clear value's varchar(64): it
  // holds the encrypted form (secret.h).
  static const auto table =
      db::TableBuilder<T>("SysBackupServer")
          .Embed<ModelBase>()
          .Field("UserName", &T::UserName,
                 {.Column = "username",
                  .Type = "varchar(64)",
                  .Comment = "account on the backup server",
                  .Validate = "required"})
          .Field("PassWord", &T::PassWord,
                 {.Column = "password",
                  .Type = "varchar(512)",
                  .Comment = "password of the account, encrypted",
                  .Validate = "required"})
          .Field("IpPort", &T::IpPort,
                 {.Type = "text", .Comment = "address and port of the backup server", .Validate = "required"})
          .Field("BackupPath", &T::BackupPath,
                 {.Type = "text", .Comment = "directory for backups on the server", .Validate = "required"})
          .Build();
  return table;
}

const db::Table<InfoCollect>& InfoCollect::Descriptor() {
  using T = InfoCollect;
  static const auto table =
      db::TableBuilder<T>("InfoCollect")
          .Embed<ModelBase>()
          .Field("RunStatus", &T::RunStatus,
                 {.Type = "varchar(32)", .Comment = "state of the information collection", .Validate = "required"})
          .Field("Msg", &T::Msg, {.Type = "text", .Comment = "failure message"})
          .Field("TraceId", &T::TraceId, {.Type = "varchar(255)", .Comment = "trace id of the request"})
          .Field("CollectStartTime", &T::CollectStartTime, {.Type = "bigint", .Comment = "start of the collection"})
          .Field("CollectEndTime", &T::CollectEndTime, {.Type = "bigint", .Comment = "end of the collection"})
          .Field("CostTime", &T::CostTime, {.Type = "bigint", .Comment = "duration, in seconds"})
          .Field("StartTime", &T::StartTime, {.Type = "bigint", .Comment = "start of the task"})
          .Field("EndTime", &T::EndTime, {.Type = "bigint", .Comment = "end of the task"})
          .Field("AgentFileMap", &T::AgentFileMap,
                 {.Type = "text", .Json = "_", .Comment = "files collected, per node agent"})
          .Field("Progress", &T::Progress, {.Type = "decimal", .Comment = "progress of the collection"})
          .Build();
  return table;
}

const db::Table<Inspection>& Inspection::Descriptor() {
  using T = Inspection;
  static const auto table =
      db::TableBuilder<T>("Inspection")
          .Embed<ModelBase>()
          .Field("Name", &T::Name, {.Type = "text", .Comment = "inspection result file name"})
          .Field("Status", &T::Status,
                 {.Type = "text", .Comment = "state of the inspection run", .Validate = "required"})
          .Field("Size", &T::Size, {.Type = "decimal", .Comment = "size of the result file", .Validate = "required"})
          .Field("Msg", &T::Msg, {.Type = "text", .Comment = "failure message"})
          .Field("InspectionStartTime", &T::InspectionStartTime,
                 {.Type = "bigint", .Comment = "start of the inspection"})
          .Field("InspectionEndTime", &T::InspectionEndTime, {.Type = "bigint", .Comment = "end of the inspection"})
          .Build();
  return table;
}

bool SysConfig::IsSecretSetting(std::string_view type, std::string_view key) {
  return listed(kSecretSettings, type, key);
}

bool SysConfig::IsVerifierSetting(std::string_view type, std::string_view key) {
  return listed(kVerifierSettings, type, key);
}

Error SysConfig::SetValue(std::string_view value) {
  if (IsSecretSetting(ConfigType, ConfigKey)) {
    Result<std::string> sealed = SealText(value);
    if (sealed.err) return sealed.err;
    ConfigValue = std::move(sealed.value);
  } else if (IsVerifierSetting(ConfigType, ConfigKey) && !value.empty()) {
    Result<std::string> hash = HashPassword(value);
    if (hash.err) return hash.err;
    ConfigValue = std::move(hash.value);
  } else {
    ConfigValue = std::string(value);
  }
  return Error();
}

Result<std::string> SysConfig::Value() const {
  if (IsSecretSetting(ConfigType, ConfigKey)) return OpenText(ConfigValue);
  return std::string(ConfigValue);
}

Error SysConfig::protect() {
  if (IsSecretSetting(ConfigType, ConfigKey)) {
    if (!DefaultValue.empty()) {
      return logging::Errorf("setting %s/%s is a secret and takes no default value", ConfigType, ConfigKey);
    }
    if (ConfigValue.empty() || IsSealed(ConfigValue)) return Error();
    Result<std::string> sealed = SealText(ConfigValue);
    if (sealed.err) return sealed.err;
    ConfigValue = std::move(sealed.value);
  } else if (IsVerifierSetting(ConfigType, ConfigKey)) {
    for (std::string* v : {static_cast<std::string*>(&ConfigValue), &DefaultValue}) {
      if (v->empty() || IsPasswordHash(*v)) continue;
      Result<std::string> hash = HashPassword(*v);
      if (hash.err) return hash.err;
      *v = std::move(hash.value);
    }
  }
  return Error();
}

Error SysConfig::BeforeCreate(db::HookScope& tx) {
  if (Error err = ModelBase::BeforeCreate(tx)) return err;
  return protect();
}

Error SysConfig::BeforeUpdate(db::HookScope& tx) {
  if (Error err = ModelBase::BeforeUpdate(tx)) return err;
  return protect();
}

const db::Table<SysConfig>& SysConfig::Descriptor() {
  using T = SysConfig;
  // config_value is wider than the clear value's varchar(1024): secret
  // settings hold the encrypted form (secret.h).
  static const auto table =
      db::TableBuilder<T>("SysConfig")
          .Embed<ModelBase>()
          .Field("ConfigType", &T::ConfigType,
                 {.Type = "varchar(64)", .NotNull = true, .Comment = "group of the setting"})
          .Field("ConfigKey", &T::ConfigKey,
                 {.Type = "varchar(48)", .NotNull = true, .Comment = "key of the setting within its group"})
          .Field("ConfigValue", &T::ConfigValue,
                 {.Type = "varchar(8192)",
                  .NotNull = true,
                  .Comment = "current value; encrypted for a secret, a bcrypt hash for a verified password"})
          .Field("DefaultValue", &T::DefaultValue, {.Type = "varchar(1024)", .Comment = "default value"})
          .Field("Description", &T::Description, {.Type = "varchar(1024)", .Comment = "description of the setting"})
          .BeforeCreate(&T::BeforeCreate)
          .BeforeUpdate(&T::BeforeUpdate)
          .TableName("sys_config")
          .Build();
  return table;
}

const db::Table<SnmpConfiguration>& SnmpConfiguration::Descriptor() {
  using T = SnmpConfiguration;
  // The three secret columns are wider than the clear value's
  // varchar(256): they hold the encrypted form (secret.h).
  static const auto table =
      db::TableBuilder<T>("SnmpConfiguration")
          .Embed<ModelBase>()
          .Field("TargetIP", &T::TargetIP,
                 {.Type = "varchar(64)", .NotNull = true, .Comment = "address of the SNMP manager that receives traps"})
          .Field("Port", &T::Port, {.Type = "integer", .Comment = "port of the SNMP manager"})
          .Field("Version", &T::Version, {.Type = "varchar(48)", .NotNull = true, .Comment = "SNMP version"})
          .Field(
              "Community", &T::Community,
              {.Type = "varchar(2048)", .NotNull = true, .Comment = "community string of SNMP v1 and v2c, encrypted"})
          .Field("Username", &T::Username, {.Type = "varchar(256)", .Comment = "user name of SNMP v3 authentication"})
          .Field("Password", &T::Password,
                 {.Type = "varchar(2048)", .Comment = "password of SNMP v3 authentication, encrypted"})
          .Field("AuthProtocol", &T::AuthProtocol,
                 {.Type = "varchar(128)", .Comment = "authentication protocol of SNMP v3"})
          .Field("PrivacyProtocol", &T::PrivacyProtocol,
                 {.Type = "varchar(128)", .Comment = "privacy protocol of SNMP v3"})
          .Field("PrivacyPwd", &T::PrivacyPwd,
                 {.Type = "varchar(2048)", .Comment = "privacy key of SNMP v3, encrypted"})
          .Field("EngineID", &T::EngineID, {.Type = "varchar(256)", .Comment = "SNMP engine id"})
          .Field("SecurityLevel", &T::SecurityLevel, {.Type = "varchar(128)", .Comment = "security level of SNMP v3"})
          .Build();
  return table;
}

const db::Table<SystemSpecsValue>& SystemSpecsValue::Descriptor() {
  using T = SystemSpecsValue;
  static const auto table =
      db::TableBuilder<T>("SystemSpecsValue")
          .Field("SpecsValue", &T::SpecsValue,
                 {.Type = "varchar(255)", .NotNull = true, .Comment = "value of the item"})
          .Field("Description", &T::Description, {.Type = "varchar(255)", .Comment = "description of the item"})
          .Build();
  return table;
}

Error SystemSpecs::BeforeCreate(db::HookScope&) {
  if (ID.empty()) ID = NewRandomId();
  CreateTime = Now();
  UpdateTime = Now();
  DefaultValue = SpecsValue;
  return Error();
}

const db::Table<SystemSpecs>& SystemSpecs::Descriptor() {
  using T = SystemSpecs;
  static const auto table =
      db::TableBuilder<T>("SystemSpecs")
          .Field("ID", &T::ID, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "primary key"})
          .Field("Specs", &T::Specs, {.Type = "varchar(255)", .NotNull = true, .Comment = "name of the specs set"})
          .Field("SpecsType", &T::SpecsType,
                 {.Type = "varchar(255)", .NotNull = true, .Comment = "section of the specs set"})
          .Field("SpecsKey", &T::SpecsKey,
                 {.Type = "varchar(255)", .NotNull = true, .Comment = "key of the specs item"})
          .Field("DefaultValue", &T::DefaultValue,
                 {.Type = "varchar(255)", .Comment = "default value, the item's value when inserted"})
          .Embed<SystemSpecsValue>()
          .Field("CreateTime", &T::CreateTime, {.Type = "bigint", .Comment = "creation time, ms since the Unix epoch"})
          .Field("UpdateTime", &T::UpdateTime, {.Type = "bigint", .Comment = "update time, ms since the Unix epoch"})
          .BeforeCreate(&T::BeforeCreate)
          .TableName("system_specs")
          .Build();
  return table;
}

const db::Table<SystemSpecsRangeValue>& SystemSpecsRangeValue::Descriptor() {
  using T = SystemSpecsRangeValue;
  static const auto table =
      db::TableBuilder<T>("SystemSpecsRangeValue")
          .Field("ValueType", &T::ValueType, {.Type = "varchar(255)", .NotNull = true, .Comment = "kind of value"})
          .Field("MinValue", &T::MinValue, {.Type = "decimal", .Comment = "smallest value allowed"})
          .Field("MaxValue", &T::MaxValue, {.Type = "decimal", .Comment = "largest value allowed"})
          .Field("EnumValue", &T::EnumValue,
                 {.Type = "varchar(255)", .Comment = "allowed values of an enumerated item"})
          .Field("Module", &T::Module,
                 {.Type = "varchar(64)", .NotNull = true, .Comment = "module the item belongs to"})
          .Field("IsModify", &T::IsModify, {.Type = "bool", .Comment = "whether the item may be changed"})
          .Build();
  return table;
}

Error SystemSpecsRange::BeforeCreate(db::HookScope&) {
  if (ID.empty()) ID = NewRandomId();
  CreateTime = Now();
  UpdateTime = Now();
  return Error();
}

const db::Table<SystemSpecsRange>& SystemSpecsRange::Descriptor() {
  using T = SystemSpecsRange;
  static const auto table =
      db::TableBuilder<T>("SystemSpecsRange")
          .Field("ID", &T::ID, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "primary key"})
          .Field("SpecsKey", &T::SpecsKey,
                 {.Type = "varchar(255)", .NotNull = true, .Comment = "key of the item the range constrains"})
          .Embed<SystemSpecsRangeValue>()
          .Field("CreateTime", &T::CreateTime, {.Type = "bigint", .Comment = "creation time, ms since the Unix epoch"})
          .Field("UpdateTime", &T::UpdateTime, {.Type = "bigint", .Comment = "update time, ms since the Unix epoch"})
          .BeforeCreate(&T::BeforeCreate)
          .TableName("system_specs_range")
          .Build();
  return table;
}

const db::Table<UrlDesc>& UrlDesc::Descriptor() {
  using T = UrlDesc;
  static const auto table =
      db::TableBuilder<T>("UrlDesc")
          .Field("Code", &T::Code,
                 {.Type = "bigint", .Unique = true, .Comment = "operation code", .Validate = "required"})
          .Field("EnDesc", &T::EnDesc,
                 {.Type = "varchar(255)", .Comment = "English description of the operation", .Validate = "required"})
          .Field("ZhDesc", &T::ZhDesc,
                 {.Type = "varchar(255)", .Comment = "Chinese description of the operation", .Validate = "required"})
          .Field("Audit", &T::Audit,
                 {.Type = "bigint", .Comment = "whether calls are audited: 1 yes, 0 no", .Validate = "required"})
          .Embed<ModelBase>()
          .TableName("url_desc")
          .Build();
  return table;
}

const db::Table<RestAudit>& RestAudit::Descriptor() {
  using T = RestAudit;
  static const auto table =
      db::TableBuilder<T>("RestAudit")
          .Field("UserName", &T::UserName,
                 {.Type = "varchar(128)", .Comment = "account of the operator", .Validate = "required"})
          .Field("Method", &T::Method,
                 {.Type = "varchar(32)", .Comment = "HTTP method of the request", .Validate = "required"})
          .Field("UrlCode", &T::UrlCode,
                 {.Type = "bigint", .Comment = "operation code of the request", .Validate = "required"})
          .Field("Url", &T::Url, {.Type = "varchar(1024)", .Comment = "request path", .Validate = "required"})
          .Field("Body", &T::Body, {.Type = "text", .Comment = "request body", .Validate = "required"})
          .Field("Status", &T::Status,
                 {.Type = "varchar(32)", .Comment = "status code of the response", .Validate = "required"})
          .Field("Msg", &T::Msg, {.Type = "text", .Comment = "response message in Chinese", .Validate = "required"})
          .Field("EnMsg", &T::EnMsg, {.Type = "text", .Comment = "response message in English", .Validate = "required"})
          .Field("TraceId", &T::TraceId,
                 {.Type = "varchar(64)", .Comment = "trace id of the request", .Validate = "required"})
          .Field("Latency", &T::Latency, {.Type = "bigint", .Comment = "duration of the request"})
          .Field("RequestTime", &T::RequestTime, {.Type = "bigint", .Comment = "time the request arrived"})
          .Field("RespTime", &T::RespTime, {.Type = "bigint", .Comment = "time the response was sent"})
          .Embed<ModelBaseRegion>()
          .TableName("rest_audit")
          .Build();
  return table;
}

const db::Table<BashAudit>& BashAudit::Descriptor() {
  using T = BashAudit;
  static const auto table =
      db::TableBuilder<T>("BashAudit")
          .Embed<ModelBase>()
          .Field("User", &T::User,
                 {.Type = "varchar(128)", .Comment = "system account that ran the command", .Validate = "required"})
          .Field("HostName", &T::HostName,
                 {.Type = "varchar(256)", .Comment = "host the command ran on", .Validate = "required"})
          .Field("Cmd", &T::Cmd, {.Type = "varchar(255)", .Comment = "command line", .Validate = "required"})
          .Field("Stdout", &T::Stdout, {.Type = "text", .Comment = "standard output of the command"})
          .Field("Stderr", &T::Stderr, {.Type = "text", .Comment = "error output of the command"})
          .TableName("bash_audit")
          .Build();
  return table;
}

const db::Table<SyncCfg>& SyncCfg::Descriptor() {
  using T = SyncCfg;
  static const auto table =
      db::TableBuilder<T>("SyncCfg")
          .Field("StorageClusterId", &T::StorageClusterId,
                 {.Type = "text", .Comment = "id of the storage cluster the setting goes to"})
          .Field("Model", &T::Model, {.Type = "text", .Comment = "module the setting belongs to"})
          .Field("Key", &T::Key, {.Type = "varchar(256)", .Comment = "key of the setting"})
          .Field("DefaultValue", &T::DefaultValue, {.Type = "varchar(256)", .Comment = "default value"})
          .Field("Value", &T::Value, {.Type = "varchar(256)", .Comment = "current value"})
          .Embed<ModelBaseRegion>()
          .Build();
  return table;
}

const db::Table<Agreement>& Agreement::Descriptor() {
  using T = Agreement;
  static const auto table =
      db::TableBuilder<T>("Agreement")
          .Field("Version", &T::Version, {.Type = "varchar(256)", .Comment = "version of the user agreement"})
          .Field("Agree", &T::Agree,
                 {.Type = "varchar(256)", .Comment = "whether the agreement was accepted: \"Yes\" or \"No\""})
          .Field("AgreeTime", &T::AgreeTime, {.Type = "bigint", .Comment = "time of the acceptance"})
          .Field("ID", &T::ID, {.Type = "varchar(255)", .PrimaryKey = true, .Index = true, .Comment = "primary key"})
          .Field("CreateTime", &T::CreateTime, {.Type = "bigint", .Comment = "creation time"})
          .Field("UpdateTime", &T::UpdateTime, {.Type = "bigint", .Comment = "update time"})
          .Build();
  return table;
}

void RegisterAuditLogTables() { registryModel(RestAudit{}, BashAudit{}); }
void RegisterAgreementTables() { registryModel(SyncCfg{}, Agreement{}); }
void RegisterLockerTables() { registryModel(DistLocker{}); }
void RegisterResourcesSyncTables() { registryModel(ResourcesSyncRecord{}); }
void RegisterSysBackupTables() {
  registryModel(SystemBackup{}, BackUpEvent{}, SysBackupServer{}, InfoCollect{}, Inspection{});
}
void RegisterSysConfigTables() { registryModel(SysConfig{}, SnmpConfiguration{}); }
void RegisterSystemSpecsTables() { registryModel(SystemSpecs{}); }
void RegisterSystemSpecsRangeTables() { registryModel(SystemSpecsRange{}); }
void RegisterUrlDescTables() { registryModel(UrlDesc{}); }

}  // namespace tunvex::model

namespace tunvex::db {

void ColumnCodec<model::SettingValue>::ToJson(const model::SettingValue& v, Json& out) {
  out = model::IsSealed(v) ? std::string(model::kSecretMask) : std::string(v);
}

void ColumnCodec<model::SettingValue>::FromJson(model::SettingValue& v, const Json& in, DecodeState& st) {
  if (in.is_string() && model::IsSealed(v) && in.get_ref<const std::string&>() == model::kSecretMask) return;
  std::string s = v;
  if (Error e = utils::CopyToString(Plain(in), s)) return st.Fail(e);
  v = std::move(s);
}

}  // namespace tunvex::db
