/*
 * Tests InitCommonConfig end to end: each case writes YAML to a temporary file, loads it as the
 * process configuration, runs the function and checks the globals and the captured log. The
 * settings and the loaded configuration are shared by the whole process, so SetUp and some loops
 * reset values that an earlier run may have changed.
 */
#include "pkg/common/oem/oem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tunvex::oem {
namespace {

class InitCommonConfigTest : public ::testing::Test {
 protected:
  // Only the settings listed here are reset. A new test that checks the default of another one has
  // to reset it first.
  void SetUp() override {
    HostDataDir = "/var/data/harbex";
    backInfoDataDir = "/var/data/back_info";
    HostLogDir = "/var/log/harbex";
    AgentPort = 0;
    ManagerPorts.clear();
    // The process id keeps test processes running at the same time from sharing one file.
    path_ = (std::filesystem::temp_directory_path() / ("oem_test_" + std::to_string(::getpid()) + ".yml")).string();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Loads yaml as the process configuration, runs InitCommonConfig and
  // returns what it logged.
  std::string init(const std::string& yaml) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is loaded.
    std::ofstream(path_) << yaml;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(config::LoadConfigWithPath(path_));
    // Capture starts after loading, so the load's own direct output stays out of the result. The
    // flush must precede the end of the capture, or buffered lines could be missed.
    testing::internal::CaptureStdout();
    InitCommonConfig();
    logging::Flush();
    return testing::internal::GetCapturedStdout();
  }

  std::string path_;
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(InitCommonConfigTest, WithoutCommonEverythingKeepsItsDefault) {
  // The port and the callback are both valid here, so the 0 and the empty list below show the
  // early return, not missing keys.
  std::string log = init("agent_svc:\n  agent_port: 5050\ndeploy:\n  callback: [\"h:8081\"]\n");
  EXPECT_TRUE(contains(log, "get common config fail  used default ")) << log;
  EXPECT_EQ(HostDataDir, "/var/data/harbex");
  EXPECT_EQ(backInfoDataDir, "/var/data/back_info");
  EXPECT_EQ(AgentPort, 0);
  EXPECT_TRUE(ManagerPorts.empty());
}

TEST_F(InitCommonConfigTest, DirectoriesFromCommon) {
  // The number 7 is given without quotes to show that a scalar of another type is read as text.
  init(
      "common:\n  host_log_dir: /logs\n  querier_workdir: 7\nagent_svc:\n  agent_port: 5050\n"
      "deploy:\n  callback: []\n");
  EXPECT_EQ(HostLogDir, "/logs");
  EXPECT_EQ(QuerierWorkdir, "7");
  EXPECT_EQ(HostDataDir, "/var/data/harbex");  // key missing: keeps its value
  EXPECT_EQ(backInfoDataDir, "/var/data/harbex/back_info");

  init("common:\n  host_data_dir: /data\n");
  EXPECT_EQ(HostDataDir, "/data");
  EXPECT_EQ(backInfoDataDir, "/data/back_info");
}

TEST_F(InitCommonConfigTest, AgentPort) {
  struct Case {
    std::string value;  // empty: key missing
    int64_t port;
    bool error_line;
  };
  // A quoted number and a float without a fraction count as integers. A fraction, a word or a
  // missing key gives 0 and an error line.
  const Case cases[] = {
      {"5050", 5050, false}, {"\"5050\"", 5050, false}, {"5050.0", 5050, false},
      {"50.5", 0, true},     {"yes", 0, true},          {"", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // 99 is no case's expected port, so a failed read must really store 0 to pass.
    AgentPort = 99;
    std::string agent = c.value.empty() ? "" : "agent_svc:\n  agent_port: " + c.value + "\n";
    // An empty common section is enough to get past the early return.
    std::string log = init("common: {}\n" + agent + "deploy:\n  callback: []\n");
    EXPECT_EQ(AgentPort, c.port);
    EXPECT_EQ(contains(log, "oem get agent_svc.port failed "), c.error_line) << log;
  }
}

TEST_F(InitCommonConfigTest, CallbackPorts) {
  std::string log = init(R"(common: {}
agent_svc: {agent_port: 1}
deploy:
  callback:
    - 10.0.0.1:8081
    - mgr:8082
    - no-colon
    - "[fe80::1]:8083"
    - "mgr: 8084 "
    - mgr:http
    - 8085
    - {host: a}
)");
  // Four of the eight entries add a port. The spaces around 8084 are tolerated, and "http" is
  // still appended, as 0. The entries without a colon, the IPv6 address with its four parts and
  // the map add nothing.
  EXPECT_EQ(ManagerPorts, (std::vector<int64_t>{8081, 8082, 8084, 0}));
  EXPECT_FALSE(contains(log, "agent read deploy callback failed")) << log;

  // Absent, the optional key is no failure; present but not a list, it is.
  const std::pair<const char*, bool> cases[] = {
      {"common: {}\nagent_svc: {agent_port: 1}\n", false},
      {"common: {}\nagent_svc: {agent_port: 1}\ndeploy: {callback: x}\n", true},
  };
  for (const auto& [yaml, reported] : cases) {
    // Ports accumulate over calls, so those of the previous load must go before the list can be
    // expected to be empty.
    ManagerPorts.clear();
    log = init(yaml);
    EXPECT_EQ(contains(log, "agent read deploy callback failed "), reported) << log;
    EXPECT_TRUE(ManagerPorts.empty());
  }
}

}  // namespace
}  // namespace tunvex::oem
