#include "pkg/logging/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

namespace tunvex::logging {
namespace {

// Captures what the process writes on standard output during a call.
template <class F>
std::string CaptureStdout(F&& f) {
  fflush(stdout);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(pipefd[1], STDOUT_FILENO);
  close(pipefd[1]);
  f();
  Flush();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  return out;
}

TEST(Facade, InfoLineShapeAndDroppedLevels) {
  std::string out = CaptureStdout([] {
    Infof("hello %s %d", "world", 5);
    Debugf("hidden %d", 1);
    Debug("hidden too");
    Info("a", 1, 2);
  });
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] hello world 5\n\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] a1 2\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Facade, ReturnedErrorsCarryTheText) {
  tunvex::Error e1, e2, e3;
  std::string out = CaptureStdout([&] {
    e1 = Errorf("bad %d", 7);
    e2 = Warnf("careful %q", "x");
    e3 = Error("a", 1, 2);
  });
  EXPECT_EQ(e1.Text(), "bad 7");
  EXPECT_EQ(e2.Text(), "careful \"x\"");
  EXPECT_EQ(e3.Text(), "a1 2");
  EXPECT_NE(out.find("] bad 7\n"), std::string::npos);
}

TEST(Facade, ReplaceLoggerNeedsALogger) {
  EXPECT_EQ(ReplaceLogger(nullptr).Text(), "logger can not be nil");
  EXPECT_EQ(Current(), Default());
}

TEST(TraceId, StablePerThreadDistinctAcrossThreads) {
  std::string a = GetTraceId();
  EXPECT_EQ(a, GetTraceId());
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), ::isdigit));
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
  EXPECT_EQ(ids.size(), 9u);
}

}  // namespace
}  // namespace tunvex::logging
