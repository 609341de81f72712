// fake_agent: a stand-in node agent for tests and the demo.
//
// Serves the node agent's service agent.AgentInstance (agent.proto) on a
// loopback address, without TLS. It answers StopInstance and
// InternalReloadConf as scripted and leaves every other method UNIMPLEMENTED.
// It never runs, writes or interprets anything it is sent: each call is only
// recorded, as one JSON line, and answered.
//
// Command line:
//   fake_agent --listen 127.0.0.1:0 --record calls.jsonl [--script script.json] [--port-file port.txt]
//              [--replies replies.jsonl]
//
//   --listen     host:port to listen on. The host must be a loopback address
//                (127.0.0.0/8, localhost or [::1]); port 0 picks a free port.
//   --record     file to which one JSON line per call is appended.
//   --script     scripted replies (below); without it every call is answered
//                with codeMsg {code: 0, msg: ""}.
//   --port-file  file that receives the bound port in decimal, written once
//                the server accepts calls (replaced atomically, so a reader
//                never sees a partial number).
//   --replies    file to which one JSON line per answered call is appended,
//                written as the answer goes out:
//                {"seq":3, "method":"/agent.AgentInstance/InternalReloadConf",
//                 "status":"OK", "code":0}  (status: the gRPC status's name;
//                code: the reply's codeMsg.code, null without codeMsg or
//                reply). Its order is the order in which calls took effect.
// Once serving, it prints "fake_agent listening on HOST:PORT" on standard
// output. SIGTERM or SIGINT stops it with status 0; SIGUSR1 releases a held
// call (below); bad flags, a bad script or an address it cannot bind end it
// with status 2.
//
// Record line (one per call, written when the call arrives, before any hold
// or delay; "seq" numbers the calls of all methods in arrival order from 1):
//   {"seq":1, "time":"2024-05-01T10:00:00.123456Z", "unixMicros":1714557600123456,
//    "method":"/agent.AgentInstance/StopInstance",
//    "metadata":{"traceid":["17145576001231"], "user-agent":["grpc-c++/1.51.1 ..."]},
//    "deadlineMs":299987,              // time left to the caller's deadline; null when none
//    "request":{"module":"KRD","instanceId":"i-1","shutdownTimeout":0}}
// Metadata holds every key the call carried, each with its values in order
// (values of "-bin" keys in base64). The request is protobuf's JSON form with
// zero values printed and enumerations by name (a number outside the schema
// as the number).
//
// Script: one JSON object keyed by method name ("StopInstance",
// "InternalReloadConf"); every key of a method's object is optional:
//   {"StopInstance": {
//      "code": 5,                 // codeMsg.code of the reply (default 0)
//      "msg": "busy",             // codeMsg.msg of the reply (default "")
//      "noCodeMsg": true,         // reply without codeMsg: an empty message (default false)
//      "status": "UNAVAILABLE",   // fail with this gRPC status (name or number) instead of replying
//      "statusMsg": "agent down", // the failing status's message (default "scripted failure")
//      "failFirst": 2,            // only the first 2 calls fail (with "status", default
//                                 // UNAVAILABLE); later calls reply
//      "delayMs": 500,            // wait this long before answering or failing;
//                                 // the wait ends early when the caller gives up
//      "hold": true,              // wait, before any delay, until released: the
//                                 // k-th held call of the process goes on once
//                                 // SIGUSR1 has arrived k times (or its caller
//                                 // gives up)
//      "late": true,              // a caller that gives up ends neither hold
//                                 // nor delay: the call lands after its deadline
//      "calls": [{"hold": true}, {}, {"code": 5}]}}
//                                 // the n-th call of the method is answered by
//                                 // the n-th object (the keys above, without
//                                 // "failFirst"); later calls by the method's
//                                 // own keys
// Without "failFirst", a "status" fails every call. Unknown methods or keys
// are refused, so a typo does not go unnoticed.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent.grpc.pb.h"
#include "agent.pb.h"
#include "google/protobuf/util/json_util.h"

namespace {

using nlohmann::json;

constexpr int kBadUsage = 2;

// What one method answers.
struct Reply {
  uint32_t code = 0;
  std::string msg;
  bool noCodeMsg = false;
  std::optional<grpc::StatusCode> status;
  std::string statusMsg = "scripted failure";
  int64_t failFirst = 0;  // 0: "status" (if any) fails every call
  int64_t delayMs = 0;
  bool hold = false;
  bool late = false;  // a caller that gave up does not end the hold or delay
};

// What one method answers: call n by calls[n-1] when there is one, else by
// `reply`.
struct MethodScript {
  Reply reply;
  std::vector<Reply> calls;

  const Reply& forCall(int64_t n) const {
    return n >= 1 && n <= static_cast<int64_t>(calls.size()) ? calls[static_cast<size_t>(n - 1)] : reply;
  }
};

const std::map<std::string, grpc::StatusCode>& statusCodes() {
  static const std::map<std::string, grpc::StatusCode> codes = {
      {"OK", grpc::StatusCode::OK},
      {"CANCELLED", grpc::StatusCode::CANCELLED},
      {"UNKNOWN", grpc::StatusCode::UNKNOWN},
      {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
      {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
      {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
      {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
      {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
      {"ABORTED", grpc::StatusCode::ABORTED},
      {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
      {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
      {"INTERNAL", grpc::StatusCode::INTERNAL},
      {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
      {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
      {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
  };
  return codes;
}

grpc::StatusCode parseStatus(const json& v) {
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0 || n > 16) throw std::runtime_error("status number out of range: " + v.dump());
    return static_cast<grpc::StatusCode>(n);
  }
  if (v.is_string()) {
    auto it = statusCodes().find(v.get<std::string>());
    if (it != statusCodes().end()) return it->second;
  }
  throw std::runtime_error("unknown status: " + v.dump());
}

Reply parseReply(const std::string& method, const json& obj, bool perCall) {
  if (!obj.is_object()) throw std::runtime_error(method + ": expected an object");
  Reply r;
  for (const auto& [key, v] : obj.items()) {
    if (perCall && (key == "calls" || key == "failFirst")) {
      throw std::runtime_error(method + ".calls: \"" + key + "\" applies to a method, not to one call");
    }
    if (key == "code") {
      if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
        throw std::runtime_error(method + ".code: expected a number from 0 to 4294967295");
      }
      r.code = static_cast<uint32_t>(v.get<uint64_t>());
    } else if (key == "msg" || key == "statusMsg") {
      if (!v.is_string()) throw std::runtime_error(method + "." + key + ": expected a text");
      (key == "msg" ? r.msg : r.statusMsg) = v.get<std::string>();
    } else if (key == "noCodeMsg") {
      if (!v.is_boolean()) throw std::runtime_error(method + ".noCodeMsg: expected true or false");
      r.noCodeMsg = v.get<bool>();
    } else if (key == "status") {
      r.status = parseStatus(v);
    } else if (key == "failFirst" || key == "delayMs") {
      if (!v.is_number_unsigned()) throw std::runtime_error(method + "." + key + ": expected a number >= 0");
      (key == "failFirst" ? r.failFirst : r.delayMs) = v.get<int64_t>();
    } else if (key == "hold" || key == "late") {
      if (!v.is_boolean()) throw std::runtime_error(method + "." + key + ": expected true or false");
      (key == "hold" ? r.hold : r.late) = v.get<bool>();
    } else if (key == "calls") {
      // Parsed by parseMethod.
    } else {
      throw std::runtime_error(method + ": unknown key \"" + key + "\"");
    }
  }
  if (r.failFirst > 0 && !r.status) r.status = grpc::StatusCode::UNAVAILABLE;
  if (r.status == grpc::StatusCode::OK) throw std::runtime_error(method + ".status: OK is no failure");
  return r;
}

MethodScript parseMethod(const std::string& method, const json& obj) {
  MethodScript m;
  m.reply = parseReply(method, obj, false);
  if (obj.contains("calls")) {
    const json& calls = obj.at("calls");
    if (!calls.is_array()) throw std::runtime_error(method + ".calls: expected a list of objects");
    for (const json& c : calls) m.calls.push_back(parseReply(method, c, true));
  }
  return m;
}

std::map<std::string, MethodScript> loadScript(const std::string& path) {
  std::map<std::string, MethodScript> script = {{"StopInstance", {}}, {"InternalReloadConf", {}}};
  if (path.empty()) return script;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read script " + path);
  const json doc = json::parse(in);  // throws with the position of a syntax error
  if (!doc.is_object()) throw std::runtime_error("script: expected an object keyed by method name");
  for (const auto& [method, v] : doc.items()) {
    if (!script.contains(method)) throw std::runtime_error("script: method \"" + method + "\" is not served");
    script[method] = parseMethod(method, v);
  }
  return script;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros % 1000000));
  return buf;
}

// Appends one line per call; a line goes out in one write so a reader sees
// whole lines only.
class Recorder {
 public:
  explicit Recorder(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot open record file " + path);
  }
  ~Recorder() { ::close(fd_); }

  void record(int64_t seq, const grpc::ServerContext& ctx, const std::string& method,
              const google::protobuf::Message& request) {
    const auto now = std::chrono::system_clock::now();
    json line;
    line["seq"] = seq;
    line["time"] = rfc3339(now);
    line["unixMicros"] = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    line["method"] = "/agent.AgentInstance/" + method;
    json metadata = json::object();
    for (const auto& [k, v] : ctx.client_metadata()) {
      const std::string key(k.data(), k.size());
      std::string value(v.data(), v.size());
      if (key.ends_with("-bin")) value = base64(value);
      metadata[key].push_back(value);
    }
    line["metadata"] = metadata;
    const auto deadline = ctx.deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) {
      line["deadlineMs"] = nullptr;
    } else {
      line["deadlineMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    }
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    std::string requestJson;
    if (google::protobuf::util::MessageToJsonString(request, &requestJson, options).ok()) {
      line["request"] = json::parse(requestJson);
    } else {
      line["request"] = nullptr;
    }
    write(line);
  }

  void write(const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n <= 0) {
        std::perror("fake_agent: write record");
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Held calls: the k-th held call goes on once Release has been called k
// times, so a release that comes before its call has been held is kept.
class Holds {
 public:
  // Waits for this call's release; false when the caller gave up first
  // (unless `late`: then only the release ends the wait).
  bool wait(const grpc::ServerContext& ctx, bool late) {
    std::unique_lock<std::mutex> lock(mu_);
    const int64_t k = ++held_;
    while (released_ < k) {
      if (!late && ctx.IsCancelled()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));  // also looks at the caller now and then
    }
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;
  int64_t released_ = 0;
};

const char* statusName(grpc::StatusCode code) {
  for (const auto& [name, c] : statusCodes()) {
    if (c == code) return name.c_str();
  }
  return "UNKNOWN";
}

class FakeAgent final : public agent::AgentInstance::Service {
 public:
  FakeAgent(std::map<std::string, MethodScript> script, Recorder& recorder, Recorder* replies, Holds& holds)
      : script_(std::move(script)), recorder_(recorder), replies_(replies), holds_(holds) {}

  grpc::Status StopInstance(grpc::ServerContext* ctx, const agent::StopInstanceRequest* in,
                            agent::CommonResponse* out) override {
    return answer(*ctx, "StopInstance", stopCalls_, *in, out);
  }

  grpc::Status InternalReloadConf(grpc::ServerContext* ctx, const agent::InternalReloadConfRequest* in,
                                  agent::CommonResponse* out) override {
    return answer(*ctx, "InternalReloadConf", reloadCalls_, *in, out);
  }

 private:
  grpc::Status answer(grpc::ServerContext& ctx, const std::string& method, std::atomic<int64_t>& calls,
                      const google::protobuf::Message& in, agent::CommonResponse* out) {
    int64_t seq = 0;
    int64_t n = 0;
    {
      // One arrival number and one record line per call, in the same order.
      std::lock_guard<std::mutex> lock(arrivalMu_);
      seq = ++seq_;
      recorder_.record(seq, ctx, method, in);
      n = ++calls;
    }
    const Reply& r = script_.at(method).forCall(n);
    grpc::Status st = grpc::Status::OK;
    if (r.hold && !holds_.wait(ctx, r.late)) {
      st = grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up while held");
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.delayMs);
      while (std::chrono::steady_clock::now() < until && (r.late || !ctx.IsCancelled())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (r.status && (r.failFirst == 0 || n <= r.failFirst)) {
        st = grpc::Status(*r.status, r.statusMsg);
      } else if (!r.noCodeMsg) {
        out->mutable_codemsg()->set_code(r.code);
        out->mutable_codemsg()->set_msg(r.msg);
      }
    }
    if (replies_ != nullptr) {
      json line;
      line["seq"] = seq;
      line["method"] = "/agent.AgentInstance/" + method;
      line["status"] = statusName(st.error_code());
      line["code"] = st.ok() && out->has_codemsg() ? json(out->codemsg().code()) : json(nullptr);
      replies_->write(line);
    }
    return st;
  }

  const std::map<std::string, MethodScript> script_;
  Recorder& recorder_;
  Recorder* replies_;
  Holds& holds_;
  std::mutex arrivalMu_;
  int64_t seq_ = 0;
  std::atomic<int64_t> stopCalls_{0};
  std::atomic<int64_t> reloadCalls_{0};
};

// True for 127.0.0.0/8, localhost and [::1] with a port.
bool isLoopback(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  const std::string port = addr.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) > 65535) {
    return false;
  }
  const std::string host = addr.substr(0, colon);
  if (host == "localhost" || host == "[::1]") return true;
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  return a == 127 && b < 256 && c < 256 && d < 256;
}

void writePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write port file " + path);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write port file " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string recordPath;
  std::string scriptPath;
  std::string portFile;
  std::string repliesPath;
  CLI::App app{"A fake node agent: records calls of agent.AgentInstance and answers them as scripted."};
  app.add_option("--listen", listen, "loopback host:port to listen on (port 0: a free port)")->required();
  app.add_option("--record", recordPath, "file to append one JSON line per call to")->required();
  app.add_option("--script", scriptPath, "JSON file with the scripted replies per method");
  app.add_option("--port-file", portFile, "file to write the bound port to");
  app.add_option("--replies", repliesPath, "file to append one JSON line per answered call to");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kBadUsage;
  }
  if (!isLoopback(listen)) {
    std::cerr << "fake_agent: --listen must be a loopback address with a port, got \"" << listen << "\"\n";
    return kBadUsage;
  }

  // SIGTERM, SIGINT and SIGUSR1 are taken by sigwait below; blocked before
  // any server thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    Recorder recorder(recordPath);
    std::optional<Recorder> replies;
    if (!repliesPath.empty()) replies.emplace(repliesPath);
    Holds holds;
    FakeAgent service(loadScript(scriptPath), recorder, replies ? &*replies : nullptr, holds);

    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr || port == 0) {
      std::cerr << "fake_agent: cannot listen on " << listen << "\n";
      return kBadUsage;
    }
    const std::string host = listen.substr(0, listen.rfind(':'));
    if (!portFile.empty()) writePortFile(portFile, port);
    std::cout << "fake_agent listening on " << host << ":" << port << std::endl;

    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig == SIGUSR1) holds.release();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server->Wait();
  } catch (const std::exception& e) {
    std::cerr << "fake_agent: " << e.what() << "\n";
    return kBadUsage;
  }
  return 0;
}
