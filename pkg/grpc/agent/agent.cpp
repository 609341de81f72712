/*
 * Sends two commands to an instance's agent over gRPC, a configuration reload and a stop, and
 * sorts each failure by what it tells of the request. Both calls dial the first management address
 * at the agent port and return an empty Error on success. Their failures are all callError
 * objects, built through fail(), which carry an outcome and, for a refusal, the agent's code and
 * message. Callers read these back with OutcomeOf and RefusalOf, which search the chain of wrapped
 * errors.
 */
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

// A failure of this package: its text, the error it wraps and what it
// tells of the request.
class callError final : public ErrorObject {
 public:
  callError(std::string text, Error cause, Outcome outcome, std::optional<Refusal> refusal = std::nullopt)
      : text_(std::move(text)), cause_(std::move(cause)), outcome_(outcome), refusal_(std::move(refusal)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  Outcome outcome() const { return outcome_; }
  const std::optional<Refusal>& refusal() const { return refusal_; }

 private:
  std::string text_;
  Error cause_;
  Outcome outcome_;
  // Set exactly when outcome_ is kRefused; the other outcomes leave it empty.
  std::optional<Refusal> refusal_;
};

Error fail(std::string text, Error cause, Outcome outcome, std::optional<Refusal> refusal = std::nullopt) {
  return Error(std::make_shared<const callError>(std::move(text), std::move(cause), outcome, std::move(refusal)));
}

// What a failure of the connection layer tells.
Error failedCall(std::string text, const Error& cause) {
  switch (grpc_util::DeliveryOf(cause)) {
    case grpc_util::Delivery::kNotSent:
      return fail(std::move(text), cause, Outcome::kNotSent);
    case grpc_util::Delivery::kAnswered: {
      // The status may lie under wrapping errors, so the chain is walked down to the first
      // StatusError.
      const auto* st = cause.As<grpc_util::StatusError>();
      for (Error e = cause; st == nullptr && e; e = e.Unwrap()) st = e.As<grpc_util::StatusError>();
      // The last recorded answer takes precedence; the final status stands in only when there is
      // none.
      const grpc::Status answer = st->LastAnswer() ? *st->LastAnswer() : st->Status();
      // The false flag marks the code as a gRPC status code: PERMISSION_DENIED gives {false, 7,
      // message}, while a codeMsg with code 7 gives {true, 7, msg} in refusedByReply.
      return fail(std::move(text), cause, Outcome::kRefused,
                  Refusal{false, static_cast<uint32_t>(answer.error_code()), answer.error_message()});
    }
    case grpc_util::Delivery::kUnknown:
      break;
  }
  return fail(std::move(text), cause, Outcome::kUnknown);
}

// A reply whose codeMsg carries a non-zero code: the agent refused.
Error refusedByReply(const ::agent::CommonResponse& reply) {
  // The call itself succeeded, so an OK status is passed and the error comes from the reply's
  // codeMsg.
  Error coded = utils::GetGrpcError(grpc::Status::OK, &reply);
  return fail(coded.Text(), coded, Outcome::kRefused, Refusal{true, reply.codemsg().code(), reply.codemsg().msg()});
}

}  // namespace

// The outermost callError decides. An empty Error also gives kUnknown, so test for success first.
Outcome OutcomeOf(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const auto* c = e.As<callError>()) return c->outcome();
  }
  return Outcome::kUnknown;
}

std::optional<Refusal> RefusalOf(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    // The search ends at the first callError even if it holds no refusal, so nullopt can also mean
    // that the request was not sent or its fate is unknown.
    if (const auto* c = e.As<callError>()) return c->refusal();
  }
  return std::nullopt;
}

Error CallUpdateInstanceConf(const model::Instance& instance, const model::InstanceConf& row) {
  // Must precede front(), which is undefined on an empty list. Nothing has been dialled yet, hence
  // kNotSent.
  if (instance.ManagerIp.empty()) {
    Error err = logging::Errorf("instance [%s] has no management address", instance.InstanceId);
    return fail(err.Text(), err, Outcome::kNotSent);
  }
  std::string addr = grpc_util::JoinHostPort(instance.ManagerIp.front(), oem::AgentPort);
  ::agent::InternalReloadConfRequest in;
  in.set_op(::agent::BatchConfReloadCmd);
  in.set_module(instance.Module);
  in.set_instanceid(instance.InstanceId);
  // A batch of one: a single path and its content, added as a pair.
  in.add_confpath(row.Filename);
  in.add_confcontent(row.Content);
  auto reply = reload::GrpcInternalReloadConf(addr, in);
  // The new text adds the address, but the outcome is still derived from reply.err, which stays
  // the cause.
  if (!reply.ok()) return failedCall(logging::Errorf("grpc conn[%s] failed:%s", addr, reply.err).Text(), reply.err);
  if (!replySucceeded(reply.value)) return refusedByReply(reply.value);
  return {};
}

Error StopInstance(const model::TaskRecord& record, int32_t shutdownTimeout) {
  if (record.ManagerIp.empty()) {
    Error err =
        logging::Errorf("task record [%s] of instance [%s] has no management address", record.ID, record.InstanceId);
    return fail(err.Text(), err, Outcome::kNotSent);
  }
  std::string addr = grpc_util::JoinHostPort(record.ManagerIp.front(), oem::AgentPort);
  auto conn = grpc_util::GetConn(addr);
  // A connection error is classified like a call error, not presumed to be kNotSent.
  if (!conn.ok()) return failedCall(conn.err.Text(), conn.err);
  ::agent::StopInstanceRequest in;
  in.set_module(record.Module);
  in.set_instanceid(record.InstanceId);
  in.set_shutdowntimeout(shutdownTimeout);
  grpc_util::CallOutcome outcome;
  auto res = grpc_util::Invoke(
      conn.value, grpc_util::InstanceOperateContext(), kStopInstanceMethod, in,
      [&](grpc::ClientContext* ctx, const std::shared_ptr<grpc::Channel>& ch) {
        return agentpb::AgentInstanceClient(ch).StopInstance(ctx, in);
      },
      &outcome);
  // An OK status without a reply counts as success. The next line can therefore dereference the
  // reply: with an OK status, only a present reply with a non-zero code gets that far.
  if (res.status.ok() && (!res.reply || replySucceeded(*res.reply))) return {};
  if (res.status.ok()) return refusedByReply(*res.reply);
  // The coded error says what kind of failure it was; the call's own error
  // keeps the agent's code and message.
  Error coded = utils::GetGrpcError(res.status, nullptr);
  Error call = outcome.Err();
  const std::string codedText = coded.Text();
  // With coded text "A" and call text "B" the message is "A: B"; with no coded text it is just
  // "B".
  Error failed = failedCall(codedText.empty() ? call.Text() : codedText + ": " + call.Text(), call);
  const auto* c = failed.As<callError>();
  // Wrapped anew so that Unwrap leads to the coded error. The call's error then drops out of the
  // chain, so its text, outcome and refusal are copied over here; otherwise OutcomeOf and
  // RefusalOf would lose them.
  return fail(c->Text(), coded, c->outcome(), c->refusal());
}

}  // namespace tunvex::agent
