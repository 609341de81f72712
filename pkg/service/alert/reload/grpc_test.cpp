/*
 * Runs GrpcInternalReloadConf against an in-process agent server and checks the three endings a
 * caller must tell apart: a reply with any code, a connection that never came up, and a call cut
 * off by its deadline. The fixture captures the log, so each test also checks which lines were
 * written, and the server's call list shows whether a request arrived.
 */
#include "pkg/service/alert/reload/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/common/oem/oem.h"
#include "pkg/utils/grpc_util/call.h"
#include "pkg/utils/grpc_util/grpc_util_test_support.h"
#include "pkg/utils/grpc_util/route.h"

namespace tunvex::reload {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace grpc_util::testing;  // NOLINT: the test helpers

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logging::ReplaceLogger(log_));
    ASSERT_TRUE(server_.ok());
    // The agent port is process-wide, so the old value is kept for TearDown to put back.
    saved_ = oem::AgentPort;
    oem::AgentPort = server_.port();
    loadConfig(dir_, "i18n: en_US\n");
    in_.set_op(::agent::BatchConfReloadCmd);
    in_.set_instanceid("i-1");
    in_.add_confpath("qengine.conf");
    in_.add_confcontent("a=1\n");
  }
  void TearDown() override {
    oem::AgentPort = saved_;
    // One test installs a certificate source of its own; left in place, it would reach the tests
    // that follow.
    grpc_util::SetKrdCertSource({});
    logging::ReplaceLogger(logging::Default());
  }

  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  SleepRecorder sleeps_;
  TempDir dir_;
  TestServer server_;
  int64_t saved_ = 0;
  ::agent::InternalReloadConfRequest in_;
};

TEST_F(ReloadTest, AgentReplyIsReturnedWhateverItsCode) {
  // The scripted code 5 is an answer, not a failed call: the result is ok and no error line
  // appears.
  server_.agent.Script({}, std::nullopt, 5, "bad conf");
  auto r = GrpcInternalReloadConf(server_.address(), in_);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value.codemsg().code(), 5u);
  EXPECT_EQ(r.value.codemsg().msg(), "bad conf");
  auto calls = server_.agent.Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].method, "InternalReloadConf");
  EXPECT_THAT(log_->with("error "), IsEmpty());
  // One call leaves two of these lines; NoConnectionMeansNoCall relies on finding none when no
  // call was made.
  EXPECT_THAT(log_->with("info seq ["), SizeIs(2));
}

TEST_F(ReloadTest, NoConnectionMeansNoCall) {
  // A data-service address whose CA text holds no certificate: the dial
  // fails before any contact.
  TestServer krd;
  grpc_util::SetKrdCertSource({[](const std::string&) -> Result<std::string> { return std::string("c"); },
                               [](const std::string&) -> Result<std::string> { return std::string("junk"); },
                               {}});
  auto r = GrpcInternalReloadConf(krd.address(), in_);
  const std::string want =
      "get grpc client conn [" + krd.address() + "] failed credentials: failed to append certificates ";
  EXPECT_EQ(r.err.Text(), want);
  EXPECT_THAT(log_->with("error get conn[" + krd.address() + "] failed:" + want), SizeIs(1));
  EXPECT_THAT(krd.agent.Calls(), IsEmpty());
  EXPECT_THAT(log_->with("info seq ["), IsEmpty());
}

TEST_F(ReloadTest, OperationDeadlineIsTheCallsError) {
  // A deadline of one second against a reply delayed by three makes the call fail while the agent
  // is still working on it, which is why the agent has recorded the request.
  loadConfig(dir_, "deploy:\n  instance_operate_timeout: 1\n");
  server_.agent.Delay(std::chrono::milliseconds(3000));
  auto r = GrpcInternalReloadConf(server_.address(), in_);
  ASSERT_FALSE(r.ok());
  auto* st = r.err.As<grpc_util::StatusError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_THAT(log_->with("error reload conf [" + server_.address() + "] failed:rpc error: code = DeadlineExceeded"),
              SizeIs(1));
  // The later tries start past the deadline and never reach the agent.
  EXPECT_THAT(server_.agent.Calls(), SizeIs(1));
}

}  // namespace
}  // namespace tunvex::reload
