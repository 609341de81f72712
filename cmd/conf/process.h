// The process of the tool: the ordered start-up of every component's
// process-wide state, and the one way out.
//
//   int main(int argc, char** argv) {
//     conf::InitProcess();
//     commands::Execute({argv, argv + argc});
//     conf::ExitProcess(0);
//   }
#pragma once

namespace tunvex::conf {

// Sets up every component's process-wide state, each after the components
// it uses. Ends the process (status 1 or 255) when a step that the tool
// cannot run without fails.
void InitProcess();

// Flushes the logger (unless told not to), then ends the process with the
// status at once: background threads never keep it alive and no static
// destructor runs after it.
[[noreturn]] void ExitProcess(int status, bool flush = true);

}  // namespace tunvex::conf
