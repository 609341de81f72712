#include "pkg/utils/retry/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/logging/line_capture.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/retry/fixed_retry.h"

namespace tunvex {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

using CaptureLogger = logging::testing::LineCapture;

// Installs a capturing logger and a recording sleeper for each test.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logging::ReplaceLogger(log_));
    retry::SetSleeper([this](retry::Duration d) { sleeps_.push_back(d); });
  }
  void TearDown() override {
    retry::SetSleeper(nullptr);
    logging::ReplaceLogger(logging::Default());
  }

  // A function that fails `failures` times with boom_ and then succeeds.
  std::function<Error()> failing(int failures) {
    return [this, failures] {
      ++calls_;
      return calls_ <= failures ? boom_ : Error();
    };
  }

  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::vector<retry::Duration> sleeps_;
  int calls_ = 0;
  Error boom_ = NewError("boom");
};

TEST_F(RetryTest, DefaultLoopMakesFourAttemptsWithIncreasingNanosecondWaits) {
  std::vector<unsigned> retried;
  retry::Config cfg = retry::NewDefaultRetryConfig(
      {[&](retry::Config& c) { c.OnRetry = [&](unsigned n, const Error&) { retried.push_back(n); }; }});
  EXPECT_EQ(cfg.attempts, 5u);

  Error err = retry::Retry(failing(100), cfg);
  EXPECT_EQ(err, boom_);
  EXPECT_EQ(calls_, 4);
  EXPECT_THAT(retried, ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(sleeps_, ElementsAre(nanoseconds(0), nanoseconds(2), nanoseconds(6), nanoseconds(12)));
  EXPECT_THAT(log_->lines(), ElementsAre("warn retry 2 times, execute failed cause:[boom]",
                                         "warn retry 3 times, execute failed cause:[boom]",
                                         "warn retry 4 times, execute failed cause:[boom]",
                                         "warn retry 5 times, execute failed cause:[boom]"));
}

TEST_F(RetryTest, DefaultsCarryTheEmptyContextWhichTheLoopDoesNotRead) {
  retry::Config d = retry::NewDefaultRetryConfig();
  EXPECT_EQ(d.attempts, 5u);
  EXPECT_EQ(d.delay, std::chrono::milliseconds(100));
  EXPECT_EQ(d.maxDelay, retry::Duration::zero());
  EXPECT_EQ(d.jitter, std::chrono::milliseconds(100));
  EXPECT_EQ(d.context.deadline, std::chrono::system_clock::time_point::max());
  EXPECT_EQ(d.context.deadline, retry::Background().deadline);
  EXPECT_EQ(d.maxBackOffN, 0u);
  // A context whose deadline has passed changes nothing: it is there for
  // strategies.
  retry::Config passed = retry::NewDefaultRetryConfig(
      {[](retry::Config& c) { c.context.deadline = std::chrono::system_clock::time_point::min(); }});
  EXPECT_EQ(retry::Retry(failing(100), passed), boom_);
  EXPECT_EQ(calls_, 4);
}

TEST_F(RetryTest, LoopStopsAtSuccessAndAtUnrecoverableErrors) {
  EXPECT_FALSE(retry::Retry(failing(1)));
  EXPECT_EQ(calls_, 2);
  EXPECT_THAT(log_->lines(), ElementsAre("warn retry 2 times, execute failed cause:[boom]"));

  calls_ = 0;
  sleeps_.clear();
  Error err = retry::Retry([&] {
    ++calls_;
    return retry::InterruptRetryErr();
  });
  EXPECT_EQ(err, retry::InterruptRetryErr());
  EXPECT_EQ(err.Text(), "retry interrupt");
  EXPECT_EQ(calls_, 1);
  EXPECT_THAT(sleeps_, IsEmpty());
  EXPECT_EQ(log_->lines().size(), 1u);
}

// Wraps another error without being unrecoverable itself.
class Wrapper final : public ErrorObject {
 public:
  explicit Wrapper(Error e) : e_(std::move(e)) {}
  std::string Text() const override { return "wrapped: " + e_.Text(); }
  Error Unwrap() const override { return e_; }

 private:
  Error e_;
};

TEST_F(RetryTest, OnlyAnUnrecoverableErrorItselfInterrupts) {
  Error wrapped(std::make_shared<Wrapper>(retry::InterruptRetryErr()));
  Error own(std::make_shared<retry::unrecoverableError>(boom_));
  EXPECT_TRUE(retry::IsUnrecoverable(retry::InterruptRetryErr()));
  EXPECT_TRUE(retry::IsUnrecoverable(own));
  EXPECT_EQ(own.Text(), "boom");
  EXPECT_FALSE(retry::IsUnrecoverable(wrapped));
  EXPECT_FALSE(retry::IsUnrecoverable(boom_));
  EXPECT_FALSE(retry::IsUnrecoverable(Error()));

  EXPECT_EQ(retry::Retry([&] {
              ++calls_;
              return wrapped;
            }),
            wrapped);
  EXPECT_EQ(calls_, 4);
}

TEST_F(RetryTest, AttemptsBelowTwoStillCallOnceAndWarnOnce) {
  for (unsigned attempts : {0u, 1u, 2u}) {
    calls_ = 0;
    retry::Config cfg = retry::NewDefaultRetryConfig({[&](retry::Config& c) { c.attempts = attempts; }});
    EXPECT_EQ(retry::Retry(failing(100), cfg), boom_);
    EXPECT_EQ(calls_, 1) << attempts;
  }
  EXPECT_EQ(log_->lines().size(), 3u);
}

TEST_F(RetryTest, DelayIsCappedByMaxDelayAndWaitsOnTheConfiguredTimer) {
  struct RecordingTimer final : retry::Timer {
    std::vector<retry::Duration> waits;
    void After(retry::Duration d) override { waits.push_back(d); }
  };
  auto timer = std::make_shared<RecordingTimer>();
  retry::Config cfg = retry::NewDefaultRetryConfig({[&](retry::Config& c) {
    c.attempts = 4;
    c.maxDelay = std::chrono::milliseconds(10);
    c.delayStrategy = [](unsigned n, const Error&, const retry::Config&) { return std::chrono::milliseconds(4 * n); };
    c.timer = timer;
  }});
  EXPECT_EQ(retry::Delay(2, boom_, cfg), std::chrono::milliseconds(8));
  EXPECT_EQ(retry::Delay(3, boom_, cfg), std::chrono::milliseconds(10));
  retry::Retry(failing(100), cfg);
  EXPECT_THAT(timer->waits,
              ElementsAreArray<retry::Duration>(
                  {std::chrono::milliseconds(4), std::chrono::milliseconds(8), std::chrono::milliseconds(10)}));
  EXPECT_THAT(sleeps_, IsEmpty());
}

TEST_F(RetryTest, UtilsRetrySleepsSquareSecondsAndLogsSuccessAndCost) {
  EXPECT_FALSE(utils::Retry("grpc client", 3, failing(1)));
  EXPECT_EQ(calls_, 2);
  EXPECT_THAT(sleeps_, ElementsAre(seconds(1)));
  std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "warn grpc client failed: boom, retry 1 times");
  EXPECT_EQ(lines[1], "info grpc client success in 2 times");
  EXPECT_THAT(lines[2], MatchesRegex("debug grpc client cost [0-9]+"));

  calls_ = 0;
  sleeps_.clear();
  EXPECT_EQ(utils::Retry("get conn to a:1", 3, failing(100)), boom_);
  EXPECT_EQ(calls_, 3);
  EXPECT_THAT(sleeps_, ElementsAre(seconds(1), seconds(4), seconds(9)));
  lines = log_->lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "warn get conn to a:1 failed: boom, retry 3 times");
  EXPECT_THAT(lines[6], MatchesRegex("debug get conn to a:1 cost [0-9]+"));
}

TEST_F(RetryTest, FixedLoopsNeverRetryNoRows) {
  for (auto loop : {&utils::Retry, &obj::Retry}) {
    calls_ = 0;
    Error err = loop("q", 5, [&] {
      ++calls_;
      return retry::ErrNoRows();
    });
    EXPECT_EQ(err, retry::ErrNoRows());
    EXPECT_EQ(calls_, 1);
  }
  EXPECT_THAT(sleeps_, IsEmpty());
  std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 3u);  // utils: warn + cost; obj: warn
  EXPECT_EQ(lines[0], "warn q no rows found: sql: no rows in result set");
  EXPECT_EQ(lines[2], "warn q no rows found: sql: no rows in result set");

  // Only the value itself counts, not an error with the same text.
  calls_ = 0;
  obj::Retry("q", 2, [&] {
    ++calls_;
    return NewError("sql: no rows in result set");
  });
  EXPECT_EQ(calls_, 2);
}

TEST_F(RetryTest, ObjRetrySleepsAfterEveryFailureAndLogsTheLastError) {
  EXPECT_EQ(obj::Retry("init db", 5, failing(100)), boom_);
  EXPECT_EQ(calls_, 5);
  EXPECT_THAT(sleeps_, ElementsAre(seconds(1), seconds(4), seconds(9), seconds(16), seconds(25)));
  std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "warn init db failed: boom, retry 5 times");
  EXPECT_EQ(lines[5], "warn init db failed after retry 5 times, last error: boom");

  calls_ = 0;
  sleeps_.clear();
  EXPECT_FALSE(obj::Retry("init db", 5, failing(2)));
  EXPECT_EQ(calls_, 3);
  EXPECT_THAT(sleeps_, ElementsAre(seconds(1), seconds(4)));

  // A failure that cannot heal ends the loop at once, unwrapped.
  calls_ = 0;
  sleeps_.clear();
  const size_t before = log_->lines().size();
  EXPECT_EQ(obj::Retry("init db", 5,
                       [&] {
                         ++calls_;
                         return Error(std::make_shared<retry::unrecoverableError>(boom_));
                       }),
            boom_);
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_EQ(log_->lines().size(), before + 1);
  EXPECT_EQ(log_->lines().back(), "warn init db failed: boom, not retried");
}

TEST_F(RetryTest, ZeroTriesCallNothing) {
  EXPECT_FALSE(utils::Retry("x", 0, failing(100)));
  EXPECT_EQ(calls_, 0);
  EXPECT_THAT(sleeps_, IsEmpty());
}

}  // namespace
}  // namespace tunvex
