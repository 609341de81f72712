// The real sleeper, once: a fixed-count loop that fails once really waits
// its second before the next try.
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/utils/retry/fixed_retry.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex {
namespace {

TEST(RetrySlowTest, RealSleeperWaitsTheSquareOfTheTry) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  Error err = utils::Retry("slow", 2, [&] { return ++calls == 1 ? NewError("first") : Error(); });
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 2);
  EXPECT_GE(spent, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tunvex
