// The node agent protocol: the messages of "agent.proto" (generated into
// namespace ::agent), the `Module` helpers, the start-up registration check
// and the two client calls the manager makes.
//
//   if (Error err = agentpb::CheckRegistered()) { ...end the process... }   // once, in InitProcess
//
//   agentpb::AgentInstanceClient client(channel);   // one per call, on a pooled channel
//   grpc::ClientContext ctx;                        // deadline + metadata set by the caller
//   ::agent::StopInstanceRequest in;
//   in.set_module(::agent::KRD);
//   in.set_instanceid(id);
//   auto res = client.StopInstance(&ctx, in);
//   if (!res.ok()) ...res.status...                 // the runtime's failure, no reply
//   else if (res.reply->codemsg().code() != 0) ...  // the agent's failure: the caller judges it
//
// Write the generated types as ::agent::X: inside namespace tunvex,
// `agent::` names the package of the update command's agent calls.
// Generated accessors are lower case (instanceid(), codemsg(), set_shutdowntimeout()).
// Reading through an absent sub-message gives zero values (the default instance):
// a reply without codeMsg reads codemsg().code() == 0.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent.grpc.pb.h"
#include "agent.pb.h"
#include "pkg/base/error.h"
#include "pkg/proto/agent/proto_text.h"

namespace tunvex::agentpb {

// The file name the schema registers under in the generated pool.
inline constexpr char kProtoFile[] = "agent.proto";

// Ends start-up when it fails: checks that "agent.proto" is registered with
// the protobuf runtime with its 10 enumerations, 105 messages and the
// service of 63 methods. It reads the file as registered; the descriptors
// (and the `Module_value` table) are built on their first use. It reads the
// runtime's registry without the descriptor pool's lock: call it on the
// start-up thread, before other threads use the protocol. Calling it also
// keeps the generated code in every binary that calls it.
Error CheckRegistered();

// The text form of a Module: the value's name ("KRD"), or the decimal number
// for a number outside the schema ("22", "-1").
std::string String(::agent::Module m);

// The system's validity test of a Module: 0 (UndefindModule) to 14 (AGENT).
// Deliberately narrower than the generated ::agent::Module_IsValid (0..21),
// which must not be used for validation.
bool IsValid(::agent::Module m);

// The table from each of the 22 value names (exact spelling, case-sensitive)
// to its number. A name the table lacks means UndefindModule (0) to callers.
const std::map<std::string, int32_t, std::less<>>& Module_value();

// The outcome of one client call: the runtime's status unchanged, and the
// decoded reply exactly when the status is OK. The reply's codeMsg is not
// judged here.
template <class Reply>
struct CallResult {
  grpc::Status status;
  std::optional<Reply> reply;

  bool ok() const { return status.ok(); }
};

// The client of service AgentInstance for the two methods the manager calls.
// It holds only the stub (and through it the channel); it adds no call option
// of its own and may be shared by threads.
class AgentInstanceClient {
 public:
  explicit AgentInstanceClient(const std::shared_ptr<grpc::ChannelInterface>& channel);
  // Over any stub, such as the generated ::agent::MockAgentInstanceStub.
  explicit AgentInstanceClient(std::shared_ptr<::agent::AgentInstance::StubInterface> stub);

  // "/agent.AgentInstance/StopInstance" with the caller's context (deadline,
  // metadata, options) as given; ctx must be fresh and outlive the call.
  CallResult<::agent::CommonResponse> StopInstance(grpc::ClientContext* ctx,
                                                   const ::agent::StopInstanceRequest& in) const;
  // "/agent.AgentInstance/InternalReloadConf", likewise.
  CallResult<::agent::CommonResponse> InternalReloadConf(grpc::ClientContext* ctx,
                                                         const ::agent::InternalReloadConfRequest& in) const;

 private:
  std::shared_ptr<::agent::AgentInstance::StubInterface> stub_;
};

}  // namespace tunvex::agentpb
