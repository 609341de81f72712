/*
 * Runs one unary gRPC call with two layers of repetition, logging and metrics. InvokeUnary makes
 * up to three tries; each try runs attempts(), which connects, sends through the caller's
 * AttemptFn and quickly repeats after codes that suggest a passing fault. Both layers give up once
 * the next wait would reach the deadline, measured with the replaceable clock behind Now(). One
 * CallOutcome is carried through all tries, and DeliveryOf later reads from the resulting error
 * what is known about the request's fate.
 */
#include "pkg/utils/grpc_util/call.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/shown_value.h"
#include "pkg/metric/metric.h"
#include "pkg/proto/agent/proto_text.h"
#include "pkg/utils/grpc_error.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::grpc_util {
namespace {

constexpr int kCallTries = 3;
constexpr char kCallDesc[] = "grpc client";
constexpr std::chrono::milliseconds kAttemptBackoff{50};
constexpr double kAttemptJitter = 0.10;
constexpr int64_t kDefaultOperateTimeoutSeconds = 300;
constexpr char kDeadlineExceeded[] = "context deadline exceeded";
// The status code label of a successful call.
constexpr char kCodeOK[] = "0";

std::mt19937_64& rng() {
  // One generator per thread, so drawing numbers needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Pairs the request and reply lines of one call.
int64_t sequenceNumber() { return static_cast<int64_t>(rng()() >> 1); }

// Gives 50 ms plus or minus 10 percent, so 45 to 55 ms. The spread keeps clients that failed
// together from repeating in step.
std::chrono::nanoseconds attemptBackoff() {
  std::uniform_real_distribution<double> spread(-kAttemptJitter, kAttemptJitter);
  const double ns = std::chrono::duration<double, std::nano>(kAttemptBackoff).count();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns * (1 + spread(rng()))));
}

// The mutex and the clock are function statics, built on first use, so Now() also works during the
// start-up of other translation units.
std::mutex& clockMutex() {
  static std::mutex mu;
  return mu;
}
Clock& clockSlot() {
  static Clock clock;
  return clock;
}
// Returns a copy so that the clock is called after the lock is released; a clock that itself calls
// SetClock would otherwise deadlock.
Clock currentClock() {
  std::lock_guard lock(clockMutex());
  return clockSlot();
}

bool retryable(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

// The attempts of one try: repeated after UNAVAILABLE or RESOURCE_EXHAUSTED
// only, while the deadline leaves time for the wait before the repeat.
// Each attempt first makes the connection ready; one that cannot fails with
// UNAVAILABLE and the reason, and sends nothing.
grpc::Status attempts(ClientConn& conn, const CallContext& ctx, const AttemptFn& attempt,
                      const google::protobuf::Message** reply, CallOutcome& out) {
  // A retry setting of zero still means one attempt.
  const uint32_t n = conn.Retry() == 0 ? 1 : conn.Retry();
  const bool hasDeadline = ctx.deadline != std::chrono::system_clock::time_point::max();
  grpc::Status status;
  for (uint32_t i = 0; i < n; ++i) {
    *reply = nullptr;
    if (i > 0) {
      const std::chrono::nanoseconds wait = attemptBackoff();
      // Returns the previous attempt's status instead of a deadline error, so the caller learns
      // why the call failed.
      if (hasDeadline && Now() + wait >= ctx.deadline) return status;
      retry::Sleep(wait);
    } else if (hasDeadline && Now() >= ctx.deadline) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, kDeadlineExceeded);
    }
    // A ClientContext serves a single call, so each attempt builds its own with deadline and
    // metadata.
    grpc::ClientContext c;
    if (hasDeadline) c.set_deadline(ctx.deadline);
    c.AddMetadata(TraceIdHeader, logging::GetTraceId());
    if (i > 0) c.AddMetadata(RetryAttemptHeader, std::to_string(i));
    if (Error err = conn.Connect(ctx.deadline)) {
      // out is left alone here: nothing was sent, so its answer and delivery still describe
      // earlier attempts.
      status = grpc::Status(grpc::StatusCode::UNAVAILABLE, err.Text());
    } else {
      status = attempt(&c, conn.Channel(), reply);
      out.answer = status;
      // Keeps the highest value seen over all attempts, so a later one cannot lower it. This
      // depends on the order of the Delivery enumerators.
      out.delivery = std::max(out.delivery, DeliveryOfStatus(status));
    }
    if (status.ok() || !retryable(status.error_code())) return status;
  }
  return status;
}

int64_t sinceMillis(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Delivery DeliveryOfStatus(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::DATA_LOSS:
    case grpc::StatusCode::UNAUTHENTICATED:
      return Delivery::kAnswered;
    // These codes, such as UNAVAILABLE or DEADLINE_EXCEEDED, can also arise on the client's side,
    // so they do not prove that the peer answered.
    default:
      return Delivery::kUnknown;
  }
}

std::string StatusError::Text() const {
  std::string text = utils::StatusText(status_);
  // The last answer is added only when it differs from the final status, for example when the peer
  // answered one attempt and a later connection failed.
  if (answer_ && !answer_->ok() &&
      (answer_->error_code() != status_.error_code() || answer_->error_message() != status_.error_message())) {
    text += "; last answer: " + utils::StatusText(*answer_);
  }
  return text;
}

Error StatusToError(const grpc::Status& status) {
  if (status.ok()) return {};
  return Error(std::make_shared<const StatusError>(status));
}

Delivery DeliveryOf(const Error& err) {
  // Walks from the outermost error inwards, and the first known type decides. An error with
  // neither type in its chain gives kUnknown.
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.As<NoConnError>() != nullptr) return Delivery::kNotSent;
    if (const auto* s = e.As<StatusError>()) return s->WhatBecameOfTheRequest();
  }
  return Delivery::kUnknown;
}

Error CallOutcome::Err() const {
  if (status.ok()) return {};
  return Error(std::make_shared<const StatusError>(status, delivery, answer));
}

std::chrono::system_clock::time_point Now() {
  Clock clock = currentClock();
  return clock ? clock() : std::chrono::system_clock::now();
}

Clock SetClock(Clock clock) {
  std::lock_guard lock(clockMutex());
  // Returns the previous clock so that the caller can restore it; an empty clock brings back the
  // system time.
  return std::exchange(clockSlot(), std::move(clock));
}

CallContext InstanceOperateContext() {
  int64_t seconds = kDefaultOperateTimeoutSeconds;
  // Without a loaded configuration the default of 300 seconds stays.
  if (const config::ConfigTree* cfg = config::Config()) {
    seconds = cfg->UInt("deploy.instance_operate_timeout", kDefaultOperateTimeoutSeconds);
  }
  // A huge value would overflow the deadline and a negative one would expire
  // every call at once.
  const int64_t bounded = std::clamp(seconds, kMinOperateTimeoutSeconds, kMaxOperateTimeoutSeconds);
  if (bounded != seconds) {
    logging::Warnf("deploy.instance_operate_timeout %d is out of range [%d, %d], using %d", seconds,
                   kMinOperateTimeoutSeconds, kMaxOperateTimeoutSeconds, bounded);
  }
  CallContext ctx;
  ctx.deadline = Now() + std::chrono::seconds(bounded);
  return ctx;
}

namespace {

// Below the trace level: a text field whose name holds "content" (a file's
// content, which may hold passwords) shows its size and digest, another
// text longer than 256 bytes its first 64 bytes and its length.
void shortenForLog(google::protobuf::Message& m) {
  // Changes m in place, so it must be given a copy and never the request that will be sent.
  const google::protobuf::Reflection* r = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // Lists only fields that are set, so the mutable access below does not create absent
  // submessages.
  r->ListFields(m, &fields);
  auto shorten = [](const google::protobuf::FieldDescriptor* f, const std::string& v) -> std::optional<std::string> {
    std::string lower = f->name();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("content") != std::string::npos) return logging::SizeAndDigest(v);
    // npos means the text is short enough to be shown whole.
    const size_t cut = logging::ShownPrefixLength(v);
    if (cut == std::string::npos) return std::nullopt;
    return v.substr(0, cut) + logging::CutMark(v.size());
  };
  for (const google::protobuf::FieldDescriptor* f : fields) {
    // This C++ type covers both string and bytes fields.
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (auto s = shorten(f, r->GetRepeatedString(m, f, i))) r->SetRepeatedString(&m, f, i, *s);
        }
      } else if (auto s = shorten(f, r->GetString(m, f))) {
        r->SetString(&m, f, *s);
      }
    } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) shortenForLog(*r->MutableRepeatedMessage(&m, f, i));
      } else {
        shortenForLog(*r->MutableMessage(&m, f));
      }
    }
  }
}

}  // namespace

CallOutcome InvokeUnary(const ClientConn& conn, const CallContext& ctx, std::string_view method,
                        const google::protobuf::Message& request, const AttemptFn& attempt) {
  const int64_t seq = sequenceNumber();
  // At trace level the request is logged whole. At info level a shortened copy is logged, and
  // above that no copy is made.
  if (logging::internal::LevelPasses(logging::LogLevel::Trace)) {
    logging::Infof("seq [%v] client req %v %v %v", seq, method, conn.Target(), request);
  } else if (logging::internal::LevelPasses(logging::LogLevel::Info)) {
    std::unique_ptr<google::protobuf::Message> shown(request.New());
    shown->CopyFrom(request);
    shortenForLog(*shown);
    logging::Infof("seq [%v] client req %v %v %v", seq, method, conn.Target(), *shown);
  }
  const bool hasDeadline = ctx.deadline != std::chrono::system_clock::time_point::max();
  // Durations use the steady clock, so a change of the system time does not distort them.
  const auto callStart = std::chrono::steady_clock::now();
  ClientConn current = conn;  // Connect may replace its channel
  CallOutcome out;
  // Unlike attempts(), this loop repeats after any failure, also one such as INVALID_ARGUMENT, so
  // a request may reach the peer more than once. With Retry() at 3 there are up to 9 attempts.
  for (int i = 1; i <= kCallTries; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const google::protobuf::Message* reply = nullptr;
    out.status = attempts(current, ctx, attempt, &reply, out);
    const int64_t ms = sinceMillis(start);
    Error callErr = StatusToError(out.status);
    logging::Infof("seq [%v] client resp %vms %v %v", seq, ms, callErr, reply);
    if (!callErr) {
      // The metrics may be null, and are then skipped. The cost observed is that of the successful
      // try alone, without earlier tries and waits.
      if (metric::GrpcServerReqCnt != nullptr) {
        metric::GrpcServerReqCnt->WithLabelValues({method, kCodeOK}).Increment();
      }
      if (metric::GrpcServerReqCost != nullptr) {
        metric::GrpcServerReqCost->WithLabelValues({method, kCodeOK}).Observe(static_cast<double>(ms));
      }
      logging::Infof("%s success in %v times", kCallDesc, i);
      break;
    }
    logging::Warnf("%s failed: %s, retry %d times", kCallDesc, callErr, i);
    if (i == kCallTries) break;
    // No wait that the deadline would end: the next try could not reach the
    // peer, and this try's answer would be lost behind the deadline.
    const std::chrono::seconds wait(static_cast<int64_t>(i) * i);
    if (hasDeadline && Now() + wait >= ctx.deadline) break;
    retry::Sleep(wait);
  }
  logging::Debugf("%v cost %v", kCallDesc, sinceMillis(callStart));
  // Counted once per failed call, not once per try.
  if (!out.status.ok() && metric::GrpcClientReqFailedCnt != nullptr) {
    metric::GrpcClientReqFailedCnt->WithLabelValues({method}).Increment();
  }
  return out;
}

}  // namespace tunvex::grpc_util
