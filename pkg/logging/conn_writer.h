// The network writer: sends each record over a socket ("tcp", "tcp4",
// "tcp6", "udp", "udp4", "udp6", "unix", "unixgram", "unixpacket"),
// optionally inside TLS (stream networks only).
//
//   auto w = NewConnWriter("tcp", "logs.example.net:5514", false);
//   auto t = newTLSWriter("tcp", "logs.example.net:6514", false, tlsConfig{});
//   Result<size_t> n = w->Write(line);   // connects at the first write
//
// Nothing connects before the first write. A connection is made when none
// is open, after a failed write, or for every record with reconnectOnMsg
// (then closed after it). Connecting and sending have time limits; a peer
// that went away gives an error, never SIGPIPE. After a failed dial, or a
// write that reached the send time limit (a peer that takes no data), the
// writer waits before it dials again (1 s, doubling with each further
// failure up to 30 s, until a write succeeds); the records meanwhile fail
// with the last error, so a peer that cannot be reached or does not read
// does not cost the time limit per record. Under TLS the peer's certificate
// chain is verified against the trusted roots and its name against the host
// part of the address, always.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/logging/writers.h"

namespace tunvex::logging {

// The TLS settings of a connection writer. The peer is always verified.
struct tlsConfig {
  // Trusted roots (PEM certificates); empty: the system's trusted roots.
  std::string RootCAs;
};

inline constexpr std::chrono::seconds kConnDialTimeout{10};
inline constexpr std::chrono::seconds kConnWriteTimeout{10};
inline constexpr std::chrono::seconds kConnDialBackoffMin{1};
inline constexpr std::chrono::seconds kConnDialBackoffMax{30};

class connWriter final : public Writer {
 public:
  connWriter(std::string net, std::string addr, bool reconnectOnMsg, bool useTLS, tlsConfig configTLS);
  ~connWriter() override;
  connWriter(const connWriter&) = delete;
  connWriter& operator=(const connWriter&) = delete;

  // A dial error is returned and nothing is written; within the back-off
  // after it, that error is returned without dialling. A write error makes
  // the next Write connect again; a write that timed out starts or extends
  // the back-off like a failed dial.
  Result<size_t> Write(std::string_view bytes) override;
  // Closes the open connection, if any, and returns its error.
  tunvex::Error Close() override;
  // "Conn writer: [%s, %s, %v]" with net, addr and reconnectOnMsg.
  std::string String() const override;

  // The clock that times the back-off between failed dials; the steady
  // clock unless replaced.
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now);
  // Tests only: the send time limit of connections made from now on
  // (kConnWriteTimeout otherwise).
  void setWriteTimeoutForTesting(std::chrono::milliseconds limit);

  struct connection;  // the open socket, with its TLS session when useTLS

 private:
  tunvex::Error connect();
  tunvex::Error closeConn();
  // A failed dial or timed-out write: the next dial waits out the back-off.
  void noteFailure(const tunvex::Error& err);

  std::unique_ptr<connection> innerWriter;
  bool reconnectOnMsg;
  bool reconnect = false;
  std::string net;
  std::string addr;
  bool useTLS;
  tlsConfig configTLS;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::chrono::milliseconds writeTimeout_ = kConnWriteTimeout;
  tunvex::Error failErr_;  // the last failure's error, until a write succeeds
  std::chrono::steady_clock::duration backoff_{};
  std::chrono::steady_clock::time_point nextDial_;
};

// Never fail; connect nothing.
std::shared_ptr<connWriter> NewConnWriter(std::string net, std::string addr, bool reconnectOnMsg);
std::shared_ptr<connWriter> newTLSWriter(std::string net, std::string addr, bool reconnectOnMsg, tlsConfig config);

}  // namespace tunvex::logging
