/*
 * Describes the tables of the system records and guards the values of sensitive settings. Two name
 * lists decide how a SysConfig value is treated: secrets are sealed so that they can be opened
 * again, verifier passwords are hashed one way, and other values stay as given. Whole-record
 * writes pass through the hooks into protect(), while updates of single columns take a separate
 * path that applies the same rules to the columns being set. On the way out, loaded secrets are
 * sealed in memory, and JSON and the SQL trace get masks. The registration functions at the end
 * hand the record types to the model registry.
 */
#include "pkg/model/sys.h"

#include "pkg/base/fmt.h"
#include "pkg/logging/logging.h"

namespace tunvex::model {
namespace {

// A setting is identified by its group and key together. The views point at string literals, which
// live as long as the program.
struct SettingName {
  std::string_view type;
  std::string_view key;
};

// Secrets of outside services that the manager must use in clear.
constexpr SettingName kSecretSettings[] = {{"email", "password"}, {"wechat", "secret"}, {"dingtalk", "custom_robot"}};
// Passwords that the manager only verifies.
constexpr SettingName kVerifierSettings[] = {{"pm_auth", "basic_auth_password"}};

// Both parts must match exactly, case included, in the same entry. For example ("email",
// "password") is in the first list, but ("email", "secret") is not, although both words occur
// there. The array length is deduced, so a new entry needs no other change.
template <size_t N>
bool listed(const SettingName (&names)[N], std::string_view type, std::string_view key) {
  for (const SettingName& n : names) {
    if (n.type == type && n.key == key) return true;
  }
  return false;
}

}  // namespace

// DB_FIELD expands to a call on the builder, so the columns form one chain that Build() ends.
DB_DESCRIPTOR(DistLocker) {
  return builder.DB_FIELD(Instance, {.Type = "text", .Comment = "address of the lock's owner"})
      .DB_FIELD(Version, {.Type = "bigint", .Comment = "version counter of the lock"})
      .DB_FIELD(ExpireTime, {.Type = "bigint", .Comment = "time the lock expires"})
      .Embed<ModelBase>()
      .Build();
}

DB_DESCRIPTOR(ResourcesSyncRecord) {
  return builder.DB_FIELD(StartTime, {.Type = "timestamp", .Comment = "start of the synchronisation"})
      .DB_FIELD(EndTime, {.Type = "timestamp", .Comment = "end of the synchronisation"})
      .DB_FIELD(ResourceName, {.Type = "varchar(255)", .Comment = "resource synchronised"})
      .DB_FIELD(TriggerType, {.Type = "varchar(255)", .Comment = "how the synchronisation was triggered"})
      .DB_FIELD(SyncStatus, {.Type = "varchar(255)", .Comment = "state of the synchronisation"})
      .Embed<ModelBase>()
      .Build();
}

// RunStatus goes by status in JSON, while its column keeps the name derived from the field. Code
// that maps JSON keys to columns must not assume they are equal here.
DB_DESCRIPTOR(SystemBackup) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(Name, {.Type = "varchar(54)", .Comment = "backup file name"})
      .DB_FIELD(RunStatus,
                {.Type = "varchar(32)", .Json = "status", .Comment = "state of the backup run", .Validate = "required"})
      .DB_FIELD(Size, {.Type = "decimal", .Comment = "size of the backup file", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .DB_FIELD(BackupType, {.Type = "varchar(32)", .Comment = "kind of backup", .Validate = "required"})
      .Build();
}

DB_DESCRIPTOR(BackUpEvent) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(ResourceType, {.Type = "varchar(64)", .Comment = "kind of resource"})
      .DB_FIELD(ResourceObject, {.Type = "varchar(64)", .Comment = "resource object"})
      .DB_FIELD(Description, {.Type = "varchar(64)", .Comment = "description of the event"})
      .DB_FIELD(Level, {.Type = "varchar(64)", .Comment = "level of the event"})
      .Build();
}

// Both column names are given explicitly, because the names derived from UserName and PassWord
// would be split at the inner capital, as in user_name.
DB_DESCRIPTOR(SysBackupServer) {
  // The password column is wider than the clear value's varchar(64): it
  // holds the encrypted form (secret.h).
  return builder.Embed<ModelBase>()
      .DB_FIELD(UserName, {.Column = "username",
                           .Type = "varchar(64)",
                           .Comment = "account on the backup server",
                           .Validate = "required"})
      .DB_FIELD(PassWord, {.Column = "password",
                           .Type = "varchar(512)",
                           .Comment = "password of the account, encrypted",
                           .Validate = "required"})
      .DB_FIELD(IpPort, {.Type = "text", .Comment = "address and port of the backup server", .Validate = "required"})
      .DB_FIELD(BackupPath, {.Type = "text", .Comment = "directory for backups on the server", .Validate = "required"})
      .Build();
}

// CostTime is a duration in seconds and is a column of its own; nothing in this table derives it
// from the start and end times.
DB_DESCRIPTOR(InfoCollect) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(RunStatus,
                {.Type = "varchar(32)", .Comment = "state of the information collection", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .DB_FIELD(TraceId, {.Type = "varchar(255)", .Comment = "trace id of the request"})
      .DB_FIELD(CollectStartTime, {.Type = "bigint", .Comment = "start of the collection"})
      .DB_FIELD(CollectEndTime, {.Type = "bigint", .Comment = "end of the collection"})
      .DB_FIELD(CostTime, {.Type = "bigint", .Comment = "duration, in seconds"})
      .DB_FIELD(StartTime, {.Type = "bigint", .Comment = "start of the task"})
      .DB_FIELD(EndTime, {.Type = "bigint", .Comment = "end of the task"})
      .DB_FIELD(AgentFileMap, {.Type = "text", .Json = "_", .Comment = "files collected, per node agent"})
      .DB_FIELD(Progress, {.Type = "decimal", .Comment = "progress of the collection"})
      .Build();
}

DB_DESCRIPTOR(Inspection) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(Name, {.Type = "text", .Comment = "inspection result file name"})
      .DB_FIELD(Status, {.Type = "text", .Comment = "state of the inspection run", .Validate = "required"})
      .DB_FIELD(Size, {.Type = "decimal", .Comment = "size of the result file", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "failure message"})
      .DB_FIELD(InspectionStartTime, {.Type = "bigint", .Comment = "start of the inspection"})
      .DB_FIELD(InspectionEndTime, {.Type = "bigint", .Comment = "end of the inspection"})
      .Build();
}

// Settings listed here can be read back in clear through Value(). The two lists share no entry, so
// the order in which the callers test them does not change the outcome.
bool SysConfig::IsSecretSetting(std::string_view type, std::string_view key) {
  return listed(kSecretSettings, type, key);
}

// Settings listed here are kept as a hash, so the original password cannot be recovered from the
// row.
bool SysConfig::IsVerifierSetting(std::string_view type, std::string_view key) {
  return listed(kVerifierSettings, type, key);
}

// Takes a clear value and stores the form that the setting needs. ConfigType and ConfigKey must be
// set before the call, since they choose the branch; with both still empty, a password would be
// kept as plain text until a later write hook protects it. On an error the old ConfigValue stays.
Error SysConfig::SetValue(std::string_view value) {
  if (IsSecretSetting(ConfigType, ConfigKey)) {
    // As Secret::Set: a text already in the sealed form is no clear value.
    Result<Secret> sealed = Secret::Seal(value);
    if (sealed.err) return sealed.err;
    // Reached only after sealing succeeded, so a failure cannot leave half a value behind.
    ConfigValue = sealed.value.Stored();
  } else if (IsVerifierSetting(ConfigType, ConfigKey) && !value.empty()) {
    // A hash is refused here because hashing it again would give a verifier that matches the hash
    // text and not the password. protect() keeps a hash instead, since it also sees values that
    // were loaded from the table.
    if (IsPasswordHash(value)) return logging::Errorf("a password verifier was given where a clear password belongs");
    Result<std::string> hash = HashPassword(value);
    if (hash.err) return hash.err;
    ConfigValue = std::move(hash.value);
  } else {
    // Ordinary settings end here, and so does an empty verifier password: it is stored as empty
    // text and not as the hash of an empty password.
    ConfigValue = std::string(value);
  }
  return Error();
}

// Gives the value for use: a secret is opened, and a failure to open it reaches the caller in the
// result. For a verifier setting the caller gets the hash, which is good for checking a password
// but not for sending one.
Result<std::string> SysConfig::Value() const {
  if (IsSecretSetting(ConfigType, ConfigKey)) return OpenText(ConfigValue.Stored());
  return ConfigValue.Stored();
}

// Brings the record into its protected form before a write. It may run on a record that is
// protected already, such as one that was loaded, changed elsewhere and saved, so values in the
// right form must pass unchanged.
Error SysConfig::protect() {
  if (IsSecretSetting(ConfigType, ConfigKey)) {
    if (!DefaultValue.Empty()) {
      // sealValue() handles ConfigValue alone, so a default accepted here would be written to its
      // column in clear.
      return logging::Errorf("setting %s/%s is a secret and takes no default value", ConfigType, ConfigKey);
    }
    return sealValue();
  } else if (IsVerifierSetting(ConfigType, ConfigKey)) {
    // Both values of a verifier setting may hold a password, so both are hashed in place. If the
    // second hash fails, the first is already replaced in the record, but the error stops the
    // write.
    for (SettingValue* v : {&ConfigValue, &DefaultValue}) {
      // Empty means not set and stays so. An existing hash is skipped because a second round of
      // hashing on each save would make the real password stop matching.
      if (v->Empty() || IsPasswordHash(v->Stored())) continue;
      Result<std::string> hash = HashPassword(v->Stored());
      if (hash.err) return hash.err;
      *v = std::move(hash.value);
    }
  }
  return Error();
}

// Encrypts a clear value of a secret setting; a sealed one is kept.
Error SysConfig::sealValue() {
  // Without the sealed check, each save would add a layer of encryption and a single OpenText in
  // Value() would no longer give the clear text.
  if (ConfigValue.Empty() || IsSealed(ConfigValue.Stored())) return Error();
  Result<std::string> sealed = SealText(ConfigValue.Stored());
  if (sealed.err) return sealed.err;
  // The clear text is replaced only once the sealed form exists; on an error the record keeps what
  // it had.
  ConfigValue = std::move(sealed.value);
  return Error();
}

namespace {

// The columns that may carry a sensitive value, in the order in which protectColumnSet() examines
// them.
constexpr const char* kValueColumns[] = {"config_value", "default_value"};

// The values of a secret or verifier setting stay out of the SQL trace in
// every form (clear, sealed, hash), whatever handle writes them.
void maskValues(db::HookScope& tx) {
  tx.MaskInTrace("config_value");
  tx.MaskInTrace("default_value");
}

// Masking treats both kinds alike: a hash is hidden as well as a sealed secret.
bool isGuarded(std::string_view type, std::string_view key) {
  return SysConfig::IsSecretSetting(type, key) || SysConfig::IsVerifierSetting(type, key);
}

}  // namespace

// The base hook comes first, and its failure ends the insert. The names are read from the record
// itself, so they must be filled in before it is inserted. Masking is requested before protect()
// changes the values.
Error SysConfig::BeforeCreate(db::HookScope& tx) {
  if (Error err = ModelBase::BeforeCreate(tx)) return err;
  if (isGuarded(ConfigType, ConfigKey)) maskValues(tx);
  return protect();
}

Error SysConfig::BeforeUpdate(db::HookScope& tx) {
  if (Error err = ModelBase::BeforeUpdate(tx)) return err;
  // This branch must precede the checks on ConfigType and ConfigKey: with single columns being set
  // those members are empty, so the row would pass for an ordinary setting and its value would be
  // written unprotected.
  if (tx.ColumnSet()) return protectColumnSet(tx);
  if (isGuarded(ConfigType, ConfigKey)) maskValues(tx);
  return protect();
}

// Seals a secret that the table still holds in clear, in memory only; the row itself changes when
// the record is next saved. This way Value() can open what it finds, and the column codec
// recognises the value as sealed. A sealing error is returned from the hook. Verifier settings are
// left as loaded.
Error SysConfig::AfterFind(db::HookScope&) {
  if (!IsSecretSetting(ConfigType, ConfigKey)) return Error();
  return sealValue();
}

// Replaces the values in the finished JSON of a guarded setting. The codec masks sealed text by
// itself, but it does not know the setting's name, so hashes and values still in clear are hidden
// here. An empty value stays empty, which lets a reader tell an unset password from a set one.
void SysConfig::MaskJson(db::Json& out) const {
  if (!isGuarded(ConfigType, ConfigKey)) return;
  if (!ConfigValue.Empty()) out["config_value"] = std::string(kSecretMask);
  if (!DefaultValue.Empty()) out["default_value"] = std::string(kSecretMask);
}

// The hook's record is a zero value here: whether the row is a secret or
// verifier setting shows only in the columns the update sets. An update
// that does not name the setting may be writing such a row's values: they
// are masked, and taken only in a protected form. One that names it holds
// the rules of a whole-record write, column by column.
Error SysConfig::protectColumnSet(db::HookScope& tx) const {
  // A null pointer means that the update does not set the column, which differs from setting it to
  // NULL; the checks below treat the two cases separately.
  const db::Param* type = tx.ColumnValue("config_type");
  const db::Param* key = tx.ColumnValue("config_key");
  // True when exactly one of the two is set. Setting config_type alone, for example, yields an
  // error that names config_key as the missing column.
  if ((type == nullptr) != (key == nullptr)) {
    // A rename by one of them may make the row a secret setting unseen.
    return logging::Errorf("column %s of sys_config: a column-set update that sets config_type or config_key sets both",
                           std::string(type == nullptr ? "config_type" : "config_key"));
  }
  // After the check above both pointers are null or neither is, so testing type alone makes it
  // safe to read through key. A name set to NULL counts as not named.
  const bool named = type != nullptr && !type->null && !key->null;
  const bool guarded = named && isGuarded(type->text, key->text);
  // Without a name the row may be guarded, so masking is chosen on doubt. A named ordinary setting
  // keeps its values visible in the trace.
  if (!named || guarded) maskValues(tx);
  if (!named) {
    for (const char* column : kValueColumns) {
      const db::Param* value = tx.ColumnValue(column);
      // These pass without a name: a column not set, NULL, empty text and a hash. None of them
      // puts a clear password into the row.
      if (value == nullptr || value->null || value->text.empty() || IsPasswordHash(value->text)) continue;
      // Sealed text is accepted for config_value alone, because a secret setting takes no default
      // value.
      if (std::string_view(column) == "config_value" && IsSealed(value->text)) continue;
      return logging::Errorf(
          "column %s of sys_config: a column-set update that does not set config_type and config_key takes only a "
          "protected value there (the setting may be a secret): save the record instead",
          std::string(column));
    }
    return Error();
  }
  // A named ordinary setting has no rules to apply, so its values are written as they are.
  if (!guarded) return Error();
  // Suppose a row named ("email", "host") is renamed to ("email", "password") and nothing else is
  // set: its old plain text would then sit under a secret's name. Requiring config_value forces a
  // fresh value that the loop below can protect.
  if (tx.ColumnValue("config_value") == nullptr) {
    return logging::Errorf(
        "column config_value of sys_config: a column-set update that names the setting %s/%s sets config_value too "
        "(the row may have held another setting's value, in clear)",
        type->text, key->text);
  }
  for (const char* column : kValueColumns) {
    const db::Param* value = tx.ColumnValue(column);
    if (value == nullptr || value->null) continue;
    // A scratch record carries the names and one value, so protect() applies its usual rules and
    // an error can be tied to the column at hand. With config_value "abc" for ("pm_auth",
    // "basic_auth_password"), v becomes a hash of "abc"; a non-empty default_value for ("email",
    // "password") is refused.
    SysConfig row;
    row.ConfigType = type->text;
    row.ConfigKey = key->text;
    // Must be a reference: protect() changes the member of row, and the result is read back
    // through v.
    SettingValue& v = std::string_view(column) == "config_value" ? row.ConfigValue : row.DefaultValue;
    v = value->text;
    if (Error err = row.protect()) return fmt::Errorf("column %s of sys_config: %v", std::string(column), err);
    // The column is replaced only if protection changed it; a value that came in sealed or hashed
    // goes on as given.
    if (v != value->text) tx.SetColumn(column, v.Stored());
  }
  return Error();
}

// The hook registrations connect the methods above to the database layer. Without the two write
// hooks a clear value would reach the table as given, and without MaskJson a verifier's hash would
// appear in the JSON. A new guarded setting needs an entry in the name lists and no change here.
DB_DESCRIPTOR(SysConfig) {
  // config_value is wider than the clear value's varchar(1024): secret
  // settings hold the encrypted form (secret.h).
  return builder.Embed<ModelBase>()
      .DB_FIELD(ConfigType, {.Type = "varchar(64)", .NotNull = true, .Comment = "group of the setting"})
      .DB_FIELD(ConfigKey, {.Type = "varchar(48)", .NotNull = true, .Comment = "key of the setting within its group"})
      .DB_FIELD(ConfigValue,
                {.Type = "varchar(8192)",
                 .NotNull = true,
                 .Comment = "current value; encrypted for a secret, a bcrypt hash for a verified password"})
      .DB_FIELD(DefaultValue, {.Type = "varchar(1024)", .Comment = "default value"})
      .DB_FIELD(Description, {.Type = "varchar(1024)", .Comment = "description of the setting"})
      .BeforeCreate(&T::BeforeCreate)
      .BeforeUpdate(&T::BeforeUpdate)
      .AfterFind(&T::AfterFind)
      .AfterToJson(&T::MaskJson)
      .TableName("sys_config")
      .Build();
}

// Community is declared not null whatever the version, so a v3 row needs a value there too, while
// the columns for v3 may be null.
DB_DESCRIPTOR(SnmpConfiguration) {
  // The three secret columns are wider than the clear value's
  // varchar(256): they hold the encrypted form (secret.h).
  return builder.Embed<ModelBase>()
      .DB_FIELD(TargetIP,
                {.Type = "varchar(64)", .NotNull = true, .Comment = "address of the SNMP manager that receives traps"})
      .DB_FIELD(Port, {.Type = "integer", .Comment = "port of the SNMP manager"})
      .DB_FIELD(Version, {.Type = "varchar(48)", .NotNull = true, .Comment = "SNMP version"})
      .DB_FIELD(Community,
                {.Type = "varchar(2048)", .NotNull = true, .Comment = "community string of SNMP v1 and v2c, encrypted"})
      .DB_FIELD(Username, {.Type = "varchar(256)", .Comment = "user name of SNMP v3 authentication"})
      .DB_FIELD(Password, {.Type = "varchar(2048)", .Comment = "password of SNMP v3 authentication, encrypted"})
      .DB_FIELD(AuthProtocol, {.Type = "varchar(128)", .Comment = "authentication protocol of SNMP v3"})
      .DB_FIELD(PrivacyProtocol, {.Type = "varchar(128)", .Comment = "privacy protocol of SNMP v3"})
      .DB_FIELD(PrivacyPwd, {.Type = "varchar(2048)", .Comment = "privacy key of SNMP v3, encrypted"})
      .DB_FIELD(EngineID, {.Type = "varchar(256)", .Comment = "SNMP engine id"})
      .DB_FIELD(SecurityLevel, {.Type = "varchar(128)", .Comment = "security level of SNMP v3"})
      .Build();
}

// A part for embedding: it has no primary key and no table name, and SystemSpecs takes its columns
// in below.
DB_DESCRIPTOR(SystemSpecsValue) {
  return builder.DB_FIELD(SpecsValue, {.Type = "varchar(255)", .NotNull = true, .Comment = "value of the item"})
      .DB_FIELD(Description, {.Type = "varchar(255)", .Comment = "description of the item"})
      .Build();
}

// SystemSpecs declares its own id and times, so this hook fills them. A given ID is kept, but both
// times and DefaultValue are overwritten: an item inserted with the value "8" gets the default
// "8", whatever default the caller had set. As this runs on insert, a later change of SpecsValue
// leaves the original default in place.
Error SystemSpecs::BeforeCreate(db::HookScope&) {
  if (ID.empty()) ID = NewRandomId();
  CreateTime = Now();
  UpdateTime = Now();
  DefaultValue = SpecsValue;
  return Error();
}

// The embedded value columns are placed between the default value and the times, at the point of
// the Embed call.
DB_DESCRIPTOR(SystemSpecs) {
  return builder.DB_FIELD(ID, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "primary key"})
      .DB_FIELD(Specs, {.Type = "varchar(255)", .NotNull = true, .Comment = "name of the specs set"})
      .DB_FIELD(SpecsType, {.Type = "varchar(255)", .NotNull = true, .Comment = "section of the specs set"})
      .DB_FIELD(SpecsKey, {.Type = "varchar(255)", .NotNull = true, .Comment = "key of the specs item"})
      .DB_FIELD(DefaultValue, {.Type = "varchar(255)", .Comment = "default value, the item's value when inserted"})
      .Embed<SystemSpecsValue>()
      .DB_FIELD(CreateTime, {.Type = "bigint", .Comment = "creation time, ms since the Unix epoch"})
      .DB_FIELD(UpdateTime, {.Type = "bigint", .Comment = "update time, ms since the Unix epoch"})
      .BeforeCreate(&T::BeforeCreate)
      .TableName("system_specs")
      .Build();
}

// Meant for embedding like SystemSpecsValue. ValueType and Module must be present, while the
// bounds and the enumerated values may be null, so code that reads a range has to cope with
// missing limits.
DB_DESCRIPTOR(SystemSpecsRangeValue) {
  return builder.DB_FIELD(ValueType, {.Type = "varchar(255)", .NotNull = true, .Comment = "kind of value"})
      .DB_FIELD(MinValue, {.Type = "decimal", .Comment = "smallest value allowed"})
      .DB_FIELD(MaxValue, {.Type = "decimal", .Comment = "largest value allowed"})
      .DB_FIELD(EnumValue, {.Type = "varchar(255)", .Comment = "allowed values of an enumerated item"})
      .DB_FIELD(Module, {.Type = "varchar(64)", .NotNull = true, .Comment = "module the item belongs to"})
      .DB_FIELD(IsModify, {.Type = "bool", .Comment = "whether the item may be changed"})
      .Build();
}

// Same filling of id and times as for SystemSpecs, but with no default to copy.
Error SystemSpecsRange::BeforeCreate(db::HookScope&) {
  if (ID.empty()) ID = NewRandomId();
  CreateTime = Now();
  UpdateTime = Now();
  return Error();
}

// A range refers to its item by SpecsKey alone, without the specs set or section. The column is
// declared neither unique nor a foreign key, so the table accepts several ranges for one key and
// keys that no item has.
DB_DESCRIPTOR(SystemSpecsRange) {
  return builder.DB_FIELD(ID, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "primary key"})
      .DB_FIELD(SpecsKey, {.Type = "varchar(255)", .NotNull = true, .Comment = "key of the item the range constrains"})
      .Embed<SystemSpecsRangeValue>()
      .DB_FIELD(CreateTime, {.Type = "bigint", .Comment = "creation time, ms since the Unix epoch"})
      .DB_FIELD(UpdateTime, {.Type = "bigint", .Comment = "update time, ms since the Unix epoch"})
      .BeforeCreate(&T::BeforeCreate)
      .TableName("system_specs_range")
      .Build();
}

// Code is unique besides the primary key of the base record, so a second description for the same
// operation is refused by the database.
DB_DESCRIPTOR(UrlDesc) {
  return builder.DB_FIELD(Code, {.Type = "bigint", .Unique = true, .Comment = "operation code", .Validate = "required"})
      .DB_FIELD(EnDesc,
                {.Type = "varchar(255)", .Comment = "English description of the operation", .Validate = "required"})
      .DB_FIELD(ZhDesc,
                {.Type = "varchar(255)", .Comment = "Chinese description of the operation", .Validate = "required"})
      .DB_FIELD(Audit, {.Type = "bigint", .Comment = "whether calls are audited: 1 yes, 0 no", .Validate = "required"})
      .Embed<ModelBase>()
      .TableName("url_desc")
      .Build();
}

// UrlCode holds an operation code as UrlDesc does, but no constraint links them, so a request can
// be recorded without a description. The duration and the two times are not marked as required,
// unlike the other own columns.
DB_DESCRIPTOR(RestAudit) {
  return builder
      .DB_FIELD(UserName, {.Type = "varchar(128)", .Comment = "account of the operator", .Validate = "required"})
      .DB_FIELD(Method, {.Type = "varchar(32)", .Comment = "HTTP method of the request", .Validate = "required"})
      .DB_FIELD(UrlCode, {.Type = "bigint", .Comment = "operation code of the request", .Validate = "required"})
      .DB_FIELD(Url, {.Type = "varchar(1024)", .Comment = "request path", .Validate = "required"})
      .DB_FIELD(Body, {.Type = "text", .Comment = "request body", .Validate = "required"})
      .DB_FIELD(Status, {.Type = "varchar(32)", .Comment = "status code of the response", .Validate = "required"})
      .DB_FIELD(Msg, {.Type = "text", .Comment = "response message in Chinese", .Validate = "required"})
      .DB_FIELD(EnMsg, {.Type = "text", .Comment = "response message in English", .Validate = "required"})
      .DB_FIELD(TraceId, {.Type = "varchar(64)", .Comment = "trace id of the request", .Validate = "required"})
      .DB_FIELD(Latency, {.Type = "bigint", .Comment = "duration of the request"})
      .DB_FIELD(RequestTime, {.Type = "bigint", .Comment = "time the request arrived"})
      .DB_FIELD(RespTime, {.Type = "bigint", .Comment = "time the response was sent"})
      .Embed<ModelBaseRegion>()
      .TableName("rest_audit")
      .Build();
}

// The command line is limited to 255 characters, while its two outputs are text columns without
// such a declared limit.
DB_DESCRIPTOR(BashAudit) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(User,
                {.Type = "varchar(128)", .Comment = "system account that ran the command", .Validate = "required"})
      .DB_FIELD(HostName, {.Type = "varchar(256)", .Comment = "host the command ran on", .Validate = "required"})
      .DB_FIELD(Cmd, {.Type = "varchar(255)", .Comment = "command line", .Validate = "required"})
      .DB_FIELD(Stdout, {.Type = "text", .Comment = "standard output of the command"})
      .DB_FIELD(Stderr, {.Type = "text", .Comment = "error output of the command"})
      .TableName("bash_audit")
      .Build();
}

DB_DESCRIPTOR(SyncCfg) {
  return builder
      .DB_FIELD(StorageClusterId, {.Type = "text", .Comment = "id of the storage cluster the setting goes to"})
      .DB_FIELD(Model, {.Type = "text", .Comment = "module the setting belongs to"})
      .DB_FIELD(Key, {.Type = "varchar(256)", .Comment = "key of the setting"})
      .DB_FIELD(DefaultValue, {.Type = "varchar(256)", .Comment = "default value"})
      .DB_FIELD(Value, {.Type = "varchar(256)", .Comment = "current value"})
      .Embed<ModelBaseRegion>()
      .Build();
}

// The id and times are declared here instead of coming from a base record, and this chain
// registers no insert hook, in contrast to SystemSpecs.
DB_DESCRIPTOR(Agreement) {
  return builder.DB_FIELD(Version, {.Type = "varchar(256)", .Comment = "version of the user agreement"})
      .DB_FIELD(Agree, {.Type = "varchar(256)", .Comment = "whether the agreement was accepted: \"Yes\" or \"No\""})
      .DB_FIELD(AgreeTime, {.Type = "bigint", .Comment = "time of the acceptance"})
      .DB_FIELD(ID, {.Type = "varchar(255)", .PrimaryKey = true, .Index = true, .Comment = "primary key"})
      .DB_FIELD(CreateTime, {.Type = "bigint", .Comment = "creation time"})
      .DB_FIELD(UpdateTime, {.Type = "bigint", .Comment = "update time"})
      .Build();
}

// The empty records passed in these functions only tell the registry which types to register;
// their contents carry no data.
void RegisterAuditLogTables() { registryModel(RestAudit{}, BashAudit{}); }
void RegisterAgreementTables() { registryModel(SyncCfg{}, Agreement{}); }
void RegisterLockerTables() { registryModel(DistLocker{}); }
void RegisterResourcesSyncTables() { registryModel(ResourcesSyncRecord{}); }
void RegisterSysBackupTables() {
  registryModel(SystemBackup{}, BackUpEvent{}, SysBackupServer{}, InfoCollect{}, Inspection{});
}
void RegisterSysConfigTables() { registryModel(SysConfig{}, SnmpConfiguration{}); }
// SystemSpecsValue is not passed, since its columns belong to this table. The same holds for
// SystemSpecsRangeValue in the next function.
void RegisterSystemSpecsTables() { registryModel(SystemSpecs{}); }
void RegisterSystemSpecsRangeTables() { registryModel(SystemSpecsRange{}); }
void RegisterUrlDescTables() { registryModel(UrlDesc{}); }

}  // namespace tunvex::model

namespace tunvex::db {

// Marks a parameter as masked when its text shows by its form that it is protected. Clear text
// cannot be recognised here, as the codec sees the value without the setting's name; the hooks
// mask by column for that case.
void ColumnCodec<model::SettingValue>::Write(const model::SettingValue& v, Param& out) {
  out.SetText(v.Stored());
  out.masked = model::IsSealed(v.Stored()) || model::IsPasswordHash(v.Stored());
}

// Hides sealed text even where no hook runs on the record. A hash passes through here and is
// masked by MaskJson().
void ColumnCodec<model::SettingValue>::ToJson(const model::SettingValue& v, Json& out) {
  out = model::IsSealed(v.Stored()) ? std::string(model::kSecretMask) : v.Stored();
}

void ColumnCodec<model::SettingValue>::FromJson(model::SettingValue& v, const Json& in, DecodeState& st) {
  // A client that reads a record and sends it back returns the mask in place of the secret.
  // Keeping the current value makes that harmless, whereas storing the mask would destroy the
  // secret. It works when decoding onto a loaded record; a fresh one keeps its empty value.
  if (in.is_string() && in.get_ref<const std::string&>() == model::kSecretMask) return;
  // The conversion works on a copy, so input that cannot be turned into text is reported and
  // leaves v as it was.
  std::string s = v.Stored();
  if (Error e = utils::CopyToString(Plain(in), s)) return st.Fail(e);
  v = std::move(s);
}

}  // namespace tunvex::db
