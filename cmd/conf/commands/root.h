// The command tree of the tool: the root command "dovo" with its persistent
// flags, the settings store that may stand in for flags not given, and the
// run of the tree on the process's arguments.
//
//   commands::RootCmd().add_subcommand(...);      // see update.h
//   Error err = commands::RunRoot(argc, argv);    // parse, pre-run hook, run
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::commands {

// The parsed flag values; the flags write straight into it.
struct config {
  std::string InstanceId;  // --id
  std::string FilePath;    // --path
  std::string Restart = "true";  // --restart
};

// The process-wide flag values.
config& CONFIG();

// The root command "dovo" with its three persistent flags. Built on first
// use; commands are added under it during start-up.
CLI::App& RootCmd();

// The run function of a command under the root: given the command and its
// positional arguments.
using RunFunc = std::function<Error(CLI::App& cmd, const std::vector<std::string>& args)>;

// Registers the run function of a command added under the root.
void SetRunFunc(CLI::App* cmd, RunFunc run);

// The process-wide settings store consulted for flags that were not given
// ("global.<flag>" keys). Nothing in this tool fills it.
std::map<std::string, std::string>& SettingsStore();

// Overrides every flag of cmd (its own and the inherited ones) that was not
// given on the command line with the store's "global.<name>" value.
void bindFlags(CLI::App& cmd);

// The pre-run hook of every command under the root.
Error rootPersistentPreRunE(CLI::App& cmd, const std::vector<std::string>& args);

// Parses the arguments and runs the chosen command: help output ends with
// no error; a parse error is returned with the framework's text; the root
// alone prints its help. Help goes to standard output.
Error RunRoot(const std::vector<std::string>& argv);

}  // namespace tunvex::commands
