/*
 * Checks that formatTime and parseTime agree with fixed tables of layouts and texts, and that they
 * invert each other. The format and parse tables name a TZ text for each row, and a scoped guard
 * installs it before the call and puts the old one back when the iteration ends. Because TZ
 * belongs to the whole process, the guard must be alive before any Local conversion, and no other
 * thread may touch the environment meanwhile. Parsed results are turned back into UTC text by
 * formatTime, so a formatting error can also fail the parse test.
 */
#include "pkg/logging/timelayout.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace tunvex::logging {
namespace {

using namespace std::chrono;

// The process's zone for one test; POSIX zone texts need no zone database.
class ScopedTZ {
 public:
  // POSIX offsets count westward: "MST7" is seven hours behind UTC, "JST-9" nine hours ahead.
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied because the setenv below may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // setenv changes only the environment; tzset makes the C library read it again.
    tzset();
  }
  // Runs on an early return from a failed ASSERT too, so a failing case leaves no zone behind for
  // later tests.
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Keeps a TZ that was set but empty apart from one that was not set, which old_ alone could not
  // do.
  bool had_ = false;
  std::string old_;
};

// Monday 2024-05-06 13:05:09.120 UTC.
const TimePoint kMoment = TimePoint(seconds(1715000709) + milliseconds(120));

// The views point at string literals, so a row owns nothing.
struct FormatCase {
  const char* tz;
  TimeZone zone;
  std::string_view layout;
  std::string_view want;
};

TEST(TimeLayout, Format) {
  const FormatCase cases[] = {
      {"MST7", TimeZone::UTC, "2006-01-02 15:04:05", "2024-05-06 13:05:09"},
      {"MST7", TimeZone::UTC, "Mon Jan _2 15:04:05 2006", "Mon May  6 13:05:09 2024"},
      {"MST7", TimeZone::UTC, "Monday, 02-Jan-06 03:04:05 PM MST", "Monday, 06-May-24 01:05:09 PM UTC"},
      {"MST7", TimeZone::UTC, "January 2, 2006 3:4:5 pm", "May 6, 2024 1:5:9 pm"},
      {"MST7", TimeZone::UTC, "05.000|05.999|05,00|05.9", "09.120|09.12|09,12|09.1"},
      {"MST7", TimeZone::UTC, "Z07:00|Z0700|-07:00|-0700|-07", "Z|Z|+00:00|+0000|+00"},
      {"MST7", TimeZone::UTC, "002|__2|1|01", "127|127|5|05"},
      {"MST7", TimeZone::UTC, "Janet Monkey _2006 .00x", "Janet Monkey _2024 .12x"},
      {"MST7", TimeZone::UTC, "2006.0001", "2024.0005"},  // zeros followed by a digit are no fraction
      {"MST7", TimeZone::Local, "2006-01-02T15:04:05.000Z07:00", "2024-05-06T06:05:09.120-07:00"},
      {"MST7", TimeZone::Local, "MST|-0700|Z0700|-07|-07:00:00|Z070000", "MST|-0700|-0700|-07|-07:00:00|-070000"},
      {"JST-9", TimeZone::Local, "2006-01-02 15:04 MST -07:00", "2024-05-06 22:05 JST +09:00"},
      {"JST-9", TimeZone::Local, "3PM 03pm", "10PM 10pm"},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so the next row saves the original TZ and not this row's.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(formatTime(kMoment, c.layout, c.zone), c.want) << c.tz << " " << c.layout;
  }
  ScopedTZ tz("UTC0");
  // On a whole second ".999" vanishes together with its point, while ".000" still writes three
  // zeros.
  EXPECT_EQ(formatTime(TimePoint(seconds(1715000709)), "15:04:05.999|.000", TimeZone::UTC), "13:05:09|.000");
  // Thirteen hours back from 13:05:09 is 00:05:09 on the same Monday, and hour 0 is written as 12
  // AM.
  EXPECT_EQ(formatTime(TimePoint(seconds(1715000709) - hours(13)), "3PM 03 Mon", TimeZone::UTC), "12AM 12 Mon");
}

struct ParseCase {
  const char* tz;
  TimeZone zone;
  std::string_view layout;
  std::string_view value;
  // Always in UTC, so the shift shows: 13:05:09 read as Local under "MST7" becomes 20:05:09, under
  // "JST-9" 04:05:09.
  std::string_view wantUTC;  // the result written as "2006-01-02 15:04:05.999999999" in UTC
};

TEST(TimeLayout, Parse) {
  // Rows whose value names a zone show it winning over the zone argument: 13:05:09+02:00 gives
  // 11:05:09 even under "JST-9". In "24 127" the day of the year counts a leap February: 121 days
  // end April, leaving May 6.
  const ParseCase cases[] = {
      {"MST7", TimeZone::UTC, "2006-01-02 15:04:05", "2024-05-06 13:05:09", "2024-05-06 13:05:09"},
      {"MST7", TimeZone::Local, "2006-01-02 15:04:05", "2024-05-06 13:05:09", "2024-05-06 20:05:09"},
      {"JST-9", TimeZone::Local, "2006-01-02 15:04:05", "2024-05-06 13:05:09", "2024-05-06 04:05:09"},
      {"JST-9", TimeZone::Local, "2006-01-02.15", "2024-05-06.13", "2024-05-06 04:00:00"},
      {"JST-9", TimeZone::Local, "2006-01-02T15:04:05Z07:00", "2024-05-06T13:05:09+02:00", "2024-05-06 11:05:09"},
      {"JST-9", TimeZone::Local, "2006-01-02T15:04:05Z07:00", "2024-05-06T13:05:09Z", "2024-05-06 13:05:09"},
      {"MST7", TimeZone::UTC, "2006-01-02 15:04:05 MST", "2024-05-06 06:05:09 MST", "2024-05-06 13:05:09"},
      {"MST7", TimeZone::Local, "2006-01-02 15:04:05 MST", "2024-05-06 06:05:09 UTC", "2024-05-06 06:05:09"},
      {"MST7", TimeZone::Local, "2006-01-02 15:04:05 MST", "2024-05-06 06:05:09 XYZ", "2024-05-06 06:05:09"},
      {"MST7", TimeZone::UTC, "2006-01-02 15:04:05 -07", "2024-05-06 06:05:09 +03", "2024-05-06 03:05:09"},
      {"MST7", TimeZone::UTC, "Jan _2 3:04PM", "May  6 1:05PM", "0000-05-06 13:05:00"},
      {"MST7", TimeZone::UTC, "Jan 2 03:04pm", "may 6 12:05am", "0000-05-06 00:05:00"},
      {"MST7", TimeZone::UTC, "Monday January 2 2006", "Monday May 6 2024", "2024-05-06 00:00:00"},
      {"MST7", TimeZone::UTC, "15:04:05", "13:05:09.5", "0000-01-01 13:05:09.5"},
      {"MST7", TimeZone::UTC, "15:04:05.000", "13:05:09.120", "0000-01-01 13:05:09.12"},
      {"MST7", TimeZone::UTC, "15:04:05.999", "13:05:09", "0000-01-01 13:05:09"},
      {"MST7", TimeZone::UTC, "06 002", "24 127", "2024-05-06 00:00:00"},
      {"MST7", TimeZone::UTC, "2006-01-02   15", "2024-05-06 13", "2024-05-06 13:00:00"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    Result<UnixTime> r = parseTime(c.layout, c.value, c.zone);
    // ASSERT leaves the test at once, so r.value is not read after a failed parse.
    ASSERT_TRUE(r.ok()) << c.layout << " " << c.value << ": " << r.err.Text();
    EXPECT_EQ(formatTime(r.value, "2006-01-02 15:04:05.999999999", TimeZone::UTC), c.wantUTC)
        << c.tz << " " << c.layout << " " << c.value;
  }
}

TEST(TimeLayout, ParseErrors) {
  struct Case {
    std::string_view layout, value, want;
  };
  // The quoted rest begins where matching stopped: "2024/05/06" loses its year first, so "/05/06"
  // is reported against "-". February 29 is refused because 2023 is no leap year.
  const Case cases[] = {
      {"2006-01-02", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2006-01-02", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"15:04", "24:00", R"(parsing time "24:00": hour out of range)"},
      {"2006-01-02", "2024-05-06x", R"(parsing time "2024-05-06x": extra text: "x")"},
      {"2006-01-02", "24-05-06", R"(parsing time "24-05-06" as "2006-01-02": cannot parse "24-05-06" as "2006")"},
      {"2006-01-02", "2024/05/06", R"(parsing time "2024/05/06" as "2006-01-02": cannot parse "/05/06" as "-")"},
      {"Jan 2", "Foo 2", R"(parsing time "Foo 2" as "Jan 2": cannot parse "Foo 2" as "Jan")"},
      {"15:04 MST", "13:05 x", R"(parsing time "13:05 x" as "15:04 MST": cannot parse "x" as "MST")"},
      {"2006-01-02", "", R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
  };
  ScopedTZ tz("MST7");
  for (const auto& c : cases) {
    EXPECT_EQ(parseTime(c.layout, c.value, TimeZone::Local).err.Text(), c.want) << c.layout << " " << c.value;
  }
}

// What a layout writes, it reads back, in both zones.
TEST(TimeLayout, RoundTrip) {
  // Compiles only where system_clock ticks in nanoseconds or finer, since a coarser clock does not
  // convert implicitly from nanoseconds.
  const TimePoint t = TimePoint(seconds(1715000709) + nanoseconds(123456789));
  for (const char* zone : {"MST7", "JST-9"}) {
    ScopedTZ tz(zone);
    // Each layout carries a full date and nine fraction digits; dropping any of these would lose
    // part of t and break the exact comparison.
    for (std::string_view layout : {"2006-01-02 15:04:05.000000000", "Mon Jan _2 03:04:05.999999999 PM MST 2006",
                                    "2006-01-02T15:04:05.999999999Z07:00", "02 January 06 15:04:05.000000000 -0700"}) {
      for (TimeZone z : {TimeZone::Local, TimeZone::UTC}) {
        std::string text = formatTime(t, layout, z);
        // Must get the same z as formatTime: the first layout writes no zone, so a mismatch would
        // shift the result by seven or nine hours.
        Result<UnixTime> back = parseTime(layout, text, z);
        ASSERT_TRUE(back.ok()) << text << ": " << back.err.Text();
        EXPECT_EQ(back.value.toTimePoint(), t) << zone << " " << layout << " " << text;
      }
    }
  }
}

}  // namespace
}  // namespace tunvex::logging
