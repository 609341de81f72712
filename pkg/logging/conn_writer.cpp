/*
 * Sends log records over a TCP, UDP or Unix socket that is dialled by the first write, optionally
 * inside TLS. Write checks the back-off, calls connect when there is no usable connection, and
 * passes the bytes to connection::write. connect builds the new connection in a local and moves it
 * into innerWriter only after the dial and any handshake have succeeded. A failed dial or
 * timed-out send goes through noteFailure, whose stored error and next dial time the following
 * Write consults. No lock is taken, so calls on one writer must be serialised by the caller.
 */
#include "pkg/logging/conn_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include "pkg/base/fmt.h"

namespace tunvex::logging {
namespace {

using Clock = std::chrono::steady_clock;

// Reasons in lower case like the rest of an error text; acronyms kept.
std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  // A capital followed by a small letter is an ordinary word, so "Connection refused" becomes
  // "connection refused"; two leading capitals are left alone. The casts are needed because the
  // ctype functions are undefined for negative char values.
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

// The newest OpenSSL error of this thread, or what.
std::string sslErrorText(std::string_view what) {
  unsigned long e = ERR_get_error();
  // Drops whatever else is queued, so a later failure on this thread is not explained by leftovers
  // of this one.
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct netKind {
  int family;  // AF_UNSPEC, AF_INET, AF_INET6 or AF_UNIX
  int socktype;
};

// Matches exactly and by case: "TCP" gives nullopt, which connect reports as an unknown network.
// AF_UNSPEC leaves the choice between IPv4 and IPv6 to the lookup.
std::optional<netKind> kindOf(std::string_view net) {
  if (net == "tcp") return netKind{AF_UNSPEC, SOCK_STREAM};
  if (net == "tcp4") return netKind{AF_INET, SOCK_STREAM};
  if (net == "tcp6") return netKind{AF_INET6, SOCK_STREAM};
  if (net == "udp") return netKind{AF_UNSPEC, SOCK_DGRAM};
  if (net == "udp4") return netKind{AF_INET, SOCK_DGRAM};
  if (net == "udp6") return netKind{AF_INET6, SOCK_DGRAM};
  if (net == "unix") return netKind{AF_UNIX, SOCK_STREAM};
  if (net == "unixgram") return netKind{AF_UNIX, SOCK_DGRAM};
  if (net == "unixpacket") return netKind{AF_UNIX, SOCK_SEQPACKET};
  return std::nullopt;
}

// "host:port", "[v6]:port" -> host and port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    // For "[::1]:514" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6, "514".
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets, as in "::1", could be split in several ways and is
  // refused. An empty host, as in ":514", is accepted.
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

// Rounds down to whole milliseconds and never goes below 0, because poll takes a negative timeout
// as "wait for ever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Splits the duration for the kernel: 1500 ms becomes 1 s and 500000 us. A zero duration would
// mean no limit at all, so callers must pass at least 1 ms where a limit is wanted.
void setTimeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// connect(2) within the deadline; the socket is blocking again afterwards.
// Returns 0 or an errno value.
int connectWithin(int fd, const sockaddr* sa, socklen_t len, Clock::time_point deadline) {
  // The saved flags are restored at the end because later sends and reads count on a blocking
  // socket: only there do SO_SNDTIMEO and SO_RCVTIMEO have an effect.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, sa, len) != 0) {
    err = errno;
    // In both cases the kernel goes on connecting by itself, so the code waits for the socket to
    // become writable instead of calling connect again.
    if (err == EINPROGRESS || err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        // The remaining time is worked out anew on each retry, so repeated signals cannot stretch
        // the deadline.
        n = ::poll(&p, 1, remainingMs(deadline));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (n < 0) {
        err = errno;
      } else {
        socklen_t l = sizeof err;
        // A failed connect makes the socket writable too. SO_ERROR tells the cases apart: it
        // overwrites err with 0 on success or with the reason.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

// ---- a BIO over the socket that never raises SIGPIPE ----

int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The retry flags are cleared and never set, so a send that runs into the socket's time limit
// reaches the caller as SSL_ERROR_SYSCALL with errno still EAGAIN. startTLS and write recognise a
// timeout by exactly that.
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(bioFd(b), data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// OpenSSL flushes during the handshake and takes a result of 0 as failure. Nothing is buffered
// here, so a flush has succeeded already.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// A BIO not marked as initialised refuses reads and writes. No destroy callback is set, so freeing
// the BIO leaves the descriptor open; the connection owns it.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once, at the first TLS connection, and shared by all later ones; a BIO keeps pointing at
// its method, so the table is never freed.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexlog socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

// The trusted roots: the given PEM certificates only, or the system's.
tunvex::Error loadRoots(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return NewError("tls: " + sslErrorText("no trusted roots"));
    return {};
  }
  // The BIO reads straight from pem without copying it, so pem must stay unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so cert is released here whether or not it was added.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM data
  if (added == 0) return NewError("tls: no certificate in the trusted roots");
  return {};
}

}  // namespace

// Owns the descriptor and the TLS objects. The destructor also cleans up after a connect that
// fails halfway, and it sends no close_notify; only close does.
struct connWriter::connection {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool broken = false;    // a TLS error happened: no close_notify
  bool timedOut = false;  // the last write failed at the send time limit

  ~connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Needs a connected fd with its time limits already set, because SSL_connect blocks on it. On
  // error the half-built objects stay in the members for the destructor.
  tunvex::Error startTLS(const std::string& host, const tlsConfig& config) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return NewError("tls: " + sslErrorText("cannot make a context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (tunvex::Error err = loadRoots(ctx, config.RootCAs)) return err;
    ssl = SSL_new(ctx);
    if (ssl == nullptr) return NewError("tls: " + sslErrorText("cannot make a session"));
    in6_addr ip6{};
    in_addr ip4{};
    bool isIP = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // A wildcard must stand for a whole label: "*.example.net" can match, "f*.example.net"
      // cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, host.c_str());
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    BIO* bio = BIO_new(socketMethod());
    if (bio == nullptr) return NewError("tls: " + sslErrorText("cannot make a BIO"));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // The same BIO serves both directions, and the session takes over its single reference, so it
    // must not be freed separately.
    SSL_set_bio(ssl, bio, bio);
    // SSL_get_error consults this thread's error queue, and errno is tested for 0 below, so both
    // must be clean right before the call.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    broken = true;
    long verify = SSL_get_verify_result(ssl);
    // Checked first because it names the real cause, such as "IP address mismatch", where the
    // error queue would only say that verification failed.
    if (verify != X509_V_OK) return NewError(std::string("tls: ") + X509_verify_cert_error_string(verify));
    int e = errno;
    if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && e != 0) {
      return NewError("tls: " + (e == EAGAIN || e == EWOULDBLOCK ? std::string("i/o timeout") : errnoText(e)));
    }
    return NewError("tls: " + sslErrorText("handshake failed"));
  }

  // Returns the count written and an errno-style reason on failure.
  Result<size_t> write(std::string_view bytes, int socktype) {
    timedOut = false;
    if (ssl != nullptr) {
      // SSL_write has no defined result for an empty buffer, so nothing is sent and 0 is reported.
      if (bytes.empty()) return size_t{0};
      ERR_clear_error();
      errno = 0;
      // Partial-write mode is not enabled, so a positive result covers the whole record.
      int rc = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (rc > 0) return static_cast<size_t>(rc);
      broken = true;
      int e = errno;
      if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && e != 0) return NewError(reason(e));
      return NewError("tls: " + sslErrorText("write failed"));
    }
    // One send is one message here, so there is no remainder to continue with.
    if (socktype != SOCK_STREAM) {
      ssize_t n;
      do {
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return NewError(reason(errno));
      return static_cast<size_t>(n);
    }
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Reports the bytes the kernel had already taken, so the count can be above 0 together
        // with an error.
        return Result<size_t>(done, NewError(reason(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // A TLS server sends session tickets after the handshake, which this
  // writer never reads. Closing a socket with unread input resets the
  // connection, and the reset can make the peer drop the last records before
  // it has read them. So the writer half-closes and reads (and drops) what
  // the peer still sends until the peer closes too, for a bounded time.
  void drainBeforeClose() {
    constexpr auto kDrainLimit = std::chrono::milliseconds(500);
    if (::shutdown(fd, SHUT_WR) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    char buf[4096];
    while (true) {
      // The limit covers the whole drain, not each read, so a peer that keeps sending holds up the
      // close for about 500 ms at most.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return;
      // poll can report input that is gone by the time it is read; a blocking recv would then wait
      // beyond the drain limit.
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return;
    }
  }

  // Also records whether the failure was a timeout, which Write reads afterwards to decide on the
  // back-off.
  std::string reason(int e) {
    timedOut = e == EAGAIN || e == EWOULDBLOCK;
    return timedOut ? "i/o timeout" : errnoText(e);
  }

  tunvex::Error close() {
    if (ssl != nullptr && !broken) {
      (void)SSL_shutdown(ssl);  // close_notify; the peer may be gone
      drainBeforeClose();
    }
    int fdToClose = fd;
    // Cleared before closing, so the destructor does not close the same number again after it may
    // have been reused.
    fd = -1;
    if (fdToClose >= 0 && ::close(fdToClose) != 0 && errno != EINTR) return NewError(errnoText(errno));
    return {};
  }
};

connWriter::connWriter(std::string net, std::string addr, bool reconnectOnMsg, bool useTLS, tlsConfig configTLS)
    : reconnectOnMsg(reconnectOnMsg),
      net(std::move(net)),
      addr(std::move(addr)),
      useTLS(useTLS),
      configTLS(std::move(configTLS)),
      clock_([] { return Clock::now(); }) {}

// Defined here because unique_ptr needs the complete connection type to destroy it.
connWriter::~connWriter() = default;

tunvex::Error connWriter::connect() {
  (void)closeConn();
  const std::string what = "dial " + net + " " + addr + ": ";
  std::optional<netKind> kind = kindOf(net);
  if (!kind) return NewError("dial " + net + ": unknown network " + net);
  if (useTLS && kind->socktype != SOCK_STREAM) return NewError(what + "TLS needs a stream network");
  // One deadline is shared by all addresses tried and the handshake: if connecting takes 4 s of
  // the 10, the handshake limits are set to about 6 s. It uses the real clock; SetClock affects
  // only the back-off.
  auto deadline = Clock::now() + kConnDialTimeout;
  auto conn = std::make_unique<connection>();
  std::string host;

  if (kind->family == AF_UNIX) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The name must leave room for a terminating zero in sun_path.
    if (addr.empty() || addr.size() >= sizeof sa.sun_path) return NewError(what + "invalid address");
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // abstract name
    // The exact length matters for abstract names, where every counted byte belongs to the name:
    // "@log" counts 4 bytes, and trailing zeros would name another socket.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
    conn->fd = ::socket(AF_UNIX, kind->socktype | SOCK_CLOEXEC, 0);
    if (conn->fd < 0) return NewError(what + "socket: " + errnoText(errno));
    if (int err = connectWithin(conn->fd, reinterpret_cast<sockaddr*>(&sa), len, deadline)) {
      return NewError(what + "connect: " + errnoText(err));
    }
    host = addr;
  } else {
    std::string port;
    if (!splitHostPort(addr, host, port)) return NewError(what + "missing port in address");
    addrinfo hints{};
    hints.ai_family = kind->family;
    hints.ai_socktype = kind->socktype;
    addrinfo* list = nullptr;
    // A null host without AI_PASSIVE means the loopback address, so ":514" dials this machine.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return NewError(what + "lookup " + host + ": " + ::gai_strerror(rc));
    int lastErr = EHOSTUNREACH;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        lastErr = errno;
        continue;
      }
      lastErr = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, deadline);
      if (lastErr == 0) {
        conn->fd = fd;
        break;
      }
      ::close(fd);
      // With no time left the other addresses could only time out too. A timeout reported by the
      // kernel earlier than that still moves on to the next address.
      if (lastErr == ETIMEDOUT && remainingMs(deadline) == 0) break;
    }
    ::freeaddrinfo(list);
    if (conn->fd < 0) return NewError(what + "connect: " + errnoText(lastErr));
    if (kind->socktype == SOCK_STREAM) {
      int on = 1;
      ::setsockopt(conn->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
  }

  setTimeout(conn->fd, SO_SNDTIMEO, writeTimeout_);
  if (useTLS) {
    // The handshake reads too: bound it by what is left of the dial time.
    setTimeout(conn->fd, SO_RCVTIMEO, std::chrono::milliseconds(std::max(1, remainingMs(deadline))));
    // At least 1 ms, since 0 would switch the limit off.
    setTimeout(conn->fd, SO_SNDTIMEO, std::chrono::milliseconds(std::max(1, remainingMs(deadline))));
    if (tunvex::Error err = conn->startTLS(host, configTLS)) return NewError(what + err.Text());
    setTimeout(conn->fd, SO_SNDTIMEO, writeTimeout_);
    setTimeout(conn->fd, SO_RCVTIMEO, writeTimeout_);  // reads during writes (renegotiation, alerts)
  }
  innerWriter = std::move(conn);
  return {};
}

// Does nothing when no connection is open, so it may be called repeatedly. innerWriter is dropped
// even when closing fails.
tunvex::Error connWriter::closeConn() {
  if (!innerWriter) return {};
  tunvex::Error err = innerWriter->close();
  innerWriter.reset();
  if (err) return NewError("close " + net + " " + addr + ": " + err.Text());
  return {};
}

void connWriter::noteFailure(const tunvex::Error& err) {
  // A set failErr_ marks a running series of failures: the waits are 1, 2, 4, 8, 16 and then 30 s,
  // as 32 is capped.
  backoff_ = failErr_ ? std::min<Clock::duration>(2 * backoff_, kConnDialBackoffMax) : kConnDialBackoffMin;
  nextDial_ = clock_() + backoff_;
  failErr_ = err;
}

Result<size_t> connWriter::Write(std::string_view bytes) {
  if (reconnect || !innerWriter || reconnectOnMsg) {
    // The record is dropped, not queued. The state stays as it is, so the first Write at or after
    // nextDial_ dials.
    if (failErr_ && clock_() < nextDial_) return Result<size_t>(0, failErr_);
    reconnect = false;
    if (tunvex::Error err = connect()) {
      noteFailure(err);
      return Result<size_t>(0, err);
    }
  }
  // connect has accepted net by now, so kindOf cannot be empty here.
  Result<size_t> r = innerWriter->write(bytes, kindOf(net)->socktype);
  if (r.err) {
    // Part of the record may have gone out, so the stream is not continued; connect closes it
    // before dialling.
    reconnect = true;
    r.err = NewError("write " + net + " " + addr + ": " + r.err.Text());
    // A peer that takes no data costs the whole send time limit per
    // attempt: it is waited for no sooner than a peer that cannot be dialled.
    if (innerWriter->timedOut) noteFailure(r.err);
  } else {
    // Only a successful write ends the series. A dial that succeeds before another timed-out write
    // still lets the wait double.
    failErr_ = {};
  }
  // Must come after timedOut is read, because it destroys the connection.
  if (reconnectOnMsg) (void)closeConn();
  return r;
}

tunvex::Error connWriter::Close() { return closeConn(); }

void connWriter::SetClock(std::function<std::chrono::steady_clock::time_point()> now) { clock_ = std::move(now); }

void connWriter::setWriteTimeoutForTesting(std::chrono::milliseconds limit) { writeTimeout_ = limit; }

std::string connWriter::String() const { return fmt::Sprintf("Conn writer: [%s, %s, %v]", net, addr, reconnectOnMsg); }

std::shared_ptr<connWriter> NewConnWriter(std::string net, std::string addr, bool reconnectOnMsg) {
  return std::make_shared<connWriter>(std::move(net), std::move(addr), reconnectOnMsg, false, tlsConfig{});
}

std::shared_ptr<connWriter> newTLSWriter(std::string net, std::string addr, bool reconnectOnMsg, tlsConfig config) {
  return std::make_shared<connWriter>(std::move(net), std::move(addr), reconnectOnMsg, true, std::move(config));
}

}  // namespace tunvex::logging
