// Alerting and log-monitoring tables in a private database: the schema of
// every registered table of these units, a round trip of every column,
// the "for" column through every statement kind and the migration, and the
// two kinds of SQL timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/json.h"
#include "pkg/db/migrate.h"
#include "pkg/model/alert.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/log_tail.h"
#include "pkg/model/sys.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace ts = testsupport;

// The tables of the units alert, log_tail and logtail_result, each column
// as "name type"; BASE and REGION stand for the columns of ModelBase and
// ModelBaseRegion at their place. No column has a default, and only the
// primary key columns are NOT NULL.
struct WantTable {
  std::string name;
  std::vector<std::string> columns;
};
const std::vector<WantTable>& wantTables() {
  static const std::vector<WantTable> tables = {
      {"alert_notifiers",
       {"BASE", "uid varchar(256)", "name varchar(256)", "describe varchar(256)", "email varchar(256)",
        "email_open boolean", "wechat varchar(256)", "wechat_open boolean", "language varchar(20)"}},
      {"alert_notifier_groups", {"BASE", "group_name varchar(72)", "describe varchar(255)"}},
      {"alert_rel_group_notifiers", {"group_id varchar(255)", "notifier_id varchar(255)"}},
      {"alert_rel_contact_notifiers", {"group_id varchar(255)", "notifier_id varchar(255)"}},
      {"alert_rules",
       {"REGION",
        "rule_name varchar(255)",
        "rule_name_en varchar(255)",
        "rule_alias varchar(128)",
        "rule_type varchar(36)",
        "resource_type varchar(255)",
        "summary varchar(255)",
        "describe text",
        "summary_en varchar(255)",
        "describe_en text",
        "expr text",
        "expr_pattern text",
        "thresholds_value bigint",
        "thresholds_min bigint",
        "thresholds_max bigint",
        "thresholds_unit varchar(255)",
        "for bigint",
        "for_min bigint",
        "for_max bigint",
        "evaluation bigint",
        "severity varchar(255)",
        "is_internal boolean",
        "active boolean",
        "inner_alarm boolean",
        "alert_level varchar(50)",
        "alarm_interval bigint",
        "allow_shied boolean"}},
      {"alert_rule_expressions",
       {"BASE", "rule_alias varchar(255)", "rule_type varchar(36)", "resource_type varchar(255)",
        "expression varchar(1024)", "thresholds_unit varchar(32)"}},
      {"alert_rel_group_rules", {"group_id varchar(255)", "rule_id varchar(255)"}},
      {"alert_histories",
       {"BASE",
        "alert_type varchar(255)",
        "source_id varchar(255)",
        "source_type varchar(255)",
        "source_name varchar(255)",
        "alert_name varchar(255)",
        "alert_time bigint",
        "resolve_time bigint",
        "severity varchar(255)",
        "severity_no bigint",
        "summary varchar(255)",
        "summary_en varchar(255)",
        "is_resolved boolean",
        "is_read boolean",
        "region varchar(255)",
        "az varchar(255)",
        "inner_alarm boolean",
        "is_store text",
        "shield_level text",
        "cluster_name varchar(64)",
        "is_shied boolean",
        "source_obj varchar(255)"}},
      {"alert_history_sub_items",
       {"BASE", "history_id varchar(255)", "region varchar(255)", "az varchar(255)", "rule_id varchar(255)",
        "source_id varchar(255)", "source_type varchar(255)", "source_name varchar(255)", "value varchar(255)",
        "describe varchar(255)", "describe_en varchar(255)", "status varchar(255)", "severity varchar(255)",
        "severity_no bigint", "labels text", "annotations text", "starts_at timestamptz", "ends_at timestamptz",
        "generator_url varchar(255)"}},
      {"alert_scrape_group_managers",
       {"REGION", "group_id bigint", "instance_id varchar(255)", "server_id varchar(255)", "master boolean",
        "active boolean", "need_reload_conf boolean", "instance_node boolean"}},
      {"alert_scrape_targets",
       {"BASE", "server_id varchar(255)", "job varchar(64)", "scrape_port integer", "scrape_host varchar(45)",
        "metrics_path varchar(255)", "module integer", "cluster_id varchar(255)"}},
      {"alert_contact_groups", {"BASE", "group_name varchar(255)", "show_order bigint"}},
      {"dashboard_infos",
       {"BASE", "uid varchar(255)", "url varchar(1024)", "version bigint", "slug text", "on_status_count bigint",
        "show_name varchar(200)", "message varchar(1024)", "folder_uid text", "overwrite boolean", "dashboard text"}},
      {"alert_shields",
       {"BASE", "source_id varchar(255)", "alert_name varchar(255)", "severity varchar(255)", "rule_name varchar(255)",
        "rule_name_en varchar(255)", "shield_level text", "source_type varchar(255)", "source_obj varchar(255)"}},
      {"new_alert_shieds",
       {"BASE", "rule_id varchar(255)", "location text", "source_object varchar(255)", "start_time bigint",
        "end_time bigint", "host_name_list varchar(1024)", "support_prefix boolean"}},
      {"log_monitors",
       {"cluster_id varchar(255)", "module integer", "filename varchar(255)", "alert_name varchar(64)",
        "keyword varchar(64)", "regex boolean", "status varchar(32)", "msg text", "last_op varchar(32)", "REGION"}},
      {"log_tail_results",
       {"REGION", "cluster_id varchar(255)", "module integer", "instance_id varchar(255)", "log_tail_id varchar(255)",
        "filename varchar(1024)", "keyword varchar(256)", "line varchar(1024)"}},
  };
  return tables;
}

// The primary key of the tables without a base record.
const std::map<std::string, std::vector<std::string>> kPairKeys = {
    {"alert_rel_group_notifiers", {"group_id", "notifier_id"}},
    {"alert_rel_contact_notifiers", {"group_id", "notifier_id"}},
    {"alert_rel_group_rules", {"group_id", "rule_id"}},
};

std::vector<ts::ColumnInfo> expand(const std::vector<std::string>& columns, const std::vector<std::string>& key) {
  static const std::vector<std::string> base = {"id varchar(255)", "create_time bigint", "update_time bigint"};
  static const std::vector<std::string> region = {"region varchar(255)", "departments varchar(255)", "az varchar(255)"};
  std::vector<std::string> flat;
  for (const std::string& c : columns) {
    if (c == "BASE" || c == "REGION") {
      flat.insert(flat.end(), base.begin(), base.end());
      if (c == "REGION") flat.insert(flat.end(), region.begin(), region.end());
    } else {
      flat.push_back(c);
    }
  }
  std::vector<ts::ColumnInfo> out;
  for (const std::string& c : flat) {
    std::string name = c.substr(0, c.find(' '));
    bool inKey = std::find(key.begin(), key.end(), name) != key.end();
    out.push_back({name, c.substr(c.find(' ') + 1), inKey, ""});
  }
  return out;
}

class AlertPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTables();
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_alert_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
  }

  static inline db::Orm h;
  ts::SqlTrace trace;
};

TEST_F(AlertPg, SchemaOfEveryTableOfTheUnits) {
  std::map<std::string, const db::TableInfo*> registered;
  for (const db::TableInfo* t : gen::MustExistTable()) registered[t->Name()] = t;
  for (const WantTable& want : wantTables()) {
    SCOPED_TRACE(want.name);
    ASSERT_TRUE(registered.count(want.name));
    auto pair = kPairKeys.find(want.name);
    std::vector<std::string> key = pair == kPairKeys.end() ? std::vector<std::string>{"id"} : pair->second;
    EXPECT_EQ(ts::Columns(h, want.name), expand(want.columns, key));
    EXPECT_EQ(ts::PrimaryKey(h, want.name), key);
    std::vector<ts::IndexInfo> indexes = {{want.name + "_pkey", true, key}};
    if (pair == kPairKeys.end()) indexes.push_back({"idx_" + want.name + "_id", false, {"id"}});
    if (want.name == "alert_scrape_targets") indexes.push_back({"idx_alert_scrape_targets_job", false, {"job"}});
    std::sort(indexes.begin(), indexes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(ts::Indexes(h, want.name), indexes);
    // Every column of the record's own carries its description.
    size_t own = 0;
    for (const std::string& c : want.columns) own += c == "BASE" || c == "REGION" ? 0 : 1;
    size_t described = 0;
    for (const auto& [column, comment] : ts::ColumnComments(h, want.name)) described += comment.empty() ? 0 : 1;
    EXPECT_GE(described, own);
  }
  std::vector<std::string> migrated;
  for (const db::TableInfo* t : gen::AutoMigrateTable()) migrated.push_back(t->Name());
  EXPECT_EQ(migrated, (std::vector<std::string>{"alert_rules", "alert_histories"}));
}

// Every column of every table of the units gets a value of its own through
// the descriptor; the stored texts come back as written, apart from the
// times that the insert hooks stamp.
TEST_F(AlertPg, EveryColumnRoundTrips) {
  const int64_t before = Now();
  std::map<std::string, const db::TableInfo*> registered;
  for (const db::TableInfo* t : gen::MustExistTable()) registered[t->Name()] = t;
  int n = 0;
  for (const WantTable& want : wantTables()) {
    SCOPED_TRACE(want.name);
    ASSERT_TRUE(registered.count(want.name));
    const db::TableInfo& t = *registered[want.name];
    bool region = std::find(want.columns.begin(), want.columns.end(), "REGION") != want.columns.end();
    db::AnyRecord rec(t);
    ts::StoredTexts written, wantStored;
    for (const db::Column* c : t.Columns()) {
      ++n;
      std::string in, out;
      std::string num = std::to_string(n);
      if (c->name == "departments") {
        in = R"(["d)" + num + R"(","e"])";
      } else if (c->name == "labels" || c->name == "annotations") {
        in = R"({"k)" + num + R"(":"v","z":")" + num + R"("})";
      } else if (c->sql_type == "timestamptz") {
        char buf[64];
        std::snprintf(buf, sizeof buf, "2024-03-05 06:07:%02d.1234%02d+00", n % 60, n % 100);
        in = buf;
        std::snprintf(buf, sizeof buf, "2024-03-05 14:07:%02d.1234%02d+08", n % 60, n % 100);
        out = buf;
      } else if (c->sql_type == "boolean") {
        in = n % 2 ? "true" : "false";
      } else if (c->sql_type == "bigint") {
        in = std::to_string(1000000000000LL + n);
      } else if (c->sql_type == "integer") {
        in = num;
      } else {
        in = c->name == "id" ? "id-" + want.name : "v" + num;
      }
      ASSERT_FALSE(rec.SetColumn(c->name, in)) << c->name;
      wantStored.emplace_back(c->name, out.empty() ? in : out);
    }
    ASSERT_FALSE(h.Insert(rec));
    std::vector<std::string> key;
    for (const db::Column* c : t.PrimaryKey()) {
      for (const auto& [name, text] : wantStored) {
        if (name == c->name) key.push_back(text);
      }
    }
    ts::StoredTexts stored = ts::StoredRow(h, t, key);
    ASSERT_EQ(stored.size(), wantStored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      const std::string& name = stored[i].first;
      if (name == "update_time" || (name == "create_time" && region)) {
        EXPECT_GE(std::stoll(stored[i].second), before) << name;  // stamped by the insert hook
        wantStored[i].second = stored[i].second;
      }
    }
    EXPECT_EQ(stored, wantStored);

    // Read back through the descriptor: the same record.
    if (!kPairKeys.count(want.name)) {
      db::AnyRecord back(t);
      ASSERT_FALSE(h.Where("id = ?", key[0]).Take(back));
      db::Json a, b;
      db::RecordToJson(t, rec.Get(), a);
      db::RecordToJson(t, back.Get(), b);
      EXPECT_EQ(a, b);
    }
  }
}

TEST_F(AlertPg, TheForColumnThroughInsertUpdateReadAndMigration) {
  AlertRule rule;
  rule.RuleAlias = "for-rule";
  rule.For = 300;
  rule.Region = "r1";
  rule.Az = "z1";
  rule.Active = true;
  ASSERT_FALSE(h.Insert(rule));
  rule.For = 600;
  ASSERT_FALSE(h.Save(rule));
  ASSERT_FALSE(h.Where("id = ?", rule.ID).Updates<AlertRule>({db::Set("for_max", 900)}).err);
  AlertRule back;
  ASSERT_FALSE(h.Where("for = ? and for_max = ?", 600, 900).Order("for desc").First(back));
  EXPECT_EQ(back.ID, rule.ID);
  EXPECT_EQ(ts::QueryText(h, R"(SELECT "for"::text FROM "alert_rules" WHERE "id" = $1)", {rule.ID}), "600");

  // An older alert_rules without most columns gets them, "for" among them.
  ASSERT_FALSE(h.Exec(R"(DROP TABLE "alert_rules")").err);
  ASSERT_FALSE(h.Exec(R"(CREATE TABLE "alert_rules" ("id" varchar(255) PRIMARY KEY, "rule_name" varchar(255)))").err);
  ASSERT_FALSE(h.Exec(R"(INSERT INTO "alert_rules" ("id", "rule_name") VALUES ('old', 'kept'))").err);
  ASSERT_FALSE(db::AutoMigrate(h, gen::AutoMigrateTable()));
  std::vector<ts::ColumnInfo> columns = ts::Columns(h, "alert_rules");
  ASSERT_EQ(columns.size(), 32u);
  EXPECT_EQ(columns[0].name, "id");
  EXPECT_EQ(columns[1].name, "rule_name");
  EXPECT_NE(std::find(columns.begin(), columns.end(), ts::ColumnInfo{"for", "bigint", false, ""}), columns.end());
  EXPECT_EQ(ts::Indexes(h, "alert_rules"),
            (std::vector<ts::IndexInfo>{{"alert_rules_pkey", true, {"id"}}, {"idx_alert_rules_id", false, {"id"}}}));
  ASSERT_FALSE(h.Where("id = ?", "old").Take(back));
  EXPECT_EQ(back.RuleName, "kept");
  back.For = 60;
  ASSERT_FALSE(h.Save(back));
  EXPECT_EQ(ts::QueryText(h, R"(SELECT "for"::text FROM "alert_rules" WHERE "id" = 'old')"), "60");
}

db::Time utc(int y, unsigned mo, unsigned d, int hh, int mi, int ss, int micros) {
  using namespace std::chrono;
  return db::Time(duration_cast<db::Time::duration>(sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() +
                                                    hours{hh} + minutes{mi} + seconds{ss} + microseconds{micros}));
}

// A timestamptz holds the instant: written with offset +00, read back in
// the session's zone with its offset. A timestamp holds the UTC wall clock:
// written the same way (PostgreSQL drops the offset), read back as UTC.
// Either way the value comes back to the microsecond, in any session zone.
TEST_F(AlertPg, SqlTimestampsRoundTripToTheMicrosecond) {
  struct Case {
    db::Time t;
    const char* tz;  // as stored, in the session zone Asia/Shanghai
    const char* ts;
  };
  const Case cases[] = {
      {db::Time{}, "1970-01-01 08:00:00+08", "1970-01-01 00:00:00"},
      {utc(1, 1, 1, 0, 0, 0, 0), "0001-01-01 08:05:43+08:05:43", "0001-01-01 00:00:00"},
      {utc(9999, 12, 31, 23, 59, 59, 999999), "10000-01-01 07:59:59.999999+08", "9999-12-31 23:59:59.999999"},
      {utc(2024, 3, 5, 6, 7, 8, 123456), "2024-03-05 14:07:08.123456+08", "2024-03-05 06:07:08.123456"},
      {utc(2024, 3, 5, 23, 59, 59, 999999), "2024-03-06 07:59:59.999999+08", "2024-03-05 23:59:59.999999"},
      {utc(1900, 1, 1, 0, 0, 0, 1), "1900-01-01 08:05:43.000001+08:05:43", "1900-01-01 00:00:00.000001"},
      {utc(1969, 12, 31, 23, 59, 59, 500000), "1970-01-01 07:59:59.5+08", "1969-12-31 23:59:59.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(db::internal::FormatTimeJson(c.t));
    AlertHistorySubItem item;
    item.StartsAt = c.t;
    item.EndsAt = c.t;
    ASSERT_FALSE(h.Insert(item));
    ResourcesSyncRecord sync;
    sync.StartTime = c.t;
    ASSERT_FALSE(h.Insert(sync));
    if (c.tz != nullptr) {
      EXPECT_EQ(
          ts::QueryText(h, R"(SELECT "starts_at"::text FROM "alert_history_sub_items" WHERE "id" = $1)", {item.ID}),
          c.tz);
      EXPECT_EQ(
          ts::QueryText(h, R"(SELECT "start_time"::text FROM "resources_sync_records" WHERE "id" = $1)", {sync.ID}),
          c.ts);
    }
    for (bool otherZone : {false, true}) {
      SCOPED_TRACE(otherZone ? "session zone America/St_Johns" : "session zone Asia/Shanghai");
      Result<db::Orm> tx = h.Begin(std::source_location::current());
      ASSERT_FALSE(tx.err);
      if (otherZone) {
        ASSERT_FALSE(tx.value.Exec(R"(SET LOCAL TIME ZONE 'America/St_Johns')").err);
      }
      AlertHistorySubItem itemBack;
      ASSERT_FALSE(tx.value.Where("id = ?", item.ID).Take(itemBack));
      ResourcesSyncRecord syncBack;
      ASSERT_FALSE(tx.value.Where("id = ?", sync.ID).Take(syncBack));
      ASSERT_FALSE(tx.value.Commit());
      EXPECT_EQ(itemBack.StartsAt, c.t);
      EXPECT_EQ(itemBack.EndsAt, c.t);
      ASSERT_TRUE(syncBack.StartTime.has_value());
      EXPECT_EQ(*syncBack.StartTime, c.t);
      EXPECT_FALSE(syncBack.EndTime.has_value());  // NULL until set
    }
  }
}

}  // namespace
}  // namespace tunvex::model
