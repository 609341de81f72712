// What the update command's agent calls tell their caller of a failure:
// the text, whether anything reached the agent, and the agent's own code
// and message when it refused.
#include "pkg/grpc/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "pkg/common/err_code/err_code.h"
#include "pkg/common/oem/oem.h"
#include "pkg/utils/grpc_util/grpc_util_test_support.h"

namespace tunvex::agent {
namespace {

using grpc_util::testing::closedPort;
using grpc_util::testing::SleepRecorder;
using grpc_util::testing::TestServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The address is loopback, so oem::AgentPort alone decides whether a call meets the test's server
// or a port where nothing listens.
model::Instance instance() {
  model::Instance inst;
  inst.InstanceId = "i-1";
  inst.Module = ::agent::KRD;
  inst.ManagerIp = model::Strs{"127.0.0.1"};
  return inst;
}

model::TaskRecord record() {
  model::TaskRecord rec;
  rec.ID = "rec-1";
  rec.InstanceId = "i-1";
  rec.Module = ::agent::KRD;
  rec.ManagerIp = model::Strs{"127.0.0.1"};
  return rec;
}

model::InstanceConf row() {
  model::InstanceConf c;
  c.Filename = "qengine.conf";
  c.Content = "a = 1\n";
  return c;
}

TEST(AgentCalls, FailuresTellWhatReachedTheAgent) {
  SleepRecorder sleeps;  // no real waits between tries
  struct Case {
    const char* name;
    bool stop;              // StopInstance, else the push
    bool listening = true;  // a server on the agent port
    // When set, the server is told to fail the call with this gRPC status. When empty, the call
    // itself succeeds and the code below makes the reply a refusal.
    std::optional<grpc::StatusCode> status;
    uint32_t code = 0;  // the reply's codeMsg code
    // Compared with EndsWith, so the empty text of the two "refused by code" rows accepts any
    // wording; those rows are pinned by their outcome and refusal instead.
    std::string text;   // the end of the error's text
    Outcome outcome;
    std::optional<Refusal> refusal;
  } cases[] = {
      {"push refused by code", false, true, std::nullopt, 5, "", Outcome::kRefused, Refusal{true, 5, "node busy"}},
      {"push aborted", false, true, grpc::StatusCode::ABORTED, 0, "code = Aborted desc = scripted failure",
       Outcome::kRefused, Refusal{false, 10, "scripted failure"}},
      {"push unavailable", false, true, grpc::StatusCode::UNAVAILABLE, 0, "code = Unavailable desc = scripted failure",
       Outcome::kUnknown, std::nullopt},
      {"push to nothing", false, false, std::nullopt, 0, ": Failed to connect to remote host: Connection refused ",
       Outcome::kNotSent, std::nullopt},
      {"stop refused by code", true, true, std::nullopt, 5, "", Outcome::kRefused, Refusal{true, 5, "node busy"}},
      {"stop aborted", true, true, grpc::StatusCode::ABORTED, 0, "rpc error: code = Aborted desc = scripted failure",
       Outcome::kRefused, Refusal{false, 10, "scripted failure"}},
      {"stop past its deadline", true, true, grpc::StatusCode::DEADLINE_EXCEEDED, 0,
       "code = DeadlineExceeded desc = scripted failure", Outcome::kUnknown, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch so that a started server lives through the call and the checks,
    // then goes away before the next case.
    std::unique_ptr<TestServer> server;
    if (c.listening) {
      server = std::make_unique<TestServer>();
      server->agent.Script({}, c.status, c.code, "node busy");
      // The calls take the port from this global, so it must be set before the call is made; each
      // case sets it anew.
      oem::AgentPort = server->port();
    } else {
      oem::AgentPort = closedPort();
    }
    Error err = c.stop ? StopInstance(record(), 0) : CallUpdateInstanceConf(instance(), row());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), EndsWith(c.text));
    EXPECT_EQ(OutcomeOf(err), c.outcome);
    std::optional<Refusal> refusal = RefusalOf(err);
    // Presence is asserted before the fields are compared, because the block below dereferences
    // c.refusal as soon as the call gave a refusal.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->replyCode, c.refusal->replyCode);
      EXPECT_EQ(refusal->code, c.refusal->code);
      EXPECT_EQ(refusal->message, c.refusal->message);
    }
    // Only a stop promises a coded error for a failed call. DEADLINE_EXCEEDED must map to
    // KRDTimeOut, and the other status used with a stop, ABORTED, to GrpcServerError.
    if (c.stop && c.status) {
      EXPECT_TRUE(err.Is(c.status == grpc::StatusCode::DEADLINE_EXCEEDED ? err_code::KRDTimeOut()
                                                                         : err_code::GrpcServerError()));
    }
  }

  // No management address: nothing is sent.
  model::Instance none = instance();
  none.ManagerIp = {};
  Error err = CallUpdateInstanceConf(none, row());
  EXPECT_THAT(err.Text(), HasSubstr("has no management address"));
  EXPECT_EQ(OutcomeOf(err), Outcome::kNotSent);
  // A plain error carries nothing about delivery, so the answer must be the cautious one: the
  // request may have taken effect.
  EXPECT_EQ(OutcomeOf(NewError("other")), Outcome::kUnknown);
}

}  // namespace
}  // namespace tunvex::agent
