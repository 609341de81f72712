/*
 * Makes one InternalReloadConf call to a node agent and folds the ways it can fail, no connection,
 * a failed call or an absent reply, into one logged Error. A reply that arrives is handed on
 * unread, so a non-zero code in it is still a success here.
 */
#include "pkg/service/alert/reload/grpc.h"

#include "pkg/logging/logging.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/grpc_util/route.h"

namespace tunvex::reload {
namespace {

constexpr char kInternalReloadConf[] = "/agent.AgentInstance/InternalReloadConf";

}  // namespace

Result<::agent::CommonResponse> GrpcInternalReloadConf(const std::string& addr,
                                                       const ::agent::InternalReloadConfRequest& in) {
  Result<grpc_util::ClientConn> conn = grpc_util::GetConn(addr);
  if (!conn.ok()) {
    logging::Errorf("get conn[%s] failed:%s", addr, conn.err);
    return conn.err;
  }
  grpc_util::CallOutcome outcome;
  auto res = grpc_util::Invoke(
      conn.value, grpc_util::InstanceOperateContext(), kInternalReloadConf, in,
      [&](grpc::ClientContext* ctx, const std::shared_ptr<grpc::Channel>& ch) {
        return agentpb::AgentInstanceClient(ch).InternalReloadConf(ctx, in);
      },
      &outcome);
  if (!res.ok() || !res.reply) {
    // The outcome may hold no error although the reply is absent; the fallback keeps the returned
    // error from being empty.
    Error err = outcome.Err();
    if (!err) err = NewError("no reply");
    logging::Errorf("reload conf [%s] failed:%s", addr, err);
    return err;
  }
  return std::move(*res.reply);
}

}  // namespace tunvex::reload
