/*
 * Picks connection options from an address's port, then asks the process's pool for a connection.
 * GetConn starts from AgentOptions and, for a data-service address, swaps in what GetKrdOptions
 * builds. The CA text comes through hooks held in one process-wide source without a lock, so
 * SetKrdCertSource must not overlap a lookup.
 */
#include "pkg/utils/grpc_util/route.h"

#include "pkg/common/oem/oem.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/grpc_util/address.h"
#include "pkg/utils/grpc_util/call.h"

namespace tunvex::grpc_util {
namespace {

constexpr const char* kCaFileName = "ca_cert.pem";
constexpr const char* kServerIdKey = "agent_svc.server_id";
constexpr const char* kUnfilledServerId = "{{.server_id}}";

KrdCertSource& certSource() {
  // Held by a pointer that is never freed, so no static destructor takes the hooks away from
  // threads still running at exit.
  static KrdCertSource* const source = new KrdCertSource();
  return *source;
}

Error sourceMissing() { return NewError("krd cert source not set"); }

bool serverIdConfigured() {
  const config::ConfigTree* cfg = config::Config();
  // Without a configuration tree the id counts as not configured, which sends GetKrdOptions to the
  // record of the address itself.
  if (cfg == nullptr) return false;
  Result<std::string> id = cfg->String(kServerIdKey);
  return id.ok() && id.value != kUnfilledServerId;
}

// The CA text recorded for the address itself.
Result<std::string> caFromAddrCert(const std::string& addr) {
  const KrdCertSource& src = certSource();
  // Calling an empty std::function throws, so both hooks are checked before the first query.
  if (!src.AddrCertConfId || !src.InstanceConfContent) return sourceMissing();
  Result<std::string> confId = src.AddrCertConfId(addr);
  if (!confId.ok()) return confId.err;
  return src.InstanceConfContent(confId.value);
}

// The CA text of the data-service containers.
Result<std::string> caFromContainers() {
  const KrdCertSource& src = certSource();
  if (!src.KrdDockerConfs) return sourceMissing();
  Result<std::vector<CertFile>> confs = src.KrdDockerConfs();
  if (!confs.ok()) return confs.err;
  for (const CertFile& f : confs.value) {
    if (f.filename == kCaFileName) return f.content;
  }
  return logging::Errorf("failed to find krd cert");
}

}  // namespace

void SetKrdCertSource(KrdCertSource source) { certSource() = std::move(source); }

bool IsKrdAddress(const std::string& addr) {
  std::optional<int64_t> port = PortNumber(addr);
  if (!port) return true;
  if (*port == oem::AgentPort) return false;
  for (int64_t p : oem::ManagerPorts) {
    if (*port == p) return false;
  }
  return true;
}

Result<Options> GetKrdOptions(const std::string& addr) {
  Options opts = AgentOptions;
  if (addr.find('/') != std::string::npos || addr.find("..") != std::string::npos) {
    return {opts, logging::Errorf("invalid address [%s] for a cert path", addr)};
  }
  opts.Ca = oem::HostDataDir + "/certs/" + addr + "/" + kCaFileName;
  Result<std::string> ca = serverIdConfigured() ? caFromContainers() : caFromAddrCert(addr);
  if (!ca.ok()) return {opts, ca.err};
  opts.CaContent = std::move(ca.value);
  return opts;
}

Result<ClientConn> GetConn(const std::string& addr) {
  Options opts = AgentOptions;
  if (IsKrdAddress(addr)) {
    logging::Infof("addr [%v] is for krd", addr);
    // The CA is looked up on each call, though the pool uses opts only when it opens a set; a
    // failed lookup therefore ends the call even if addr already has a set.
    Result<Options> krd = GetKrdOptions(addr);
    if (!krd.ok()) return krd.err;
    opts = std::move(krd.value);
  }
  Result<ClientConn> conn = AgentConnPool().GetConn(addr, opts);
  if (!conn.ok()) {
    Error line = logging::Errorf("get grpc client conn [%v] failed %v ", addr, conn.err);
    return Error(std::make_shared<const NoConnError>(line.Text(), conn.err));
  }
  return conn;
}

}  // namespace tunvex::grpc_util
