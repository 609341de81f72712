/*
 * Keeps the first dlopen or dlsym failure as an Error, so a caller can resolve every symbol in a
 * row and check once at the end.
 */
#include "pkg/base/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace tunvex::dynlib {
namespace {

std::string lastError(const char* fallback) {
  const char* why = ::dlerror();
  // dlerror returns null when no message is pending, and a std::string must not be built from
  // null.
  return why != nullptr ? why : fallback;
}

}  // namespace

Library::Library(std::string what, const char* file) : what_(std::move(what)), file_(file) {
  handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) err_ = NewError("cannot load " + what_ + ": " + lastError(file));
}

Library::~Library() {
  if (handle_ != nullptr && !keep_) ::dlclose(handle_);
}

void* Library::lookup(const char* symbol) {
  if (err_) return nullptr;
  ::dlerror();  // clear a stale message
  void* sym = ::dlsym(handle_, symbol);
  if (sym == nullptr) {
    err_ = NewError("cannot load " + what_ + ": " + file_ + " has no " + symbol + " (" + lastError("not found") + ")");
  }
  return sym;
}

}  // namespace tunvex::dynlib
