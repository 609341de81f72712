/*
 * Opens libpq at run time into a table of function pointers, once per process, either on first use
 * or ahead of it on a background thread.
 */
#include "pkg/db/libpq.h"

#include "pkg/base/background.h"

namespace tunvex::db {

Result<Libpq> OpenLibpq(const char* file) {
  dynlib::Library lib("libpq", file);
  Libpq api;
// For clear, this resolves the symbol PQclear into api.clear.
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
  static BackgroundOnce loader;
  loader.Start([] { (void)LoadLibpq(); });
}

}  // namespace tunvex::db
