// Built-in reference data: the rows the manager writes into its port-matrix,
// server-product, system-setting and operation-code tables when they are
// seeded, and the catalogue of built-in alert rules.
//
//   internal_data::Init({.dingtalk_robot_secret = ..., .pm_auth_password_hash = ...});  // once, at start-up
//   for (const internal_data::SeedRow& row : internal_data::SysConfigInitData()) { ... Copy(&record, row) ... }
//   for (internal_data::SeedRow& rule : internal_data::GetAlertRules()) { ... }  // a fresh list per call
//
// A seed row is a JSON object keyed by the JSON field names of its record
// type ("port_start", "config_key", "id", ...); it holds only the keys it
// sets. The seed operations of the data model turn each row into a record
// with the lenient JSON copy and save the records by primary key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tunvex::internal_data {

// One seed row: a JSON object keyed by the record's JSON field names. Values
// are texts, integers, booleans (alert rules only) or lists of integer lists
// (disk maps only).
using SeedRow = nlohmann::json;
// An ordered list of seed rows.
using SeedList = std::vector<SeedRow>;

// Values of the installation that the system-setting rows carry. They come
// from the manager's configuration file (model::InstallationSecrets reads
// them; a process that seeds passes them to Init once the configuration is
// loaded); this package never logs them.
struct Secrets {
  // The access secret of the DingTalk robot: the value of "dingtalk" /
  // "custom_robot" (its default stays empty).
  std::string dingtalk_robot_secret;
  // The bcrypt hash of the monitoring server's basic-auth password: value and
  // default of "pm_auth" / "basic_auth_password".
  std::string pm_auth_password_hash;
};

// Sets the installation's values of the four lists below. Called by the
// process start-up (without values), and again with the installation's
// values before any seed operation. The lists are built on
// the first use of any of them after Init (a run that seeds nothing never
// parses the data files), all four together, in the order port matrix,
// server products, system settings, operation codes; rows without a fixed
// id in the system settings get a fresh random version-4 UUID at each
// build. Calling Init again has every list rebuilt from scratch at its next
// use. The first use throws Fault when the embedded data is malformed or a
// fresh id cannot be drawn (a broken build or platform, never input); the
// lists then stay as they were and the next use tries again.
void Init(const Secrets& secrets = {});

// The port range of each named port of a module: 11 rows, "pd_client_port"
// with a fixed id, the others without one. Read-only.
const SeedList& InstancePortMatrices();
// The known server models with the position of every disk slot: 4 rows, no
// ids. Read-only.
const SeedList& ServerProducts();
// The built-in system settings: 41 rows, 22 with fixed ids and 19 with ids
// drawn at the build. Read-only.
const SeedList& SysConfigInitData();
// The operation-code catalogue: 623 rows of "code", "en_desc", "zh_desc" and
// "audit", no ids. Not locked: only the catalogue's seed operation changes
// it, replacing "zh_desc" in place from the translation file.
SeedList& UrlDesc();

// The 55 built-in alert rules, keyed by the JSON field names of the alert-rule
// record (plus "create_by", which no field takes), as a new list at every
// call; the caller owns it and may change it. Never fails; safe to call from
// several threads.
//
// The expressions of three rules take the settings oem::Vendor (the two
// tiers of "HostDiskUsage": vendor values beginning with it are left out) and
// oem::HostDataDir ("HostFilesystemDeviceError": the directory, its last
// character optional, is one of the watched mount points), read at each call.
// Both are matched as literal text: the value is quoted for the regular
// expression and then for the expression language's string literal, so any
// text yields a valid expression and the default values read as they stand.
// An empty directory, or one that is not UTF-8 text (no label value can be),
// leaves its alternative out.
SeedList GetAlertRules();

}  // namespace tunvex::internal_data
