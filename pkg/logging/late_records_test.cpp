// Records made while a thread or the process ends: after the thread's own
// thread_local objects are destroyed, from a static destructor, and from a
// thread that logs while exit() destroys the library's statics. Each case
// runs in a child process of its own (a fresh library), which installs a
// synchronous file logger and ends with exit(0); the child must end cleanly
// (under the sanitizers: without a report) and the file must hold every
// record in full.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logging/logging.h"

namespace tunvex::logging {
namespace {

// Tells the child which folder the parent made for it (a death-test child
// runs the test from its start again).
constexpr const char* kDirVariable = "TUNVEX_LATE_RECORDS_DIR";

// The child works in its folder, so the library's working directory (read at
// its start) is a path long enough to live on the heap.
void installFileLogger(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) std::_Exit(3);
  Result<LoggerPtr> logger = LoggerFromConfigAsString(
      "<vexlog type=\"sync\"><outputs formatid=\"m\"><file path=\"records.log\"/></outputs>"
      "<formats><format id=\"m\" format=\"%Msg%n\"/></formats></vexlog>");
  if (!logger.ok() || ReplaceLogger(logger.value)) std::_Exit(4);
}

// Logs one record when destroyed.
struct LogsWhenDestroyed {
  const char* text;
  ~LogsWhenDestroyed() { Infof("%s", text); }
};

// Logs when destroyed, and tells whether the thread's trace id is still the
// one it had.
struct ThreadEnd {
  std::string traceId;
  ~ThreadEnd() { Infof("logged by a thread_local destructor, same trace id: %t", GetTraceId() == traceId); }
};

void threadLocalDestructorLogs(const std::string& dir) {
  installFileLogger(dir);
  // Thread numbers above 99 give trace ids too long to live inside a string
  // object: a destroyed one would show.
  for (int i = 0; i < 100; ++i) std::thread([] { (void)GetTraceId(); }).join();
  std::thread([] {
    // Constructed before the thread's first record, so destroyed after the
    // library's per-thread state of this thread.
    thread_local ThreadEnd last;
    Infof("the thread's own record, %d", 1);
    last.traceId = GetTraceId();
  }).join();
  Infof("the thread has ended");
  std::exit(0);
}

void staticDestructorLogs(const std::string& dir) {
  // Constructed before the library starts, so destroyed after its statics
  // and after the main thread's per-thread state.
  static LogsWhenDestroyed last{"logged by a static destructor"};
  (void)last;
  installFileLogger(dir);
  Infof("a record before exit, %d", 1);
  std::exit(0);
}

// Holds exit() at the point where it destroys this object (after the
// library's statics, which start later) until the waiting thread has logged.
struct ExitGate {
  std::mutex mu;
  std::condition_variable cv;
  bool exiting = false;
  bool logged = false;
  ~ExitGate() {
    std::unique_lock lock(mu);
    exiting = true;
    cv.notify_all();
    cv.wait(lock, [this] { return logged; });
  }
};

void threadLogsWhileExitRuns(const std::string& dir) {
  static ExitGate gate;
  installFileLogger(dir);
  Infof("a record before exit, %d", 1);
  std::thread([] {
    std::unique_lock lock(gate.mu);
    gate.cv.wait(lock, [] { return gate.exiting; });
    Infof("logged from a new call site while the process exits");
    gate.logged = true;
    gate.cv.notify_all();
    lock.unlock();
    for (;;) ::pause();  // exit() ends it
  }).detach();
  std::exit(0);
}

struct LateCase {
  const char* name;
  void (*run)(const std::string& dir);
  const char* records;  // the whole log file
};

const LateCase kLateCases[] = {
    {"ThreadLocalDestructor", threadLocalDestructorLogs,
     "the thread's own record, 1\nlogged by a thread_local destructor, same trace id: true\nthe thread has ended\n"},
    {"StaticDestructor", staticDestructorLogs, "a record before exit, 1\nlogged by a static destructor\n"},
    {"DetachedThreadDuringExit", threadLogsWhileExitRuns,
     "a record before exit, 1\nlogged from a new call site while the process exits\n"},
};

class LateRecords : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateRecords, AreWrittenWholeAndTheProcessEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv(kDirVariable);
  std::string dir;
  if (inherited != nullptr) {
    dir = inherited;  // the child
  } else {
    char pattern[] = "/tmp/tunvex-late-records-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::setenv(kDirVariable, dir.c_str(), 1);
  }
  EXPECT_EXIT(GetParam().run(dir), ::testing::ExitedWithCode(0), "^$");
  ::unsetenv(kDirVariable);
  std::ifstream in(dir + "/records.log");
  std::stringstream records;
  records << in.rdbuf();
  EXPECT_EQ(records.str(), GetParam().records);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Exit, LateRecords, ::testing::ValuesIn(kLateCases),
                         [](const ::testing::TestParamInfo<LateCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tunvex::logging
