// The call wrapper every remote call goes through: trace id, request and
// reply log lines, retries, call metrics.
//
//   auto conn = grpc_util::GetConn(addr);                               // route.h
//   if (!conn.ok()) return conn.err;
//   grpc_util::CallOutcome outcome;
//   auto res = grpc_util::Invoke(conn.value, grpc_util::InstanceOperateContext(),
//                                "/agent.AgentInstance/StopInstance", in,
//                                [&](grpc::ClientContext* ctx, const std::shared_ptr<grpc::Channel>& ch) {
//                                  return agentpb::AgentInstanceClient(ch).StopInstance(ctx, in);
//                                }, &outcome);
//   if (!res.ok()) return outcome.Err();    // a StatusError: last status, what became of the request
//
// A grpc::ClientContext serves one attempt only, so the wrapper makes a
// fresh one for every attempt, with the caller's absolute deadline, the
// calling thread's trace id under "traceid" and, on repeats, the repeat's
// number under "x-retry-attempty". The runtime's own retries are off
// (options.h). Before each attempt the connection is made ready
// (ClientConn::Connect, within the set's dial timeout): a peer that went
// away and is back is reached again; when no connection can be made, the
// attempt fails with UNAVAILABLE and the reason, and nothing is sent.
//
// Outer loop: up to 3 tries ("grpc client"), sleeping 1, 4 and 9 s after the
// first and second failed ones while the deadline keeps running; there is
// no wait after the last try, and a wait that would reach the deadline is
// not made: the call ends with the last try's outcome, so the peer's answer
// is what the caller gets. Inner loop of each try: up to ClientConn::Retry()
// attempts, repeated only after UNAVAILABLE or RESOURCE_EXHAUSTED, 50 ms
// +-10% apart; a repeat that the deadline leaves no time for is not made
// either. A try that starts with the deadline passed makes no attempt
// (DEADLINE_EXCEEDED "context deadline exceeded"). So one call reaches the
// peer at most 9 times. Every sleep goes through retry::Sleep.
//
// Lines (info): "seq [%v] client req %v %v %v" once per call (sequence
// number, method, target, request) and "seq [%v] client resp %vms %v %v"
// once per try (milliseconds, error or <nil>, reply or <nil>). Metrics
// (metric.h, when initialised): a successful try adds 1 to
// GrpcServerReqCnt{method, "0"} and observes its milliseconds in
// GrpcServerReqCost{method, "0"}; three failed tries add 1 to
// GrpcClientReqFailedCnt{method}. A reply is returned whatever its own
// codeMsg says: judging it is the caller's task.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/error.h"
#include "pkg/utils/grpc_util/pool.h"

namespace tunvex::grpc_util {

// The outgoing metadata key of the trace id.
inline constexpr char TraceIdHeader[] = "traceid";
// The outgoing metadata key of a repeated attempt's number ("1", "2").
inline constexpr char RetryAttemptHeader[] = "x-retry-attempty";

// The deadline under which the caller makes its call; copied into every
// attempt's ClientContext.
struct CallContext {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();  // max: none
};

// The bounds of "deploy.instance_operate_timeout": a value outside them is
// taken as the nearer bound, with a warning.
inline constexpr int64_t kMinOperateTimeoutSeconds = 1;
inline constexpr int64_t kMaxOperateTimeoutSeconds = 86400;

// A context whose deadline lies "deploy.instance_operate_timeout" seconds
// (default 300, kept within the bounds above) from now.
CallContext InstanceOperateContext();

// The clock of the wrapper's deadline decisions and of
// InstanceOperateContext.
using Clock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point Now();
// Installs clock for the whole process and returns the previous one; an
// empty clock restores the real one. Meant for tests, together with
// retry::SetSleeper.
Clock SetClock(Clock clock);

// What a failed call tells of its request.
enum class Delivery {
  // No connection could be made for any attempt: the request never left.
  kNotSent,
  // The peer answered with a status that only a peer gives
  // (INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED,
  // FAILED_PRECONDITION, ABORTED, OUT_OF_RANGE, UNIMPLEMENTED, DATA_LOSS,
  // UNAUTHENTICATED): it refused the request.
  kAnswered,
  // The request may have reached the peer and may have taken effect: the
  // deadline passed, the connection broke, or the status is one the runtime
  // also gives on its own (CANCELLED, UNKNOWN, DEADLINE_EXCEEDED,
  // RESOURCE_EXHAUSTED, INTERNAL, UNAVAILABLE). A call counts as this when
  // any of its attempts does, whatever the later ones found.
  kUnknown,
};

// What one status of an attempt that was made tells of its request.
Delivery DeliveryOfStatus(const grpc::Status& status);

// A failed call as an error: "rpc error: code = Unavailable desc = ...",
// followed by "; the peer's last answer: rpc error: ..." when an earlier
// attempt got an answer and the last one did not (its connection failed).
class StatusError final : public ErrorObject {
 public:
  explicit StatusError(grpc::Status status, Delivery delivery = Delivery::kUnknown,
                       std::optional<grpc::Status> answer = std::nullopt)
      : status_(std::move(status)), delivery_(delivery), answer_(std::move(answer)) {}
  std::string Text() const override;
  // The last attempt's status.
  const grpc::Status& Status() const { return status_; }
  Delivery WhatBecameOfTheRequest() const { return delivery_; }
  // The status of the last attempt that reached the transport (the peer's
  // last answer); none when no attempt did.
  const std::optional<grpc::Status>& LastAnswer() const { return answer_; }

 private:
  grpc::Status status_;
  Delivery delivery_;
  std::optional<grpc::Status> answer_;
};

// No connection for an address (GetConn of route.h failed): nothing was
// sent. Its text is the logged line, "get grpc client conn [ADDR] failed
// ERR ".
class NoConnError final : public ErrorObject {
 public:
  NoConnError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// What err, or the first error it wraps that tells, says of the request:
// kNotSent for a NoConnError, a StatusError's own; kUnknown otherwise.
Delivery DeliveryOf(const Error& err);

// Empty for an OK status, else a StatusError (delivery unknown).
Error StatusToError(const grpc::Status& status);

// What a call through the wrapper came to.
struct CallOutcome {
  grpc::Status status;  // the last attempt's, or the wrapper's own DEADLINE_EXCEEDED
  Delivery delivery = Delivery::kNotSent;
  std::optional<grpc::Status> answer;  // see StatusError::LastAnswer
  // Empty for success, else the StatusError of the above.
  Error Err() const;
};

// One attempt: makes the call on ctx over channel and points *reply at the
// decoded reply (nullptr when there is none). The returned status decides.
using AttemptFn = std::function<grpc::Status(grpc::ClientContext* ctx, const std::shared_ptr<grpc::Channel>& channel,
                                             const google::protobuf::Message** reply)>;

// The wrapper over one attempt function; Invoke is the typed front.
CallOutcome InvokeUnary(const ClientConn& conn, const CallContext& ctx, std::string_view method,
                        const google::protobuf::Message& request, const AttemptFn& attempt);

// Runs attempt (grpc::ClientContext*, channel -> R, where R has a
// grpc::Status `status` and a std::optional<reply message> `reply`, such as
// agentpb::CallResult) under the wrapper and returns the last attempt's R;
// a failed status is the one of *outcome when given, which tells more.
template <class Attempt>
auto Invoke(const ClientConn& conn, const CallContext& ctx, std::string_view method,
            const google::protobuf::Message& request, Attempt&& attempt, CallOutcome* outcome = nullptr)
    -> std::remove_cvref_t<
        std::invoke_result_t<Attempt&, grpc::ClientContext*, const std::shared_ptr<grpc::Channel>&>> {
  std::remove_cvref_t<std::invoke_result_t<Attempt&, grpc::ClientContext*, const std::shared_ptr<grpc::Channel>&>>
      last{};
  CallOutcome out = InvokeUnary(conn, ctx, method, request,
                                [&](grpc::ClientContext* c, const std::shared_ptr<grpc::Channel>& ch,
                                    const google::protobuf::Message** reply) -> grpc::Status {
                                  last = attempt(c, ch);
                                  *reply = last.reply ? &*last.reply : nullptr;
                                  return last.status;
                                });
  // The attempt's result stands only when the wrapper's outcome is that
  // attempt's (not a connection that could not be made, or a deadline the
  // wrapper found passed).
  if (out.status.error_code() != last.status.error_code() ||
      out.status.error_message() != last.status.error_message()) {
    last = {};
    last.status = out.status;
  }
  if (outcome != nullptr) *outcome = std::move(out);
  return last;
}

}  // namespace tunvex::grpc_util
