// The process's connections to node agents and data-service nodes, under
// the names the manager's services use.
//
//   auto conn = common::AgentConnPool().GetConn(addr, common::AgentOptions);
//
// The pool and the options belong to the connection layer (grpc_util);
// common::Init makes the pool at start-up. Most callers want
// grpc_util::GetConn, which picks the options for the address.
#pragma once

#include "pkg/utils/grpc_util/pool.h"
#include "pkg/utils/grpc_util/route.h"

namespace tunvex::common {

// The one pool of the process (empty until the first connection).
inline grpc_util::GrpcConnectionsPool& AgentConnPool() { return grpc_util::AgentConnPool(); }

// The options of node-agent addresses: 3 connections, 3 s, 10 MiB, 3
// attempts, no CA.
inline const grpc_util::Options& AgentOptions = grpc_util::AgentOptions;

}  // namespace tunvex::common
