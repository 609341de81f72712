// Storage pool tables in a private database: the created schema against
// the expected table below, every column's stored text after a full
// insert, unsigned values at and above the signed range, float columns in
// their own precision, NULL limits, and the reserved word `limit`.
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

struct TableSchema {
  std::string table;
  std::vector<ts::ColumnInfo> columns;
  std::vector<ts::IndexInfo> indexes;
};

// Columns in order (type, NOT NULL, default) and indexes by name.
const std::vector<TableSchema>& expectedSchema() {
  static const std::vector<TableSchema> tables = {
      {"storage_pools",
       {{"cluster_id", "varchar(255)", false, ""},
        {"q_cluster_id", "varchar(255)", false, ""},
        {"pool_name", "varchar(255)", false, ""},
        {"pool_id", "bigint", false, ""},
        {"pool_krd_id", "bigint", false, ""},
        {"safe_level", "varchar(32)", false, ""},
        {"network", "varchar(32)", false, ""},
        {"storage_media_type", "varchar(32)", false, ""},
        {"cache_media_type", "varchar(32)", false, ""},
        {"pool_type", "varchar(32)", false, ""},
        {"store_type", "varchar(32)", false, ""},
        {"is_spdk", "boolean", false, ""},
        {"thin_provisioning", "bigint", false, ""},
        {"thin_limit_ratio", "numeric", false, ""},
        {"volume_size_sum", "bigint", false, ""},
        {"replicate_size", "bigint", false, ""},
        {"size", "bigint", false, ""},
        {"data_size", "bigint", false, ""},
        {"phy_size", "bigint", false, ""},
        {"phy_used_size", "bigint", false, ""},
        {"qos_level", "varchar(32)", false, ""},
        {"qos_value", "bigint", false, ""},
        {"config_group", "varchar(64)", false, ""},
        {"config_version", "varchar(64)", false, ""},
        {"usage_type", "text", false, ""},
        {"redundancy_ploy", "text", false, ""},
        {"data_chunk_count", "bigint", false, ""},
        {"coding_chunk_count", "bigint", false, ""},
        {"strip_count", "bigint", false, ""},
        {"compression", "boolean", false, ""},
        {"encryption", "boolean", false, ""},
        {"ec_fold", "boolean", false, ""},
        {"is_compression", "boolean", false, "false"},
        {"index_original_size", "bigint", false, ""},
        {"index_compressed_size", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_storage_pools_cluster_id", false, {"cluster_id"}},
        {"idx_storage_pools_id", false, {"id"}},
        {"idx_storage_pools_pool_id", false, {"pool_id"}},
        {"idx_storage_pools_pool_krd_id", false, {"pool_krd_id"}},
        {"idx_storage_pools_pool_name", false, {"pool_name"}},
        {"idx_storage_pools_q_cluster_id", false, {"q_cluster_id"}},
        {"storage_pools_pkey", true, {"id"}}}},
      {"osd_instances",
       {{"q_cluster_id", "varchar(255)", false, ""},
        {"instance_id", "varchar(255)", false, ""},
        {"storage_pool_id", "bigint", false, ""},
        {"storage_pool_krd_id", "bigint", false, ""},
        {"region", "varchar(32)", false, ""},
        {"az", "varchar(32)", false, ""},
        {"az_id", "bigint", false, ""},
        {"oid", "bigint", false, ""},
        {"zone_id", "integer", false, ""},
        {"size", "numeric", false, ""},
        {"cache_size", "numeric", false, ""},
        {"data_size", "numeric", false, ""},
        {"used_rate", "numeric", false, ""},
        {"cache_data_size", "numeric", false, ""},
        {"rack_id", "integer", false, ""},
        {"water_level_threshold", "bigint", false, ""},
        {"storage_disk_id", "varchar(255)", false, ""},
        {"cache_disk_id", "varchar(255)", false, ""},
        {"config_group", "varchar(255)", false, ""},
        {"config_version", "varchar(255)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_osd_instances_id", false, {"id"}}, {"osd_instances_pkey", true, {"id"}}}},
      {"extend_storage_pools",
       {{"cluster_id", "varchar(255)", false, ""},
        {"replicate_size", "bigint", false, ""},
        {"new_replicate_size", "bigint", false, ""},
        {"region", "varchar(32)", false, ""},
        {"az", "varchar(32)", false, ""},
        {"is_primary", "boolean", false, ""},
        {"size", "bigint", false, ""},
        {"data_size", "bigint", false, ""},
        {"run_status", "varchar(32)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"extend_storage_pools_pkey", true, {"id"}}, {"idx_extend_storage_pools_id", false, {"id"}}}},
      {"osd_port_records",
       {{"q_cluster_id", "varchar(255)", false, ""},
        {"instance_id", "varchar(255)", false, ""},
        {"storage_pool_id", "bigint", false, ""},
        {"storage_pool_krd_id", "bigint", false, ""},
        {"oid", "bigint", false, ""},
        {"region", "varchar(32)", false, ""},
        {"az", "varchar(32)", false, ""},
        {"port", "integer", false, ""},
        {"port_name", "varchar(64)", false, ""},
        {"module", "integer", false, ""},
        {"server_id", "varchar(255)", false, ""},
        {"host_name", "varchar(256)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_osd_port_records_id", false, {"id"}}, {"osd_port_records_pkey", true, {"id"}}}},
      {"limited_pools",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"cluster_id", "varchar(255)", false, ""},
        {"krd_cluster_id", "varchar(255)", false, ""},
        {"q_cluster_id", "varchar(255)", false, ""},
        {"pool_name", "varchar(255)", false, ""},
        {"pool_id", "bigint", false, ""},
        {"pool_krd_id", "bigint", false, ""},
        {"config_group", "varchar(64)", false, ""},
        {"config_version", "varchar(64)", false, ""},
        {"curr_svc_tm", "numeric", false, ""},
        {"limit", "bigint", false, ""},
        {"trend", "bigint", false, ""},
        {"continuous_cycle", "bigint", false, ""},
        {"limit_rate", "text", false, ""},
        {"limited", "boolean", false, ""}},
       {{"idx_limited_pools_id", false, {"id"}},
        {"limited_pools_cluster_id_key", true, {"cluster_id"}},
        {"limited_pools_krd_cluster_id_key", true, {"krd_cluster_id"}},
        {"limited_pools_pkey", true, {"id"}}}},
      {"osd_over_limit_infos",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"instance_id", "varchar(255)", false, ""},
        {"cluster_id", "varchar(255)", false, ""},
        {"limited_pool_id", "varchar(255)", false, ""},
        {"svctm", "numeric", false, ""},
        {"siop", "numeric", false, ""},
        {"coefficient", "numeric", false, ""}},
       {{"idx_osd_over_limit_infos_id", false, {"id"}},
        {"osd_over_limit_infos_instance_id_key", true, {"instance_id"}},
        {"osd_over_limit_infos_pkey", true, {"id"}}}},
      {"limit_volumes",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"volume_id", "varchar(255)", false, ""},
        {"limited_pool_id", "varchar(255)", false, ""},
        {"q_cluster_id", "varchar(255)", false, ""},
        {"storage_pool_id", "bigint", false, ""},
        {"storage_pool_krd_id", "bigint", false, ""},
        {"show_vol_name", "varchar(255)", false, ""},
        {"vol_name", "varchar(255)", false, ""},
        {"vol_namespace", "varchar(255)", false, ""},
        {"size", "bigint", false, ""},
        {"max_i_ops", "bigint", false, ""},
        {"max_rw_bytes_ps", "bigint", false, ""},
        {"max_r_bytes_ps", "bigint", false, ""},
        {"max_w_bytes_ps", "bigint", false, ""}},
       {{"idx_limit_volumes_id", false, {"id"}},
        {"limit_volumes_pkey", true, {"id"}},
        {"limit_volumes_show_vol_name_key", true, {"show_vol_name"}},
        {"limit_volumes_vol_name_key", true, {"vol_name"}},
        {"limit_volumes_volume_id_key", true, {"volume_id"}}}},
      {"ec_codes",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"data_chunk_count", "bigint", false, ""},
        {"coding_chunk_count", "bigint", false, ""},
        {"effective_proportion", "numeric", false, ""}},
       {{"ec_codes_pkey", true, {"id"}}, {"idx_ec_codes_id", false, {"id"}}}},
      {"qds_clusters",
       {{"region", "text", false, ""},
        {"az", "text", false, ""},
        {"is_extend", "boolean", false, ""},
        {"q_cluster_name", "varchar(255)", false, ""},
        {"cluster_version", "varchar(255)", false, ""},
        {"krd_cluster_id", "varchar(255)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {{"idx_qds_clusters_az", false, {"az"}},
        {"idx_qds_clusters_id", false, {"id"}},
        {"idx_qds_clusters_krd_cluster_id", false, {"krd_cluster_id"}},
        {"idx_qds_clusters_q_cluster_name", false, {"q_cluster_name"}},
        {"idx_qds_clusters_region", false, {"region"}},
        {"qds_clusters_pkey", true, {"id"}},
        {"qds_clusters_q_cluster_name_key", true, {"q_cluster_name"}}}},
  };
  return tables;
}

// Every column carries its description, but the base record's id and
// times.
std::vector<std::string> describedColumns(const TableSchema& t) {
  std::vector<std::string> out;
  for (const ts::ColumnInfo& c : t.columns) {
    bool base = c.name == "id" || c.name == "create_time" || c.name == "update_time";
    if (!base) out.push_back(c.name);
  }
  return out;
}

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

TEST_F(OsdPg, CreatedSchema) {
  size_t seen = 0;
  for (const db::TableInfo* t : gen::MustExistTable()) {
    for (const TableSchema& want : expectedSchema()) {
      if (want.table != t->Name()) continue;
      ++seen;
      EXPECT_EQ(ts::Columns(h, want.table), want.columns) << want.table;
      EXPECT_EQ(ts::PrimaryKey(h, want.table), (std::vector<std::string>{"id"})) << want.table;
      EXPECT_EQ(ts::Indexes(h, want.table), want.indexes) << want.table;
      EXPECT_EQ(ts::CommentedColumns(h, want.table), describedColumns(want)) << want.table;
    }
  }
  EXPECT_EQ(seen, expectedSchema().size());
}

TEST_F(OsdPg, EveryColumnStoresItsOwnField) {
  StoragePool pool;
  pool.ClusterId = "cl-1";
  pool.QClusterId = "qc-1";
  pool.PoolName = "pool-a";
  pool.PoolId = 7;
  pool.PoolKrdId = std::numeric_limits<uint32_t>::max();
  pool.SafeLevel = "rack";
  pool.Network = "rdma";
  pool.StorageMediaType = "HDD";
  pool.CacheMediaType = "SSD";
  pool.PoolType = "0x101";
  pool.StoreType = "qstore";
  pool.IsSpdk = true;
  pool.ThinProvisioning = 3;
  pool.ThinLimitRatio = 0.75;
  pool.VolumeSizeSum = 11;
  pool.ReplicateSize = 12;
  pool.Size = std::numeric_limits<int64_t>::max();
  pool.DataSize = 14;
  pool.PhySize = 15;
  pool.PhyUsedSize = 16;
  pool.QosLevel = "high";
  pool.QosValue = -17;
  pool.ConfigGroup = "grp";
  pool.ConfigVersion = "v9";
  pool.UsageType = Strs{"block", "file"};
  pool.RedundancyPloy = "ec";
  pool.DataChunkCount = 18;
  pool.CodingChunkCount = 19;
  pool.StripCount = 20;
  pool.Compression = true;
  pool.Encryption = false;
  pool.EcFold = true;
  pool.IsCompression = true;
  pool.IndexOriginalSize = 21;
  pool.IndexCompressedSize = 22;
  pool.ID = "sp-1";
  pool.CreateTime = 1700000000023;
  ASSERT_FALSE(h.Insert(pool));
  EXPECT_EQ(ts::StoredRow(h, StoragePool::Descriptor(), {"sp-1"}),
            (ts::StoredTexts{{"cluster_id", "cl-1"},
                             {"q_cluster_id", "qc-1"},
                             {"pool_name", "pool-a"},
                             {"pool_id", "7"},
                             {"pool_krd_id", "4294967295"},
                             {"safe_level", "rack"},
                             {"network", "rdma"},
                             {"storage_media_type", "HDD"},
                             {"cache_media_type", "SSD"},
                             {"pool_type", "0x101"},
                             {"store_type", "qstore"},
                             {"is_spdk", "true"},
                             {"thin_provisioning", "3"},
                             {"thin_limit_ratio", "0.75"},
                             {"volume_size_sum", "11"},
                             {"replicate_size", "12"},
                             {"size", "9223372036854775807"},
                             {"data_size", "14"},
                             {"phy_size", "15"},
                             {"phy_used_size", "16"},
                             {"qos_level", "high"},
                             {"qos_value", "-17"},
                             {"config_group", "grp"},
                             {"config_version", "v9"},
                             {"usage_type", "block,file"},
                             {"redundancy_ploy", "ec"},
                             {"data_chunk_count", "18"},
                             {"coding_chunk_count", "19"},
                             {"strip_count", "20"},
                             {"compression", "true"},
                             {"encryption", "false"},
                             {"ec_fold", "true"},
                             {"is_compression", "true"},
                             {"index_original_size", "21"},
                             {"index_compressed_size", "22"},
                             {"id", "sp-1"},
                             {"create_time", "1700000000023"},
                             {"update_time", std::to_string(pool.UpdateTime)}}));
  StoragePool poolBack;
  ASSERT_FALSE(h.Where("id = ?", "sp-1").Take(poolBack));
  EXPECT_EQ(db::ToJson(poolBack), db::ToJson(pool));

  OsdInstance osd;
  osd.QClusterId = "qc-2";
  osd.InstanceId = "osd-2";
  osd.StoragePoolId = 1;
  osd.StoragePoolKrdId = 2;
  osd.Region = "r-2";
  osd.Az = "az-2";
  osd.AzId = 3;
  osd.Oid = 4;
  osd.ZoneId = -5;
  osd.Size = 6.5;
  osd.CacheSize = 7.25;
  osd.DataSize = 8.125;
  osd.UsedRate = 0.0625;
  osd.CacheDataSize = 9.5;
  osd.RackId = 10;
  osd.WaterLevelThreshold = 11;
  osd.StorageDiskId = "disk-s";
  osd.CacheDiskId = "disk-c";
  osd.ConfigGroup = "grp-2";
  osd.ConfigVersion = "v2";
  osd.ID = "osd-row";
  osd.CreateTime = 1700000000012;
  ASSERT_FALSE(h.Insert(osd));
  EXPECT_EQ(ts::StoredRow(h, OsdInstance::Descriptor(), {"osd-row"}),
            (ts::StoredTexts{{"q_cluster_id", "qc-2"},
                             {"instance_id", "osd-2"},
                             {"storage_pool_id", "1"},
                             {"storage_pool_krd_id", "2"},
                             {"region", "r-2"},
                             {"az", "az-2"},
                             {"az_id", "3"},
                             {"oid", "4"},
                             {"zone_id", "-5"},
                             {"size", "6.5"},
                             {"cache_size", "7.25"},
                             {"data_size", "8.125"},
                             {"used_rate", "0.0625"},
                             {"cache_data_size", "9.5"},
                             {"rack_id", "10"},
                             {"water_level_threshold", "11"},
                             {"storage_disk_id", "disk-s"},
                             {"cache_disk_id", "disk-c"},
                             {"config_group", "grp-2"},
                             {"config_version", "v2"},
                             {"id", "osd-row"},
                             {"create_time", "1700000000012"},
                             {"update_time", std::to_string(osd.UpdateTime)}}));

  ExtendStoragePool site;
  site.ClusterId = "cl-3";
  site.ReplicateSize = 1;
  site.NewReplicateSize = 2;
  site.Region = "r-3";
  site.Az = "az-3";
  site.IsPrimary = true;
  site.Size = 3;
  site.DataSize = 4;
  site.RunStatus = "running";
  site.ID = "site-row";
  site.CreateTime = 1700000000005;
  ASSERT_FALSE(h.Insert(site));
  EXPECT_EQ(ts::StoredRow(h, ExtendStoragePool::Descriptor(), {"site-row"}),
            (ts::StoredTexts{{"cluster_id", "cl-3"},
                             {"replicate_size", "1"},
                             {"new_replicate_size", "2"},
                             {"region", "r-3"},
                             {"az", "az-3"},
                             {"is_primary", "true"},
                             {"size", "3"},
                             {"data_size", "4"},
                             {"run_status", "running"},
                             {"id", "site-row"},
                             {"create_time", "1700000000005"},
                             {"update_time", std::to_string(site.UpdateTime)}}));

  OsdPortRecord port;
  port.QClusterId = "qc-4";
  port.InstanceId = "osd-4";
  port.StoragePoolId = 1;
  port.StoragePoolKrdId = 2;
  port.Oid = 3;
  port.Region = "r-4";
  port.Az = "az-4";
  port.Port = 6800;
  port.PortName = "osd_port";
  port.Module = ::agent::KRD;
  port.ServerId = "srv-4";
  port.HostName = "host-4";
  port.ID = "port-row";
  port.CreateTime = 1700000000004;
  ASSERT_FALSE(h.Insert(port));
  EXPECT_EQ(ts::StoredRow(h, OsdPortRecord::Descriptor(), {"port-row"}),
            (ts::StoredTexts{{"q_cluster_id", "qc-4"},
                             {"instance_id", "osd-4"},
                             {"storage_pool_id", "1"},
                             {"storage_pool_krd_id", "2"},
                             {"oid", "3"},
                             {"region", "r-4"},
                             {"az", "az-4"},
                             {"port", "6800"},
                             {"port_name", "osd_port"},
                             {"module", std::to_string(::agent::KRD)},
                             {"server_id", "srv-4"},
                             {"host_name", "host-4"},
                             {"id", "port-row"},
                             {"create_time", "1700000000004"},
                             {"update_time", std::to_string(port.UpdateTime)}}));

  LimitedPool limited;
  limited.ID = "lp-row";
  limited.CreateTime = 1700000000006;
  limited.ClusterId = "cl-6";
  limited.KrdClusterId = "krd-6";
  limited.QClusterId = "qc-6";
  limited.PoolName = "pool-6";
  limited.PoolId = 1;
  limited.PoolKrdId = 2;
  limited.ConfigGroup = "grp-6";
  limited.ConfigVersion = "v6";
  limited.CurrSvcTm = 0.6666f;
  limited.Limit = 30;
  limited.Trend = -1;
  limited.ContinuousCycle = 4;
  limited.LimitRate = List{"0.5", "0.8"};
  limited.Limited = true;
  ASSERT_FALSE(h.Insert(limited));
  EXPECT_EQ(ts::StoredRow(h, LimitedPool::Descriptor(), {"lp-row"}),
            (ts::StoredTexts{{"id", "lp-row"},
                             {"create_time", "1700000000006"},
                             {"update_time", std::to_string(limited.UpdateTime)},
                             {"cluster_id", "cl-6"},
                             {"krd_cluster_id", "krd-6"},
                             {"q_cluster_id", "qc-6"},
                             {"pool_name", "pool-6"},
                             {"pool_id", "1"},
                             {"pool_krd_id", "2"},
                             {"config_group", "grp-6"},
                             {"config_version", "v6"},
                             {"curr_svc_tm", "0.6666"},
                             {"limit", "30"},
                             {"trend", "-1"},
                             {"continuous_cycle", "4"},
                             {"limit_rate", R"(["0.5","0.8"])"},
                             {"limited", "true"}}));

  OsdOverLimitInfo over;
  over.ID = "over-row";
  over.CreateTime = 1700000000007;
  over.InstanceId = "osd-7";
  over.ClusterId = "cl-7";
  over.LimitedPoolId = "lp-row";
  over.Svctm = 1.1f;
  over.Siop = 0.1f;
  over.Coefficient = 3.3333f;
  ASSERT_FALSE(h.Insert(over));
  EXPECT_EQ(ts::StoredRow(h, OsdOverLimitInfo::Descriptor(), {"over-row"}),
            (ts::StoredTexts{{"id", "over-row"},
                             {"create_time", "1700000000007"},
                             {"update_time", std::to_string(over.UpdateTime)},
                             {"instance_id", "osd-7"},
                             {"cluster_id", "cl-7"},
                             {"limited_pool_id", "lp-row"},
                             {"svctm", "1.1"},
                             {"siop", "0.1"},
                             {"coefficient", "3.3333"}}));

  LimitVolume vol;
  vol.ID = "lv-row";
  vol.CreateTime = 1700000000008;
  vol.VolumeId = "vol-8";
  vol.LimitedPoolId = "lp-row";
  vol.QClusterId = "qc-8";
  vol.StoragePoolId = 1;
  vol.StoragePoolKrdId = 2;
  vol.ShowVolName = "shown-8";
  vol.VolName = "vol-name-8";
  vol.VolNamespace = "ns-8";
  vol.Size = 3;
  vol.MaxIOps = 4;
  vol.MaxRwBytesPs = 5;
  vol.MaxRBytesPs = 6;
  vol.MaxWBytesPs = 7;
  ASSERT_FALSE(h.Insert(vol));
  EXPECT_EQ(ts::StoredRow(h, LimitVolume::Descriptor(), {"lv-row"}),
            (ts::StoredTexts{{"id", "lv-row"},
                             {"create_time", "1700000000008"},
                             {"update_time", std::to_string(vol.UpdateTime)},
                             {"volume_id", "vol-8"},
                             {"limited_pool_id", "lp-row"},
                             {"q_cluster_id", "qc-8"},
                             {"storage_pool_id", "1"},
                             {"storage_pool_krd_id", "2"},
                             {"show_vol_name", "shown-8"},
                             {"vol_name", "vol-name-8"},
                             {"vol_namespace", "ns-8"},
                             {"size", "3"},
                             {"max_i_ops", "4"},
                             {"max_rw_bytes_ps", "5"},
                             {"max_r_bytes_ps", "6"},
                             {"max_w_bytes_ps", "7"}}));

  ECCode ec;
  ec.ID = "ec-row";
  ec.CreateTime = 1700000000009;
  ec.DataChunkCount = 4;
  ec.CodingChunkCount = 2;
  ec.EffectiveProportion = 0.6666f;
  ASSERT_FALSE(h.Insert(ec));
  EXPECT_EQ(ts::StoredRow(h, ECCode::Descriptor(), {"ec-row"}),
            (ts::StoredTexts{{"id", "ec-row"},
                             {"create_time", "1700000000009"},
                             {"update_time", std::to_string(ec.UpdateTime)},
                             {"data_chunk_count", "4"},
                             {"coding_chunk_count", "2"},
                             {"effective_proportion", "0.6666"}}));

  QdsCluster qds;
  qds.Region = "r-10";
  qds.Az = "az-10";
  qds.IsExtend = true;
  qds.QClusterName = "qds-10";
  qds.ClusterVersion = "5.1";
  qds.KrdClusterId = "krd-10";
  qds.ID = "qds-row";
  qds.CreateTime = 1700000000010;
  ASSERT_FALSE(h.Insert(qds));
  EXPECT_EQ(ts::StoredRow(h, QdsCluster::Descriptor(), {"qds-row"}),
            (ts::StoredTexts{{"region", "r-10"},
                             {"az", "az-10"},
                             {"is_extend", "true"},
                             {"q_cluster_name", "qds-10"},
                             {"cluster_version", "5.1"},
                             {"krd_cluster_id", "krd-10"},
                             {"id", "qds-row"},
                             {"create_time", "1700000000010"},
                             {"update_time", std::to_string(qds.UpdateTime)}}));
}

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
