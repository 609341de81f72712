#include "pkg/common/cron.h"

#include <gtest/gtest.h>

namespace tunvex::common {
namespace {

TEST(CronScheduleTest, Accepted) {
  for (const char* s : {
           "* * * * * *",
           "* * * * *",  // the day of week is optional
           "0 30 2 * * MON-FRI",
           "0 0 0 1 JAN,jul ?",
           "0 0 12 ? * sun",
           "*/10 * * * * *",
           "5/15 0-30/5 1,2,3 1-31 1-12 0-6",
           "59 59 23 31 12 6",
           "0 0 0 1 DEC SAT",
           "  0   0 \t 1 * *  ",  // blanks around and between fields
           "0 0 * * Feb-Apr",
           "0 0 * * * Tue-Thu/2",
           "@yearly",
           "@annually",
           "@monthly",
           "@weekly",
           "@daily",
           "@midnight",
           "@hourly",
           "@every 5s",
           "@every 1h30m",
           "@every 1.5h",
           "@every 100ms",
           "@every 2h45m30s",
           "@every 0",
       }) {
    EXPECT_FALSE(ParseCronSchedule(s)) << "'" << s << "': " << ParseCronSchedule(s).Text();
  }
}

TEST(CronScheduleTest, Rejected) {
  for (const char* s : {
           "",
           "   ",
           "* * * *",        // four fields
           "* * * * * * *",  // seven fields
           "60 * * * * *",   // second out of range
           "* 60 * * * *",   // minute out of range
           "* * 24 * * *",   // hour out of range
           "* * * 0 * *",    // day of month starts at 1
           "* * * 32 * *",
           "* * * * 0 *",  // month starts at 1
           "* * * * 13 *",
           "* * * * * 7",  // day of week is 0-6
           "* * * * * MON-FOO",
           "* * * * MON *",  // day names only in the day of week
           "* * * * * JAN",  // month names only in the month
           "* * * * * Monday",
           "5-1 * * * * *",  // backwards range
           "1-2-3 * * * * *",
           "*/0 * * * * *",  // zero step
           "*/ * * * * *",
           "*/x * * * * *",
           "1/2/3 * * * * *",
           ",1 * * * * *",  // empty list item
           "1, * * * * *",
           "-1 * * * * *",
           "*-5 * * * * *",
           "a * * * * *",
           "1.5 * * * * *",
           "@reboot",
           "@Daily",
           "@every",
           "@every ",
           "@every 5",  // no unit
           "@every 5x",
           "@every h",
           "@every 1h 30m",
           "@every 99999999999h",  // beyond the duration range
       }) {
    EXPECT_TRUE(ParseCronSchedule(s)) << "'" << s << "' should be rejected";
  }
}

TEST(CronScheduleTest, ErrorSaysWhatIsWrong) {
  EXPECT_EQ(ParseCronSchedule("* * * *").Text(), "expected 5 to 6 fields, found 4: \"* * * *\"");
  EXPECT_EQ(ParseCronSchedule("* * 24 * * *").Text(), "hour value 24 out of range 0-23");
  EXPECT_EQ(ParseCronSchedule("@every 5x").Text(), "invalid duration \"5x\"");
}

}  // namespace
}  // namespace tunvex::common
