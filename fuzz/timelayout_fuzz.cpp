// The time layouts: any layout writes any moment, and any value reads by
// any layout to a moment or an error; a moment read writes back.
//
// Input: the layout, then a newline and the value to read (no newline:
// the layout only writes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "pkg/logging/timelayout.h"

using namespace tunvex::logging;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "MST7", 1);  // a fixed local zone with a known abbreviation
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view layout = in.substr(0, nl);
  // The clock's whole range and the years a layout reads (0 to 9999).
  const UnixTime moments[] = {
      {0, 0},
      {1715025909, 123456789},
      UnixTime::from(TimePoint::min()),
      UnixTime::from(TimePoint::max()),
      {-62167219200, 999999999},  // the year 0
      {253402300799, 1},          // the last second of the year 9999
  };
  for (const UnixTime& t : moments) {
    (void)formatTime(t, layout, TimeZone::UTC);
    (void)formatTime(t, layout, TimeZone::Local);
  }
  if (nl == std::string_view::npos) return 0;
  std::string_view value = in.substr(nl + 1);
  for (TimeZone zone : {TimeZone::UTC, TimeZone::Local}) {
    tunvex::Result<UnixTime> r = parseTime(layout, value, zone);
    if (!r.ok()) {
      if (r.err.Text().empty()) __builtin_trap();
      continue;
    }
    if (r.value.nanos < 0 || r.value.nanos > 999999999) __builtin_trap();
    (void)formatTime(r.value, layout, zone);
    (void)formatTime(r.value, "2006-01-02T15:04:05.999999999Z07:00", TimeZone::UTC);
  }
  return 0;
}
