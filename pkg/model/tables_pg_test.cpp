// Deployment, instance and system tables in a private database: column
// defaults, the system-specs hooks, named value types, and protected
// secrets and settings through real statements and their SQL trace. Their
// schema (the columns with special rules among them), a round trip of
// every column, the zero record and every protected column's insert are
// checked for every registered table by
// tests/support/table_harness_pg_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/sys.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace ts = testsupport;

// The whole suite shares one database, and the tests delete nothing: a row written by one test is
// still there for the next. Tests therefore find their rows by ID or by a value that no other test
// here writes. The handle copy, the key file and the SQL trace belong to the fixture object, so
// each test starts with its own.
class TablesPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before gen::MustExistTable() below: the registry builds its descriptors when it is
    // first read, from what was registered by then.
    RegisterTables();
    // AgentDocker's table is created by a call of its own, straight from its descriptor, apart
    // from the registry's list.
    const db::TableInfo* docker[] = {&AgentDocker::Descriptor()};
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_tables_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    // Set only once the database is open. If an ASSERT above fails, the pointer stays null and
    // SetUp reports that instead of copying from a null pointer.
    shared = new db::Orm(opened.value);
    ASSERT_FALSE(db::CreateTables(*shared, gen::MustExistTable()));
    ASSERT_FALSE(db::CreateTables(*shared, docker));
  }
  static void TearDownTestSuite() {
    delete shared;
    // Cleared so that a repeated run of the suite in one process cannot find a dangling pointer,
    // which would pass the null check in SetUp.
    shared = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(shared, nullptr);
    h = *shared;
  }

  // Keeps the first column of each row in the order the query returns them, so a caller that
  // compares the list needs an ORDER BY.
  std::vector<std::string> column(const std::string& sql, std::vector<std::string> args = {}) {
    std::vector<std::string> out;
    for (auto& row : ts::QueryTexts(h, sql, args)) out.push_back(row.at(0));
    return out;
  }
  // Reads by plain SQL, past the records and their hooks, and so gives the text as the column
  // holds it: clear, sealed or hashed.
  std::string one(const std::string& sql, std::vector<std::string> args = {}) { return ts::QueryText(h, sql, args); }
  // Takes what has been traced so far. A test that wants to judge one write alone calls it first
  // and drops the result.
  std::string traced() { return trace.Take(); }
  // Makes another file the secret key. Tests pass a path where no file exists to see what sealing,
  // opening and reading do without a key.
  void useKeyFile(const std::filesystem::path& key) { keyFile.Use(key); }

  static db::Orm* shared;
  db::Orm h;
  ts::SecretKeyFile keyFile;
  ts::SqlTrace trace;
  // Bound to a value of keyFile, so it has to be declared after it: members are initialised in the
  // order of their declaration.
  const std::filesystem::path& dir = keyFile.Dir();
};

db::Orm* TablesPg::shared = nullptr;

// An insert with ShutdownTimeout left unset ends with 60 in the row and in the record itself, so
// the caller sees the default without reading the row again; a given 15 is kept.
TEST_F(TablesPg, DeployTaskShutdownTimeoutDefault) {
  DeployTask zero;
  zero.ClusterId = "c1";
  ASSERT_FALSE(h.Insert(zero));
  EXPECT_EQ(zero.ShutdownTimeout, 60);
  DeployTask given;
  given.ShutdownTimeout = 15;
  ASSERT_FALSE(h.Insert(given));
  // Both IDs travel as one array literal, {id1,id2}, which the statement casts to text[]. The
  // numbers are cast to text and sorted as text, which still puts 15 before 60.
  EXPECT_EQ(column(R"(SELECT "shutdown_timeout"::text FROM "deploy_tasks" WHERE "id" = ANY($1::text[]) ORDER BY 1)",
                   {"{" + zero.ID + "," + given.ID + "}"}),
            (std::vector<std::string>{"15", "60"}));
}

TEST_F(TablesPg, SystemSpecsHooks) {
  SystemSpecs item;
  item.Specs = "default";
  item.SpecsType = "server";
  item.SpecsKey = "max_disks";
  item.SpecsValue = "24";
  // This and the CreateTime below are set to be overwritten: the insert hook copies SpecsValue,
  // 24, into DefaultValue and puts the current time in place of 1.
  item.DefaultValue = "ignored";
  item.CreateTime = 1;
  // Read before the insert as the lower bound for the stamped times; a CreateTime left at 1 would
  // fall below it.
  int64_t before = Now();
  ASSERT_FALSE(h.Insert(item));
  EXPECT_EQ(item.ID.size(), 36u);
  EXPECT_EQ(item.DefaultValue, "24");
  EXPECT_GE(item.CreateTime, before);
  EXPECT_GE(item.UpdateTime, item.CreateTime);

  // No update hook: update_time stays whatever the writer leaves there.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // DefaultValue follows SpecsValue at the insert alone: after this Save the row holds 36 with its
  // default still 24.
  item.SpecsValue = "36";
  ASSERT_FALSE(h.Save(item));
  // The pause above lets the clock move on, so an update_time stamped by this column set would
  // differ from the one item got at its insert.
  ASSERT_FALSE(h.Where("id = ?", item.ID).Updates<SystemSpecs>({db::Set("description", "by columns")}).err);
  SystemSpecs back;
  ASSERT_FALSE(h.Where("id = ?", item.ID).Take(back));
  EXPECT_EQ(back.SpecsValue, "36");
  EXPECT_EQ(back.DefaultValue, "24");
  EXPECT_EQ(back.Description, "by columns");
  EXPECT_EQ(back.UpdateTime, item.UpdateTime);
  EXPECT_EQ(back.CreateTime, item.CreateTime);

  SystemSpecsRange range;
  // A given ID must survive the insert, as the hook fills only an empty one.
  range.ID = "fixed-range";
  range.SpecsKey = "max_disks";
  range.ValueType = "int";
  range.Module = "volume";
  // A fraction that binary floating point holds exactly, so the value read back can be compared
  // for equality.
  range.MaxValue = 64.5;
  ASSERT_FALSE(h.Insert(range));
  EXPECT_EQ(range.ID, "fixed-range");
  EXPECT_GE(range.CreateTime, before);
  // Copied before the Save. Compared with range.UpdateTime itself, a Save that stamped both the
  // record and the row would go unnoticed.
  int64_t stamped = range.UpdateTime;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  range.IsModify = true;
  ASSERT_FALSE(h.Save(range));
  SystemSpecsRange rangeBack;
  ASSERT_FALSE(h.Where("id = ?", "fixed-range").Take(rangeBack));
  EXPECT_TRUE(rangeBack.IsModify);
  EXPECT_EQ(rangeBack.MaxValue, 64.5);
  EXPECT_EQ(rangeBack.UpdateTime, stamped);
}

// SNMP credentials: a NULL port, an unset password, the widest privacy key
// (the insert of every protected column is checked for every registered
// table by tests/support/table_harness_pg_test.cpp).
TEST_F(TablesPg, SnmpCredentialsWithANullPort) {
  SnmpConfiguration snmp;
  snmp.TargetIP = "192.0.2.9";
  snmp.Version = "v3";
  ASSERT_FALSE(snmp.Community.Set("public-community"));
  ASSERT_FALSE(snmp.PrivacyPwd.Set(std::string(256, 'k')));  // the widest clear value the column had
  ASSERT_FALSE(h.Insert(snmp));
  SnmpConfiguration snmpBack;
  ASSERT_FALSE(h.Where("id = ?", snmp.ID).Take(snmpBack));
  // NULL reads back as an absent value and not as port 0.
  EXPECT_FALSE(snmpBack.Port.has_value());
  EXPECT_TRUE(snmpBack.Password.Empty());
  EXPECT_EQ(snmpBack.Community.Reveal().value, "public-community");
  // The column has to hold the sealed form of all 256 characters, so the text is opened again and
  // compared whole.
  EXPECT_EQ(snmpBack.PrivacyPwd.Reveal().value, std::string(256, 'k'));
  snmpBack.Port = 162;
  ASSERT_FALSE(h.Save(snmpBack));
  ASSERT_FALSE(h.Where("id = ?", snmp.ID).Take(snmpBack));
  EXPECT_EQ(snmpBack.Port, 162);
  // The trace is taken here for the first time in this test, so it covers the insert, the save and
  // both reads.
  EXPECT_EQ(traced().find("public-community"), std::string::npos);
}

// Follows secret, plain and verifier settings through insert, save and read, and then takes the
// key away. The steps share their records and the key file, so the order matters: once the key is
// gone nothing more can be sealed or opened, and that part has to stay last.
TEST_F(TablesPg, SecretSettingsAreProtectedBeforeTheyAreBound) {
  // A seed row carries the clear value: the insert hook encrypts it.
  SysConfig robot;
  // Reading from JSON changes no clear value (only the mask is treated apart), so the record holds
  // robot-secret-1 in clear until Save runs the hooks.
  ASSERT_FALSE(db::Copy(robot, db::Json{{"id", "55732428-seed"},
                                        {"config_type", "dingtalk"},
                                        {"config_key", "custom_robot"},
                                        {"config_value", "robot-secret-1"}}));
  // The ID is given but no such row exists yet: Save tries an update, then inserts, and both
  // statements have to keep the value out of the trace.
  ASSERT_FALSE(h.Save(robot));
  SysConfig ntp;
  ntp.ConfigType = "ntp";
  ntp.ConfigKey = "ntp_to_ntp_offset";
  ntp.ConfigValue = "10";
  ASSERT_FALSE(h.Insert(ntp));
  EXPECT_EQ(traced().find("robot-secret-1"), std::string::npos);
  EXPECT_TRUE(IsSealed(one(R"(SELECT "config_value" FROM "sys_config" WHERE "id" = '55732428-seed')")));
  // This type and key pair is neither a secret nor a verifier setting, so its value is stored as
  // given.
  EXPECT_EQ(one(R"(SELECT "config_value" FROM "sys_config" WHERE "id" = $1)", {ntp.ID}), "10");

  // A clear value put in by hand is encrypted by the update hook.
  robot.ConfigValue = "robot-secret-2";
  ASSERT_FALSE(h.Save(robot));
  EXPECT_EQ(traced().find("robot-secret-2"), std::string::npos);
  SysConfig back;
  ASSERT_FALSE(h.Where("id = ?", "55732428-seed").Take(back));
  EXPECT_EQ(back.Value().value, "robot-secret-2");
  // The JSON form shows the mask even though the same record gives its clear text through Value().
  EXPECT_EQ(db::ToJsonValue(back)["config_value"], "******");

  // A clear value that merely starts like a sealed one is sealed too.
  const std::string lookalike = std::string(kSealedPrefix) + std::string(40, '!');
  // The text is the prefix of sealed texts followed by 40 exclamation marks. Judged by the prefix
  // alone it would be stored as it is, and Value() could not open it afterwards.
  robot.ConfigValue = lookalike;
  ASSERT_FALSE(h.Save(robot));
  ASSERT_FALSE(h.Where("id = ?", "55732428-seed").Take(back));
  EXPECT_EQ(back.Value().value, lookalike);
  robot.ConfigValue = back.ConfigValue;

  // The verified password is stored as a bcrypt hash, never encrypted.
  SysConfig basic;
  basic.ConfigType = "pm_auth";
  basic.ConfigKey = "basic_auth_password";
  basic.ConfigValue = "admin-clear";
  ASSERT_FALSE(h.Insert(basic));
  EXPECT_EQ(traced().find("admin-clear"), std::string::npos);
  std::string hash = one(R"(SELECT "config_value" FROM "sys_config" WHERE "id" = $1)", {basic.ID});
  // bcrypt puts a fresh salt into each hash, so the stored text cannot be compared with an
  // expected one; VerifyPassword hashes the clear text again with the salt found in the stored
  // hash.
  EXPECT_TRUE(VerifyPassword("admin-clear", hash)) << hash;

  // A secret setting takes no default (it would sit there in clear).
  SysConfig withDefault;
  withDefault.ConfigType = "email";
  withDefault.ConfigKey = "password";
  withDefault.DefaultValue = "smtp-secret";
  // ConfigValue is empty here, so the default value is the one ground for the refusal.
  EXPECT_TRUE(h.Insert(withDefault));

  // No usable key: nothing is written, and the error says why.
  useKeyFile(dir / "missing-key");
  SysConfig mail;
  mail.ConfigType = "email";
  mail.ConfigKey = "password";
  mail.ConfigValue = "smtp-clear";
  // The insert hook has to seal smtp-clear and cannot open the key file. Its error stops Insert
  // before a statement carries the value, which is why the trace below must not hold it.
  Error err = h.Insert(mail);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("open secret key file"), std::string::npos) << err.Text();
  // Counts over the whole shared table, so it also relies on withDefault having been refused and
  // on no earlier test leaving an email setting. A new test that writes one belongs after this
  // test.
  EXPECT_EQ(one(R"(SELECT count(*) FROM "sys_config" WHERE "config_type" = 'email')"), "0");
  EXPECT_EQ(traced().find("smtp-clear"), std::string::npos);
  // back was read while the key was still there, but it carries the sealed text; Value() opens
  // that anew on each call and now fails as well.
  EXPECT_TRUE(back.Value().err);
  // Nor is a clear value that another writer left read in clear.
  one(R"(INSERT INTO "sys_config" ("id", "config_type", "config_key", "config_value")
         VALUES ('legacy-mail', 'email', 'password', 'smtp-auth-code-123') RETURNING "id")");
  // Plain SQL runs no insert hook, so this row really holds clear text. AfterFind would encrypt it
  // on reading; without a key the read fails instead of handing the clear value to the caller.
  SysConfig legacy;
  Error read = h.Where("id = ?", "legacy-mail").Take(legacy);
  ASSERT_TRUE(read);
  EXPECT_NE(read.Text().find("open secret key file"), std::string::npos) << read.Text();
}

// Takes values of the named types through insert, plain SQL, a bound condition, a record read and
// JSON. None of these steps checks a value against its type's set or changes its letter case; a
// caller that cares has to ask IsValid(), which rejects PRIMARY below although it is stored and
// found.
TEST_F(TablesPg, NamedTypesStoreAndReadTheirTextUnchanged) {
  // Values in and out of their types' sets, and one of another letter case.
  Instance inst;
  inst.InstanceId = "named-types";
  inst.AzLevel = "PRIMARY";
  inst.CreatedBy = "k8s";
  inst.InstanceStatus = "running";
  inst.StopType = 4;
  ASSERT_FALSE(h.Insert(inst));
  AddrCert cert;
  cert.NetWorkType = 7;
  ASSERT_FALSE(h.Insert(cert));
  DeployTask task;
  task.Concurrency = "serial";
  task.Type = "deploy";
  task.TaskStatus = "running";
  ASSERT_FALSE(h.Insert(task));
  TaskRecord record;
  record.InstanceDeployStatus = "success";
  record.FuncType = "UPGRADE";
  ASSERT_FALSE(h.Insert(record));
  ResourcesSyncRecord sync;
  sync.ResourceName = "volume";
  sync.TriggerType = "manual";
  sync.SyncStatus = "";
  ASSERT_FALSE(h.Insert(sync));
  SystemBackup backup;
  backup.RunStatus = "completed";
  backup.BackupType = "full";
  ASSERT_FALSE(h.Insert(backup));
  InfoCollect collect;
  collect.RunStatus = "failed";
  ASSERT_FALSE(h.Insert(collect));
  Inspection inspection;
  inspection.Status = "ok";
  ASSERT_FALSE(h.Insert(inspection));
  Agreement agreement;
  // Agreement runs no hooks, so the test has to give the ID itself; the other records here leave
  // theirs to the insert.
  agreement.ID = "named-types";
  agreement.Agree = "Yes";
  ASSERT_FALSE(h.Insert(agreement));

  // One expectation: a column, the row's ID and the text that must stand there. Numeric types are
  // compared as text too, since the query casts each column: a StopType of 4 is expected as "4".
  struct Stored {
    const char* table;
    const char* column;
    std::string id;
    const char* text;
  };
  const Stored stored[] = {
      {"instances", "az_level", inst.ID, "PRIMARY"},
      {"instances", "created_by", inst.ID, "k8s"},
      {"instances", "instance_status", inst.ID, "running"},
      {"instances", "stop_type", inst.ID, "4"},
      {"addr_certs", "net_work_type", cert.ID, "7"},
      {"deploy_tasks", "concurrency", task.ID, "serial"},
      {"deploy_tasks", "type", task.ID, "deploy"},
      {"deploy_tasks", "task_status", task.ID, "running"},
      {"task_records", "instance_deploy_status", record.ID, "success"},
      {"task_records", "func_type", record.ID, "UPGRADE"},
      {"resources_sync_records", "resource_name", sync.ID, "volume"},
      {"resources_sync_records", "trigger_type", sync.ID, "manual"},
      {"resources_sync_records", "sync_status", sync.ID, ""},
      {"system_backups", "run_status", backup.ID, "completed"},
      {"system_backups", "backup_type", backup.ID, "full"},
      {"info_collects", "run_status", collect.ID, "failed"},
      {"inspections", "status", inspection.ID, "ok"},
      {"agreements", "agree", agreement.ID, "Yes"},
  };
  for (const Stored& s : stored) {
    // Names of tables and columns cannot be bound as parameters, so they are joined into the
    // statement in double quotes, from the fixed list above; the ID is bound.
    EXPECT_EQ(one(std::string("SELECT \"") + s.column + "\"::text FROM \"" + s.table + "\" WHERE \"id\" = $1", {s.id}),
              s.text)
        << s.table << "." << s.column;
  }

  // Read back through the records, found by a bound named value.
  Instance instBack;
  // Binds the named type itself instead of a plain string, so the condition has to encode the
  // value just as the insert did. Take can return the right row because no other instance in this
  // database is PRIMARY.
  ASSERT_FALSE(h.Where("az_level = ?", enums::AzLevel("PRIMARY")).Take(instBack));
  EXPECT_EQ(instBack.ID, inst.ID);
  EXPECT_EQ(instBack.AzLevel, "PRIMARY");
  EXPECT_FALSE(instBack.AzLevel.IsValid());
  EXPECT_EQ(instBack.CreatedBy, "k8s");
  EXPECT_EQ(instBack.StopType, 4);
  db::Json json = db::ToJsonValue(instBack);
  EXPECT_EQ(json["az_level"], "PRIMARY");
  EXPECT_EQ(json["created_by"], "k8s");
  EXPECT_EQ(json["instance_status"], "running");
  // A numeric named type stays a number in JSON: 4, not "4" as in the casts above.
  EXPECT_EQ(json["stop_type"], 4);
  TaskRecord recordBack;
  ASSERT_FALSE(h.Where("func_type = ?", enums::FuncType("UPGRADE")).Take(recordBack));
  EXPECT_EQ(recordBack.InstanceDeployStatus, "success");
  Agreement agreementBack;
  ASSERT_FALSE(h.Where("id = ?", agreement.ID).Take(agreementBack));
  EXPECT_EQ(agreementBack.Agree, "Yes");
  EXPECT_EQ(db::ToJsonValue(agreementBack)["agree"], "Yes");

  // The JSON form reads back into the named fields.
  Instance fromJson;
  // The JSON comes from a record read back from the database, so this closes the circle: the keys
  // and values that the record wrote are the ones it accepts, PRIMARY among them.
  ASSERT_FALSE(db::Copy(fromJson, json));
  EXPECT_EQ(fromJson.AzLevel, "PRIMARY");
  EXPECT_EQ(fromJson.InstanceStatus, "running");
}

// Writes one protected column as a whole record, as a clear and as a sealed value in a column set,
// and without a key, and reads the stored text by plain SQL after each stage. All of it works on
// one row, so each check depends on the write just before it.
TEST_F(TablesPg, ProtectedColumnsNeverStoreClearTextByRecordOrByColumns) {
  auto storedPassword = [&](const std::string& id) {
    return one(R"(SELECT "password" FROM "sys_backup_servers" WHERE "id" = $1)", {id});
  };
  // The record path.
  SysBackupServer server;
  server.UserName = "backup";
  ASSERT_FALSE(server.PassWord.Set("Record-Pass-1"));
  ASSERT_FALSE(h.Insert(server));
  ASSERT_FALSE(server.PassWord.Set("Record-Pass-2"));
  ASSERT_FALSE(h.Save(server));
  // Read after both writes, so it is the value bound by Save, Record-Pass-2, that is checked here.
  EXPECT_TRUE(IsSealed(storedPassword(server.ID)));

  // A clear value in a column set is sealed before it is bound; a sealed
  // one is taken as it is.
  Result<int64_t> n = h.Where("id = ?", server.ID).Updates<SysBackupServer>({db::Set("password", "Column-Pass-3")});
  ASSERT_FALSE(n.err) << n.err.Text();
  // The value is the number of rows changed. It shows that the condition met the row, which the
  // absence of an error does not.
  EXPECT_EQ(n.value, 1);
  std::string stored = storedPassword(server.ID);
  EXPECT_TRUE(IsSealed(stored)) << stored;
  SysBackupServer back;
  ASSERT_FALSE(h.Where("id = ?", server.ID).Take(back));
  // Being sealed proves little by itself, as the row held a sealed text before this update as
  // well; opening it shows that the new password arrived.
  EXPECT_EQ(back.PassWord.Reveal().value, "Column-Pass-3");
  Result<Secret> sealed = Secret::Seal("Column-Pass-4");
  ASSERT_FALSE(h.Where("id = ?", server.ID).Updates<SysBackupServer>({db::Set("password", sealed.value)}).err);
  // Compared as stored text, not as clear text: a value sealed a second time would differ from the
  // one given.
  EXPECT_EQ(storedPassword(server.ID), sealed.value.Stored());

  // Without a key nothing is written, and the error names the column.
  useKeyFile(dir / "missing-key");
  Result<int64_t> noKey = h.Where("id = ?", server.ID).Updates<SysBackupServer>({db::Set("password", "No-Key-5")});
  ASSERT_TRUE(noKey.err);
  EXPECT_NE(noKey.err.Text().find("column password of sys_backup_servers"), std::string::npos) << noKey.err.Text();
  // The row still holds the sealed form of Column-Pass-4, the last write that went through.
  EXPECT_EQ(storedPassword(server.ID), sealed.value.Stored());

  std::string trace = traced();
  // The common beginnings cover Record-Pass-1 and 2 and Column-Pass-3 and 4, so a failure names
  // the way of writing, not the single write.
  for (const char* clear : {"Record-Pass", "Column-Pass", "No-Key-5"}) {
    EXPECT_EQ(trace.find(clear), std::string::npos) << clear;
  }
}

// A column set of a setting's values holds the rules of a whole-record
// write for both value columns. It cannot see the row's setting unless it
// names it (config_type and config_key, both or neither): named, a clear
// value is sealed for a secret and hashed for a verifier (its default
// too), a verifier kept, a secret's default refused, and a rename into
// such a setting sets the value too; unnamed, only a protected value is
// taken. A refusal names the column and writes nothing.
TEST_F(TablesPg, SettingColumnSetsHoldTheRulesOfWholeRecordWrites) {
  // A text in the form of a bcrypt verifier: 7 characters for version and cost, then 53 for salt
  // and hash, 60 in all. The cases need its form, not a password that matches it.
  const std::string hash = "$2b$04$" + std::string(53, 'h');
  // Sealed with this test's key, so that OpenText can open it again when the row is checked.
  const std::string sealed = SealText("Sealed-Robot-1").value;
  ASSERT_TRUE(IsSealed(sealed));
  enum class Form { Clear, Sealed, Hashed };
  // What one value column must hold after the update. A default {} means clear and empty; in the
  // refused cases it is a mere filler.
  struct Holds {
    Form form;
    std::string clear;  // the value as given (a verifier given is kept)
  };
  using Update = std::function<Result<int64_t>(const db::Query&)>;
  // One update tried on a fresh row of its own. With refused set, the error has to begin with that
  // text and the row has to stay as it was; value and def are then not looked at.
  struct Case {
    const char* name;
    const char* type;  // the row's setting before the update
    const char* key;
    Update update;
    std::string refused;  // the start of the error; "" when taken
    Holds value, def;     // what the row holds after an update taken
  };
  // Some of the lambdas hold sealed and hash by reference, so both have to be declared before the
  // list and outlive it.
  const Case cases[] = {
      {"a secret's value alone",
       "dingtalk",
       "custom_robot",
       [](const db::Query& q) { return q.Updates<SysConfig>({db::Set("config_value", "Robot-Secret-2")}); },
       "column config_value of sys_config: a column-set update that does not set config_type and config_key takes "
       "only a protected value there",
       {},
       {}},
      {"a secret's sealed value alone",
       "dingtalk",
       "custom_robot",
       [&](const db::Query& q) { return q.Updates<SysConfig>({db::Set("config_value", sealed)}); },
       "",
       {Form::Sealed, "Sealed-Robot-1"},
       {Form::Clear, ""}},
      {"a secret's value, the setting named",
       "dingtalk",
       "custom_robot",
       [](const db::Query& q) {
         // The set itself tells which setting the row is, so a clear value can be sealed; the
         // first case sends one without the names and is refused.
         return q.Updates<SysConfig>({db::Set("config_type", "dingtalk"), db::Set("config_key", "custom_robot"),
                                      db::Set("config_value", "Robot-Secret-3")});
       },
       "",
       {Form::Sealed, "Robot-Secret-3"},
       {Form::Clear, ""}},
      {"a secret's default alone",
       "dingtalk",
       "custom_robot",
       [](const db::Query& q) { return q.Updates<SysConfig>({db::Set("default_value", "clear-default-A")}); },
       "column default_value of sys_config: a column-set update that does not set config_type and config_key takes "
       "only a protected value there",
       {},
       {}},
      {"a secret's default, the setting named",
       "dingtalk",
       "custom_robot",
       [](const db::Query& q) {
         // config_value is included because a set that names a secret setting must have it. That
         // leaves default_value as the ground for the refusal, and the whole update fails:
         // Robot-Secret-4 is not written either.
         return q.Updates<SysConfig>({db::Set("config_type", "dingtalk"), db::Set("config_key", "custom_robot"),
                                      db::Set("config_value", "Robot-Secret-4"),
                                      db::Set("default_value", "clear-default-B")});
       },
       "column default_value of sys_config: setting dingtalk/custom_robot is a secret and takes no default value",
       {},
       {}},
      {"a verifier's default alone",
       "pm_auth",
       "basic_auth_password",
       [](const db::Query& q) { return q.Updates<SysConfig>({db::Set("default_value", "clear-default-A")}); },
       "column default_value of sys_config: a column-set update that does not set config_type and config_key takes "
       "only a protected value there",
       {},
       {}},
      {"a verifier's values as verifiers, alone",
       "pm_auth",
       "basic_auth_password",
       [&](const db::Query& q) {
         // A verifier is the one form that both columns accept without the setting's name;
         // config_value would also take a sealed text, default_value would not.
         return q.Updates<SysConfig>({db::Set("config_value", hash), db::Set("default_value", hash)});
       },
       "",
       {Form::Hashed, hash},
       {Form::Hashed, hash}},
      {"a verifier's values, the setting named",
       "pm_auth",
       "basic_auth_password",
       [](const db::Query& q) {
         return q.Updates<SysConfig>({db::Set("config_type", "pm_auth"), db::Set("config_key", "basic_auth_password"),
                                      db::Set("config_value", "clear-value-B"),
                                      db::Set("default_value", "clear-default-B")});
       },
       "",
       {Form::Hashed, "clear-value-B"},
       {Form::Hashed, "clear-default-B"}},
      {"a verifier's verifiers, the setting named",
       "pm_auth",
       "basic_auth_password",
       [&](const db::Query& q) {
         // Text already in bcrypt form is kept here, although the setting is named: hashed again,
         // the hash itself would become the password.
         return q.Updates<SysConfig>({db::Set("config_type", "pm_auth"), db::Set("config_key", "basic_auth_password"),
                                      db::Set("config_value", hash), db::Set("default_value", hash)});
       },
       "",
       {Form::Hashed, hash},
       {Form::Hashed, hash}},
      {"a plain row renamed into a secret setting",
       "ntp",
       "ntp_to_ntp_offset",
       [](const db::Query& q) {
         // The row holds Before-Value-1 in clear, as a plain setting may. Renamed without a new
         // value, that text would stand unsealed under a secret setting.
         return q.Updates<SysConfig>({db::Set("config_type", "dingtalk"), db::Set("config_key", "custom_robot")});
       },
       "column config_value of sys_config: a column-set update that names the setting dingtalk/custom_robot sets "
       "config_value too",
       {},
       {}},
      {"a plain row renamed into a secret setting by its key alone",
       "email",
       "user",
       [](const db::Query& q) { return q.Updates<SysConfig>({db::Set("config_key", "password")}); },
       "column config_type of sys_config: a column-set update that sets config_type or config_key sets both",
       {},
       {}},
      {"a plain row renamed into a secret setting with its value",
       "ntp",
       "ntp_to_ntp_offset",
       [](const db::Query& q) {
         // Name and value change in one statement, so the old clear value does not stand under the
         // secret setting even for a moment.
         return q.Updates<SysConfig>({db::Set("config_type", "email"), db::Set("config_key", "password"),
                                      db::Set("config_value", "smtp-auth-code-1")});
       },
       "",
       {Form::Sealed, "smtp-auth-code-1"},
       {Form::Clear, ""}},
      {"a plain setting's values, the setting named",
       "ntp",
       "ntp_to_ntp_offset",
       [](const db::Query& q) {
         // Naming a plain setting protects nothing: 11 and 1000 are stored as given.
         return q.Updates<SysConfig>({db::Set("config_type", "ntp"), db::Set("config_key", "ntp_to_ntp_offset"),
                                      db::Set("config_value", "11"), db::Set("default_value", "1000")});
       },
       "",
       {Form::Clear, "11"},
       {Form::Clear, "1000"}},
  };
  auto expectHolds = [](const std::string& stored, const Holds& want) {
    switch (want.form) {
      case Form::Clear:
        EXPECT_EQ(stored, want.clear);
        break;
      case Form::Sealed:
        EXPECT_TRUE(IsSealed(stored)) << stored;
        EXPECT_EQ(OpenText(stored).value, want.clear);
        break;
      case Form::Hashed:
        EXPECT_TRUE(IsPasswordHash(stored)) << stored;
        // Two ways to match, for the two kinds of input: a verifier that was given stands there
        // unchanged, while a clear value was hashed with a fresh salt and can only be verified.
        EXPECT_TRUE(stored == want.clear || VerifyPassword(want.clear, stored)) << stored;
        break;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysConfig row;
    row.ConfigType = c.type;
    row.ConfigKey = c.key;
    // SetValue gives the starting value the form that the row's setting needs: sealed, hashed or
    // clear. The default stays empty.
    ASSERT_FALSE(row.SetValue("Before-Value-1"));
    ASSERT_FALSE(h.Insert(row));
    // Joins both columns so that one comparison covers them; with an empty default the text ends
    // in the bar.
    const std::string valuesSql =
        R"(SELECT "config_value" || '|' || "default_value" FROM "sys_config" WHERE "id" = $1)";
    const std::string before = one(valuesSql, {row.ID});
    Result<int64_t> n = c.update(h.Where("id = ?", row.ID));
    if (!c.refused.empty()) {
      // Compares as many characters as the expected text has, so the error may go on after it. An
      // update that goes through by mistake yields "taken" and fails the comparison.
      EXPECT_EQ(n.err ? n.err.Text().substr(0, c.refused.size()) : "taken", c.refused);
      EXPECT_EQ(one(valuesSql, {row.ID}), before);
      continue;
    }
    // Compares texts rather than testing the error, so that a failure prints its reason.
    EXPECT_EQ(n.err ? n.err.Text() : "", "");
    EXPECT_EQ(n.value, 1);
    expectHolds(one(R"(SELECT "config_value" FROM "sys_config" WHERE "id" = $1)", {row.ID}), c.value);
    expectHolds(one(R"(SELECT "default_value" FROM "sys_config" WHERE "id" = $1)", {row.ID}), c.def);
  }
  const std::string trace = traced();
  // Beginnings shared by the clear values of the cases, and the verifier, which has to be hidden
  // although it is no clear text. Before-Value-1 cannot be listed: the rows of plain settings show
  // it as bound.
  for (const char* clear : {"Robot-Secret", "clear-default", "clear-value", "smtp-auth-code", hash.c_str()}) {
    EXPECT_EQ(trace.find(clear), std::string::npos) << clear;
  }
}

// The SQL trace never shows a protected value in any form (clear or
// sealed) nor the values of a setting that holds a verifier, whichever way
// the row is written; the values of other settings it shows as bound.
TEST_F(TablesPg, TheTraceMasksProtectedValuesAndVerifiers) {
  // Three texts of bcrypt form with different version marks, $2y$, $2b$ and $2a$, since each has
  // to be recognised as a verifier. Each has its own filler letter, so a search for one cannot hit
  // another.
  const std::string hash = "$2y$12$" + std::string(53, 'v');
  const std::string hash2 = "$2b$10$" + std::string(53, 'w');
  const std::string hash3 = "$2a$04$" + std::string(53, 'u');
  // The rest of a sealed text is not known in advance, so the trace is searched for the prefix.
  const std::string sealedPrefix(kSealedPrefix);
  SysConfig verifier;
  verifier.ConfigType = "pm_auth";
  verifier.ConfigKey = "basic_auth_password";
  verifier.ConfigValue = hash;
  verifier.DefaultValue = hash;
  // Copied before verifier is inserted and given a fixed ID, so it becomes a row of its own and
  // goes through Save's update and insert.
  SysConfig seeded = verifier;
  seeded.ID = "b23460f9-6543-mask";
  SysBackupServer server;
  server.UserName = "masked";
  // server.ID is read when the lambda runs, and by then the case that inserts server has to have
  // filled it.
  auto setServer = [&](std::initializer_list<db::SetValue> sets) {
    return h.Where("id = ?", server.ID).Updates<SysBackupServer>(sets).err;
  };

  struct Case {
    const char* name;
    std::function<Error()> write;
    std::vector<std::string> hidden;  // never in the trace
    std::string shown;                // in the trace as bound ("" for the mask)
  };
  // The cases run in order and build on one another: seeded and server are written in one case and
  // updated in later ones, through references. Moving or dropping a case changes what the later
  // ones and the final checks find.
  const Case cases[] = {
      {"a verifier row inserted with its default", [&] { return h.Insert(verifier); }, {hash}, ""},
      {"a verifier row saved under its fixed id (update, then insert)", [&] { return h.Save(seeded); }, {hash}, ""},
      {"the verifier row saved again (update)",
       [&] {
         // Only the value changes. The default is still hash, so this save binds two different
         // verifiers and both have to be hidden.
         seeded.ConfigValue = hash2;
         return h.Save(seeded);
       },
       {hash, hash2},
       ""},
      {"a column set naming the verifier setting",
       [&] {
         return h.Where("id = ?", seeded.ID)
             .Updates<SysConfig>({db::Set("config_type", "pm_auth"), db::Set("config_key", "basic_auth_password"),
                                  db::Set("config_value", hash3), db::Set("default_value", hash3)})
             .err;
       },
       {hash3},
       ""},
      {"a column set of config_value alone",
       [&] { return h.Where("id = ?", seeded.ID).Updates<SysConfig>({db::Set("config_value", hash)}).err; },
       {hash},
       ""},
      {"a secret setting",
       [&] {
         SysConfig robot;
         robot.ConfigType = "dingtalk";
         robot.ConfigKey = "custom_robot";
         // Sealed before Insert, whose hook then finds a protected value. Neither the clear text
         // nor the sealed form may show in the trace.
         if (Error err = robot.SetValue("Masked-Robot-1")) return err;
         return h.Insert(robot);
       },
       {"Masked-Robot-1", sealedPrefix},
       ""},
      {"a secret column of a record",
       [&] {
         if (Error err = server.PassWord.Set("Masked-Pass-1")) return err;
         return h.Insert(server);
       },
       {"Masked-Pass-1", sealedPrefix},
       ""},
      {"a secret column in a column set, clear",
       [&] { return setServer({db::Set("password", "Masked-Pass-2")}); },
       {"Masked-Pass-2", sealedPrefix},
       ""},
      {"a secret column in a column set, sealed",
       [&] { return setServer({db::Set("password", Secret::Seal("Masked-Pass-3").value)}); },
       {"Masked-Pass-3", sealedPrefix},
       ""},
      {"a plain setting",
       [&] {
         // The counterpart of the cases above: a trace that masked every value would pass all of
         // them and fail on this one.
         SysConfig ntp;
         ntp.ConfigType = "ntp";
         ntp.ConfigKey = "ntp_to_ntp_offset";
         ntp.ConfigValue = "4711";
         ntp.DefaultValue = "1000";
         return h.Insert(ntp);
       },
       {},
       "'4711'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier writes left in the trace, so that each case is judged by its own
    // statements.
    traced();
    Error err = c.write();
    ASSERT_FALSE(err) << err.Text();
    const std::string trace = traced();
    // An empty trace would pass each search for hidden text. The names of both tables written
    // here, sys_config and sys_backup_servers, begin with sys_, so this shows that the write was
    // traced.
    EXPECT_NE(trace.find("sys_"), std::string::npos) << "the trace is on";
    for (const std::string& hidden : c.hidden) EXPECT_EQ(trace.find(hidden), std::string::npos) << trace;
    if (c.shown.empty()) {
      // The quotes are part of the search: the mask stands in the traced statement where the bound
      // text would, as a quoted value.
      EXPECT_NE(trace.find("'******'"), std::string::npos) << trace;
    } else {
      EXPECT_NE(trace.find(c.shown), std::string::npos) << trace;
      // None of this row's columns may be masked, the default value included.
      EXPECT_EQ(trace.find("******"), std::string::npos) << trace;
    }
  }
  // What was written is what was bound, not the mask.
  EXPECT_EQ(one(R"(SELECT "config_value" || '|' || "default_value" FROM "sys_config" WHERE "id" = $1)", {seeded.ID}),
            hash + "|" + hash3);
  // The last write to server was the sealed Masked-Pass-3. That it opens to the clear text shows
  // that the mask stayed in the trace and did not reach the row.
  SysBackupServer back;
  ASSERT_FALSE(h.Where("id = ?", server.ID).Take(back));
  EXPECT_EQ(back.PassWord.Reveal().value, "Masked-Pass-3");
}

}  // namespace
}  // namespace tunvex::model
