#include "pkg/db/libpq.h"

#include <dlfcn.h>

#include <string>

namespace tunvex::db {
namespace internal {
std::atomic<const Libpq*> loadedLibpq{nullptr};
}  // namespace internal

namespace {

std::string dlText(const char* fallback) {
  const char* why = ::dlerror();
  return why != nullptr ? why : fallback;
}

template <typename F>
bool resolve(void* lib, const char* file, const char* symbol, F& out, std::string& error) {
  void* sym = ::dlsym(lib, symbol);
  if (sym == nullptr) {
    error = std::string("cannot load libpq: ") + file + " has no " + symbol + " (" + dlText("not found") + ")";
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

struct loadOutcome {
  Libpq api;
  Error err;
};

// The outcome of the one load; kept for the life of the process.
const loadOutcome& loadOnce() {
  static const loadOutcome* const outcome = [] {
    auto* o = new loadOutcome;
    Result<Libpq> r = OpenLibpq(kLibpqFile);
    if (r.err) {
      o->err = r.err;
    } else {
      o->api = r.value;
      internal::loadedLibpq.store(&o->api, std::memory_order_release);
    }
    return o;
  }();
  return *outcome;
}

}  // namespace

Result<Libpq> OpenLibpq(const char* file) {
  void* lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return NewError(std::string("cannot load libpq: ") + dlText(file));
  Libpq api;
  std::string error;
#define TUNVEX_LIBPQ_RESOLVE(name) \
  if (error.empty()) resolve(lib, file, "PQ" #name, api.name, error);
  TUNVEX_LIBPQ_FUNCTIONS(TUNVEX_LIBPQ_RESOLVE)
#undef TUNVEX_LIBPQ_RESOLVE
  if (!error.empty()) {
    ::dlclose(lib);
    return NewError(std::move(error));
  }
  return api;  // the library stays open: the table points into it
}

Result<const Libpq*> LoadLibpq() {
  const loadOutcome& o = loadOnce();
  if (o.err) return o.err;
  return &o.api;
}

const Libpq& internal::loadedLibpqOrFault() {
  Result<const Libpq*> r = LoadLibpq();
  if (r.err) throw Fault(r.err);
  return *r.value;
}

}  // namespace tunvex::db
