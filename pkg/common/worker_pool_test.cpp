#include "pkg/common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

namespace tunvex::common {
namespace {

// Threads start only for work, never beyond the capacity; a submit at the
// capacity waits until a worker is free.
TEST(WorkerPoolTest, StartsWorkersOnDemandUpToTheCapacity) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.Cap(), 2);
  EXPECT_EQ(pool.Running(), 0);

  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> done = 0;
  auto blocker = [&] {
    open.wait();
    ++done;
  };
  ASSERT_FALSE(pool.Submit(blocker));
  ASSERT_FALSE(pool.Submit(blocker));
  EXPECT_EQ(pool.Running(), 2);

  auto third = std::async(std::launch::async, [&] { return pool.Submit([&] { ++done; }); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate.set_value();
  EXPECT_FALSE(third.get());
  EXPECT_EQ(pool.Running(), 2);  // the third task went to a freed worker
  pool.Release();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(pool.Running(), 0);
}

TEST(WorkerPoolTest, ReleaseFinishesHandedTasksAndRefusesNewOnes) {
  WorkerPool pool(4);
  std::atomic<int> done = 0;
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(pool.Submit([&] { ++done; }));
  ASSERT_FALSE(pool.Submit([] { throw std::runtime_error("task fault"); }));  // ends only that task
  EXPECT_LE(pool.Running(), 4);
  pool.Release();
  EXPECT_EQ(done.load(), 20);
  EXPECT_TRUE(pool.Submit([] {}));
}

}  // namespace
}  // namespace tunvex::common
