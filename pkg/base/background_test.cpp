// BackgroundOnce: the first Start runs its work on another thread without
// waiting for it, later ones run nothing, and destruction waits for the work.
#include "pkg/base/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tunvex {
namespace {

TEST(BackgroundOnce, RunsTheFirstWorkOnceOnItsOwnThreadAndJoinsIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> first{0};
  std::atomic<bool> second{false};
  std::thread::id worker;
  {
    BackgroundOnce once;
    once.Start([&] {
      worker = std::this_thread::get_id();
      released.wait();
      first.fetch_add(1);
    });
    once.Start([&] { second = true; });
    EXPECT_EQ(first.load(), 0);  // Start returned while the work waits
    release.set_value();
  }
  EXPECT_EQ(first.load(), 1);  // joined at destruction
  EXPECT_FALSE(second.load());
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace tunvex
