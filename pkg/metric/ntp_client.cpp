/*
 * Sends one time request over UDP and reports whether a matching reply came back. QueryNtp
 * resolves the name, connects a socket and keeps the eight bytes made by transmitTimestamp as the
 * token a reply must echo. It then alternates between polling and receiving until a datagram
 * matches, a call fails or the deadline passes. No state outlives a call: guards release the
 * address list and the socket on every return path.
 */
#include "pkg/metric/ntp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "pkg/base/fmt.h"

namespace tunvex::metric {
namespace {

constexpr size_t kPacketSize = 48;
constexpr size_t kOriginateOffset = 24;
constexpr size_t kTransmitOffset = 40;
// The version sits above the three mode bits: 4 << 3 is 32, plus 3 gives 35 (0x23).
constexpr uint8_t kClientHeader = (4 << 3) | 3;  // LI 0, version 4, mode 3 (client)
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr uint64_t kNtpEpochOffset = 2208988800ULL;

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, the second time perhaps hitting a descriptor opened since.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

std::string errnoText(int err) {
  char buf[128];
  // This uses the strerror_r variant that returns a char*, which may point to a static text and
  // leave buf untouched, so the returned pointer is what gets copied into the string.
  return ::strerror_r(err, buf, sizeof buf);
}

// The current time in NTP form; the fraction is random, so that an answer
// cannot be forged without seeing the request.
Error transmitTimestamp(std::array<uint8_t, 8>& out) {
  uint32_t fraction = 0;
  if (::getrandom(&fraction, sizeof fraction, 0) != static_cast<ssize_t>(sizeof fraction)) {
    return fmt::Errorf("ntp request: no random bytes: %s", errnoText(errno));
  }
  // The cast keeps the low 32 bits, so the seconds wrap in 2036 as the NTP field itself does. The
  // echo check compares raw bytes and is unaffected.
  auto secs = static_cast<uint32_t>(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                              std::chrono::system_clock::now().time_since_epoch())
                                                              .count()) +
                                    kNtpEpochOffset);
  // Both halves go out most significant byte first: 2208988800 seconds (0x83AA7E80) becomes 83 AA
  // 7E 80.
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
    out[4 + i] = static_cast<uint8_t>(fraction >> (24 - 8 * i));
  }
  return {};
}

}  // namespace

Error QueryNtp(const std::string& server, uint16_t port, std::chrono::nanoseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(server.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return fmt::Errorf("lookup %s: %s", server, rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc));
  }
  // A successful lookup yields at least one entry, so res can be dereferenced below; its first
  // entry is the one used.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> resGuard(res, ::freeaddrinfo);

  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return fmt::Errorf("ntp query %s: socket: %s", server, errnoText(errno));
  fdCloser closer(fd);
  // For UDP this sends nothing; it fixes the peer, and lets a refusal reported by ICMP surface as
  // an error from a later socket call instead of a silent wait.
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    return fmt::Errorf("ntp query %s: connect: %s", server, errnoText(errno));
  }

  std::array<uint8_t, kPacketSize> request{};
  request[0] = kClientHeader;
  std::array<uint8_t, 8> stamp{};
  if (Error err = transmitTimestamp(stamp)) return err;
  std::memcpy(request.data() + kTransmitOffset, stamp.data(), stamp.size());

  // Fixed once, so stray datagrams and interrupted polls cannot extend the limit; the steady clock
  // keeps it unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return fmt::Errorf("ntp query %s: send: %s", server, errnoText(errno));
  }
  std::array<uint8_t, 512> answer{};
  while (true) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return fmt::Errorf("ntp query %s: no answer in time", server);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // ppoll takes seconds and nanoseconds apart: 1.5 s left becomes {1, 500000000}.
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    int rc = ::ppoll(&p, 1, &wait, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fmt::Errorf("ntp query %s: poll: %s", server, errnoText(errno));
    }
    if (rc == 0) continue;  // the deadline is checked above
    // Poll can report a datagram that the kernel then discards, for example for a bad checksum. A
    // blocking read would then wait past the deadline; this one returns EAGAIN and the loop goes
    // on.
    ssize_t n = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fmt::Errorf("ntp query %s: read: %s", server, errnoText(errno));
    }
    // The length is checked first because answer is not cleared between rounds: after a short
    // datagram, the compared bytes could be left over from an earlier one.
    if (static_cast<size_t>(n) < kPacketSize) continue;
    if (std::memcmp(answer.data() + kOriginateOffset, stamp.data(), stamp.size()) != 0) continue;
    return {};
  }
}

}  // namespace tunvex::metric
