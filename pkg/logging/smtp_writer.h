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
// text, error or log of the writer.
#pragma once

#include <chrono>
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

class smtpWriter final : public Writer {
 public:
  smtpWriter(std::string senderAddress, std::string senderName, std::vector<std::string> recipientAddresses,
             std::string hostName, std::string hostPort, std::string userName, std::string password,
             std::optional<std::vector<std::string>> caCertDirPaths, std::string subject,
             std::vector<std::string> mailHeaders);

  // One mail; the record's length on success.
  Result<size_t> Write(std::string_view bytes) override;
  // "SMTP writer: [%s, %s, %v]" with the server, the sender address and the
  // recipients (never the password).
  std::string String() const override;

  // The message of one record, lines ending with a line feed.
  std::string prepareMessage(std::string_view record) const;

  // Tests only: connect to this "host:port" whatever the host name says
  // (the name still decides TLS demands and certificate checks).
  void setConnectToForTesting(std::string hostPort) { connectTo_ = std::move(hostPort); }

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
  tunvex::Error sendMail(const std::string& message, const std::optional<std::string>& rootCAs) const;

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
