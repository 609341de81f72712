// Alerting and log-monitoring tables in a private database: the "for"
// column through every statement kind and the migration, and the two kinds
// of SQL timestamps. Their schema, a round trip of every column and the
// zero record are checked for every registered table by
// tests/support/table_harness_pg_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/migrate.h"
#include "pkg/model/alert.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/sys.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace ts = testsupport;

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
      // The first instant is the alert manager's "no end time".
      EXPECT_EQ(itemBack.EndsAt, c.t == AlertEndTime::kNoEnd ? std::nullopt : std::optional<db::Time>(c.t));
      ASSERT_TRUE(syncBack.StartTime.has_value());
      EXPECT_EQ(*syncBack.StartTime, c.t);
      EXPECT_FALSE(syncBack.EndTime.has_value());  // NULL until set
    }
  }
}

}  // namespace
}  // namespace tunvex::model
