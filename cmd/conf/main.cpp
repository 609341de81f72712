#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/conf/commands/execute.h"
#include "cmd/conf/process.h"
#include "pkg/config/config.h"
#include "pkg/db/libpq.h"

int main(int argc, char** argv) {
  tunvex::conf::CatchStopSignals();  // before any thread starts: every thread inherits the blocked signals
  // A run that has its configuration will connect: the database driver loads
  // on a thread of its own while the process starts. A run without one never
  // loads it.
  if (::access(tunvex::config::kManagerConfigPath, F_OK) == 0) tunvex::db::PreloadDriver();
  tunvex::conf::InitProcess();
  tunvex::commands::Execute(std::vector<std::string>(argv, argv + argc));
  tunvex::conf::ExitProcess(0);
}
