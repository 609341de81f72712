// The transport through which configuration files reach a node: one
// InternalReloadConf call to the node agent at an address.
//
//   ::agent::InternalReloadConfRequest in;                 // built by the caller
//   auto reply = reload::GrpcInternalReloadConf(ip + ":" + port, in);
//   if (!reply.ok()) return reply.err;                     // already logged here with the address
//   if (reply.value.codemsg().code() != 0) ...             // judging the agent's answer is the caller's task
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/proto/agent/agent.h"

namespace tunvex::reload {

// Sends in over a pooled connection (grpc_util::GetConn) under the
// operation deadline (grpc_util::InstanceOperateContext) through the call
// wrapper. Returns the agent's reply, whatever its codeMsg, or the error:
// the connection layer's grpc_util::NoConnError (logged "get conn[%s]
// failed:%s") or the call's as a grpc_util::StatusError (logged "reload
// conf [%s] failed:%s"); grpc_util::DeliveryOf tells what became of the
// request.
Result<::agent::CommonResponse> GrpcInternalReloadConf(const std::string& addr,
                                                       const ::agent::InternalReloadConfRequest& in);

}  // namespace tunvex::reload
