// The check of cron schedules that users give to scheduled jobs. It only
// says whether a schedule is well formed; nothing here runs jobs.
//
//   if (Error err = common::ParseCronSchedule("0 30 2 * * MON-FRI")) reject(err.Text());
//
// Accepted forms:
// - five or six fields separated by blanks: seconds (0-59), minutes (0-59),
//   hours (0-23), day of month (1-31), month (1-12 or JAN-DEC), and an
//   optional day of week (0-6 or SUN-SAT, 0 being Sunday); names in any
//   letter case;
// - each field a list of items joined by ","; an item is "*", "?" (the same
//   as "*"), a value, or a range "a-b", each optionally followed by "/step"
//   (a value with a step runs to the field's maximum);
// - or a descriptor: "@yearly", "@annually", "@monthly", "@weekly",
//   "@daily", "@midnight", "@hourly", or "@every " and a duration such as
//   "1h30m", "90s", "1.5h" (units ns, us, µs, ms, s, m, h).
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::common {

// An empty Error when text is an accepted schedule; otherwise an error
// telling what is wrong.
Error ParseCronSchedule(std::string_view text);

}  // namespace tunvex::common
