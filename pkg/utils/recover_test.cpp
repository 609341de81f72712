/*
 * Checks stack texts and fault recovery from the outside, through the returned strings and the log
 * captured from stdout. Helper functions build stacks of a known shape, and one shared check makes
 * sure that no capture or recovery frame shows up in them. The recovery tests raise faults in a
 * separate thread and then look at two things: what was logged, and whether the code after
 * RunWithRecover ran.
 */
#include "pkg/utils/recover.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/logging/logging.h"

namespace tunvex::utils {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Names of the capture and recovery helpers that must never show up.
void expectNoOwnFrames(const std::string& stack) {
  EXPECT_FALSE(contains(stack, "stack_internal")) << stack;
  EXPECT_FALSE(contains(stack, "tunvex::utils::PanicCoreStack")) << stack;
  EXPECT_FALSE(contains(stack, "tunvex::utils::DeferRecover")) << stack;
  EXPECT_FALSE(contains(stack, "tunvex::utils::RunWithRecover")) << stack;
  EXPECT_FALSE(contains(stack, "backtrace_full")) << stack;
}

// Not inlined, so that the function has an address of its own and its full name can come from the
// symbol table.
__attribute__((noinline)) std::string stackOfMarkerFunction() {
  std::string s = PanicCoreStack();
  asm volatile("" ::: "memory");  // keep this frame: no tail call
  return s;
}

__attribute__((noinline)) std::string deepStack(int n, bool full) {
  // The stack is taken at the bottom of the recursion, so n = 400 puts 401 deepStack frames above
  // the test's own.
  if (n == 0) return full ? PanicCoreStackFull() : PanicCoreStack();
  std::string s = deepStack(n - 1, full);
  asm volatile("" ::: "memory");
  return s;
}

TEST(PanicCoreStackTest, StartsAtTheCallerWithFileAndLine) {
  std::string stack = stackOfMarkerFunction();
  // rfind with position 0 matches at the start of the text or not at all, so this demands that the
  // caller is the very first frame.
  EXPECT_EQ(stack.rfind("tunvex::utils::(anonymous namespace)::stackOfMarkerFunction", 0), 0u) << stack;
  EXPECT_TRUE(contains(stack, "\n\t")) << stack;
  EXPECT_TRUE(contains(stack, "recover_test.cpp:")) << stack;
  EXPECT_NE(stack.back(), '\n');
  expectNoOwnFrames(stack);
}

TEST(PanicCoreStackTest, CutAtItsLimit) {
  std::string stack = deepStack(400, false);
  EXPECT_LE(stack.size(), 10240u);
  // The lower bound shows that the text was really cut and not just short. 400 frames pass 10240
  // bytes at 26 bytes each, as 4000 frames pass 102400, and the function name alone is longer than
  // that.
  EXPECT_GT(stack.size(), 9000u);
  EXPECT_NE(stack.back(), '\n');
  std::string full = deepStack(4000, true);
  EXPECT_LE(full.size(), 102400u);
  EXPECT_GT(full.size(), 100000u);
}

TEST(PanicCoreStackFullTest, OwnStackThenOneLinePerOtherThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool done = false;
  pid_t helper_tid = 0;
  std::thread helper([&] {
    // The name is set before ready, so it is in place when the main thread lists the threads.
    // Linux allows 15 characters.
    pthread_setname_np(pthread_self(), "cfg-helper");
    std::unique_lock lock(mu);
    // Written under mu before ready is set; the main thread reads it after seeing ready under the
    // same lock.
    helper_tid = ::gettid();
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  // Taken while the helper is still blocked on cv, because a thread that has ended would no longer
  // be listed in /proc/self/task.
  std::string full = PanicCoreStackFull();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  helper.join();

  EXPECT_EQ(full.rfind("thread " + std::to_string(::gettid()) + " [", 0), 0u) << full;
  EXPECT_TRUE(contains(full, "OwnStackThenOneLinePerOtherThread")) << full;
  EXPECT_TRUE(contains(full, "\nthread " + std::to_string(helper_tid) + " [cfg-helper]: stack not captured")) << full;
  EXPECT_NE(full.back(), '\n');
  expectNoOwnFrames(full);
}

std::string capturedLog(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  // Flushed before the capture ends, so that lines still buffered by the logger are part of the
  // returned text.
  logging::Flush();
  return testing::internal::GetCapturedStdout();
}

TEST(DeferRecoverTest, FaultIsLoggedWithItsStackAndTheThreadEndsNormally) {
  struct Case {
    std::function<void()> raise;
    std::string logged;
  };
  // One case for each way faultValue finds a text: what() of a standard exception, the error
  // carried by a Fault, and the demangled type name for anything else, here "int" for 42.
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "received from panic boom"},
      {[] { throw Fault(NewError("bad state")); }, "received from panic bad state"},
      {[] { throw 42; }, "received from panic fault of type int"},
  };
  for (const auto& c : cases) {
    bool after = false;
    std::string log = capturedLog([&] {
      std::thread([&] {
        RunWithRecover(c.raise);
        // A plain bool is enough, since join orders this write before the read below.
        after = true;
      }).join();
    });
    EXPECT_TRUE(after);
    EXPECT_TRUE(contains(log, c.logged)) << log;
    // The raising lambda is already unwound; the name comes from the thread's lambda, which is
    // nested in TestBody.
    EXPECT_TRUE(contains(log, "TestBody")) << log;  // the stack of the catching thread
    expectNoOwnFrames(log);
  }
}

TEST(DeferRecoverTest, NothingWithoutAFault) {
  std::string log = capturedLog([] {
    DeferRecover();
    RunWithRecover([] {});
  });
  EXPECT_EQ(log, "");
}

// A cancelled thread must still end: the recovery passes cancellation on.
TEST(RunWithRecoverTest, CancellationIsNotSwallowed) {
  // Static, so that the thread function needs no capture and can convert to the plain function
  // pointer pthread_create takes.
  static std::atomic<bool> started{false};
  static std::atomic<bool> after{false};
  pthread_t thread;
  std::string log = capturedLog([&] {
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void*) -> void* {
                    RunWithRecover([] {
                      started = true;
                      while (true) {
                        pthread_testcancel();
                        ::usleep(1000);
                      }
                    });
                    after = true;
                    return nullptr;
                  },
                  nullptr),
              0);
    while (!started) ::usleep(1000);
    // Sent once the body has set started, so the cancellation unwinds through RunWithRecover's
    // catch block.
    pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    // A swallowed cancellation would let the thread function run on and return nullptr instead.
    EXPECT_EQ(result, PTHREAD_CANCELED);
  });
  EXPECT_FALSE(after);
  EXPECT_FALSE(contains(log, "received from panic")) << log;
}

}  // namespace
}  // namespace tunvex::utils
