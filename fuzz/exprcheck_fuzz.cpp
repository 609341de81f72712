// The expression checker: any bytes end in a verdict, and a refusal always
// says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/exprcheck/exprcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunvex::Error err = tunvex::exprcheck::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err && err.Text().empty()) __builtin_trap();
  return 0;
}
