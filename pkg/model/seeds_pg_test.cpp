// The seed operations and their runner in a private database. The
// translation files live under the fixed folder /etc/ruz: the test binds a
// folder of its own over it in a private mount namespace (root only; the
// tests that need it are skipped otherwise). The system-specs files are
// read relative to the working directory, a temporary folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "pkg/config/config.h"
#include "pkg/db/internal_data/internal_data.h"
#include "pkg/db/migrate.h"
#include "pkg/db/tx.h"
#include "pkg/model/base.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/secret.h"
#include "pkg/model/seeds.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

const char* kSpecs = R"(server:
  max_servers: {specs_value: 64, description: "servers per cluster"}
  max_disks: {specs_value: "24", description: disks}
cluster:
  max_pools: {specs_value: 8, description: pools}
maintenance: {}
alert:
gateway:
  max_targets: {specs_value: 16, description: targets}
block:
  max_volumes: {specs_value: 1024, description: volumes}
protocol:
  nvmf: {specs_value: true, description: nvmf}
)";  // six rows per file

const char* kRange = R"(volume:
  volume_size: {value_type: int, min_value: 1, max_value: 1024, enum_value: "", module: pool, is_modify: true}
pool:
  pool_size: {value_type: int, min_value: 0.5, max_value: 10, module: pool, is_modify: false}
gateway:
)";

class SeedsPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The mount namespace first, while the process has one thread.
    root = fs::temp_directory_path() / ("tunvex_seeds." + std::to_string(::getpid()));
    fs::create_directories(root / "ruz");
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      std::error_code ec;
      fs::create_directories("/etc/ruz", ec);
      mounted = ::mount((root / "ruz").c_str(), "/etc/ruz", nullptr, MS_BIND, nullptr) == 0;
    }
    if (mounted) {
      nlohmann::json rules = nlohmann::json::object();
      for (const auto& rule : internal_data::GetAlertRules()) {
        std::string alias = rule["rule_alias"];
        if (alias == "ProcessRestart") continue;  // no translation: not seeded
        rules[alias] = {{"rule_name", "name of " + alias}, {"summary", "summary of " + alias}};
      }
      writeFile("/etc/ruz/common/resource/alarm/rules/alarm_rules.en_US.json", rules.dump());
      writeFile("/etc/ruz/common/resource/common/url_desc.en_US.json",
                R"([{"1": "first text", "3": "second"}, {"1": "later text"}])");
    }
    fs::create_directories(root / "work");
    for (const std::string& f : Files) writeFile(root / "work" / f, kSpecs);
    writeFile(root / "work" / kSpecsRangeFile, kRange);
    fs::current_path(root / "work");

    internal_data::Init();
    InitBase();
    InitSeedLists();
    RegisterTables();
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_seeds_test", false);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    shared = new db::Orm(opened.value);
    opened = ts::FreshDatabase("tunvex_seeds_fail_test", false);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    second = new db::Orm(opened.value);
    ASSERT_FALSE(db::CreateTables(*second, SeededTables()));
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
    delete second;
    second = nullptr;
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root, ec);
  }

  void SetUp() override {
    ASSERT_NE(shared, nullptr);
    h = *shared;
    useConfig("en_US",
              "module:\n  USS:\n    port_matrix:\n      pd_client_port: {start: 41000, end: 41100, "
              "port_interval: 1}\n      uss_new_port: {start: 42000, end: 42010}\n  NOSUCH:\n    "
              "port_matrix:\n      odd_port: {start: 43000, end: 43010}\n");
  }

  void useConfig(const std::string& lang, const std::string& rest) {
    std::ofstream(key.Dir() / "config.yml")
        << "security:\n  secret_key_file: " << key.KeyPath().string() << "\ni18n: \"" << lang << "\"\n"
        << rest;
    fs::permissions(key.Dir() / "config.yml", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(config::LoadConfigWithPath((key.Dir() / "config.yml").string()));
  }

  int64_t count(const std::string& table) {
    return std::stoll(ts::QueryText(h, "SELECT count(*) FROM \"" + table + "\""));
  }
  std::string one(const std::string& sql) { return ts::QueryText(h, sql); }

  // Runs one seed in one transaction attempt on the second database (its
  // tables start empty); returns the seed's error and the table's row count
  // afterwards.
  template <class T>
  std::pair<Error, int64_t> trial() {
    Error err = db::RunTxAttempt(
        *second, [](const db::Orm& tx) { return InitData(T{}, tx); }, std::source_location::current());
    int64_t rows = std::stoll(ts::QueryText(*second, "SELECT count(*) FROM \"" + T::Descriptor().Name() + "\""));
    return {err, rows};
  }

  static inline fs::path root;
  static inline bool mounted = false;
  static db::Orm* shared;
  static db::Orm* second;
  db::Orm h;
  ts::SecretKeyFile key;
};

db::Orm* SeedsPg::shared = nullptr;
db::Orm* SeedsPg::second = nullptr;

TEST_F(SeedsPg, NewDatabaseIsSeededOnceWithTheBuiltInRows) {
  if (!mounted) GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_FALSE(SeedTables(h));
  const std::pair<const char*, int64_t> counts[] = {
      {"alert_rules", 54},
      {"instance_port_matrices", 13},  // 11 built-in, two new port names
      {"server_product", 4},
      {"sys_config", 41},
      {"url_desc", 623},
      {"labels", 4},
      {"qfs_groups", 1},
      {"qfs_users", 1},
      {"qfs_user_group_maps", 1},
      {"ec_codes", 2},
      {"fs_share_dir_export_pools", 4096},
      {"system_specs", 24},
      {"system_specs_range", 2},
  };
  auto checkCounts = [&] {
    for (const auto& [table, n] : counts) EXPECT_EQ(count(table), n) << table;
  };
  checkCounts();

  EXPECT_EQ(one(R"(SELECT "is_internal" FROM "alert_rules" WHERE "rule_alias" = 'SysBackupFailure')"), "f");
  EXPECT_EQ(one(R"(SELECT "rule_name" || '|' || "summary" FROM "alert_rules" WHERE "rule_alias" = 'SysBackupFailure')"),
            "name of SysBackupFailure|summary of SysBackupFailure");
  EXPECT_EQ(one(R"(SELECT count(*) FROM "alert_rules" WHERE "rule_alias" = 'ProcessRestart')"), "0");
  EXPECT_EQ(one(R"(SELECT "effective_proportion" FROM "ec_codes" WHERE "data_chunk_count" = 4)"), "0.6666");
  EXPECT_EQ(one(R"(SELECT count(*) FROM "fs_share_dir_export_pools" WHERE "id" IN ('1', '4096') AND NOT "is_active")"),
            "2");
  EXPECT_EQ(one(R"(SELECT "zh_desc" FROM "url_desc" WHERE "code" = 1)"), "later text");
  EXPECT_EQ(one(R"(SELECT "zh_desc" FROM "url_desc" WHERE "code" = 3)"), "second");
  // The configured module moves a built-in port name; an unknown module is 0.
  EXPECT_EQ(one(R"(SELECT "module" || ':' || "port_start" || '-' || "port_end" FROM "instance_port_matrices"
                   WHERE "port_name" = 'pd_client_port')"),
            std::to_string(::agent::USS) + ":41000-41100");
  EXPECT_EQ(one(R"(SELECT "module" FROM "instance_port_matrices" WHERE "port_name" = 'odd_port')"), "0");
  EXPECT_EQ(one(R"(SELECT "create_time" FROM "sys_config" ORDER BY "create_time" LIMIT 1)"), "1704172257635");
  EXPECT_EQ(one(R"(SELECT "module" FROM "system_specs_range" WHERE "specs_key" = 'volume_size')"), "volume");
  EXPECT_EQ(one(R"(SELECT "specs" || '/' || "specs_value" || '/' || "default_value" FROM "system_specs"
                   WHERE "specs_type" = 'server' AND "specs_key" = 'max_servers' AND "specs" = 'poc')"),
            "poc/64/64");
  EXPECT_EQ(
      one(R"(SELECT "user_id" = ')" + UserID + R"(' AND "group_id" = ')" + GroupID + R"(' FROM "qfs_user_group_maps")"),
      "t");

  // Seeding again changes nothing: the runner seeds only new tables, and the
  // settings seed skips what is stored under the same group and key.
  ASSERT_FALSE(SeedTables(h));
  // The settings are looked up by group and key; the labels and the
  // file-service rows are written again under the ids they kept.
  ASSERT_FALSE(db::RunTxAttempt(
      h,
      [](const db::Orm& tx) -> Error {
        if (Error err = InitData(SysConfig{}, tx)) return err;
        if (Error err = InitData(Label{}, tx)) return err;
        if (Error err = InitData(QfsGroup{}, tx)) return err;
        if (Error err = InitData(QfsUser{}, tx)) return err;
        return InitData(QfsUserGroupMap{}, tx);
      },
      std::source_location::current()));
  checkCounts();
}

TEST_F(SeedsPg, FailingSeedsReturnTheirErrorAndWriteNothing) {
  Error err;
  int64_t rows = -1;
  // Configured ranges that touch overlap; the earlier range is named first.
  useConfig("en_US",
            "module:\n  USS:\n    port_matrix:\n      b: {start: 200, end: 300}\n  MDS:\n    port_matrix:\n"
            "      a: {start: 100, end: 200}\n");
  std::tie(err, rows) = trial<InstancePortMatrix>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "port_matrix overlap!not started this time: range[[100,200],[200,300]]\n");
  EXPECT_EQ(rows, 0);

  // A port outside 0..65535 is refused before the overlap check, naming its
  // key: 4294967396 would be stored as 100 on top of the range 100-110.
  const std::pair<const char*, const char*> badPorts[] = {
      {"{start: 4294967396, end: 4294967406}", "module.USS.port_matrix.b.start: 4294967396 is outside"},
      {"{start: 0, end: 65536}", "module.USS.port_matrix.b.end: 65536 is outside"},
      {"{start: -1, end: 10}", "module.USS.port_matrix.b.start: -1 is outside"},
      {"{start: 1, end: 10, port_interval: 70000}", "module.USS.port_matrix.b.port_interval: 70000 is outside"},
  };
  for (const auto& [range, text] : badPorts) {
    useConfig("en_US", std::string("module:\n  MDS:\n    port_matrix:\n      a: {start: 100, end: 110}\n  USS:\n"
                                   "    port_matrix:\n      b: ") +
                           range + "\n");
    std::tie(err, rows) = trial<InstancePortMatrix>();
    ASSERT_TRUE(err) << range;
    EXPECT_EQ(err.Text().rfind(text, 0), 0u) << err.Text();
    EXPECT_EQ(rows, 0) << range;
  }
  // The edges are ports.
  useConfig("en_US", "module:\n  USS:\n    port_matrix:\n      b: {start: 0, end: 65535, port_interval: 65535}\n");
  std::tie(err, rows) = trial<InstancePortMatrix>();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(rows, 12);
  ASSERT_FALSE(second->Exec(R"(DELETE FROM "instance_port_matrices")").err);

  // A missing module section ends the seed, not the process.
  useConfig("en_US", "");
  std::tie(err, rows) = trial<InstancePortMatrix>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("read module failed ", 0), 0u) << err.Text();

  // A value that does not convert; a missing section; a missing file.
  writeFile(kSpecsRangeFile, "volume:\n  v: {min_value: lots}\npool:\ngateway:\n");
  std::tie(err, rows) = trial<SystemSpecsRange>();
  ASSERT_TRUE(err);
  // The entry's key and value, and the field that failed.
  EXPECT_EQ(err.Text(), "parse info: v {min_value: lots} failed: min_value: invalid number \"lots\"");
  EXPECT_EQ(rows, 0);
  writeFile(kSpecsRangeFile, "volume:\n  v: {max_value: 1, is_modify: maybe}\npool:\ngateway:\n");
  std::tie(err, rows) = trial<SystemSpecsRange>();
  EXPECT_EQ(err.Text(), "parse info: v {is_modify: maybe, max_value: 1} failed: is_modify: invalid boolean \"maybe\"");
  writeFile(kSpecsRangeFile, kRange);
  writeFile(Files[1],
            "server:\n  s: {specs_value: [1, 2]}\ncluster:\nmaintenance:\nalert:\ngateway:\nblock:\nprotocol:\n");
  std::tie(err, rows) = trial<SystemSpecs>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("parse info: s {specs_value: [1, 2]} failed: specs_value: ", 0), 0u) << err.Text();
  EXPECT_EQ(rows, 0);
  writeFile(Files[1], kSpecs);

  writeFile(Files[2], "server: {}\n");
  std::tie(err, rows) = trial<SystemSpecs>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("config map cluster failed: ", 0), 0u) << err.Text();
  EXPECT_EQ(rows, 0);
  fs::remove(Files[2]);
  std::tie(err, rows) = trial<SystemSpecs>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("parse config from ./conf/system_specs/commercial_system_specs.yml failed: ", 0), 0u)
      << err.Text();
  writeFile(Files[2], kSpecs);

  if (!mounted) GTEST_SKIP() << "the translation files need root for a private mount namespace";
  // A language without a translation file.
  useConfig("fr_FR", "module: {}\n");
  std::tie(err, rows) = trial<UrlDesc>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open /etc/ruz/common/resource/common/url_desc.fr_FR.json: No such file or directory");
  EXPECT_EQ(rows, 0);

  // A value of i18n that is not a language tag is never part of a path:
  // en_US is read instead.
  useConfig("../../../../tmp/x", "module: {}\n");
  std::tie(err, rows) = trial<UrlDesc>();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(rows, 623);

  // The alert rules of that language: every rule with a translation.
  std::tie(err, rows) = trial<AlertRule>();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(rows, 54);
}

// Tables whose seed failed do not exist afterwards: the next run, with the
// cause removed, creates and seeds them. The migration list is migrated
// whole, also when a seed failed.
TEST_F(SeedsPg, AFailedSeedLeavesNoTableAndTheNextRunSeedsIt) {
  if (!mounted) GTEST_SKIP() << "the translation files need root for a private mount namespace";
  Result<db::Orm> opened = ts::FreshDatabase("tunvex_seeds_retry_test", false);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  h = opened.value;
  // An alert history table of an older version: its id only.
  ASSERT_FALSE(h.Exec(R"(CREATE TABLE "alert_histories" ("id" varchar(255) PRIMARY KEY))").err);

  const fs::path rules = "/etc/ruz/common/resource/alarm/rules/alarm_rules.en_US.json";
  const fs::path descs = "/etc/ruz/common/resource/common/url_desc.en_US.json";
  auto away = [](const fs::path& p) { return fs::path(p.string() + ".away"); };
  for (const fs::path& p : {rules, descs, fs::path(Files[3])}) fs::rename(p, away(p));

  std::vector<SeedOutcome> outcomes;
  EXPECT_TRUE(SeedTables(h, &outcomes));  // the files are put back below whatever happens
  std::set<std::string> failed;
  for (const SeedOutcome& o : outcomes) {
    if (o.err) failed.insert(o.table->Name());
  }
  EXPECT_EQ(failed, (std::set<std::string>{"alert_rules", "url_desc", "system_specs"}));
  for (const std::string& table : failed) {
    EXPECT_EQ(one("SELECT count(*) FROM information_schema.tables WHERE table_name = '" + table + "'"), "0") << table;
  }
  EXPECT_EQ(count("ec_codes"), 2);
  EXPECT_EQ(count("sys_config"), 41);
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_name = 'alert_histories'"),
            std::to_string(AlertHistory::Descriptor().Columns().size()));

  for (const fs::path& p : {rules, descs, fs::path(Files[3])}) fs::rename(away(p), p);
  outcomes.clear();
  ASSERT_FALSE(SeedTables(h, &outcomes));
  std::map<std::string, int64_t> seeded;
  for (const SeedOutcome& o : outcomes) {
    EXPECT_FALSE(o.err) << o.table->Name();
    EXPECT_EQ(o.created, o.seeded) << o.table->Name();
    if (o.created) seeded[o.table->Name()] = o.rows;
  }
  EXPECT_EQ(seeded, (std::map<std::string, int64_t>{{"alert_rules", 54}, {"url_desc", 623}, {"system_specs", 24}}));
  for (const auto& [table, rows] : seeded) EXPECT_EQ(count(table), rows) << table;
  EXPECT_EQ(count("ec_codes"), 2);
  EXPECT_EQ(count("sys_config"), 41);
}

// The installation's two secrets: from the configuration into the settings'
// rows, the robot secret sealed; never in clear in a column, a log line or
// the SQL trace, which shows neither the sealed secret nor the verifier.
TEST_F(SeedsPg, TheInstallationSecretsReachTheirRowsSealed) {
  const std::string robot = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
  Result<std::string> hash = HashPassword("monitoring password");
  ASSERT_FALSE(hash.err) << hash.err.Text();
  const fs::path robotFile = key.Dir() / "robot";
  writeFile(robotFile, robot + "\n");
  fs::permissions(robotFile, fs::perms::owner_read | fs::perms::owner_write);
  const std::string both = "security:\n  secret_key_file: " + key.KeyPath().string() +
                           "\n  dingtalk_robot_secret_file: " + robotFile.string() + "\n  pm_auth_password_hash: \"" +
                           hash.value + "\"\nmodule: {}\n";
  std::ofstream(key.Dir() / "config.yml") << both;
  fs::permissions(key.Dir() / "config.yml", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(config::LoadConfigWithPath((key.Dir() / "config.yml").string()));

  Result<db::Orm> opened = ts::FreshDatabase("tunvex_seeds_secret_test", true);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  h = opened.value;
  ts::SqlTrace trace;
  Result<internal_data::Secrets> secrets = InstallationSecrets();
  ASSERT_FALSE(secrets.err) << secrets.err.Text();
  internal_data::Init(secrets.value);
  const db::TableInfo* tables[] = {&SysConfig::Descriptor()};
  ASSERT_FALSE(db::CreateTables(h, tables));
  ASSERT_FALSE(SeedTable(h, SysConfig::Descriptor()));
  internal_data::Init();
  const std::string logged = trace.Take();  // before the checks' own statements

  const std::string stored = one(
      R"(SELECT "config_value" FROM "sys_config" WHERE "config_type" = 'dingtalk' AND "config_key" = 'custom_robot')");
  EXPECT_TRUE(IsSealed(stored)) << stored;
  Result<std::string> opens = OpenText(stored);
  ASSERT_FALSE(opens.err) << opens.err.Text();
  EXPECT_EQ(opens.value, robot);
  EXPECT_EQ(one(R"(SELECT "config_value" || '|' || "default_value" FROM "sys_config"
                   WHERE "config_type" = 'pm_auth' AND "config_key" = 'basic_auth_password')"),
            hash.value + "|" + hash.value);
  EXPECT_EQ(one(R"(SELECT count(*) FROM "sys_config" s WHERE s::text LIKE '%)" + robot + "%'"), "0");
  EXPECT_NE(logged.find("INSERT"), std::string::npos) << "the trace is on";
  EXPECT_EQ(logged.find(robot), std::string::npos);
  EXPECT_EQ(logged.find(hash.value), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kSealedPrefix), std::string::npos) << logged;
}

// The configuration keys of the secrets: absent is empty with one warning
// each; present but unusable is an error naming the key, never the value.
TEST_F(SeedsPg, InstallationSecretsRefuseWhatTheyCannotUse) {
  const std::string robot(64, 'a');
  const fs::path robotFile = key.Dir() / "robot";
  writeFile(robotFile, robot);
  fs::permissions(robotFile, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path open = key.Dir() / "robot_open";  // readable by others
  writeFile(open, robot);
  fs::permissions(open, fs::perms::owner_read | fs::perms::others_read);
  const fs::path upper = key.Dir() / "robot_upper";
  writeFile(upper, "SEC" + std::string(64, 'A'));
  fs::permissions(upper, fs::perms::owner_read);

  struct Case {
    std::string security;  // lines under security:, besides the key file
    std::string error;     // the start of the error; "" for none
  } cases[] = {
      {"", ""},
      {"  dingtalk_robot_secret_file: " + (key.Dir() / "missing").string() + "\n",
       "security.dingtalk_robot_secret_file: open "},
      {"  dingtalk_robot_secret_file: " + open.string() + "\n",
       "security.dingtalk_robot_secret_file: " + open.string() + " must not be accessible by others"},
      {"  dingtalk_robot_secret_file: " + upper.string() + "\n",
       "security.dingtalk_robot_secret_file: " + upper.string() + " must hold exactly 64 lower-case"},
      {"  pm_auth_password_hash: clear-password-given\n", "security.pm_auth_password_hash: not a bcrypt hash"},
      {"  dingtalk_robot_secret_file: " + robotFile.string() + "\n", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(key.Dir() / "config.yml") << "security:\n  secret_key_file: " << key.KeyPath().string() << "\n"
                                            << c.security;
    fs::permissions(key.Dir() / "config.yml", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(config::LoadConfigWithPath((key.Dir() / "config.yml").string()));
    ts::SqlTrace logs;
    Result<internal_data::Secrets> secrets = InstallationSecrets();
    const std::vector<std::string> lines = logs.Lines();
    std::string logged;
    for (const std::string& line : lines) logged += line + "\n";
    EXPECT_EQ(logged.find("clear-password-given"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(std::string(64, 'A')), std::string::npos) << logged;
    if (!c.error.empty()) {
      ASSERT_TRUE(secrets.err) << c.security;
      EXPECT_EQ(secrets.err.Text().rfind(c.error, 0), 0u) << secrets.err.Text();
      EXPECT_EQ(secrets.err.Text().find("clear-password-given"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(secrets.err) << secrets.err.Text();
    const bool robotSet = c.security.find("dingtalk") != std::string::npos;
    EXPECT_EQ(secrets.value.dingtalk_robot_secret, robotSet ? robot : "");
    EXPECT_EQ(secrets.value.pm_auth_password_hash, "");
    // One warning line per absent key.
    std::vector<std::string> warnings;
    for (const std::string& line : lines)
      if (line.find("is not set") != std::string::npos) warnings.push_back(line);
    EXPECT_EQ(warnings.size(), robotSet ? 1u : 2u) << logged;
    EXPECT_EQ(logged.find(robot), std::string::npos);
  }
}

}  // namespace
}  // namespace tunvex::model
