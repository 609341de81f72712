/*
 * Binds the certificate lookups of data-service connections to database reads. A caller goes from
 * an address to a configuration id and from that id to the content, or asks for the files of one
 * container record. The lambdas capture nothing and query only when called, so db::DB must be open
 * by then, not when the source is built.
 */
#include "pkg/dao/cluster/cert_source.h"

#include <string>
#include <vector>

#include "pkg/dao/cluster/cluster.h"
#include "pkg/db/db.h"
#include "pkg/model/deploy.h"

namespace tunvex::dao::cluster {

grpc_util::KrdCertSource KrdCertSourceFromDB() {
  return {
      .AddrCertConfId = [](const std::string& addr) -> Result<std::string> {
        Result<model::AddrCert> cert = GetAddrCertByAddr(addr);
        if (!cert.ok()) return cert.err;
        return cert.value.InstanceConfId;
      },
      .InstanceConfContent = [](const std::string& confId) -> Result<std::string> {
        Result<model::InstanceConf> conf = GetInstanceConfId(confId);
        if (!conf.ok()) return conf.err;
        return conf.value.Content;
      },
      .KrdDockerConfs = []() -> Result<std::vector<grpc_util::CertFile>> {
        model::AgentDocker docker;
        const std::vector<int32_t> modules = {::agent::KRD, ::agent::USS, ::agent::OSD};
        // First sorts by id, so of an OSD record "b" and a KRD record "c" the files of "b" are
        // returned, in stored order.
        if (Error err = db::DB.DB.Where("module = ANY(?)", modules).First(docker)) return err;
        std::vector<grpc_util::CertFile> files;
        for (const ::agent::Conf& c : docker.Conf) files.push_back({c.filename(), c.content()});
        return files;
      },
  };
}

}  // namespace tunvex::dao::cluster
