// Helpers of the connection layer's tests: an in-process AgentInstance
// server on 127.0.0.1 with scripted answers, a capturing logger, a sleeper
// that records the waits of the test's thread, a private PKI and
// configuration files.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent.grpc.pb.h"
#include "pkg/config/config.h"
#include "pkg/logging/line_capture.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::grpc_util::testing {

// ---- the peer ----

// AgentInstance with StopInstance and InternalReloadConf: fails with the
// scripted codes in order, then with `always` when set, else replies with
// codeMsg {code, msg}. Records every call.
class TestAgent final : public ::agent::AgentInstance::Service {
 public:
  struct Call {
    std::string method;
    std::multimap<std::string, std::string> metadata;
    std::string peer;
  };

  void Script(std::vector<grpc::StatusCode> failures, std::optional<grpc::StatusCode> always = std::nullopt,
              uint32_t code = 0, std::string msg = "") {
    std::lock_guard lock(mu_);
    failures_.assign(failures.begin(), failures.end());
    always_ = always;
    code_ = code;
    msg_ = std::move(msg);
  }

  // Each call waits this long (or until the caller gives up) before answering.
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  grpc::Status StopInstance(grpc::ServerContext* ctx, const ::agent::StopInstanceRequest*,
                            ::agent::CommonResponse* reply) override {
    return answer("StopInstance", ctx, reply);
  }
  grpc::Status InternalReloadConf(grpc::ServerContext* ctx, const ::agent::InternalReloadConfRequest*,
                                  ::agent::CommonResponse* reply) override {
    return answer("InternalReloadConf", ctx, reply);
  }

 private:
  grpc::Status answer(const char* method, grpc::ServerContext* ctx, ::agent::CommonResponse* reply) {
    std::unique_lock lock(mu_);
    Call call{method, {}, ctx->peer()};
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    calls_.push_back(std::move(call));
    if (delay_ > std::chrono::milliseconds::zero()) {
      const auto until = std::chrono::steady_clock::now() + delay_;
      lock.unlock();
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      lock.lock();
    }
    if (!failures_.empty()) {
      grpc::StatusCode code = failures_.front();
      failures_.pop_front();
      return grpc::Status(code, "scripted failure");
    }
    if (always_) return grpc::Status(*always_, "scripted failure");
    reply->mutable_codemsg()->set_code(code_);
    reply->mutable_codemsg()->set_msg(msg_);
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::deque<grpc::StatusCode> failures_;
  std::optional<grpc::StatusCode> always_;
  uint32_t code_ = 0;
  std::string msg_;
  std::vector<Call> calls_;
  std::chrono::milliseconds delay_{0};
};

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials(),
                      int port = 0) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
    b.RegisterService(&agent);
    server_ = b.BuildAndStart();
  }
  ~TestServer() { Stop(); }

  void Stop() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
      server_->Wait();
      server_.reset();
    }
  }
  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  TestAgent agent;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A loopback port that nothing listens on (bound once, then released).
inline int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// ---- logging and sleeping ----

using CaptureLogger = logging::testing::LineCapture;

// Records the waits asked for on the thread that installed it and hands
// them to `onOwnThread` (default: no wait at all). Other threads (monitors)
// really sleep, at most 20 ms per wait.
class SleepRecorder {
 public:
  SleepRecorder() : owner_(std::this_thread::get_id()) {
    retry::SetSleeper([this](retry::Duration d) {
      if (std::this_thread::get_id() != owner_) {
        std::this_thread::sleep_for(std::min<retry::Duration>(d, std::chrono::milliseconds(20)));
        return;
      }
      std::function<void(retry::Duration)> f;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        f = onOwnThread;
      }
      if (f) f(d);
    });
  }
  ~SleepRecorder() { retry::SetSleeper(nullptr); }

  std::vector<retry::Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }

  std::function<void(retry::Duration)> onOwnThread;

 private:
  std::thread::id owner_;
  std::mutex mu_;
  std::vector<retry::Duration> waits_;
};

// The clock of the call wrapper while it lives: it stands still until
// advanced. It starts an hour ahead of the real clock, so a deadline set by
// it never passes for the runtime during a test: only the wrapper's own
// decisions, made on this clock, end a call on its deadline.
class FakeClock {
 public:
  FakeClock() : now_(std::chrono::system_clock::now() + std::chrono::hours(1)) {
    grpc_util::SetClock([this] { return now(); });
  }
  ~FakeClock() { grpc_util::SetClock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::chrono::system_clock::time_point now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(retry::Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  grpc_util::CallContext within(retry::Duration d) const {
    grpc_util::CallContext ctx;
    ctx.deadline = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return ctx;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

// ---- files ----

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/grpc_util_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    // 0644 whatever the umask: the configuration reader refuses a file that
    // its group or others may write.
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Loads yaml as the process's configuration tree.
inline void loadConfig(const TempDir& dir, const std::string& yaml) {
  ASSERT_FALSE(config::LoadConfigWithPath(dir.write("config.yml", yaml)));
}

// ---- a private PKI ----

struct Pki {
  std::string caPem;
  std::string certPem;  // server certificate signed by the CA
  std::string keyPem;
};

namespace internal {

inline std::string toPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string toPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

inline X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* san, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_basic_constraints, "CA:FALSE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    if (san != nullptr) addExt(x, signer, NID_subject_alt_name, san);
  }
  X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return x;
}

}  // namespace internal

// A CA and a server certificate it signed, naming san (such as
// "IP:127.0.0.1", or nullptr for none).
inline Pki makePki(const char* san) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // Each CA has a name of its own: a verifier looks issuers up by name.
  static std::atomic<int> serial{0};
  const std::string caName = "tunvex test ca " + std::to_string(++serial);
  X509* ca = internal::makeCert(caKey, caName.c_str(), nullptr, nullptr, nullptr, 1);
  X509* cert = internal::makeCert(key, "tunvex test server", ca, caKey, san, 2);
  Pki pki{internal::toPem(ca), internal::toPem(cert), internal::toPem(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return pki;
}

inline std::shared_ptr<grpc::ServerCredentials> serverTls(const Pki& pki) {
  grpc::SslServerCredentialsOptions o;
  o.pem_key_cert_pairs.push_back({pki.keyPem, pki.certPem});
  return grpc::SslServerCredentials(o);
}

}  // namespace tunvex::grpc_util::testing
