// The record format: any format text compiles or is refused, and a compiled
// format writes a record at every level.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/logging/context.h"
#include "pkg/logging/formatter.h"

using namespace tunvex::logging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = NewFormatter(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f.ok()) {
    // A refusal without a reason breaks the contract; the trap makes the fuzzer report that input
    // as a crash.
    if (f.err.Text().empty()) __builtin_trap();
    return 0;
  }
  // Built on the first format that compiles and kept for the whole run, so later inputs pay only
  // for formatting. Its fixed values make a failing input repeatable.
  static const logContext* const ctx = [] {
    auto caller = std::make_shared<callerRecord>();
    caller->funcName = "tunvex.pkg.Worker.run";
    caller->line = 42;
    caller->shortPath = "pkg/w.cpp";
    caller->codePath = "src/app/pkg/w.cpp";
    caller->fullPath = "/src/app/pkg/w.cpp";
    caller->fileName = "w.cpp";
    // 2024-05-06 20:05:09 UTC plus 123 ns
    TimePoint at(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(1715025909) +
                                                                 std::chrono::nanoseconds(123)));
    return new logContext(caller, "171500070912017", at, std::any());
  }();
  for (int level = 0; level <= 7; ++level) {
    // The text itself is not checked: the target looks for faults while a compiled format, however
    // odd, is written.
    std::string line = f.value->Format("message", static_cast<LogLevel>(level), *ctx);
    (void)line;
  }
  return 0;
}
