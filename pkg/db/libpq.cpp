#include "pkg/db/libpq.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace tunvex::db {

Result<Libpq> OpenLibpq(const char* file) {
  dynlib::Library lib("libpq", file);
  Libpq api;
#define TUNVEX_LIBPQ_RESOLVE(name) lib.Resolve("PQ" #name, api.name);
  TUNVEX_LIBPQ_FUNCTIONS(TUNVEX_LIBPQ_RESOLVE)
#undef TUNVEX_LIBPQ_RESOLVE
  return lib.Keep(api);
}

dynlib::Once<Libpq>& internal::libpqOnce() {
  static auto* const once = new dynlib::Once<Libpq>(&OpenLibpq, kLibpqFile);  // read until exit
  return *once;
}

Result<const Libpq*> LoadLibpq() { return internal::libpqOnce().Get(); }

void PreloadDriver() {
  struct Loader {
    std::thread thread;
    ~Loader() {
      if (thread.joinable()) thread.join();
    }
  };
  static Loader loader;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      loader.thread = std::thread([] { (void)LoadLibpq(); });
    } catch (const std::system_error&) {
      // No thread to spare: the first connection loads the library itself.
    }
  });
}

const Libpq& internal::loadedLibpqOrFault() {
  Result<const Libpq*> r = LoadLibpq();
  if (r.err) throw Fault(r.err);
  return *r.value;
}

}  // namespace tunvex::db
