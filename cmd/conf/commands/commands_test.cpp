#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/conf/commands/root.h"
#include "cmd/conf/commands/update.h"
#include "cmd/conf/commands/update_road.h"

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
      "参数错误:\n\t\t  --id    实例ID (必填)\n\t\t  --path  修改后的 qengine.conf 文件路径 "
      "(必填)\n\t\t请确保两个参数均已提供";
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

// The new file is read once, after QuickValidate looked at it: what counts
// is what the read gets, and a failure carries the failing call's reason.
TEST(ReadConfFile, ReasonOfTheFailingCallAndNoEmptyContent) {
  TempDir dir;
  const fs::path file = dir.path() / "qengine.conf";
  std::ofstream(file) << "k = v\n";
  auto got = ReadConfFile(file.string());
  ASSERT_TRUE(got.ok()) << got.err.Text();
  EXPECT_EQ(got.value, "k = v\n");

  const std::string big(200000, 'x');  // more than one read
  std::ofstream(file, std::ios::trunc) << big;
  EXPECT_EQ(ReadConfFile(file.string()).value, big);

  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {dir.path() / "missing",
       "read new conf file " + (dir.path() / "missing").string() + " failed: No such file or directory"},
      // Opening a directory succeeds; reading it does not.
      {dir.path(), "read new conf file " + dir.path().string() + " failed: Is a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadConfFile(c.path.string()).err.Text(), c.want);

  std::ofstream(file, std::ios::trunc).close();  // emptied after the check
  EXPECT_EQ(ReadConfFile(file.string()).err.Text(), "new conf file " + file.string() + " is empty");
}

}  // namespace
}  // namespace tunvex::commands
