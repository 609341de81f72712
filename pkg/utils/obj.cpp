/*
 * Compiles two patterns into global pointers, each staying null until its own compile succeeds.
 */
#include "pkg/utils/obj.h"

#include "pkg/base/fmt.h"

namespace tunvex::obj {

const RE2* camel = nullptr;
const RE2* dns1123SubdomainRegexp = nullptr;

namespace {

Error compile(const char* pattern, const RE2*& out) {
  // A pattern already set is kept, so a repeated Init neither leaks an RE2 nor changes a pointer
  // in use.
  if (out != nullptr) return {};
  RE2::Options opts;
  opts.set_log_errors(false);
  auto* re = new RE2(pattern, opts);
  if (!re->ok()) {
    Error err = fmt::Errorf("compile pattern %q: %s", pattern, re->error());
    delete re;
    return err;
  }
  out = re;
  return {};
}

}  // namespace

Error Init() {
  if (Error err = compile(kCamelPattern, camel)) return err;
  return compile(kDns1123SubdomainPattern, dns1123SubdomainRegexp);
}

}  // namespace tunvex::obj
