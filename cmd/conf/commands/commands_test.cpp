#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "cmd/conf/commands/execute.h"
#include "cmd/conf/commands/root.h"
#include "cmd/conf/commands/update.h"
#include "cmd/conf/commands/update_road.h"
#include "pkg/common/err_code/err_code.h"
#include "pkg/logging/logging.h"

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
      {dir.path(), "new conf file " + dir.path().string() + " is not a regular file"},
      // A FIFO without a writer: refused at once, not waited on in open().
      {dir.path() / "fifo", "new conf file " + (dir.path() / "fifo").string() + " is not a regular file"},
      {"/dev/null", "new conf file /dev/null is not a regular file"},
      {dir.path() / "over", "new conf file " + (dir.path() / "over").string() +
                                " is too large: 4190209 bytes, more than the 4190208 bytes the node agent takes"},
      // Sparse: refused from its size, nothing of it read.
      {dir.path() / "sparse", "new conf file " + (dir.path() / "sparse").string() +
                                  " is too large: 2147483648 bytes, more than the 4190208 bytes the node agent takes"},
  };
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::ofstream(dir.path() / "over") << std::string(kMaxConfFileSize + 1, 'x');
  std::ofstream(dir.path() / "sparse").close();
  fs::resize_file(dir.path() / "sparse", uintmax_t{2} << 30);
  for (const Case& c : cases) EXPECT_EQ(ReadConfFile(c.path.string()).err.Text(), c.want);
  const std::string atLimit(kMaxConfFileSize, 'y');
  std::ofstream(file, std::ios::trunc) << atLimit;
  EXPECT_EQ(ReadConfFile(file.string()).value.size(), kMaxConfFileSize);

  std::ofstream(file, std::ios::trunc).close();  // emptied after the check
  EXPECT_EQ(ReadConfFile(file.string()).err.Text(), "new conf file " + file.string() + " is empty");
}

// The command's help lists every flag it takes with what it does, and a
// flag or argument that does not exist is named as typed with a pointer to
// the help.
TEST(UpdateHelp, ListsTheFlagsAndPointsWrongOnesAtIt) {
  CLI::App* cmd = NewUpdateCmd(RootCmd());
  const std::string help = cmd->help();
  for (const char* part : {"\nFlags:\n", "  --id string ", "instanceId", "  --path string ", "new qengie.conf path",
                           "  --restart string ", "\"true\" in any case (the default) stops the instance",
                           "any other value leaves it running", "  -h, --help ", "  --restart string  "}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
  EXPECT_EQ(help.find("--restart bool"), std::string::npos) << help;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"tunvex", "update", "--bogus", "x"},
       "unknown flag or argument: --bogus x (see \"tunvex update --help\" for the flags)"},
      {{"tunvex", "update", "x", "--bogus=1"},
       "unknown flag or argument: x --bogus=1 (see \"tunvex update --help\" for the flags)"},
      {{"tunvex", "nope"}, "unknown flag or argument: nope (see \"tunvex --help\" for the commands and flags)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunRoot(c.args).Text(), c.err);
  RootCmd().remove_subcommand(cmd);
}

// The agent's own calls say what became of a request (their tests cover
// each kind); any other error leaves the outcome unknown: only an answer
// with a code proves that the node did not take the request.
TEST(PushOutcome, AnErrorNotOfTheAgentCallsIsUnknown) {
  const Error coded(
      std::make_shared<const err_code::CodeMsg>("06", "5", err_code::DataMap{{"info", std::string("disk full")}}));
  for (const Error& err : {coded, NewError("grpc conn[10.0.0.5:5050] failed:rpc error: code = Aborted desc = x"),
                           err_code::KRDTimeOut(), err_code::GrpcServerError()}) {
    SCOPED_TRACE(err.Text());
    callFailure f = pushOutcome(err);
    EXPECT_EQ(f.outcome, callOutcome::unknown);
    EXPECT_EQ(f.code, "");
    EXPECT_EQ(f.err, err);
  }
}

TEST(BindFlags, TheCommandLineWinsOverTheSettingsStore) {
  CLI::App* cmd = RootCmd().add_subcommand("probe-flags", "");
  config seen;
  SetRunFunc(cmd, [&](CLI::App&, const std::vector<std::string>&) -> Error {
    seen = CONFIG();
    return {};
  });
  SettingsStore() = {{"global.id", "from-store"}, {"global.path", "/store/qengine.conf"}, {"global.restart", "false"}};
  Error err = RunRoot({"tunvex", "--id", "from-cli", "probe-flags", "--restart", "TRUE"});
  SettingsStore().clear();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seen.InstanceId, "from-cli");
  EXPECT_EQ(seen.Restart, "TRUE");
  EXPECT_EQ(seen.FilePath, "/store/qengine.conf");  // not given: the store's value
}

// Writes every record on standard error at once, so a death test sees the
// lines of a process that ends inside the test.
class StderrLines final : public logging::LoggerInterface {
 public:
  void Close() override {}
  bool Closed() const override { return false; }
  void Flush() override {}
  tunvex::Error SetAdditionalStackDepth(int) override { return {}; }
  void SetContext(std::any) override {}
  uint32_t UsedLevels() const override { return 0x7f; }
  void LogWithCallDepth(logging::LogLevel level, int, const std::source_location&, std::string text) override {
    std::cerr << logging::LevelString(level) << " " << text << std::endl;
  }
};

// A fault in a run function reaches the recovery handler: status 255, and
// for an error value the stacks before the "panic msg" line.
TEST(RecoveryHandlerDeathTest, AFaultInTheRunFunctionEndsWith255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runFaulting = [](std::function<void()> fault) {
    (void)logging::ReplaceLogger(std::make_shared<StderrLines>());
    CLI::App* cmd = RootCmd().add_subcommand("boom", "");
    SetRunFunc(cmd, [fault](CLI::App&, const std::vector<std::string>&) -> Error {
      fault();
      return {};
    });
    RunCommandTree({"tunvex", "boom"});
    std::cerr << "returned" << std::endl;
  };
  // The stack text: the catching thread's frames under its header.
  EXPECT_EXIT(runFaulting([] { throw std::out_of_range("index 3 out of range"); }), ::testing::ExitedWithCode(255),
              "\nerror thread [0-9]+ [^\n]*:\n(.|\n)*RunCommandTree(.|\n)*\nerror panic msg: index 3 out of range\n$");
  EXPECT_EXIT(runFaulting([] { throw 7; }), ::testing::ExitedWithCode(255),
              "debug Start root execute\nerror unknown fault\n$");
}

}  // namespace
}  // namespace tunvex::commands
