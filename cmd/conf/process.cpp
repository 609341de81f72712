#include "cmd/conf/process.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/conf/commands/root.h"
#include "pkg/base/fmt.h"
#include "pkg/common/common.h"
#include "pkg/db/internal_data/internal_data.h"
#include "pkg/logging/logging.h"
#include "pkg/metric/collector/collector.h"
#include "pkg/metric/ntp_collector.h"
#include "pkg/model/base.h"
#include "pkg/model/seeds.h"
#include "pkg/model/tables.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/proto/commonpb/commonpb.h"
#include "pkg/proto/usspb/usspb.h"
#include "pkg/service/alert/alertmanager/timeinterval/timeinterval.h"
#include "pkg/utils/host.h"
#include "pkg/utils/obj.h"

namespace tunvex::conf {
namespace {

// A fatal signal: say so on standard error with the raw stack, then end with
// the fault status. Only async-signal-safe calls.
void onFatalSignal(int sig) {
  const char* name = sig == SIGSEGV  ? "SIGSEGV"
                     : sig == SIGBUS ? "SIGBUS"
                     : sig == SIGFPE ? "SIGFPE"
                     : sig == SIGILL ? "SIGILL"
                                     : "SIGABRT";
  const char head[] = "fatal signal ";
  (void)!::write(STDERR_FILENO, head, sizeof head - 1);
  (void)!::write(STDERR_FILENO, name, std::char_traits<char>::length(name));
  (void)!::write(STDERR_FILENO, "\n", 1);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::_Exit(255);
}

void installFatalSignalHandlers() {
  // Resolve the unwinder now: the first backtrace() call may allocate. A
  // size of 0 loads it without walking the stack, which would read the
  // unwind tables of every frame.
  void* warm[1];
  (void)::backtrace(warm, 0);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

// A step the tool cannot start without: its message on standard output,
// then the status.
void mustStart(const Error& err, int status) {
  if (!err) return;
  std::string line = err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  ExitProcess(status, /*flush=*/false);
}

// The guard of the stop signals (process.h), shared by the signal thread
// and the work it guards.
struct stopGuard {
  std::mutex mu;
  bool guarded = false;
  std::optional<std::chrono::system_clock::time_point> nodeDeadline;
  std::string quitText;
};
stopGuard& guard() {
  static stopGuard* g = new stopGuard;  // never destroyed: the signal thread may use it at exit
  return *g;
}
std::atomic<int> firstStopSignal{0};
std::atomic<bool> processReady{false};

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void takeStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    stopGuard& g = guard();
    std::unique_lock lock(g.mu);
    if (!g.guarded) {
      lock.unlock();
      ExitProcess(StopStatus(sig), processReady.load());
    }
    int expected = 0;
    if (firstStopSignal.compare_exchange_strong(expected, sig)) {
      std::string notice = "interrupted: waiting for the database's answer; interrupt again to quit now\n";
      if (g.nodeDeadline) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(*g.nodeDeadline - std::chrono::system_clock::now());
        notice = fmt::Sprintf("interrupted: waiting up to %d s for the node's answer; interrupt again to quit now\n",
                              std::max<int64_t>(0, left.count()));
      }
      writeStderr(notice);
      continue;
    }
    const std::string text = g.quitText;
    lock.unlock();
    logging::Errorf("Root cmd execute failed, err:%v", text);
    writeStderr(text + "\n");
    ExitProcess(StopStatus(sig));
  }
}

}  // namespace

void CatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(takeStopSignals).detach();
}

void GuardStopSignals(std::optional<std::chrono::system_clock::time_point> nodeDeadline, std::string quitText) {
  stopGuard& g = guard();
  std::lock_guard lock(g.mu);
  g.guarded = true;
  g.nodeDeadline = nodeDeadline;
  g.quitText = std::move(quitText);
}

int StopSignal() { return firstStopSignal.load(); }

void InitProcess() {
  installFatalSignalHandlers();
  // Each component after the components it uses.
  mustStart(commonpb::CheckRegistered(), 1);  // common protocol types
  alertmanager::timeinterval::Init();         // matcher and time-of-day patterns
  (void)logging::Default();                   // logging library, default loggers
  mustStart(obj::Init(), 1);                  // object utilities' patterns
  collector::Init();                          // metric collector registry
  mustStart(agentpb::CheckRegistered(), 1);   // node agent protocol
  mustStart(usspb::CheckRegistered(), 1);     // volume service protocol
  utils::Init();                              // host identity
  internal_data::Init();                      // built-in reference data (the tool seeds nothing: no secrets)
  model::InitBase();                          // data model: labels, seed user and group ids
  model::InitSeedLists();                     // rows of the label and file-service seeds
  model::RegisterTables();                    // table registry, every unit in registry order
  metric::InitCollectors();                   // the NTP collector's switch
  mustStart(common::Init(), 1);               // registries, worker pool, validators, translations
  (void)commands::RootCmd();                  // command tree and its persistent flags
  processReady = true;                        // from here an exit flushes the logger
}

void ExitProcess(int status, bool flush) {
  if (flush) logging::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tunvex::conf
