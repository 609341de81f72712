/*
 * Records this host's IPv4 address and host name in two process-wide strings. Init runs both
 * lookups; one whose system call fails logs the error and leaves its string unchanged. The strings
 * have no lock, so they must not be read while a lookup is writing them.
 */
#include "pkg/utils/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/logging/logging.h"

namespace tunvex::utils {

std::string Instance;
std::string HostName;

namespace {

constexpr auto kAddrFailed = "get addre failed, errr:%v";
constexpr auto kHostnameFailed = "get hostname err %v";

// The IPv4 address of a, when a is an IPv4 address or an IPv4-mapped IPv6
// one; false otherwise.
bool ipv4Of(const sockaddr* a, in_addr& out) {
  if (a->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
    return true;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&out, &v6.s6_addr[12], 4);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FirstNonLoopbackIPv4(const ifaddrs* list) {
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    in_addr v4{};
    // An interface may have no address, so the null test must precede ipv4Of, which dereferences
    // the pointer.
    if (it->ifa_addr == nullptr || !ipv4Of(it->ifa_addr, v4)) continue;
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback 127.0.0.0/8
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) return text;
  }
  return {};
}

void GetInstance() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    logging::Errorf(kAddrFailed, std::strerror(errno));
    return;
  }
  Instance = FirstNonLoopbackIPv4(list);
  ::freeifaddrs(list);
}

void GetHostName() {
  // Zero-filled with the last byte withheld from gethostname, so even a truncated name stays
  // terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    logging::Errorf(kHostnameFailed, std::strerror(errno));
    return;
  }
  HostName = name;
}

void Init() {
  GetInstance();
  GetHostName();
}

}  // namespace tunvex::utils
