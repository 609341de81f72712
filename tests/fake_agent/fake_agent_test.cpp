// The client calls of the agent protocol against the fake node agent on
// loopback, and the fake agent's own contract (records, scripted replies,
// refusals) that the end-to-end tests rely on.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/proto/agent/agent.h"

// Runs the agent binary as a child process and checks it from two sides: what a gRPC caller gets
// back, and what the agent writes to its record and replies files. A FakeAgentProcess writes the
// optional script, spawns the binary, waits for the port file, and stops the child with SIGTERM
// when it is destroyed. Calls go over one channel whose address is built from that port, so the
// port must be known before the first call. The files are then read back as JSON lines. The
// refusal test spawns the binary directly, because there it has to exit by itself.
extern char** environ;

namespace tunvex::agentpb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file gives an empty vector, so callers can poll before the agent has written anything.
// Each line must be a complete JSON value, since json::parse throws otherwise.
std::vector<json> lines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// args[0] must be the path of the binary: posix_spawn does not search PATH. The child inherits
// this process's environment. Gives -1 when nothing was started.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the posix_spawn call; the cast only satisfies
  // its non-const signature.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The exit status of pid, or -1 when it has not ended within `limit`.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop can watch the limit. Death
    // by signal maps to 128 plus its number (SIGKILL, 9, gives 137), which keeps it apart from a
    // normal exit with 0. Success also reaps the child, so its pid must not be signalled or waited
    // for afterwards.
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so it needs this writable string rather than a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "fake_agent_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One fake agent process on 127.0.0.1 with a free port, stopped at the end.
class FakeAgentProcess {
 public:
  // Returns once the port is readable, within 20 seconds. An empty script starts the agent without
  // --script.
  explicit FakeAgentProcess(const std::string& script = "") {
    // Port 0 lets the system choose a free port, which is why the real one has to come back
    // through the port file.
    std::vector<std::string> args = {FAKE_AGENT_BIN,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--record",
                                     recordPath(),
                                     "--port-file",
                                     (dir_.path() / "port").string(),
                                     "--replies",
                                     (dir_.path() / "replies.jsonl").string()};
    if (!script.empty()) {
      // The temporary stream closes at the end of this statement, so the script is complete on
      // disk before the agent is spawned.
      std::ofstream(dir_.path() / "script.json") << script;
      args.insert(args.end(), {"--script", (dir_.path() / "script.json").string()});
    }
    pid_ = spawn(args);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream in(dir_.path() / "port");
      // Extraction fails while the file is missing or still empty, and the loop then tries again
      // with a new stream.
      if (in >> port_) return;
      // Doubles as the pause between polls. A result of 0 or more means that the agent ended early
      // and is already reaped, so pid_ is cleared to keep stop() from signalling it.
      if (waitExit(pid_, std::chrono::milliseconds(20)) >= 0) {
        pid_ = -1;
        break;
      }
    }
    // Reached when the spawn failed, the agent exited early or the time ran out. In the last case
    // pid_ is still set, so the destructor stops the process.
    ADD_FAILURE() << "fake agent did not start";
  }

  // Makes a clean shutdown part of each test that uses this class: any status but 0 fails it,
  // including the -1 left by a failed start.
  ~FakeAgentProcess() { EXPECT_EQ(stop(), 0); }

  // Stops the agent (SIGTERM) and returns its exit status.
  int stop() {
    channel_.reset();  // an open connection would hold the agent's graceful shutdown
    // A repeated call, such as the destructor's after an explicit stop(), returns the saved
    // status.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    status_ = waitExit(pid_, std::chrono::seconds(10));
    // Not ended within 10 seconds: kill it and wait without a limit so that no zombie stays.
    // status_ remains -1, which the destructor reports as a failure.
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return status_;
  }

  // Clients share one channel, as pooled callers do.
  AgentInstanceClient client() { return AgentInstanceClient(channel()); }
  // Raw access over the same channel, used for a method the agent does not implement.
  std::unique_ptr<::agent::AgentInstance::Stub> stub() { return ::agent::AgentInstance::NewStub(channel()); }

  // Reads the file anew on each call, so the result is a snapshot that later calls do not change.
  std::vector<json> records() const { return lines(recordPath()); }
  std::vector<json> replies() const { return lines((dir_.path() / "replies.jsonl").string()); }
  // Lets the next held call go on.
  void release() const { kill(pid_, SIGUSR1); }
  // Waits until `n` calls have been recorded.
  bool awaitRecords(size_t n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // More than n records also end the wait; false means that 20 seconds passed first.
    while (records().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::string recordPath() const { return (dir_.path() / "calls.jsonl").string(); }
  std::shared_ptr<grpc::Channel> channel() {
    // Created on first use, because port_ is known only after the constructor has read the port
    // file.
    if (channel_ == nullptr) {
      channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    }
    return channel_;
  }

  // Declared first, so it exists before the constructor body asks for paths and is removed last,
  // after the destructor body has stopped the agent writing there.
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

// A ClientContext can be neither copied nor moved and serves a single call, hence a new one on the
// heap each time. In Context(...).get() the temporary owner lives until the full expression ends,
// which covers the blocking call.
std::unique_ptr<grpc::ClientContext> Context(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  ctx->AddMetadata("traceid", "17000000000001");
  return ctx;
}

::agent::StopInstanceRequest Stop() {
  ::agent::StopInstanceRequest in;
  in.set_module(::agent::KRD);
  in.set_instanceid("i-1");
  in.set_shutdowntimeout(0);
  return in;
}

::agent::InternalReloadConfRequest Push() {
  ::agent::InternalReloadConfRequest in;
  in.set_op(::agent::BatchConfReloadCmd);
  in.set_module(::agent::KRD);
  in.set_instanceid("i-1");
  in.add_confpath("qengine.conf");
  in.add_confcontent("a = 1\n");
  return in;
}

// One call of each client method; the agent records method, metadata,
// deadline and request.
TEST(FakeAgent, EachClientCallIsAnsweredAndRecorded) {
  FakeAgentProcess agent;
  AgentInstanceClient client = agent.client();

  auto stop = client.StopInstance(Context(std::chrono::seconds(300)).get(), Stop());
  ASSERT_TRUE(stop.ok()) << stop.status.error_message();
  ASSERT_TRUE(stop.reply.has_value());
  // Presence is checked separately because an absent codemsg would also read as code 0.
  EXPECT_TRUE(stop.reply->has_codemsg());
  EXPECT_EQ(stop.reply->codemsg().code(), 0u);

  auto push = client.InternalReloadConf(Context(std::chrono::seconds(300)).get(), Push());
  ASSERT_TRUE(push.ok()) << push.status.error_message();
  ASSERT_TRUE(push.reply.has_value());
  EXPECT_EQ(push.reply->codemsg().code(), 0u);

  const std::vector<json> rec = agent.records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["method"], "/agent.AgentInstance/StopInstance");
  // Metadata values are arrays, as a gRPC key may occur more than once.
  EXPECT_EQ(rec[0]["metadata"]["traceid"], json::array({"17000000000001"}));
  EXPECT_TRUE(rec[0]["metadata"].contains("user-agent"));
  // Fields at their default value are expected in the record too: shutdownTimeout 0 here, the
  // empty reloadCmd and args below.
  EXPECT_EQ(rec[0]["request"], json::parse(R"({"module":"KRD","instanceId":"i-1","shutdownTimeout":0})"));
  // The recorded value is the time left on arrival. With 300 s given it is at most 300000, and the
  // lower bound allows 10 s for a slow machine.
  EXPECT_GT(rec[0]["deadlineMs"].get<int64_t>(), 290000);
  EXPECT_LE(rec[0]["deadlineMs"].get<int64_t>(), 300000);
  EXPECT_TRUE(rec[0]["time"].get<std::string>().ends_with("Z"));
  EXPECT_LE(rec[0]["unixMicros"].get<int64_t>(), rec[1]["unixMicros"].get<int64_t>());

  EXPECT_EQ(rec[1]["method"], "/agent.AgentInstance/InternalReloadConf");
  EXPECT_EQ(rec[1]["request"], json::parse(R"({"op":"BatchConfReloadCmd","module":"KRD","instanceId":"i-1",
      "reloadCmd":"","confPath":["qengine.conf"],"confContent":["a = 1\n"],"args":[]})"));
}

TEST(FakeAgent, ScriptedReplies) {
  FakeAgentProcess agent(R"({"StopInstance": {"code": 5, "msg": "busy"},
                             "InternalReloadConf": {"noCodeMsg": true}})");
  AgentInstanceClient client = agent.client();

  // An agent failure code is a successful call: the client does not judge it.
  auto stop = client.StopInstance(Context(std::chrono::seconds(10)).get(), Stop());
  ASSERT_TRUE(stop.ok());
  ASSERT_TRUE(stop.reply.has_value());
  EXPECT_EQ(stop.reply->codemsg().code(), 5u);
  EXPECT_EQ(stop.reply->codemsg().msg(), "busy");

  auto push = client.InternalReloadConf(Context(std::chrono::seconds(10)).get(), Push());
  ASSERT_TRUE(push.ok());
  ASSERT_TRUE(push.reply.has_value());
  EXPECT_FALSE(push.reply->has_codemsg());
}

TEST(FakeAgent, ScriptedFailuresGiveNoReply) {
  FakeAgentProcess agent(R"({"StopInstance": {"failFirst": 1, "statusMsg": "agent down"},
                             "InternalReloadConf": {"delayMs": 5000}})");
  AgentInstanceClient client = agent.client();

  auto first = client.StopInstance(Context(std::chrono::seconds(10)).get(), Stop());
  // The script sets only the message; UNAVAILABLE is the status expected when it names none.
  EXPECT_EQ(first.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(first.status.error_message(), "agent down");
  EXPECT_FALSE(first.reply.has_value());
  auto second = client.StopInstance(Context(std::chrono::seconds(10)).get(), Stop());
  EXPECT_TRUE(second.ok());
  EXPECT_TRUE(second.reply.has_value());

  // The 200 ms deadline passes long before the scripted 5000 ms delay, so the client gives up
  // first.
  auto late = client.InternalReloadConf(Context(std::chrono::milliseconds(200)).get(), Push());
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_FALSE(late.reply.has_value());

  // Every other method is left unimplemented.
  grpc::ClientContext ctx;
  ::agent::CommonResponse reply;
  EXPECT_EQ(agent.stub()->RestartInstance(&ctx, ::agent::RestartInstanceRequest(), &reply).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // Two stop calls and one reload; the unimplemented call adds no record.
  EXPECT_EQ(agent.records().size(), 3u);  // failed and late calls are recorded too
}

// A held call waits for its release (SIGUSR1; the k-th held call goes on
// at the k-th release, so a release sent before the call is kept); "calls"
// scripts a method's calls one by one; the replies file gives the order in
// which the calls took effect, by arrival number.
TEST(FakeAgent, HeldCallsGoOnWhenReleasedAndRepliesTellTheOrder) {
  FakeAgentProcess agent(R"({"InternalReloadConf": {"calls": [{"hold": true}, {"code": 5, "msg": "disk full"}]},
                             "StopInstance": {"hold": true}})");
  AgentInstanceClient client = agent.client();

  CallResult<::agent::CommonResponse> held;
  // The held call blocks its caller, so it needs its own thread. `held` is read only after the
  // join.
  std::thread first([&] { held = client.InternalReloadConf(Context(std::chrono::seconds(60)).get(), Push()); });
  // The held call must arrive first to take the first entry of "calls"; otherwise the next call
  // could be the one held.
  ASSERT_TRUE(agent.awaitRecords(1));
  auto second = client.InternalReloadConf(Context(std::chrono::seconds(10)).get(), Push());
  auto third = client.InternalReloadConf(Context(std::chrono::seconds(10)).get(), Push());
  ASSERT_TRUE(second.ok() && third.ok());
  EXPECT_EQ(second.reply->codemsg().code(), 5u);
  // The list has two entries, so the third call falls back to the default code 0.
  EXPECT_EQ(third.reply->codemsg().code(), 0u);
  agent.release();
  first.join();
  ASSERT_TRUE(held.ok()) << held.status.error_message();
  EXPECT_EQ(held.reply->codemsg().code(), 0u);

  // The second release comes before the held stop call: kept for it.
  agent.release();
  auto stop = client.StopInstance(Context(std::chrono::seconds(60)).get(), Stop());
  EXPECT_TRUE(stop.ok()) << stop.status.error_message();
  // The next held call waits for a third release; its caller gives up.
  auto late = client.StopInstance(Context(std::chrono::milliseconds(200)).get(), Stop());
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  std::vector<json> rec = agent.records();
  ASSERT_EQ(rec.size(), 5u);
  for (size_t i = 0; i < rec.size(); ++i) EXPECT_EQ(rec[i]["seq"], i + 1);
  // The reply of the abandoned call goes out once the agent notices.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (agent.replies().size() < 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<json> replies = agent.replies();
  ASSERT_EQ(replies.size(), 5u);
  // Calls 2 and 3 finish while 1 is held, giving the order 2, 3, 1, 4, 5. The abandoned call has
  // no code, hence null.
  const json expected = json::parse(R"([
    {"seq":2,"method":"/agent.AgentInstance/InternalReloadConf","status":"OK","code":5},
    {"seq":3,"method":"/agent.AgentInstance/InternalReloadConf","status":"OK","code":0},
    {"seq":1,"method":"/agent.AgentInstance/InternalReloadConf","status":"OK","code":0},
    {"seq":4,"method":"/agent.AgentInstance/StopInstance","status":"OK","code":0},
    {"seq":5,"method":"/agent.AgentInstance/StopInstance","status":"CANCELLED","code":null}])");
  EXPECT_EQ(json(replies), expected);
}

TEST(FakeAgent, RefusesWhatItCannotServeSafely) {
  TempDir dir;
  const std::string record = (dir.path() / "calls.jsonl").string();
  const std::string script = (dir.path() / "script.json").string();
  struct Case {
    const char* name;
    const char* listen;
    const char* script;
  } cases[] = {
      {"not loopback", "0.0.0.0:0", nullptr},
      {"no port", "127.0.0.1", nullptr},
      {"unknown key", "127.0.0.1:0", R"({"StopInstance": {"cod": 5}})"},
      {"method not served", "127.0.0.1:0", R"({"RestartInstance": {}})"},
      {"bad status", "127.0.0.1:0", R"({"StopInstance": {"status": "BROKEN"}})"},
      {"not JSON", "127.0.0.1:0", "{"},
      {"failFirst of one call", "127.0.0.1:0", R"({"StopInstance": {"calls": [{"failFirst": 1}]}})"},
      {"calls not a list", "127.0.0.1:0", R"({"StopInstance": {"calls": {"hold": true}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null script leaves out --script, so those cases are refused for the listen address alone.
    std::vector<std::string> args = {FAKE_AGENT_BIN, "--listen", c.listen, "--record", record};
    if (c.script != nullptr) {
      std::ofstream(script, std::ios::trunc) << c.script;
      args.insert(args.end(), {"--script", script});
    }
    const pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    // An agent that wrongly starts serving would not exit; it times out, is killed, and its -1
    // fails the check without stopping the other cases.
    const int status = waitExit(pid, std::chrono::seconds(20));
    if (status < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, 2);
  }
}

}  // namespace
}  // namespace tunvex::agentpb
