// System settings, system specs, housekeeping and audit tables: the
// manager's own settings (SysConfig) and SNMP trap targets, the system
// specs (sizing sets) and their ranges, the operation-code catalogue, the audit
// of REST calls and shell commands, system backups with their events and
// backup server, information collections, inspections, resource
// synchronisation runs, distributed locks, settings synchronised to storage
// clusters and the acceptance of the user agreement.
//
//   std::vector<model::SysConfig> rows = dao::sys::QuerySysConfigByType("ntp_server").value;
//   model::SysConfig& s = ...;                     // group "email", key "password"
//   if (Error err = s.SetValue(clear)) ...         // encrypted: a secret setting
//   Result<std::string> v = s.Value();             // decrypted where it is used
//
// Secret columns (the backup server's password, the SNMP community,
// password and privacy key) are model::Secret (secret.h). In sys_config the
// secret settings (IsSecretSetting) keep their value encrypted and the
// settings that hold a password verifier (IsVerifierSetting) keep a bcrypt
// hash; the records' insert and update hooks protect a clear value before
// it is bound and keep both value columns of such a row out of the SQL
// trace (the mask in their place), and the JSON form masks both values of
// such a row (and any encrypted value). Change such a value through
// SetValue and a whole-record write; a column-set update protects its
// values by the setting it names and takes only protected ones without it.
//
// Fields of the named text types (enums.h) are stored and read as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/db/column.h"
#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"
#include "pkg/model/secret.h"

namespace tunvex::model {

// One distributed lock held by one manager node (table "dist_lockers").
struct DistLocker : ModelBase {
  std::string Instance;
  int64_t Version = 0;
  int64_t ExpireTime = 0;

  static const db::Table<DistLocker>& Descriptor();
};

// One resource synchronisation run (table "resources_sync_records"); its
// start and end are SQL timestamps, NULL until set.
struct ResourcesSyncRecord : ModelBase {
  std::optional<db::Time> StartTime;
  std::optional<db::Time> EndTime;
  enums::ResourceName ResourceName;
  enums::TriggerType TriggerType;
  enums::SyncStatus SyncStatus;

  static const db::Table<ResourcesSyncRecord>& Descriptor();
};

// One backup of the manager's system data (table "system_backups").
struct SystemBackup : ModelBase {
  std::string Name;
  enums::BackupRunStatus RunStatus;  // JSON key "status"
  double Size = 0;
  std::string Msg;
  enums::BackupType BackupType;

  static const db::Table<SystemBackup>& Descriptor();
};

// One event of the backup function (table "back_up_events").
struct BackUpEvent : ModelBase {
  std::string ResourceType;
  std::string ResourceObject;
  std::string Description;
  std::string Level;

  static const db::Table<BackUpEvent>& Descriptor();
};

// The server that backups are sent to (table "sys_backup_servers").
struct SysBackupServer : ModelBase {
  std::string UserName;  // column and JSON key "username"
  Secret PassWord;       // column and JSON key "password"; protected
  std::string IpPort;
  std::string BackupPath;

  static const db::Table<SysBackupServer>& Descriptor();
};

// One collection of diagnostic information (table "info_collects").
struct InfoCollect : ModelBase {
  enums::InfoCollectRunStatus RunStatus;
  std::string Msg;
  std::string TraceId;
  int64_t CollectStartTime = 0;
  int64_t CollectEndTime = 0;
  int64_t CostTime = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  JSONMap AgentFileMap;  // JSON key "_"
  double Progress = 0;

  static const db::Table<InfoCollect>& Descriptor();
};

// One inspection run and its result file (table "inspections").
struct Inspection : ModelBase {
  std::string Name;
  enums::InspectStatus Status;
  double Size = 0;
  std::string Msg;
  int64_t InspectionStartTime = 0;
  int64_t InspectionEndTime = 0;

  static const db::Table<Inspection>& Descriptor();
};

// The value or default value of a system setting as stored: a plain text,
// an encrypted value (a secret setting) or a bcrypt verifier. Like a
// Secret it has no text form of its own: it converts to no text, so
// formatting or logging it does not compile (fmt::Formattable), and the
// text is reached only by name, Stored(). Its JSON form shows an encrypted
// value as kSecretMask, and the record masks both values of a secret or
// verifier setting, whatever their form (SysConfig::MaskJson). A bound
// value holding an encrypted text or a bcrypt verifier is masked in the
// SQL trace.
class SettingValue {
 public:
  SettingValue() = default;
  SettingValue(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit, set from texts
  SettingValue(const char* text) : text_(text) {}             // NOLINT: implicit, set from texts

  // The stored text: the value of a plain setting, the encrypted form of a
  // secret one (SysConfig::Value decrypts it), a verifier.
  const std::string& Stored() const { return text_; }
  bool Empty() const { return text_.empty(); }

  friend bool operator==(const SettingValue&, const SettingValue&) = default;

 private:
  std::string text_;
};

// One system setting, addressed by group (ConfigType) and key (ConfigKey)
// (table "sys_config").
struct SysConfig : ModelBase {
  std::string ConfigType;
  std::string ConfigKey;
  SettingValue ConfigValue;
  SettingValue DefaultValue;
  std::string Description;

  // The seeding order of the settings among the seeds (a runner may use
  // it): 0.
  int Order() const { return 0; }

  // The settings whose value is a secret of an outside service: "email"
  // "password", "wechat" "secret", "dingtalk" "custom_robot".
  static bool IsSecretSetting(std::string_view type, std::string_view key);
  // The settings that hold a password verifier: "pm_auth"
  // "basic_auth_password".
  static bool IsVerifierSetting(std::string_view type, std::string_view key);

  // Sets the value from a clear text: encrypted for a secret setting,
  // hashed (bcrypt) for a verifier setting, as given otherwise. A text that
  // already has the protected form is no clear value: a secret setting
  // refuses a sealed text, as Secret::Set does, and a verifier setting a
  // bcrypt verifier (IsPasswordHash), which hashed again would become the
  // password. A whole-record write takes either form as it is.
  Error SetValue(std::string_view value);
  // The value: decrypted for a secret setting; the stored text otherwise
  // (the verifier itself for a verifier setting).
  Result<std::string> Value() const;

  // ModelBase's hooks, then the protection of a clear value of a secret or
  // verifier setting, whose config_value and default_value the SQL trace
  // masks. A secret setting takes no default value; a verifier's default
  // is hashed like its value. A column-set update holds the same rules for
  // both value columns by the config_type and config_key it sets (both or
  // neither); one that names a secret or verifier setting sets config_value
  // too (the row may have been another setting, its value in clear).
  // Without them the row may be such a setting: its values are masked, and
  // it takes only a value already protected (config_value sealed or a
  // bcrypt verifier, default_value a verifier).
  Error BeforeCreate(db::HookScope& tx);
  Error BeforeUpdate(db::HookScope& tx);
  // After a read: a secret setting's value found in clear (written by
  // another writer or an earlier version) is encrypted, as a Secret column
  // does; without a usable key the read fails.
  Error AfterFind(db::HookScope& tx);
  // The JSON form of a secret or verifier setting shows both values as
  // kSecretMask ("" when empty), whatever their stored form: a verifier
  // would be open to offline guessing.
  void MaskJson(db::Json& out) const;

  static const db::Table<SysConfig>& Descriptor();

 private:
  Error protect();
  Error sealValue();
  Error protectColumnSet(db::HookScope& tx) const;
};

// One SNMP manager that receives the manager's traps (table
// "snmp_configurations").
struct SnmpConfiguration : ModelBase {
  std::string TargetIP;
  std::optional<uint16_t> Port;
  std::string Version;
  Secret Community;
  std::string Username;
  Secret Password;
  std::string AuthProtocol;
  std::string PrivacyProtocol;
  Secret PrivacyPwd;
  std::string EngineID;
  std::string SecurityLevel;

  static const db::Table<SnmpConfiguration>& Descriptor();
};

// The value part of a specs item (embedded in SystemSpecs).
struct SystemSpecsValue {
  std::string SpecsValue;
  std::string Description;

  static const db::Table<SystemSpecsValue>& Descriptor();
};

// One item of a system specs set (table "system_specs"). Its
// insert hook fills an empty ID, sets both times and sets DefaultValue to
// SpecsValue; no hook runs on update.
struct SystemSpecs : SystemSpecsValue {
  std::string ID;
  std::string Specs;
  std::string SpecsType;
  std::string SpecsKey;
  std::string DefaultValue;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;

  Error BeforeCreate(db::HookScope& tx);

  static const db::Table<SystemSpecs>& Descriptor();
};

// The range part of a specs range (embedded in SystemSpecsRange).
struct SystemSpecsRangeValue {
  std::string ValueType;
  double MinValue = 0;
  double MaxValue = 0;
  std::string EnumValue;
  std::string Module;
  bool IsModify = false;

  static const db::Table<SystemSpecsRangeValue>& Descriptor();
};

// The allowed range of one specs item (table "system_specs_range").
// Its insert hook fills an empty ID and sets both times; no hook runs on
// update.
struct SystemSpecsRange : SystemSpecsRangeValue {
  std::string ID;
  std::string SpecsKey;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;

  Error BeforeCreate(db::HookScope& tx);

  static const db::Table<SystemSpecsRange>& Descriptor();
};

// One entry of the operation-code catalogue (table "url_desc").
struct UrlDesc : ModelBase {
  int64_t Code = 0;
  std::string EnDesc;
  std::string ZhDesc;
  int64_t Audit = 0;

  static const db::Table<UrlDesc>& Descriptor();
};

// The audit of one REST call (table "rest_audit").
struct RestAudit : ModelBaseRegion {
  std::string UserName;
  std::string Method;
  int64_t UrlCode = 0;
  std::string Url;
  std::string Body;
  std::string Status;
  std::string Msg;
  std::string EnMsg;
  std::string TraceId;
  int64_t Latency = 0;
  int64_t RequestTime = 0;
  int64_t RespTime = 0;

  static const db::Table<RestAudit>& Descriptor();
};

// The audit of one shell command run on a host (table "bash_audit").
struct BashAudit : ModelBase {
  std::string User;
  std::string HostName;
  std::string Cmd;
  std::string Stdout;
  std::string Stderr;

  static const db::Table<BashAudit>& Descriptor();
};

// One setting synchronised to a storage cluster (table "sync_cfgs").
struct SyncCfg : ModelBaseRegion {
  std::string StorageClusterId;
  std::string Model;
  std::string Key;
  std::string DefaultValue;
  std::string Value;

  static const db::Table<SyncCfg>& Descriptor();
};

// The acceptance of one version of the user agreement (table "agreements");
// the writer sets every field, no hook runs.
struct Agreement {
  std::string Version;
  enums::AgreeStatus Agree;  // "Yes" or "No"
  int64_t AgreeTime = 0;
  std::string ID;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;

  static const db::Table<Agreement>& Descriptor();
};

// Start-up registration of the units of these tables; see tables.h for the
// order.
void RegisterAuditLogTables();          // RestAudit, BashAudit
void RegisterAgreementTables();         // SyncCfg, Agreement
void RegisterLockerTables();            // DistLocker
void RegisterResourcesSyncTables();     // ResourcesSyncRecord
void RegisterSysBackupTables();         // SystemBackup, BackUpEvent, SysBackupServer, InfoCollect, Inspection
void RegisterSysConfigTables();         // SysConfig, SnmpConfiguration
void RegisterSystemSpecsTables();       // SystemSpecs
void RegisterSystemSpecsRangeTables();  // SystemSpecsRange
void RegisterUrlDescTables();           // UrlDesc

}  // namespace tunvex::model

namespace tunvex::db {

// A setting's value is text; its JSON form masks an encrypted value, its
// SQL trace an encrypted value and a verifier.
template <>
struct ColumnCodec<model::SettingValue> {
  static constexpr std::string_view kTypeName = "string";
  static constexpr bool kProtected = true;  // a copy keeps the stored form (the JSON form may mask it)
  static std::string SqlType() { return "text"; }
  // Masked in the SQL trace when it holds an encrypted text or a bcrypt
  // verifier, whatever the setting.
  static void Write(const model::SettingValue& v, Param& out);
  static Error Read(model::SettingValue& v, const Cell& c) {
    v = std::string(c.data);
    return Error();
  }
  static bool IsZero(const model::SettingValue& v) { return v.Empty(); }
  static void ToJson(const model::SettingValue& v, Json& out);
  // kSecretMask leaves the value unchanged: the mask never becomes a value.
  static void FromJson(model::SettingValue& v, const Json& in, DecodeState& st);
};

}  // namespace tunvex::db
