/*
 * Splits and joins "host:port" texts and checks them. PortNumber and IsHostPort build on
 * SplitHostPort, which only cuts the text and accepts an empty host or port.
 */
#include "pkg/utils/grpc_util/address.h"

namespace tunvex::grpc_util {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // The size test guards the read after the bracket, so "[::1]" without a port gives nothing.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    // For "[fe80::1]:5050" the bracket closes at index 8: the host is the 7 characters from 1, the
    // port starts at 10.
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) { return JoinHostPort(host, std::to_string(port)); }

std::optional<int64_t> PortNumber(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  // Five digits at most keep n below 100000, so it cannot overflow; "000080" is refused too.
  if (!hp || hp->port.empty() || hp->port.size() > 5) return std::nullopt;
  int64_t n = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return std::nullopt;
  return n;
}

bool IsHostPort(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp || hp->host.empty() || !PortNumber(addr)) return false;
  bool bracketed = addr.front() == '[';
  return hp->host.find_first_of(bracketed ? "/[]" : "/[]:") == std::string::npos;
}

}  // namespace tunvex::grpc_util
