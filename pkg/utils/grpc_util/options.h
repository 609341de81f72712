// Connection options of the gRPC connection layer and the dial options they
// turn into: transport credentials (TLS with a CA bundle, or plaintext),
// blocking dial with a timeout, flow-control window and the call wrapper's
// retry limit.
//
//   grpc_util::Options opts = grpc_util::defaultOptions;
//   opts.CaContent = pem;
//   auto dial = grpc_util::WithClientOptions(opts);     // Result<DialOptions>
//   if (!dial.ok()) ...                                 // a CA with no usable certificate, an unreadable file
//
// The pool (pool.h) dials with these; callers rarely need them directly.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::grpc_util {

using Duration = std::chrono::nanoseconds;

// The settings of one address's connection set; a plain value.
struct Options {
  int64_t Size = 0;            // connections opened for the address
  Duration DialTimeout{0};     // how long one dial waits for the connection to be ready
  int32_t ConnWindowSize = 0;  // initial flow-control window in bytes
  uint32_t Retry = 0;          // attempt limit of the call wrapper's inner retries
  std::string Ca;              // path of a PEM CA bundle; empty when none
  std::string CaContent;       // PEM CA bundle; empty when none
};

// What the pool uses when a caller passes no options: 1 connection, 1 s,
// 10 MiB, 3 attempts, no CA.
inline const Options defaultOptions{1, std::chrono::seconds(1), 10485760, 3, "", ""};

// Verified TLS client credentials: the peer's chain must lead to one of the
// trusted roots, and its certificate must name the dialled host (or the
// override): an IP literal must appear among the certificate's IP
// addresses.
struct TLSCredentials {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::string serverNameOverride;  // empty: the host part of the dialled address
};

// Reads the PEM bundle at path (a read error is returned as it is) and
// builds credentials trusting every certificate in it.
Result<TLSCredentials> NewClientTLSFromFile(const std::string& path, const std::string& serverNameOverride);
// The same from the PEM text. Fails with "credentials: failed to append
// certificates" when the text holds no usable certificate.
Result<TLSCredentials> NewClientTLSFromConstent(const std::string& pem, const std::string& serverNameOverride);

// Everything one dial needs.
struct DialOptions {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // Window, retries of the runtime switched off, a subchannel pool of the
  // channel's own (so the pooled connections of one address are distinct
  // connections), TLS name override.
  grpc::ChannelArguments args;
  bool block = true;    // wait until the connection is ready
  Duration timeout{0};  // the longest such wait
  uint32_t retry = 0;   // attempt limit of the call wrapper's inner retries (call.h)
};

// A further dial setting, applied after the built-in ones.
using DialOption = std::function<void(DialOptions&)>;

// Transport credentials, the first that applies: TLS from CaContent; TLS
// from the file Ca; TLS from the file named by the configuration key
// "ca.ca_cert_file" when the configuration has a `ca` section (a missing
// key names no file, which fails); otherwise plaintext, logged at info level
// as "connect not using ca". Then blocking dial, the retry limit, the window
// ConnWindowSize, the timeout DialTimeout and the further options in order.
// A credentials failure is returned instead of dial options.
Result<DialOptions> WithClientOptions(const Options& opts, const std::vector<DialOption>& further = {});

}  // namespace tunvex::grpc_util
