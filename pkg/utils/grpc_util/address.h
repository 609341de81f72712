// Host and port of an address text "host:port".
//
//   auto hp = grpc_util::SplitHostPort("[fe80::1]:5050");   // {"fe80::1", "5050"}
//   std::string a = grpc_util::JoinHostPort("fe80::1", 5050); // "[fe80::1]:5050"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunvex::grpc_util {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the port separator: "[v6]:port" by its brackets, anything else
// at the last colon (so an unbracketed "fe80::1:5050" reads as host
// "fe80::1", port "5050"). Empty when there is no colon or the brackets do
// not close before ":".
std::optional<HostPort> SplitHostPort(std::string_view addr);

// host ":" port, the host bracketed when it holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);

// The decimal port of addr (0 to 65535), or empty when addr has none.
std::optional<int64_t> PortNumber(std::string_view addr);

// Whether addr is host ":" port: a host that is not empty and holds no "/",
// "[" or "]", nor a ":" unless it is bracketed, and a decimal port (0 to
// 65535). So "10.0.0.1/24:9093" and an unbracketed "fe80::1:9093" are not.
bool IsHostPort(std::string_view addr);

}  // namespace tunvex::grpc_util
