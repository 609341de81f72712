// End-to-end harness: runs the real tunvex binary against the private test
// PostgreSQL and the fake node agent. The binary reads fixed paths under
// /etc/ruz, so each run happens in a private mount namespace with a
// temporary folder bound over /etc/ruz (needs root; tests skip otherwise).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tunvex::e2e {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// A temporary folder removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a file, mode 0644 whatever the umask (the configuration reader
// refuses a file that its group or others may write).
void WriteFile(const fs::path& p, const std::string& content);
std::string ReadFile(const fs::path& p);

// What a test that signals a run from another thread sees of it while it
// runs: its process id (-1 until it runs) and the standard error written so
// far.
class RunWatch {
 public:
  pid_t Pid() const { return pid_.load(); }
  // Waits until the run's standard error holds `part`; false after `limit`
  // or when the run has ended without it.
  bool AwaitErr(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60)) const;

 private:
  friend RunResult Run(const std::vector<std::string>&, std::chrono::seconds, std::atomic<pid_t>*, RunWatch*);
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> ended_{false};
  fs::path errPath_;      // set before pid_
  std::string finalErr_;  // the whole standard error, set before ended_ (the file goes with the run)
};

// Runs argv (argv[0] a path), waits at most `limit`, captures both outputs.
// `started`, when given, receives the process id as soon as it runs (for a
// test that signals it from another thread); `watch` the same and the way
// to its standard error.
RunResult Run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(120),
              std::atomic<pid_t>* started = nullptr, RunWatch* watch = nullptr);

// True when this process may make mount namespaces (root with unshare).
bool CanUseMountNamespace();

// Runs argv with `ruzDir` bound over /etc/ruz in a private mount namespace.
// The process id that `started` receives is the tool's own (the namespace
// and the mount are made by processes that exec it).
RunResult RunWithRuz(const fs::path& ruzDir, const std::vector<std::string>& argv,
                     std::chrono::seconds limit = std::chrono::seconds(120), std::atomic<pid_t>* started = nullptr,
                     RunWatch* watch = nullptr);

// The fake node agent on 127.0.0.1 with an optional reply script; records
// every call into a JSON-lines file, and every answer into another.
class FakeAgent {
 public:
  // port 0: a free port.
  FakeAgent(const fs::path& dir, const std::string& scriptJson, int port = 0);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;
  int port() const { return port_; }
  // The calls recorded so far, in arrival order.
  std::vector<nlohmann::json> Calls() const;
  // The recorded calls of one method ("StopInstance", "InternalReloadConf").
  std::vector<nlohmann::json> Calls(const std::string& method) const;
  // The answers given so far, in the order they went out (the order in
  // which the calls took effect).
  std::vector<nlohmann::json> Replies() const;
  // Waits until `n` calls of the method have arrived; false after `limit`.
  bool AwaitCalls(const std::string& method, size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Lets the next held call (script key "hold") go on.
  void Release() const;
  // Ends the agent at once (SIGKILL), as a crash would; its port is free.
  void Kill();
  // The content of the push that took effect last: the last one answered
  // with success, in answer order; empty when none was.
  std::string LastAppliedContent() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path record_;
  fs::path replies_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int ClosedPort();

}  // namespace tunvex::e2e
