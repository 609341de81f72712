#include "pkg/db/internal_data/internal_data.h"

#include <uuid/uuid.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"
#include "pkg/common/oem/oem.h"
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

// Markers of alert_rules.json that stand for the settings in the expressions.
// The directory's marker covers its whole alternative of the mount-point
// pattern, so that it can be left out.
constexpr std::string_view kVendorMarker = "${Vendor}";
constexpr std::string_view kHostDataDirMarker = "|${HostDataDir}?";
// The keys whose texts carry the markers.
constexpr std::string_view kExprKeys[] = {"expr", "expr_pattern"};

// The alert rules as the data file gives them, markers included; integers as
// signed 64-bit values, the kind the rule record's fields take.
const SeedList& alertRuleTemplates() {
  static const SeedList rows = [] {
    SeedList parsed =
        parseRows("alert_rules.json", embedded::Text(embedded::alert_rules_json, embedded::alert_rules_json_size));
    for (auto& row : parsed) {
      for (auto& value : row) {
        if (!value.is_number_unsigned()) continue;
        const uint64_t n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          throw Fault("internal_data: embedded alert_rules.json holds an integer beyond 64 signed bits");
        }
        value = static_cast<int64_t>(n);
      }
    }
    return parsed;
  }();
  return rows;
}

// text with every metacharacter of the monitoring server's regular
// expressions (RE2 syntax) escaped, so that it matches itself only.
std::string quoteRegex(std::string_view text) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// text as the inside of a double-quoted string literal of the expression
// language: quote and backslash escaped, control characters as escapes (a
// raw line break ends a literal).
std::string quoteStringLiteral(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A setting's text as literal text of a regular expression inside a
// string literal of the expression language.
std::string literalInRegex(std::string_view text) { return quoteStringLiteral(quoteRegex(text)); }

void replaceAll(std::string& text, std::string_view marker, std::string_view value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

}  // namespace

namespace {

// The lists, built on their first use after Init: a run that seeds nothing
// never parses the data files.
struct Lists {
  std::mutex mu;
  bool built = false;
  Secrets secrets;
  SeedList codes;
};

Lists& lists() {
  static Lists* const l = new Lists();  // never destroyed: read until exit
  return *l;
}

// Everything is built first and swapped in at the end, so a fault leaves
// the lists as they were (and the next use tries again).
void build(Lists& l) {
  if (l.built) return;
  SeedList ports = buildPortMatrices();
  SeedList products = buildServerProducts();
  SeedList settings = buildSysConfig(l.secrets);
  SeedList codes = parseRows("url_desc.json", embedded::Text(embedded::url_desc_json, embedded::url_desc_json_size));
  port_matrices = std::move(ports);
  server_products = std::move(products);
  sys_config = std::move(settings);
  l.codes = std::move(codes);
  l.built = true;
}

const SeedList& built(const SeedList& list) {
  Lists& l = lists();
  std::lock_guard lock(l.mu);
  build(l);
  return list;
}

}  // namespace

const SeedList& InstancePortMatrices() { return built(port_matrices); }
const SeedList& ServerProducts() { return built(server_products); }
const SeedList& SysConfigInitData() { return built(sys_config); }
SeedList& UrlDesc() { return const_cast<SeedList&>(built(lists().codes)); }

void Init(const Secrets& secrets) {
  Lists& l = lists();
  std::lock_guard lock(l.mu);
  l.secrets = secrets;
  l.built = false;
}

SeedList GetAlertRules() {
  const std::string vendor = literalInRegex(oem::Vendor);
  const std::string& dir = oem::HostDataDir;
  std::string dir_alternative;
  if (!dir.empty() && fmt::ValidUtf8(dir)) {
    dir_alternative = "|" + literalInRegex(dir) + "?";
  }
  SeedList rows = alertRuleTemplates();
  for (auto& row : rows) {
    for (std::string_view key : kExprKeys) {
      auto it = row.find(key);
      if (it == row.end() || !it->is_string()) continue;
      auto& text = it->get_ref<std::string&>();
      replaceAll(text, kVendorMarker, vendor);
      replaceAll(text, kHostDataDirMarker, dir_alternative);
    }
  }
  return rows;
}

}  // namespace tunvex::internal_data
