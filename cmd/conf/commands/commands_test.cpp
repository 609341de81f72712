#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/conf/commands/root.h"
#include "cmd/conf/commands/update.h"

namespace tunvex::commands {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tunvex-cmd-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(QuickValidate, FirstFailingCheckDecides) {
  TempDir dir;
  fs::path good = dir.path() / "qengine.conf";
  std::ofstream(good) << "k = v\n";
  fs::path empty_dir = dir.path() / "empty";
  fs::create_directories(empty_dir);
  std::ofstream(empty_dir / "qengine.conf").close();
  fs::create_directories(dir.path() / "d" / "qengine.conf");
  fs::path link = dir.path() / "l";
  fs::create_directories(link);
  fs::create_symlink(good, link / "qengine.conf");

  const std::string param_error =
      "参数错误:\n\t\t  --id    实例ID (必填)\n\t\t  --path  修改后的 qengine.conf 文件路径 (必填)\n\t\t请确保两个参数均已提供";
  struct Case {
    std::string id, path, want;
  } cases[] = {
      {"", good, param_error},
      {"   ", good, param_error},
      {"i1", " \t", param_error},
      {"i1", (dir.path() / "qengine.conf.bak").string(), "文件名称必须是 qengine.conf"},
      {"i1", (dir.path() / "QENGINE.CONF").string(), "文件名称必须是 qengine.conf"},
      {"i1", (dir.path() / "missing" / "qengine.conf").string(),
       "配置文件不存在: " + (dir.path() / "missing" / "qengine.conf").string()},
      {"i1", (empty_dir / "qengine.conf").string(), "配置文件无效或为空"},
      {"i1", (dir.path() / "d" / "qengine.conf").string(), "配置文件无效或为空"},
      {"i1", (dir.path() / "d" / "qengine.conf/").string(), "配置文件无效或为空"},
      {"i1", good.string(), ""},
      {" i1 ", good.string(), ""},
      {"i1", (link / "qengine.conf").string(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuickValidate(c.id, c.path).Text(), c.want) << c.id << " " << c.path;
  }
}

}  // namespace
}  // namespace tunvex::commands
