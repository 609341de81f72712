// The XML logging configuration: any document is read into a configuration
// or refused with an error; reading opens, connects and writes nothing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/logging/config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = tunvex::logging::configFromReader(std::span<const uint8_t>(data, size));
  if (!cfg.ok() && cfg.err.Text().empty()) __builtin_trap();
  return 0;
}
