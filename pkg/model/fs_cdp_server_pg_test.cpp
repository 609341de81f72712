// File-service, data-protection and server tables in a private database:
// the schema created from the registry, a round trip of every table with a
// distinct value in every column, the rack's number from the database, the
// column defaults of servers, the unique keys, and the protected columns
// (JuiceFS tokens, platform credentials, access secrets) through real
// statements, their SQL trace and the JSON forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

struct TableSchema {
  std::string table;
  std::vector<ts::ColumnInfo> columns;
  std::vector<std::string> primary_key;
  std::vector<ts::IndexInfo> indexes;  // by name
};

// Units cdp, fs_dir, fs_mds, fsgw, jfs, labels, server,
// server_resource_manage, time_strategy and qfs_user_group.
const std::vector<TableSchema>& expectedSchema() {
  static const std::vector<TableSchema> tables = {
      {"cdp_data_copy_strategies",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""},
        {"name", "varchar(255)", false, ""},
        {"src_qds_cluster_id", "varchar(255)", false, ""},
        {"src_pool_id", "bigint", false, ""},
        {"src_pool_krd_id", "bigint", false, ""},
        {"src_uss_group_id", "varchar(255)", false, ""},
        {"src_volume_id", "varchar(255)", false, ""},
        {"dest_platform_type", "text", false, ""},
        {"dest_qds_cluster_id", "varchar(255)", false, ""},
        {"dest_platform_id", "varchar(255)", false, ""},
        {"dest_pool_id", "bigint", false, ""},
        {"dest_pool_krd_id", "bigint", false, ""},
        {"dest_uss_group_id", "varchar(255)", false, ""},
        {"dest_volume_params", "text", false, ""},
        {"dest_volume_id", "varchar(255)", false, ""},
        {"dest_vol_name", "varchar(255)", false, ""},
        {"dest_vol_size", "bigint", false, ""},
        {"max_speed_bytes", "bigint", false, ""},
        {"time_strategy_id", "varchar(255)", false, ""}},
       {"id"},
       {{"cdp_data_copy_strategies_pkey", true, {"id"}}, {"idx_cdp_data_copy_strategies_id", false, {"id"}}}},
      {"cdp_platforms",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"platform_type", "varchar(32)", false, ""},
        {"name", "varchar(255)", false, ""},
        {"access_info", "text", false, ""},
        {"conn_state", "varchar(32)", false, ""},
        {"msg", "varchar(255)", false, ""}},
       {"id"},
       {{"cdp_platforms_pkey", true, {"id"}},
        {"idx_cdp_platforms_id", false, {"id"}},
        {"uidx_type_name", true, {"platform_type", "name"}}}},
      {"cdp_uss_groups",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"name", "varchar(255)", false, ""},
        {"storage_path", "varchar(255)", false, ""},
        {"q_cluster_id", "varchar(255)", false, ""},
        {"state", "varchar(32)", false, ""}},
       {"id"},
       {{"cdp_uss_groups_pkey", true, {"id"}},
        {"idx_cdp_uss_groups_id", false, {"id"}},
        {"uidx_name", true, {"name"}},
        {"uidx_storage_path", true, {"storage_path"}}}},
      {"cdp_uss_group_rels",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"uss_group_id", "varchar(255)", false, ""},
        {"uss_instance_id", "varchar(255)", false, ""}},
       {"id"},
       {{"cdp_uss_group_rels_pkey", true, {"id"}},
        {"idx_cdp_uss_group_rels_id", false, {"id"}},
        {"rel_unique_key", true, {"uss_group_id", "uss_instance_id"}}}},
      {"cdp_access_auths",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"access_key", "text", false, ""},
        {"security_key", "text", false, ""}},
       {"id"},
       {{"cdp_access_auths_pkey", true, {"id"}}, {"idx_cdp_access_auths_id", false, {"id"}}}},
      {"cdp_volume_snaps",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"cdp_data_copy_strategy_id", "varchar(255)", false, ""},
        {"volume_id", "varchar(255)", false, ""},
        {"volume_name", "varchar(255)", false, ""},
        {"snap_name", "varchar(255)", false, ""},
        {"state", "varchar(255)", false, ""},
        {"size", "bigint", false, ""},
        {"c_time", "bigint", false, ""},
        {"m_time", "bigint", false, ""}},
       {"id"},
       {{"cdp_volume_snaps_pkey", true, {"id"}}, {"idx_cdp_volume_snaps_id", false, {"id"}}}},
      {"cdp_archives",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"name", "varchar(255)", false, ""},
        {"archives_type", "varchar(255)", false, ""},
        {"relevance_id", "varchar(255)", false, ""},
        {"time_strategy_id", "varchar(255)", false, ""}},
       {"id"},
       {{"cdp_archives_pkey", true, {"id"}}, {"idx_cdp_archives_id", false, {"id"}}}},
      {"cdp_sync_tasks",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"summary", "text", false, ""},
        {"archive_id", "varchar(255)", false, ""},
        {"lot_no", "bigint", false, ""},
        {"run_status", "varchar(255)", false, ""},
        {"stop", "boolean", false, ""},
        {"retry", "boolean", false, ""},
        {"msg", "text", false, ""}},
       {"id"},
       {{"cdp_sync_tasks_pkey", true, {"id"}}, {"idx_cdp_sync_tasks_id", false, {"id"}}}},
      {"cdp_sync_task_items",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"task_id", "varchar(255)", false, ""},
        {"step", "bigint", false, ""},
        {"in_params", "json", false, ""},
        {"out_params", "json", false, ""},
        {"process", "numeric", false, ""},
        {"msg", "text", false, ""},
        {"summary", "varchar(32)", false, ""},
        {"run_status", "varchar(32)", false, ""}},
       {"id"},
       {{"cdp_sync_task_items_pkey", true, {"id"}}, {"idx_cdp_sync_task_items_id", false, {"id"}}}},
      {"fs_share_dirs",
       {{"name", "varchar(255)", false, ""},
        {"abs_path", "text", false, ""},
        {"protocol", "text", false, ""},
        {"export_id", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"fs_share_dirs_name_key", true, {"name"}},
        {"fs_share_dirs_pkey", true, {"id"}},
        {"idx_absPath_protocol", true, {"abs_path", "protocol"}},
        {"idx_fs_share_dirs_id", false, {"id"}}}},
      {"fs_white_lists",
       {{"share_dir_id", "varchar(255)", false, ""},
        {"client", "varchar(255)", false, ""},
        {"client_type", "varchar(255)", false, ""},
        {"mode", "varchar(255)", false, ""},
        {"permissions", "varchar(255)", false, ""},
        {"root_permissions", "varchar(255)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"fs_white_lists_pkey", true, {"id"}}, {"idx_fs_white_lists_id", false, {"id"}}}},
      {"fs_share_dir_export_pools",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"is_active", "boolean", false, ""}},
       {"id"},
       {{"fs_share_dir_export_pools_pkey", true, {"id"}}, {"idx_fs_share_dir_export_pools_id", false, {"id"}}}},
      {"fs_dir_pool_maps",
       {{"path", "varchar(255)", false, ""},
        {"pool_id", "text", false, ""},
        {"mds_cluster_id", "varchar(255)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"fs_dir_pool_maps_path_key", true, {"path"}},
        {"fs_dir_pool_maps_pkey", true, {"id"}},
        {"idx_fs_dir_pool_maps_id", false, {"id"}}}},
      {"mds_clusters",
       {{"file_system_name", "varchar(255)", false, ""},
        {"name_space", "varchar(255)", false, ""},
        {"cluster_id", "varchar(255)", false, ""},
        {"q_cluster_id", "varchar(255)", false, ""},
        {"q_monitor_id", "varchar(255)", false, ""},
        {"file_system_id", "varchar(255)", false, ""},
        {"net_work_type", "varchar(255)", false, ""},
        {"is_deleting_data", "boolean", false, ""},
        {"allow_delete_fs", "boolean", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_mds_clusters_id", false, {"id"}}, {"mds_clusters_pkey", true, {"id"}}}},
      {"mds_instances",
       {{"cluster_id", "varchar(255)", false, ""},
        {"instance_id", "varchar(255)", false, ""},
        {"server_id", "varchar(255)", false, ""},
        {"view_ip", "varchar(255)", false, ""},
        {"view_port", "integer", false, ""},
        {"service_ip", "varchar(255)", false, ""},
        {"service_port", "integer", false, ""},
        {"krd_client_id", "varchar(255)", false, ""},
        {"qmonitor_client_id", "varchar(255)", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_mds_instances_id", false, {"id"}}, {"mds_instances_pkey", true, {"id"}}}},
      {"mds_cluster_pools",
       {{"cluster_id", "varchar(255)", false, ""},
        {"pool_id", "varchar(255)", false, ""},
        {"usage_type", "varchar(255)", false, ""},
        {"is_primary", "boolean", false, ""},
        {"usage", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_mds_cluster_pools_id", false, {"id"}}, {"mds_cluster_pools_pkey", true, {"id"}}}},
      {"fs_vip_pools",
       {{"cluster_id", "varchar(255)", false, ""},
        {"vip", "text", false, ""},
        {"interface", "text", false, ""},
        {"mask", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"fs_vip_pools_pkey", true, {"id"}},
        {"fs_vip_pools_vip_key", true, {"vip"}},
        {"idx_fs_vip_pools_id", false, {"id"}}}},
      {"jfs_region",
       {{"id", "smallint", true, ""},
        {"name", "varchar(64)", false, ""},
        {"token", "varchar(256)", false, ""}},  // widened: holds the encrypted form
       {"id"},
       {{"jfs_region_pkey", true, {"id"}}}},
      {"jfs_volumes",
       {{"id", "smallint", true, ""},
        {"name", "varchar(64)", false, ""},
        {"token", "varchar(256)", false, ""}},  // widened: holds the encrypted form
       {"id"},
       {{"jfs_volumes_pkey", true, {"id"}}}},
      {"labels",
       {{"label_name", "text", false, ""},
        {"label_value", "text", false, ""},
        {"type", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {"id"},
       {{"idx_labels_id", false, {"id"}},
        {"labels_label_name_key", true, {"label_name"}},
        {"labels_pkey", true, {"id"}}}},
      {"label_server_relations",
       {{"label_name", "text", false, ""},
        {"server_id", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_label_server_relations_id", false, {"id"}}, {"label_server_relations_pkey", true, {"id"}}}},
      {"racks",
       {{"rack_name", "text", false, ""},
        {"room", "text", false, ""},
        {"id", "integer", true, "nextval('racks_id_seq'::regclass)"},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {"id"},
       {{"rack_region_az_key", true, {"rack_name", "region", "az"}}, {"racks_pkey", true, {"id"}}}},
      {"server_product",
       {{"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"vendor", "text", false, ""},
        {"product", "text", false, ""},
        {"form_factors", "bigint", false, ""},
        {"drive_bays", "text", false, ""},
        {"drive_form_factors", "text", false, ""},
        {"disk_arrays", "text", false, ""},
        {"disk_map", "json", false, ""}},
       {"id"},
       {{"idx_server_product_id", false, {"id"}}, {"server_product_pkey", true, {"id"}}}},
      {"disks",
       {{"server_id", "text", false, ""},
        {"disk_no", "integer", false, ""},
        {"esn", "text", false, ""},
        {"drive", "text", false, ""},
        {"size", "numeric", false, ""},
        {"idle_size", "numeric", false, ""},
        {"protocol_type", "text", false, ""},
        {"media_type", "text", false, ""},
        {"mode", "text", false, ""},
        {"pci", "text", false, ""},
        {"type", "text", false, ""},
        {"by_id", "text", false, ""},
        {"by_path", "text", false, ""},
        {"parent_disk_id", "text", false, ""},
        {"start_block", "bigint", false, ""},
        {"end_block", "bigint", false, ""},
        {"partition_source", "text", false, ""},
        {"is_os_disk", "boolean", false, ""},
        {"mount_path", "text", false, ""},
        {"status", "text", false, ""},
        {"raid_type", "text", false, ""},
        {"raid_state", "text", false, ""},
        {"locate_status", "text", false, ""},
        {"usage", "text", false, ""},
        {"vendor", "text", false, ""},
        {"product", "text", false, ""},
        {"wwn", "text", false, ""},
        {"expansion_card_id", "integer", false, ""},
        {"slot", "integer", false, ""},
        {"rotational_speed", "integer", false, ""},
        {"horizontal_id", "bigint", false, ""},
        {"vertical_id", "bigint", false, ""},
        {"plane_id", "bigint", false, ""},
        {"lifespan_used", "numeric", false, ""},
        {"attenuation_speed", "numeric", false, ""},
        {"is_compression", "boolean", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {"id"},
       {{"disks_pkey", true, {"id"}}, {"idx_disks_id", false, {"id"}}}},
      {"nics",
       {{"server_id", "text", false, ""},
        {"mac", "text", false, ""},
        {"name", "text", false, ""},
        {"vendor", "text", false, ""},
        {"type", "text", false, ""},
        {"bandwidth", "numeric", false, ""},
        {"link_state", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_nics_id", false, {"id"}}, {"nics_pkey", true, {"id"}}}},
      {"nic_ips",
       {{"nic_id", "text", false, ""},
        {"ip", "text", false, ""},
        {"mask", "text", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_nic_ips_id", false, {"id"}}, {"nic_ips_pkey", true, {"id"}}}},
      {"numas",
       {{"server_id", "text", false, ""},
        {"numa_num", "integer", false, ""},
        {"cpu_num", "bigint", false, ""},
        {"numa_use_cpu", "text", false, ""},
        {"numa_cpu", "json", false, ""},
        {"numa_mem", "json", false, ""},
        {"numa_distance", "json", false, ""},
        {"version", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_numas_id", false, {"id"}}, {"numas_pkey", true, {"id"}}}},
      {"servers",
       {{"rack_id", "integer", false, ""},
        {"server_no", "integer", false, ""},
        {"host_name", "text", false, ""},
        {"server_type", "text", false, ""},
        {"server_status", "text", false, ""},
        {"manager_ip", "text", false, ""},
        {"gateway_ip", "text", false, ""},
        {"public_ip", "text", false, ""},
        {"cluster_ip", "text", false, ""},
        {"slot", "bigint", false, ""},
        {"os_version", "text", false, ""},
        {"kernel_version", "text", false, ""},
        {"docker_version", "text", false, ""},
        {"rdma_drive_version", "text", false, ""},
        {"vendor", "text", false, ""},
        {"product", "text", false, ""},
        {"product_id", "text", false, ""},
        {"serial_number", "text", false, ""},
        {"cpu_vendor", "text", false, ""},
        {"cpu_product", "text", false, ""},
        {"cpu_core", "integer", false, ""},
        {"cpu_socket", "integer", false, ""},
        {"cpu_count", "integer", false, ""},
        {"cpu_model", "text", false, ""},
        {"mem_size", "bigint", false, ""},
        {"arch", "text", false, ""},
        {"raid_card", "text", false, ""},
        {"cpu_oversold", "numeric", false, ""},
        {"mem_oversold", "numeric", false, ""},
        {"cpu_reserve", "integer", false, ""},
        {"cpu_bind_reserve", "text", false, ""},
        {"irq_balance_banned_cpus", "text", false, ""},
        {"mem_reserve", "bigint", false, ""},
        {"tcp_isolation", "boolean", false, "false"},
        {"rdma_isolation", "boolean", false, "false"},
        {"nh_tcp_check_num", "bigint", false, "'0'::bigint"},
        {"nh_rdma_check_num", "bigint", false, "'0'::bigint"},
        {"power_time", "bigint", false, "'0'::bigint"},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {"id"},
       {{"idx_servers_id", false, {"id"}},
        {"servers_host_name_key", true, {"host_name"}},
        {"servers_pkey", true, {"id"}}}},
      {"ssd_lifespans",
       {{"server_id", "text", false, ""},
        {"host_name", "text", false, ""},
        {"server_manager_ip", "text", false, ""},
        {"disk_id", "text", false, ""},
        {"drive", "text", false, ""},
        {"usage", "text", false, ""},
        {"lifespan_used", "numeric", false, ""},
        {"attenuation_speed", "numeric", false, ""},
        {"lifespan_remain", "numeric", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_ssd_lifespans_id", false, {"id"}}, {"ssd_lifespans_pkey", true, {"id"}}}},
      {"slow_disk_record",
       {{"disk_id", "text", false, ""},
        {"server_id", "text", false, ""},
        {"drive", "text", false, ""},
        {"is_slow_disk", "boolean", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_slow_disk_record_id", false, {"id"}}, {"slow_disk_record_pkey", true, {"id"}}}},
      {"server_resource_manages",
       {{"host_name", "varchar(256)", false, ""},
        {"cpu_total_capacity", "integer", false, ""},
        {"mem_total_capacity", "bigint", false, ""},
        {"cpu_use", "integer", false, ""},
        {"container_mem_use", "bigint", false, ""},
        {"huge_page_mem_use", "bigint", false, ""},
        {"manage_cpu", "integer", false, ""},
        {"manage_use_mem", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {"id"},
       {{"idx_server_resource_manages_id", false, {"id"}},
        {"server_resource_manages_host_name_key", true, {"host_name"}},
        {"server_resource_manages_pkey", true, {"id"}}}},
      {"time_strategy",
       {{"time_strategy_name", "varchar(255)", false, ""},
        {"retention_strategy", "varchar(32)", false, ""},
        {"duration", "text", false, ""},
        {"cron", "varchar(255)", false, ""},
        {"num", "bigint", false, ""},
        {"cron_strategy", "varchar(16)", false, ""},
        {"weeks", "json", false, ""},
        {"months", "json", false, ""},
        {"time_type", "varchar(16)", false, ""},
        {"hours", "json", false, ""},
        {"minutes", "json", false, ""},
        {"hours_start", "bigint", false, ""},
        {"hours_end", "bigint", false, ""},
        {"interval_type", "varchar(16)", false, ""},
        {"interval", "bigint", false, ""},
        {"is_active", "boolean", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""},
        {"region", "varchar(255)", false, ""},
        {"departments", "varchar(255)", false, ""},
        {"az", "varchar(255)", false, ""}},
       {"id"},
       {{"idx_time_strategy_id", false, {"id"}},
        {"time_strategy_pkey", true, {"id"}},
        {"time_strategy_time_strategy_name_key", true, {"time_strategy_name"}}}},
      {"time_strategy_relevance",
       {{"time_strategy_id", "varchar(255)", false, ""},
        {"relevance_type", "varchar(32)", false, ""},
        {"relevance_id", "varchar(255)", false, ""},
        {"is_open", "boolean", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_time_strategy_relevance_id", false, {"id"}},
        {"time_strategy_relevance_pkey", true, {"id"}},
        {"time_strategy_relevance_relevance_id_key", true, {"relevance_id"}}}},
      {"qfs_users",
       {{"user_name", "varchar(32)", false, ""},
        {"uid", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_qfs_users_id", false, {"id"}}, {"qfs_users_pkey", true, {"id"}}}},
      {"qfs_groups",
       {{"group_name", "varchar(32)", false, ""},
        {"gid", "bigint", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_qfs_groups_id", false, {"id"}}, {"qfs_groups_pkey", true, {"id"}}}},
      {"qfs_user_group_maps",
       {{"user_id", "varchar(255)", false, ""},
        {"group_id", "varchar(255)", false, ""},
        {"primary_group", "boolean", false, ""},
        {"owner_group", "boolean", false, ""},
        {"id", "varchar(255)", true, ""},
        {"create_time", "bigint", false, ""},
        {"update_time", "bigint", false, ""}},
       {"id"},
       {{"idx_qfs_user_group_maps_id", false, {"id"}}, {"qfs_user_group_maps_pkey", true, {"id"}}}},
  };
  return tables;
}

const db::TableInfo* registered(const std::string& table) {
  for (const db::TableInfo* t : gen::MustExistTable()) {
    if (t->Name() == table) return t;
  }
  return nullptr;
}

class FsCdpServerPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTables();
    Result<db::Orm> opened = ts::FreshDatabase("tunvex_fs_cdp_server_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, gen::MustExistTable()));
  }

  std::string one(const std::string& sql, const std::vector<std::string>& args = {}) {
    return ts::QueryText(h, sql, args);
  }

  static inline db::Orm h;
  ts::SecretKeyFile key;
  ts::SqlTrace trace;
};

TEST_F(FsCdpServerPg, SchemaCreatedFromTheRegistry) {
  for (const TableSchema& want : expectedSchema()) {
    SCOPED_TRACE(want.table);
    const db::TableInfo* t = registered(want.table);
    ASSERT_NE(t, nullptr) << "not registered";
    // Column by column, so a difference names its column.
    std::vector<ts::ColumnInfo> got = ts::Columns(h, want.table);
    EXPECT_EQ(got.size(), want.columns.size());
    for (size_t i = 0; i < std::min(got.size(), want.columns.size()); ++i) EXPECT_EQ(got[i], want.columns[i]);
    EXPECT_EQ(ts::PrimaryKey(h, want.table), want.primary_key);
    EXPECT_EQ(ts::Indexes(h, want.table), want.indexes);
    // Every column of the record's own carries its description.
    std::set<std::string> described;
    for (const auto& [column, comment] : ts::ColumnComments(h, want.table)) {
      if (!comment.empty()) described.insert(column);
    }
    for (const ts::ColumnInfo& c : want.columns) {
      if (c.name == "id" || c.name == "create_time" || c.name == "update_time") continue;
      EXPECT_EQ(described.count(c.name), 1u) << c.name;
    }
  }
  EXPECT_EQ(expectedSchema().size(), 36u);
}

// A distinct text for column number n of a table, in the form the column
// stores.
std::string valueFor(const db::TableInfo& t, const db::Column& c, int n) {
  std::string_view type = c.ops->TypeName();
  std::string k = std::to_string(n);
  if (c.name == "id" && type == "string") return "rt-" + t.Name();
  if (type == "string") return c.name + "-" + k;
  if (type == "bool") return n % 2 ? "true" : "false";
  if (type == "int8" || type == "int16") return k;
  if (type == "int32") return std::to_string(100000 + n);
  if (type == "int64") return std::to_string(5000000000ll + n);            // beyond 32 bits
  if (type == "uint32") return std::to_string(3000000000ll + n);           // beyond int32
  if (type == "uint64") return std::to_string(9000000000000000000ll + n);  // the largest that bigint holds
  if (type == "float32") return k + ".25";
  if (type == "float64") return k + ".5";
  if (type == "model.Strs") return "a" + k + ",b" + k;
  if (type == "model.List") return R"([")" + c.name + k + R"("])";
  if (type == "model.Array") return "[" + k + ",1]";
  if (type == "model.MapIntString") return R"({"10":"c)" + k + R"(","2":"x"})";
  if (type == "model.MapIntUint") return R"({"10":)" + k + R"(,"2":18446744073709551615})";
  if (type == "model.TwoArray") return "[[" + k + ",1],[1," + k + "]]";
  if (type == "model.JSON") return R"({"k":)" + k + "}";
  if (type == "model.Secret") return "clear-" + k;
  if (type == "model.SealedJSONMap") return R"({"ak":"clear-)" + k + R"("})";
  ADD_FAILURE() << t.Name() << "." << c.name << ": no test value for " << type;
  return "";
}

TEST_F(FsCdpServerPg, EveryTableRoundTripsADistinctValueInEveryColumn) {
  const int64_t before = Now();
  for (const TableSchema& schema : expectedSchema()) {
    SCOPED_TRACE(schema.table);
    const db::TableInfo* t = registered(schema.table);
    ASSERT_NE(t, nullptr);
    db::AnyRecord rec(*t);
    std::vector<std::pair<std::string, std::string>> given;
    int n = 0;
    for (const db::Column* c : t->Columns()) {
      std::string v = valueFor(*t, *c, ++n);
      ASSERT_FALSE(rec.SetColumn(c->name, v)) << c->name << " = " << v;
      given.emplace_back(c->name, v);
    }
    ASSERT_FALSE(h.Insert(rec));

    std::vector<std::string> key;
    for (const db::Column* c : t->PrimaryKey())
      key.push_back(std::find_if(given.begin(), given.end(), [&](auto& g) { return g.first == c->name; })->second);
    ts::StoredTexts stored = ts::StoredRow(h, *t, key);
    ASSERT_EQ(stored.size(), given.size());
    // The base records' hooks stamp the times (ModelBaseRegion and Rack
    // also a given create time); protected columns hold ciphertext.
    bool regional = t->FindColumn("region") != nullptr;
    for (size_t i = 0; i < given.size(); ++i) {
      const auto& [column, value] = given[i];
      const db::Column* c = t->FindColumn(column);
      std::string_view type = c->ops->TypeName();
      EXPECT_EQ(stored[i].first, column);
      if (column == "update_time" || (column == "create_time" && regional)) {
        EXPECT_GE(std::stoll(stored[i].second), before) << column;
      } else if (type == "model.Secret" || type == "model.SealedJSONMap") {
        EXPECT_TRUE(IsSealed(stored[i].second)) << column << ": " << stored[i].second;
      } else {
        EXPECT_EQ(stored[i].second, value) << column;
      }
    }

    // Read back, the record writes the same texts again.
    db::AnyRecord back(*t);
    ASSERT_FALSE(h.Where("id = ?", key[0]).Take(back));
    for (size_t i = 0; i < stored.size(); ++i) {
      db::Param p;
      t->FindColumn(stored[i].first)->ops->Write(back.Get(), p);
      EXPECT_EQ(p.null ? ts::kNull : p.text, stored[i].second) << stored[i].first;
    }
    db::Json j;
    db::RecordToJson(*t, back.Get(), j);
    EXPECT_EQ(db::DumpJson(j).find("clear-"), std::string::npos) << db::DumpJson(j);
  }
  EXPECT_EQ(trace.Take().find("clear-"), std::string::npos);
}

TEST_F(FsCdpServerPg, RackNumberComesFromTheDatabase) {
  Rack a;
  a.RackName = "A01";
  a.Room = "3F";
  a.CreateTime = 1;
  const int64_t before = Now();
  ASSERT_FALSE(h.Insert(a));
  Rack b;
  b.RackName = "A02";
  b.Room = "3F";
  b.Az = "az2";
  ASSERT_FALSE(h.Insert(b));
  EXPECT_GT(a.ID, 0);
  EXPECT_EQ(b.ID, a.ID + 1);
  EXPECT_GE(a.CreateTime, before);  // stamped like ModelBaseRegion, also when given
  EXPECT_GE(a.UpdateTime, a.CreateTime);
  std::string inserts = trace.Take();
  // The writer sends no id: the database's sequence gives it.
  EXPECT_NE(inserts.find(R"(INSERT INTO "racks" ("rack_name","room","create_time","update_time","region",)"),
            std::string::npos)
      << inserts;
  EXPECT_NE(inserts.find(R"(RETURNING "id")"), std::string::npos) << inserts;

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
  again.RackName = "A01";
  again.Room = "4F";
  EXPECT_TRUE(h.Insert(again));
  again.Az = "az2";
  ASSERT_FALSE(h.Insert(again));

  // Updates stamp update_time, whole records and column sets alike.
  a.Room = "5F";
  a.UpdateTime = 1;
  ASSERT_FALSE(h.Save(a));
  EXPECT_GE(a.UpdateTime, before);
  ASSERT_FALSE(h.Exec(R"(UPDATE "racks" SET "update_time" = 2 WHERE "id" = ?)", a.ID).err);
  Result<int64_t> touched = h.Where("id = ?", a.ID).Updates<Rack>({db::Set("room", "6F")});
  ASSERT_FALSE(touched.err);
  EXPECT_EQ(touched.value, 1);
  Rack back;
  ASSERT_FALSE(h.Where("id = ?", a.ID).Take(back));
  EXPECT_EQ(back.Room, "6F");
  EXPECT_GE(back.UpdateTime, before);
  EXPECT_EQ(back.CreateTime, a.CreateTime);
}

TEST_F(FsCdpServerPg, ServerSubHealthColumnsTakeTheirDefaults) {
  Server zero;
  zero.HostName = "defaults-node";
  ASSERT_FALSE(h.Insert(zero));
  EXPECT_EQ(ts::QueryTexts(h,
                           R"(SELECT "tcp_isolation"::text, "rdma_isolation"::text, "nh_tcp_check_num"::text,
                                     "nh_rdma_check_num"::text, "power_time"::text FROM "servers" WHERE "id" = $1)",
                           {zero.ID}),
            (std::vector<std::vector<std::string>>{{"false", "false", "0", "0", "0"}}));
  Server set;
  set.HostName = "isolated-node";
  set.TCPIsolation = true;
  set.NhRDMACheckNum = 3;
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
  CdpPlatform twice;
  twice.PlatformType = "AWS";
  twice.Name = "site-b";
  EXPECT_TRUE(h.Insert(twice));

  // One USS instance once per group.
  CdpUssGroupRel rel;
  rel.UssGroupId = "g1";
  rel.UssInstanceId = "uss-1";
  ASSERT_FALSE(h.Insert(rel));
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
  EXPECT_NE(inserted.find("65,'east'"), std::string::npos) << inserted;
  EXPECT_EQ(one(R"(SELECT "id"::text FROM "jfs_region" WHERE "name" = 'east')"), "65");
  JfsRegion back;
  ASSERT_FALSE(h.Where("id = ?", int8_t{65}).Take(back));
  EXPECT_EQ(back.ID, 65);
  EXPECT_EQ(db::ToJsonValue(back)["id"], 65);

  JfsVolume low;
  low.ID = -128;
  low.Name = "lowest";
  ASSERT_FALSE(h.Insert(low));
  JfsVolume high;
  high.ID = 127;
  high.Name = "highest";
  ASSERT_FALSE(h.Insert(high));
  EXPECT_EQ(ts::QueryTexts(h, R"(SELECT "id"::text FROM "jfs_volumes" WHERE "name" LIKE '%est' ORDER BY "id")"),
            (std::vector<std::vector<std::string>>{{"-128"}, {"127"}}));
  JfsVolume dup;
  dup.ID = 127;
  EXPECT_TRUE(h.Insert(dup));
}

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
  ASSERT_FALSE(h.Where("name = ANY(?)", std::vector<std::string>{"vault", "json-site"}).Order("name").Find(platforms));
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms[0].AccessInfo.Reveal().value, (JSONMap{{"password", "json-secret"}}));
  EXPECT_EQ(platforms[1].AccessInfo.Reveal().value,
            (JSONMap{{"endpoint", "s3.example"}, {"secret_key", "platform-secret"}}));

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
  set = h.Where("id = ?", platform.ID).Updates<CdpPlatform>({db::Set("access_info", R"({"k":"by-columns"})")});
  ASSERT_FALSE(set.err) << set.err.Text();
  EXPECT_TRUE(IsSealed(one(R"(SELECT "access_info" FROM "cdp_platforms" WHERE "id" = $1)", {platform.ID})));
  CdpPlatform platformBack;
  ASSERT_FALSE(h.Where("id = ?", platform.ID).Take(platformBack));
  EXPECT_EQ(platformBack.AccessInfo.Reveal().value, (JSONMap{{"k", "by-columns"}}));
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
