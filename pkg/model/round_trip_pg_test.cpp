// Record values through PostgreSQL and back: a text the server could only
// store cut is refused, and so is a value its column would give back
// changed (a number JSON has no form for or invalid UTF-8 in a JSON column,
// a Strs its joined text cannot keep), JSON integers in a Map stay exact or
// fail the read, and an alert sub-item that still fires keeps "no end time".
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "pkg/db/db.h"
#include "pkg/model/alert.h"
#include "pkg/model/cluster.h"
#include "pkg/model/log_tail.h"
#include "pkg/model/server.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

// A record kept whole in a json column (as AgentTask can be), with a float.
struct Gauge {
  std::string Name;
  double Level = 0;
  static const db::Table<Gauge>& Descriptor() {
    using T = Gauge;
    static const auto table = db::TableBuilder<T>("Gauge").DB_FIELD(Name).DB_FIELD(Level).Build();
    return table;
  }
};

}  // namespace
}  // namespace tunvex::model

namespace tunvex::db {
template <>
struct ColumnCodec<model::Gauge> : RecordJsonColumn<model::Gauge> {};
}  // namespace tunvex::db

namespace tunvex::model {
namespace {

// A column of each JSON encoding, a whole-record column and a Strs column
// (table "panels").
struct Panel : ModelBase {
  Map Content;
  Gauge Reading;
  List Args;
  JSONMap Envs;
  AgentConf Conf;
  LabelSet Labels;
  JSON Raw;
  Strs Hosts;
  static const db::Table<Panel>& Descriptor() {
    using T = Panel;
    static const auto table = db::TableBuilder<T>("Panel")
                                  .Embed<ModelBase>()
                                  .DB_FIELD(Content)
                                  .DB_FIELD(Reading)
                                  .DB_FIELD(Args)
                                  .DB_FIELD(Envs)
                                  .DB_FIELD(Conf)
                                  .DB_FIELD(Labels)
                                  .DB_FIELD(Raw)
                                  .DB_FIELD(Hosts)
                                  .Build();
    return table;
  }
};

namespace ts = tunvex::testsupport;
using namespace std::string_literals;
using Rows = std::vector<std::vector<std::string>>;

class RoundTripPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_round_trip_test", false);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    const db::TableInfo* tables[] = {&LogTailResult::Descriptor(),       &Server::Descriptor(),
                                     &AlertRule::Descriptor(),           &KrdConfigCenter::Descriptor(),
                                     &AlertHistorySubItem::Descriptor(), &Panel::Descriptor()};
    ASSERT_FALSE(db::CreateTables(h, tables));
  }
  static inline db::Orm h;
};

TEST_F(RoundTripPg, TextsHoldingANulAreRefusedNotCut) {
  AlertRule rule;
  rule.Region = "r1";
  rule.Az = "az1";
  rule.Active = true;
  ASSERT_FALSE(h.Insert(rule));

  LogTailResult line;
  line.Line = "2024-05-01 12:00:00 E:"s + '\0' + "\x7f\x01 tail of 1500";  // 38 bytes from a binary log
  ASSERT_EQ(line.Line.size(), 38u);
  Error err = h.Insert(line);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("column line: "), std::string::npos) << err.Text();

  Server server;
  server.HostName = "node-1";
  server.ManagerIp = Strs{"192.0.2.1", "192.0.2.2\0x"s};
  err = h.Insert(server);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("column manager_ip: "), std::string::npos) << err.Text();

  std::vector<AlertRule> rules;
  err = h.Where("region = ? and az = ? and active = ?", "r1\0other"s, "az1", true).Find(rules);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("parameter $1: "), std::string::npos) << err.Text();
  EXPECT_TRUE(rules.empty());

  EXPECT_EQ(ts::QueryText(h, R"(SELECT count(*) FROM "log_tail_results")"), "0");
  EXPECT_EQ(ts::QueryText(h, R"(SELECT count(*) FROM "servers")"), "0");
}

// Values their column would give back changed are refused naming the
// column, before anything is sent: JSON has no NaN and no infinities (a
// JSON writer would store null in their place), a JSON text carries no
// invalid UTF-8 (it would store U+FFFD), and the joined text of a Strs
// cannot keep a member holding "," or tell one empty member from none.
TEST_F(RoundTripPg, ValuesTheirColumnWouldChangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Panel kept;
  kept.ID = "kept";
  kept.Content = Map{{"n", db::Json(1.5)}};
  kept.Reading.Level = 0.5;
  kept.Args = List{"caf\xc3\xa9"};
  kept.Hosts = Strs{"192.0.2.1", ""};
  ASSERT_FALSE(h.Insert(kept));
  const std::string rows =
      R"(SELECT "id", "content", "reading"::text, "args", "envs", "conf", "labels", "raw"::text, "hosts" FROM "panels")";
  const Rows before = ts::QueryTexts(h, rows);
  ASSERT_EQ(before, (Rows{{"kept", R"({"n":1.5})", R"({"name":"","level":0.5})", "[\"caf\xc3\xa9\"]", "null", "null",
                           "", ts::kNull, "192.0.2.1,"}}));

  struct Case {
    const char* what;
    std::function<void(Panel&)> spoil;
    std::function<db::SetValue(const Panel&)> set;  // the same value in a column-set update
    const char* error;
  };
  auto content = [](const Panel& p) { return db::Set("content", p.Content); };
  auto reading = [](const Panel& p) { return db::Set("reading", p.Reading); };
  auto args = [](const Panel& p) { return db::Set("args", p.Args); };
  auto envs = [](const Panel& p) { return db::Set("envs", p.Envs); };
  auto conf = [](const Panel& p) { return db::Set("conf", p.Conf); };
  auto labels = [](const Panel& p) { return db::Set("labels", p.Labels); };
  auto raw = [](const Panel& p) { return db::Set("raw", p.Raw); };
  auto hosts = [](const Panel& p) { return db::Set("hosts", p.Hosts); };
  const std::string notUtf8 = ": the value holds invalid UTF-8, which a JSON text cannot carry";
  const std::string argsNotUtf8 = "column args" + notUtf8, envsNotUtf8 = "column envs" + notUtf8,
                    contentNotUtf8 = "column content" + notUtf8, confNotUtf8 = "column conf" + notUtf8,
                    labelsNotUtf8 = "column labels" + notUtf8, readingNotUtf8 = "column reading" + notUtf8,
                    rawNotUtf8 = "column raw" + notUtf8;
  ::agent::Conf badFile;
  badFile.set_filename("qengine.conf");
  badFile.set_content("name=caf\xe9\n");
  const Case cases[] = {
      {"NaN in a Map",
       [&](Panel& p) {
         p.Content = Map{{"n", db::Json(nan)}};
       },
       content, "column content: the value holds NaN, which JSON has no number for"},
      {"-NaN in a Map",
       [&](Panel& p) {
         p.Content = Map{{"n", db::Json(-nan)}};
       },
       content, "column content: the value holds NaN, which JSON has no number for"},
      {"+Inf in a list of a Map",
       [&](Panel& p) {
         p.Content = Map{{"l", db::Json::array({1, "x", inf})}};
       },
       content, "column content: the value holds +Inf, which JSON has no number for"},
      {"-Inf in an object of a Map",
       [&](Panel& p) {
         p.Content = Map{{"o", db::Json{{"x", {{"y", -inf}}}}}};
       },
       content, "column content: the value holds -Inf, which JSON has no number for"},
      {"NaN in a whole record", [&](Panel& p) { p.Reading.Level = nan; }, reading,
       "column reading: the value holds NaN, which JSON has no number for"},
      {"+Inf in a whole record", [&](Panel& p) { p.Reading.Level = inf; }, reading,
       "column reading: the value holds +Inf, which JSON has no number for"},
      {"Latin-1 in a List",
       [](Panel& p) {
         p.Args = List{"-n", "caf\xe9"};
       },
       args, argsNotUtf8.c_str()},
      {"a UTF-16 surrogate in a List", [](Panel& p) { p.Args = List{"\xed\xa0\x80"}; }, args, argsNotUtf8.c_str()},
      {"Latin-1 in a JSONMap key",
       [](Panel& p) {
         p.Envs = JSONMap{{"caf\xe9", "1"}};
       },
       envs, envsNotUtf8.c_str()},
      {"a cut sequence in a Map key",
       [](Panel& p) {
         p.Content = Map{{"\xc3", db::Json(1)}};
       },
       content, contentNotUtf8.c_str()},
      {"Latin-1 in a text deep in a Map",
       [](Panel& p) {
         p.Content = Map{{"o", db::Json{{"l", {"caf\xe9"}}}}};
       },
       content, contentNotUtf8.c_str()},
      {"Latin-1 in an AgentConf's content", [&](Panel& p) { p.Conf = AgentConf{badFile}; }, conf, confNotUtf8.c_str()},
      {"Latin-1 in a LabelSet",
       [](Panel& p) {
         p.Labels = LabelSet{{"job", "caf\xe9"}};
       },
       labels, labelsNotUtf8.c_str()},
      {"Latin-1 in a whole record", [](Panel& p) { p.Reading.Name = "caf\xe9"; }, reading, readingNotUtf8.c_str()},
      {"Latin-1 in raw JSON", [](Panel& p) { p.Raw = JSON("[\"caf\xe9\"]"); }, raw, rawNotUtf8.c_str()},
      {"a Strs member holding a comma",
       [](Panel& p) {
         p.Hosts = Strs{"192.0.2.1", "a,b"};
       },
       hosts, "column hosts: the value has a member holding \",\", which its joined text splits in two"},
      {"a Strs of one empty member", [](Panel& p) { p.Hosts = Strs{""}; }, hosts,
       "column hosts: the value is one empty member, which its joined text cannot tell from no member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Panel fresh;
    fresh.ID = "fresh";
    c.spoil(fresh);
    Error err = h.Insert(fresh);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    Panel changed = kept;
    c.spoil(changed);
    err = h.Save(changed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    Result<int64_t> updated = h.Where("id = ?", kept.ID).Updates<Panel>({c.set(changed)});
    ASSERT_TRUE(updated.err);
    EXPECT_EQ(updated.err.Text(), c.error);
    EXPECT_EQ(ts::QueryTexts(h, rows), before);  // nothing stored, nothing changed
  }

  // A configuration template of the data service, as reported.
  KrdConfigCenter tpl;
  tpl.Version = "v1";
  tpl.Content = Map{{"max_ratio", db::Json(inf)}};
  Error err = h.Insert(tpl);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "column content: the value holds +Inf, which JSON has no number for");
  EXPECT_EQ(ts::QueryText(h, R"(SELECT count(*) FROM "krd_config_centers" WHERE "version" = $1)", {tpl.Version}), "0");
}

// Integers of a Map value come back as the integers they were, also beyond
// 2^53, through read, save and read again; other numbers stay floats. An
// integer wider than 64 bits, which a JSON value could keep only as a
// float, fails the read naming the column, and the row stays as it was.
TEST_F(RoundTripPg, MapIntegersStayExactThroughReadAndSave) {
  struct Case {
    const char* written;  // the column text another writer left
    const char* saved;    // the column text after one read and save, or the error of the read
  };
  const char* wide = "column content: the value holds an integer wider than 64 bits, which a Map cannot keep exact";
  const Case cases[] = {
      {R"({"max_bytes":100000000000000000,"id":9007199254740993})",
       R"({"id":9007199254740993,"max_bytes":100000000000000000})"},
      {R"({"max":9223372036854775807,"min":-9223372036854775808,"u":18446744073709551615})",
       R"({"max":9223372036854775807,"min":-9223372036854775808,"u":18446744073709551615})"},
      {R"({"n":{"deep":[9007199254740993,2.5,3.0,1e300]},"s":"9007199254740993"})",
       R"({"n":{"deep":[9007199254740993,2.5,3,1e+300]},"s":"9007199254740993"})"},
      {R"({"s":"123456789012345678901234567890","f":1.2345678901234568e+29,"g":-1E30})",
       R"({"f":1.2345678901234568e+29,"g":-1e+30,"s":"123456789012345678901234567890"})"},
      {R"({"n":123456789012345678901234567890})", wide},
      {R"({"u":18446744073709551616})", wide},
      {R"({"o":{"l":[1,-9223372036854775809]}})", wide},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string id = "tpl-" + std::to_string(row++);
    ASSERT_FALSE(h.Exec(R"(INSERT INTO "krd_config_centers" ("id", "content") VALUES (?, ?))", id, c.written).err);
    const std::string stored = R"(SELECT "content" FROM "krd_config_centers" WHERE "id" = $1)";
    KrdConfigCenter tpl;
    Error err = h.Where("id = ?", id).Take(tpl);
    if (c.saved == wide) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), wide);
      EXPECT_EQ(ts::QueryText(h, stored, {id}), c.written);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(h.Save(tpl));
    EXPECT_EQ(ts::QueryText(h, stored, {id}), c.saved);
    KrdConfigCenter again;
    ASSERT_FALSE(h.Where("id = ?", id).Take(again));
    EXPECT_EQ(db::ToJsonValue(again)["content"].dump(), c.saved);
    ASSERT_FALSE(h.Save(again));
    EXPECT_EQ(ts::QueryText(h, stored, {id}), c.saved);
  }
}

// An alert sub-item that still fires has no end time: NULL in the column,
// null in the JSON form, none when read back, whoever wrote the NULL.
TEST_F(RoundTripPg, NoEndTimeSurvivesARoundTrip) {
  AlertHistorySubItem firing;
  firing.StartsAt = db::Time(std::chrono::seconds(1714564800));
  ASSERT_FALSE(h.Insert(firing));
  EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "ends_at" FROM "alert_history_sub_items" WHERE "id" = $1)", {firing.ID}),
            (Rows{{ts::kNull}}));
  AlertHistorySubItem back;
  ASSERT_FALSE(h.Where("id = ?", firing.ID).Take(back));
  EXPECT_FALSE(back.EndsAt.has_value());
  EXPECT_TRUE(db::ToJsonValue(back)["endsAt"].is_null());

  // Resolved: the instant is stored and shown.
  back.EndsAt = db::Time(std::chrono::seconds(1714568400));
  ASSERT_FALSE(h.Save(back));
  ASSERT_FALSE(h.Where("id = ?", firing.ID).Take(back));
  ASSERT_TRUE(back.EndsAt.has_value());
  EXPECT_EQ(db::ToJsonValue(back)["endsAt"], "2024-05-01T13:00:00Z");

  // A NULL written by another tool, and null given in the JSON form.
  ASSERT_FALSE(h.Exec(R"(UPDATE "alert_history_sub_items" SET "ends_at" = NULL WHERE "id" = ?)", firing.ID).err);
  ASSERT_FALSE(h.Where("id = ?", firing.ID).Take(back));
  EXPECT_FALSE(back.EndsAt.has_value());
  AlertHistorySubItem fromJson;
  ASSERT_FALSE(db::FromJson(fromJson, R"({"endsAt":"2024-05-01T13:00:00Z"})"));
  ASSERT_TRUE(fromJson.EndsAt.has_value());
  ASSERT_FALSE(db::FromJson(fromJson, R"({"endsAt":null})"));
  EXPECT_FALSE(fromJson.EndsAt.has_value());

  // The alert manager's zero time, the end it gives a firing alert: a row
  // another tool wrote with it reads as no end time, and a record given it
  // stores NULL.
  ASSERT_FALSE(
      h.Exec(R"(UPDATE "alert_history_sub_items" SET "ends_at" = '0001-01-01T00:00:00Z' WHERE "id" = ?)", firing.ID)
          .err);
  ASSERT_FALSE(h.Where("id = ?", firing.ID).Take(back));
  EXPECT_FALSE(back.EndsAt.has_value());
  back.EndsAt = AlertEndTime::kNoEnd;
  ASSERT_FALSE(h.Save(back));
  EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "ends_at" FROM "alert_history_sub_items" WHERE "id" = $1)", {firing.ID}),
            (Rows{{ts::kNull}}));
}

}  // namespace
}  // namespace tunvex::model
