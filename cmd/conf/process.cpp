#include "cmd/conf/process.h"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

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
}

void ExitProcess(int status, bool flush) {
  if (flush) logging::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tunvex::conf
