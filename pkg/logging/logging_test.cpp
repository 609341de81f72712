/*
 * Exercises the logging facade: the free functions that log through one process-wide current
 * logger, and ReplaceLogger, which swaps it. That logger is state shared by the tests, so the
 * fixture puts the built-in one back after each. Output is observed by redirecting a standard
 * descriptor, by a dispatcher that stores rendered lines, or by a spy logger that records flushes
 * and closes. Two tests start threads to check that a trace id belongs to its thread and stays
 * with that thread's records.
 */
#include "pkg/logging/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <stdexcept>
#include <thread>

#include "pkg/logging/logging_test_support.h"

namespace tunvex::logging {
namespace {

using testing::CaptureDispatcher;
using testing::CaptureFd;

// Every test leaves the built-in default logger current.
class Facade : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone, and replacing a logger may flush and close
  // it. A test whose logger points at its own locals must therefore switch back itself before it
  // returns.
  void TearDown() override { ASSERT_FALSE(ReplaceLogger(Default())); }
};

// The lines of out with their nanosecond stamps ("%Ns ") checked and cut
// off.
std::vector<std::string> unstamped(const std::string& out) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    // When the last line has no newline, end is npos and the length is huge; substr cuts it to
    // what is left.
    std::string line = out.substr(from, end - from);
    // Stepping past the newline means a final one adds no empty entry: "a\nb\n" gives two lines,
    // with from going 0, 2, 4.
    from = end == std::string::npos ? out.size() : end + 1;
    size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0) ++digits;
    // Nanoseconds since 1970 have had 19 digits since 2001. A line that fails the check is kept
    // with a prefix, so the caller's comparison fails and shows it.
    bool ok = digits >= 19 && digits < line.size() && line[digits] == ' ';
    lines.push_back(ok ? line.substr(digits + 1) : "unstamped: " + line);
  }
  return lines;
}

TEST_F(Facade, DefaultWritesEveryLevelInTheDefaultFormat) {
  std::string out = CaptureFd(1, [] {
    Infof("hello %s %d", "world", 5);
    Debugf("shown %d", 1);
    Debug("shown too");
    Info("a", 1, 2);
    (void)Warnf("careful");
    // Inside the lambda, so that whatever the logger still holds is written before CaptureFd
    // restores the descriptor.
    Flush();
  });
  // Checked apart because unstamped() treats a last line with and without a newline alike.
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(unstamped(out), (std::vector<std::string>{"[Info] hello world 5", "[Debug] shown 1", "[Debug] shown too",
                                                      "[Info] a1 2", "[Warn] careful"}));
  EXPECT_EQ(Default()->UsedLevels(), kAllRecordLevels);
  EXPECT_EQ(Disabled()->UsedLevels(), 0u);
}

// Counts how often it is rendered. The counter is reached through a pointer, so copies made on the
// way to the logger still add to the test's own variable.
struct Counted {
  int* renders;
  std::string String() const {
    ++*renders;
    return "counted";
  }
};

TEST_F(Facade, FilteredLevelRendersNothing) {
  Result<LoggerPtr> infoAndAbove = LoggerFromConfigAsString("<vexlog type=\"sync\" minlevel=\"info\"/>");
  ASSERT_TRUE(infoAndAbove.ok()) << infoAndAbove.err.Text();
  ASSERT_FALSE(ReplaceLogger(infoAndAbove.value));
  int renders = 0;
  // Both ways of building a message are tried, the format string and the joined arguments; neither
  // may call String() for a level that is filtered out.
  Debugf("%v", Counted{&renders});
  Debug(Counted{&renders}, 1);
  EXPECT_EQ(renders, 0);
}

TEST_F(Facade, CallerOfTheCall) {
  auto out = std::make_shared<CaptureDispatcher>("%File:%Line %FuncShort|%Msg");
  ASSERT_FALSE(ReplaceLogger(NewSyncLogger(testing::allLevels(out))));
  // The three logging calls must stay on consecutive lines right below this one, since the
  // expectations use line, line + 1 and line + 2.
  const int line = __LINE__ + 1;
  Debugf("d%d", 1);
  Info("a", 1, 2);
  tunvex::Error err = Error("e", 3);
  const std::string where = "logging_test.cpp:";
  // TestBody is the method into which GoogleTest puts the body of a TEST_F.
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{where + std::to_string(line) + " TestBody|d1",
                                                    where + std::to_string(line + 1) + " TestBody|a1 2",
                                                    where + std::to_string(line + 2) + " TestBody|e3"}));
  EXPECT_EQ(err.Text(), "e3");
}

// Errors carry the text whatever happens to the record: refused by an
// "off" constraint, dropped by a closed logger.
TEST_F(Facade, ReturnedErrorsOnOffAndClosedLoggers) {
  auto out = std::make_shared<CaptureDispatcher>();
  // Both loggers write to the same dispatcher, so the one check at the end covers them both.
  auto off = NewSyncLogger(logConfig{std::make_shared<offConstraints>(), {}, out});
  auto closed = NewSyncLogger(testing::allLevels(out));
  closed->Close();
  for (LoggerPtr logger : {LoggerPtr(off), LoggerPtr(closed)}) {
    ASSERT_FALSE(ReplaceLogger(logger));
    EXPECT_EQ(Errorf("bad %d", 7).Text(), "bad 7");
    EXPECT_EQ(Warnf("careful %q", "x").Text(), "careful \"x\"");
    EXPECT_EQ(tunvex::Error(Error("a", 1, 2)).Text(), "a1 2");
    EXPECT_EQ(logger->Errorf("own %d", 8).Text(), "own 8");
    EXPECT_EQ(logger->Warn("own", 9).Text(), "own9");
  }
  EXPECT_TRUE(out->Lines().empty());
}

// A logger that only records what is done to it.
class SpyLogger final : public LoggerInterface {
 public:
  // The events vector is borrowed and must outlive the logger, including the flush and close that
  // come with its replacement.
  SpyLogger(std::string name, std::vector<std::string>* events) : name_(std::move(name)), events_(events) {}
  void Close() override {
    closed_ = true;
    events_->push_back(name_ + ".close");
  }
  bool Closed() const override { return closed_; }
  void Flush() override {
    // Throws before recording, so a failed flush leaves no event.
    if (failFlush) throw std::runtime_error("spy flush failed");
    events_->push_back(name_ + ".flush");
  }
  tunvex::Error SetAdditionalStackDepth(int) override { return {}; }
  void SetContext(std::any) override {}
  uint32_t UsedLevels() const override { return 0; }
  void LogWithCallDepth(LogLevel, int, const std::source_location&, std::string) override {}

  bool failFlush = false;

 private:
  std::string name_;
  std::vector<std::string>* events_;
  bool closed_ = false;
};

TEST_F(Facade, ReplaceLoggerFlushAndCloseRules) {
  std::vector<std::string> events;
  auto a = std::make_shared<SpyLogger>("A", &events);
  auto b = std::make_shared<SpyLogger>("B", &events);
  auto c = std::make_shared<SpyLogger>("C", &events);
  auto d = std::make_shared<SpyLogger>("D", &events);
  struct Step {
    LoggerPtr install;
    std::vector<std::string> events;  // what the step does to the previous logger
  };
  // Each step's events belong to the logger installed by the step before it, so the order matters.
  // Default and Disabled record nothing; that they stay open is checked through Closed().
  const Step steps[] = {
      {a, {}},  // Default is flushed, stays open
      {Default(), {"A.flush", "A.close"}},
      {b, {}},  // Default again: flushed only
      {Disabled(), {"B.flush", "B.close"}},
      {c, {}},  // Disabled is never touched
      {d, {"C.flush", "C.close"}},
      {d, {"D.flush"}},  // replaced by itself: flushed, still open and current
  };
  for (const auto& s : steps) {
    events.clear();
    ASSERT_FALSE(ReplaceLogger(s.install));
    EXPECT_EQ(events, s.events);
    EXPECT_EQ(Current(), s.install);
    EXPECT_FALSE(s.install->Closed());
  }
  d->Close();  // a closed current logger is neither flushed nor closed again
  // Drops the "D.close" that the direct Close() just recorded.
  events.clear();
  ASSERT_FALSE(ReplaceLogger(Default()));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(Default()->Closed());
  EXPECT_FALSE(Disabled()->Closed());

  EXPECT_EQ(ReplaceLogger(nullptr).Text(), "logger can not be nil");
  EXPECT_EQ(Current(), Default());
}

TEST_F(Facade, ReplaceLoggerSurvivesAFaultOfThePreviousLogger) {
  std::vector<std::string> events;
  auto broken = std::make_shared<SpyLogger>("X", &events);
  ASSERT_FALSE(ReplaceLogger(broken));
  broken->failFlush = true;
  tunvex::Error result;
  std::string err = CaptureFd(2, [&] { result = ReplaceLogger(Default()); });
  EXPECT_FALSE(result);
  // The exception is reported on stderr and not through the returned error, and the old logger
  // stays current.
  EXPECT_EQ(err, "vexlog internal error: recovered from panic during ReplaceLogger: spy flush failed\n");
  EXPECT_EQ(Current(), broken);
  // With the fault still on, this replacement and the one in TearDown would leave the spy current,
  // still pointing at a dead vector.
  broken->failFlush = false;
  ASSERT_FALSE(ReplaceLogger(Default()));  // while `events` still lives
}

TEST_F(Facade, WriterThatLogsThroughTheFacadeIsRefused) {
  auto out = std::make_shared<CaptureDispatcher>();
  // Runs in the middle of Dispatch, before the outer line is stored. The nested record is dropped
  // with a report, while Flush and Current return quietly.
  out->onDispatch = [](const LogContextInterface&) {
    Infof("nested %d", 1);
    Flush();
    (void)Current();
  };
  ASSERT_FALSE(ReplaceLogger(NewSyncLogger(testing::allLevels(out))));
  std::string err = CaptureFd(2, [] { Info("outer"); });
  EXPECT_EQ(err, "vexlog internal error: record logged during message processing dropped: nested 1\n");
  EXPECT_EQ(out->Lines(), std::vector<std::string>{"outer"});
}

// Records from many threads, written while other threads flush and ask for
// the current logger: each keeps its own thread's trace id.
TEST_F(Facade, ConcurrentCallersKeepTheirTraceIds) {
  auto out = std::make_shared<CaptureDispatcher>("%TraceId %Msg");
  ASSERT_FALSE(ReplaceLogger(NewSyncLogger(testing::allLevels(out))));
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes just its own
    // element of ids, so no lock is needed, and the elements are read after the joins.
    threads.emplace_back([&, t] {
      ids[static_cast<size_t>(t)] = GetTraceId();
      for (int i = 0; i < kRecords; ++i) {
        // The message is the thread's index, so a line ending in " 2" must start with ids[2].
        Infof("%d", t);
        if (i % 50 == 0) {
          Flush();
          (void)Current()->UsedLevels();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const std::string& line : lines) {
    size_t t = static_cast<size_t>(std::stoi(line.substr(line.find(' ') + 1)));
    EXPECT_EQ(line.substr(0, line.find(' ')), ids[t]);
  }
}

TEST(TraceId, StablePerThreadDistinctAcrossThreads) {
  std::string a = GetTraceId();
  EXPECT_EQ(a, GetTraceId());
  std::set<std::string> ids{a};
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::string id = GetTraceId();
      EXPECT_EQ(id, GetTraceId());
      std::lock_guard lock(mu);
      ids.insert(id);
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads and the test's own; a repeated id would make the set smaller.
  EXPECT_EQ(ids.size(), 9u);
  for (const std::string& id : ids) {
    EXPECT_GE(id.size(), 14u) << id;  // 13 digits of milliseconds, then the thread number
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), ::isdigit)) << id;
  }
}

}  // namespace
}  // namespace tunvex::logging
