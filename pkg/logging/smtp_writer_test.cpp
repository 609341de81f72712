/*
 * Runs the mail writer against servers on the loopback address and checks what arrives on the
 * wire. The scripted server answers sessions one at a time on its own thread and stores a session
 * once it has ended, so a test writes a record, waits in Sessions and then compares the commands
 * and data. The writer is pointed at that server's port while keeping the host name under test,
 * which lets a remote name be tried locally. The back-off test uses a bare listening socket and a
 * clock it moves by hand instead.
 */
#include "pkg/logging/smtp_writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/logging/tls_test_support.h"

namespace tunvex::logging {
namespace {

namespace fs = std::filesystem;

// One SMTP session as the scripted server saw it.
struct session {
  std::vector<std::string> commands;  // client lines outside DATA (AUTH payloads included)
  std::string data;                   // the DATA bytes before the final "."
  // Set only after the server's side of the TLS handshake has succeeded.
  bool tls = false;
};

// A scripted SMTP server on 127.0.0.1: serves sessions one after the other.
class smtpServer {
 public:
  // The port is left at 0 in the bind call, so the kernel picks a free one and getsockname reads
  // it back. The thread starts last, when the socket is already listening; a client that connects
  // before the first accept waits in the queue.
  smtpServer(bool offerStartTLS, bool offerAuth, std::shared_ptr<SSL_CTX> tls = nullptr)
      : offerStartTLS_(offerStartTLS), offerAuth_(offerAuth), tls_(std::move(tls)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), len);
    listen(listenFd_, 4);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~smtpServer() {
    // Shutting the listening socket down makes a blocked accept4 fail, which ends run(). The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // may still call accept4 on it.
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  // The sessions once at least n have ended (the server may still be
  // reading the end of the last one when the writer returns).
  std::vector<session> Sessions(size_t n) {
    // The wait is bounded. After ten seconds the sessions so far are returned, which is why
    // callers check the size before they index.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      {
        // The lock covers only the check and the copy. Held through the sleep, it would keep the
        // server thread from storing its session.
        std::lock_guard l(mu_);
        if (sessions_.size() >= n || std::chrono::steady_clock::now() > until) return sessions_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  // One client connection. With ssl null, bytes go over the plain socket; after STARTTLS the same
  // calls go through TLS. pending keeps bytes that arrived beyond the line last returned.
  struct conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string pending;
    // Returns one line without its CRLF: with "a\r\nb" pending it gives "a" and keeps "b" for the
    // next call. False means the peer closed or the read failed; an unfinished line is then not
    // delivered.
    bool readLine(std::string& line) {
      while (true) {
        size_t eol = pending.find("\r\n");
        if (eol != std::string::npos) {
          line = pending.substr(0, eol);
          pending.erase(0, eol + 2);
          return true;
        }
        char buf[1024];
        int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(read(fd, buf, sizeof buf));
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
      }
    }
    void send(const std::string& text) {
      if (ssl != nullptr) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
      } else {
        (void)!write(fd, text.data(), text.size());
      }
    }
  };

  void run() {
    // The client may close before a reply is written, and the default action of SIGPIPE would end
    // the whole test process.
    testing::blockSigpipeInThisThread();
    while (true) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The session is filled without the lock, as only this thread sees it, and is moved into the
      // shared list after the connection is closed.
      session s;
      serve(fd, s);
      close(fd);
      std::lock_guard l(mu_);
      sessions_.push_back(std::move(s));
    }
  }

  // Answers one connection until QUIT, a failed read or a failed TLS handshake. Commands are
  // recorded before they are answered, so refused ones show up too.
  void serve(int fd, session& s) {
    conn c;
    c.fd = fd;
    c.send("220 localhost ESMTP scripted\r\n");
    std::string line;
    while (c.readLine(line)) {
      s.commands.push_back(line);
      // SMTP verbs are case-insensitive, hence the upper-casing. A line without a blank, such as
      // "DATA", is taken whole because find returns npos.
      std::string verb = line.substr(0, line.find(' '));
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO") {
        // "250-" marks a reply line with more to follow and "250 " the last one, so the 8BITMIME
        // line has to stay at the end.
        std::string reply = "250-localhost\r\n";
        // Inside TLS the extension is no longer announced, since the connection is already
        // encrypted.
        if (offerStartTLS_ && c.ssl == nullptr) reply += "250-STARTTLS\r\n";
        if (offerAuth_) reply += "250-AUTH PLAIN\r\n";
        c.send(reply + "250 8BITMIME\r\n");
      } else if (verb == "STARTTLS" && tls_) {
        c.send("220 ready\r\n");
        c.ssl = SSL_new(tls_.get());
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) break;
        // Bytes that came in clear behind the STARTTLS line are dropped, so they are not read as
        // commands of the encrypted session.
        c.pending.clear();
        s.tls = true;
      } else if (verb == "AUTH") {
        // A bare "AUTH PLAIN" is answered with an empty challenge and the credentials follow on a
        // line of their own, recorded as a separate command. Credentials sent on the same line
        // need no second read.
        if (line == "AUTH PLAIN") {
          c.send("334 \r\n");
          if (!c.readLine(line)) break;
          s.commands.push_back(line);
        }
        // Whatever was sent is accepted; the tests compare the recorded payload themselves.
        c.send("235 accepted\r\n");
      } else if (verb == "MAIL" || verb == "RCPT") {
        c.send("250 ok\r\n");
      } else if (verb == "DATA") {
        c.send("354 go ahead\r\n");
        while (c.readLine(line) && line != ".") s.data += line + "\r\n";
        // The lines were stored as received, so a doubled leading dot is still doubled in data.
        c.send("250 queued\r\n");
      } else if (verb == "QUIT") {
        c.send("221 bye\r\n");
        break;
      } else {
        c.send("502 not implemented\r\n");
      }
    }
    // SSL_set_fd does not hand over ownership of the descriptor, so run() still has to close it.
    if (c.ssl != nullptr) SSL_free(c.ssl);
  }

  bool offerStartTLS_, offerAuth_;
  // When null, STARTTLS is answered with 502 even if it was offered.
  std::shared_ptr<SSL_CTX> tls_;
  int listenFd_ = -1;
  std::thread thread_;
  // Guards sessions_, which the server thread appends to and the test thread copies.
  std::mutex mu_;
  std::vector<session> sessions_;
};

// A distinctive text, so that searching an error or description for it cannot match by chance.
constexpr std::string_view kPassword = "Pa55-w0rd-never-shown";

// The host name given here decides the TLS demands, while the connection goes to the scripted
// server, so a name such as "mail.example.test" needs no DNS entry.
std::shared_ptr<smtpWriter> writerFor(const std::string& host, const smtpServer& server,
                                      std::optional<std::vector<std::string>> caDirs = std::nullopt,
                                      std::vector<std::string> headers = {}) {
  auto w = NewSMTPWriter("app@example.test", "App Server", {"ops@example.test", "dev@example.test"}, host,
                         std::to_string(server.port), "app", std::string(kPassword), std::move(caDirs),
                         "Diagnostic message from server: ", std::move(headers));
  w->setConnectToForTesting(server.hostPort());
  return w;
}

// EVP_EncodeBlock writes 4 characters for 3 input bytes or part of them, plus a closing NUL. Five
// bytes need 4 * 2 + 1 = 9; the resize to the returned 8 drops the NUL.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(SMTPWriter, MessageFramingOnTheWire) {
  smtpServer server(false, true);
  auto w = writerFor("127.0.0.1", server, std::nullopt, {"X-Env: test", "X-Node: n1"});
  EXPECT_EQ(w->prepareMessage("rec"),
            "From: App Server <app@example.test>\nSubject: Diagnostic message from server: \n"
            "X-Env: test\nX-Node: n1\n\nrec");
  // The second line begins with a dot to force dot-stuffing, and the last has no line feed, so the
  // writer must end it itself.
  const std::string record = "first line\n.starts with a dot\nlast";
  Result<size_t> r = w->Write(record);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // The result counts the record's bytes, not those of the mail built around it.
  EXPECT_EQ(r.value, record.size());

  std::vector<session> s = server.Sessions(1);
  ASSERT_EQ(s.size(), 1u);
  // Loopback without TLS: authentication allowed.
  const std::vector<std::string> want = {"EHLO localhost",
                                         "AUTH PLAIN",
                                         base64(std::string("\0app\0", 5) + std::string(kPassword)),
                                         "MAIL FROM:<app@example.test>",
                                         "RCPT TO:<ops@example.test>",
                                         "RCPT TO:<dev@example.test>",
                                         "DATA",
                                         "QUIT"};
  EXPECT_EQ(s[0].commands, want);
  EXPECT_EQ(s[0].data,
            "From: App Server <app@example.test>\r\nSubject: Diagnostic message from server: \r\n"
            "X-Env: test\r\nX-Node: n1\r\n\r\n"
            "first line\r\n..starts with a dot\r\nlast\r\n");

  ASSERT_TRUE(w->Write("second\r\n").ok());  // one mail per record; CRLF kept as it is
  s = server.Sessions(2);
  ASSERT_EQ(s.size(), 2u);
  // The last 10 characters are CRLF, the 6 letters and CRLF. A doubled carriage return or an extra
  // empty line would shift them and fail the comparison.
  EXPECT_EQ(s[1].data.substr(s[1].data.size() - 10), "\r\nsecond\r\n");
}

TEST(SMTPWriter, RemoteHostNeedsSTARTTLSForTheCredentials) {
  const testing::testCert ca = testing::makeCert("vexlog mail CA", nullptr);
  const testing::testCert cert = testing::makeCert("mail.example.test", &ca, "DNS:mail.example.test");
  char tmpl[] = "/tmp/vexlog_smtp_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // writer reads the folder.
  std::ofstream(dir / "ca.pem") << ca.certPem;

  {
    // No STARTTLS offered: nothing is authenticated or sent.
    smtpServer server(false, true);
    Result<size_t> r = writerFor("mail.example.test", server)->Write("record");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.value, 0u);
    // The error text must not carry the password, yet must name STARTTLS as the reason.
    EXPECT_EQ(r.err.Text().find(kPassword), std::string::npos);
    EXPECT_NE(r.err.Text().find("STARTTLS"), std::string::npos) << r.err.Text();
    std::vector<session> s = server.Sessions(1);
    ASSERT_EQ(s.size(), 1u);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    for (const std::string& c : s[0].commands) {
      EXPECT_EQ(c.rfind("AUTH", 0), std::string::npos) << c;
      EXPECT_EQ(c.rfind("MAIL", 0), std::string::npos) << c;
    }
  }
  {
    // STARTTLS offered and the certificate checked against the CA folder.
    smtpServer server(true, true, testing::serverContext(cert));
    auto w = writerFor("mail.example.test", server, std::vector<std::string>{dir.string()});
    Result<size_t> r = w->Write("over tls");
    ASSERT_TRUE(r.ok()) << r.err.Text();
    std::vector<session> s = server.Sessions(1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].tls);
    ASSERT_GE(s[0].commands.size(), 4u);
    // The first command is the EHLO in clear. After the handshake the client has to ask for the
    // extensions again, so a second EHLO comes before the credentials.
    EXPECT_EQ(s[0].commands[1], "STARTTLS");
    EXPECT_EQ(s[0].commands[2], "EHLO localhost");
    EXPECT_EQ(s[0].commands[3], "AUTH PLAIN");
    // The 12 characters are CRLF, the 8 of the record and CRLF.
    EXPECT_EQ(s[0].data.substr(s[0].data.size() - 12), "\r\nover tls\r\n");
    EXPECT_EQ(w->String().find(kPassword), std::string::npos);
  }
  {
    // A certificate for another name is refused.
    const testing::testCert wrong = testing::makeCert("other.example.test", &ca, "DNS:other.example.test");
    smtpServer server(true, true, testing::serverContext(wrong));
    Result<size_t> r = writerFor("mail.example.test", server, std::vector<std::string>{dir.string()})->Write("x");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text().find(kPassword), std::string::npos);
    std::vector<session> s = server.Sessions(1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].data.empty());
  }
  fs::remove_all(dir);
}

TEST(SMTPWriter, CAFolderErrors) {
  char tmpl[] = "/tmp/vexlog_smtp_ca_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const testing::testCert ca = testing::makeCert("CA", nullptr);
  std::ofstream(dir / "a.PEM") << ca.certPem;  // wrong case: not read
  std::ofstream(dir / "notes.pem") << "no certificate here\n";
  smtpServer server(false, false);
  struct Case {
    std::vector<std::string> dirs;
    std::string want;
  };
  // The second case also shows that the suffix is matched by case: had "a.PEM" been read, the
  // folder would have held a certificate. The first passes an empty list, which is not the same as
  // passing none.
  const Case cases[] = {
      {{}, "invalid PEM file paths"},
      {{dir.string()}, "invalid PEM content"},
      {{dir.string() + "/missing"}, "Cannot open file: Cannot open directory " + dir.string() + "/missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(writerFor("127.0.0.1", server, c.dirs)->Write("x").err.Text(), c.want);
  EXPECT_TRUE(server.Sessions(0).empty());  // nothing sent
  fs::remove_all(dir);
}

// A server that accepts and never speaks: a mail that fails on the time
// limit starts a back-off within which records fail at once, without a
// connection.
TEST(SMTPWriter, BacksOffAfterATimeOut) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accept4 does not wait
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(listen(server, 16), 0);
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  // Accepted sockets stay open until the end of the test; closing one early would show the client
  // a disconnect instead of silence.
  std::vector<int> accepted;
  auto connections = [&] {  // made so far
    for (int fd; (fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted.push_back(fd);
    return accepted.size();
  };

  // The test owns this time and the writer reads it by reference, so back-off periods pass without
  // waiting. It starts an hour past zero, the value a default time point has.
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto w = NewSMTPWriter("app@example.test", "App", {"ops@example.test"}, "127.0.0.1",
                         std::to_string(ntohs(sa.sin_port)), "", "", std::nullopt, "s", {});
  w->SetClock([&] { return now; });
  // Long enough that the connection is always made before the limit, even
  // on a loaded machine: what times out is the wait for the greeting.
  w->setTimeLimitForTesting(std::chrono::milliseconds(500));
  struct Step {
    std::chrono::milliseconds advance;
    size_t connections;
  };
  // The connection counts are running totals. At 999 ms the first back-off still holds; 1 ms more
  // completes the second, so a new connection is made. The same happens at 1999 ms and 2000 ms
  // after the second time-out.
  const Step steps[] = {
      {std::chrono::milliseconds(0), 1},     // times out: back-off 1 s
      {std::chrono::milliseconds(999), 1},   // within it: no connection, no wait
      {std::chrono::milliseconds(1), 2},     // times out again: back-off 2 s
      {std::chrono::milliseconds(1999), 2},  //
      {std::chrono::milliseconds(1), 3},
  };
  for (const Step& s : steps) {
    now += s.advance;
    Result<size_t> r = w->Write("record");
    // The same text is expected within the back-off, where the stored error is returned again.
    EXPECT_NE(r.err.Text().find("Timeout was reached"), std::string::npos) << r.err.Text();
    EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(connections(), s.connections);
  }
  for (int fd : accepted) close(fd);
  close(server);
}

TEST(SMTPWriter, LoopbackHosts) {
  // Covers upper case, brackets around an IPv6 address and the edges of the 127 block. The last
  // entry shows that a name merely starting with "localhost" does not count.
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"::1", true},
      {"[::1]", true},
      {"128.0.0.1", false},
      {"::2", false},
      {"10.0.0.1", false},
      {"mail.example.test", false},
      {"localhost.evil.test", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace tunvex::logging
