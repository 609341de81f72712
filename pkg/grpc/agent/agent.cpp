#include "pkg/grpc/agent/agent.h"

#include "pkg/common/oem/oem.h"
#include "pkg/logging/logging.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/service/alert/reload/grpc.h"
#include "pkg/utils/grpc_error.h"
#include "pkg/utils/grpc_util/address.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/grpc_util/route.h"

namespace tunvex::agent {
namespace {

constexpr std::string_view kStopInstanceMethod = "/agent.AgentInstance/StopInstance";

// A reply reports success when it carries no codeMsg or code 0.
bool replySucceeded(const ::agent::CommonResponse& reply) {
  return !reply.has_codemsg() || reply.codemsg().code() == 0;
}

}  // namespace

Error CallUpdateInstanceConf(const model::Instance& instance, const model::InstanceConf& row) {
  if (instance.ManagerIp.empty()) {
    return logging::Errorf("instance [%s] has no management address", instance.InstanceId);
  }
  std::string addr = grpc_util::JoinHostPort(instance.ManagerIp.front(), oem::AgentPort);
  ::agent::InternalReloadConfRequest in;
  in.set_op(::agent::BatchConfReloadCmd);
  in.set_module(instance.Module);
  in.set_instanceid(instance.InstanceId);
  in.add_confpath(row.Filename);
  in.add_confcontent(row.Content);
  auto reply = reload::GrpcInternalReloadConf(addr, in);
  if (!reply.ok()) return logging::Errorf("grpc conn[%s] failed:%s", addr, reply.err);
  if (!replySucceeded(reply.value)) return utils::GetGrpcError(grpc::Status::OK, &reply.value);
  return {};
}

Error StopInstance(const model::TaskRecord& record, int32_t shutdownTimeout) {
  if (record.ManagerIp.empty()) {
    return logging::Errorf("task record [%s] of instance [%s] has no management address", record.ID, record.InstanceId);
  }
  std::string addr = grpc_util::JoinHostPort(record.ManagerIp.front(), oem::AgentPort);
  auto conn = grpc_util::GetConn(addr);
  if (!conn.ok()) return conn.err;
  ::agent::StopInstanceRequest in;
  in.set_module(record.Module);
  in.set_instanceid(record.InstanceId);
  in.set_shutdowntimeout(shutdownTimeout);
  agentpb::AgentInstanceClient client(conn.value.Channel());
  auto res = grpc_util::Invoke(conn.value, grpc_util::InstanceOperateContext(), kStopInstanceMethod, in,
                               [&](grpc::ClientContext* ctx) { return client.StopInstance(ctx, in); });
  if (res.status.ok() && (!res.reply || replySucceeded(*res.reply))) return {};
  return utils::GetGrpcError(res.status, res.reply ? &*res.reply : nullptr);
}

}  // namespace tunvex::agent
