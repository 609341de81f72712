// The mail writer: sends each record as one mail over SMTP (libcurl).
//
//   auto w = NewSMTPWriter("app@example.net", "App", {"ops@example.net"}, "mail.example.net", "587",
//                          "app", password, std::nullopt, "Diagnostic message from server: ", {});
//   Result<size_t> n = w->Write(line);   // one SMTP session per record
//
// The message is "From: <name> <<address>>", "Subject: <subject>", the
// header lines, an empty line and the record; on the wire every line ends
// with CRLF. STARTTLS is used when the server offers it; with a password
// and a server that is not on the loopback host, it is required. The
// server certificate is verified against the system's trusted roots, or
// against the ".pem" files of the configured CA folders only (read anew for
// each mail), and its name against the host name. The password is used for
// plain authentication (when the server offers AUTH) and appears in no
// text, error or log of the writer. After a mail that failed on a time
// limit (a server that accepts and says nothing), the writer sends no mail
// for a while (1 s, doubling with each further time-out up to 30 s, until
// a mail goes through); the records meanwhile fail at once with the last
// error, so a silent server does not cost the time limit per record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/writers.h"

namespace tunvex::logging {

inline constexpr std::chrono::seconds kSMTPConnectTimeout{10};
inline constexpr std::chrono::seconds kSMTPSessionTimeout{60};
inline constexpr std::chrono::seconds kSMTPBackoffMin{1};
inline constexpr std::chrono::seconds kSMTPBackoffMax{30};

class smtpWriter final : public Writer {
 public:
  smtpWriter(std::string senderAddress, std::string senderName, std::vector<std::string> recipientAddresses,
             std::string hostName, std::string hostPort, std::string userName, std::string password,
             std::optional<std::vector<std::string>> caCertDirPaths, std::string subject,
             std::vector<std::string> mailHeaders);

  // One mail; the record's length on success. Within the back-off after a
  // time-out, that error is returned and nothing is sent.
  Result<size_t> Write(std::string_view bytes) override;
  // "SMTP writer: [%s, %s, %v]" with the server, the sender address and the
  // recipients (never the password).
  std::string String() const override;

  // The message of one record, lines ending with a line feed.
  std::string prepareMessage(std::string_view record) const;

  // Tests only: connect to this "host:port" whatever the host name says
  // (the name still decides TLS demands and certificate checks).
  void setConnectToForTesting(std::string hostPort) { connectTo_ = std::move(hostPort); }
  // Tests only: both time limits of a mail (kSMTPConnectTimeout and
  // kSMTPSessionTimeout otherwise).
  void setTimeLimitForTesting(std::chrono::milliseconds limit) { connectTimeout_ = sessionTimeout_ = limit; }

  // The clock that times the back-off after a time-out; the steady clock
  // unless replaced.
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) { clock_ = std::move(now); }

 private:
  struct plainAuth {
    std::string identity;  // always empty
    std::string username;
    std::string password;
    std::string host;
  };
  // Trusted roots of the configured CA folders (concatenated PEM). Fails
  // with "invalid PEM file paths", "cannot read file: %s: %s", "invalid PEM
  // content" or a folder error.
  Result<std::string> getTLSConfig() const;
  // timedOut tells whether a failure was a time limit.
  tunvex::Error sendMail(const std::string& message, const std::optional<std::string>& rootCAs, bool& timedOut) const;

  plainAuth auth;
  std::string hostName;
  std::string hostPort;
  std::string hostNameWithPort;
  std::string senderAddress;
  std::string senderName;
  std::vector<std::string> recipientAddresses;
  std::optional<std::vector<std::string>> caCertDirPaths;
  std::vector<std::string> mailHeaders;
  std::string subject;
  std::string connectTo_;
  std::chrono::milliseconds connectTimeout_ = kSMTPConnectTimeout;
  std::chrono::milliseconds sessionTimeout_ = kSMTPSessionTimeout;
  std::function<std::chrono::steady_clock::time_point()> clock_ = [] { return std::chrono::steady_clock::now(); };
  tunvex::Error timeoutErr_;  // the last time-out's error, until a mail goes through
  std::chrono::steady_clock::duration backoff_{};
  std::chrono::steady_clock::time_point nextMail_;
};

// True for "localhost", "::1" and the IPv4 addresses 127.0.0.0/8 (names are
// not resolved).
bool isLoopbackHost(std::string_view host);

// Never fails; sends nothing.
std::shared_ptr<smtpWriter> NewSMTPWriter(std::string senderAddress, std::string senderName,
                                          std::vector<std::string> recipientAddresses, std::string hostName,
                                          std::string hostPort, std::string userName, std::string password,
                                          std::optional<std::vector<std::string>> caCertDirPaths, std::string subject,
                                          std::vector<std::string> headers);

}  // namespace tunvex::logging
