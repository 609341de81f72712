// The connection layer with the real sleeper: a watched connection that
// comes back, and the inner retry waits of one call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/common/err_code/err_code.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/grpc_util/grpc_util_test_support.h"
#include "pkg/utils/grpc_util/pool.h"

namespace tunvex::grpc_util {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using ::testing::Ge;
using ::testing::Le;
using ::testing::SizeIs;
using testing::TestServer;

// The logger is process-wide, so the default one is put back after each test. Sleeps are not
// replaced, which makes every wait below cost real time.
class GrpcUtilSlowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(logging::ReplaceLogger(log_)); }
  void TearDown() override { logging::ReplaceLogger(logging::Default()); }
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
};

TEST_F(GrpcUtilSlowTest, WatchedConnectionIsHandedOutAgainOnceItRecovers) {
  auto server = std::make_unique<TestServer>();
  const int port = server->port();
  const std::string addr = server->address();
  Options opts = defaultOptions;
  opts.Size = 1;
  GrpcConnectionsPool pool;
  ASSERT_TRUE(pool.GetConn(addr, opts).ok());
  auto set = pool.Find(addr);
  server.reset();
  const auto& ch = set->conns[0];
  // GetState(true) also asks an idle channel to dial. Without that the channel could stay idle
  // after the server stops and never reach TRANSIENT_FAILURE.
  for (auto s = ch->GetState(true); s != GRPC_CHANNEL_TRANSIENT_FAILURE; s = ch->GetState(true)) {
    ASSERT_TRUE(ch->WaitForStateChange(s, std::chrono::system_clock::now() + 10s));
  }
  // The first pick that finds the connection broken fails at once; the reconnect lines counted
  // below follow from it.
  EXPECT_EQ(pool.GetConn(addr).err, err_code::GetConnError());

  // Broken for a few polls: reported twice, then quiet.
  std::this_thread::sleep_for(3500ms);
  EXPECT_THAT(log_->with("error reconnect " + addr + " fail status "), SizeIs(2));

  // The same port is needed because the channel keeps dialling the address it was created for.
  server = std::make_unique<TestServer>(grpc::InsecureServerCredentials(), port);
  ASSERT_TRUE(server->ok());
  // The bound is generous because gRPC spaces its own reconnect attempts further apart after
  // repeated failures.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (log_->with("info reconnect " + addr + " success").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_THAT(log_->with("info reconnect " + addr + " success"), SizeIs(1));
  // Still two: coming back adds the success line and no further failure line.
  EXPECT_THAT(log_->with("error reconnect " + addr + " fail status "), SizeIs(2));

  auto conn = pool.GetConn(addr);
  ASSERT_TRUE(conn.ok()) << conn.err.Text();
  // Comparing the pointers shows that the old channel recovered and was not replaced by a new one.
  EXPECT_EQ(conn.value.Channel(), ch);
  grpc::ClientContext ctx;
  ::agent::CommonResponse reply;
  EXPECT_TRUE(::agent::AgentInstance::NewStub(ch)->StopInstance(&ctx, {}, &reply).ok());
}

TEST_F(GrpcUtilSlowTest, InnerRetriesWaitFiftyMillisecondsEach) {
  TestServer server;
  // Attempts 1 and 2 fail and attempt 3 succeeds, all within one try, so two inner waits are made.
  server.agent.Script({grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE});
  GrpcConnectionsPool pool;
  Options opts = defaultOptions;
  auto conn = pool.GetConn(server.address(), opts);
  ASSERT_TRUE(conn.ok());
  ::agent::StopInstanceRequest in;
  const auto start = std::chrono::steady_clock::now();
  auto res = Invoke(conn.value, InstanceOperateContext(), "/agent.AgentInstance/StopInstance", in,
                    [&](grpc::ClientContext* c, const std::shared_ptr<grpc::Channel>& ch) {
                      return agentpb::AgentInstanceClient(ch).StopInstance(c, in);
                    });
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(res.ok());
  EXPECT_THAT(server.agent.Calls(), SizeIs(3));
  // Two waits of 50 ms less 10% give 2 x 45 = 90 ms at the least. An outer wait alone would take 1
  // s.
  EXPECT_THAT(spent, Ge(90ms));
  EXPECT_THAT(spent, Le(1s));  // no outer wait: the try succeeded
}

}  // namespace
}  // namespace tunvex::grpc_util
