/*
 * Starts the processes of the end-to-end tests and collects what they leave behind. Run is the
 * core: it spawns a command with its outputs sent to temporary files, polls until it ends or the
 * limit passes, and returns status and texts. RunWithRuz only wraps the command in a mount
 * namespace and hands it to Run. A RunWatch lets a second thread follow a run through atomics,
 * while FakeAgent keeps a process of its own and rereads its record files on each query.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tunvex::e2e {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tunvex-e2e.XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which matters in a destructor; a
  // folder that cannot be removed is left behind.
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream, so the content is flushed before the mode is set.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A file that cannot be opened reads as empty text. The polling callers rely on this while a
// process has not yet created its file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool RunWatch::AwaitErr(const std::string& part, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // ended_ is tested first because the error file vanishes when Run returns. If the run ends
    // between this test and the read below, the read finds nothing and the next round searches
    // finalErr_ instead.
    if (ended_.load()) return finalErr_.find(part) != std::string::npos;
    if (pid_.load() > 0 && ReadFile(errPath_).find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::seconds limit, std::atomic<pid_t>* started,
              RunWatch* watch) {
  // Removed with both output files when Run returns, so their contents must be copied into the
  // result before that.
  TempDir io;
  fs::path outPath = io.path() / "out", errPath = io.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // With files in place of pipes, the child cannot stall on a full pipe while the loop below
  // merely waits.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The pointers refer to the strings of argv, which outlive the spawn; the null pointer after
  // them ends the list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  RunResult r;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "spawn failed";
    return r;
  }
  if (started != nullptr) started->store(pid);
  if (watch != nullptr) {
    // The path is stored before the process id, since AwaitErr reads it as soon as it sees a
    // positive id.
    watch->errPath_ = errPath;
    watch->pid_.store(pid);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (true) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      // After the kill a blocking wait reaps the child and fills st, so a run stopped at its limit
      // normally reports 128 + 9 = 137.
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  if (watch != nullptr) {
    watch->finalErr_ = r.err;
    watch->ended_.store(true);
  }
  return r;
}

bool CanUseMountNamespace() {
  if (geteuid() != 0) return false;
  // Being root is not enough in every container, so a trial run decides; a missing or refused
  // unshare gives a status other than 0.
  RunResult r = Run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"});
  return r.status == 0;
}

RunResult RunWithRuz(const fs::path& ruzDir, const std::vector<std::string>& argv, std::chrono::seconds limit,
                     std::atomic<pid_t>* started, RunWatch* watch) {
  // The mount point must exist; an empty /etc/ruz is all this leaves behind.
  std::error_code ec;
  fs::create_directories("/etc/ruz", ec);
  // sh takes the first word after the script as $0, the folder to bind, and the rest as "$@", the
  // command. The && keeps the command from running without the mount, exec keeps the process id,
  // and private propagation keeps the mount out of the host's namespace.
  std::vector<std::string> full = {"/usr/bin/unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind \"$0\" /etc/ruz && exec \"$@\"",
                                   ruzDir.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full, limit, started, watch);
}

FakeAgent::FakeAgent(const fs::path& dir, const std::string& scriptJson, int port) {
  record_ = dir / "calls.jsonl";
  replies_ = dir / "replies.jsonl";
  fs::path portFile = dir / "agent.port";
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv = {TUNVEX_FAKE_AGENT, "--listen",       listen,
                                   "--record",        record_.string(), "--port-file",
                                   portFile.string(), "--replies",      replies_.string()};
  if (!scriptJson.empty()) {
    WriteFile(dir / "script.json", scriptJson);
    argv.push_back("--script");
    argv.push_back((dir / "script.json").string());
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn leaves the id unspecified on failure, so it is set back to -1 for the test below.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) throw std::runtime_error("cannot start fake_agent");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The port file doubles as the ready signal: the constructor returns only once it exists, with
  // the port the agent wrote there.
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(portFile)) {
      port_ = std::stoi(ReadFile(portFile));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("fake_agent did not start");
}

FakeAgent::~FakeAgent() {
  // The guard matters because kill with -1 would signal every process this one may signal; Kill
  // leaves -1 here.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

namespace {

// Parses one JSON value per line and skips empty lines; a line that is not valid JSON throws.
std::vector<nlohmann::json> jsonLines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(p));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace

std::vector<nlohmann::json> FakeAgent::Calls() const { return jsonLines(record_); }

std::vector<nlohmann::json> FakeAgent::Replies() const { return jsonLines(replies_); }

bool FakeAgent::AwaitCalls(const std::string& method, size_t n, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // n counts from the agent's start, not from this call: to wait for one more call after two, pass
  // 3. The count is tested before the clock, so calls already there succeed at once.
  while (Calls(method).size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FakeAgent::Release() const { kill(pid_, SIGUSR1); }

void FakeAgent::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  // The reaped id may be given to another process, so it is forgotten and the destructor sends
  // nothing.
  pid_ = -1;
}

std::string FakeAgent::LastAppliedContent() const {
  const std::vector<nlohmann::json> calls = Calls();
  std::string content;
  // Joins replies to calls by seq, and each later success overwrites content. If calls 1 and 2 are
  // both answered with success in the order 2, 1, the content of call 1 is returned.
  for (const nlohmann::json& r : Replies()) {
    if (r["method"] != "/agent.AgentInstance/InternalReloadConf" || r["status"] != "OK" || r["code"] != 0) continue;
    for (const nlohmann::json& c : calls) {
      if (c["seq"] == r["seq"]) content = c["request"]["confContent"][0];
    }
  }
  return content;
}

std::vector<nlohmann::json> FakeAgent::Calls(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& c : Calls()) {
    // The record holds full paths, so "StopInstance" is compared as
    // "/agent.AgentInstance/StopInstance"; an entry without a method counts as no match.
    if (c.value("method", "") == "/agent.AgentInstance/" + method) out.push_back(c);
  }
  return out;
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one, which getsockname then reads
  // back. listen is not called, so the socket accepts no connection even before it is closed.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace tunvex::e2e
