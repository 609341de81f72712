// The label-matcher parser: any input gives matchers or an error, and a
// parsed list prints and re-parses to the same matchers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/service/alert/alertmanager/labels/matcher.h"

using namespace tunvex::alertmanager::labels;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseMatchers(text);
  if (!parsed.ok()) return 0;
  for (const Matcher& m : parsed.value) {
    (void)m.Matches(text);
    auto again = ParseMatcher(m.String());
    if (!again.ok() || again.value.Name != m.Name || again.value.Value != m.Value || again.value.Type != m.Type) {
      __builtin_trap();
    }
  }
  return 0;
}
