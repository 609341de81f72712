#include "pkg/logging/kinds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logging/logging_test_support.h"
#include "pkg/logging/outputs_test_support.h"

namespace tunvex::logging {
namespace {

using namespace std::chrono_literals;
using testing::CaptureDispatcher;

struct Kind {
  const char* name;
  std::function<LoggerPtr(logConfig)> make;
};

const Kind kKinds[] = {
    {"asyncloop", [](logConfig c) { return LoggerPtr(NewAsyncLoopLogger(std::move(c))); }},
    {"asynctimer", [](logConfig c) { return LoggerPtr(NewAsyncTimerLogger(std::move(c), 1us).value); }},
    {"adaptive", [](logConfig c) { return LoggerPtr(NewAsyncAdaptiveLogger(std::move(c), 1us, 20us, 50).value); }},
};

TEST(QueuedKinds, DeliverEveryRecordInOrderAndDrainOnClose) {
  const testing::threadWatch threads;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto out = std::make_shared<CaptureDispatcher>("%Msg");
    LoggerPtr logger = k.make(testing::allLevels(out));
    EXPECT_EQ(threads.started(), 1u);  // its consumer
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) logger->Infof("%d %d", t, i);
      });
    }
    for (auto& p : producers) p.join();
    logger->Close();
    EXPECT_TRUE(testing::eventually([&] { return threads.started() == 0; }));  // joined
    EXPECT_EQ(out->closes, 1);
    std::vector<std::string> lines = out->Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const std::string& l : lines) {
      int t = std::stoi(l.substr(0, l.find(' ')));
      int i = std::stoi(l.substr(l.find(' ') + 1));
      EXPECT_EQ(i, next[t]++) << "out of order: " << l;
    }
    logger->Infof("late %d", 1);
    logger->Close();
    logger->Flush();
    EXPECT_EQ(out->Lines().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(out->closes, 1);
    EXPECT_EQ(out->flushes, 1);  // Close's own flush only
  }
}

// Holds the consumer inside the record "hold" until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  void enterAndWait() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  }
  void waitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(QueuedKinds, FlushWaitsUntilWritten) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto out = std::make_shared<CaptureDispatcher>("%Msg");
    Gate gate;
    out->onDispatch = [&](const LogContextInterface&) {
      if (out->Lines().empty()) gate.enterAndWait();
    };
    LoggerPtr logger = k.make(testing::allLevels(out));
    logger->Info("hold");
    gate.waitEntered();  // the consumer is writing "hold"
    for (int i = 0; i < 50; ++i) logger->Infof("r%d", i);
    std::thread releaser([&] {
      std::this_thread::sleep_for(20ms);
      gate.release();
    });
    logger->Flush();  // waits for "hold", then writes the rest itself
    EXPECT_EQ(out->Lines().size(), 51u);
    EXPECT_EQ(out->flushes, 1);
    EXPECT_EQ(out->Lines().back(), "r49");
    releaser.join();

    // A critical record returns once everything before it is written and
    // the outputs are flushed.
    for (int i = 0; i < 20; ++i) logger->Infof("c%d", i);
    EXPECT_EQ(logger->Criticalf("down").Text(), "down");
    EXPECT_EQ(out->Lines().size(), 72u);
    EXPECT_EQ(out->Lines().back(), "down");
    EXPECT_EQ(out->flushes, 2);
    logger->Close();
  }
}

// With 10000 records waiting, a producer waits for the consumer to make
// room and never writes records itself: a writer that hangs holds up no
// logging thread for longer than the wait. Records that find no room in
// time are dropped, and their count is reported once room is back.
TEST(QueuedKinds, FullQueueNeverMakesTheCallerWrite) {
  const std::string dropping = "Vexlog queue overflow: more than 10000 messages in the queue. Dropping new messages.\n";
  struct Case {
    const char* name;
    std::chrono::nanoseconds overflowWait;
    bool releaseWhileWaiting;  // the consumer makes room while the producer waits
    int extra;                 // records logged with the queue full
    std::string printed;
  };
  const Case cases[] = {
      // a generous wait: the producer sees room come back
      {"room in time", 60s, true, 1, ""},
      // the consumer stays stuck: the first record waits out the wait, the
      // others are dropped at once
      {"writer stuck", 10ms, false, 5, dropping + "Vexlog queue overflow: 5 messages dropped.\n"},
  };
  for (const Case& c : cases) {
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(std::string(c.name) + " " + k.name);
      auto out = std::make_shared<CaptureDispatcher>("%Msg");
      std::vector<std::thread::id> writers;  // written under the logger's write lock
      Gate gate;
      out->onDispatch = [&](const LogContextInterface&) {
        writers.push_back(std::this_thread::get_id());
        if (writers.size() == 1) gate.enterAndWait();
      };
      LoggerPtr logger = k.make(testing::allLevels(out));
      std::dynamic_pointer_cast<asyncLogger>(logger)->setOverflowWaitForTesting(c.overflowWait);
      std::thread::id producerId;
      const std::string printed = testing::CaptureFd(1, [&] {
        logger->Info("hold");
        gate.waitEntered();  // the consumer is stuck in "hold"
        for (int i = 0; i < 10000; ++i) logger->Infof("%d", i);
        std::atomic<bool> returned{false};
        std::thread producer([&] {
          producerId = std::this_thread::get_id();
          for (int i = 0; i < c.extra; ++i) logger->Infof("extra %d", i);
          returned = true;
        });
        if (c.releaseWhileWaiting) {
          std::this_thread::sleep_for(20ms);  // most likely waiting by now; either way the outcome is the same
          gate.release();
        }
        EXPECT_TRUE(testing::eventually([&] { return returned.load(); })) << "the caller hangs";
        gate.release();
        producer.join();
        logger->Flush();
        logger->Info("after");
        logger->Close();
      });
      EXPECT_EQ(printed, c.printed);
      std::vector<std::string> want{"hold"};
      for (int i = 0; i < 10000; ++i) want.push_back(std::to_string(i));
      if (c.releaseWhileWaiting) {
        for (int i = 0; i < c.extra; ++i) want.push_back("extra " + std::to_string(i));
      }
      want.push_back("after");
      EXPECT_EQ(out->Lines(), want);
      EXPECT_EQ(std::count(writers.begin(), writers.end(), producerId), 0) << "the producer wrote records";
    }
  }
}

// The timer and adaptive kinds write one record per pause: with a long
// pause the queue fills although the writer keeps up. A full queue has the
// consumer take the whole queue at once, so nothing is dropped and the
// caller still writes nothing itself.
TEST(QueuedKinds, FullQueueOfASlowKindIsDrainedByItsConsumer) {
  const Kind slow[] = {
      {"asynctimer", [](logConfig c) { return LoggerPtr(NewAsyncTimerLogger(std::move(c), 1h).value); }},
      {"adaptive", [](logConfig c) { return LoggerPtr(NewAsyncAdaptiveLogger(std::move(c), 1min, 1min, 1).value); }},
  };
  for (const Kind& k : slow) {
    SCOPED_TRACE(k.name);
    auto out = std::make_shared<CaptureDispatcher>("%Msg");
    std::vector<std::thread::id> writers;  // written under the logger's write lock
    out->onDispatch = [&](const LogContextInterface&) { writers.push_back(std::this_thread::get_id()); };
    LoggerPtr logger = k.make(testing::allLevels(out));
    // Long enough that a consumer asleep for its interval makes the record drop.
    std::dynamic_pointer_cast<asyncLogger>(logger)->setOverflowWaitForTesting(30s);
    constexpr int kRecords = 10005;
    const std::string printed = testing::CaptureFd(1, [&] {
      for (int i = 0; i < kRecords; ++i) logger->Infof("%d", i);
      logger->Close();
    });
    EXPECT_EQ(printed, "");
    std::vector<std::string> want;
    for (int i = 0; i < kRecords; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(out->Lines(), want);
    EXPECT_GE(std::count(writers.begin(), writers.end(), writers.front()), 10000) << "the consumer wrote the full queue";
    EXPECT_NE(writers.front(), std::this_thread::get_id());
  }
}

TEST(QueuedKinds, TextComesFromTheCallAndContextFromTheLoggingThread) {
  auto out = std::make_shared<CaptureDispatcher>("%TraceId %Msg");
  auto logger = NewAsyncLoopLogger(testing::allLevels(out));
  std::string value = "before";
  std::string producerId;
  std::thread([&] {
    producerId = GetTraceId();
    logger->Infof("%s", value);
  }).join();
  value = "after";
  logger->Flush();
  EXPECT_EQ(out->Lines(), std::vector<std::string>{producerId + " before"});
  logger->Close();
}

TEST(QueuedKinds, ConstructorRefusals) {
  auto cfg = [] { return testing::allLevels(std::make_shared<CaptureDispatcher>()); };
  const testing::threadWatch threads;
  EXPECT_EQ(NewAsyncTimerLogger(cfg(), 0ns).err.Text(), "async logger interval should be > 0");
  EXPECT_EQ(NewAsyncTimerLogger(cfg(), -1ns).err.Text(), "async logger interval should be > 0");
  struct Case {
    std::chrono::nanoseconds min, max;
    uint32_t count;
    std::string_view want;  // empty: built
  };
  const Case cases[] = {
      {0ns, 2min, 0, "async adaptive logger min interval should be > 0"},
      {1ns, 1min + 1ns, 0, "async adaptive logger max interval should be <= 1m0s"},
      {1ns, 1min, 0, "async adaptive logger critical msg count should be > 0"},
      {1ns, 1min, 1001, "async adaptive logger critical msg count should be <= 1000"},
      {1ns, 1min, 1000, ""},
      {5ms, 1ms, 1, ""},  // max below min is accepted
  };
  for (const Case& c : cases) {
    auto r = NewAsyncAdaptiveLogger(cfg(), c.min, c.max, c.count);
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_EQ(r.value != nullptr, c.want.empty());
  }
  EXPECT_TRUE(testing::eventually([&] { return threads.started() == 0; }));  // refused or destroyed: no thread left
}

TEST(QueuedKinds, AdaptiveInterval) {
  auto logger = NewAsyncAdaptiveLogger(testing::allLevels(std::make_shared<CaptureDispatcher>()), 1ms, 101ms, 100);
  ASSERT_TRUE(logger.ok());
  EXPECT_EQ(logger.value->calcAdaptiveInterval(50), 51ms);
  EXPECT_EQ(logger.value->calcAdaptiveInterval(100), 1ms);
  EXPECT_EQ(logger.value->calcAdaptiveInterval(150), 1ms);
  EXPECT_EQ(logger.value->calcAdaptiveInterval(0), 101ms);
  EXPECT_EQ(logger.value->calcAdaptiveInterval(-1), 102ms);
}

TEST(QueuedKinds, DestroyedWithoutCloseIsDrained) {
  auto out = std::make_shared<CaptureDispatcher>("%Msg");
  const testing::threadWatch threads;
  {
    auto logger = NewAsyncTimerLogger(testing::allLevels(out), 1h);  // sleeps an hour after each record
    ASSERT_TRUE(logger.ok());
    for (int i = 0; i < 3; ++i) logger.value->Infof("%d", i);
  }
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(out->closes, 1);
  EXPECT_TRUE(testing::eventually([&] { return threads.started() == 0; }));
}

// An output that holds the last reference to its logger and drops it while
// the consumer thread writes through it: the consumer ends its work on the
// logger (the records still queued written, the outputs closed) before the
// logger is freed.
TEST(QueuedKinds, LastReferenceDroppedOnTheConsumerThread) {
  const testing::threadWatch threads;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto out = std::make_shared<CaptureDispatcher>("%Msg");
    LoggerPtr holder = k.make(testing::allLevels(out));
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    int dispatched = 0;  // consumer thread only
    out->onDispatch = [&](const LogContextInterface&) {
      if (++dispatched == 1) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      } else if (dispatched == 2) {
        holder.reset();  // the last reference
      }
    };
    holder->Infof("first");  // the consumer waits in it until the others are queued
    holder->Infof("drop");
    holder->Infof("after");
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(testing::eventually([&] { return out.use_count() == 1; })) << "the logger was not freed";
    EXPECT_EQ(out->Lines(), (std::vector<std::string>{"first", "drop", "after"}));
    EXPECT_EQ(out->Closes(), 1);
    EXPECT_TRUE(testing::eventually([&] { return threads.started() == 0; }));
  }
}

TEST(QueuedKinds, BuiltFromAParsedConfiguration) {
  using T = loggerTypeFromString;
  struct Case {
    T type;
    loggerData data;
    std::string_view want;
  };
  const Case cases[] = {
      {T::asyncloop, std::monostate(), ""},
      {T::asynctimer, asyncTimerLoggerData{1000}, ""},
      {T::asynctimer, asyncTimerLoggerData{0}, "async logger interval should be > 0"},
      {T::adaptive, adaptiveLoggerData{1000, 2000, 10}, ""},
      {T::adaptive, adaptiveLoggerData{1000, 2000, 0}, "async adaptive logger critical msg count should be > 0"},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<CaptureDispatcher>("%Msg");
    Result<LoggerPtr> r = createLoggerFromFullConfig(configForParsing{testing::allLevels(out), c.type, c.data});
    EXPECT_EQ(r.err.Text(), c.want);
    if (!r.ok()) continue;
    r.value->Infof("via %s", "config");
    r.value->Close();
    EXPECT_EQ(out->Lines(), std::vector<std::string>{"via config"});
  }
}

}  // namespace
}  // namespace tunvex::logging
