// Deployment, instance and system tables without a database: registration
// order and table names, column placement, JSON forms, and the container
// cache of AgentDocker.
#include "pkg/model/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/json.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/sys.h"

namespace tunvex::model {
namespace {

// Checks the model records through their table descriptors, their JSON and copy forms and one save
// hook called by hand. The registry tests call RegisterTables and compare what gen::MustExistTable
// and gen::AutoMigrateTable return; that registry lives as long as the process, so what one test
// registers is still there for the next. The other tests take a record's Descriptor() directly or
// pass records through db::ToJsonValue, db::FromJson, db::FromJsonValue and db::Copy. Sealed
// values are made of the sealed prefix and filler letters, because these paths must handle them
// without opening them.
std::vector<std::string> columnNames(const db::TableInfo& t) {
  std::vector<std::string> out;
  for (const db::Column* c : t.Columns()) out.push_back(c->name);
  return out;
}

TEST(Tables, RegisteredInRegistryOrderWithTheirTableNames) {
  // Only names added after this point are compared, so entries already present do no harm. The
  // list fills only if RegisterTables has not yet run in this process, because a repeated call
  // adds nothing; this test therefore has to come before the others that register.
  size_t before = gen::MustExistTable().size();
  RegisterTables();
  std::vector<std::string> names;
  for (size_t i = before; i < gen::MustExistTable().size(); ++i) names.push_back(gen::MustExistTable()[i]->Name());
  // Every unit, in registry order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "agent_tasks",
                       "agent_task_records",
                       "agent_servers",
                       "agent_hb_timeouts",
                       "alert_notifiers",
                       "alert_notifier_groups",
                       "alert_rel_group_notifiers",
                       "alert_rel_contact_notifiers",
                       "alert_rules",
                       "alert_rule_expressions",
                       "alert_rel_group_rules",
                       "alert_histories",
                       "alert_history_sub_items",
                       "alert_scrape_group_managers",
                       "alert_scrape_targets",
                       "alert_contact_groups",
                       "dashboard_infos",
                       "alert_shields",
                       "new_alert_shieds",
                       "rest_audit",
                       "bash_audit",
                       "block_qos_policies",
                       "block_volume_qos",
                       "batch_create_volumes",
                       "volumes",
                       "volume_tasks",
                       "volume_migrate_tasks",
                       "cdp_data_copy_strategies",
                       "cdp_platforms",
                       "cdp_uss_groups",
                       "cdp_uss_group_rels",
                       "cdp_access_auths",
                       "cdp_volume_snaps",
                       "cdp_archives",
                       "cdp_sync_tasks",
                       "cdp_sync_task_items",
                       "clusters",
                       "cluster_dependencies",
                       "krd_config_centers",
                       "consistent",
                       "consistent_volumes",
                       "consistent_snaps",
                       "consistent_snap_volumes",
                       "deploy_tasks",
                       "task_records",
                       "task_record_confs",
                       "ec_index_clusters",
                       "ec_index_instances",
                       "fs_share_dirs",
                       "fs_white_lists",
                       "fs_share_dir_export_pools",
                       "fs_dir_pool_maps",
                       "mds_clusters",
                       "mds_instances",
                       "mds_cluster_pools",
                       "fs_vip_pools",
                       "images",
                       "instances",
                       "instance_ports",
                       "instance_port_matrices",
                       "instance_confs",
                       "addr_certs",
                       "iscsi_targets",
                       "iscsi_portal_groups",
                       "iscsi_initiator_groups",
                       "iscsi_initiators",
                       "iscsi_target_pgs",
                       "iscsi_target_igs",
                       "iscsi_target_ig_volumes",
                       "jfs_region",
                       "jfs_volumes",
                       "labels",
                       "label_server_relations",
                       "sync_cfgs",
                       "agreements",
                       "dist_lockers",
                       "log_monitors",
                       "log_tail_results",
                       "nvmf_subsystems",
                       "nvmf_subsystem_uss",
                       "nvmf_host_groups",
                       "nvmf_hosts",
                       "nvmf_subsystem_host_groups",
                       "nvmf_subsystem_host_group_volumes",
                       "nvmf_addresses",
                       "storage_pools",
                       "osd_instances",
                       "extend_storage_pools",
                       "osd_port_records",
                       "limited_pools",
                       "osd_over_limit_infos",
                       "limit_volumes",
                       "ec_codes",
                       "resources_sync_records",
                       "racks",
                       "server_product",
                       "disks",
                       "nics",
                       "nic_ips",
                       "numas",
                       "servers",
                       "ssd_lifespans",
                       "slow_disk_record",
                       "server_resource_manages",
                       "system_backups",
                       "back_up_events",
                       "sys_backup_servers",
                       "info_collects",
                       "inspections",
                       "sys_config",
                       "snmp_configurations",
                       "system_specs",
                       "system_specs_range",
                       "task_v1",
                       "time_strategy",
                       "time_strategy_relevance",
                       "url_desc",
                       "uss_clusters",
                       "uss_instances",
                       "muss_clusters",
                       "muss_instances",
                       "vhost_controllers",
                       "vhost_blk_controller_uss_volumes",
                       "qds_clusters",
                       "qfs_users",
                       "qfs_groups",
                       "qfs_user_group_maps",
                       "qmonitor_instances",
                       "qmonitor_groups",
                   }));
  // This list is compared whole, not from a starting size: exactly these two tables, in this
  // order, are up for migration.
  std::vector<std::string> migrated;
  for (const db::TableInfo* t : gen::AutoMigrateTable()) migrated.push_back(t->Name());
  EXPECT_EQ(migrated, (std::vector<std::string>{"alert_rules", "alert_histories"}));
  // AgentDocker has a descriptor like the other records, yet it must not be among the tables that
  // have to exist.
  for (const db::TableInfo* t : gen::MustExistTable()) EXPECT_NE(t->Name(), "agent_dockers");
}

// A record whose index takes a name that a registered table already uses.
struct ClashingIndex : ModelBase {
  std::string Name;
  static const db::Table<ClashingIndex>& Descriptor() {
    using T = ClashingIndex;
    // The static is built on the first call and then shared, so pointers and references to the
    // table stay valid. The builder gets the type name and derives the table name from it:
    // ClashingIndex becomes clashing_indices, as the expected error text shows.
    static const auto table = db::TableBuilder<T>("ClashingIndex")
                                  .Embed<ModelBase>()
                                  .DB_FIELD(Name, {.IndexName = "idx_instances_id"})
                                  .Build();
    return table;
  }
};
struct IndexNamedLikeATable : ModelBase {
  std::string Name;
  static const db::Table<IndexNamedLikeATable>& Descriptor() {
    using T = IndexNamedLikeATable;
    // Here the index takes the name of a table, not of another index. Embed is not called, so the
    // base columns stay out of this descriptor; the name check needs nothing but the one indexed
    // field.
    static const auto table =
        db::TableBuilder<T>("IndexNamedLikeATable").DB_FIELD(Name, {.IndexName = "sys_config"}).Build();
    return table;
  }
};

TEST(Tables, RegistrationIsIdempotentAndIndexNamesAreUniqueAcrossTheRegistry) {
  RegisterTables();
  // Both lists are held by value, so they keep the state after the first registration and can be
  // compared with the state after the second.
  const gen::Models first = gen::MustExistTable();
  const gen::Models migrate = gen::AutoMigrateTable();
  RegisterTables();
  EXPECT_EQ(gen::MustExistTable(), first);
  EXPECT_EQ(gen::AutoMigrateTable(), migrate);

  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here and in
  // the tests below. The tables checked are themselves in the registry, so the check must not take
  // a table's own indexes for a clash.
  for (const db::TableInfo* t : first) EXPECT_FALSE(gen::CheckIndexNames(*t)) << t->Name();
  Error clash = gen::CheckIndexNames(ClashingIndex::Descriptor());
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash.Text(), "index idx_instances_id of table clashing_indices is also an index of table instances");
  // This record is only checked and never added, so it leaves the registry as it was.
  EXPECT_EQ(gen::CheckIndexNames(IndexNamedLikeATable::Descriptor()).Text(),
            "index sys_config of table index_named_like_a_tables has the name of table sys_config");
  // Registered, the record is caught when the registry is next read, and left out.
  gen::AddModels(ClashingIndex{});
  // The order of the two reads matters. The first one takes the Fault, and the second shows that
  // the rejected record is gone and that the list equals the earlier one, so tests that run later
  // can still read the registry.
  EXPECT_THROW(gen::MustExistTable(), Fault);
  EXPECT_EQ(gen::MustExistTable(), first);
}

TEST(Tables, BaseColumnsAndEmbeddedValuesSitWhereTheRecordsPutThem) {
  std::vector<std::string> inst = columnNames(Instance::Descriptor());
  // The exact count is asserted first because end() - 6 below would be undefined on a shorter
  // list. Adding or removing a stored field of Instance changes this number.
  ASSERT_EQ(inst.size(), 41u);
  // Instance places its base columns after its own fields and closes with the embedded region,
  // departments and az, while AgentDocker below starts with the base columns.
  EXPECT_EQ(std::vector<std::string>(inst.end() - 6, inst.end()),
            (std::vector<std::string>{"id", "create_time", "update_time", "region", "departments", "az"}));
  std::vector<std::string> docker = columnNames(AgentDocker::Descriptor());
  EXPECT_EQ(std::vector<std::string>(docker.begin(), docker.begin() + 4),
            (std::vector<std::string>{"id", "create_time", "update_time", "container_id"}));
  // In the two system tables the base columns are split: id comes first and the two times come
  // last.
  EXPECT_EQ(columnNames(SystemSpecs::Descriptor()),
            (std::vector<std::string>{"id", "specs", "specs_type", "specs_key", "default_value", "specs_value",
                                      "description", "create_time", "update_time"}));
  EXPECT_EQ(columnNames(SystemSpecsRange::Descriptor()),
            (std::vector<std::string>{"id", "specs_key", "value_type", "min_value", "max_value", "enum_value", "module",
                                      "is_modify", "create_time", "update_time"}));
  // Not stored: no column.
  EXPECT_EQ(TaskRecord::Descriptor().FindColumn("confs"), nullptr);
  // HugeSize has no column but still appears in the JSON form, under the key size, as the next
  // test shows.
  EXPECT_EQ(AgentDocker::Descriptor().FindColumn("huge_size"), nullptr);
  EXPECT_EQ(columnNames(TaskRecord::Descriptor()).size(), 37u);
}

TEST(Tables, JsonForms) {
  TaskRecord rec;
  rec.ID = "r1";
  rec.Module = ::agent::KRD;
  rec.ManagerIp = Strs{"10.0.0.1", "10.0.0.2"};
  InstanceConf conf;
  conf.Filename = "qengine.conf";
  rec.Confs.push_back(conf);
  db::Json j = db::ToJsonValue(rec);
  // The enum is written as its number, so KRD gives 4 and not a name.
  EXPECT_EQ(j["module"], 4);
  EXPECT_EQ(j["manager_ip"], db::Json::array({"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(j["confs"].is_array());
  EXPECT_EQ(j["confs"][0]["filename"], "qengine.conf");
  // Args was never assigned and reads as null, not as an empty list or text.
  EXPECT_TRUE(j["args"].is_null());

  AgentDocker docker;
  docker.HugeSize = 2048;
  EXPECT_EQ(db::ToJsonValue(docker)["size"], 2048);

  ShowInstance show;
  show.Drive = "sdb";
  show.InstanceId = "krd-1";
  db::Json s = db::ToJsonValue(show);
  // The key order is part of the form: drive comes first although az is also present and would
  // precede it in a sorted object. ShowInstance's own keys therefore have to be written before
  // those of the instance.
  EXPECT_EQ(s.begin().key(), "drive");
  // An unset text field reads as empty text, unlike the unset args above.
  EXPECT_EQ(s["numa_node"], "");
  EXPECT_EQ(s["instance_id"], "krd-1");  // the instance's own keys at the top level
  EXPECT_TRUE(s.contains("az"));

  SystemBackup backup;
  backup.RunStatus = "done";
  // The JSON key can differ from the field name: RunStatus is written as status, and AgentFileMap
  // below as a single underscore.
  EXPECT_EQ(db::ToJsonValue(backup)["status"], "done");
  InfoCollect collect;
  collect.AgentFileMap = JSONMap{{"a", "b"}};
  EXPECT_EQ(db::ToJsonValue(collect)["_"], db::Json({{"a", "b"}}));

  // Secrets: masked (the value is not even held in clear); a plain setting
  // is shown as it is.
  SysBackupServer server;
  server.UserName = "backup";
  // FromStored takes the text as it is already stored and seals nothing, so the prefix with forty
  // filler letters is enough.
  server.PassWord = Secret::FromStored(std::string(kSealedPrefix) + std::string(40, 'A'));
  db::Json b = db::ToJsonValue(server);
  EXPECT_EQ(b["username"], "backup");
  EXPECT_EQ(b["password"], "******");
  SysConfig setting;
  // No type or key is set on this row, so the sealed prefix alone causes the mask.
  setting.ConfigValue = std::string(kSealedPrefix) + std::string(40, 'A');
  EXPECT_EQ(db::ToJsonValue(setting)["config_value"], "******");
  setting.ConfigValue = "pool.ntp.org";
  EXPECT_EQ(db::ToJsonValue(setting)["config_value"], "pool.ntp.org");
  // The mask given back leaves an encrypted value alone, and is an ordinary
  // text for a plain one.
  SysConfig sealed;
  sealed.ConfigValue = std::string(kSealedPrefix) + std::string(40, 'A');
  ASSERT_FALSE(db::FromJson(sealed, R"({"config_value":"******"})"));
  EXPECT_TRUE(IsSealed(sealed.ConfigValue.Stored()));
  // Reading the mask into a plain setting also leaves the old value in place: pool.ntp.org stays,
  // and the six asterisks are not stored.
  ASSERT_FALSE(db::FromJson(setting, R"({"config_value":"******"})"));
  EXPECT_EQ(setting.ConfigValue, "pool.ntp.org");
}

// A secret or verifier setting shows both its values as the mask by the
// row's kind, whatever their form: a clear text another writer left, a
// sealed text or a bcrypt verifier (open to offline guessing). Other
// settings show theirs, but a sealed text.
TEST(Tables, SettingValuesAreMaskedByTheSettingsKind) {
  const std::string sealed = std::string(kSealedPrefix) + std::string(40, 'A');
  // Seven characters of prefix and 53 of filler give 60, the length of a bcrypt text.
  const std::string hash = "$2y$12$" + std::string(53, 'v');
  struct Case {
    const char* type;
    const char* key;
    std::string value, def;
    std::string wantValue, wantDefault;
  };
  // Each row gives type, key, value and default, then the two texts expected in JSON. An empty
  // text stays empty even for a secret, so a reader can tell unset from hidden: the second row
  // gives an empty value and a masked default. The last row shows the limit of judging by form:
  // under ntp a bcrypt text is shown as it is, while the sealed default is still masked.
  const Case cases[] = {
      {"email", "password", "smtp-auth-code-123", "", "******", ""},
      {"email", "password", "", "clear-default-B", "", "******"},
      {"dingtalk", "custom_robot", sealed, "", "******", ""},
      {"pm_auth", "basic_auth_password", hash, hash, "******", "******"},
      {"pm_auth", "basic_auth_password", "admin-clear", "", "******", ""},
      {"pm_auth", "basic_auth_password", "", "", "", ""},
      {"ntp", "ntp_to_ntp_offset", "10", "1000", "10", "1000"},
      {"ntp", "ntp_to_ntp_offset", hash, sealed, hash, "******"},
  };
  for (const Case& c : cases) {
    // All rows share one body, so the trace tells which row failed. A failed EXPECT lets the loop
    // go on, but a failed ASSERT ends the whole test.
    SCOPED_TRACE(std::string(c.type) + "/" + c.key + " = " + c.value + " | " + c.def);
    SysConfig row;
    row.ConfigType = c.type;
    row.ConfigKey = c.key;
    row.ConfigValue = c.value;
    row.DefaultValue = c.def;
    db::Json j = db::ToJsonValue(row);
    EXPECT_EQ(j["config_value"], c.wantValue);
    EXPECT_EQ(j["default_value"], c.wantDefault);
    EXPECT_EQ(j["config_key"], c.key);
    // Read back, the masks leave the values as they are.
    SysConfig back = row;
    // The copy starts with the real values, so a mask has to mean unchanged. For the first row, j
    // holds the mask and back must still hold smtp-auth-code-123; an unmasked value such as 10 is
    // simply read back as itself.
    ASSERT_FALSE(db::FromJsonValue(back, j));
    EXPECT_EQ(back.ConfigValue, c.value);
    EXPECT_EQ(back.DefaultValue, c.def);
  }
}

TEST(Tables, CopiesKeepTheStoredFormOfProtectedValues) {
  const std::string sealedA = std::string(kSealedPrefix) + std::string(40, 'A');
  const std::string sealedB = std::string(kSealedPrefix) + std::string(40, 'B');
  SysBackupServer server;
  server.UserName = "backup";
  server.PassWord = Secret::FromStored(sealedA);
  SysBackupServer copy;
  ASSERT_FALSE(db::Copy(copy, server));
  EXPECT_EQ(copy.UserName, "backup");
  EXPECT_EQ(copy.PassWord.Stored(), sealedA);  // no key needed: nothing is opened or sealed
  copy.PassWord = Secret::FromStored(sealedB);
  // The first copy filled an empty secret; this one replaces one already set, so sealedB must give
  // way to sealedA.
  ASSERT_FALSE(db::Copy(copy, server));
  EXPECT_EQ(copy.PassWord.Stored(), sealedA);

  SysConfig robot;
  robot.ConfigType = "dingtalk";
  robot.ConfigKey = "custom_robot";
  robot.ConfigValue = sealedA;
  SysConfig robotCopy;
  ASSERT_FALSE(db::Copy(robotCopy, robot));
  EXPECT_EQ(robotCopy.ConfigValue, sealedA);
  // A verifier's values, masked in the JSON form, are copied as stored.
  const std::string hash = "$2y$12$" + std::string(53, 'v');
  // Copying record to record must not pass through the JSON form, where both of these values would
  // turn into the mask and the hash would be lost.
  SysConfig verifier;
  verifier.ConfigType = "pm_auth";
  verifier.ConfigKey = "basic_auth_password";
  verifier.ConfigValue = hash;
  verifier.DefaultValue = hash;
  SysConfig verifierCopy;
  ASSERT_FALSE(db::Copy(verifierCopy, verifier));
  EXPECT_EQ(verifierCopy.ConfigValue, hash);
  EXPECT_EQ(verifierCopy.DefaultValue, hash);

  // The JSON form carries the mask, which never becomes a value.
  SysConfig fromJson;
  // The target starts empty and the mask counts as no change, so it stays empty. Copying from JSON
  // therefore cannot carry a protected value over, unlike the record copies above.
  ASSERT_FALSE(db::Copy(fromJson, db::ToJsonValue(robot)));
  EXPECT_EQ(fromJson.ConfigValue, "");
  SysBackupServer serverFromJson;
  ASSERT_FALSE(db::Copy(serverFromJson, db::ToJsonValue(server)));
  EXPECT_TRUE(serverFromJson.PassWord.Empty());
}

TEST(Tables, SecretAndVerifierSettings) {
  EXPECT_TRUE(SysConfig::IsSecretSetting("email", "password"));
  EXPECT_TRUE(SysConfig::IsSecretSetting("wechat", "secret"));
  EXPECT_TRUE(SysConfig::IsSecretSetting("dingtalk", "custom_robot"));
  // Type and key decide together: the email password is secret, the email user is not. A verifier
  // setting is a kind of its own and does not count as secret.
  EXPECT_FALSE(SysConfig::IsSecretSetting("email", "user"));
  EXPECT_FALSE(SysConfig::IsSecretSetting("pm_auth", "basic_auth_password"));
  EXPECT_TRUE(SysConfig::IsVerifierSetting("pm_auth", "basic_auth_password"));

  SysConfig verifier;
  verifier.ConfigType = "pm_auth";
  verifier.ConfigKey = "basic_auth_password";
  // Type and key must be set before SetValue, because they decide what is stored: here a hash of
  // the given text, for the ntp setting below the text itself.
  ASSERT_FALSE(verifier.SetValue("admin-pass"));
  EXPECT_TRUE(IsPasswordHash(verifier.ConfigValue.Stored()));
  // Bcrypt uses a random salt, so the stored text differs from run to run and is checked with
  // VerifyPassword, not against a fixed string.
  EXPECT_TRUE(VerifyPassword("admin-pass", verifier.ConfigValue.Stored()));
  // A hash cannot be turned back into the password, so Value() returns the stored text.
  EXPECT_EQ(verifier.Value().value, verifier.ConfigValue);  // the verifier itself

  SysConfig plain;
  plain.ConfigType = "ntp";
  plain.ConfigKey = "ntp_to_ntp_offset";
  ASSERT_FALSE(plain.SetValue("10"));
  EXPECT_EQ(plain.ConfigValue, "10");
  EXPECT_EQ(plain.Value().value, "10");
}

TEST(Tables, AgentDockerSavesACopyIntoTheCache) {
  db::Orm none;
  // The hook is called directly and no save runs, so a default-built Orm and a null second
  // argument are enough for the scope.
  db::HookScope scope(none, nullptr);
  AgentDocker d;
  d.InstanceId = "uss-7";
  d.Image = "uss:1";
  d.Conf = AgentConf{};
  d.Conf.emplace_back().set_filename("ca_cert.pem");
  d.HugeSize = 4;
  ASSERT_FALSE(d.AfterSave(scope));
  // Changing the record after the hook shows that the cache holds its own copy: the entry must
  // still say uss:1.
  d.Image = "changed after the save";
  {
    // The braces release the shared lock before AfterSave is called again below; a hook that locks
    // the same mutex for writing would otherwise wait for its own thread.
    std::shared_lock lock(InstancesMaps.Mutex);
    // The asserts stop the test before at() would throw on a missing key and before Conf[0] would
    // read past an empty list.
    ASSERT_EQ(InstancesMaps.Map.count("uss-7"), 1u);
    const AgentDocker& cached = InstancesMaps.Map.at("uss-7");
    EXPECT_EQ(cached.Image, "uss:1");
    ASSERT_EQ(cached.Conf.size(), 1u);
    EXPECT_EQ(cached.Conf[0].filename(), "ca_cert.pem");
    // HugeSize has no column, yet the cached copy keeps it.
    EXPECT_EQ(cached.HugeSize, 4);
  }
  // Taking the size here keeps the check independent of entries already in the cache. A record
  // without an InstanceId has no key to be stored under: the hook reports success and adds
  // nothing.
  size_t entries = InstancesMaps.Map.size();
  AgentDocker anonymous;
  ASSERT_FALSE(anonymous.AfterSave(scope));
  EXPECT_EQ(InstancesMaps.Map.size(), entries);
}

}  // namespace
}  // namespace tunvex::model
