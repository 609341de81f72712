// The reads of the alerting tables against rows in a private database:
// which rows each condition selects, a bound list with texts that need
// quoting in an array, and a failing read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/common/err_code/err_code.h"
#include "pkg/dao/alert/alert.h"
#include "pkg/db/db.h"
#include "pkg/db/migrate.h"
#include "tests/support/table_test_support.h"

namespace tunvex::dao::alert {
namespace {

namespace ts = testsupport;

class DaoAlert : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one database and rows inserted by one remain for
  // the next. Tests that count rows of the same table would affect each other.
  static void SetUpTestSuite() {
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_dao_alert_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    db::DB.DB = opened.value;
    const db::TableInfo* tables[] = {&model::AlertRule::Descriptor(), &model::AlertScrapeTargets::Descriptor(),
                                     &model::AlertScrapeGroupManager::Descriptor()};
    ASSERT_FALSE(db::CreateTables(db::DB.DB, tables));
  }

  // The error lines other than SQL traces.
  std::vector<std::string> errorLines() {
    std::vector<std::string> out;
    for (const std::string& l : trace.Lines()) {
      // A line holding "[rows:" is a statement trace; without this filter a failing statement's
      // trace could be counted beside the line logged by the read itself.
      if (l.rfind("error ", 0) == 0 && l.find("[rows:") == std::string::npos) out.push_back(l);
    }
    return out;
  }

  // A member of the fixture, so each test starts with a new trace.
  ts::SqlTrace trace;
};

// Sorted because the queries promise no row order; expected lists must be written in ascending
// order.
template <class T>
std::vector<std::string> ids(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const T& r : rows) out.push_back(r.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DaoAlert, ActiveRulesOfOneRegionAndZone) {
  struct Row {
    const char* id;
    const char* region;
    const char* az;
    bool active;
  };
  // r1 and r2 are the wanted rows; r3 differs only in being inactive, r4 only in its zone and r5
  // only in its region. r7 has a quote and a comment mark in its region, which would break the
  // statement if the text were pasted in rather than bound.
  const Row rows[] = {{"r1", "east", "z1", true},   {"r2", "east", "z1", true}, {"r3", "east", "z1", false},
                      {"r4", "east", "z2", true},   {"r5", "west", "z1", true}, {"r6", "", "", true},
                      {"r7", "east'--", "z1", true}};
  for (const Row& r : rows) {
    model::AlertRule rule;
    rule.ID = r.id;
    rule.Region = r.region;
    rule.Az = r.az;
    rule.Active = r.active;
    rule.For = 60;
    ASSERT_FALSE(db::DB.DB.Insert(rule));
  }
  Result<std::vector<model::AlertRule>> got = GetActiveRulesByRegionAz("east", "z1");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(ids(got.value), (std::vector<std::string>{"r1", "r2"}));
  // Any row may come first, which is fine as all were stored with 60.
  EXPECT_EQ(got.value[0].For, 60);
  got = GetActiveRulesByRegionAz("east'--", "z1");
  EXPECT_EQ(ids(got.value), (std::vector<std::string>{"r7"}));
  // No match must be an empty list without an error, and must log nothing.
  got = GetActiveRulesByRegionAz("north", "z1");
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.value.empty());
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(DaoAlert, ScrapeTargetsAndGroupMembers) {
  for (const char* id : {"t1", "t2"}) {
    model::AlertScrapeTargets t;
    t.ID = id;
    t.ScrapeHost = "10.0.0.5";
    t.ScrapePort = 9100;
    t.Module = ::agent::AGENT;
    ASSERT_FALSE(db::DB.DB.Insert(t));
  }
  Result<std::vector<model::AlertScrapeTargets>> targets = GetScrapeTargets();
  ASSERT_FALSE(targets.err);
  EXPECT_EQ(ids(targets.value), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(targets.value[0].Module, ::agent::AGENT);

  // The last three ids hold characters or a word with a meaning in PostgreSQL's array text form: a
  // comma, a quote with a brace, and NULL.
  const std::pair<const char*, const char*> members[] = {
      {"m1", "pm-1"}, {"m2", "pm-2"}, {"m3", "pm,3"}, {"m4", R"(pm"4})"}, {"m5", "NULL"}};
  for (const auto& [id, instance] : members) {
    model::AlertScrapeGroupManager m;
    m.ID = id;
    m.InstanceId = instance;
    ASSERT_FALSE(db::DB.DB.Insert(m));
  }
  struct Case {
    std::vector<std::string> instanceIds;
    std::vector<std::string> want;
  };
  // "pm-1,pm-2" is one text and matches neither pm-1 nor pm-2, which shows that the list is not
  // split at commas. The empty list must select nothing rather than every row.
  const Case cases[] = {
      {{"pm-1", "pm-2"}, {"m1", "m2"}},
      {{"pm-2", "nope"}, {"m2"}},
      {{"pm,3", R"(pm"4})"}, {"m3", "m4"}},  // each text one member of the bound list
      {{"NULL"}, {"m5"}},
      {{"pm-1,pm-2"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<model::AlertScrapeGroupManager>> got = GetScrapeGroupManagersByInstanceIds(c.instanceIds);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(ids(got.value), c.want) << testing::PrintToString(c.instanceIds);
  }
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(DaoAlert, AFailedReadIsLoggedAndCoded) {
  // Renaming the table away makes the next read fail in the database itself.
  ASSERT_FALSE(db::DB.DB.Exec(R"(ALTER TABLE "alert_scrape_targets" RENAME TO "alert_scrape_targets_away")").err);
  Result<std::vector<model::AlertScrapeTargets>> got = GetScrapeTargets();
  // The name is restored before the result is checked, so a failed expectation below does not
  // leave the table missing for other tests.
  ASSERT_FALSE(db::DB.DB.Exec(R"(ALTER TABLE "alert_scrape_targets_away" RENAME TO "alert_scrape_targets")").err);
  EXPECT_TRUE(got.err == err_code::QueryDataFailed());
  EXPECT_TRUE(got.value.empty());
  std::vector<std::string> lines = errorLines();
  // Exactly one line: the failure is logged once, where it is detected.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error get alert scrape targets failed: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace tunvex::dao::alert
