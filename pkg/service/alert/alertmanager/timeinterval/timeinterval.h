// Time-of-day texts of the alert manager's time intervals ("09:30", "24:00").
#pragma once

#include <string_view>

namespace tunvex::alertmanager::timeinterval {

// The compiled pattern of a valid time of day; made at start-up.
void Init();
// True when text is a valid time of day: "00:00" to "23:59", or "24:00".
bool ValidTime(std::string_view text);

}  // namespace tunvex::alertmanager::timeinterval
