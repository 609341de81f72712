// Address routing: a pooled connection for a node agent or a data-service
// node, with the options and CA the address calls for.
//
//   auto conn = grpc_util::GetConn(grpc_util::JoinHostPort(ip, oem::AgentPort));   // Result<ClientConn>
//
//   grpc_util::SetKrdCertSource({...});   // at start-up, by the data-access layer
//
// An address whose port is the node agents' port (oem::AgentPort) or one of
// the manager's callback ports (oem::ManagerPorts) is an agent address and
// gets AgentOptions (plaintext unless the configuration has a `ca`
// section). Any other address is a data-service node: its CA comes from
// the database, and the CA file under the host data directory is named as
// well.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/utils/grpc_util/options.h"
#include "pkg/utils/grpc_util/pool.h"

namespace tunvex::grpc_util {

// The options of node-agent addresses: 3 connections, 3 s, 10 MiB, 3
// attempts, no CA.
inline const Options AgentOptions{3, std::chrono::seconds(3), 10485760, 3, "", ""};

// One configuration file of a node-side container record.
struct CertFile {
  std::string filename;
  std::string content;
};

// Where the CA text of a data-service address comes from: hooks the
// data-access layer fills at start-up, before any call. Each returns the
// error of its query as the query gives it.
struct KrdCertSource {
  // `InstanceConfId` of the address certificate record whose
  // `instance_address` is addr (cluster::GetAddrCertByAddr:
  // err_code::RecordNotFound() when none, err_code::QueryDataFailed() on a
  // query error).
  std::function<Result<std::string>(const std::string& addr)> AddrCertConfId;
  // `Content` of the `instance_confs` row with that id
  // (cluster::GetInstanceConfId, the same errors).
  std::function<Result<std::string>(const std::string& confId)> InstanceConfContent;
  // The `Conf` list of the first `agent_dockers` row in id order whose
  // module is KRD (4), USS (10) or OSD (11); the ORM's error unchanged, its
  // "record not found" included.
  std::function<Result<std::vector<CertFile>>()> KrdDockerConfs;
};

// Installs the source; call once at start-up, before any other thread runs.
void SetKrdCertSource(KrdCertSource source);

// True for a data-service address: its port number is neither the agent
// port nor any manager callback port. An address without a readable port
// counts as a data-service address.
bool IsKrdAddress(const std::string& addr);

// The options of a data-service address: AgentOptions' numbers, `Ca` the
// file HostDataDir/certs/<addr>/ca_cert.pem and `CaContent` the CA text:
// from the address certificate record when "agent_svc.server_id" is missing
// or "{{.server_id}}", else the "ca_cert.pem" entry of the first KRD, USS or
// OSD container record ("failed to find krd cert" when it has none). On
// failure the error comes with the options as far as they were built (no CA
// text). An address holding "/" or ".." never becomes part of a path: it
// fails with "invalid address [%s] for a cert path" and options without `Ca`.
Result<Options> GetKrdOptions(const std::string& addr);

// A pooled connection for addr from AgentConnPool(). Logs "addr [%v] is for
// krd" for a data-service address and returns GetKrdOptions' error
// unchanged; a pool failure is logged as "get grpc client conn [%v] failed
// %v " and returned as a NoConnError (call.h) of that text.
Result<ClientConn> GetConn(const std::string& addr);

}  // namespace tunvex::grpc_util
