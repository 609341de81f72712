// Base-record hooks and column encodings through the private PostgreSQL.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/db/db.h"
#include "pkg/model/base.h"
#include "pkg/model/model_test_support.h"
#include "pkg/utils/context.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model::testing {
namespace {

namespace ts = testsupport;

// Gives each test its own handle and freshly created, empty tables, so fixed ids such as "full" or
// "mine" never meet rows of an earlier test.
class ModelPg : public ::testing::Test {
 protected:
  // An Error is true when it holds a failure, hence ASSERT_FALSE on success. A fatal failure here
  // makes gtest skip the test body, so no test runs without its tables.
  void SetUp() override {
    Result<db::DBConfig> cfg = ts::FixtureDBConfig();
    ASSERT_FALSE(cfg.err) << cfg.err.Text();
    Result<db::Orm> opened = db::Open(cfg.value, nullptr);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    // The names are the plural snake-case forms the table builder derives, "ModelTestPlaced"
    // becoming "model_test_placeds". A renamed test table has to be renamed here too, or its old
    // rows survive into the next test.
    ASSERT_FALSE(
        h.Exec(R"(DROP TABLE IF EXISTS "model_test_placeds", "model_test_stampeds", "model_test_encodeds")").err);
    // The extra parentheses keep the macro from splitting its argument at the commas of the
    // template list.
    ASSERT_FALSE((db::AutoMigrate<Placed, Stamped, Encoded>(h)));
  }
  // The context belongs to the thread, which all these tests share. Left set, its region and
  // departments would fill the records that a later test inserts.
  void TearDown() override { utils::ClearThreadContext(); }

  // Returns the text stored in one column of an Encoded row, without passing it through the
  // column's codec. An unknown column yields a marker instead of "", which is itself a stored
  // value that the tests expect.
  std::string raw(const std::string& column, const std::string& id) {
    for (const auto& [name, text] : ts::StoredRow(h, Encoded::Descriptor(), {id})) {
      if (name == column) return text;
    }
    return "<no column " + column + ">";
  }

  db::Orm h;
};

// Fills the encoded columns, reads the row into a second record and compares the two. The raw
// texts at the end pin the stored format as well, which a codec wrong in the same way in both
// directions would otherwise hide.
TEST_F(ModelPg, EveryEncodingRoundTrips) {
  Encoded full;
  full.ID = "full";
  full.Envs = JSONMap{{"A", "1"}, {"B", "two words"}};
  full.Content = Map{{"n", db::Json(3)}, {"list", db::Json::array({"x", true})}};
  full.Args = List{"--flag", "va\"lue"};
  full.BeforeStart = DoubleList{{"sh", "-c", "echo hi"}};
  full.Cmd = AgentCmd{"run"};
  ::agent::Conf conf;
  conf.set_filename("ca_cert.pem");
  conf.set_containerpath("/etc/x");
  full.Conf = AgentConf{conf};
  full.ManagerIp = Strs{"192.0.2.1", "192.0.2.2"};
  full.Labels = LabelSet{{"alertname", "Down"}};
  full.NumaDistance = TwoArray{{10, 21}, {21, 10}};
  full.NumaCpu = MapIntString{{0, "0-7"}, {1, "8-15"}};
  // 1 shifted by 40 is 1099511627776, beyond 32 bits, so a narrowing codec would show up here.
  full.NumaMem = MapIntUint{{0, 1ull << 40}};
  full.Weeks = Array{1, 3, 5};
  full.InParams = JSON(R"({"k":"v"})");
  ASSERT_FALSE(h.Insert(full));

  Encoded back;
  ASSERT_FALSE(h.Where("id = ?", "full").Take(back));
  EXPECT_EQ(back.Envs, full.Envs);
  // Keys come back sorted: "n" was given first, yet "list" is written first.
  EXPECT_EQ(db::ToJson(back.Content), R"({"list":["x",true],"n":3})");
  EXPECT_EQ(back.Args, full.Args);
  EXPECT_EQ(back.BeforeStart, full.BeforeStart);
  EXPECT_EQ(back.Cmd, full.Cmd);
  // Protobuf messages have no equality operator, so the fields are compared one by one.
  ASSERT_EQ(back.Conf.size(), 1u);
  EXPECT_EQ(back.Conf[0].filename(), "ca_cert.pem");
  EXPECT_EQ(back.Conf[0].containerpath(), "/etc/x");
  EXPECT_EQ(back.ManagerIp, full.ManagerIp);
  EXPECT_EQ(back.Labels, full.Labels);
  EXPECT_EQ(back.NumaDistance, full.NumaDistance);
  EXPECT_EQ(back.NumaCpu, full.NumaCpu);
  EXPECT_EQ(back.NumaMem, full.NumaMem);
  EXPECT_EQ(back.Weeks, full.Weeks);
  // Equals compares the text exactly. That works after a round trip because a PostgreSQL json
  // column keeps the input text as it was written, whereas jsonb would reformat it.
  EXPECT_TRUE(back.InParams.Equals(full.InParams));
  EXPECT_EQ(raw("manager_ip", "full"), "192.0.2.1,192.0.2.2");
  EXPECT_EQ(raw("conf", "full"), R"([{"filename":"ca_cert.pem","containerPath":"/etc/x"}])");
}

// Covers the three stored forms of "nothing": the JSON text null for a nil list, the empty text
// for Strs and labels, and SQL NULL for a JSON value of null.
TEST_F(ModelPg, EmptyAndNullValues) {
  Encoded empty;
  empty.ID = "empty";
  empty.InParams = JSON("null");
  ASSERT_FALSE(h.Insert(empty));
  EXPECT_EQ(raw("args", "empty"), "null");
  EXPECT_EQ(raw("manager_ip", "empty"), "");
  EXPECT_EQ(raw("labels", "empty"), "");
  EXPECT_EQ(raw("in_params", "empty"), "<NULL>");
  EXPECT_EQ(raw("numa_distance", "empty"), "null");

  Encoded back;
  ASSERT_FALSE(h.Where("id = ?", "empty").Take(back));
  EXPECT_TRUE(back.Args.IsNil());
  EXPECT_TRUE(back.Envs.IsNil());
  EXPECT_TRUE(back.NumaDistance.IsNil());
  // A nil Strs is written as "", so the difference between nil and empty is lost on the way
  // through the column.
  EXPECT_TRUE(back.ManagerIp.empty());
  EXPECT_FALSE(back.ManagerIp.IsNil());  // the empty text is an empty list
  EXPECT_TRUE(back.InParams.IsNull());

  // NULL in every encoded column (rows written by hand) reads as the empty
  // value instead of failing the row.
  ASSERT_FALSE(h.Exec(R"(INSERT INTO "model_test_encodeds" ("id") VALUES (?))", "nulls").err);
  Encoded nulls;
  // Values set beforehand show what a NULL column does to a record in use: Args is reset to nil,
  // Labels keeps its entry.
  nulls.Args = List{"stale"};
  nulls.Labels = LabelSet{{"kept", "1"}};
  ASSERT_FALSE(h.Where("id = ?", "nulls").Take(nulls));
  EXPECT_TRUE(nulls.Args.IsNil());
  EXPECT_TRUE(nulls.Content.IsNil());
  EXPECT_TRUE(nulls.Conf.IsNil());
  EXPECT_TRUE(nulls.ManagerIp.empty());
  EXPECT_TRUE(nulls.NumaMem.IsNil());
  EXPECT_TRUE(nulls.InParams.IsNull());
  EXPECT_EQ(nulls.Labels.size(), 1u);  // NULL, like the empty text, leaves labels alone

  // [1,2] is valid JSON, so the column accepts it; only the read fails, because the elements are
  // numbers and not rows. Comparing rfind(prefix, 0) with 0 tests that the message starts with the
  // prefix, leaving the parser's own wording open.
  ASSERT_FALSE(h.Exec(R"(UPDATE "model_test_encodeds" SET "numa_distance" = '[1,2]' WHERE "id" = ?)", "nulls").err);
  Error err = h.Where("id = ?", "nulls").Take(nulls);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("numa distance conversion [][]int failed, err:", 0), 0u) << err.Text();
}

TEST_F(ModelPg, SealedJsonMapIsStoredSealedAndReadBack) {
  // The key and the trace live to the end of the test, spanning the encryption, the insert and the
  // later Reveal.
  ts::SecretKeyFile key;
  ts::SqlTrace trace;
  Encoded rec;
  rec.ID = "sealed";
  ASSERT_FALSE(rec.AccessInfo.Set(JSONMap{{"user", "admin"}, {"password", "Pl4tform-Secret"}}));
  ASSERT_FALSE(h.Insert(rec));
  std::string stored = raw("access_info", "sealed");
  EXPECT_TRUE(IsSealed(stored)) << stored;
  // The plain password must not appear in the traced SQL either.
  EXPECT_EQ(trace.Take().find("Pl4tform-Secret"), std::string::npos);

  Encoded back;
  ASSERT_FALSE(h.Where("id = ?", "sealed").Take(back));
  EXPECT_EQ(back.AccessInfo.Reveal().value, (JSONMap{{"user", "admin"}, {"password", "Pl4tform-Secret"}}));
  EXPECT_EQ(db::ToJsonValue(back)["access_info"], "******");
}

TEST_F(ModelPg, ModelBaseHooks) {
  Stamped s;
  s.Value = "v";
  // Taken before the insert, this is the lower bound for the stamped times.
  int64_t before = Now();
  ASSERT_FALSE(h.Insert(s));
  EXPECT_EQ(s.ID.size(), 36u);
  EXPECT_GE(s.CreateTime, before);
  EXPECT_GE(s.UpdateTime, s.CreateTime);

  Stamped preset;
  preset.ID = "mine";
  // A creation time that is already set survives the insert; ModelBaseRegion, tested below,
  // overwrites it.
  preset.CreateTime = 1704172257635;
  ASSERT_FALSE(h.Save(preset));  // no such row: inserted, the preset time kept
  EXPECT_EQ(preset.ID, "mine");
  EXPECT_EQ(preset.CreateTime, 1704172257635);
  EXPECT_GE(preset.UpdateTime, before);

  // The pause lets the clock move on, since the strict comparison below would fail if both saves
  // got the same time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  int64_t stamped = preset.UpdateTime;
  preset.Value = "changed";
  ASSERT_FALSE(h.Save(preset));
  Stamped back;
  ASSERT_FALSE(h.Where("id = ?", "mine").Take(back));
  EXPECT_EQ(back.CreateTime, 1704172257635);
  EXPECT_GT(back.UpdateTime, stamped);
  EXPECT_EQ(back.UpdateTime, preset.UpdateTime);

  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Only "value" is named, yet the update time must advance too. The preset record is not touched
  // by this call, so it still holds the time of the previous save.
  Result<int64_t> n = h.Where("id = ?", "mine").Updates<Stamped>({db::Set("value", "by columns")});
  ASSERT_FALSE(n.err) << n.err.Text();
  ASSERT_FALSE(h.Where("id = ?", "mine").Take(back));
  EXPECT_EQ(back.Value, "by columns");
  EXPECT_GT(back.UpdateTime, preset.UpdateTime);
}

// Placement fills only what the record leaves unset, and the first insert runs before any context
// is set on the thread.
TEST_F(ModelPg, ModelBaseRegionHooksTakeThePlacementOfTheThread) {
  Placed bare;
  bare.Name = "bare";
  bare.CreateTime = 1;
  ASSERT_FALSE(h.Insert(bare));
  EXPECT_GT(bare.CreateTime, 1);  // always stamped
  EXPECT_EQ(bare.Region, "");
  EXPECT_EQ(bare.Az, "");
  EXPECT_TRUE(bare.Departments.IsNil());

  utils::SetThreadContext({.Region = "r1", .Az = "az1", .Operator = "", .Departments = std::vector<std::string>{"d1"}});
  Placed mine;
  mine.Name = "mine";
  // The record's own region "own" wins over "r1", while the blank Az takes "az1" and the nil
  // Departments takes "d1".
  mine.Region = "own";
  ASSERT_FALSE(h.Insert(mine));
  Placed emptyDeps;
  emptyDeps.Name = "empty deps";
  // An empty list that is not nil counts as set, so the thread's "d1" must not replace it.
  emptyDeps.Departments = List(std::vector<std::string>{});
  ASSERT_FALSE(h.Insert(emptyDeps));

  Placed back;
  ASSERT_FALSE(h.Where("name = ?", "mine").Take(back));
  EXPECT_EQ(back.Region, "own");
  EXPECT_EQ(back.Az, "az1");
  EXPECT_EQ(back.Departments, (std::vector<std::string>{"d1"}));
  ASSERT_FALSE(h.Where("name = ?", "empty deps").Take(back));
  EXPECT_EQ(back.Region, "r1");
  EXPECT_FALSE(back.Departments.IsNil());
  EXPECT_TRUE(back.Departments.empty());
}

}  // namespace
}  // namespace tunvex::model::testing
