/*
 * Tests a time of day against one RE2 pattern, compiled once on first use or earlier by Init; both
 * alternatives are anchored, so PartialMatch still needs the whole text.
 */
#include "pkg/service/alert/alertmanager/timeinterval/timeinterval.h"

#include <re2/re2.h>

namespace tunvex::alertmanager::timeinterval {
namespace {

constexpr const char* kValidTime = "^((([01][0-9])|(2[0-3])):[0-5][0-9])$|(^24:00$)";

const re2::RE2& validTimeRE() {
  static const re2::RE2 re(kValidTime);
  return re;
}

}  // namespace

void Init() { (void)validTimeRE(); }

bool ValidTime(std::string_view text) { return re2::RE2::PartialMatch(text, validTimeRE()); }

}  // namespace tunvex::alertmanager::timeinterval
