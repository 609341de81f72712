// The schema tool's --seed on a new database of the private PostgreSQL: the
// real binary, run in a private mount namespace with its translation files
// bound over /etc/ruz (root only; skipped otherwise), in a working folder
// holding the system-specs files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/db/internal_data/internal_data.h"
#include "pkg/model/secret.h"
#include "pkg/model/seeds.h"
#include "tests/e2e/harness.h"
#include "tests/support/table_test_support.h"

namespace tunvex {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

const char* kSpecs = R"(server:
  max_servers: {specs_value: 64, description: servers}
cluster:
  max_pools: {specs_value: 8, description: pools}
maintenance:
alert:
gateway:
block:
  max_volumes: {specs_value: 1024, description: volumes}
protocol:
)";  // three rows per file

const char* kRange = R"(volume:
  volume_size: {value_type: int, min_value: 1, max_value: 1024, is_modify: true}
pool:
gateway:
)";

const std::string kRobot = "5e0c6a1f9d2b47e8a3c05f6e7d8b9a0c1d2e3f405162738495a6b7c8d9e0f1a2";
const std::string kHash = "$2y$12$" + std::string(53, 'x');

// The tables the seeding fills and their rows, with the files of SeedingFiles.
const std::pair<const char*, int> kSeeded[] = {
    {"alert_rules", 55},
    {"instance_port_matrices", 11},
    {"server_product", 4},
    {"sys_config", 41},
    {"url_desc", 623},
    {"labels", 4},
    {"qfs_groups", 1},
    {"qfs_users", 1},
    {"qfs_user_group_maps", 1},
    {"ec_codes", 2},
    {"fs_share_dir_export_pools", 4096},
    {"system_specs", 12},
    {"system_specs_range", 1},
};

// What a seeding run reads: the translation files (ruz, bound over
// /etc/ruz), the system-specs files (under work, its working folder), the
// robot secret and the configuration naming database `db` of the fixture.
struct SeedingFiles {
  explicit SeedingFiles(const std::string& db) {
    Result<db::DBConfig> pg = ts::FixtureDBConfig();
    if (pg.err) {
      ADD_FAILURE() << pg.err.Text();
      return;
    }
    password = pg.value.password;
    nlohmann::json rules = nlohmann::json::object();
    for (const auto& rule : internal_data::GetAlertRules()) {
      std::string alias = rule["rule_alias"];
      rules[alias] = {{"rule_name", "name of " + alias}};
    }
    e2e::WriteFile(ruz / "common/resource/alarm/rules/alarm_rules.en_US.json", rules.dump());
    e2e::WriteFile(ruz / "common/resource/common/url_desc.en_US.json", R"([{"1": "first"}])");
    for (const char* name : {"default", "poc", "commercial", "single"})
      e2e::WriteFile(work / "conf/system_specs" / (std::string(name) + "_system_specs.yml"), kSpecs);
    e2e::WriteFile(work / "conf/system_specs/system_specs_range.yml", kRange);
    const fs::path robot = dir.path() / "robot";
    e2e::WriteFile(robot, kRobot + "\n");
    fs::permissions(robot, fs::perms::owner_read | fs::perms::owner_write);
    e2e::WriteFile(config, "database:\n  host: " + pg.value.host + "\n  port: \"" + pg.value.port + "\"\n  username: " +
                               pg.value.username + "\n  password: \"" + pg.value.password + "\"\n  db: " + db +
                               "\n  sslmode: disable\n"
                               "security:\n  secret_key_file: " +
                               key.KeyPath().string() + "\n  dingtalk_robot_secret_file: " + robot.string() +
                               "\n  pm_auth_password_hash: \"" + kHash +
                               "\"\ni18n: en_US\nmodule: {}\ncommon:\n  host_data_dir: /var/data/harbex\n");
  }

  // One `schema_tool --seed` in the working folder.
  e2e::RunResult Seed() const {
    return e2e::RunWithRuz(ruz, {TUNVEX_SCHEMA_TOOL, "--config", config.string(), "--seed"}, std::chrono::seconds(300));
  }

  ts::SecretKeyFile key;
  e2e::TempDir dir;
  const fs::path ruz = dir.path() / "ruz";
  const fs::path work = dir.path() / "work";
  const fs::path config = dir.path() / "config.yml";
  std::string password;
};

// The working folder of the runs (the system-specs paths are relative).
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(SchemaTool, SeedsANewDatabaseOnceAndASecondRunChangesNothing) {
  if (!e2e::CanUseMountNamespace()) GTEST_SKIP() << "needs root for a private mount namespace";
  Result<db::Orm> opened = ts::FreshDatabase("tunvex_schema_tool_test", false);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  db::Orm h = opened.value;
  SeedingFiles files("tunvex_schema_tool_test");
  int total = 0;
  for (const auto& [table, rows] : kSeeded) total += rows;
  e2e::RunResult first, second;
  {
    InFolder in(files.work);
    first = files.Seed();
    second = files.Seed();
  }

  ASSERT_EQ(first.status, 0) << first.out << first.err;
  for (const auto& [table, rows] : kSeeded) {
    EXPECT_NE(
        first.out.find("schema_tool: created " + std::string(table) + ", seeded " + std::to_string(rows) + " rows\n"),
        std::string::npos)
        << table << "\n"
        << first.out;
    EXPECT_EQ(ts::QueryText(h, "SELECT count(*) FROM \"" + std::string(table) + "\""), std::to_string(rows)) << table;
  }
  const std::string registered =
      ts::QueryText(h, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'");
  EXPECT_NE(first.out.find("schema_tool: " + registered + " tables in database tunvex_schema_tool_test, " + registered +
                           " created, " + std::to_string(total) + " rows seeded\n"),
            std::string::npos)
      << first.out;

  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("schema_tool: created "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("schema_tool: " + registered + " tables in database tunvex_schema_tool_test, 0 created, " +
                            "0 rows seeded\n"),
            std::string::npos)
      << second.out;
  for (const auto& [table, rows] : kSeeded)
    EXPECT_EQ(ts::QueryText(h, "SELECT count(*) FROM \"" + std::string(table) + "\""), std::to_string(rows)) << table;

  // The robot secret sealed with the key, and nowhere in clear.
  const std::string stored = ts::QueryText(
      h,
      R"(SELECT "config_value" FROM "sys_config" WHERE "config_type" = 'dingtalk' AND "config_key" = 'custom_robot')");
  Result<std::string> clear = model::OpenText(stored);
  ASSERT_FALSE(clear.err) << clear.err.Text();
  EXPECT_EQ(clear.value, kRobot);
  EXPECT_EQ(ts::QueryText(h, R"(SELECT "config_value" FROM "sys_config" WHERE "config_key" = 'basic_auth_password')"),
            kHash);
  for (const e2e::RunResult* r : {&first, &second}) {
    EXPECT_EQ((r->out + r->err).find(kRobot), std::string::npos);
    EXPECT_EQ((r->out + r->err).find(kHash), std::string::npos);
    if (!files.password.empty()) {
      EXPECT_EQ((r->out + r->err).find(files.password), std::string::npos);
    }
  }
}

// Two seeding runs started together on one new database (two installers, a
// retried deployment step) take turns on the seeding lock. The test holds
// the lock until the server shows both runs waiting for it, then lets go:
// both end with status 0, and one of them creates and seeds every table.
TEST(SchemaTool, TwoRunsStartedTogetherTakeTurnsAndSeedOnce) {
  if (!e2e::CanUseMountNamespace()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string name = "tunvex_schema_tool_turns_test";
  Result<db::Orm> opened = ts::FreshDatabase(name, false);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  db::Orm h = opened.value;
  SeedingFiles files(name);
  Result<db::Orm> holder = h.Dedicated();
  ASSERT_FALSE(holder.err) << holder.err.Text();
  ASSERT_FALSE(holder.value.AdvisoryLock(model::kSeedLockKey, std::chrono::seconds(10)));

  const std::string waiting =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objsubid = 1"
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
      " AND ((classid::bigint << 32) | objid::bigint) = " +
      std::to_string(model::kSeedLockKey);
  e2e::RunResult runs[2];
  std::atomic<int> ended{0};
  {
    InFolder in(files.work);
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        runs[i] = files.Seed();
        ++ended;
      });
    }
    // Until both wait (a run that ends first ends the watch: it did not wait).
    while (ended == 0 && ts::QueryText(h, waiting) != "2") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ended.load(), 0) << "a run ended before both waited for the seeding lock";
    Result<db::Rows> unlocked = holder.value.Raw("SELECT pg_advisory_unlock(?::bigint)", model::kSeedLockKey);
    EXPECT_FALSE(unlocked.err) << unlocked.err.Text();
    for (std::thread& t : threads) t.join();
  }

  const std::string registered =
      ts::QueryText(h, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'");
  int total = 0;
  for (const auto& [table, rows] : kSeeded) total += rows;
  const std::string all = "schema_tool: " + registered + " tables in database " + name + ", " + registered +
                          " created, " + std::to_string(total) + " rows seeded\n";
  const std::string none =
      "schema_tool: " + registered + " tables in database " + name + ", 0 created, 0 rows seeded\n";
  int seededAll = 0, seededNone = 0;
  for (const e2e::RunResult& r : runs) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("another seeding run of this database holds the seeding lock"), std::string::npos) << r.out;
    seededAll += r.out.find(all) != std::string::npos ? 1 : 0;
    seededNone += r.out.find(none) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(seededAll, 1) << runs[0].out << runs[1].out;
  EXPECT_EQ(seededNone, 1) << runs[0].out << runs[1].out;
  for (const auto& [table, rows] : kSeeded)
    EXPECT_EQ(ts::QueryText(h, "SELECT count(*) FROM \"" + std::string(table) + "\""), std::to_string(rows)) << table;
}

}  // namespace
}  // namespace tunvex
