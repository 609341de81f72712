// A TCP proxy between the tool and PostgreSQL that the test drives: it
// forwards every byte of every connection, and reads the protocol's message
// frames so it can break one connection at a point the test names (a
// statement of the tool), whatever the timing of the two sides.
//
//   PgProxy proxy("127.0.0.1", env.port);
//   proxy.LoseAnswerTo("COMMIT");   // the server commits, the tool never hears it
//   ... run the tool against 127.0.0.1:proxy.port() ...
//
// Each rule applies once, to the first connection that meets it. Only the
// plain protocol without TLS is read (sslmode=disable).
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tunvex::e2e {

class PgProxy {
 public:
  PgProxy(std::string serverHost, std::string serverPort);
  ~PgProxy();
  PgProxy(const PgProxy&) = delete;
  PgProxy& operator=(const PgProxy&) = delete;

  int port() const { return port_; }

  // The first simple query whose text is `query` goes to the server; the
  // server's whole answer (up to its ready-for-query message) is read and
  // dropped, and both sides of that connection are closed.
  void LoseAnswerTo(std::string query);
  // With LoseAnswerTo: once that answer is lost, the server looks
  // unreachable for a while, as a network outage would leave it: every
  // other connection open then is closed on both sides, and the next
  // `refusals` connections are closed as soon as they are accepted (-1:
  // every later one).
  void RefuseAfterLostAnswer(int refusals);
  // The first connection opened from now on is closed on both sides right
  // after the server has answered its start-up, as a server restart would
  // leave an idle connection: the tool sees it open until it uses it.
  void CloseAfterStartup();
  // The connection that sends the first simple query whose text is `query`
  // stops there, in both directions, before the query is forwarded, until
  // Release. What the server sends meanwhile waits in the proxy.
  void HoldAt(std::string query);
  // Waits until a connection is held by HoldAt; false after `limit`.
  bool AwaitHeld(std::chrono::seconds limit = std::chrono::seconds(60));
  // Lets the held connection go on as if it had never stopped.
  void Release();

 private:
  struct Conn;
  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& c);
  bool clientMessages(Conn& c);
  bool serverMessages(Conn& c);
  // The lost answer has been read: starts the outage of RefuseAfterLostAnswer.
  void startOutage(const Conn& lost);

  std::string host_;
  std::string serverPort_;
  int listen_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};  // written once at the end, never drained

  std::mutex mu_;
  std::condition_variable cv_;
  std::string loseAnswerTo_;
  int refuseAfterLoss_ = 0;
  int refusing_ = 0;  // connections still to refuse (-1: all)
  bool closeAfterStartup_ = false;
  std::string holdAt_;
  Conn* held_ = nullptr;  // owned by conns_
  std::list<std::shared_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tunvex::e2e
