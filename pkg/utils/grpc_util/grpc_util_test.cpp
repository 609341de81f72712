/*
 * Exercises the connection pool, the call wrapper, address parsing, option lookup and TLS dialling
 * against gRPC servers that run in the test process. The fixtures install a capturing logger and a
 * sleep recorder, so tests check log lines and requested waits without spending the seconds. Call
 * tests take a connection from a pool, script the server's statuses, then compare the calls it
 * received, the metrics and the reported outcome. Logger, configuration, certificate source, ports
 * and metrics are process-wide: tests restore them, load them afresh or compare with a starting
 * value, and must not run side by side in one process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/err_code/err_code.h"
#include "pkg/common/oem/oem.h"
#include "pkg/metric/metric.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/utils/grpc_util/address.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/grpc_util/grpc_util_test_support.h"
#include "pkg/utils/grpc_util/options.h"
#include "pkg/utils/grpc_util/pool.h"
#include "pkg/utils/grpc_util/route.h"

namespace tunvex::grpc_util {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the test helpers
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Names the call in log lines and metric labels. The stub inside the attempt chooses the remote
// method by itself, so the two have to be kept in step.
constexpr char kStop[] = "/agent.AgentInstance/StopInstance";

// Changes only the set's size and the dial timeout. Retry stays at its default of 3, on which the
// attempt counts below (3 tries x 3 attempts = 9) depend.
Options testOptions(int64_t size, Duration dialTimeout = 2s) {
  Options o = defaultOptions;
  o.Size = size;
  o.DialTimeout = dialTimeout;
  return o;
}

class GrpcUtilTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once for this suite and again for the derived CallTest. The static local
  // keeps the metrics from being initialised a second time.
  static void SetUpTestSuite() {
    static bool once = [] {
      metric::InitGrpcServerMetrics("kzm", "upgrade");
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    ASSERT_FALSE(logging::ReplaceLogger(log_));
    // A configuration with neither a ca nor an agent_svc section is the baseline: plaintext
    // connections and no server id. Tests that need more load their own over it.
    loadConfig(dir_, "i18n: en_US\n");
  }
  void TearDown() override { logging::ReplaceLogger(logging::Default()); }

  // Drives every connection of addr's set into TRANSIENT_FAILURE (its peer gone).
  static void breakAll(const std::shared_ptr<GrpcConnections>& set) {
    // Call this only after the server has stopped. A failed assertion here leaves just this
    // helper, not the calling test.
    for (const auto& ch : set->conns) {
      const auto until = std::chrono::system_clock::now() + 10s;
      grpc_connectivity_state s;
      // Passing true makes an idle channel dial, and the refused dial is what moves it to
      // TRANSIENT_FAILURE. The 200 ms slices let the loop ask again if the channel falls back to
      // idle.
      while ((s = ch->GetState(true)) != GRPC_CHANNEL_TRANSIENT_FAILURE && std::chrono::system_clock::now() < until) {
        ch->WaitForStateChange(s, std::chrono::system_clock::now() + 200ms);
      }
      ASSERT_EQ(s, GRPC_CHANNEL_TRANSIENT_FAILURE);
    }
  }

  // Ends the monitors of a set whose pool is gone.
  static void awaitMonitorsEnd(const std::shared_ptr<GrpcConnections>& set) {
    // The limit of 10 s covers all entries together. Waiting for the watched flags to drop keeps a
    // monitor from running on into the next test, which installs another logger.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int64_t i = 0; i < set->Size; ++i) {
      while (set->watched[i].load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  // Takes the place of the real sleeper, so waits of 1, 4 and 9 s are recorded and can be compared
  // exactly.
  SleepRecorder sleeps_;
  TempDir dir_;
};

// ---- the pool ----

TEST_F(GrpcUtilTest, FreshSetHandsOutDistinctConnectionsInRoundRobinOrder) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  GrpcConnectionsPool pool;
  std::vector<std::shared_ptr<grpc::Channel>> got;
  for (int i = 0; i < 6; ++i) {
    // The options count for the first pick, which dials the set. Later picks find the address
    // stored, as the single "start connect" line below confirms.
    auto c = pool.GetConn(server.address(), testOptions(3));
    ASSERT_TRUE(c.ok()) << c.err.Text();
    EXPECT_EQ(c.value.Target(), server.address());
    got.push_back(c.value.Channel());
  }
  auto set = pool.Find(server.address());
  ASSERT_NE(set, nullptr);
  ASSERT_THAT(set->conns, SizeIs(3));
  // The first pick hands out index 1, not 0, so six picks over three connections give 1, 2, 0, 1,
  // 2, 0.
  EXPECT_THAT(got,
              ElementsAre(set->conns[1], set->conns[2], set->conns[0], set->conns[1], set->conns[2], set->conns[0]));
  EXPECT_THAT(log_->with("info start connect " + server.address()), SizeIs(1));

  // Three real connections: the server sees three client ports.
  for (const auto& ch : set->conns) {
    // Calls the stub directly, past the wrapper, so that each channel sends exactly one request. A
    // ClientContext cannot be used for a second call.
    grpc::ClientContext ctx;
    ::agent::CommonResponse reply;
    ASSERT_TRUE(::agent::AgentInstance::NewStub(ch)->StopInstance(&ctx, {}, &reply).ok());
  }
  // Distinct channel objects would not prove this: gRPC may let channels with the same target and
  // arguments share one transport. Three client ports on the server side do.
  std::set<std::string> peers;
  for (const auto& call : server.agent.Calls()) peers.insert(call.peer);
  EXPECT_THAT(peers, SizeIs(3));
}

TEST_F(GrpcUtilTest, TwoThreadsOpeningOneAddressDialOneSet) {
  TestServer server;
  GrpcConnectionsPool pool;
  // Releases both threads together, so that both can find the address missing before either has
  // stored a set.
  std::barrier start(2);
  std::shared_ptr<grpc::Channel> a, b;
  auto open = [&](std::shared_ptr<grpc::Channel>& out) {
    start.arrive_and_wait();
    auto c = pool.GetConn(server.address(), testOptions(3));
    // On failure the pointer stays null, and the main thread asserts on it after the joins.
    if (c.ok()) out = c.value.Channel();
  };
  std::thread t1(open, std::ref(a)), t2(open, std::ref(b));
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // One line means that the second thread took its connection from the first one's set and did not
  // dial another.
  EXPECT_THAT(log_->with("info start connect "), SizeIs(1));
  auto set = pool.Find(server.address());
  ASSERT_NE(set, nullptr);
  // Two successive picks from a set of three land on different entries, whichever thread comes
  // first.
  EXPECT_NE(a, b);
  EXPECT_THAT(set->conns, ::testing::Contains(a));
  EXPECT_THAT(set->conns, ::testing::Contains(b));
}

TEST_F(GrpcUtilTest, ClosedPortGivesTheDialErrorStoresNothingAndRedials) {
  const std::string addr = "127.0.0.1:" + std::to_string(closedPort());
  GrpcConnectionsPool pool;
  // The second round shows that a failed dial is not remembered: the address is dialled again, and
  // the line counts go from 1 to 2.
  for (int round = 1; round <= 2; ++round) {
    auto c = pool.GetConn(addr, testOptions(3, 300ms));
    ASSERT_FALSE(c.ok());
    // Most of this wording is gRPC's own, so an upgrade of the library may require a change here.
    const std::string refused = "failed to connect to all addresses; last error: UNKNOWN: ipv4:" + addr +
                                ": Failed to connect to remote host: Connection refused";
    EXPECT_EQ(c.err.Text(), refused);
    EXPECT_EQ(pool.Find(addr), nullptr);
    EXPECT_THAT(log_->with("info start connect " + addr), SizeIs(round));
    EXPECT_THAT(log_->with("error connect " + addr + " error: " + refused), SizeIs(round));
  }
  // A refused dial is reported at once; the pool does not sleep and try again.
  EXPECT_THAT(sleeps_.waits(), IsEmpty());

  // Size 0: an empty set is stored and every pick fails at once.
  for (int i = 0; i < 2; ++i) {
    auto c = pool.GetConn(addr, testOptions(0));
    EXPECT_EQ(c.err, err_code::GetConnError());
  }
  // Unlike the failed dial above, a set of size 0 counts as opened and stays stored under its
  // address.
  ASSERT_NE(pool.Find(addr), nullptr);
  EXPECT_THAT(pool.Find(addr)->conns, IsEmpty());
}

TEST_F(GrpcUtilTest, StoppedServerGivesGetConnErrorThenConnRetryableAfterWaits) {
  auto server = std::make_unique<TestServer>();
  const std::string addr = server->address();
  // Held outside the inner scope so that the set outlives the pool and its watched flags can still
  // be read at the end.
  std::shared_ptr<GrpcConnections> set;
  {
    GrpcConnectionsPool pool;
    ASSERT_TRUE(pool.GetConn(addr, testOptions(3)).ok());
    set = pool.Find(addr);
    server.reset();
    breakAll(set);
    // Drops the lines of the successful dial, so that the counts below cover the picks alone.
    log_->clear();

    // Every entry broken for the first time: no waiting.
    auto first = pool.GetConn(addr);
    EXPECT_EQ(first.err, err_code::GetConnError());
    // The failed pick looks at all three entries and logs one line for each, then a single line
    // for the address.
    EXPECT_THAT(log_->with("error grpc conns " + addr), SizeIs(3));
    EXPECT_THAT(log_->with("error grpc conns " + addr + " index [1] stat is TRANSIENT_FAILURE"), SizeIs(1));
    EXPECT_THAT(log_->with("error failed to get conn to " + addr), SizeIs(1));
    EXPECT_THAT(sleeps_.waits(), IsEmpty());

    // Watched entries: waiting may help, three more picks 1, 4, 9 s apart.
    auto second = pool.GetConn(addr);
    EXPECT_EQ(second.err, err_code::ConnRetryable());
    // The pool sleeps before each further pick, so the 9 s wait is made here. The call wrapper has
    // no wait after its last try and stops at 1 and 4 s.
    EXPECT_THAT(sleeps_.waits(), ElementsAre(1s, 4s, 9s));

    // Each monitor reports its connection twice, then keeps quiet.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Three connections with two reports each make six lines.
    while (log_->with("error reconnect ").size() < 6 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // Leaves time for a seventh line to show up, so that the exact count below also proves the
    // silence after the second report.
    std::this_thread::sleep_for(150ms);
    EXPECT_THAT(log_->with("error reconnect " + addr + " fail status TRANSIENT_FAILURE"), SizeIs(6));
  }
  // The pool went with the scope above, which is what lets the monitors finish.
  awaitMonitorsEnd(set);
}

// ---- the call wrapper ----

class CallTest : public GrpcUtilTest {
 protected:
  void SetUp() override {
    // The base comes first: the dial below needs the logger and the configuration in place.
    GrpcUtilTest::SetUp();
    ASSERT_TRUE(server_.ok());
    auto c = pool_.GetConn(server_.address(), testOptions(1));
    ASSERT_TRUE(c.ok()) << c.err.Text();
    conn_ = c.value;
    // Removes the dial's lines, because tests count what a call logs.
    log_->clear();
  }

  // Sends the same small request every time, and the expected log text spells out its fields.
  // outcome_ is overwritten by each call, so read it before the next one.
  agentpb::CallResult<::agent::CommonResponse> stop(const CallContext& ctx) {
    ::agent::StopInstanceRequest in;
    in.set_module(::agent::KRD);
    in.set_instanceid("i-1");
    return Invoke(
        conn_, ctx, kStop, in,
        [&](grpc::ClientContext* c, const std::shared_ptr<grpc::Channel>& ch) {
          return agentpb::AgentInstanceClient(ch).StopInstance(c, in);
        },
        &outcome_);
  }

  // The counters live as long as the process and are shared by all tests, so callers compare the
  // difference across a call and not the absolute value.
  static double okCount() { return metric::GrpcServerReqCnt->WithLabelValues({kStop, "0"}).Value(); }
  static double failedCount() { return metric::GrpcClientReqFailedCnt->WithLabelValues({kStop}).Value(); }
  // Asking for the labels first creates the series if there is none yet. In the collected form the
  // method is the second label, although it is passed first above.
  static uint64_t costCount() {
    metric::GrpcServerReqCost->WithLabelValues({kStop, "0"});
    for (const auto& fam : metric::GrpcServerReqCost->Collect()) {
      for (const auto& m : fam.metric) {
        if (m.label.size() == 2 && m.label[1].value == kStop) return m.histogram.sample_count;
      }
    }
    return 0;
  }

  TestServer server_;
  GrpcConnectionsPool pool_;
  // Tests that start a server of their own point this at it, and stop() then follows.
  ClientConn conn_;
  CallOutcome outcome_;
};

TEST_F(CallTest, UnavailableTwiceThenOkIsOneSuccessfulTry) {
  // The two listed statuses answer the first two calls. With no standing status the third
  // succeeds, and its reply carries code 5 and "busy".
  server_.agent.Script({grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE}, std::nullopt, 5, "busy");
  const double ok0 = okCount(), failed0 = failedCount();
  const uint64_t cost0 = costCount();

  auto res = stop(InstanceOperateContext());
  ASSERT_TRUE(res.ok());
  ASSERT_TRUE(res.reply.has_value());
  EXPECT_EQ(res.reply->codemsg().code(), 5u);  // the reply's own status is the caller's to judge

  auto req = log_->with("info seq [");
  // Three attempts still give two lines: one for the call and one for its only try. Repeats inside
  // a try are not logged this way.
  ASSERT_THAT(req, SizeIs(2));
  EXPECT_THAT(req[0], MatchesRegex("info seq \\[[0-9]+\\] client req /agent.AgentInstance/StopInstance "
                                   "127.0.0.1:[0-9]+ module: KRD instanceId: \"i-1\""));
  EXPECT_THAT(req[1], MatchesRegex("info seq \\[[0-9]+\\] client resp [0-9]+ms <nil> codeMsg \\{ code: 5 msg: "
                                   "\"busy\" \\}"));
  // Compares the text up to the first bracket, which shows that request and reply carry the same
  // sequence number.
  EXPECT_EQ(req[0].substr(0, req[0].find(']')), req[1].substr(0, req[1].find(']')));

  // Success is counted once per try and not per attempt, and the two UNAVAILABLE answers leave the
  // failure counter alone.
  EXPECT_EQ(okCount(), ok0 + 1);
  EXPECT_EQ(costCount(), cost0 + 1);
  EXPECT_EQ(failedCount(), failed0);

  // Three attempts, each with a fresh context: the trace id once, the
  // repeat number on repeats.
  auto calls = server_.agent.Calls();
  ASSERT_THAT(calls, SizeIs(3));
  // The attempts run under the calling thread's trace id, which here is the test's own thread.
  const std::string trace = logging::GetTraceId();
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].metadata.count("traceid"), 1u);
    EXPECT_EQ(calls[i].metadata.find("traceid")->second, trace);
    // The metadata is a multimap, so an empty range means that the header is absent, and a length
    // of 1 rules out a value left over from an earlier attempt.
    auto attempt = calls[i].metadata.equal_range("x-retry-attempty");
    if (i == 0) {
      EXPECT_EQ(attempt.first, attempt.second);
    } else {
      ASSERT_EQ(std::distance(attempt.first, attempt.second), 1);
      EXPECT_EQ(attempt.first->second, std::to_string(i));
    }
  }
  auto waits = sleeps_.waits();
  // Two waits, both near 50 ms: no outer wait was made, since the one try succeeded.
  ASSERT_THAT(waits, SizeIs(2));
  for (auto w : waits) EXPECT_THAT(w, AllOf(Ge(45ms), Le(55ms)));
}

TEST_F(CallTest, FailedTriesByStatusCode) {
  // UNAVAILABLE and RESOURCE_EXHAUSTED are repeated inside a try, giving 3 x 3 = 9 calls. Other
  // codes end the try after one attempt, giving 3 x 1 = 3. The delivery depends on whether the
  // code can also come from the runtime itself.
  struct Case {
    grpc::StatusCode code;
    size_t attempts;  // reaching the peer
    Delivery delivery;
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, 9, Delivery::kUnknown},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, 9, Delivery::kUnknown},
      {grpc::StatusCode::INTERNAL, 3, Delivery::kUnknown},
      {grpc::StatusCode::DEADLINE_EXCEEDED, 3, Delivery::kUnknown},
      {grpc::StatusCode::CANCELLED, 3, Delivery::kUnknown},
      {grpc::StatusCode::ABORTED, 3, Delivery::kAnswered},
      {grpc::StatusCode::FAILED_PRECONDITION, 3, Delivery::kAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // A new server per case starts with an empty call list and has an address that the pool has
    // not dialled yet.
    TestServer server;
    auto conn = pool_.GetConn(server.address(), testOptions(1));
    ASSERT_TRUE(conn.ok());
    conn_ = conn.value;
    // With an empty list and a standing status, every call to this server fails with that code.
    server.agent.Script({}, c.code);
    log_->clear();
    sleeps_.clear();
    const double ok0 = okCount(), failed0 = failedCount();

    auto res = stop(InstanceOperateContext());
    EXPECT_EQ(res.status.error_code(), c.code);
    EXPECT_FALSE(res.reply.has_value());
    EXPECT_THAT(server.agent.Calls(), SizeIs(c.attempts));
    auto resp = log_->with("info seq [");
    // One request line and one reply line for each of three tries make four; index 3 is the last
    // try's.
    ASSERT_THAT(resp, SizeIs(4));
    EXPECT_THAT(resp[3], MatchesRegex(".* client resp [0-9]+ms rpc error: code = [A-Za-z]+ desc = scripted "
                                      "failure <nil>"));
    EXPECT_EQ(okCount(), ok0);
    // Three failed tries count as one failed call.
    EXPECT_EQ(failedCount(), failed0 + 1);
    EXPECT_EQ(outcome_.delivery, c.delivery);
    // The error made from the outcome has to tell the same as the outcome, since callers may keep
    // only the error.
    EXPECT_EQ(DeliveryOf(outcome_.Err()), c.delivery);
    EXPECT_THAT(outcome_.Err().Text(), ::testing::EndsWith(" desc = scripted failure"));

    // No wait after the last try.
    std::vector<Duration> outer;
    // Inner waits stay at or below 55 ms, so 1 s separates the outer waits from them.
    for (auto w : sleeps_.waits()) {
      if (w >= 1s) outer.push_back(w);
    }
    EXPECT_THAT(outer, ElementsAre(1s, 4s));
    // Two outer waits, plus two inner ones in each of three tries when the code is repeated: 2 +
    // (9 - 3) = 8. Without repeats it is 2 + 0.
    EXPECT_EQ(sleeps_.waits().size(), 2 + (c.attempts - 3));  // 2 inner waits per try when repeated
  }
}

// A wait that the deadline would end is not made: the call ends with the
// last answer instead of a deadline of its own (the clock moves only by the
// waits).
TEST_F(CallTest, TheDeadlineNeverHidesThePeersAnswer) {
  struct Case {
    grpc::StatusCode code;
    size_t attempts;
    std::vector<Duration> outerWaits;
  } cases[] = {
      // 1 s wait after the first try; 4 s more would reach the 5 s deadline.
      {grpc::StatusCode::ABORTED, 2, {1s}},
      {grpc::StatusCode::UNAVAILABLE, 6, {1s}},
      {grpc::StatusCode::NOT_FOUND, 2, {1s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    TestServer server;
    auto conn = pool_.GetConn(server.address(), testOptions(1));
    ASSERT_TRUE(conn.ok());
    conn_ = conn.value;
    server.agent.Script({}, c.code);
    sleeps_.clear();
    FakeClock clock;
    // Moves the fake clock by each wait, so the deadline draws nearer exactly as if the time had
    // been slept.
    sleeps_.onOwnThread = [&](retry::Duration d) { clock.advance(d); };
    // Try 1 runs at 0 s and the 1 s wait fits. Try 2 runs at about 1 s, and 4 s more would reach
    // the 5 s limit, so the call ends there. UNAVAILABLE makes three attempts in each of the two
    // tries, hence 6.
    auto res = stop(clock.within(5s));
    // The hook refers to clock, which is destroyed at the end of this round, while sleeps_ lives
    // on.
    sleeps_.onOwnThread = nullptr;
    EXPECT_EQ(res.status.error_code(), c.code);
    // The message shows that this is the peer's own answer and not the wrapper's "context deadline
    // exceeded".
    EXPECT_EQ(res.status.error_message(), "scripted failure");
    EXPECT_THAT(server.agent.Calls(), SizeIs(c.attempts));
    std::vector<Duration> outer;
    for (auto w : sleeps_.waits()) {
      if (w >= 1s) outer.push_back(w);
    }
    EXPECT_EQ(outer, c.outerWaits);
  }
}

TEST_F(CallTest, InnerWaitsNeverPassTheDeadline) {
  server_.agent.Script({}, grpc::StatusCode::UNAVAILABLE);
  FakeClock clock;
  // 80 ms admits exactly one inner wait: the longest first wait, 55 ms, still fits, while even the
  // two shortest, 45 + 45 = 90 ms, do not.
  const CallContext ctx = clock.within(80ms);
  std::vector<std::chrono::system_clock::time_point> wakes;
  sleeps_.onOwnThread = [&](retry::Duration d) {
    clock.advance(d);
    // Keeps the moments at which inner waits end; an outer wait would be 1 s or more.
    if (d < 1s) wakes.push_back(clock.now());
  };
  auto res = stop(ctx);
  // The first try waits 45-55 ms after its first attempt; the next wait
  // would reach the deadline, so the try ends with the last attempt's
  // answer, and so does the call: no later try has time.
  EXPECT_EQ(res.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(res.status.error_message(), "scripted failure");
  ASSERT_THAT(wakes, SizeIs(1));
  // The deadline less 80 ms is the time at which the context was made, so the difference is the
  // length of the first wait.
  EXPECT_THAT(wakes[0] - (ctx.deadline - 80ms), AllOf(Ge(45ms), Le(55ms)));
  EXPECT_THAT(server_.agent.Calls(), SizeIs(2));
  // One request line and one reply line: no second try was started.
  EXPECT_THAT(log_->with("info seq ["), SizeIs(2));
}

// The peer goes away and is back on its port by the first outer wait: the
// next try reaches it on a freshly dialled connection.
TEST_F(CallTest, APeerThatIsBackOnItsPortIsReachedAgain) {
  // A server of its own, because this test stops it and starts it again, which the fixture's
  // server_ is not made for.
  auto server = std::make_unique<TestServer>();
  const int port = server->port();
  auto conn = pool_.GetConn(server->address(), testOptions(1));
  ASSERT_TRUE(conn.ok());
  conn_ = conn.value;
  // Proves that the connection worked before the peer went away, so the failures below come from
  // the stop alone.
  ASSERT_TRUE(stop(InstanceOperateContext()).ok());
  server.reset();
  sleeps_.clear();
  sleeps_.onOwnThread = [&](retry::Duration d) {
    // Inner waits are shorter than 1 s and leave the server down, so the whole first try fails.
    // The null check starts the replacement only once.
    if (d >= 1s && server == nullptr) server = std::make_unique<TestServer>(grpc::InsecureServerCredentials(), port);
  };
  auto res = stop(InstanceOperateContext());
  sleeps_.onOwnThread = nullptr;
  ASSERT_TRUE(res.ok()) << res.status.error_message();
  ASSERT_NE(server, nullptr);
  // The new server counts from zero. One call means that the second try got through on its first
  // attempt.
  EXPECT_THAT(server->agent.Calls(), SizeIs(1));
  // The first try found the connection refused three times.
  EXPECT_THAT(log_->with("warn grpc client failed: rpc error: code = Unavailable desc = failed to connect to all "
                         "addresses; last error: UNKNOWN: ipv4:127.0.0.1:" +
                         std::to_string(port) + ": Failed to connect to remote host: Connection refused"),
              SizeIs(1));
  // An OK status becomes an empty error, and an empty error tells nothing of a request, so the
  // answer is kUnknown.
  EXPECT_EQ(DeliveryOf(StatusToError(res.status)), Delivery::kUnknown);
  // The pool's entry is the new connection: the next pick hands it out.
  auto again = pool_.GetConn(server->address());
  ASSERT_TRUE(again.ok());
  // Passing false only reads the state. The connection must therefore be ready already, not be
  // made ready by this check.
  EXPECT_EQ(again.value.Channel()->GetState(false), GRPC_CHANNEL_READY);
}

// What a failed call says and tells of its request, for each way of failing.
TEST_F(GrpcUtilTest, FailuresSayWhatHappenedToTheRequest) {
  const Pki pki = makePki("IP:127.0.0.1");
  TestServer tls(serverTls(pki));
  // Serves plaintext and is used twice: for a status that the peer really gives, and as the wrong
  // kind of peer for a TLS dial.
  TestServer busy;
  busy.agent.Script({}, grpc::StatusCode::ABORTED);
  // A listener that takes connections and never answers.
  const int silentFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one, which getsockname reads back below.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silentFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes TCP connections for a listening socket even when nobody accepts them. The
  // dial connects and then waits in vain for the first HTTP/2 frames.
  ASSERT_EQ(listen(silentFd, 16), 0);
  socklen_t len = sizeof sa;
  getsockname(silentFd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  // The 300 ms dial timeout keeps the silent case short and appears in its expected text.
  Options withCa = testOptions(1, 300ms);
  withCa.CaContent = pki.caPem;
  struct Case {
    const char* name;
    std::string addr;
    Options opts;
    std::string text;  // the end of the error's text
    Delivery delivery;
  } cases[] = {
      {"a status from the peer", busy.address(), testOptions(1, 300ms), "code = Aborted desc = scripted failure",
       Delivery::kAnswered},
      {"refused", closed, testOptions(1, 300ms), ": Failed to connect to remote host: Connection refused",
       Delivery::kNotSent},
      {"TLS to a plaintext peer", busy.address(), withCa,
       "Ssl handshake failed: SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number", Delivery::kNotSent},
      {"silent listener", silent, testOptions(1, 300ms), "no answer from " + silent + " within 300ms",
       Delivery::kNotSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool per case is needed because a stored set is found by address alone. The TLS case
    // dials the same address as the first case and would otherwise get its plaintext connection.
    GrpcConnectionsPool pool;
    auto conn = pool.GetConn(c.addr, c.opts);
    Error err;
    if (!conn.ok()) {
      // Wraps the pool's bare error in a NoConnError, from which DeliveryOf can tell that nothing
      // was sent; an error it does not know gives kUnknown.
      err = Error(std::make_shared<const NoConnError>("get grpc client conn failed " + conn.err.Text(), conn.err));
    } else {
      ::agent::StopInstanceRequest in;
      CallOutcome out;
      Invoke(
          conn.value, InstanceOperateContext(), kStop, in,
          [&](grpc::ClientContext* ctx, const std::shared_ptr<grpc::Channel>& ch) {
            return agentpb::AgentInstanceClient(ch).StopInstance(ctx, in);
          },
          &out);
      err = out.Err();
    }
    EXPECT_THAT(err.Text(), ::testing::EndsWith(c.text));
    EXPECT_EQ(DeliveryOf(err), c.delivery);
  }
  // Stays open until the loop is done: a closed socket would refuse the connection and turn the
  // silent case into the refused one.
  close(silentFd);
}

// ---- addresses and options ----

TEST(AddressTest, SplitJoinAndPort) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", 5050), "10.0.0.5:5050");
  // A host that contains colons gets brackets, so that the port can be told apart again.
  EXPECT_EQ(JoinHostPort("fe80::1", 5050), "[fe80::1]:5050");
  // PortNumber reads the digits after the last colon, while IsHostPort also demands a well-formed
  // host. So "fe80::1:5050" has port 5050 but is no host and port, as a bare IPv6 address leaves
  // the split unclear. 65536 is one past the largest port and gives neither.
  struct Case {
    const char* addr;
    std::optional<int64_t> port;
    bool hostPort;
  } cases[] = {
      {"10.0.0.5:5050", 5050, true},
      {"[::1]:5050", 5050, true},
      {"fe80::1:5050", 5050, false},
      {"h:0", 0, true},
      {"h:65536", std::nullopt, false},
      {"h:50a", std::nullopt, false},
      {"h", std::nullopt, false},
      {"h:", std::nullopt, false},
      {"[::1]5050", std::nullopt, false},
      // a prefix length typed with the address, no host, stray brackets
      {"10.0.0.1/24:9093", 9093, false},
      {"[fd00::1/64]:9093", 9093, false},
      {":9093", 9093, false},
      {"[]:9093", 9093, false},
      {"h]:9093", 9093, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortNumber(c.addr), c.port) << c.addr;
    EXPECT_EQ(IsHostPort(c.addr), c.hostPort) << c.addr;
  }
  auto hp = SplitHostPort("[fe80::1]:5050");
  ASSERT_TRUE(hp);
  // Splitting takes the brackets off again, the reverse of the join above.
  EXPECT_EQ(hp->host, "fe80::1");
}

TEST_F(GrpcUtilTest, IsKrdAddressComparesPortNumbers) {
  // Both settings are globals that other tests route by, so they are put back at the end.
  const auto savedPort = oem::AgentPort;
  const auto savedManager = oem::ManagerPorts;
  // An address is a krd one unless its port equals the agent port or one of the manager ports.
  // 18080 guards against comparing text endings with 8080. Port 0 equals an unset agent port and
  // is not krd, and an address without a port is.
  struct Case {
    int64_t agentPort;
    std::vector<int64_t> managerPorts;
    const char* addr;
    bool krd;
  } cases[] = {
      {8080, {}, "10.0.0.5:8080", false},     {8080, {}, "10.0.0.5:18080", true},  // same last digits, another port
      {8080, {}, "[fe80::1]:8080", false},    {8080, {9090, 9091}, "10.0.0.5:9091", false},
      {8080, {9090}, "10.0.0.5:19090", true}, {8080, {}, "10.0.0.5:20160", true},
      {0, {}, "10.0.0.5:20160", true},  // no agent port configured
      {0, {}, "10.0.0.5:0", false},           {8080, {}, "10.0.0.5", true},
  };
  for (const Case& c : cases) {
    oem::AgentPort = c.agentPort;
    oem::ManagerPorts = c.managerPorts;
    EXPECT_EQ(IsKrdAddress(c.addr), c.krd) << c.addr << " agent port " << c.agentPort;
  }
  oem::AgentPort = savedPort;
  oem::ManagerPorts = savedManager;
}

TEST_F(GrpcUtilTest, GetKrdOptionsFromEachSource) {
  const std::string addr = "10.0.0.7:20160";
  // The whole address, port included, names the folder, so two services on one host have separate
  // files.
  const std::string path = oem::HostDataDir + "/certs/10.0.0.7:20160/ca_cert.pem";
  // Records which queries were made and in what order, so a case also proves which source was left
  // alone.
  std::vector<std::string> asked;
  // The callbacks below capture these by reference, so a case changes the answers without
  // installing the source again.
  Result<std::vector<CertFile>> docker;
  Error addrCertErr;
  std::string content = "ADDR-CA";
  // The three queries in order: address to configuration id, id to the CA text, and the files of
  // the local container.
  SetKrdCertSource({
      [&](const std::string& a) -> Result<std::string> {
        asked.push_back("addr " + a);
        if (addrCertErr) return addrCertErr;
        return std::string("conf-1");
      },
      [&](const std::string& id) -> Result<std::string> {
        asked.push_back("conf " + id);
        return content;
      },
      [&]() {
        asked.push_back("docker");
        return docker;
      },
  });

  struct Case {
    const char* name;
    const char* yaml;
    std::vector<CertFile> dockerConfs;
    Error dockerErr;
    const char* wantCa;  // nullptr: error
    const char* wantErr;
    std::vector<std::string> wantAsked;
  };
  Error notFound = NewError("record not found");
  // Without a server id, or with the template placeholder still in its place, the CA comes from
  // the two address queries. A real server id leads to the container's files instead, where the
  // first ca_cert.pem wins over the one marked "second".
  const std::vector<Case> cases = {
      {"no server id", "i18n: en_US\n", {}, {}, "ADDR-CA", nullptr, {"addr " + addr, "conf conf-1"}},
      {"placeholder server id",
       "agent_svc:\n  server_id: \"{{.server_id}}\"\n",
       {},
       {},
       "ADDR-CA",
       nullptr,
       {"addr " + addr, "conf conf-1"}},
      {"server id",
       "agent_svc:\n  server_id: s-1\n",
       {{"qengine.conf", "x"}, {"ca_cert.pem", "DOCKER-CA"}, {"ca_cert.pem", "second"}},
       {},
       "DOCKER-CA",
       nullptr,
       {"docker"}},
      {"server id, no cert entry",
       "agent_svc:\n  server_id: s-1\n",
       {{"qengine.conf", "x"}},
       {},
       nullptr,
       "failed to find krd cert",
       {"docker"}},
      {"server id, no container",
       "agent_svc:\n  server_id: s-1\n",
       {},
       notFound,
       nullptr,
       "record not found",
       {"docker"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loadConfig(dir_, c.yaml);
    asked.clear();
    docker = c.dockerErr ? Result<std::vector<CertFile>>(c.dockerErr) : Result<std::vector<CertFile>>(c.dockerConfs);
    auto r = GetKrdOptions(addr);
    EXPECT_EQ(asked, c.wantAsked);
    // The path is filled in even when the lookup fails, so this is checked before the cases part
    // into success and error.
    EXPECT_EQ(r.value.Ca, path);
    EXPECT_EQ(r.value.Size, 3);
    EXPECT_EQ(r.value.DialTimeout, 3s);
    EXPECT_EQ(r.value.ConnWindowSize, 10485760);
    EXPECT_EQ(r.value.Retry, 3u);
    if (c.wantCa != nullptr) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.value.CaContent, c.wantCa);
    } else {
      EXPECT_EQ(r.err.Text(), c.wantErr);
      EXPECT_EQ(r.value.CaContent, "");
      if (c.dockerErr) {
        EXPECT_EQ(r.err, c.dockerErr);  // handed on as the query gave it
      }
    }
  }
  // Across all cases only the container without a certificate entry logs this; a query that fails
  // by itself hands its error on without the line.
  EXPECT_THAT(log_->with("error failed to find krd cert"), SizeIs(1));

  // The address certificate query's own error, unchanged.
  loadConfig(dir_, "i18n: en_US\n");
  addrCertErr = err_code::RecordNotFound();
  auto r = GetKrdOptions(addr);
  EXPECT_EQ(r.err, err_code::RecordNotFound());
  EXPECT_EQ(r.value.Ca, path);
  addrCertErr = {};

  // An empty CA row: the options name only the file.
  content = "";
  // An empty text is no error here, and the caller is left with the file path alone.
  r = GetKrdOptions(addr);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.Ca, path);
  EXPECT_EQ(r.value.CaContent, "");

  // An address that would climb out of the certificate folder never reaches a path.
  for (const char* bad : {"../../etc:1", "a/b:1", "..:1"}) {
    // The names are refused before any query, so the record stays empty. "..:1" contains no slash
    // and is refused all the same.
    asked.clear();
    r = GetKrdOptions(bad);
    EXPECT_TRUE(r.err) << bad;
    EXPECT_EQ(r.value.Ca, "") << bad;
    EXPECT_THAT(asked, IsEmpty()) << bad;
  }
  // The callbacks refer to locals of this test and must not stay installed once it returns.
  SetKrdCertSource({});
}

TEST_F(GrpcUtilTest, GetConnRoutesAgentAndDataServiceAddresses) {
  TestServer server;
  const auto savedPort = oem::AgentPort;
  // Makes the test server's port the agent port, so that its address is routed as an agent's.
  oem::AgentPort = server.port();
  auto c = GetConn(server.address());
  ASSERT_TRUE(c.ok()) << c.err.Text();
  EXPECT_EQ(c.value.Retry(), 3u);
  // This pool belongs to the process, so the set stays in it after the test. The size of 3 checked
  // below comes from the routing's own options, not from testOptions.
  auto set = AgentConnPool().Find(server.address());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Size, 3);
  // No `ca` section: plaintext, noted once per dialled connection.
  EXPECT_THAT(log_->with("info connect not using ca"), SizeIs(3));
  EXPECT_THAT(log_->with("info addr ["), IsEmpty());

  // Another port is a data-service node: its CA comes from the source; a CA
  // text with no certificate fails the dial before any contact.
  TestServer krd;
  // The third query can stay empty: the loaded configuration has no server id, so the container is
  // not asked.
  SetKrdCertSource({[](const std::string&) -> Result<std::string> { return std::string("c"); },
                    [](const std::string&) -> Result<std::string> { return std::string("not a certificate"); },
                    {}});
  auto k = GetConn(krd.address());
  // The route wraps a dial error in its own text with the address, whereas a failure of the
  // certificate source further down comes back as it is.
  EXPECT_EQ(k.err.Text(),
            "get grpc client conn [" + krd.address() + "] failed credentials: failed to append certificates ");
  EXPECT_THAT(log_->with("info addr [" + krd.address() + "] is for krd"), SizeIs(1));
  EXPECT_THAT(krd.agent.Calls(), IsEmpty());

  // The source's own failure is returned unchanged, nothing dialled.
  SetKrdCertSource({[](const std::string&) -> Result<std::string> { return err_code::QueryDataFailed(); },
                    [](const std::string&) -> Result<std::string> { return std::string(); },
                    {}});
  EXPECT_EQ(GetConn(krd.address()).err, err_code::QueryDataFailed());
  // With no options there was no dial, and nothing is stored for the address.
  EXPECT_EQ(AgentConnPool().Find(krd.address()), nullptr);
  SetKrdCertSource({});
  oem::AgentPort = savedPort;
}

TEST_F(GrpcUtilTest, InstanceOperateContextDeadlineWithinBounds) {
  // The fake clock stands still unless advanced, so the deadline less the current time equals the
  // timeout exactly.
  const FakeClock clock;
  struct Case {
    const char* yaml;
    std::chrono::seconds want;
    bool warned;
  } cases[] = {
      {"i18n: en_US\n", 300s, false},
      {"deploy:\n  instance_operate_timeout: 20\n", 20s, false},
      {"deploy:\n  instance_operate_timeout: 1\n", 1s, false},
      {"deploy:\n  instance_operate_timeout: 86400\n", 86400s, false},
      // A deadline past the clock's range, and one already passed.
      {"deploy:\n  instance_operate_timeout: 9223372036854775807\n", 86400s, true},
      {"deploy:\n  instance_operate_timeout: 86401\n", 86400s, true},
      {"deploy:\n  instance_operate_timeout: 0\n", 1s, true},
      {"deploy:\n  instance_operate_timeout: -5\n", 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    loadConfig(dir_, c.yaml);
    log_->clear();
    EXPECT_EQ(InstanceOperateContext().deadline - clock.now(), c.want);
    auto warns = log_->with("warn deploy.instance_operate_timeout");
    EXPECT_THAT(warns, SizeIs(c.warned ? 1 : 0));
  }
  loadConfig(dir_, "deploy:\n  instance_operate_timeout: -5\n");
  log_->clear();
  InstanceOperateContext();
  // Matches the complete log, so the warning is written once and nothing else with it.
  EXPECT_THAT(log_->lines(),
              ElementsAre("warn deploy.instance_operate_timeout -5 is out of range [1, 86400], using 1"));
}

// ---- TLS ----

TEST_F(GrpcUtilTest, TlsFromContentFileAndConfiguration) {
  const Pki pki = makePki("IP:127.0.0.1");
  TestServer server(serverTls(pki));
  ASSERT_TRUE(server.ok());
  const std::string caFile = dir_.write("ca/ca.pem", pki.caPem);
  // Puts stray text and a foreign CA ahead of the right one. The loader has to skip the text and
  // read on past the first certificate to succeed.
  const std::string bundleFile = dir_.write("ca/bundle.pem", "junk before\n" + makePki(nullptr).caPem + pki.caPem);

  auto call = [&](const ClientConn& conn) {
    ::agent::StopInstanceRequest in;
    return Invoke(conn, InstanceOperateContext(), kStop, in,
                  [&](grpc::ClientContext* c, const std::shared_ptr<grpc::Channel>& ch) {
                    return agentpb::AgentInstanceClient(ch).StopInstance(c, in);
                  });
  };

  struct Case {
    const char* name;
    Options opts;
    const char* yaml;
  };
  Options fromContent = testOptions(1), fromFile = testOptions(1), fromBundle = testOptions(1);
  fromContent.CaContent = pki.caPem;
  fromFile.Ca = caFile;
  fromBundle.Ca = bundleFile;
  const std::vector<Case> cases = {
      {"content", fromContent, "i18n: en_US\n"},
      {"file", fromFile, "i18n: en_US\n"},
      {"bundle with another CA and junk", fromBundle, "i18n: en_US\n"},
      {"ca section", testOptions(1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null yaml stands for the ca section, which is put together here because the file's path is
    // known only at run time.
    loadConfig(dir_, c.yaml != nullptr ? std::string(c.yaml) : "ca:\n  ca_cert_file: " + caFile + "\n");
    // The cases share one server address, so a kept pool would hand out the first case's
    // connection and the later options would go untested.
    GrpcConnectionsPool pool;
    auto conn = pool.GetConn(server.address(), c.opts);
    ASSERT_TRUE(conn.ok()) << conn.err.Text();
    EXPECT_TRUE(call(conn.value).ok());
  }
  // The log is not cleared between the cases, so this covers all four: none of them fell back to
  // plaintext.
  EXPECT_THAT(log_->with("info connect not using ca"), IsEmpty());

  // Failures: before any contact for a bad bundle, at the dial for a peer
  // that the CA does not vouch for or whose certificate does not name the
  // dialled address.
  const Pki other = makePki("IP:127.0.0.1");
  const Pki noIp = makePki("DNS:localhost");
  TestServer unnamed(serverTls(noIp));
  Options junk = testOptions(1), missing = testOptions(1), wrongCa = testOptions(1, 500ms),
          wrongName = testOptions(1, 500ms), plain = testOptions(1, 500ms);
  // Has proper PEM markers around a body that is not base64, so finding the markers is not enough
  // to accept it.
  junk.CaContent = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  missing.Ca = dir_.path() + "/nope.pem";
  // This CA issued a certificate for the same IP address but not the server's, so the name would
  // fit and the signature check has to fail.
  wrongCa.CaContent = other.caPem;
  // Trusts the very CA that issued the server's certificate, which leaves the missing address as
  // the only reason to fail.
  wrongName.CaContent = noIp.caPem;
  struct Bad {
    const char* name;
    Options opts;
    std::string addr;
    const char* yaml;
    std::string err;
  };
  // The first three fail while the credentials are being built and the last three at the
  // handshake. A ca section without a file gives an empty path, hence the gap in "open : No such
  // file or directory".
  const std::vector<Bad> bad = {
      {"junk", junk, server.address(), "i18n: en_US\n", "credentials: failed to append certificates"},
      {"missing file", missing, server.address(), "i18n: en_US\n",
       "open " + dir_.path() + "/nope.pem: No such file or directory"},
      {"ca section without a file", testOptions(1), server.address(), "ca:\n  other: 1\n",
       "open : No such file or directory"},
      // The dial says why the handshake failed.
      {"wrong CA", wrongCa, server.address(), "i18n: en_US\n",
       "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed"},
      {"certificate without the address", wrongName, unnamed.address(), "i18n: en_US\n",
       "Peer name 127.0.0.1 is not in peer certificate"},
      {"plaintext to a TLS server", plain, server.address(), "i18n: en_US\n", "Socket closed"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    loadConfig(dir_, b.yaml);
    GrpcConnectionsPool pool;
    auto conn = pool.GetConn(b.addr, b.opts);
    // Only the end is compared, because gRPC puts the address and its own wording in front of the
    // reason.
    EXPECT_THAT(conn.err.Text(), ::testing::EndsWith(b.err));
    // The logged line must carry the same full text that the caller gets.
    EXPECT_THAT(log_->with("error connect " + b.addr + " error: " + conn.err.Text()), ::testing::Not(IsEmpty()));
  }
}

}  // namespace
}  // namespace tunvex::grpc_util
