/*
 * Runs the connection writer against real sockets on the loopback address and in temporary
 * directories. A threaded server collects what each connection sends, and because it does so
 * concurrently, its results are checked through eventually. The back-off tests use their own
 * listening sockets and replace the writer's clock, so waits of seconds are stepped over by adding
 * to a variable. Most expectations compare whole error texts, so a change of wording in the writer
 * shows up here.
 */
#include "pkg/logging/conn_writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/logging/logging.h"
#include "pkg/logging/outputs_test_support.h"
#include "pkg/logging/tls_test_support.h"

namespace tunvex::logging {
namespace {

using testing::eventually;

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// When binding fails it returns -1 and leaves *port as it was.
int listenLoopback(int type, int* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return -1;
  // Datagram sockets take no connections and receive as soon as they are bound.
  if (type == SOCK_STREAM) listen(fd, 16);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A TCP server on 127.0.0.1 that keeps what each connection sends, with
// TLS when given a context.
class loopbackServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // the acceptor thread first runs.
  explicit loopbackServer(std::shared_ptr<SSL_CTX> tls = nullptr) : tls_(std::move(tls)) {
    listenFd_ = listenLoopback(SOCK_STREAM, &port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~loopbackServer() {
    // Shutting the socket down wakes the blocked accept4 and ends acceptLoop. The join must come
    // before handlers_ is walked, since acceptLoop appends to it, and the descriptor is closed
    // only when no thread uses it.
    shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    close(listenFd_);
    {
      // The lock is released before the joins, because each handler needs mu_ to finish.
      std::lock_guard l(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
  }

  std::vector<std::string> Received() {
    std::lock_guard l(mu_);
    return received_;
  }
  int HandshakeFailures() {
    std::lock_guard l(mu_);
    return handshakeFailures_;
  }
  // Resets every open connection (the peer goes away abruptly).
  void ResetAll() {
    std::lock_guard l(mu_);
    for (int fd : open_) {
      // Lingering for zero seconds turns the close at the end of serve into a reset. The shutdown
      // wakes the handler's blocked read so that it gets there.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      shutdown(fd, SHUT_RDWR);
    }
  }

  int port = 0;

 private:
  void acceptLoop() {
    while (true) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Held until the handler is stored, so serve cannot look for its descriptor in open_ before
      // it is there. The index follows the order of acceptance: the second connection fills
      // Received()[1].
      std::lock_guard l(mu_);
      size_t index = received_.size();
      received_.emplace_back();
      open_.push_back(fd);
      handlers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }
  void serve(int fd, size_t index) {
    // SSL_set_fd uses OpenSSL's ordinary socket BIO, whose writes can raise SIGPIPE, and one test
    // below restores the default action for that signal.
    testing::blockSigpipeInThisThread();
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_.get());
      SSL_set_fd(ssl, fd);
      // A failed handshake is only counted. The read loop below then ends at its first SSL_read,
      // so the connection keeps an empty string in received_.
      if (SSL_accept(ssl) != 1) {
        std::lock_guard l(mu_);
        ++handshakeFailures_;
      }
    }
    char buf[4096];
    while (true) {
      int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(read(fd, buf, sizeof buf));
      if (n <= 0) break;
      // Taken only after the read returns, so a silent connection does not block the others or
      // Received.
      std::lock_guard l(mu_);
      received_[index].append(buf, static_cast<size_t>(n));
    }
    if (ssl != nullptr) SSL_free(ssl);
    std::lock_guard l(mu_);
    // Removed from open_ before the close and under the same lock, so ResetAll and the destructor
    // never act on a number that has been reused.
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    close(fd);
  }

  std::shared_ptr<SSL_CTX> tls_;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<int> open_;
  // One string per accepted connection, holding all its bytes; boundaries between records on the
  // same connection are not kept.
  std::vector<std::string> received_;
  int handshakeFailures_ = 0;
};

TEST(ConnWriter, OneConnectionOrOnePerRecord) {
  for (bool perRecord : {false, true}) {
    SCOPED_TRACE(perRecord);
    loopbackServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port);
    auto w = NewConnWriter("tcp", addr, perRecord);
    for (const char* r : {"a\n", "b\n", "c\n"}) {
      Result<size_t> n = w->Write(r);
      ASSERT_TRUE(n.ok()) << n.err.Text();
      EXPECT_EQ(n.value, 2u);
    }
    // The grouping shows how many connections were made: three strings with a connection per
    // record, one string "a\nb\nc\n" with a shared one.
    std::vector<std::string> want =
        perRecord ? std::vector<std::string>{"a\n", "b\n", "c\n"} : std::vector<std::string>{"a\nb\nc\n"};
    EXPECT_TRUE(eventually([&] { return server.Received() == want; })) << server.Received().size();
    // In the per-record case nothing is open any more, and Close still returns no error.
    EXPECT_FALSE(w->Close());
  }
}

TEST(ConnWriter, ReconnectsAfterAFailedWriteWithoutSIGPIPE) {
  std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process
  loopbackServer server;
  auto w = NewConnWriter("tcp", "127.0.0.1:" + std::to_string(server.port), false);
  ASSERT_TRUE(w->Write("one\n").ok());
  // Waits until the handler has read the record, so ResetAll is sure to find its connection in
  // open_.
  ASSERT_TRUE(eventually([&] { return server.Received() == std::vector<std::string>{"one\n"}; }));
  server.ResetAll();
  tunvex::Error failed;
  // Writes just after the reset can still succeed, since the kernel takes the bytes before it
  // learns that the peer is gone. The loop allows 200 tries 5 ms apart, about a second.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = w->Write("lost\n").err;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(failed);
  const std::string prefix = "write tcp 127.0.0.1:" + std::to_string(server.port) + ": ";
  // Only the prefix is compared, because the reason depends on timing: a reset connection or a
  // broken pipe.
  EXPECT_EQ(failed.Text().substr(0, prefix.size()), prefix) << failed.Text();
  ASSERT_TRUE(w->Write("two\n").ok());  // a new connection
  // Lost records that were accepted belong to the first connection, so only the second string is
  // checked for its content.
  EXPECT_TRUE(eventually([&] {
    auto r = server.Received();
    return r.size() == 2 && r[1] == "two\n";
  }));
}

TEST(ConnWriter, DialFailures) {
  int port = 0;
  close(listenLoopback(SOCK_STREAM, &port));  // a port nobody listens on
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string net, addr, want;
  };
  // The three cases fail at different stages: connecting, recognising the network and splitting
  // the address. An unknown network is reported without the address.
  const Case cases[] = {
      {"tcp", addr, "dial tcp " + addr + ": connect: connection refused"},
      {"foo", addr, "dial foo: unknown network foo"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    Result<size_t> r = NewConnWriter(c.net, c.addr, false)->Write("x");
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_EQ(r.value, 0u);
  }
}

// A peer that cannot be reached is dialled again only after a back-off
// that doubles with each failed dial; the records meanwhile fail with the
// last dial error.
TEST(ConnWriter, BacksOffBetweenFailedDials) {
  char tmpl[] = "/tmp/vexlog_conn_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/log.sock";
  // Time moves only where the test adds to now, which the writer's clock reads by reference.
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto w = NewConnWriter("unix", path, false);
  w->SetClock([&] { return now; });
  const std::string refused = "dial unix " + path + ": connect: no such file or directory";

  EXPECT_EQ(w->Write("lost 1\n").err.Text(), refused);  // next dial 1 s on
  now += std::chrono::seconds(1);
  EXPECT_EQ(w->Write("lost 2\n").err.Text(), refused);  // dialled again: next dial 2 s on

  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  // From the listen after this on, a dial would succeed, so a refusal below can only be the
  // remembered error.
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(server, 4), 0);
  // 1 ms short of the 2 s wait that followed the second failure.
  now += std::chrono::milliseconds(1999);
  Result<size_t> waiting = w->Write("lost 3\n");
  EXPECT_EQ(waiting.err.Text(), refused) << "dialled within the back-off";
  EXPECT_EQ(waiting.value, 0u);

  // Now exactly 2 s have passed. The writer holds back only while the clock is before the next
  // dial time, so this write dials.
  now += std::chrono::milliseconds(1);
  Result<size_t> sent = w->Write("delivered\n");
  ASSERT_TRUE(sent.ok()) << sent.err.Text();
  int conn = accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char buf[64];
  ssize_t n = recv(conn, buf, sizeof buf, 0);
  // A failed recv returns -1, which the max turns into an empty string, so the comparison fails
  // plainly instead of asking for a huge length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "delivered\n");
  EXPECT_FALSE(w->Close());
  close(conn);
  close(server);
  std::filesystem::remove_all(dir);
}

// A peer that accepts and never reads: a write that reaches the send time
// limit starts the back-off as a failed dial does, so the records that
// follow fail at once instead of each waiting out the limit.
TEST(ConnWriter, BacksOffAfterAWriteTimeOut) {
  int port = 0;
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accept4 does not wait
  int small = 4096;  // inherited by the connections: no room to grow into
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(listen(server, 16), 0);
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  std::vector<int> accepted;
  auto dials = [&] {  // connections made so far
    // The kernel completes connections up to the backlog without an accept, so they can be counted
    // after the write. The descriptors are kept open and unread, which is what makes the writer
    // run into its limit.
    for (int fd; (fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) accepted.push_back(fd);
    return accepted.size();
  };

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto w = NewConnWriter("tcp", addr, false);
  w->SetClock([&] { return now; });
  // This limit is a socket option and runs in real time, unlike the back-off, so it is kept short.
  w->setWriteTimeoutForTesting(std::chrono::milliseconds(20));
  // 32 << 20 is 33554432 bytes, so the send loop gets part of it into the buffers and then stalls.
  const std::string big(32 << 20, 'x');  // more than the socket buffers on both sides hold
  const std::string timedOut = "write tcp " + addr + ": i/o timeout";
  // A null record stands for the short line.
  struct Step {
    std::chrono::milliseconds advance;
    const std::string* record;
    std::string err;  // empty: written
    size_t dials;
  };
  // A fresh timeout and a remembered one have the same text, so the number of connections tells
  // them apart. It stays at 1 after 999 ms, rises to 2 at 1 s, stays there for 1999 ms and rises
  // to 3 at 2 s.
  const Step steps[] = {
      {std::chrono::milliseconds(0), &big, timedOut, 1},     // back-off 1 s
      {std::chrono::milliseconds(999), &big, timedOut, 1},   // within it: no dial, no wait
      {std::chrono::milliseconds(1), &big, timedOut, 2},     // a new connection times out too: back-off 2 s
      {std::chrono::milliseconds(1999), &big, timedOut, 2},  //
      {std::chrono::milliseconds(1), nullptr, "", 3},        // a record that fits is written
  };
  const std::string line = "fits\n";
  for (const Step& s : steps) {
    now += s.advance;
    Result<size_t> r = w->Write(s.record != nullptr ? *s.record : line);
    EXPECT_EQ(r.err.Text(), s.err);
    EXPECT_EQ(dials(), s.dials);
  }
  EXPECT_FALSE(w->Close());
  for (int fd : accepted) close(fd);
  close(server);
}

// Both records are sent before the first recv; the bound socket queues them. Each recv returns one
// datagram, so the comparison also shows that records are neither merged nor split.
TEST(ConnWriter, Datagrams) {
  int port = 0;
  int fd = listenLoopback(SOCK_DGRAM, &port);
  auto w = NewConnWriter("udp4", "127.0.0.1:" + std::to_string(port), false);
  ASSERT_TRUE(w->Write("dgram one").ok());
  ASSERT_TRUE(w->Write("dgram two").ok());
  char buf[64];
  for (const char* want : {"dgram one", "dgram two"}) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), want);
  }
  close(fd);
}

TEST(ConnWriter, TLSVerifiesChainAndName) {
  const testing::testCert ca = testing::makeCert("vexlog test CA", nullptr);
  const testing::testCert other = testing::makeCert("another CA", nullptr);
  // The certificate carries the DNS name localhost and no IP entry, which the first refusal below
  // depends on.
  const testing::testCert server = testing::makeCert("localhost", &ca, "DNS:localhost");
  loopbackServer tlsServer(testing::serverContext(server));
  const std::string port = std::to_string(tlsServer.port);

  auto good = newTLSWriter("tcp", "localhost:" + port, false, tlsConfig{ca.certPem});
  Result<size_t> r = good->Write("secret record\n");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  ASSERT_TRUE(good->Write("second\n").ok());
  EXPECT_FALSE(good->Close());
  // Both records arrive in one string, so the second write reused the session of the first.
  EXPECT_TRUE(eventually([&] { return tlsServer.Received() == std::vector<std::string>{"secret record\nsecond\n"}; }));

  struct Case {
    std::string addr;
    std::string roots;
    std::string reason;
  };
  // Each case breaks one check and keeps the other intact: the first has the right root and a
  // wrong name, the second the right name and a wrong root.
  const Case refusals[] = {
      {"127.0.0.1:" + port, ca.certPem, "IP address mismatch"},  // the certificate names localhost only
      {"localhost:" + port, other.certPem, "unable to get local issuer certificate"},
  };
  for (const Case& c : refusals) {
    Result<size_t> bad = newTLSWriter("tcp", c.addr, false, tlsConfig{c.roots})->Write("must not leave\n");
    EXPECT_EQ(bad.err.Text(), "dial tcp " + c.addr + ": tls: " + c.reason);
  }
  // The client gives up as soon as it rejects the certificate, so SSL_accept fails on the server
  // as well, once for each refused case.
  EXPECT_TRUE(eventually([&] { return tlsServer.HandshakeFailures() == 2; }));
  // One good connection and two refused ones. The empty strings at 1 and 2 show that the record
  // never reached the server's application data.
  EXPECT_EQ(tlsServer.Received().size(), 3u);
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(tlsServer.Received()[i], "");

  // The network type is checked before any dial, so nothing has to listen on that port.
  EXPECT_EQ(newTLSWriter("udp", "localhost:1", false, {})->Write("x").err.Text(),
            "dial udp localhost:1: TLS needs a stream network");
}

// tls="true" in a configuration document makes the records travel inside
// TLS: the TLS loopback server reads them after a good handshake, while the
// same document without it fails the server's handshake. The document's
// writer trusts the system's roots, which OpenSSL lets the test extend
// with SSL_CERT_FILE.
TEST(ConnWriter, TLSFromAConfigurationDocument) {
  const testing::testCert ca = testing::makeCert("vexlog test CA", nullptr);
  const testing::testCert cert = testing::makeCert("localhost", &ca, "DNS:localhost");
  char tmpl[] = "/tmp/vexlog_roots_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, ca.certPem.data(), ca.certPem.size()), static_cast<ssize_t>(ca.certPem.size()));
  close(fd);
  // The variable must be set before the logger dials, because the default roots are loaded while a
  // connection is being made.
  ASSERT_EQ(setenv("SSL_CERT_FILE", tmpl, 1), 0);

  struct Case {
    std::string tlsAttribute;
    std::vector<std::string> received;
    int handshakeFailures;
  };
  // The expected {""} is one accepted connection without any decrypted data: the record sent in
  // clear is read as a broken handshake and counted as the one failure.
  const Case cases[] = {
      {" tls=\"true\"", {"over tls\n"}, 0}, {"", {""}, 1},  // in clear: no record reaches the TLS server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tlsAttribute);
    // A new server for each case, so connections and handshake failures are counted from zero.
    loopbackServer tlsServer(testing::serverContext(cert));
    // The format yields only the message and a newline, so the server's string can be compared as
    // a whole.
    Result<LoggerPtr> logger =
        LoggerFromConfigAsString("<vexlog type=\"sync\"><outputs formatid=\"m\"><conn net=\"tcp\" addr=\"localhost:" +
                                 std::to_string(tlsServer.port) + "\"" + c.tlsAttribute +
                                 "/></outputs><formats><format id=\"m\" format=\"%Msg%n\"/></formats></vexlog>");
    ASSERT_TRUE(logger.ok()) << logger.err.Text();
    logger.value->Infof("over %s", "tls");
    logger.value->Close();
    EXPECT_TRUE(eventually([&] { return tlsServer.Received() == c.received; })) << tlsServer.Received().size();
    EXPECT_TRUE(eventually([&] { return tlsServer.HandshakeFailures() == c.handshakeFailures; }));
  }
  // The environment belongs to the whole process, so the setting is withdrawn for tests that run
  // later.
  unsetenv("SSL_CERT_FILE");
  unlink(tmpl);
}

}  // namespace
}  // namespace tunvex::logging
