#include "pkg/db/internal_data/internal_data.h"

#include <uuid/uuid.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/db/internal_data/embedded.h"

namespace tunvex::internal_data {

namespace {

SeedList port_matrices;
SeedList server_products;
SeedList sys_config;

// Settings whose values belong to the installation (Secrets), by type and key.
constexpr std::string_view kDingtalkType = "dingtalk";
constexpr std::string_view kDingtalkRobotKey = "custom_robot";
constexpr std::string_view kPmAuthType = "pm_auth";
constexpr std::string_view kPmAuthPasswordKey = "basic_auth_password";

SeedRow portRow(int64_t module, const char* name, int64_t start, int64_t interval, int64_t end) {
  return SeedRow{
      {"module", module}, {"port_name", name}, {"port_start", start}, {"port_interval", interval}, {"port_end", end}};
}

SeedList buildPortMatrices() {
  // Module numbers: PD 2, TIKV 3, KRD 4, USS 10, OSD 11, PROMETHEUS 12.
  SeedList rows{
      portRow(4, "krd_config_center_port", 5062, 1, 5072), portRow(4, "krd_status_port", 19091, 1, 19101),
      portRow(4, "krd_client_port", 5051, 1, 5061),        portRow(10, "uss_port", 9000, 1, 9010),
      portRow(10, "uss_iscsi_port", 3260, 1, 4259),        portRow(11, "osd_port", 9020, 2, 9080),
      portRow(12, "prometheus_port", 9200, 1, 9210),       portRow(2, "pd_client_port", 2379, 1, 2389),
      portRow(2, "pd_peer_port", 2390, 1, 2400),           portRow(3, "tikv_status_port", 20180, 1, 20190),
      portRow(3, "tikv_peer_port", 20160, 1, 20170),
  };
  rows[7]["id"] = "08362018-cc87-4430-b474-54b32dbd5472";
  return rows;
}

// 12 slots in three rows of four: slot n sits at [n/4+1, n%4+1, 1].
nlohmann::json grid12() {
  nlohmann::json map = nlohmann::json::array();
  for (int64_t n = 0; n < 12; ++n) map.push_back({n / 4 + 1, n % 4 + 1, 1});
  return map;
}

// 24 slots in one row: slot n sits at [1, n+1, 1].
nlohmann::json row24() {
  nlohmann::json map = nlohmann::json::array();
  for (int64_t n = 0; n < 24; ++n) map.push_back({1, n + 1, 1});
  return map;
}

SeedRow productRow(const char* vendor, const char* product, const char* bays, const char* drive_size,
                   const char* layout, nlohmann::json disk_map) {
  return SeedRow{{"vendor", vendor},
                 {"product", product},
                 {"form_factors", 2},
                 {"drive_bays", bays},
                 {"drive_form_factors", drive_size},
                 {"disk_arrays", layout},
                 {"disk_map", std::move(disk_map)}};
}

SeedList buildServerProducts() {
  return SeedList{
      productRow("Virtual Machine", "Virtual Machine", "12", "3.5", "server12_3_4_h", grid12()),
      productRow("Huawei", "2288H V5", "12", "3.5", "server12_3_4_h", grid12()),
      productRow("Dell Inc.", "PowerEdge R740xd", "24", "2.5", "Server4_1_24_v", row24()),
      productRow("New H3C Technologies Co., Ltd.", "UniServer R4900 G3", "12", "3.5", "server12_3_4_h", grid12()),
  };
}

// A random version-4 UUID as lower-case 8-4-4-4-12 text.
std::string freshId() {
  uuid_t id;
  uuid_generate_random(id);
  if ((id[6] & 0xf0) != 0x40 || (id[8] & 0xc0) != 0x80) {
    throw Fault("internal_data: the random source gave no version-4 UUID");
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The rows of one embedded data file: a JSON array of objects.
SeedList parseRows(std::string_view name, std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) throw Fault("internal_data: embedded " + std::string(name) + " is not a JSON array");
  SeedList rows;
  rows.reserve(doc.size());
  for (auto& row : doc) {
    if (!row.is_object())
      throw Fault("internal_data: embedded " + std::string(name) + " holds a row that is no object");
    rows.push_back(std::move(row));
  }
  return rows;
}

SeedRow& findSetting(SeedList& rows, std::string_view type, std::string_view key) {
  for (auto& row : rows) {
    if (row.value("config_type", "") == type && row.value("config_key", "") == key) return row;
  }
  throw Fault("internal_data: embedded sys_config.json lacks " + std::string(type) + "/" + std::string(key));
}

SeedList buildSysConfig(const Secrets& secrets) {
  SeedList rows =
      parseRows("sys_config.json", embedded::Text(embedded::sys_config_json, embedded::sys_config_json_size));
  // A row the data file gives without an id gets a new one at every start.
  for (auto& row : rows) {
    if (!row.contains("id")) row["id"] = freshId();
  }
  findSetting(rows, kDingtalkType, kDingtalkRobotKey)["config_value"] = secrets.dingtalk_robot_secret;
  SeedRow& password = findSetting(rows, kPmAuthType, kPmAuthPasswordKey);
  password["config_value"] = secrets.pm_auth_password_hash;
  password["default_value"] = secrets.pm_auth_password_hash;
  return rows;
}

}  // namespace

const SeedList& InstancePortMatrices = port_matrices;
const SeedList& ServerProducts = server_products;
const SeedList& SysConfigInitData = sys_config;
SeedList UrlDesc;

void Init(const Secrets& secrets) {
  // Everything is built first and swapped in at the end, so a fault leaves
  // the lists as they were.
  SeedList ports = buildPortMatrices();
  SeedList products = buildServerProducts();
  SeedList settings = buildSysConfig(secrets);
  SeedList codes = parseRows("url_desc.json", embedded::Text(embedded::url_desc_json, embedded::url_desc_json_size));
  port_matrices = std::move(ports);
  server_products = std::move(products);
  sys_config = std::move(settings);
  UrlDesc = std::move(codes);
}

SeedList GetAlertRules() { return SeedList{}; }

}  // namespace tunvex::internal_data
