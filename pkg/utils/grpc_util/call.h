// The call wrapper every remote call goes through: trace id, request and
// reply log lines, retries, call metrics.
//
//   auto conn = grpc_util::GetConn(addr);                               // route.h
//   if (!conn.ok()) return conn.err;
//   agentpb::AgentInstanceClient client(conn.value.Channel());
//   auto res = grpc_util::Invoke(conn.value, grpc_util::InstanceOperateContext(),
//                                "/agent.AgentInstance/StopInstance", in,
//                                [&](grpc::ClientContext* ctx) { return client.StopInstance(ctx, in); });
//   if (!res.ok()) ...res.status...                                     // the last attempt's outcome
//
// A grpc::ClientContext serves one attempt only, so the wrapper makes a
// fresh one for every attempt, with the caller's absolute deadline, the
// calling thread's trace id under "traceid" and, on repeats, the repeat's
// number under "x-retry-attempty". The runtime's own retries are off
// (options.h).
//
// Outer loop: up to 3 tries (utils::Retry, "grpc client"), sleeping 1, 4 and
// 9 s after the failed ones while the deadline keeps running. Inner loop of
// each try: up to ClientConn::Retry() attempts, repeated only after
// UNAVAILABLE or RESOURCE_EXHAUSTED, 50 ms +-10% apart, never waiting past
// the deadline and making no attempt once it has passed (DEADLINE_EXCEEDED
// "context deadline exceeded" instead, which is then the call's outcome). So
// one call reaches the peer at most 9 times. Every sleep goes through
// retry::Sleep.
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

// A failed call as an error: "rpc error: code = Unavailable desc = ...".
class StatusError final : public ErrorObject {
 public:
  explicit StatusError(grpc::Status status) : status_(std::move(status)) {}
  std::string Text() const override;
  const grpc::Status& Status() const { return status_; }

 private:
  grpc::Status status_;
};

// Empty for an OK status, else a StatusError.
Error StatusToError(const grpc::Status& status);

// One attempt: makes the call on ctx and points *reply at the decoded reply
// (nullptr when there is none). The returned status decides.
using AttemptFn = std::function<grpc::Status(grpc::ClientContext* ctx, const google::protobuf::Message** reply)>;

// The wrapper over one attempt function; Invoke is the typed front.
grpc::Status InvokeUnary(const ClientConn& conn, const CallContext& ctx, std::string_view method,
                         const google::protobuf::Message& request, const AttemptFn& attempt);

// Runs attempt (grpc::ClientContext* -> R, where R has a grpc::Status
// `status` and a std::optional<reply message> `reply`, such as
// agentpb::CallResult) under the wrapper and returns the last attempt's R.
template <class Attempt>
auto Invoke(const ClientConn& conn, const CallContext& ctx, std::string_view method,
            const google::protobuf::Message& request, Attempt&& attempt)
    -> std::remove_cvref_t<std::invoke_result_t<Attempt&, grpc::ClientContext*>> {
  std::remove_cvref_t<std::invoke_result_t<Attempt&, grpc::ClientContext*>> last{};
  grpc::Status status = InvokeUnary(
      conn, ctx, method, request, [&](grpc::ClientContext* c, const google::protobuf::Message** reply) -> grpc::Status {
        last = attempt(c);
        *reply = last.reply ? &*last.reply : nullptr;
        return last.status;
      });
  // The wrapper ended the call itself (the deadline passed between
  // attempts): that is the outcome, not the last attempt's failure.
  if (status.error_code() != last.status.error_code()) {
    last = {};
    last.status = std::move(status);
  }
  return last;
}

}  // namespace tunvex::grpc_util
