// The logging library against spdlog, measured side by side in one run:
// throughput of a queued logger with 1, 4 and 8 producers (one write per
// record and buffered), caller latency while the consumer writes, heap
// allocations per record in steady state, and the synchronous kind.
//
//   build-perf/bench/logging/logging_bench [--dir D] [--records N] [--reps R]
//       [--only TEXT | --only ^PREFIX] [--side tunvex|spdlog]
//
// Both sides write "<ns since the epoch> [<level>] <message>\n" lines of
// Infof("req %d from %s took %v ms", i, host, 12.5) to a file in D (default
// /tmp/tunvex-logbench, removed afterwards). Ours goes through the facade
// (logging::Infof, so the package lock is part of the road) to a queued
// "asyncloop" logger; spdlog's async logger blocks when its queue is full.
// "one write per record": our bare file writer, spdlog flushing after every
// record; "buffered": our buffered writer of the file system's block size,
// spdlog's C stream buffer (the same size). Every figure is the median of the
// repetitions, ours and spdlog's measured alternately.
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logging/constraints.h"
#include "pkg/logging/core.h"
#include "pkg/logging/dispatchers.h"
#include "pkg/logging/formatter.h"
#include "pkg/logging/kinds.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/writers.h"

// The heap allocation counter (alloc_counter.cpp): operator new calls while
// g_counting is set, per thread and in total.
extern std::atomic<bool> g_counting;
extern std::atomic<uint64_t> g_allocs;
extern thread_local uint64_t t_allocs;

namespace tunvex::logging::bench {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kHost = "storage-node-17.cluster.local";
constexpr std::string_view kFormat = "%Ns [%Lev] %Msg%n";
constexpr const char* kSpdPattern = "%E%F [%l] %v";  // seconds and nanoseconds: ns since the epoch

struct Options {
  std::string dir = "/tmp/tunvex-logbench";
  int records = 1000000;
  int reps = 3;
  size_t blockSize = 4096;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

// ---- the two sides ----

enum class Kind { Async, Sync };

// Ours: built from the constructors, installed as the current logger.
struct Ours {
  static constexpr const char* kName = "tunvex";
  LoggerPtr logger;
  std::shared_ptr<asyncLoopLogger> async;

  void open(const std::string& path, bool buffered, Kind kind, size_t blockSize) {
    FormatterPtr format = NewFormatter(kFormat).value;
    WriterPtr out = NewFileWriter(path);
    if (buffered) out = NewBufferedWriter(out, static_cast<int64_t>(blockSize), 0).value;
    FormattedWriterPtr writer = NewFormattedWriter(out, format).value;
    DispatcherPtr root = NewSplitDispatcher(format, {writer}).value;
    logConfig config{NewMinMaxConstraints(LogLevel::Info, LogLevel::Critical).value, {}, root};
    if (kind == Kind::Async) {
      async = NewAsyncLoopLogger(std::move(config));
      logger = async;
    } else {
      logger = NewSyncLogger(std::move(config));
    }
    if (tunvex::Error err = ReplaceLogger(logger)) std::abort();
  }
  void log(int i) { Infof("req %d from %s took %v ms", i, kHost, 12.5); }
  void logFiltered(int i) { Debugf("req %d from %s took %v ms", i, kHost, 12.5); }
  // The consumer has taken every record (for counting allocations).
  void waitIdle() {
    while (async && async->QueueLength() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Every record written and flushed.
  void flush() { Flush(); }
  void close() {
    (void)ReplaceLogger(Disabled());  // closes ours
    async.reset();
    logger.reset();
  }
};

struct Spd {
  static constexpr const char* kName = "spdlog";
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::logger> logger;

  void open(const std::string& path, bool buffered, Kind kind, size_t) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    if (kind == Kind::Async) {
      pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
      logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    } else {
      logger = std::make_shared<spdlog::logger>("bench", sink);
    }
    logger->set_pattern(kSpdPattern);
    logger->set_level(spdlog::level::info);
    if (!buffered) logger->flush_on(spdlog::level::info);
  }
  void log(int i) { logger->info("req {} from {} took {} ms", i, kHost, 12.5); }
  void logFiltered(int i) { logger->debug("req {} from {} took {} ms", i, kHost, 12.5); }
  void waitIdle() {
    while (pool && pool->queue_size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The async logger's flush only queues a request: the worker is joined
  // (the pool destroyed) to know that every record is written; the sink's
  // stream is flushed when it closes.
  void flush() {
    logger->flush();
    if (pool) {
      logger.reset();
      pool.reset();
    }
  }
  void close() {
    logger.reset();
    pool.reset();
  }
};

// ---- measurements ----

struct Run {
  double perSecond = 0;
  size_t lines = 0;
};

// `producers` threads log `records` records in all, then everything is
// flushed: records per second from the start to the end of the flush.
template <class Side>
Run throughput(const Options& o, const std::string& path, int producers, bool buffered, Kind kind) {
  Side side;
  side.open(path, buffered, kind, o.blockSize);
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  const int each = o.records / producers;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < each; ++i) side.log(t * each + i);
    });
  }
  while (ready.load() < producers) {
  }
  Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  side.flush();
  Clock::time_point end = Clock::now();
  side.close();
  Run r;
  r.perSecond = static_cast<double>(each) * producers / seconds(end - start);
  r.lines = countLines(path);
  std::filesystem::remove(path);
  return r;
}

struct Latency {
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

// One producer issues a record every `period` (well within what the
// consumer writes per second, so the consumer is busy but keeps up) and
// times each call on its own thread.
template <class Side>
Latency latency(const Options& o, const std::string& path, int samples, std::chrono::nanoseconds period) {
  Side side;
  side.open(path, false, Kind::Async, o.blockSize);
  std::vector<int64_t> ns(static_cast<size_t>(samples));
  for (int i = 0; i < 20000; ++i) side.log(i);  // warm up
  side.waitIdle();
  Clock::time_point next = Clock::now();
  for (int i = 0; i < samples; ++i) {
    next += period;
    while (Clock::now() < next) {
    }
    Clock::time_point a = Clock::now();
    side.log(i);
    Clock::time_point b = Clock::now();
    ns[static_cast<size_t>(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  }
  side.flush();
  side.close();
  std::filesystem::remove(path);
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<size_t>(q * (ns.size() - 1))]); };
  return Latency{at(0.50), at(0.99), at(0.999), static_cast<double>(ns.back())};
}

struct Allocs {
  double producer = 0, consumer = 0;
};

// Heap allocations per record after a warm-up: on the producer's thread,
// and on every other thread (the consumer).
template <class Side>
Allocs allocations(const Options& o, const std::string& path, bool buffered) {
  Side side;
  side.open(path, buffered, Kind::Async, o.blockSize);
  const int n = 200000;
  for (int i = 0; i < n; ++i) side.log(i);  // warm up: queues, buffers, caches
  side.waitIdle();
  uint64_t mine0 = t_allocs;
  g_allocs.store(0);
  g_counting.store(true);
  for (int i = 0; i < n; ++i) side.log(i);
  uint64_t mine = t_allocs - mine0;
  side.waitIdle();
  g_counting.store(false);
  uint64_t all = g_allocs.load();
  side.flush();
  side.close();
  std::filesystem::remove(path);
  return Allocs{static_cast<double>(mine) / n, static_cast<double>(all - mine) / n};
}

// Nanoseconds per call of a level the logger never writes.
template <class Side>
double filteredOut(const Options& o, const std::string& path) {
  Side side;
  side.open(path, false, Kind::Async, o.blockSize);
  const int n = 100000000;
  Clock::time_point a = Clock::now();
  for (int i = 0; i < n; ++i) side.logFiltered(i);
  Clock::time_point b = Clock::now();
  side.flush();
  side.close();
  std::filesystem::remove(path);
  return seconds(b - a) * 1e9 / n;
}

template <class T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fixed(double v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string thousands(double perSecond) { return fixed(perSecond / 1000, 0) + "k"; }

// The table goes to the standard output as it was at start; the library's
// own standard output (its queue overflow lines) goes to a file, counted per
// measurement.
struct Report {
  FILE* table = nullptr;
  std::string overflowFile;
  std::string filter;
  bool ours = true, theirs = true;
  std::vector<std::string> notes;

  // A filter starting with "^" matches the start of the name only.
  bool wanted(const std::string& what) const {
    if (filter.starts_with("^")) return what.starts_with(std::string_view(filter).substr(1));
    return filter.empty() || what.find(filter) != std::string::npos;
  }

  size_t takeOverflows() {
    std::fflush(stdout);
    size_t n = 0;
    {
      std::ifstream in(overflowFile);
      std::string line;
      while (std::getline(in, line)) n += line.find("Vexlog queue overflow") != std::string::npos ? 1 : 0;
    }
    if (::ftruncate(STDOUT_FILENO, 0) != 0) std::perror("ftruncate");
    return n;
  }

  void row(const std::string& what, const std::string& a, const std::string& b, double x, double y,
           const std::string& target) {
    std::string ratio = ours && theirs && y != 0 ? fixed(x / y, 2) : "-";
    std::fprintf(table, "| %s | %s | %s | %s | %s |\n", what.c_str(), ours ? a.c_str() : "-", theirs ? b.c_str() : "-",
                 ratio.c_str(), target.c_str());
    std::fflush(table);
    if (size_t n = takeOverflows()) notes.push_back(what + ": " + std::to_string(n) + " queue overflow lines");
  }
};

int main(int argc, char** argv) {
  Options o;
  Report rep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") o.dir = argv[i + 1];
    if (a == "--records") o.records = std::atoi(argv[i + 1]);
    if (a == "--reps") o.reps = std::atoi(argv[i + 1]);
    if (a == "--only") rep.filter = argv[i + 1];  // measurements whose name holds this text
    if (a == "--side") {                          // tunvex, spdlog or both (default)
      rep.ours = std::string(argv[i + 1]) != "spdlog";
      rep.theirs = std::string(argv[i + 1]) != "tunvex";
    }
  }
  std::filesystem::create_directories(o.dir);
  struct stat st {};
  if (::stat(o.dir.c_str(), &st) == 0 && st.st_blksize > 0) o.blockSize = static_cast<size_t>(st.st_blksize);
  const std::string path = o.dir + "/bench.log";

  std::fflush(stdout);
  rep.table = fdopen(::dup(STDOUT_FILENO), "w");
  rep.overflowFile = o.dir + "/stdout.txt";
  if (std::freopen(rep.overflowFile.c_str(), "w", stdout) == nullptr) return 1;

  std::fprintf(rep.table, "records %d, repetitions %d (median shown), buffer %zu bytes, hardware threads %u\n\n",
               o.records, o.reps, o.blockSize, std::thread::hardware_concurrency());
  std::fprintf(rep.table, "| measurement | tunvex | spdlog | tunvex / spdlog | target |\n|---|---|---|---|---|\n");

  // Throughput of the queued kinds.
  for (bool buffered : {false, true}) {
    for (int producers : {1, 4, 8}) {
      std::string what = std::string("async, ") + std::to_string(producers) +
                         (producers == 1 ? " producer, " : " producers, ") +
                         (buffered ? "buffered" : "one write per record") + " (records/s)";
      if (!rep.wanted(what)) continue;
      std::vector<double> ours, theirs;
      const size_t want = static_cast<size_t>(o.records / producers * producers);
      for (int r = 0; r < o.reps; ++r) {
        if (rep.ours) {
          Run a = throughput<Ours>(o, path, producers, buffered, Kind::Async);
          if (a.lines != want) std::fprintf(stderr, "tunvex wrote %zu lines, want %zu\n", a.lines, want);
          ours.push_back(a.perSecond);
        }
        if (rep.theirs) {
          Run b = throughput<Spd>(o, path, producers, buffered, Kind::Async);
          if (b.lines != want) std::fprintf(stderr, "spdlog wrote %zu lines, want %zu\n", b.lines, want);
          theirs.push_back(b.perSecond);
        }
      }
      double x = median(ours), y = median(theirs);
      rep.row(what, thousands(x), thousands(y), x, y, producers == 1 ? ">= 1.3" : producers == 4 ? ">= 0.7" : "-");
    }
  }

  // Caller latency at 50,000 records per second: a rate both consumers keep
  // up with while writing each record on its own, so neither side's calls
  // include waiting for room in the queue.
  if (rep.wanted("caller latency")) {
    std::vector<Latency> ours, theirs;
    for (int r = 0; r < o.reps; ++r) {
      ours.push_back(rep.ours ? latency<Ours>(o, path, 200000, std::chrono::microseconds(20)) : Latency{});
      theirs.push_back(rep.theirs ? latency<Spd>(o, path, 200000, std::chrono::microseconds(20)) : Latency{});
    }
    auto pick = [](const std::vector<Latency>& v, double Latency::*f) {
      std::vector<double> x;
      for (const Latency& l : v) x.push_back(l.*f);
      return median(x);
    };
    const std::pair<const char*, double Latency::*> qs[] = {
        {"p50", &Latency::p50}, {"p99", &Latency::p99}, {"p99.9", &Latency::p999}, {"max", &Latency::max}};
    for (const auto& [name, f] : qs) {
      double x = pick(ours, f), y = pick(theirs, f);
      rep.row(std::string("caller latency ") + name + ", one write per record, 50k records/s (ns)", fixed(x, 0),
              fixed(y, 0), x, y, std::string(name) == "p99" ? "<= 1.5" : "-");
    }
  }

  // Allocations per record in steady state.
  for (bool buffered : {false, true}) {
    std::string what = std::string("heap allocations per record, producer / consumer, ") +
                       (buffered ? "buffered" : "one write per record");
    if (!rep.wanted(what)) continue;
    Allocs a = rep.ours ? allocations<Ours>(o, path, buffered) : Allocs{};
    Allocs b = rep.theirs ? allocations<Spd>(o, path, buffered) : Allocs{};
    rep.row(what, fixed(a.producer, 3) + " / " + fixed(a.consumer, 3),
            fixed(b.producer, 3) + " / " + fixed(b.consumer, 3), 0, 0, "tunvex 0 / 0");
  }

  // The synchronous kind.
  for (bool buffered : {false, true}) {
    std::string what =
        std::string("sync, 1 producer, ") + (buffered ? "buffered" : "one write per record") + " (records/s)";
    if (!rep.wanted(what)) continue;
    std::vector<double> ours, theirs;
    for (int r = 0; r < o.reps; ++r) {
      if (rep.ours) ours.push_back(throughput<Ours>(o, path, 1, buffered, Kind::Sync).perSecond);
      if (rep.theirs) theirs.push_back(throughput<Spd>(o, path, 1, buffered, Kind::Sync).perSecond);
    }
    double x = median(ours), y = median(theirs);
    rep.row(what, thousands(x), thousands(y), x, y, buffered ? "-" : ">= 1.0");
  }

  // A filtered-out call. Measured last: spdlog's synchronous logger, buffered,
  // came out a third slower when it ran after these 10^8 calls per side than
  // when it ran before them (the cause was not found; ours did not move).
  if (rep.wanted("filtered-out")) {
    std::vector<double> ours, theirs;
    for (int r = 0; r < o.reps; ++r) {
      if (rep.ours) ours.push_back(filteredOut<Ours>(o, path));
      if (rep.theirs) theirs.push_back(filteredOut<Spd>(o, path));
    }
    double x = median(ours), y = median(theirs);
    rep.row("filtered-out call (ns)", fixed(x, 2), fixed(y, 2), x, y, "tunvex < 2 ns");
  }

  if (!rep.notes.empty()) {
    std::fprintf(rep.table, "\ntunvex's queue overflow drains (the producer writes the waiting records itself):\n");
    for (const std::string& n : rep.notes) std::fprintf(rep.table, "- %s\n", n.c_str());
  }
  std::fclose(rep.table);
  std::filesystem::remove_all(o.dir);
  return 0;
}

}  // namespace
}  // namespace tunvex::logging::bench

int main(int argc, char** argv) { return tunvex::logging::bench::main(argc, argv); }
