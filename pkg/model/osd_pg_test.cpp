// Storage pool tables in a private database: unsigned values above the
// signed range, float columns in their own precision, NULL limits, and the
// reserved word `limit`. Their schema and every column's stored text
// (integers at the ends of their range among them) are checked for every
// registered table by tests/support/table_harness_pg_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pkg/db/json.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/osd.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace ts = testsupport;

class OsdPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTables();
    ts::SqlTrace quiet;  // the statements that create the tables
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_osd_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
  }

  static inline db::Orm h;
  ts::SqlTrace trace;
};

TEST_F(OsdPg, FloatsReadBackInTheirOwnPrecision) {
  ECCode ec;
  ec.EffectiveProportion = 0.6666f;
  LimitedPool limited;
  limited.ClusterId = "float-cl";
  limited.KrdClusterId = "float-krd";
  limited.CurrSvcTm = 12.34f;
  StoragePool pool;
  pool.ThinLimitRatio = 0.6666;  // a double stays a double
  ASSERT_FALSE(h.Insert(ec));
  ASSERT_FALSE(h.Insert(limited));
  ASSERT_FALSE(h.Insert(pool));
  ECCode ecBack;
  LimitedPool limitedBack;
  StoragePool poolBack;
  ASSERT_FALSE(h.Where("id = ?", ec.ID).Take(ecBack));
  ASSERT_FALSE(h.Where("id = ?", limited.ID).Take(limitedBack));
  ASSERT_FALSE(h.Where("id = ?", pool.ID).Take(poolBack));
  EXPECT_EQ(ecBack.EffectiveProportion, 0.6666f);
  EXPECT_EQ(limitedBack.CurrSvcTm, 12.34f);
  EXPECT_EQ(poolBack.ThinLimitRatio, 0.6666);
  EXPECT_EQ(db::ToJsonValue(ecBack)["effective_proportion"].dump(), "0.6666");
}

TEST_F(OsdPg, UnsignedValuesAboveTheSignedRangeAreErrors) {
  constexpr uint64_t kAbove = uint64_t{1} << 63;
  StoragePool pool;
  pool.ID = "too-big";
  pool.Size = kAbove;
  Error err = h.Insert(pool);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("9223372036854775808"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("out of range"), std::string::npos) << err.Text();
  LimitVolume vol;
  vol.ID = "too-big-limit";
  vol.ShowVolName = "too-big-shown";
  vol.VolName = "too-big-name";
  vol.MaxWBytesPs = std::numeric_limits<uint64_t>::max();
  EXPECT_TRUE(h.Insert(vol));
  EXPECT_EQ(ts::QueryText(h, R"(SELECT count(*) FROM "storage_pools" WHERE "id" = 'too-big')"), "0");
  EXPECT_EQ(ts::QueryText(h, R"(SELECT count(*) FROM "limit_volumes" WHERE "id" = 'too-big-limit')"), "0");

  // Nor does a negative number in the column read as a huge unsigned one.
  pool.ID = "negative";
  pool.Size = 1;
  ASSERT_FALSE(h.Insert(pool));
  ts::QueryTexts(h, R"(UPDATE "storage_pools" SET "size" = -1 WHERE "id" = 'negative')");
  StoragePool back;
  EXPECT_TRUE(h.Where("id = ?", "negative").Take(back));
}

TEST_F(OsdPg, DefaultsNullLimitsAndReservedWords) {
  StoragePool pool;
  pool.PoolName = "defaults";
  ASSERT_FALSE(h.Insert(pool));
  EXPECT_FALSE(pool.IsCompression);
  EXPECT_EQ(ts::QueryText(h, R"(SELECT "is_compression"::text FROM "storage_pools" WHERE "id" = $1)", {pool.ID}),
            "false");

  LimitVolume vol;
  vol.ShowVolName = "no-limits";
  vol.VolName = "no-limits";
  ASSERT_FALSE(h.Insert(vol));
  EXPECT_EQ(ts::QueryTexts(h,
                           R"(SELECT "max_i_ops", "max_rw_bytes_ps", "max_r_bytes_ps", "max_w_bytes_ps", "volume_id")"
                           R"( FROM "limit_volumes" WHERE "id" = $1)",
                           {vol.ID}),
            (std::vector<std::vector<std::string>>{{ts::kNull, ts::kNull, ts::kNull, ts::kNull, ""}}));
  LimitVolume volBack;
  ASSERT_FALSE(h.Where("id = ?", vol.ID).Take(volBack));
  EXPECT_FALSE(volBack.MaxIOps.has_value());
  EXPECT_FALSE(volBack.MaxWBytesPs.has_value());

  // `limit` is a reserved word and a column.
  LimitedPool limited;
  limited.ClusterId = "reserved-cl";
  limited.KrdClusterId = "reserved-krd";
  limited.Limit = 4242;
  ASSERT_FALSE(h.Insert(limited));
  LimitedPool found;
  ASSERT_FALSE(h.Where("limit = ?", 4242).Take(found));
  EXPECT_EQ(found.ID, limited.ID);
  limited.Limit = 4343;
  ASSERT_FALSE(h.Save(limited));
  ASSERT_FALSE(h.Where("limit = ?", 4343).Take(found));
  EXPECT_EQ(found.ClusterId, "reserved-cl");
}

}  // namespace
}  // namespace tunvex::model
