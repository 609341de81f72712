// The run of the tool after the process start: logger, configuration,
// database, settings, metrics, then the command tree. Every way out ends the
// process with its status through conf::ExitProcess.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::commands {

// The built-in logging configuration of the tool (261 bytes).
inline constexpr std::string_view kLogConfig =
    "\n<vexlog>\n"
    "\t<outputs formatid=\"format-console\">\n"
    "        <filter levels=\"info,warn,error\" formatid=\"format-console\">\n"
    "\t\t<console/>>\n"
    "        </filter>\n"
    "\t</outputs>\n"
    "\t<formats>\n"
    "\n"
    "        <format id=\"format-console\" format=\"[%Date %Time] %Msg%n\"/>\n"
    "\t</formats>\n"
    "</vexlog>\n";

// Builds the logger of kLogConfig and installs it as the current logger.
Error initVexlog();

// The start-up sequence and the run of the command tree; returns only when
// the command (or the help output) completed, the logger flushed. A help
// flag (-h, --help) is served right after the logger is installed, without
// reading the configuration or opening the database.
void Execute(const std::vector<std::string>& argv);

// Adds the command "update" under the root and runs the tree on argv under
// the recovery handler. A command error is logged ("Root cmd execute failed,
// err:%v"), written on standard error and ends the process with status 255;
// a fault ends it with 255 after its lines (an error value: the stacks and
// "panic msg: %v"; any other: its value). Returns when the command
// completed.
void RunCommandTree(const std::vector<std::string>& argv);

}  // namespace tunvex::commands
