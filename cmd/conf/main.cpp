#include <string>
#include <vector>

#include "cmd/conf/commands/execute.h"
#include "cmd/conf/process.h"

int main(int argc, char** argv) {
  tunvex::conf::InitProcess();
  tunvex::commands::Execute(std::vector<std::string>(argv, argv + argc));
  tunvex::conf::ExitProcess(0);
}
