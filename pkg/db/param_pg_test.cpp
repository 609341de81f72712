// What becomes of a value on its way to the server: texts holding a NUL
// byte and times outside the years 0001 to 9999 are refused before
// anything is sent, and NaN and the infinities are stored and read back in
// every float column type.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "pkg/db/db.h"
#include "pkg/db/db_test_support.h"
#include "tests/support/table_test_support.h"

namespace tunvex::db::testing {
namespace {

namespace ts = tunvex::testsupport;
using namespace std::string_literals;

class Params : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<Orm> opened = ts::FreshDatabase("tunvex_param_test", false);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(AutoMigrate<Gadget>(h));
    ASSERT_FALSE(AutoMigrate<Measure>(h));
  }
  void SetUp() override {
    ASSERT_FALSE(h.Exec(R"(DELETE FROM "dbt_gadgets")").err);
    ASSERT_FALSE(h.Exec(R"(DELETE FROM "dbt_measures")").err);
  }
  static inline Orm h;
};

Gadget named(std::string name, std::string note = "") {
  Gadget g;
  g.Name = std::move(name);
  g.Note = std::move(note);
  return g;
}

TEST_F(Params, ATextHoldingANulIsRefusedNamingItsColumnOrParameter) {
  Gadget kept = named("kept", "before");
  ASSERT_FALSE(h.Insert(kept));
  const std::string nul = "r1\0other"s;
  struct Case {
    const char* what;
    std::function<Error()> run;
    const char* names;
  };
  const Case cases[] = {
      {"insert",
       [&] {
         Gadget g = named(nul);
         g.ID = "g1";
         return h.Insert(g);
       },
       "column name:"},
      {"insert of a list",
       [&] {
         std::vector<Gadget> l{named("fine"), named("x", nul)};
         return h.Insert(l);
       },
       "column note:"},
      {"save of a stored row",
       [&] {
         Gadget g = kept;
         g.User = nul;
         return h.Save(g);
       },
       "column user:"},
      {"condition",
       [&] {
         Gadget g;
         return h.Where("name = ?", nul).Take(g);
       },
       "parameter $1:"},
      {"list condition",
       [&] {
         std::vector<Gadget> l;
         return h.Where("id = ? or name = ANY(?)", "x", std::vector<std::string>{"kept", nul}).Find(l);
       },
       "parameter $2:"},
      {"column-set update", [&] { return h.Where("id = ?", kept.ID).Updates<Gadget>({Set("user", nul)}).err; },
       "column user:"},
      {"statement", [&] { return h.Exec(R"(UPDATE "dbt_gadgets" SET "note" = ?)", nul).err; }, "parameter $1:"},
      {"raw read", [&] { return h.Raw(R"(SELECT length(?))", nul).err; }, "parameter $1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), std::string(c.names) + " the value holds a NUL byte, which a PostgreSQL text cannot hold");
  }
  // Nothing was stored, not even the first record of the list.
  EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "name", "note", "user" FROM "dbt_gadgets")"),
            (std::vector<std::vector<std::string>>{{"kept", "before", ""}}));

  // A refused statement is never sent, so the transaction it was made in
  // goes on.
  Result<Orm> tx = h.Begin(std::source_location::current());
  ASSERT_FALSE(tx.err);
  Gadget bad = named(nul);
  EXPECT_TRUE(tx.value.Insert(bad));
  Gadget good = named("after");
  EXPECT_FALSE(tx.value.Insert(good));
  ASSERT_FALSE(tx.value.Commit());
  EXPECT_EQ(ts::QueryText(h, R"(SELECT count(*) FROM "dbt_gadgets")"), "2");

  // Bytes go as bytea's hex text, NUL bytes included.
  Result<Rows> bytes = h.Raw("SELECT length(?::bytea)", "\\x00ff00");
  ASSERT_FALSE(bytes.err) << bytes.err.Text();
  int64_t n = 0;
  ASSERT_FALSE(bytes.value.Scan(0, 0, n));
  EXPECT_EQ(n, 3);
}

// NaN of either sign (0.0/0.0 sets the sign bit on x86) and both
// infinities, in numeric columns and as real and double precision values.
TEST_F(Params, NonFiniteFloatsAreStoredInPostgresSpellings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* stored;
  };
  const Case cases[] = {{nan, "NaN"}, {-nan, "NaN"}, {inf, "Infinity"}, {-inf, "-Infinity"}, {-0.5, "-0.5"}};
  auto same = [](double want, double got) { return std::isnan(want) ? std::isnan(got) : want == got; };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + (std::signbit(c.v) ? " (sign bit set)" : ""));
    Measure m;
    m.ID = "m" + std::to_string(row++);
    m.F64 = c.v;
    m.F32 = static_cast<float>(c.v);
    ASSERT_FALSE(h.Insert(m));
    EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "f32"::text, "f64"::text FROM "dbt_measures" WHERE "id" = $1)", {m.ID}),
              (std::vector<std::vector<std::string>>{{c.stored, c.stored}}));
    Measure back;
    ASSERT_FALSE(h.Where("id = ?", m.ID).Take(back));
    EXPECT_TRUE(same(c.v, back.F64)) << back.F64;
    EXPECT_TRUE(same(c.v, back.F32)) << back.F32;
    // Bound in a condition as well.
    if (!std::isnan(c.v)) {
      ASSERT_FALSE(h.Where("id = ? and f64 = ?", m.ID, c.v).Take(back));
    }

    Result<Rows> r = h.Raw("SELECT ?::float8, ?::real", c.v, static_cast<float>(c.v));
    ASSERT_FALSE(r.err) << r.err.Text();
    double d = 0;
    float f = 0;
    ASSERT_FALSE(r.value.Scan(0, 0, d));
    ASSERT_FALSE(r.value.Scan(0, 1, f));
    EXPECT_TRUE(same(c.v, d)) << d;
    EXPECT_TRUE(same(c.v, f)) << f;
  }
}

TEST_F(Params, ATimeNoReadCouldLoadIsRefusedOnWrite) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  const Time first(seconds(-62135596800));  // 0001-01-01T00:00:00Z
  const Time after(seconds(253402300800));  // 10000-01-01T00:00:00Z
  struct Case {
    Time t;
    bool refused;
  };
  const Case cases[] = {
      {first, false},
      {after - microseconds(1), false},
      {first - microseconds(1), true},
      {after, true},
      {after + seconds(86400LL * 366 * 100000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(internal::FormatTimeParam(c.t));
    Measure m;
    m.ID = "t";
    m.At = c.t;
    Error err = h.Save(m);
    Measure back;
    Error cond = h.Where("at = ?", c.t).Take(back);
    if (!c.refused) {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_FALSE(cond) << cond.Text();
      EXPECT_EQ(back.At, c.t);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "column at: the value is outside the years 0001 to 9999");
    ASSERT_TRUE(cond);
    EXPECT_EQ(cond.Text(), "parameter $1: the value is outside the years 0001 to 9999");
    // The row keeps the last time that was stored, which still reads.
    ASSERT_FALSE(h.Where("id = ?", "t").Take(back));
    EXPECT_EQ(back.At, after - microseconds(1));
  }
}

}  // namespace
}  // namespace tunvex::db::testing
