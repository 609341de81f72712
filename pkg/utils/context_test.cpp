/*
 * Exercises the per-thread context and the thread numbers. The context cases run on a fresh
 * std::thread that is joined at once, so the test's own thread never gains a context, and leftover
 * entries are found by comparing the total size of the shared maps before and after.
 */
#include "pkg/utils/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tunvex::utils {
namespace {

size_t entries() {
  // One lock over the four sizes gives a consistent total. Callers compare it with an earlier
  // total instead of zero, so entries held by other threads do not matter.
  std::lock_guard lock(mutex);
  return RegionMap.size() + AzMap.size() + OperatorMap.size() + DepartmentsMap.size();
}

TEST(ThreadContextTest, NoContextGivesEmptyValues) {
  std::thread([] {
    EXPECT_EQ(GetRegionAz(), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_FALSE(GetDepartments().has_value());
  }).join();
}

TEST(ThreadContextTest, ValuesBelongToTheirThreadAndLeaveWithIt) {
  size_t before = entries();
  std::thread([] {
    SetThreadContext({.Region = "r1", .Az = "az1", .Operator = "op", .Departments = std::vector<std::string>{"d1"}});
    EXPECT_EQ(GetRegionAz(), (std::pair<std::string, std::string>{"r1", "az1"}));
    EXPECT_EQ(GetDepartments(), (std::vector<std::string>{"d1"}));
    std::thread([] { EXPECT_EQ(GetRegionAz().first, ""); }).join();  // another thread sees nothing

    SetThreadContext({.Region = "r2",
                      .Az = "",
                      .Operator = "",
                      .Departments = std::nullopt});  // replaces everything, departments included
    EXPECT_EQ(GetRegionAz(), (std::pair<std::string, std::string>{"r2", ""}));
    EXPECT_FALSE(GetDepartments().has_value());
  }).join();
  EXPECT_EQ(entries(), before);  // removed when the thread ended

  std::thread([&] {
    SetThreadContext({.Region = "r", .Az = "", .Operator = "", .Departments = std::vector<std::string>{}});
    EXPECT_EQ(GetDepartments(), std::vector<std::string>{});  // an empty list is not "none"
    // Clearing while the thread still runs must remove its entries at once, which the count taken
    // inside the thread shows before thread exit could do it.
    ClearThreadContext();
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(GetRegionAz().first, "");
  }).join();
}

TEST(ThreadContextTest, ThreadNumbersAreDistinctAndStable) {
  int64_t mine = ThreadNumber();
  EXPECT_EQ(ThreadNumber(), mine);
  int64_t other = 0;
  // The join makes the write to other visible here before it is compared.
  std::thread([&] { other = ThreadNumber(); }).join();
  EXPECT_NE(other, mine);
  int64_t later = 0;
  std::thread([&] { later = ThreadNumber(); }).join();
  EXPECT_NE(later, other);  // never reused, even after the thread ended
}

}  // namespace
}  // namespace tunvex::utils
