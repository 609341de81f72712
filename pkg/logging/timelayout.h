// Dates and times written by a layout in reference-moment form: the layout
// shows how the moment Mon Jan 2 15:04:05 MST 2006 (zone offset -0700)
// would look, and every other moment is written the same way.
//
//   formatTime(t, "2006-01-02 15:04:05", TimeZone::Local)  // "2024-05-06 13:05:09"
//   parseTime("2006-01-02.15", "2024-05-06.13", TimeZone::Local)
//
// Elements: year "2006" / "06"; month "January" / "Jan" / "1" / "01"; day
// "2" / "_2" (space-padded) / "02"; day of the year "__2" / "002"; weekday
// "Monday" / "Mon"; hour "15" (24-hour) / "3" / "03" with "PM" or "pm";
// minute "4" / "04"; second "5" / "05"; fractions of a second ".000" (fixed
// width) or ".999" (trailing zeros dropped, ',' also serves as the
// separator); zone "MST" (abbreviation), "-0700", "-07:00", "-07",
// "-070000", "-07:00:00", and the same with "Z" in place of "-" (writes "Z"
// for UTC). "Jan" and "Mon" count only when no lower-case letter follows.
// Every other character stands for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::logging {

using TimePoint = std::chrono::system_clock::time_point;

// The zone a moment is written in, or a zone-less text is read in. Local
// follows the process's TZ setting.
enum class TimeZone : uint8_t { Local, UTC };

// A moment as seconds since the Unix epoch and nanoseconds within that
// second. Unlike TimePoint it holds any year, such as the year 0 that a
// layout without a year reads.
struct UnixTime {
  int64_t seconds = 0;
  int64_t nanos = 0;  // 0 to 999999999

  static UnixTime from(TimePoint t);
  // Exact for the years 1678 to 2261 only.
  TimePoint toTimePoint() const;
  auto operator<=>(const UnixTime&) const = default;
};

// Appends t written by layout in zone.
void appendTime(std::string& out, UnixTime t, std::string_view layout, TimeZone zone);
inline void appendTime(std::string& out, TimePoint t, std::string_view layout, TimeZone zone) {
  appendTime(out, UnixTime::from(t), layout, zone);
}
std::string formatTime(UnixTime t, std::string_view layout, TimeZone zone);
inline std::string formatTime(TimePoint t, std::string_view layout, TimeZone zone) {
  return formatTime(UnixTime::from(t), layout, zone);
}

// Reads value written by layout. A value that names its zone (an offset, or
// "UTC", or the abbreviation the local zone uses at that moment) is read in
// that zone; an unknown abbreviation counts as UTC; otherwise the value is
// read in zone. Missing elements default to year 0, January, day 1,
// midnight. Fails with "parsing time \"<value>\" as \"<layout>\": cannot
// parse \"<rest>\" as \"<element>\"" or "parsing time \"<value>\": <element>
// out of range".
Result<UnixTime> parseTime(std::string_view layout, std::string_view value, TimeZone zone);

}  // namespace tunvex::logging
