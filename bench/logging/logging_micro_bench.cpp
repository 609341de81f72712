// Per-call costs of the logging library against spdlog (Google Benchmark):
// a call whose level the logger never writes, one record handed to a
// queued logger whose consumer writes to a file, and one record written by
// the synchronous logger into a file buffer (the caller's whole cost, with
// a write(2) every block).
//
//   build-perf/bench/logging/logging_micro_bench [--benchmark_filter=...]
//
// The file goes to $TMPDIR (default /tmp) and is removed afterwards.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/logging/constraints.h"
#include "pkg/logging/core.h"
#include "pkg/logging/dispatchers.h"
#include "pkg/logging/formatter.h"
#include "pkg/logging/kinds.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/writers.h"

namespace tunvex::logging::bench {
namespace {

const std::string kHost = "storage-node-17.cluster.local";

std::string benchFile(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name;
}

enum class Kind { Async, Sync };

// Ours, installed as the current logger: info and above to a file, buffered.
struct OursLogger {
  std::string path = benchFile("tunvex-micro.log");
  explicit OursLogger(Kind kind = Kind::Async) {
    FormatterPtr format = NewFormatter("%Ns [%Lev] %Msg%n").value;
    WriterPtr out = NewBufferedWriter(NewFileWriter(path), 4096, 0).value;
    DispatcherPtr root = NewSplitDispatcher(format, {NewFormattedWriter(out, format).value}).value;
    logConfig config{NewMinMaxConstraints(LogLevel::Info, LogLevel::Critical).value, {}, root};
    LoggerPtr logger = kind == Kind::Async ? LoggerPtr(NewAsyncLoopLogger(std::move(config)))
                                           : LoggerPtr(NewSyncLogger(std::move(config)));
    if (ReplaceLogger(std::move(logger))) std::abort();
  }
  ~OursLogger() {
    Flush();
    (void)ReplaceLogger(Disabled());
    std::filesystem::remove(path);
  }
};

struct SpdLogger {
  std::string path = benchFile("spdlog-micro.log");
  std::shared_ptr<spdlog::details::thread_pool> pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  std::shared_ptr<spdlog::logger> logger;
  explicit SpdLogger(Kind kind = Kind::Async) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    if (kind == Kind::Async) {
      logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    } else {
      pool.reset();
      logger = std::make_shared<spdlog::logger>("bench", sink);
    }
    logger->set_pattern("%E%F [%l] %v");
    logger->set_level(spdlog::level::info);
  }
  ~SpdLogger() {
    logger.reset();
    pool.reset();
    std::filesystem::remove(path);
  }
};

void BM_FilteredOut_Tunvex(benchmark::State& state) {
  OursLogger l;
  int i = 0;
  for (auto _ : state) {
    Debugf("req %d from %s took %v ms", i, kHost, 12.5);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_FilteredOut_Tunvex);

void BM_FilteredOut_Spdlog(benchmark::State& state) {
  SpdLogger l;
  int i = 0;
  for (auto _ : state) {
    l.logger->debug("req {} from {} took {} ms", i, kHost, 12.5);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_FilteredOut_Spdlog);

// One record queued; the consumer writes meanwhile. Iterations are capped
// below what fills either queue in a burst, so this is the caller's cost.
void BM_QueuedRecord_Tunvex(benchmark::State& state) {
  OursLogger l;
  int i = 0;
  for (auto _ : state) Infof("req %d from %s took %v ms", ++i, kHost, 12.5);
}
BENCHMARK(BM_QueuedRecord_Tunvex)->Iterations(5000)->Repetitions(20)->ReportAggregatesOnly(true);

void BM_QueuedRecord_Spdlog(benchmark::State& state) {
  SpdLogger l;
  int i = 0;
  for (auto _ : state) l.logger->info("req {} from {} took {} ms", ++i, kHost, 12.5);
}
BENCHMARK(BM_QueuedRecord_Spdlog)->Iterations(5000)->Repetitions(20)->ReportAggregatesOnly(true);

// One record written by the synchronous logger into a buffer of 4096 bytes
// (ours: the buffered writer; spdlog: its C stream), a write(2) whenever
// the buffer fills.
void BM_SyncRecord_Tunvex(benchmark::State& state) {
  OursLogger l(Kind::Sync);
  int i = 0;
  for (auto _ : state) Infof("req %d from %s took %v ms", ++i, kHost, 12.5);
}
BENCHMARK(BM_SyncRecord_Tunvex)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SyncRecord_Spdlog(benchmark::State& state) {
  SpdLogger l(Kind::Sync);
  int i = 0;
  for (auto _ : state) l.logger->info("req {} from {} took {} ms", ++i, kHost, 12.5);
}
BENCHMARK(BM_SyncRecord_Spdlog)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tunvex::logging::bench

BENCHMARK_MAIN();
