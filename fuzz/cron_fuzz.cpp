// The cron schedule check: any text is accepted or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/common/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunvex::Error err = tunvex::common::ParseCronSchedule(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err && err.Text().empty()) __builtin_trap();
  return 0;
}
