// A small SNTP client: one request, one answer, a time limit.
//
//   Error err = metric::QueryNtp("ntp.example.org", 123, std::chrono::seconds(5));
//
// The request is a 48-byte client packet (version 4, mode 3) sent over UDP
// whose transmit timestamp is the current time with random fraction bits.
// An answer counts only when it comes from the queried address and port
// (the socket is connected, so the kernel drops other senders) and carries
// that timestamp as its originate timestamp; other datagrams are ignored
// while the time limit lasts. Nothing else of the answer is examined.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/base/error.h"

namespace tunvex::metric {

// Asks server (a host name or an address) at port for the time. Fails when
// the name does not resolve, the request cannot be sent, the peer refuses
// it, or no answer counts within timeout (name resolution not included).
Error QueryNtp(const std::string& server, uint16_t port, std::chrono::nanoseconds timeout);

}  // namespace tunvex::metric
