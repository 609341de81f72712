// The process of the tool: the ordered start-up of every component's
// process-wide state, and the one way out.
//
//   int main(int argc, char** argv) {
//     conf::InitProcess();
//     commands::Execute({argv, argv + argc});
//     conf::ExitProcess(0);
//   }
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tunvex::conf {

// ---- SIGINT and SIGTERM ----
//
// Both are blocked in every thread and taken by one thread of their own
// (sigwait), so no work runs in an asynchronous handler. Without a guard a
// stop signal ends the process at once with status 128 + the signal. Work
// that must not be cut off in the middle (a call whose answer decides what
// a node holds) installs a guard:
//
//   conf::GuardStopSignals(deadline, "what the run holds if it quits now");
//   ...                                   // one step
//   if (int sig = conf::StopSignal()) ... // start no new step; end with 128 + sig
//
// While guarded, the first signal only says on standard error how long the
// step in flight may take and is remembered (StopSignal); a second one
// writes the quit text on standard error and ends the process at once.

// Blocks SIGINT and SIGTERM and starts the thread that takes them. Call
// first in main, before any other thread starts.
void CatchStopSignals();

// Installs or updates the guard: `nodeDeadline` is when the node call in
// flight ends at the latest (none: a step of the database), `quitText` what
// a second signal prints before the process ends. The guard stays until
// the process ends.
void GuardStopSignals(std::optional<std::chrono::system_clock::time_point> nodeDeadline, std::string quitText);
// The first stop signal taken while guarded, or 0.
int StopSignal();
// The exit status of a run that a signal stopped: 128 + the signal.
inline int StopStatus(int sig) { return 128 + sig; }

// Sets up every component's process-wide state, each after the components
// it uses. Ends the process (status 1 or 255) when a step that the tool
// cannot run without fails.
void InitProcess();

// Flushes the logger (unless told not to), then ends the process with the
// status at once: background threads never keep it alive and no static
// destructor runs after it.
[[noreturn]] void ExitProcess(int status, bool flush = true);

}  // namespace tunvex::conf
