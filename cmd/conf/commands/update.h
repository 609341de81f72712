// The command "update": replaces the qengine.conf of one deployed instance.
//
//   CLI::App* cmd = commands::NewUpdateCmd(commands::RootCmd());
//   Error err = commands::QuickValidate(id, path);
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "pkg/base/error.h"

namespace tunvex::commands {

// Texts of the command.
inline constexpr const char* kUpdateUse = "update";
inline constexpr const char* kUpdateShort = "update qengine.conf for instance";
inline constexpr const char* kUpdateExample = "./tunvex update --id xxx --path xxx [--restart true|false]";
// The long help (thirteen lines).
const std::string& UpdateLong();

// Makes the command "update" under root, with its run function.
CLI::App* NewUpdateCmd(CLI::App& root);

// Checks the two flags: both given, the file named exactly "qengine.conf",
// existing, not a directory and not empty. The first failing check decides.
Error QuickValidate(const std::string& id, const std::string& path);

}  // namespace tunvex::commands
