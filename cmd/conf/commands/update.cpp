/*
 * Defines the "update" command: its help text and the function that checks the input and starts
 * the update. The flags belong to the root, so the values come from CONFIG() and not from the
 * function's arguments, which are scanned just for unknown flags. QuickValidate must pass before
 * UpdateQengineConf is called.
 */
#include "cmd/conf/commands/update.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/conf/commands/root.h"
#include "cmd/conf/commands/update_road.h"
#include "pkg/base/fmt.h"
#include "pkg/logging/logging.h"

namespace tunvex::commands {
namespace {

constexpr const char* kExampleCommand = "    ./tunvex update --id qengine-7f3a2c --path /path/to/qengine.conf";

// Puts newlines between lines only, so there is none at the end, and an empty string makes a blank
// line.
std::string joinLines(std::initializer_list<std::string> lines) {
  std::string out;
  bool first = true;
  for (const std::string& l : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out += l;
  }
  return out;
}

// The flags the command takes (the root's persistent ones) with what they
// do, as the help lists them.
std::string flagsHelp(CLI::App& root, const std::string& command) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : root.get_options()) {
    if (opt->get_lnames().empty() || opt->get_lnames().front() == "help") continue;
    rows.emplace_back("--" + opt->get_lnames().front() + " string", opt->get_description());
  }
  rows.emplace_back("-h, --help", "help for " + command);
  // The longest name sets the column: "--restart string" has 16 characters and gets 3 spaces,
  // "--id string" has 11 and gets 16 - 11 + 3 = 8.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out = "Flags:";
  for (const auto& [name, what] : rows) out += "\n  " + name + std::string(width - name.size() + 3, ' ') + what;
  return out;
}

}  // namespace

const std::string& UpdateLong() {
  static const std::string text = joinLines({
      "更新实例的 qengine.conf 配置文件",
      "",
      "参数:",
      "  --id, string    实例ID (必填)",
      "  --path, string  qengine.conf 文件路径 (必填)",
      "  --restart string  更新后是否重启服务: 仅 true (不区分大小写) 停止实例, 其他值不停止 (非必须, 默认: true)",
      "",
      "示例:",
      "  默认重启服务:",
      kExampleCommand,
      "",
      "  不重启服务:",
      std::string(kExampleCommand) + " --restart=false",
  });
  return text;
}

CLI::App* NewUpdateCmd(CLI::App& root) {
  CLI::App* cmd = root.add_subcommand(kUpdateUse, kUpdateShort);
  // The flag list is built now, so the root's options must already exist.
  cmd->footer(UpdateLong() + "\n\n" + flagsHelp(root, kUpdateUse) + "\n\nExamples:\n" + kUpdateExample);
  // Positional arguments are accepted and ignored; unknown flags are refused.
  cmd->allow_extras(true);
  SetRunFunc(cmd, [](CLI::App&, const std::vector<std::string>& args) -> Error {
    for (const std::string& a : args) {
      // "-x" is refused; a lone "-" or a plain word passes.
      if (a.size() > 1 && a[0] == '-') {
        return fmt::Errorf("unknown flag: %s (see \"tunvex %s --help\" for the flags)", a, kUpdateUse);
      }
    }
    // Flushes the log on every return below, a failed validation included.
    struct FlushOnReturn {
      ~FlushOnReturn() { logging::Flush(); }
    } flush;
    const config& c = CONFIG();
    if (Error err = QuickValidate(c.InstanceId, c.FilePath)) return fmt::Errorf("校验失败: %v", err);
    return UpdateQengineConf(c.InstanceId, c.FilePath, c.Restart);
  });
  return cmd;
}

}  // namespace tunvex::commands
