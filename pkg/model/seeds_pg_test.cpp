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

#include "pkg/config/config.h"
#include "pkg/db/internal_data/internal_data.h"
#include "pkg/db/tx.h"
#include "pkg/model/base.h"
#include "pkg/model/gen/registry.h"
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

  // A missing module section ends the seed, not the process.
  useConfig("en_US", "");
  std::tie(err, rows) = trial<InstancePortMatrix>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("read module failed ", 0), 0u) << err.Text();

  // A value that does not convert; a missing section; a missing file.
  writeFile(kSpecsRangeFile, "volume:\n  v: {min_value: lots}\npool:\ngateway:\n");
  std::tie(err, rows) = trial<SystemSpecsRange>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "parse info: v failed: invalid number \"lots\"");
  EXPECT_EQ(rows, 0);
  writeFile(kSpecsRangeFile, kRange);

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

}  // namespace
}  // namespace tunvex::model
