/*
 * Holds the process-wide directory and port settings as plain globals with built-in defaults, and
 * overwrites them from the configuration tree. InitCommonConfig looks up the common section first
 * and returns at once if that fails, so the agent port and the callback ports are read only when
 * the section exists. Nothing locks the globals, so the call has to finish before other threads
 * read them.
 */
#include "pkg/common/oem/oem.h"

#include "pkg/config/config.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/utils.h"

namespace tunvex::oem {

std::string HostConfigDir = "/etc/harbex";
std::string HostDataDir = "/var/data/harbex";
// This default lies beside HostDataDir, not under it. Once a common section is found the path is
// derived instead, giving "/var/data/harbex/back_info" even if host_data_dir is missing.
std::string backInfoDataDir = "/var/data/back_info";
std::string HostLogDir = "/var/log/harbex";
std::string ContainerConfigDir = "/etc/harbex";
std::string ContainerDataDir = "/var/data/harbex";
std::string ContainerLogDir = "/var/log/harbex";
std::string QuerierWorkdir = "/etc/ruz/prometheus";
std::string GrafanaWorkdir = "/etc/ruz/grafana";
std::string alertManagerWorkdir = "/etc/ruz/alertmanager";

int64_t AgentPort = 0;
std::vector<int64_t> ManagerPorts;
std::string Vendor = "VX";

namespace {

constexpr auto kNoCommon = "get common config fail  used default %v";
constexpr auto kNoAgentPort = "oem get agent_svc.port failed %v";
constexpr auto kNoCallback = "agent read deploy callback failed %v";
constexpr auto kBackInfoSuffix = "/back_info";

const config::ConfigTree& tree() {
  // Stands in when no configuration is loaded, so callers get a valid reference either way. It is
  // never deleted, which keeps that reference good until exit.
  static const config::ConfigTree* absent = new config::ConfigTree();
  const config::ConfigTree* t = config::Config();
  return t != nullptr ? *t : *absent;
}

// The parts of s between ":" separators.
std::vector<std::string_view> splitColons(std::string_view s) {
  // "mgr:8082" gives two parts, "[fe80::1]:8083" four, one of them empty, and a text without a
  // colon one. The parts are views into s and must not outlive it.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
}

}  // namespace

void InitCommonConfig() {
  const config::ConfigTree& all = tree();
  auto common = all.Get("common");
  if (common.err) {
    logging::Warnf(kNoCommon, common.err);
    return;
  }
  const config::ConfigTree& c = common.value;
  // Each setting's current value is its own fallback, so a missing key leaves it unchanged.
  HostConfigDir = c.UString("host_config_dir", HostConfigDir);
  HostDataDir = c.UString("host_data_dir", HostDataDir);
  // Must come after HostDataDir is set, or it would be built from the old directory.
  backInfoDataDir = HostDataDir + kBackInfoSuffix;
  HostLogDir = c.UString("host_log_dir", HostLogDir);
  ContainerConfigDir = c.UString("container_config_dir", ContainerConfigDir);
  ContainerDataDir = c.UString("container_data_dir", ContainerDataDir);
  ContainerLogDir = c.UString("container_log_dir", ContainerLogDir);
  QuerierWorkdir = c.UString("querier_workdir", QuerierWorkdir);
  GrafanaWorkdir = c.UString("grafana_workdir", GrafanaWorkdir);
  alertManagerWorkdir = c.UString("alertmanager_workdir", alertManagerWorkdir);

  auto port = all.Int("agent_svc.agent_port");
  AgentPort = port.ok() ? port.value : 0;
  if (port.err) logging::Errorf(kNoAgentPort, port.err);

  // The callbacks are optional: only a value that is not a list is a failure.
  auto callbacks = all.List("deploy.callback");
  if (callbacks.err && all.Get("deploy.callback").ok()) logging::Errorf(kNoCallback, callbacks.err);
  for (const config::ConfigTree& entry : callbacks.value) {
    // Entries are "host:port" texts; one that is not text adds nothing.
    auto text = entry.String("");
    if (text.err) continue;
    std::vector<std::string_view> parts = splitColons(text.value);
    // Exactly two parts are required, so a bracketed IPv6 address adds no port. Ports are appended
    // without clearing the list, so a second call would add them again.
    if (parts.size() == 2) ManagerPorts.push_back(utils::ToInt(parts[1]));
  }
}

}  // namespace tunvex::oem
