/*
 * Parses the arguments against one process-wide CLI11 tree and runs the command they choose.
 * Parsing writes flag values into CONFIG(), bindFlags then fills flags that were not given from
 * SettingsStore(), and the function registered for the chosen command runs last, so it sees the
 * final values. Commands and their run functions must be registered before RunRoot is called.
 */
#include "cmd/conf/commands/root.h"

#include <iostream>

#include "pkg/base/fmt.h"
#include "pkg/logging/logging.h"

namespace tunvex::commands {
namespace {

constexpr const char* kIdHelp = "instanceId ";
constexpr const char* kPathHelp = "new qengie.conf path";
constexpr const char* kRestartHelp =
    "Restart InstanceId (true/false): \"true\" in any case (the default) stops the instance after the update; any "
    "other value leaves it running";

// Keyed by address, so SetRunFunc must get the very App object that the parse later reports as
// chosen.
std::map<const CLI::App*, RunFunc>& runFuncs() {
  static std::map<const CLI::App*, RunFunc> funcs;
  return funcs;
}

CLI::App* makeRoot() {
  auto* app = new CLI::App("", "dovo");
  // Persistent flags: given before or after the command name.
  app->fallthrough(true);
  app->option_defaults()->always_capture_default(false);
  config& c = CONFIG();
  // The options keep references to these strings, which is why CONFIG() returns a static object:
  // it has to outlive the tree.
  app->add_option("--id", c.InstanceId, kIdHelp);
  app->add_option("--path", c.FilePath, kPathHelp);
  // default_str sets only the text shown in the help. The value used when the flag is absent is
  // the initializer of config::Restart, so the two must be changed together.
  app->add_option("--restart", c.Restart, kRestartHelp)->default_str("true");
  return app;
}

// The flags a command sees: its own and those of every command above it.
std::vector<CLI::Option*> visibleFlags(CLI::App& cmd) {
  std::vector<CLI::Option*> out;
  for (CLI::App* app = &cmd; app != nullptr; app = app->get_parent()) {
    // The filter drops options without a long name, which makes the front() calls here and in
    // bindFlags valid.
    for (CLI::Option* opt : app->get_options([](const CLI::Option* o) { return !o->get_lnames().empty(); })) {
      if (opt->get_lnames().front() == "help") continue;
      out.push_back(opt);
    }
  }
  return out;
}

}  // namespace

config& CONFIG() {
  static config c;
  return c;
}

CLI::App& RootCmd() {
  static CLI::App* root = makeRoot();
  return *root;
}

void SetRunFunc(CLI::App* cmd, RunFunc run) { runFuncs()[cmd] = std::move(run); }

std::map<std::string, std::string>& SettingsStore() {
  static std::map<std::string, std::string> store;
  return store;
}

void bindFlags(CLI::App& cmd) {
  for (CLI::Option* opt : visibleFlags(cmd)) {
    // A flag given on the command line wins. With "--id from-cli" the stored "global.id" is
    // ignored, while an absent --path takes "global.path".
    if (opt->count() > 0) continue;
    std::string key = "global." + opt->get_lnames().front();
    auto it = SettingsStore().find(key);
    if (it == SettingsStore().end()) continue;
    logging::Debugf("conf overwrite key[%v],value:[%v]", key, it->second);
    // Parsing is over by now, so the callback must be run by hand to write the stored text into
    // CONFIG(); clearing first leaves it as the option's single result.
    opt->clear();
    opt->add_result(it->second);
    opt->run_callback();
  }
}

Error rootPersistentPreRunE(CLI::App& cmd, const std::vector<std::string>&) {
  bindFlags(cmd);
  return {};
}

Error RunRoot(const std::vector<std::string>& argv) {
  CLI::App& root = RootCmd();
  // Drops the program name; an empty argv gives no arguments. {"tunvex", "update", "--id", "i1"}
  // becomes {"i1", "--id", "update"} after the reversal.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::reverse(args.begin(), args.end());  // CLI11 takes them last-first
  try {
    root.parse(args);
  } catch (const CLI::CallForHelp&) {
    CLI::App* target = &root;
    // Walks down to the deepest chosen command, so "tunvex update --help" prints the help of
    // update and not that of the root.
    for (CLI::App* sub = target; sub != nullptr;) {
      auto chosen = sub->get_subcommands();
      if (chosen.empty()) break;
      target = chosen.front();
      sub = target;
    }
    std::cout << target->help() << std::flush;
    return {};
  } catch (const CLI::ExtrasError&) {
    // The framework lists them last-first; the operator typed them in order.
    std::string typed;
    for (const std::string& a : root.remaining()) typed += (typed.empty() ? "" : " ") + a;
    auto chosen = root.get_subcommands();
    if (chosen.empty()) {
      return fmt::Errorf("unknown flag or argument: %s (see \"tunvex --help\" for the commands and flags)", typed);
    }
    return fmt::Errorf("unknown flag or argument: %s (see \"tunvex %s --help\" for the flags)", typed,
                       chosen.front()->get_name());
  } catch (const CLI::ParseError& e) {
    return NewError(e.what());
  }
  auto chosen = root.get_subcommands();
  if (chosen.empty()) {
    std::cout << root.help() << std::flush;
    return {};
  }
  CLI::App& cmd = *chosen.front();
  std::vector<std::string> positional = cmd.remaining();
  // Must precede the run function, which reads CONFIG() directly.
  if (Error err = rootPersistentPreRunE(cmd, positional)) return err;
  auto it = runFuncs().find(&cmd);
  if (it == runFuncs().end()) {
    std::cout << cmd.help() << std::flush;
    return {};
  }
  return it->second(cmd, positional);
}

}  // namespace tunvex::commands
