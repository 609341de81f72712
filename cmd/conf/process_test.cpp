// The process start: the table registry is filled once by InitProcess, the
// NTP collector's switch is registered, and a fatal signal is reported with
// the stack.
#include "cmd/conf/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

#include "pkg/model/gen/registry.h"
#include "pkg/model/tables.h"
#include "pkg/utils/flag_registry.h"

namespace tunvex::conf {
namespace {

TEST(InitProcess, FillsTheTableRegistryOnce) {
  ASSERT_TRUE(gen::MustExistTable().empty());
  InitProcess();
  const gen::Models registered = gen::MustExistTable();
  ASSERT_FALSE(registered.empty());
  std::set<std::string> names;
  for (const db::TableInfo* t : registered) EXPECT_TRUE(names.insert(t->Name()).second) << t->Name() << " twice";
  EXPECT_TRUE(names.count("deploy_tasks"));
  EXPECT_TRUE(names.count("sys_config"));
  EXPECT_FALSE(names.count("agent_dockers"));  // stored, registered nowhere

  // A second registration (another start-up path, a test) adds nothing.
  const gen::Models migrate = gen::AutoMigrateTable();
  model::RegisterTables();
  EXPECT_EQ(gen::MustExistTable(), registered);
  EXPECT_EQ(gen::AutoMigrateTable(), migrate);

  const utils::BoolFlag* ntp = utils::CommandLine().Lookup("collector.ntp");
  ASSERT_NE(ntp, nullptr);
  EXPECT_TRUE(ntp->value);
}

TEST(InitProcessDeathTest, AFatalSignalPrintsItsNameAndTheStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The frames are raw addresses of this binary, at least the handler's and
  // the raise's.
  EXPECT_EXIT(
      {
        InitProcess();
        std::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(255), "^fatal signal SIGSEGV\n(.*\\[0x[0-9a-f]+\\]\n){2,}");
}

}  // namespace
}  // namespace tunvex::conf
