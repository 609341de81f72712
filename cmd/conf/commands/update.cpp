#include "cmd/conf/commands/update.h"

#include "cmd/conf/commands/root.h"
#include "cmd/conf/commands/update_road.h"
#include "pkg/base/fmt.h"
#include "pkg/logging/logging.h"

namespace tunvex::commands {
namespace {

constexpr const char* kExampleCommand = "    ./tunvex update --id qengine-7f3a2c --path /path/to/qengine.conf";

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

}  // namespace

const std::string& UpdateLong() {
  static const std::string text = joinLines({
      "更新实例的 qengine.conf 配置文件",
      "",
      "参数:",
      "  --id, string    实例ID (必填)",
      "  --path, string  qengine.conf 文件路径 (必填)",
      "  --restart bool     更新后是否重启服务 (非必须, 默认: true)",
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
  cmd->footer(UpdateLong() + "\n\nExamples:\n" + kUpdateExample);
  // Positional arguments are accepted and ignored; unknown flags are refused.
  cmd->allow_extras(true);
  SetRunFunc(cmd, [](CLI::App&, const std::vector<std::string>& args) -> Error {
    for (const std::string& a : args) {
      if (a.size() > 1 && a[0] == '-') return fmt::Errorf("unknown flag: %s", a);
    }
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
