// File-service records without a database: JSON keys that differ from the
// columns, and the 8-bit ids of the JuiceFS records, which are numbers
// everywhere (bound value, JSON form, formatted text), never characters.
#include "pkg/model/fs.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/fmt.h"
#include "pkg/db/json.h"

namespace tunvex::model {
namespace {

// JSON keys and column names are checked apart: namespace and network must work for writing and
// reading JSON, while the descriptor still finds the columns as name_space and net_work_type.
TEST(FsRecords, MdsClusterNamesItsNamespaceAndNetworkInJson) {
  MdsCluster c;
  c.NameSpace = "ns1";
  c.NetWorkType = "rdma";
  db::Json j = db::ToJsonValue(c);
  EXPECT_EQ(j["namespace"], "ns1");
  EXPECT_EQ(j["network"], "rdma");
  EXPECT_FALSE(j.contains("name_space"));
  EXPECT_FALSE(j.contains("net_work_type"));
  EXPECT_NE(MdsCluster::Descriptor().FindColumn("name_space"), nullptr);
  EXPECT_NE(MdsCluster::Descriptor().FindColumn("net_work_type"), nullptr);

  MdsCluster back;
  ASSERT_FALSE(db::FromJson(back, R"({"namespace":"ns2","network":"tcp"})"));
  EXPECT_EQ(back.NameSpace, "ns2");
  EXPECT_EQ(back.NetWorkType, "tcp");
}

// Calls the column's own Write and Read directly, so the conversion to a bound value and back is
// tested without SQL.
TEST(FsRecords, SmallIdsAreNumbers) {
  const db::TableInfo& t = JfsVolume::Descriptor();
  const db::Column* id = t.FindColumn("id");
  ASSERT_NE(id, nullptr);
  // As characters, 65 would be a letter and 0 a NUL byte; the other two are the ends of the range.
  for (int8_t v : {int8_t{65}, int8_t{0}, int8_t{-128}, int8_t{127}}) {
    JfsVolume vol;
    vol.ID = v;
    std::string text = std::to_string(int{v});
    db::Param p;
    id->ops->Write(&vol, p);
    EXPECT_EQ(p.text, text);
    // Unquoted means the text is bound as a number.
    EXPECT_FALSE(p.quoted);
    EXPECT_EQ(db::ToJsonValue(vol)["id"].dump(), text);
    EXPECT_EQ(fmt::Sprintf("%v", vol.ID), text);
    EXPECT_EQ(fmt::Sprintf("%d", vol.ID), text);

    JfsVolume back;
    ASSERT_FALSE(id->ops->Read(&back, db::Cell::Text(text)));
    EXPECT_EQ(back.ID, v);
  }
  JfsVolume back;
  // One past 127. Plain narrowing would wrap it to -128, so Read has to report an error.
  EXPECT_TRUE(id->ops->Read(&back, db::Cell::Text("128")));  // beyond 8 bits
  ASSERT_FALSE(db::FromJson(back, R"({"id":12,"name":"v"})"));
  EXPECT_EQ(back.ID, 12);
}

TEST(FsRecords, TokensAreMaskedInJson) {
  JfsRegion region;
  region.ID = 3;
  region.Name = "east";
  // Only the prefix marks this value as sealed; the rest is filler that is not opened, so no key
  // is needed to mask it. After Clear the token is written empty, which lets JSON show whether one
  // is set.
  region.Token = Secret::FromStored(std::string(kSealedPrefix) + std::string(40, 'A'));
  std::string json = db::ToJson(region);
  EXPECT_EQ(json, R"({"id":3,"name":"east","token":"******"})");
  region.Token.Clear();
  EXPECT_EQ(db::ToJson(region), R"({"id":3,"name":"east","token":""})");
}

}  // namespace
}  // namespace tunvex::model
