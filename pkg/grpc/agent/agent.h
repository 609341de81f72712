// The node-agent operations of the update command: push one configuration
// file to an instance's agent, and ask an agent to stop an instance.
//
//   if (Error err = agent::CallUpdateInstanceConf(instance, row)) return err;
//   if (Error err = agent::StopInstance(record, conf::ShutdownTimeout)) return err;
//
// Both address the agent at the record's first management address and the
// configured agent port, and keep no state. What a failure tells of the
// node is asked of its error:
//
//   switch (agent::OutcomeOf(err)) {
//     case agent::Outcome::kNotSent: ...   // nothing reached the agent
//     case agent::Outcome::kRefused: ...   // agent::RefusalOf(err)->code, ->message
//     case agent::Outcome::kUnknown: ...   // the node may hold (or come to hold) what was sent
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/model/deploy.h"

namespace tunvex::agent {

// What a failed call of this package tells of its request.
enum class Outcome {
  // Nothing reached the agent: no management address, or no connection
  // could be made for any try (refused, TLS handshake failed, no answer).
  kNotSent,
  // The agent answered with a code and did not take the request: a reply
  // whose codeMsg code is not 0, or a gRPC status that only a peer gives
  // (grpc_util::Delivery::kAnswered). RefusalOf gives the code and message.
  kRefused,
  // The request may have reached the agent and may have taken effect, or
  // may still: the deadline passed, the connection broke after sending, or
  // a status the runtime also gives on its own. Also any error that is not
  // one of this package's.
  kUnknown,
};

// The agent's answer of a kRefused failure.
struct Refusal {
  bool replyCode = false;  // true: the reply's codeMsg; false: the call's gRPC status
  uint32_t code = 0;       // codeMsg.code, or the gRPC status code's number (10 for ABORTED)
  std::string message;     // codeMsg.msg, or the status message
};

Outcome OutcomeOf(const Error& err);
// The agent's code and message when OutcomeOf(err) is kRefused, else none.
std::optional<Refusal> RefusalOf(const Error& err);

// Pushes the row's file (name and content) to the instance's agent with a
// batch configuration reload (operation 2, no reload command). A failed call
// and a reply whose codeMsg carries a non-zero code are failures: the
// former reads "grpc conn[ADDR] failed:" and the connection layer's error
// (the last gRPC status, with the agent's last answer when a later try
// found no connection), the latter is the coded error of
// utils::GetGrpcError.
Error CallUpdateInstanceConf(const model::Instance& instance, const model::InstanceConf& row);

// Asks the agent of the record's first management address to stop the
// record's instance. Success: the call succeeded and its reply has no
// codeMsg or code 0. Otherwise the coded error of utils::GetGrpcError
// (err.Is(err_code::KRDTimeOut()) and the like hold); for a failed call its
// text is followed by ": " and the call's error, which keeps the agent's
// last code and message. A connection that cannot be had fails with the
// connection layer's error.
Error StopInstance(const model::TaskRecord& record, int32_t shutdownTimeout);

}  // namespace tunvex::agent
