// Volume, block access gateway and NVMe-oF gateway tables in a private
// database: the schema the registry creates, a full round trip of every
// record, the defaults written back on insert, absent QoS limits, the
// composite unique indexes, and CHAP secrets that never travel in clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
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

// Every table of these records as it must exist, in registry order: the
// columns in column order with type, NOT NULL and default, the primary key,
// then every index by name with its columns in index order. The CHAP
// secret columns are wider than the clear value's varchar(64) (they hold the
// encrypted form), and the portal group's address columns are as wide as
// those of nvmf_addresses.
constexpr const char* kSchema = R"(
block_qos_policies
  policy_name text
  max_i_ops bigint
  max_rw_bytes_ps bigint
  max_r_bytes_ps bigint
  max_w_bytes_ps bigint
  id varchar(255) not null
  create_time bigint
  update_time bigint
  region varchar(255)
  departments varchar(255)
  az varchar(255)
  primary key (id)
  unique block_qos_policies_pkey (id)
  unique block_qos_policies_policy_name_key (policy_name)
  index idx_block_qos_policies_id (id)
block_volume_qos
  volume_id varchar(255)
  max_i_ops bigint
  max_rw_bytes_ps bigint
  max_r_bytes_ps bigint
  max_w_bytes_ps bigint
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique block_volume_qos_pkey (id)
  index idx_block_volume_qos_id (id)
  index idx_block_volume_qos_volume_id (volume_id)
batch_create_volumes
  vol_name_prefix varchar(255)
  batch_num bigint
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique batch_create_volumes_pkey (id)
  index idx_batch_create_volumes_id (id)
volumes
  q_cluster_id varchar(255)
  storage_pool_id bigint
  storage_pool_krd_id bigint
  show_vol_name varchar(255)
  vol_name varchar(255)
  vol_namespace varchar(255)
  type smallint
  uuid varchar(255)
  wwn varchar(255)
  vol_id bigint
  parent_name varchar(255)
  size bigint
  data_size bigint
  create_by varchar(16)
  qos_status boolean
  is_delete boolean
  delete_time bigint
  c_time bigint
  m_time bigint
  description varchar(255)
  status text
  msg text
  is_mount boolean
  last_update_size_time bigint
  vhost_device varchar(255)
  mark_delete_time bigint
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_volumes_create_by (create_by)
  index idx_volumes_id (id)
  index idx_volumes_is_delete (is_delete)
  index idx_volumes_is_mount (is_mount)
  index idx_volumes_parent_name (parent_name)
  index idx_volumes_q_cluster_id (q_cluster_id)
  index idx_volumes_show_vol_name (show_vol_name)
  index idx_volumes_status (status)
  index idx_volumes_storage_pool_krd_id (storage_pool_krd_id)
  index idx_volumes_type (type)
  index idx_volumes_uuid (uuid)
  index idx_volumes_vol_name (vol_name)
  index idx_volumes_wwn (wwn)
  unique volume_show_name_key (show_vol_name, type)
  unique volumes_pkey (id)
  unique volumes_vol_name_key (vol_name)
volume_tasks
  id varchar(255) not null
  create_time bigint
  update_time bigint
  task_id bigint
  vol_size bigint
  q_cluster_id varchar(255)
  show_name varchar(255)
  vol_name varchar(255)
  volume_id varchar(255)
  src_pool_id varchar(255)
  src_krd_pool_id bigint
  dest_name varchar(255)
  dest_show_name varchar(255)
  dest_volume_id varchar(255)
  dest_pool_id text
  dest_pool_krd_id bigint
  path varchar(1024)
  uss_id bigint
  uss_instance_id text
  namespace varchar(255)
  snap_source_vol varchar(255)
  process_block_id bigint
  last_block_id bigint
  first_block_id bigint
  num_block bigint
  progress numeric
  rw_iops bigint
  rw_mbytes bigint
  msg text
  task_type varchar(100)
  task_state varchar(100)
  speed bigint
  issnap boolean
  primary key (id)
  index idx_volume_tasks_id (id)
  unique volume_tasks_pkey (id)
volume_migrate_tasks
  id varchar(255) not null
  create_time bigint
  update_time bigint
  task_id bigint
  vol_size bigint
  q_cluster_id varchar(255)
  show_name varchar(255)
  krd_vol_name varchar(255)
  volume_id varchar(255)
  src_pool_cluster_id varchar(255)
  src_krd_pool_id bigint
  src_pool_cluster_name varchar(64)
  dest_pool_cluster_id text
  dest_pool_krd_id bigint
  dest_pool_cluster_name varchar(64)
  speed bigint
  speed_type varchar(10)
  first_block_id bigint
  last_block_id bigint
  task_state varchar(100)
  progress numeric
  rw_iops bigint
  rw_mbytes bigint
  predict_time bigint
  finish_time bigint
  msg text
  uss_id bigint
  uss_instance_id varchar(255)
  primary key (id)
  index idx_volume_migrate_tasks_id (id)
  unique volume_migrate_tasks_pkey (id)
consistent
  consistent_show_name varchar(255)
  consistent_name varchar(255)
  q_cluster_id varchar(255)
  consistent_krd_id bigint
  last_snap_at bigint
  create_by varchar(255)
  status varchar(255)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique consistent_consistent_show_name_key (consistent_show_name)
  unique consistent_pkey (id)
  index idx_consistent_id (id)
consistent_volumes
  consistent_id varchar(255)
  consistent_krd_id bigint
  volume_id varchar(255)
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique cgId_volumeId_key (consistent_id, volume_id)
  unique consistent_volumes_pkey (id)
  index idx_consistent_volumes_consistent_id (consistent_id)
  index idx_consistent_volumes_id (id)
  index idx_consistent_volumes_volume_id (volume_id)
consistent_snaps
  consistent_snap_name varchar(255)
  consistent_id varchar(255)
  consistent_krd_id bigint
  consistent_snap_krd_id bigint
  create_by varchar(32)
  status varchar(255)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique consistent_snaps_consistent_snap_name_key (consistent_snap_name)
  unique consistent_snaps_pkey (id)
  index idx_consistent_snaps_id (id)
consistent_snap_volumes
  consistent_snap_id varchar(255)
  consistent_snap_krd_id bigint
  parent_name varchar(255)
  volume_id varchar(255)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique consistent_snap_volumes_pkey (id)
  index idx_consistent_snap_volumes_consistent_snap_id (consistent_snap_id)
  index idx_consistent_snap_volumes_id (id)
  index idx_consistent_snap_volumes_volume_id (volume_id)
iscsi_targets
  show_target_name varchar(255)
  target_name varchar(255)
  q_cluster_id varchar(255)
  protocol_type varchar(255)
  iqn varchar(255)
  is_chap boolean
  chap_group_id bigint
  chap_username varchar(64)
  chap_password varchar(512)
  create_by varchar(255)
  description varchar(255)
  status varchar(32)
  msg text
  transport_type varchar(32) default 'tcp'::character varying
  queue_depth bigint
  vendor varchar(255)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_iscsi_targets_id (id)
  unique iscsi_targets_iqn_key (iqn)
  unique iscsi_targets_pkey (id)
  unique iscsi_targets_show_target_name_key (show_target_name)
  unique iscsi_targets_target_name_key (target_name)
iscsi_portal_groups
  uss_id bigint
  pg_krd_id bigint
  instance_id varchar(255)
  q_cluster_id varchar(255)
  create_by varchar(32) default 'kzm'::character varying
  gateway_ip_port varchar(64)
  protocol_ip_port varchar(64)
  protocol varchar(32)
  transport_type varchar(32)
  network varchar(32)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_iscsi_portal_groups_id (id)
  unique iscsi_portal_groups_pkey (id)
iscsi_initiator_groups
  initiator_group_show_name varchar(255)
  initiator_group_name varchar(255)
  initiator_group_krd_id bigint
  q_cluster_id varchar(255)
  protocol_type varchar(32)
  node_type varchar(32)
  is_chap boolean
  chap_username varchar(64)
  chap_password varchar(512)
  create_by varchar(32)
  description varchar(255)
  status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_iscsi_initiator_groups_id (id)
  unique iscsi_initiator_groups_initiator_group_name_key (initiator_group_name)
  unique iscsi_initiator_groups_initiator_group_show_name_key (initiator_group_show_name)
  unique iscsi_initiator_groups_pkey (id)
iscsi_initiators
  initiator_group_id varchar(255)
  node_name varchar(255)
  login_status varchar(16)
  create_by varchar(32)
  bind_status varchar(32)
  msg text
  qn varchar(255)
  ip varchar(255)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_iscsi_initiators_id (id)
  unique igId_nodename_key (initiator_group_id, node_name)
  unique iscsi_initiators_pkey (id)
iscsi_target_pgs
  target_id varchar(255)
  target_iqn varchar(255)
  pg_id varchar(255)
  pg_krd_id bigint
  pg_uss_id bigint
  uss_instance_id varchar(255)
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_iscsi_target_pgs_id (id)
  unique iscsi_target_pgs_pkey (id)
  unique targetId_pgKrdId_key (target_id, pg_krd_id)
iscsi_target_igs
  target_id varchar(255)
  target_iqn varchar(255)
  ig_id varchar(255)
  ig_krd_id bigint
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_iscsi_target_igs_id (id)
  unique iscsi_target_igs_pkey (id)
  unique targetId_igId_key (target_id, ig_id)
iscsi_target_ig_volumes
  target_ig_id varchar(255)
  target_id varchar(255)
  volume_id varchar(255)
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_iscsi_target_ig_volumes_id (id)
  unique iscsi_target_ig_volumes_pkey (id)
  unique targetIgId_targetId_volumeId_key (target_ig_id, target_id, volume_id)
nvmf_subsystems
  show_subsystem_name varchar(255)
  q_cluster_id varchar(255)
  protocol_type varchar(255)
  nqn varchar(255)
  is_chap boolean
  chap_group_id bigint
  chap_username varchar(64)
  chap_password varchar(512)
  create_by varchar(255)
  description varchar(255)
  status varchar(255)
  msg text
  transport_type varchar(32)
  sn varchar(255)
  vendor varchar(255)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_nvmf_subsystems_id (id)
  unique nvmf_subsystems_nqn_key (nqn)
  unique nvmf_subsystems_pkey (id)
  unique nvmf_subsystems_show_subsystem_name_key (show_subsystem_name)
nvmf_subsystem_uss
  subsystem_id varchar(255)
  subsystem_nqn varchar(255)
  uss_instance_id varchar(255)
  uss_krd_id bigint
  gateway_ip_port varchar(255)
  protocol_ip_port varchar(255)
  tr_type varchar(32)
  bind_status varchar(32)
  msg text
  address_id varchar(255)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_nvmf_subsystem_uss_id (id)
  unique nvmf_subsystem_uss_pkey (id)
  unique subId_ussInstanceId_key (subsystem_id, uss_instance_id, protocol_ip_port)
nvmf_host_groups
  show_host_group_name varchar(255)
  host_group_krd_id bigint
  q_cluster_id varchar(255)
  protocol_type varchar(255)
  node_type varchar(32)
  create_by varchar(255)
  description varchar(255)
  status varchar(255)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_nvmf_host_groups_id (id)
  unique nvmf_host_groups_pkey (id)
  unique nvmf_host_groups_show_host_group_name_key (show_host_group_name)
nvmf_hosts
  host_group_id varchar(255)
  node_name varchar(255)
  login_status varchar(255)
  create_by varchar(255)
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique hgId_nodename_key (host_group_id, node_name)
  index idx_nvmf_hosts_id (id)
  unique nvmf_hosts_pkey (id)
nvmf_subsystem_host_groups
  subsystem_id varchar(255)
  subsystem_nqn varchar(255)
  host_group_id varchar(255)
  host_group_krd_id bigint
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique hgId_subId_key (subsystem_id, host_group_id)
  index idx_nvmf_subsystem_host_groups_id (id)
  unique nvmf_subsystem_host_groups_pkey (id)
nvmf_subsystem_host_group_volumes
  subsystem_host_group_id varchar(255)
  subsystem_id varchar(255)
  volume_id varchar(255)
  is_snap boolean
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_nvmf_subsystem_host_group_volumes_id (id)
  unique nvmf_subsystem_host_group_volumes_pkey (id)
  unique sub_hgId_volumeId_key (subsystem_host_group_id, subsystem_id, volume_id)
nvmf_addresses
  state varchar(255)
  uss_id bigint
  instance_id varchar(255)
  q_cluster_id varchar(255)
  create_by varchar(32) default 'kzm'::character varying
  gateway_ip_port varchar(64)
  protocol_ip_port varchar(64)
  protocol varchar(32)
  transport_type varchar(32)
  network varchar(32)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_nvmf_addresses_id (id)
  unique nvmf_addresses_pkey (id)
uss_clusters
  cluster_id varchar(255)
  q_cluster_id varchar(255)
  transport_type varchar(32)
  protocol varchar(32)
  network varchar(32)
  config_group varchar(64)
  config_version varchar(64)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_uss_clusters_id (id)
  unique uss_clusters_pkey (id)
uss_instances
  instance_id varchar(255)
  q_cluster_id varchar(255)
  nid bigint
  transport_type varchar(32)
  protocol varchar(32)
  network varchar(32)
  config_group varchar(64)
  config_version varchar(64)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_uss_instances_id (id)
  unique uss_instances_pkey (id)
muss_clusters
  cluster_id varchar(255)
  q_cluster_id varchar(255)
  network varchar(32)
  config_group varchar(64)
  config_version varchar(64)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_muss_clusters_id (id)
  unique muss_clusters_pkey (id)
muss_instances
  instance_id varchar(255)
  q_cluster_id varchar(255)
  nid bigint
  network varchar(32)
  config_group varchar(64)
  config_version varchar(64)
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_muss_instances_id (id)
  unique muss_instances_pkey (id)
vhost_controllers
  show_controller_name varchar(255)
  controller_name varchar(255)
  q_cluster_id varchar(255)
  protocol_type varchar(255)
  vhost_type varchar(255)
  readonly boolean
  packed_ring boolean
  packed_ring_recovery boolean
  create_by varchar(255)
  description varchar(255)
  status varchar(255)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  index idx_vhost_controllers_id (id)
  unique vhost_controllers_controller_name_key (controller_name)
  unique vhost_controllers_pkey (id)
  unique vhost_controllers_show_controller_name_key (show_controller_name)
vhost_blk_controller_uss_volumes
  controller_id varchar(255)
  controller_name varchar(255)
  uss_instance_id varchar(255)
  uss_krd_id bigint
  uss_use_core varchar(255)
  volume_id varchar(255)
  bind_status varchar(32)
  msg text
  id varchar(255) not null
  create_time bigint
  update_time bigint
  primary key (id)
  unique controller_uss_volume_key (controller_id, uss_instance_id, volume_id)
  index idx_vhost_blk_controller_uss_volumes_id (id)
  unique vhost_blk_controller_uss_volumes_pkey (id)
)";

// The text form of a table as the database has it, in the layout of kSchema.
std::string schemaOf(const db::Orm& h, const std::string& table) {
  std::ostringstream out;
  out << table << "\n";
  for (const ts::ColumnInfo& c : ts::Columns(h, table)) {
    out << "  " << c.name << " " << c.type << (c.not_null ? " not null" : "");
    if (!c.default_value.empty()) out << " default " << c.default_value;
    out << "\n";
  }
  std::vector<std::string> pk = ts::PrimaryKey(h, table);
  auto joined = [](const std::vector<std::string>& cols) {
    std::string s;
    for (const std::string& c : cols) s += (s.empty() ? "" : ", ") + c;
    return s;
  };
  if (!pk.empty()) out << "  primary key (" << joined(pk) << ")\n";
  std::vector<ts::IndexInfo> indexes = ts::Indexes(h, table);
  std::sort(indexes.begin(), indexes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const ts::IndexInfo& i : indexes) {
    out << "  " << (i.unique ? "unique " : "index ") << i.name << " (" << joined(i.columns) << ")\n";
  }
  return out.str();
}

class VolumePg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTables();
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_volume_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
  }

  // The registered tables that kSchema lists, in registry order.
  static std::vector<const db::TableInfo*> ourTables() {
    std::set<std::string> names;
    std::istringstream in(kSchema);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != ' ') names.insert(line);
    }
    std::vector<const db::TableInfo*> out;
    for (const db::TableInfo* t : gen::MustExistTable()) {
      if (names.count(t->Name())) out.push_back(t);
    }
    return out;
  }

  static inline db::Orm h;
  ts::SecretKeyFile key;
  ts::SqlTrace trace;
};

TEST_F(VolumePg, RegistryCreatesEveryTableAsDescribed) {
  std::vector<const db::TableInfo*> tables = ourTables();
  EXPECT_EQ(tables.size(), 30u);
  std::string got = "\n";
  for (const db::TableInfo* t : tables) {
    got += schemaOf(h, t->Name());
    // Every column of the record's own says what it holds (the base record's
    // id and times carry no comment).
    std::vector<std::string> commented, own;
    for (const auto& [column, comment] : ts::ColumnComments(h, t->Name())) {
      if (!comment.empty()) commented.push_back(column);
    }
    for (const db::Column* c : t->Columns()) {
      if (c->name != "id" && c->name != "create_time" && c->name != "update_time") own.push_back(c->name);
    }
    EXPECT_EQ(commented, own) << t->Name();
  }
  EXPECT_EQ(got, kSchema);
}

// Every field of every record gets a value of its own through its column's
// text form; the stored columns must hold exactly those texts, and the
// record read back must equal the one written.
TEST_F(VolumePg, EveryRecordRoundTripsWithADistinctValuePerField) {
  for (const db::TableInfo* t : ourTables()) {
    SCOPED_TRACE(t->Name());
    db::AnyRecord rec(*t);
    ts::StoredTexts want;
    int n = 0;
    for (const db::Column* c : t->Columns()) {
      ++n;
      const std::string& type = c->sql_type;
      std::string text;
      if (c->name == "id") {
        text = t->Name() + "-id";
      } else if (c->name == "departments") {
        text = R"(["departments"])";
      } else if (type == "bigint" || type == "int2") {
        text = std::to_string(type == "int2" ? n : 1000 + n);
      } else if (type == "boolean") {
        text = n % 2 ? "true" : "false";
      } else if (type == "decimal") {
        text = std::to_string(n) + ".5";
      } else {
        text = c->name;  // varchar(n) and text: every name fits its column
      }
      ASSERT_FALSE(rec.SetColumn(c->name, text)) << c->name;
      want.emplace_back(c->name, text);
    }
    int64_t before = Now();
    ASSERT_FALSE(h.Insert(rec));

    ts::StoredTexts stored = ts::StoredRow(h, *t, {t->Name() + "-id"});
    ASSERT_EQ(stored.size(), want.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      const std::string& column = want[i].first;
      std::string& text = stored[i].second;
      // Stamped by the insert hook: update_time always, create_time only by
      // ModelBaseRegion (ModelBase keeps a preset one). A secret is stored
      // encrypted.
      if (column == "update_time" || (column == "create_time" && t->FindColumn("region"))) {
        want[i].second = "<stamped>";
        if (text != ts::kNull && std::stoll(text) >= before) text = "<stamped>";
      } else if (column == "chap_password") {
        want[i].second = "<sealed>";
        if (IsSealed(text)) text = "<sealed>";
      }
    }
    EXPECT_EQ(stored, want);

    db::AnyRecord back(*t);
    ASSERT_FALSE(h.Where("id = ?", t->Name() + "-id").Take(back));
    db::Json wrote, read;
    db::RecordToJson(*t, rec.Get(), wrote);
    db::RecordToJson(*t, back.Get(), read);
    EXPECT_EQ(read, wrote);
  }
}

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

// A CHAP secret is encrypted before it is bound: the SQL trace, the column
// and the JSON form never show it, and only Reveal gives it back. The
// widest clear value (64 characters, here of three bytes each) fits the
// encrypted column.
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
    std::string json = db::ToJson(back);
    EXPECT_NE(json.find(R"("chap_password":"******")"), std::string::npos) << json;
    EXPECT_EQ(json.find(std::string(kSealedPrefix)), std::string::npos) << json;

    ASSERT_FALSE(back.ChapPassword.Set(renewed));
    ASSERT_FALSE(h.Save(back));
    ASSERT_FALSE(h.Where("id = ?", rec.ID).Take(back));
    EXPECT_EQ(back.ChapPassword.Reveal().value, renewed);

    std::string traced = trace.Take();
    EXPECT_NE(traced.find(std::string(kSealedPrefix)), std::string::npos) << traced;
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
