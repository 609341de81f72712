/*
 * Checks the logger core end to end: how function names and source paths are rendered, how the
 * caller of a logging call is found, which levels are skipped before rendering, and how faults,
 * nested logging and closing are handled. Most logger tests run a synchronous logger over a
 * CaptureDispatcher and compare the lines or the flush and close counts it kept, with CaptureFd
 * collecting standard error around a lambda. A small queued kind defined here separates the
 * logging thread from the writing one. Line offsets, function names and test names are part of
 * some expected values, so edits must keep them in step.
 */
#include "pkg/logging/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pkg/logging/logging_test_support.h"

namespace tunvex::logging {
namespace {

using testing::CaptureDispatcher;
using testing::CaptureFd;

// Return types, parameters, template arguments, trailing const and the "[with ...]" part fall
// away, anonymous namespaces vanish, and a lambda becomes a final "lambda". So
// "outer::{anonymous}::K::m() const::<lambda(int)>" gives "outer.K.m.lambda". Operators are the
// delicate rows: the space in "operator new", the "<<" and the "()" belong to the name and must
// not be cut as a return type, template list or parameter list.
TEST(DottedName, Forms) {
  struct Case {
    std::string_view raw, want;
  };
  const Case cases[] = {
      // as std::source_location writes them
      {"void tunvex::logging::{anonymous}::Helper()", "tunvex.logging.Helper"},
      {"outer::{anonymous}::K::m() const::<lambda(int)>", "outer.K.m.lambda"},
      {"static void outer::{anonymous}::K::tf(T) [with T = int]", "outer.K.tf"},
      {"virtual void outer::{anonymous}::K::v()", "outer.K.v"},
      {"void outer::Box<T>::get() [with T = std::__cxx11::basic_string<char>]", "outer.Box.get"},
      {"int main()", "main"},
      {"std::vector<int, std::allocator<int> > ns::make(const char*)", "ns.make"},
      {"unsigned int ns::count()", "ns.count"},
      {"void tunvex::db::{anonymous}::Pool<T>::Get(int) const [with T = int]", "tunvex.db.Pool.Get"},
      // as std::source_location writes them with clang
      {"int tunvex::db::(anonymous namespace)::Pool<int>::Get(int) const [T = int]", "tunvex.db.Pool.Get"},
      {"auto tunvex::db::(anonymous namespace)::Pool<int>::Get(int)::(anonymous class)::operator()() const [T = int]",
       "tunvex.db.Pool.Get.lambda"},
      {"auto ns::K::m()::(lambda at pkg/a.cpp:3:7)::operator()(int) const", "ns.K.m.lambda"},
      {"void ns::X::operator[](int)", "ns.X.operator[]"},
      // as the demangler writes them
      {"outer::Box<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > >::get()",
       "outer.Box.get"},
      {"tunvex::(anonymous namespace)::f(int)", "tunvex.f"},
      {"tunvex::db::(anonymous namespace)::Pool<int>::Get(int) const", "tunvex.db.Pool.Get"},
      {"tunvex::db::Pool<int>::Get(int) const::{lambda()#2}::operator()() const", "tunvex.db.Pool.Get.lambda"},
      {"void tunvex::f<int>(int)", "tunvex.f"},
      {"ns::K::m() const::{lambda(int)#1}::operator()(int) const", "ns.K.m.lambda"},
      {"ns::f()::Local::run()", "ns.f.Local.run"},
      {"ns::f[abi:cxx11]()", "ns.f"},
      {"ns::X::~X()", "ns.X.~X"},
      // operators
      {"bool ns::X::operator==(const ns::X&) const", "ns.X.operator=="},
      {"std::ostream& ns::operator<<(std::ostream&, const ns::X&)", "ns.operator<<"},
      {"void* ns::X::operator new(std::size_t)", "ns.X.operator new"},
      {"ns::Fn::operator()(int)", "ns.Fn.operator()"},
      // debug information of an inlined function
      {"tf<int>", "tf"},
      {"main", "main"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dottedFuncName(c.raw), c.want) << c.raw;
}

TEST(CallerRecord, Paths) {
  callerRecord r = makeCallerRecord("int main()", "/src/app/main.go", 7);
  EXPECT_EQ(r.codePath, "src/app/main.go");  // the empty BuildDir takes the first "/"
  EXPECT_EQ(r.fileName, "main.go");
  EXPECT_EQ(r.funcName, "main");
  // The expected value holds only if workingDir() ends in a separator, since "pkg/main.go" is
  // appended directly; a path outside that directory keeps its full form, as the next check shows.
  EXPECT_EQ(makeCallerRecord("f", workingDir() + "pkg/main.go", 1).shortPath, "pkg/main.go");
  EXPECT_EQ(makeCallerRecord("f", "/elsewhere/main.go", 1).shortPath, "/elsewhere/main.go");
}

// Even on refusal the caller gets a context it can use. Its text accessors return their own name
// followed by the error, Line() is -1, and the custom value 5 passed in is not kept.
TEST(CallerRecord, NegativeSkipGivesErrorContext) {
  auto [ctx, err] = specifyContext(-1, std::source_location::current(), std::any(5));
  EXPECT_EQ(err.Text(), "can not skip negative stack frames");
  EXPECT_FALSE(ctx->IsValid());
  EXPECT_EQ(ctx->Line(), -1);
  EXPECT_EQ(ctx->Func(), "Func() error: can not skip negative stack frames");
  EXPECT_EQ(ctx->TraceId(), "TraceId() error: can not skip negative stack frames");
  EXPECT_EQ(ctx->FileName(), "FileName() error: can not skip negative stack frames");
  EXPECT_FALSE(ctx->CustomContext().has_value());
}

std::shared_ptr<syncLogger> captureLogger(std::shared_ptr<CaptureDispatcher> out) {
  return NewSyncLogger(testing::allLevels(std::move(out)));
}

// The expected function is the class and method that the TEST macro generates, with the anonymous
// namespace dropped, so renaming the test changes it.
TEST(CommonLogger, CallerOfTheCall) {
  auto out = std::make_shared<CaptureDispatcher>("%File:%Line %Func|%Msg");
  auto logger = captureLogger(out);
  // Must stay directly above the Infof call, with the Info call on the line after that: the
  // expected records use line and line + 1.
  const int line = __LINE__ + 1;
  logger->Infof("x=%d", 1);
  // Info puts a space between two operands only when neither is a string: 1 and 2 are parted, the
  // others are joined, giving "a1 2bc3.5".
  logger->Info("a", 1, 2, "b", "c", 3.5);
  const std::string where = "core_test.cpp:" + std::to_string(line);
  const std::string func = " tunvex.logging.CommonLogger_CallerOfTheCall_Test.TestBody|";
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{where + func + "x=1",
                                                    "core_test.cpp:" + std::to_string(line + 1) + func + "a1 2bc3.5"}));
}

// Volatile, so the compiler has to keep the stores that follow the logging calls.
volatile int g_sink = 0;

// A wrapper around a logger, as the users of SetAdditionalStackDepth write
// them (kept out of line; the store after the call keeps it off a tail call).
[[gnu::noinline]] void logThroughWrapper(LoggerInterface& logger, const char* text) {
  logger.Infof("%s", text);
  g_sink = g_sink + 1;
}

// Returns the line of its call to the wrapper, which is what a record must show at additional
// depth 1. It needs a stack frame of its own for that, hence noinline and the store after the call
// here too.
[[gnu::noinline]] int callerOfWrapper(LoggerInterface& logger) {
  const int line = __LINE__ + 1;
  logThroughWrapper(logger, "via wrapper");
  g_sink = g_sink + 1;
  return line;
}

// One call chain is logged at three depths: 1 names the caller of the wrapper, 100000 reaches past
// the end of the stack, and 0 names the wrapper itself again. The refused -1 comes back as an
// error, while an excessive depth is accepted and shows up only in the record.
TEST(CommonLogger, AdditionalStackDepth) {
  auto out = std::make_shared<CaptureDispatcher>("%File:%Line %Func");
  auto logger = captureLogger(out);
  EXPECT_EQ(logger->SetAdditionalStackDepth(-1).Text(), "negative depth: -1");
  ASSERT_FALSE(logger->SetAdditionalStackDepth(1));
  const int line = callerOfWrapper(*logger);
  ASSERT_FALSE(logger->SetAdditionalStackDepth(100000));
  callerOfWrapper(*logger);
  ASSERT_FALSE(logger->SetAdditionalStackDepth(0));
  callerOfWrapper(*logger);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "core_test.cpp:" + std::to_string(line) + " tunvex.logging.callerOfWrapper");
  // The 32 characters are exactly the fixed beginning of the message; the rest is left out of the
  // comparison and printed on failure.
  EXPECT_EQ(lines[1].substr(0, 32), "FileName() error: the stack has ") << lines[1];
  // Compares from the first space on, because the line inside the wrapper is not known here.
  EXPECT_EQ(lines[2].substr(lines[2].find(' ')), " tunvex.logging.logThroughWrapper");
}

// A kind that queues records and writes them on another thread, as the
// queued kinds do.
class deferredLogger final : public commonLogger {
 public:
  explicit deferredLogger(logConfig config) : commonLogger(std::move(config)) {}
  // Reached through the default innerLogRecord, which hands over a shared copy of the context;
  // holding that pointer keeps the context alive after the logging call has returned.
  void innerLog(LogLevel level, ContextPtr context, std::string message) override {
    items_.push_back({level, std::move(context), std::move(message)});
  }
  void Flush() override {}
  void Close() override { setClosed(); }
  // Processes the queue on whichever thread calls it. It takes no lock, so no other thread may be
  // logging meanwhile.
  void drain() {
    for (auto& i : items_) processLogMsg(i.level, i.message, *i.context);
    items_.clear();
  }

 private:
  struct Item {
    LogLevel level;
    ContextPtr context;
    std::string message;
  };
  std::vector<Item> items_;
};

// The trace id must be fixed when the record is logged, not when it is written: one thread queues,
// a second one drains, and the line has to carry the id of the first.
TEST(CommonLogger, RecordKeepsTheTraceIdOfItsThreadAndTheContextValue) {
  auto out = std::make_shared<CaptureDispatcher>("%TraceId %Msg");
  std::vector<std::any> customs;
  // Copies the value out, since the context is only lent for the duration of the dispatch.
  out->onDispatch = [&](const LogContextInterface& ctx) { customs.push_back(ctx.CustomContext()); };
  deferredLogger logger(testing::allLevels(out));
  logger.SetContext(std::string("ctx-1"));
  std::string loggingThreadId;
  // Joining before the second thread starts orders the unlocked accesses to the queue.
  std::thread([&] {
    loggingThreadId = GetTraceId();
    logger.Infof("queued");
  }).join();
  std::string writerId;
  std::thread([&] {
    writerId = GetTraceId();
    logger.drain();
  }).join();
  // With equal ids the next check would pass whichever thread's id had been recorded.
  EXPECT_NE(loggingThreadId, writerId);
  EXPECT_EQ(out->Lines(), std::vector<std::string>{loggingThreadId + " queued"});
  ASSERT_EQ(customs.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(customs[0]), "ctx-1");
}

// Only the faulting record is lost: the one after it is still written, and the exact comparison
// proves that a single line was reported.
TEST(CommonLogger, FaultingWriterGivesOneStandardErrorLine) {
  auto out = std::make_shared<CaptureDispatcher>();
  out->faultOn = "boom";
  auto logger = captureLogger(out);
  std::string err = CaptureFd(2, [&] {
    logger->Info("before");
    logger->Info("boom");
    logger->Info("after");
  });
  EXPECT_EQ(err, "vexlog internal error: recovered from panic during message processing: writer broke\n");
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{"before", "after"}));
}

TEST(CommonLogger, WriterThatLogsIsRefusedNotDeadlocked) {
  auto out = std::make_shared<CaptureDispatcher>();
  auto logger = captureLogger(out);
  // Runs inside the dispatch of "outer", while this thread holds the operation lock. The nested
  // record is reported and dropped, and the nested Flush returns without a report. If either
  // waited for the lock, the test would hang rather than fail.
  out->onDispatch = [&](const LogContextInterface&) {
    logger->Infof("nested %d", 1);
    logger->Flush();
  };
  std::string err = CaptureFd(2, [&] { logger->Info("outer"); });
  EXPECT_EQ(err, "vexlog internal error: record logged during message processing dropped: nested 1\n");
  EXPECT_EQ(out->Lines(), std::vector<std::string>{"outer"});
}

// An operand that counts how often it is rendered.
struct Counted {
  // A pointer, so that copies of the operand add to the same counter.
  int* renders;
  std::string String() const {
    ++*renders;
    return "counted";
  }
};

// Debug and Info lie below the Warn minimum, so their operands stay unrendered. The Warn record is
// rendered once, although its text goes both to the output and into the returned error.
TEST(CommonLogger, PreCheckRendersNothing) {
  auto out = std::make_shared<CaptureDispatcher>();
  auto logger = NewSyncLogger(logConfig{NewMinMaxConstraints(LogLevel::Warn, LogLevel::Critical).value, {}, out});
  EXPECT_EQ(logger->UsedLevels(), LevelBit(LogLevel::Warn) | LevelBit(LogLevel::Error) | LevelBit(LogLevel::Critical));
  int renders = 0;
  logger->Debugf("%v", Counted{&renders});
  logger->Info(Counted{&renders});
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(logger->Warnf("%v", Counted{&renders}).Text(), "counted");
  EXPECT_EQ(renders, 1);
}

// The used levels are the union of all constraints, cut down to what the output can write. Info to
// Critical joined with the exception's Trace and Debug gives all six. The narrow output then
// leaves Debug, allowed only by the exception, and Error, allowed only by the general constraint.
TEST(CommonLogger, UsedLevelsUniteExceptionsAndNarrowToTheOutputs) {
  struct Narrow final : dispatcherInterface {
    tunvex::Error Close() override { return {}; }
    void Flush() override {}
    void Dispatch(std::string_view, LogLevel, const LogContextInterface&, const ErrorCallback&) override {}
    uint32_t WritableLevels() const override { return LevelBit(LogLevel::Debug) | LevelBit(LogLevel::Error); }
  };
  auto info = NewMinMaxConstraints(LogLevel::Info, LogLevel::Critical).value;
  auto traceDebug = NewListConstraints(std::vector<LogLevel>{LogLevel::Trace, LogLevel::Debug}).value;
  logConfig config{
      info, {NewLogLevelException("*worker*", "*", traceDebug).value}, std::make_shared<CaptureDispatcher>()};
  EXPECT_EQ(NewSyncLogger(config)->UsedLevels(), kAllRecordLevels);
  config.RootDispatcher = std::make_shared<Narrow>();
  EXPECT_EQ(NewSyncLogger(config)->UsedLevels(), LevelBit(LogLevel::Debug) | LevelBit(LogLevel::Error));
  // An output that can write some levels does not help when no constraint allows any.
  EXPECT_EQ(NewSyncLogger(logConfig{std::make_shared<offConstraints>(), {}, config.RootDispatcher})->UsedLevels(), 0u);
}

// The flush count goes 1 for the critical record, 2 for the explicit Flush, and stays there: the
// second Close and the Flush after it do nothing. Warnf and Error on a closed logger still return
// their text as an error, but write no record.
TEST(CommonLogger, CloseFlushAndCritical) {
  auto out = std::make_shared<CaptureDispatcher>();
  auto logger = captureLogger(out);
  EXPECT_EQ(logger->Criticalf("down %d", 1).Text(), "down 1");
  EXPECT_EQ(out->flushes, 1);  // a critical record flushes
  logger->Flush();
  EXPECT_EQ(out->flushes, 2);
  logger->Close();
  logger->Close();
  logger->Flush();
  EXPECT_TRUE(logger->Closed());
  EXPECT_EQ(out->closes, 1);
  EXPECT_EQ(out->flushes, 2);
  EXPECT_EQ(logger->Warnf("late %d", 2).Text(), "late 2");
  EXPECT_EQ(logger->Error("late", 3).Text(), "late3");
  EXPECT_EQ(out->Lines(), std::vector<std::string>{"down 1"});

  auto quiet = std::make_shared<CaptureDispatcher>();
  auto infoOnly = NewSyncLogger(logConfig{NewListConstraints(std::vector<LogLevel>{LogLevel::Info}).value, {}, quiet});
  EXPECT_EQ(infoOnly->Critical("dropped").Text(), "dropped");
  EXPECT_EQ(quiet->flushes, 1);  // flushed even though the record was dropped
  EXPECT_TRUE(quiet->Lines().empty());
}

// Separates missing data (monostate) from data of the wrong kind, which are refused with different
// texts; the synchronous kind needs none. The value 4 is one past the last enumerator and stands
// for an unknown type.
TEST(CreateLogger, KindsAndRefusals) {
  using T = loggerTypeFromString;
  struct Case {
    T type;
    loggerData data;
    std::string_view want;  // empty: a logger is built
  };
  const Case cases[] = {
      {T::sync, std::monostate(), ""},
      {T::asynctimer, std::monostate(), "async timer data not set"},
      {T::asynctimer, adaptiveLoggerData{1, 2, 3}, "invalid async timer data"},
      {T::adaptive, std::monostate(), "adaptive logger parameters not set"},
      {T::adaptive, asyncTimerLoggerData{5}, "invalid adaptive logger parameters"},
      {static_cast<T>(4), std::monostate(), "invalid config log type/data"},
  };
  for (const auto& c : cases) {
    Result<LoggerPtr> r = createLoggerFromFullConfig(
        configForParsing{testing::allLevels(std::make_shared<CaptureDispatcher>()), c.type, c.data});
    EXPECT_EQ(r.err.Text(), c.want);
    // A logger comes back exactly when no error is expected, so a refusal must leave the value
    // null.
    EXPECT_EQ(r.value != nullptr, c.want.empty());
  }
}

}  // namespace
}  // namespace tunvex::logging
