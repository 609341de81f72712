// File-service, data-protection and server tables in a private database:
// the rack's number from the database, the column defaults of servers, the
// unique keys, and the protected columns (JuiceFS tokens, platform
// credentials, access secrets) given in clear JSON, set by columns and
// copied. Their schema, a round trip of a distinct value in every column
// and every protected column's insert are checked for every registered
// table by tests/support/table_harness_pg_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/json.h"
#include "pkg/model/cdp.h"
#include "pkg/model/fs.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/server.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace ts = testsupport;

// One database serves the whole suite, and nothing deletes rows between tests, so each test must
// use names and ids that the others leave free. The key and the trace are ordinary members: gtest
// builds a new fixture object for each test, so they start afresh with it.
class FsCdpServerPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTables();
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_fs_cdp_server_test");
    // An ASSERT in this static function returns from it at once, so the handle is set only after
    // the database has opened.
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
  }

  // For raw SQL that gives a single value. Such queries use PostgreSQL's $1 with arguments passed
  // as text, hence std::to_string for numeric ids, whereas the ORM calls below use ? and typed
  // values.
  std::string one(const std::string& sql, const std::vector<std::string>& args = {}) {
    return ts::QueryText(h, sql, args);
  }

  // Static because SetUpTestSuite has no fixture object to store it in.
  static inline db::Orm h;
  ts::SecretKeyFile key;
  ts::SqlTrace trace;
};

// Insert has to write the number back into the record. The records leave ID unset, and the
// statement's RETURNING clause brings the value.
TEST_F(FsCdpServerPg, RackNumberComesFromTheDatabase) {
  Rack a;
  a.RackName = "A01";
  a.Room = "3F";
  // A value far in the past: if Insert kept it, the comparison with the time taken below would
  // fail.
  a.CreateTime = 1;
  const int64_t before = Now();
  ASSERT_FALSE(h.Insert(a));
  Rack b;
  b.RackName = "A02";
  b.Room = "3F";
  b.Az = "az2";
  ASSERT_FALSE(h.Insert(b));
  EXPECT_GT(a.ID, 0);
  // Holds only while no other insert into racks comes between the two. A refused insert also uses
  // up a sequence number in PostgreSQL, so the duplicate further down must stay after this check.
  EXPECT_EQ(b.ID, a.ID + 1);
  EXPECT_GE(a.CreateTime, before);  // stamped like ModelBaseRegion, also when given
  EXPECT_GE(a.UpdateTime, a.CreateTime);
  std::string inserts = trace.Take();
  // The writer sends no id: the database's sequence gives it.
  EXPECT_NE(inserts.find(R"(INSERT INTO "racks" ("rack_name","room","create_time","update_time","region",)"),
            std::string::npos)
      << inserts;
  EXPECT_NE(inserts.find(R"(RETURNING "id")"), std::string::npos) << inserts;

  // Joining with || gives NULL as soon as one part is NULL, so the two adjacent slashes also show
  // that the unset region was stored as an empty text.
  EXPECT_EQ(one(R"(SELECT "rack_name" || '/' || "region" || '/' || "az" FROM "racks" WHERE "id" = $1)",
                {std::to_string(b.ID)}),
            "A02//az2");
  // A server names its rack by that number.
  Server s;
  s.HostName = "rack-test-node";
  s.RackId = b.ID;
  ASSERT_FALSE(h.Insert(s));
  EXPECT_EQ(
      one(R"(SELECT r."rack_name" FROM "servers" s JOIN "racks" r ON r."id" = s."rack_id" WHERE s."id" = $1)", {s.ID}),
      "A02");

  // Names are unique per region and zone.
  Rack again;
  // Same name, region and zone as the first rack; the other room does not help. Once the zone is
  // az2 the same record goes in, since only A02 is there so far. An error converts to true, so
  // EXPECT_TRUE means the insert was refused.
  again.RackName = "A01";
  again.Room = "4F";
  EXPECT_TRUE(h.Insert(again));
  again.Az = "az2";
  ASSERT_FALSE(h.Insert(again));

  // Updates stamp update_time, whole records and column sets alike.
  a.Room = "5F";
  // Another stale value, which Save has to replace in the record as well as in the row.
  a.UpdateTime = 1;
  ASSERT_FALSE(h.Save(a));
  EXPECT_GE(a.UpdateTime, before);
  // Raw SQL puts a 2 into the row without a stamp. A recent time read back afterwards can then
  // come only from the column-set update, not from the Save before it.
  ASSERT_FALSE(h.Exec(R"(UPDATE "racks" SET "update_time" = 2 WHERE "id" = ?)", a.ID).err);
  Result<int64_t> touched = h.Where("id = ?", a.ID).Updates<Rack>({db::Set("room", "6F")});
  ASSERT_FALSE(touched.err);
  EXPECT_EQ(touched.value, 1);
  Rack back;
  ASSERT_FALSE(h.Where("id = ?", a.ID).Take(back));
  EXPECT_EQ(back.Room, "6F");
  EXPECT_GE(back.UpdateTime, before);
  // Neither kind of update may move the creation time.
  EXPECT_EQ(back.CreateTime, a.CreateTime);
}

// The first server sets nothing but its host name, so the values read back are those of an
// untouched record. The second sets three of the columns and shows that rdma_isolation beside them
// stays false.
TEST_F(FsCdpServerPg, ServerSubHealthColumnsTakeTheirDefaults) {
  Server zero;
  zero.HostName = "defaults-node";
  ASSERT_FALSE(h.Insert(zero));
  // The cast to text makes PostgreSQL write booleans as true and false instead of its short output
  // t and f.
  EXPECT_EQ(ts::QueryTexts(h,
                           R"(SELECT "tcp_isolation"::text, "rdma_isolation"::text, "nh_tcp_check_num"::text,
                                     "nh_rdma_check_num"::text, "power_time"::text FROM "servers" WHERE "id" = $1)",
                           {zero.ID}),
            (std::vector<std::vector<std::string>>{{"false", "false", "0", "0", "0"}}));
  Server set;
  set.HostName = "isolated-node";
  set.TCPIsolation = true;
  set.NhRDMACheckNum = 3;
  // Above 2147483647, so a 32-bit column could not hold it.
  set.PowerTime = 1700000000000;
  ASSERT_FALSE(h.Insert(set));
  EXPECT_EQ(ts::QueryTexts(h,
                           R"(SELECT "tcp_isolation"::text, "rdma_isolation"::text, "nh_rdma_check_num"::text,
                                     "power_time"::text FROM "servers" WHERE "id" = $1)",
                           {set.ID}),
            (std::vector<std::vector<std::string>>{{"true", "false", "3", "1700000000000"}}));
  Server dup;
  dup.HostName = "defaults-node";
  EXPECT_TRUE(h.Insert(dup));  // host names are unique
}

TEST_F(FsCdpServerPg, UniqueKeys) {
  // A directory once per protocol.
  auto share = [](const char* name, const char* protocol) {
    // Path and export id are the same in all three shares and the names all differ. The refusal of
    // the third can therefore not come from its name, and the acceptance of the second shows that
    // neither path nor export id is unique alone.
    FSShareDir s;
    s.Name = name;
    s.AbsPath = "/fs/a";
    s.Protocol = protocol;
    s.ExportId = "1";
    return s;
  };
  FSShareDir nfs = share("share-nfs", "NFS");
  FSShareDir smb = share("share-smb", "SMB");
  FSShareDir nfsAgain = share("share-nfs-2", "NFS");
  ASSERT_FALSE(h.Insert(nfs));
  ASSERT_FALSE(h.Insert(smb));
  EXPECT_TRUE(h.Insert(nfsAgain));
  // The export ids of the pool are the base ids; the share's is a text.
  FSShareDirExportPool exportId;
  exportId.ID = "4096";
  ASSERT_FALSE(h.Insert(exportId));
  EXPECT_EQ(one(R"(SELECT "is_active"::text FROM "fs_share_dir_export_pools" WHERE "id" = '4096')"), "false");

  // A volume linked to at most one time strategy.
  auto link = [](const char* strategy) {
    // Only the strategy differs between the two links, so the second is refused only if the unique
    // key leaves the strategy out.
    TimeStrategyRelevance r;
    r.TimeStrategyId = strategy;
    r.RelevanceType = "volume";
    r.RelevanceId = "vol-1";
    return r;
  };
  TimeStrategyRelevance first = link("ts1");
  TimeStrategyRelevance second = link("ts2");
  ASSERT_FALSE(h.Insert(first));
  EXPECT_TRUE(h.Insert(second));

  // Platform names are unique per kind.
  CdpPlatform kzm;
  kzm.PlatformType = "KZM2";
  kzm.Name = "site-b";
  CdpPlatform aws;
  aws.PlatformType = "AWS";
  aws.Name = "site-b";
  ASSERT_FALSE(h.Insert(kzm));
  ASSERT_FALSE(h.Insert(aws));
  // A new record instead of a second insert of the AWS one, whose id would clash before the name
  // was put to the test.
  CdpPlatform twice;
  twice.PlatformType = "AWS";
  twice.Name = "site-b";
  EXPECT_TRUE(h.Insert(twice));

  // One USS instance once per group.
  CdpUssGroupRel rel;
  rel.UssGroupId = "g1";
  rel.UssInstanceId = "uss-1";
  ASSERT_FALSE(h.Insert(rel));
  // With the id of the first insert still in the record, the primary key alone could cause the
  // refusal and the group key would go unchecked.
  rel.ID.clear();
  EXPECT_TRUE(h.Insert(rel));
}

TEST_F(FsCdpServerPg, TimeStrategyOptionalHourAndArrays) {
  TimeStrategy t;
  t.TimeStrategyName = "nightly";
  t.RetentionStrategy = "quantity";
  t.Cron = "0 2 * * *";
  t.Weeks = Array{1, 3, 5};
  t.Hours = Array(std::vector<int64_t>{});  // present, empty
  ASSERT_FALSE(h.Insert(t));
  // Upper-case NULL comes from coalesce and means an SQL NULL, as for the unset optional hour.
  // Lower-case null is the text of a JSON null, which the unset months array is stored as. The
  // empty hours array stays distinct from both as [].
  EXPECT_EQ(ts::QueryTexts(h,
                           R"(SELECT coalesce("hours_start"::text, 'NULL'), "hours_end"::text, json_typeof("weeks"),
                                     "weeks"::text, "hours"::text, coalesce("months"::text, 'NULL')
                              FROM "time_strategy" WHERE "id" = $1)",
                           {t.ID}),
            (std::vector<std::vector<std::string>>{{"NULL", "0", "array", "[1,3,5]", "[]", "null"}}));
  TimeStrategy back;
  ASSERT_FALSE(h.Where("id = ?", t.ID).Take(back));
  EXPECT_FALSE(back.HoursStart.has_value());
  EXPECT_EQ(back.Weeks, (Array{1, 3, 5}));
  // Zero is a real hour: Save must write 0 and not treat it as absent, which would leave the
  // column NULL.
  back.HoursStart = 0;
  ASSERT_FALSE(h.Save(back));
  EXPECT_EQ(one(R"(SELECT "hours_start"::text FROM "time_strategy" WHERE "id" = $1)", {t.ID}), "0");
}

TEST_F(FsCdpServerPg, SmallIdsAreStoredAndTracedAsNumbers) {
  JfsRegion region;
  region.ID = 65;  // 'A' if it were taken for a character
  region.Name = "east";
  ASSERT_FALSE(region.Token.Set("tok-65"));
  ASSERT_FALSE(h.Insert(region));
  std::string inserted = trace.Take();
  // The number stands without quotes right before the quoted name; an id taken for a character
  // would show up as a letter.
  EXPECT_NE(inserted.find("65,'east'"), std::string::npos) << inserted;
  EXPECT_EQ(one(R"(SELECT "id"::text FROM "jfs_region" WHERE "name" = 'east')"), "65");
  JfsRegion back;
  // The id is bound here as a query argument of type int8_t, a different way in than the record's
  // own column.
  ASSERT_FALSE(h.Where("id = ?", int8_t{65}).Take(back));
  EXPECT_EQ(back.ID, 65);
  EXPECT_EQ(db::ToJsonValue(back)["id"], 65);

  JfsVolume low;
  // The two ends of the signed 8-bit range, -128 and 127, have to pass unchanged.
  low.ID = -128;
  low.Name = "lowest";
  ASSERT_FALSE(h.Insert(low));
  JfsVolume high;
  high.ID = 127;
  high.Name = "highest";
  ASSERT_FALSE(h.Insert(high));
  // The pattern matches lowest and highest but not vol-9, which another test puts into the same
  // table.
  EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "id"::text FROM "jfs_volumes" WHERE "name" LIKE '%est' ORDER BY "id")"),
            (std::vector<std::vector<std::string>>{{"-128"}, {"127"}}));
  JfsVolume dup;
  // The name stays unset and so differs from those stored; the clash is on id 127.
  dup.ID = 127;
  EXPECT_TRUE(h.Insert(dup));
}

// Follows text secrets and a JSON map through insert, stored column, reading back, JSON output,
// column-set update and copy. At each stage the value must be sealed or masked, yet Reveal must
// still give the original.
TEST_F(FsCdpServerPg, SecretsNeverInClear) {
  const std::string token = "0123456789abcdef";  // the 16 characters the token had
  JfsVolume vol;
  vol.ID = 9;
  vol.Name = "vol-9";
  ASSERT_FALSE(vol.Token.Set(token));
  ASSERT_FALSE(h.Insert(vol));

  CdpAccessAuth auth;
  auth.AccessKey = "AKIDEXAMPLE";
  ASSERT_FALSE(auth.SecurityKey.Set("wJalrXUtnFEMI-secret"));
  ASSERT_FALSE(h.Insert(auth));

  CdpPlatform platform;
  platform.PlatformType = "AWS";
  platform.Name = "vault";
  ASSERT_FALSE(platform.AccessInfo.Set(JSONMap{{"endpoint", "s3.example"}, {"secret_key", "platform-secret"}}));
  ASSERT_FALSE(h.Insert(platform));

  // A seed row or a request carries the credentials in clear JSON: sealed
  // as they are read.
  CdpPlatform fromJson;
  ASSERT_FALSE(db::FromJson(fromJson, R"({"platform_type":"KZM2","name":"json-site",)"
                                      R"("access_info":{"password":"json-secret"}})"));
  ASSERT_FALSE(h.Insert(fromJson));

  std::string written = trace.Take();
  for (const char* clear : {"0123456789abcdef", "wJalrXUtnFEMI-secret", "platform-secret", "json-secret"}) {
    EXPECT_EQ(written.find(clear), std::string::npos) << clear;
  }
  // Each query is paired with its text id. The volume's number is written into its SQL, so that
  // query takes no argument.
  const std::pair<const char*, std::string> columns[] = {
      {R"(SELECT "token" FROM "jfs_volumes" WHERE "id" = 9)", ""},
      {R"(SELECT "security_key" FROM "cdp_access_auths" WHERE "id" = $1)", auth.ID},
      {R"(SELECT "access_info" FROM "cdp_platforms" WHERE "id" = $1)", platform.ID},
      {R"(SELECT "access_info" FROM "cdp_platforms" WHERE "id" = $1)", fromJson.ID},
  };
  for (const auto& [sql, id] : columns) {
    std::string stored = id.empty() ? one(sql) : one(sql, {id});
    EXPECT_TRUE(IsSealed(stored)) << sql << ": " << stored;
  }

  JfsVolume volBack;
  ASSERT_FALSE(h.Where("id = ?", int8_t{9}).Take(volBack));
  EXPECT_EQ(volBack.Token.Reveal().value, token);
  CdpAccessAuth authBack;
  ASSERT_FALSE(h.Where("id = ?", auth.ID).Take(authBack));
  EXPECT_EQ(authBack.SecurityKey.Reveal().value, "wJalrXUtnFEMI-secret");
  std::vector<CdpPlatform> platforms;
  // Ordered by name, json-site comes before vault, which fixes the indexes used below.
  ASSERT_FALSE(h.Where("name = ANY(?)", std::vector<std::string>{"vault", "json-site"}).Order("name").Find(platforms));
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms[0].AccessInfo.Reveal().value, (JSONMap{{"password", "json-secret"}}));
  EXPECT_EQ(platforms[1].AccessInfo.Reveal().value,
            (JSONMap{{"endpoint", "s3.example"}, {"secret_key", "platform-secret"}}));

  // The endpoint is searched for too: the whole map is masked, including members that are not
  // secret themselves.
  std::string shown = db::ToJson(volBack) + db::ToJson(authBack) + db::ToJson(platforms);
  for (const char* clear :
       {"0123456789abcdef", "wJalrXUtnFEMI-secret", "platform-secret", "json-secret", "s3.example"}) {
    EXPECT_EQ(shown.find(clear), std::string::npos) << clear;
  }
  EXPECT_EQ(db::ToJsonValue(platforms[1])["access_info"], "******");
  EXPECT_EQ(db::ToJsonValue(authBack)["security_key"], "******");
  EXPECT_EQ(db::ToJsonValue(volBack)["token"], "******");

  // A column-set update seals a clear value before it is bound.
  Result<int64_t> set = h.Where("id = ?", auth.ID).Updates<CdpAccessAuth>({db::Set("security_key", "by-columns")});
  ASSERT_FALSE(set.err) << set.err.Text();
  EXPECT_TRUE(IsSealed(one(R"(SELECT "security_key" FROM "cdp_access_auths" WHERE "id" = $1)", {auth.ID})));
  ASSERT_FALSE(h.Where("id = ?", auth.ID).Take(authBack));
  EXPECT_EQ(authBack.SecurityKey.Reveal().value, "by-columns");
  // The column takes the map as JSON text; revealing it below gives a map again, not a string.
  set = h.Where("id = ?", platform.ID).Updates<CdpPlatform>({db::Set("access_info", R"({"k":"by-columns"})")});
  ASSERT_FALSE(set.err) << set.err.Text();
  EXPECT_TRUE(IsSealed(one(R"(SELECT "access_info" FROM "cdp_platforms" WHERE "id" = $1)", {platform.ID})));
  CdpPlatform platformBack;
  ASSERT_FALSE(h.Where("id = ?", platform.ID).Take(platformBack));
  EXPECT_EQ(platformBack.AccessInfo.Reveal().value, (JSONMap{{"k", "by-columns"}}));
  // The trace was last taken before both updates, so this covers the text secret and the JSON one.
  EXPECT_EQ(trace.Take().find("by-columns"), std::string::npos);

  // A copy of a record keeps the sealed values, never the mask.
  CdpPlatform copy;
  ASSERT_FALSE(db::Copy(copy, platformBack));
  EXPECT_EQ(copy.AccessInfo.Reveal().value, (JSONMap{{"k", "by-columns"}}));
  JfsVolume volCopy;
  ASSERT_FALSE(db::Copy(volCopy, volBack));
  EXPECT_EQ(volCopy.Token.Reveal().value, token);
}

}  // namespace
}  // namespace tunvex::model
