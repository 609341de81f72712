#include "pkg/utils/grpc_util/call.h"

#include <openssl/evp.h>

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
#include "pkg/metric/metric.h"
#include "pkg/proto/agent/proto_text.h"
#include "pkg/utils/grpc_error.h"
#include "pkg/utils/retry/fixed_retry.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::grpc_util {
namespace {

constexpr int kCallTries = 3;
constexpr std::chrono::milliseconds kAttemptBackoff{50};
constexpr double kAttemptJitter = 0.10;
constexpr int64_t kDefaultOperateTimeoutSeconds = 300;
constexpr char kDeadlineExceeded[] = "context deadline exceeded";
// The status code label of a successful call.
constexpr char kCodeOK[] = "0";

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Pairs the request and reply lines of one call.
int64_t sequenceNumber() { return static_cast<int64_t>(rng()() >> 1); }

std::chrono::nanoseconds attemptBackoff() {
  std::uniform_real_distribution<double> spread(-kAttemptJitter, kAttemptJitter);
  const double ns = std::chrono::duration<double, std::nano>(kAttemptBackoff).count();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns * (1 + spread(rng()))));
}

std::mutex& clockMutex() {
  static std::mutex mu;
  return mu;
}
Clock& clockSlot() {
  static Clock clock;
  return clock;
}
Clock currentClock() {
  std::lock_guard lock(clockMutex());
  return clockSlot();
}

bool retryable(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

// The attempts of one try: repeated after UNAVAILABLE or RESOURCE_EXHAUSTED
// only, never waiting past the deadline.
grpc::Status attempts(uint32_t limit, const CallContext& ctx, const AttemptFn& attempt,
                      const google::protobuf::Message** reply) {
  const uint32_t n = limit == 0 ? 1 : limit;
  const bool hasDeadline = ctx.deadline != std::chrono::system_clock::time_point::max();
  grpc::Status status;
  for (uint32_t i = 0; i < n; ++i) {
    *reply = nullptr;
    if (i > 0) {
      const std::chrono::nanoseconds wait = attemptBackoff();
      const auto now = Now();
      if (hasDeadline && now + wait >= ctx.deadline) {
        if (ctx.deadline > now) retry::Sleep(ctx.deadline - now);
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, kDeadlineExceeded);
      }
      retry::Sleep(wait);
    } else if (hasDeadline && Now() >= ctx.deadline) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, kDeadlineExceeded);
    }
    grpc::ClientContext c;
    if (ctx.deadline != std::chrono::system_clock::time_point::max()) c.set_deadline(ctx.deadline);
    c.AddMetadata(TraceIdHeader, logging::GetTraceId());
    if (i > 0) c.AddMetadata(RetryAttemptHeader, std::to_string(i));
    status = attempt(&c, reply);
    if (status.ok() || !retryable(status.error_code())) return status;
  }
  return status;
}

}  // namespace

std::string StatusError::Text() const { return utils::StatusText(status_); }

Error StatusToError(const grpc::Status& status) {
  if (status.ok()) return {};
  return Error(std::make_shared<const StatusError>(status));
}

std::chrono::system_clock::time_point Now() {
  Clock clock = currentClock();
  return clock ? clock() : std::chrono::system_clock::now();
}

Clock SetClock(Clock clock) {
  std::lock_guard lock(clockMutex());
  return std::exchange(clockSlot(), std::move(clock));
}

CallContext InstanceOperateContext() {
  int64_t seconds = kDefaultOperateTimeoutSeconds;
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
  const google::protobuf::Reflection* r = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  auto shorten = [](const google::protobuf::FieldDescriptor* f, const std::string& v) -> std::optional<std::string> {
    std::string lower = f->name();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("content") != std::string::npos) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(v.data(), v.size(), md, &len, EVP_sha256(), nullptr);
      std::string hex;
      for (unsigned int i = 0; i < 8 && i < len; ++i) fmt::AppendF(hex, "%02x", md[i]);
      return fmt::Sprintf("<%d bytes, sha256 %s>", static_cast<int64_t>(v.size()), hex);
    }
    if (v.size() <= 256) return std::nullopt;
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    return v.substr(0, cut) + fmt::Sprintf("...(%d bytes)", static_cast<int64_t>(v.size()));
  };
  for (const google::protobuf::FieldDescriptor* f : fields) {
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

grpc::Status InvokeUnary(const ClientConn& conn, const CallContext& ctx, std::string_view method,
                         const google::protobuf::Message& request, const AttemptFn& attempt) {
  const int64_t seq = sequenceNumber();
  if (logging::internal::LevelPasses(logging::LogLevel::Trace)) {
    logging::Infof("seq [%v] client req %v %v %v", seq, method, conn.Target(), request);
  } else if (logging::internal::LevelPasses(logging::LogLevel::Info)) {
    std::unique_ptr<google::protobuf::Message> shown(request.New());
    shown->CopyFrom(request);
    shortenForLog(*shown);
    logging::Infof("seq [%v] client req %v %v %v", seq, method, conn.Target(), *shown);
  }
  grpc::Status last;
  Error err = utils::Retry("grpc client", kCallTries, [&]() -> Error {
    const auto start = std::chrono::steady_clock::now();
    const google::protobuf::Message* reply = nullptr;
    last = attempts(conn.Retry(), ctx, attempt, &reply);
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Error callErr = StatusToError(last);
    logging::Infof("seq [%v] client resp %vms %v %v", seq, ms, callErr, reply);
    if (callErr) return callErr;
    if (metric::GrpcServerReqCnt != nullptr) {
      metric::GrpcServerReqCnt->WithLabelValues({method, kCodeOK}).Increment();
    }
    if (metric::GrpcServerReqCost != nullptr) {
      metric::GrpcServerReqCost->WithLabelValues({method, kCodeOK}).Observe(static_cast<double>(ms));
    }
    return {};
  });
  if (err && metric::GrpcClientReqFailedCnt != nullptr) {
    metric::GrpcClientReqFailedCnt->WithLabelValues({method}).Increment();
  }
  return last;
}

}  // namespace tunvex::grpc_util
