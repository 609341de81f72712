// The directory settings of the manager's hosts and containers, the node
// agents' port and the manager's callback ports, read once from the
// configuration tree's `common` section at start-up and read-only after.
//
//   oem::InitCommonConfig();   // after config::LoadConfigWithPath
//   std::string addr = ip + ":" + std::to_string(oem::AgentPort);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tunvex::oem {

// Directory settings, each from the key under `common` in its comment.
extern std::string HostConfigDir;        // host_config_dir, "/etc/harbex"
extern std::string HostDataDir;          // host_data_dir, "/var/data/harbex"
extern std::string backInfoDataDir;      // HostDataDir + "/back_info", "/var/data/back_info"
extern std::string HostLogDir;           // host_log_dir, "/var/log/harbex"
extern std::string ContainerConfigDir;   // container_config_dir, "/etc/harbex"
extern std::string ContainerDataDir;     // container_data_dir, "/var/data/harbex"
extern std::string ContainerLogDir;      // container_log_dir, "/var/log/harbex"
extern std::string QuerierWorkdir;       // querier_workdir, "/etc/ruz/prometheus"
extern std::string GrafanaWorkdir;       // grafana_workdir, "/etc/ruz/grafana"
extern std::string alertManagerWorkdir;  // alertmanager_workdir, "/etc/ruz/alertmanager"

// The node agents' gRPC port (agent_svc.agent_port); 0 until set or when
// the key is missing.
extern int64_t AgentPort;
// The ports of the manager's callback addresses (deploy.callback), in list
// order; empty until set.
extern std::vector<int64_t> ManagerPorts;
// The vendor prefix "VX".
extern std::string Vendor;

// Sets the settings above from config::Config(). Without a `common` section
// it logs a warning and changes nothing. Call once, after the database is
// open.
void InitCommonConfig();

}  // namespace tunvex::oem
