// Server and hardware records without a database: their JSON forms (keys
// that differ from the columns, fields that are not stored, the recursive
// partitions of a disk, the servers under a label), the NUMA maps, and the
// whole-record column of ServerResourceManage.
#include "pkg/model/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/json.h"

namespace tunvex::model {
namespace {

// Collects the names in iteration order. The tests below compare this list by position, so they
// check where a key stands as well as whether it exists.
std::vector<std::string> keys(const db::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Builds three levels, sdb with partition sdb1 and that with sdb1p1, so the recursion is exercised
// past the first step in both directions.
TEST(ServerRecords, DiskCarriesItsPartitionsInItsJsonForm) {
  Disk disk;
  disk.ID = "d1";
  disk.Drive = "sdb";
  disk.Type = "disk";
  disk.HostName = "node-1";
  disk.Usage = Strs{"osd", "cache"};
  Disk part;
  part.ID = "p1";
  part.Drive = "sdb1";
  part.Type = "partition";
  part.ParentDiskId = "d1";
  part.StartBlock = 2048;
  Disk inner;
  inner.Drive = "sdb1p1";
  part.PartInfos.push_back(inner);
  disk.PartInfos.push_back(part);

  db::Json j = db::ToJsonValue(disk);
  std::vector<std::string> k = keys(j);
  ASSERT_EQ(k.size(), 44u);  // 36 own columns, 2 fields not stored, 6 base fields
  EXPECT_EQ(k.front(), "server_id");
  // Fields that are not stored keep their place among the own fields: part_infos and host_name
  // stand before is_compression, and the six base fields close the record.
  EXPECT_EQ(std::vector<std::string>(k.end() - 11, k.end()),
            (std::vector<std::string>{"lifespan_used", "attenuation_speed", "part_infos", "host_name", "is_compression",
                                      "id", "create_time", "update_time", "region", "departments", "az"}));
  EXPECT_EQ(j["host_name"], "node-1");
  EXPECT_EQ(j["usage"], db::Json::array({"osd", "cache"}));
  ASSERT_EQ(j["part_infos"].size(), 1u);
  EXPECT_EQ(j["part_infos"][0]["drive"], "sdb1");
  EXPECT_EQ(j["part_infos"][0]["start_block"], 2048);
  EXPECT_EQ(j["part_infos"][0]["part_infos"][0]["drive"], "sdb1p1");
  // A disk without partitions writes an empty array, not null, so a reader can iterate over it at
  // any depth.
  EXPECT_EQ(j["part_infos"][0]["part_infos"][0]["part_infos"], db::Json::array());

  Disk back;
  // An Error is true on failure, so ASSERT_FALSE here means that decoding succeeded.
  ASSERT_FALSE(db::FromJsonValue(back, j));
  ASSERT_EQ(back.PartInfos.size(), 1u);
  EXPECT_EQ(back.PartInfos[0].ParentDiskId, "d1");
  ASSERT_EQ(back.PartInfos[0].PartInfos.size(), 1u);
  EXPECT_EQ(back.PartInfos[0].PartInfos[0].Drive, "sdb1p1");
  EXPECT_EQ(back.HostName, "node-1");
  // Comparing the JSON again covers the fields that have no check of their own above.
  EXPECT_EQ(db::ToJsonValue(back), j);

  // Not stored: no column.
  EXPECT_EQ(Disk::Descriptor().FindColumn("part_infos"), nullptr);
  EXPECT_EQ(Disk::Descriptor().FindColumn("host_name"), nullptr);
  // The 44 JSON keys less part_infos and host_name leave 42 columns.
  EXPECT_EQ(Disk::Descriptor().Columns().size(), 42u);
}

TEST(ServerRecords, LabelListsItsServersUnderServers) {
  Label label;
  label.LabelName = "rack-a";
  label.Type = "SYS";
  label.Severs.push_back(LabelServerInfo{.HostName = "node-1", .ID = "s1", .Region = "r1", .Az = "az1"});
  db::Json j = db::ToJsonValue(label);
  // The member is spelled Severs but the key is servers; the member's spelling must not leak into
  // the JSON.
  EXPECT_FALSE(j.contains("severs"));
  ASSERT_EQ(j["servers"].size(), 1u);
  EXPECT_EQ(keys(j["servers"][0]), (std::vector<std::string>{"host_name", "id", "region", "az"}));
  EXPECT_EQ(j["servers"][0], db::Json({{"host_name", "node-1"}, {"id", "s1"}, {"region", "r1"}, {"az", "az1"}}));
  EXPECT_EQ(Label::Descriptor().FindColumn("servers"), nullptr);

  Label back;
  // Reads a label given by hand, with the other keys left out: missing fields are no error.
  ASSERT_FALSE(
      db::FromJson(back, R"({"label_name":"x","servers":[{"host_name":"h","id":"i","region":"r","az":"a"}]})"));
  ASSERT_EQ(back.Severs.size(), 1u);
  EXPECT_EQ(back.Severs[0].ID, "i");
  EXPECT_EQ(back.Severs[0].Az, "a");
}

// Table-driven: each case holds a record's JSON, the expected key and value, and the column name
// that must not appear as a key. A null column marks a field that is not stored.
TEST(ServerRecords, JsonKeysThatDifferFromColumns) {
  struct Case {
    db::Json json;
    const char* key;
    db::Json value;
    const char* column;
  };
  SlowDiskRecord slow;
  slow.IsSlowDisk = true;
  slow.HostName = "node-2";
  ServerProduct product;
  product.FormFactors = 2;
  Server server;
  server.RackName = "A01";
  Nic nic;
  nic.Ips = {"192.0.2.1", "2001:db8::1"};
  const Case cases[] = {
      {db::ToJsonValue(slow), "is_default", true, "is_slow_disk"},
      {db::ToJsonValue(slow), "host_name", "node-2", nullptr},
      {db::ToJsonValue(product), "from_factors", 2, "form_factors"},
      {db::ToJsonValue(server), "rack_name", "A01", nullptr},
      {db::ToJsonValue(nic), "ips", db::Json::array({"192.0.2.1", "2001:db8::1"}), nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.json[c.key], c.value) << c.key;
    // Cases without a column have no second name to look for here; their missing columns are
    // checked after the loop.
    if (c.column) {
      EXPECT_FALSE(c.json.contains(c.column)) << c.column;
    }
  }
  EXPECT_EQ(SlowDiskRecord::Descriptor().FindColumn("host_name"), nullptr);
  EXPECT_EQ(Server::Descriptor().FindColumn("rack_name"), nullptr);
  EXPECT_EQ(Nic::Descriptor().FindColumn("ips"), nullptr);
}

// Keys are ordered as text once written: "10" sorts before "2" because the first characters are
// compared first, although 2 is the smaller number.
TEST(ServerRecords, NumaMapsWriteIntegerKeysInTextOrder) {
  Numa numa;
  numa.NumaCpu = MapIntString{{2, "16-31"}, {10, "160-175"}, {1, "0-15"}};
  // 18446744073709551615 is the largest unsigned 64-bit value. It would not fit a signed integer
  // and a double would round it, so the exact digits below prove an unsigned path.
  numa.NumaMem = MapIntUint{{10, 18446744073709551615ull}, {2, 1}};
  numa.NumaDistance = TwoArray{{10, 21}, {21, 10}};
  const db::TableInfo& t = Numa::Descriptor();
  // Goes through the column's own operations with a pointer to the whole record, so the lookup of
  // the field is tested together with its encoding.
  auto written = [&](const char* column) {
    db::Param p;
    t.FindColumn(column)->ops->Write(&numa, p);
    return p.text;
  };
  EXPECT_EQ(written("numa_cpu"), R"({"1":"0-15","10":"160-175","2":"16-31"})");
  EXPECT_EQ(written("numa_mem"), R"({"10":18446744073709551615,"2":1})");
  EXPECT_EQ(written("numa_distance"), "[[10,21],[21,10]]");

  Numa back;
  // Text keys turn back into integers on reading, so 2 comes before 10 again in the map.
  ASSERT_FALSE(t.FindColumn("numa_cpu")->ops->Read(&back, db::Cell::Bytes(R"({"10":"x","2":"y"})")));
  EXPECT_EQ(back.NumaCpu, (MapIntString{{2, "y"}, {10, "x"}}));
}

TEST(ServerRecords, ServerResourceManageIsAlsoAWholeRecordColumn) {
  ServerResourceManage r;
  r.ID = "srm-1";
  r.HostName = "node-1";
  r.CPUTotalCapacity = 64;
  // 2 to the power of 40 is 1099511627776, beyond 32 bits, so a narrowing anywhere on the way
  // would show.
  r.MEMTotalCapacity = 1ll << 40;
  r.HugePageMEMUse = 3;
  db::Param p;
  db::ColumnCodec<ServerResourceManage>::Write(r, p);
  EXPECT_EQ(db::ColumnCodec<ServerResourceManage>::SqlType(), "json");
  // The base fields are part of the column's text too, and a list that was not set is written as
  // null, unlike the empty array of a disk's partitions.
  EXPECT_EQ(p.text, R"({"host_name":"node-1","cpu_total_capacity":64,"mem_total_capacity":1099511627776,"cpu_use":0,)"
                    R"("container_mem_use":0,"huge_page_mem_use":3,"manage_cpu":0,"manage_use_mem":0,"id":"srm-1",)"
                    R"("create_time":0,"update_time":0,"region":"","departments":null,"az":""})");
  ServerResourceManage back;
  ASSERT_FALSE(db::ColumnCodec<ServerResourceManage>::Read(back, db::Cell::Bytes(p.text)));
  EXPECT_EQ(back.MEMTotalCapacity, 1ll << 40);
  EXPECT_EQ(back.ID, "srm-1");
  // The null comes back as a nil list, so the difference between unset and empty survives the
  // round trip.
  EXPECT_TRUE(back.Departments.IsNil());
  // Text in a number field must give an error instead of a silent zero.
  EXPECT_TRUE(db::ColumnCodec<ServerResourceManage>::Read(back, db::Cell::Bytes(R"({"cpu_use":"many"})")));
}

}  // namespace
}  // namespace tunvex::model
