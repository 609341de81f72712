#include "tests/e2e/pg_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace tunvex::e2e {
namespace {

// Codes of the untyped packets a client may send before its start-up
// packet; the server answers the first two with one byte.
constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssEncRequest = 80877104;
constexpr uint32_t kCancelRequest = 80877102;

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Appends what fd has to buf; false at the end of the stream or on an error.
bool readSome(int fd, std::string& buf) {
  char chunk[64 << 10];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

struct PgProxy::Conn {
  int client = -1;
  int server = -1;
  int wake[2] = {-1, -1};  // Release wakes the connection's thread
  std::string fromClient;  // read, not yet forwarded
  std::string fromServer;
  bool started = false;       // the client has sent its start-up packet
  int singleByteAnswers = 0;  // one-byte answers of the server still due
  bool closeAfterStartup = false;
  bool dropping = false;  // the server's answer is read and dropped
  bool held = false;      // this thread's own view
  bool released = false;  // set by Release, under the proxy's lock

  ~Conn() {
    for (int fd : {client, server, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

PgProxy::PgProxy(std::string serverHost, std::string serverPort)
    : host_(std::move(serverHost)), serverPort_(std::move(serverPort)) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0) {
    throw std::runtime_error("proxy cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

PgProxy::~PgProxy() {
  const char b = 0;
  (void)!::write(stopPipe_[1], &b, 1);
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  conns_.clear();
  for (int fd : {listen_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void PgProxy::LoseAnswerTo(std::string query) {
  std::lock_guard<std::mutex> lock(mu_);
  loseAnswerTo_ = std::move(query);
}

void PgProxy::RefuseAfterLostAnswer(int refusals) {
  std::lock_guard<std::mutex> lock(mu_);
  refuseAfterLoss_ = refusals;
}

void PgProxy::startOutage(const Conn& lost) {
  std::lock_guard<std::mutex> lock(mu_);
  refusing_ = refuseAfterLoss_;
  refuseAfterLoss_ = 0;
  if (refusing_ == 0) return;
  for (const std::shared_ptr<Conn>& c : conns_) {
    if (c.get() == &lost) continue;
    ::shutdown(c->client, SHUT_RDWR);
    ::shutdown(c->server, SHUT_RDWR);
  }
}

void PgProxy::CloseAfterStartup() {
  std::lock_guard<std::mutex> lock(mu_);
  closeAfterStartup_ = true;
}

void PgProxy::HoldAt(std::string query) {
  std::lock_guard<std::mutex> lock(mu_);
  holdAt_ = std::move(query);
}

bool PgProxy::AwaitHeld(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ != nullptr; });
}

void PgProxy::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ == nullptr) return;
  held_->released = true;
  const char b = 0;
  (void)!::write(held_->wake[1], &b, 1);
  held_ = nullptr;
}

void PgProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (refusing_ != 0) {
        if (refusing_ > 0) --refusing_;
        ::close(client);
        continue;
      }
    }
    auto c = std::make_shared<Conn>();
    c->client = client;
    c->server = connectTo(host_, serverPort_);
    noDelay(c->client);
    noDelay(c->server);
    if (c->server < 0 || ::pipe2(c->wake, O_CLOEXEC) != 0) continue;  // the client sees its connection closed
    std::lock_guard<std::mutex> lock(mu_);
    c->closeAfterStartup = closeAfterStartup_;
    closeAfterStartup_ = false;
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void PgProxy::serve(const std::shared_ptr<Conn>& c) {
  for (;;) {
    pollfd fds[4] = {
        {stopPipe_[0], POLLIN, 0}, {c->wake[0], POLLIN, 0}, {c->client, POLLIN, 0}, {c->server, POLLIN, 0}};
    const nfds_t n = c->held ? 2 : 4;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      char drain[16];
      (void)!::read(c->wake[0], drain, sizeof drain);
      std::unique_lock<std::mutex> lock(mu_);
      if (!c->released) continue;
      c->released = false;
      c->held = false;
      lock.unlock();
      // What waited goes on as if nothing had stopped it.
      if (!clientMessages(*c) || !serverMessages(*c)) break;
      continue;
    }
    if (c->held) continue;
    if (fds[2].revents != 0 && (!readSome(c->client, c->fromClient) || !clientMessages(*c))) break;
    if (c->held) continue;
    if (fds[3].revents != 0 && (!readSome(c->server, c->fromServer) || !serverMessages(*c))) break;
  }
  // Both sides end here: the server's session ends, the client sees its
  // connection closed.
  ::shutdown(c->client, SHUT_RDWR);
  ::shutdown(c->server, SHUT_RDWR);
}

// Forwards every whole message of the client (a rule may stop it), all in
// one send; false when the connection is to end.
bool PgProxy::clientMessages(Conn& c) {
  std::string& b = c.fromClient;
  size_t done = 0;  // bytes of b forwarded
  auto flush = [&] {
    const bool sent = sendAll(c.server, b.data(), done);
    b.erase(0, done);
    done = 0;
    return sent;
  };
  while (!c.held) {
    const std::string_view m = std::string_view(b).substr(done);
    size_t total = 0;
    if (!c.started) {
      if (m.size() < 8) break;
      total = be32(m, 0);
      if (total < 8) return false;
      if (m.size() < total) break;
      const uint32_t code = be32(m, 4);
      if (code == kSslRequest || code == kGssEncRequest) {
        ++c.singleByteAnswers;
      } else if (code != kCancelRequest) {
        c.started = true;
      }
    } else {
      if (m.size() < 5) break;
      total = 1 + size_t(be32(m, 1));
      if (m.size() < total) break;
      if (m[0] == 'Q' && total > 5) {
        const std::string text(m.substr(5, total - 6));  // without the closing NUL
        std::lock_guard<std::mutex> lock(mu_);
        if (!holdAt_.empty() && text == holdAt_) {
          holdAt_.clear();
          c.held = true;
          held_ = &c;
          cv_.notify_all();
          break;  // the query waits in the buffer
        }
        if (!loseAnswerTo_.empty() && text == loseAnswerTo_) {
          loseAnswerTo_.clear();
          c.dropping = true;
        }
      }
    }
    done += total;
  }
  return flush();
}

// Forwards every whole message of the server, all in one send, or drops
// it; false when the connection is to end.
bool PgProxy::serverMessages(Conn& c) {
  std::string& b = c.fromServer;
  std::string out;
  bool end = false;
  size_t at = 0;
  while (!end) {
    const std::string_view m = std::string_view(b).substr(at);
    if (c.singleByteAnswers > 0) {
      if (m.empty()) break;
      out += m[0];
      ++at;
      --c.singleByteAnswers;
      continue;
    }
    if (m.size() < 5) break;
    const size_t total = 1 + size_t(be32(m, 1));
    if (m.size() < total) break;
    const char type = m[0];
    if (c.dropping) {
      end = type == 'Z';  // the whole answer was read
    } else {
      out.append(m.substr(0, total));
      end = type == 'Z' && c.closeAfterStartup;
    }
    at += total;
  }
  b.erase(0, at);
  if (end && c.dropping) startOutage(c);
  return sendAll(c.client, out.data(), out.size()) && !end;
}

}  // namespace tunvex::e2e
