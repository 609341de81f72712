// Turns the outcome of a remote call into a coded error (err_code).
//
//   grpc::Status st = stub->StopInstance(&ctx, req, &reply);
//   if (!st.ok() || (reply.has_codemsg() && reply.codemsg().code() != 0)) {
//     return utils::GetGrpcError(st, st.ok() ? &reply : nullptr);
//   }
//
// The reply may be any protocol message: its status field `codeMsg` (with
// `code`, `msg` and optionally a text-to-text map `params`) is read through
// reflection, so this works for the node agent's replies and for those of
// any other service that follows the same shape.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <string>

#include "pkg/base/error.h"

namespace tunvex::utils {

// The name a status code goes by in texts ("DeadlineExceeded").
std::string_view StatusCodeName(grpc::StatusCode code);

// The text operators know for a failed call:
// "rpc error: code = Unavailable desc = connection refused".
std::string StatusText(const grpc::Status& status);

// A failed call: err_code::KRDTimeOut() when its status code is
// DEADLINE_EXCEEDED, else err_code::GrpcServerError() (logged first as
// "call grpc error: %v"). A successful call with a reply: a new CodeMsg of
// category "06" whose code is the status's code in decimal and whose
// template data holds the status's params and "info" = its msg; no error
// when the reply has no status. Neither call error nor reply:
// err_code::UnknownError(). Every outcome is logged at error level as
// "grpc call failed [err:%s]".
Error GetGrpcError(const grpc::Status& status, const google::protobuf::Message* reply);

}  // namespace tunvex::utils
