// Volume, block access gateway and NVMe-oF gateway tables in a private
// database: the defaults written back on insert, absent QoS limits, the
// composite unique indexes, and CHAP secrets at their widest and renewed.
// Their schema, a round trip of a distinct value in every column and every
// protected column's insert are checked for every registered table by
// tests/support/table_harness_pg_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/json.h"
#include "pkg/model/gateway.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/nvmf.h"
#include "pkg/model/tables.h"
#include "pkg/model/volume.h"
#include "tests/support/table_test_support.h"

namespace tunvex::model {
namespace {

namespace ts = testsupport;

class VolumePg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTables();
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_volume_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
  }

  static inline db::Orm h;
  ts::SecretKeyFile key;
  ts::SqlTrace trace;
};

TEST_F(VolumePg, DefaultsAreStoredAndWrittenBackIntoTheRecord) {
  IscsiTarget plain, rdma;
  plain.ShowTargetName = plain.TargetName = plain.Iqn = "iqn.2024-01.example:plain";
  rdma.ShowTargetName = rdma.TargetName = rdma.Iqn = "iqn.2024-01.example:rdma";
  rdma.TransportType = "rdma";
  ASSERT_FALSE(h.Insert(plain));
  ASSERT_FALSE(h.Insert(rdma));
  EXPECT_EQ(plain.TransportType, "tcp");
  EXPECT_EQ(rdma.TransportType, "rdma");

  // An IPv6 protocol address with its port is longer than 32 characters.
  const std::string v6 = "[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]:3260";
  IscsiPortalGroup pg, pgK8s;
  pg.ProtocolIpPort = v6;
  pgK8s.CreateBy = "k8s";
  ASSERT_FALSE(h.Insert(pg));
  ASSERT_FALSE(h.Insert(pgK8s));
  EXPECT_EQ(pg.CreateBy, "kzm");
  EXPECT_EQ(pgK8s.CreateBy, "k8s");

  NvmfAddress addr;
  addr.ProtocolIpPort = v6;
  ASSERT_FALSE(h.Insert(addr));
  EXPECT_EQ(addr.CreateBy, "kzm");

  EXPECT_EQ(ts::QueryTexts(h,
                           R"(SELECT 'iscsi_targets', "transport_type" FROM "iscsi_targets" WHERE "id" IN ($1, $2)
                              UNION ALL SELECT 'iscsi_portal_groups', "create_by" || ' ' || "protocol_ip_port"
                                FROM "iscsi_portal_groups" WHERE "id" IN ($3, $4)
                              UNION ALL SELECT 'nvmf_addresses', "create_by" FROM "nvmf_addresses" WHERE "id" = $5
                              ORDER BY 1, 2)",
                           {plain.ID, rdma.ID, pg.ID, pgK8s.ID, addr.ID}),
            (std::vector<std::vector<std::string>>{{"iscsi_portal_groups", "k8s "},
                                                   {"iscsi_portal_groups", "kzm " + v6},
                                                   {"iscsi_targets", "rdma"},
                                                   {"iscsi_targets", "tcp"},
                                                   {"nvmf_addresses", "kzm"}}));
}

// An absent limit is NULL, in the column and after reading back; 0 is a
// limit of its own.
template <class Qos>
void checkOptionalLimits(const db::Orm& h, Qos rec) {
  SCOPED_TRACE(Qos::Descriptor().Name());
  rec.MaxIOps = 0;
  rec.MaxRBytesPs = 1048576;
  ASSERT_FALSE(h.Insert(rec));
  auto limits = [&] {
    return ts::QueryTexts(h,
                          R"(SELECT "max_i_ops", "max_rw_bytes_ps", "max_r_bytes_ps", "max_w_bytes_ps" FROM )" +
                              db::QuoteIdent(Qos::Descriptor().Name()) + R"( WHERE "id" = $1)",
                          {rec.ID});
  };
  EXPECT_EQ(limits(), (std::vector<std::vector<std::string>>{{"0", ts::kNull, "1048576", ts::kNull}}));

  Qos back;
  ASSERT_FALSE(h.Where("id = ?", rec.ID).Take(back));
  EXPECT_EQ(back.MaxIOps, std::optional<uint64_t>(0));
  EXPECT_EQ(back.MaxRwBytesPs, std::nullopt);
  EXPECT_EQ(back.MaxRBytesPs, std::optional<uint64_t>(1048576));
  EXPECT_EQ(back.MaxWBytesPs, std::nullopt);

  // Removing a limit stores NULL again.
  back.MaxIOps.reset();
  back.MaxWBytesPs = 0;
  ASSERT_FALSE(h.Save(back));
  EXPECT_EQ(limits(), (std::vector<std::vector<std::string>>{{ts::kNull, ts::kNull, "1048576", "0"}}));
}

TEST_F(VolumePg, AbsentQosLimitsStayNullAndZeroStaysZero) {
  BlockQosPolicy policy;
  policy.PolicyName = "gold";
  checkOptionalLimits(h, policy);
  BlockVolumeQos qos;
  qos.VolumeId = "vol-1";
  checkOptionalLimits(h, qos);
}

// Composite unique indexes: a key repeats only where one of its columns
// differs.
TEST_F(VolumePg, CompositeUniqueIndexes) {
  struct Row {
    std::vector<std::string> values;
    bool accepted;
  };
  struct Case {
    const char* table;
    std::vector<std::string> columns;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      // A shown name repeats among volumes of different kinds only.
      {"volumes",
       {"show_vol_name", "type", "vol_name"},
       {{{"data", "0", "krd-1"}, true}, {{"data", "1", "krd-2"}, true}, {{"data", "0", "krd-3"}, false}}},
      // One node name in several groups, once in each.
      {"iscsi_initiators",
       {"initiator_group_id", "node_name"},
       {{{"ig-1", "iqn.node"}, true}, {{"ig-2", "iqn.node"}, true}, {{"ig-1", "iqn.node"}, false}}},
      {"nvmf_hosts",
       {"host_group_id", "node_name"},
       {{{"hg-1", "nqn.node"}, true}, {{"hg-2", "nqn.node"}, true}, {{"hg-1", "nqn.node"}, false}}},
      // One USS instance serves a subsystem on several addresses, once per address.
      {"nvmf_subsystem_uss",
       {"subsystem_id", "uss_instance_id", "protocol_ip_port"},
       {{{"sub-1", "uss-1", "10.0.0.1:4420"}, true},
        {{"sub-1", "uss-1", "10.0.0.2:4420"}, true},
        {{"sub-1", "uss-1", "10.0.0.1:4420"}, false}}},
      // A volume through one target to several initiator groups, once per binding.
      {"iscsi_target_ig_volumes",
       {"target_ig_id", "target_id", "volume_id"},
       {{{"tig-1", "t-1", "v-1"}, true}, {{"tig-2", "t-1", "v-1"}, true}, {{"tig-1", "t-1", "v-1"}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const db::TableInfo* table = nullptr;
    for (const db::TableInfo* t : gen::MustExistTable()) {
      if (t->Name() == c.table) table = t;
    }
    ASSERT_NE(table, nullptr);
    for (const Row& row : c.rows) {
      db::AnyRecord rec(*table);
      for (size_t i = 0; i < c.columns.size(); ++i) ASSERT_FALSE(rec.SetColumn(c.columns[i], row.values[i]));
      Error err = h.Insert(rec);
      EXPECT_EQ(!err, row.accepted) << row.values[0] << " " << row.values[1] << ": " << err.Text();
    }
    std::string firsts = "{";
    for (const Row& row : c.rows) firsts += row.values[0] + ",";
    firsts.back() = '}';
    EXPECT_EQ(ts::QueryText(h,
                            "SELECT count(*) FROM " + db::QuoteIdent(c.table) + " WHERE " +
                                db::QuoteIdent(c.columns[0]) + " = ANY($1::text[])",
                            {firsts}),
              "2");
  }
}

// A CHAP secret is encrypted before it is bound, also when it is renewed:
// the column never shows it, the SQL trace shows the mask in its place (not
// even the ciphertext), and only Reveal gives it back. The widest clear value (64 characters, here of three bytes each)
// fits the encrypted column.
TEST_F(VolumePg, ChapSecretsNeverInClear) {
  std::string clear;
  for (int i = 0; i < 64; ++i) clear += "密";
  const std::string renewed = "chap-Secret-2";

  auto check = [&](auto rec, const char* table) {
    SCOPED_TRACE(table);
    using Rec = decltype(rec);
    ASSERT_FALSE(rec.ChapPassword.Set(clear));
    rec.IsChap = true;
    rec.ChapUsername = "chap-user";
    ASSERT_FALSE(h.Insert(rec));
    std::string stored =
        ts::QueryText(h, "SELECT \"chap_password\" FROM " + db::QuoteIdent(table) + " WHERE \"id\" = $1", {rec.ID});
    EXPECT_TRUE(IsSealed(stored)) << stored;

    Rec back;
    ASSERT_FALSE(h.Where("id = ?", rec.ID).Take(back));
    EXPECT_EQ(back.ChapPassword.Reveal().value, clear);

    ASSERT_FALSE(back.ChapPassword.Set(renewed));
    ASSERT_FALSE(h.Save(back));
    ASSERT_FALSE(h.Where("id = ?", rec.ID).Take(back));
    EXPECT_EQ(back.ChapPassword.Reveal().value, renewed);

    std::string traced = trace.Take();
    EXPECT_NE(traced.find("'" + std::string(kSecretMask) + "'"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(std::string(kSealedPrefix)), std::string::npos) << traced;
    EXPECT_EQ(traced.find(clear), std::string::npos) << traced;
    EXPECT_EQ(traced.find(renewed), std::string::npos) << traced;
  };

  IscsiTarget target;
  target.ShowTargetName = target.TargetName = target.Iqn = "iqn.2024-01.example:chap";
  check(target, "iscsi_targets");
  IscsiInitiatorGroup group;
  group.InitiatorGroupShowName = group.InitiatorGroupName = "chap-group";
  check(group, "iscsi_initiator_groups");
  NvmfSubsystem subsystem;
  subsystem.ShowSubsystemName = subsystem.Nqn = "nqn.2024-01.example:chap";
  check(subsystem, "nvmf_subsystems");
}

}  // namespace
}  // namespace tunvex::model
