// Shared libraries opened with dlopen on first use instead of linked: a
// command that never needs one does not map and relocate it (and the
// libraries it pulls in) at every start. A module lists the functions it
// calls in a table and has them resolved once per process:
//
//   struct Api { decltype(&::PQclear) clear = nullptr; ... };
//   Result<Api> openApi(const char* file) {
//     dynlib::Library lib("libpq", file);
//     Api api;
//     lib.Resolve("PQclear", api.clear);          // ... every function
//     return lib.Keep(api);                       // the first error, or the table
//   }
//   dynlib::Once<Api>& loaded() {
//     static auto* const once = new dynlib::Once<Api>(&openApi, "libpq.so.5");
//     return *once;
//   }
//   Result<const Api*> api = loaded().Get();      // loads on the first call
//   loaded().Loaded().clear(res);                 // holding a result: a fault if it cannot load
//
// Errors name the library and say why: "cannot load libpq: <dlerror's
// text>", "cannot load libpq: libpq.so.5 has no PQclear (<why>)".
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace tunvex::dynlib {

// One library file being opened and its functions resolved. The file is
// closed again unless Keep takes the table.
class Library {
 public:
  // `what` names the library in errors ("libpq"); `file` is what dlopen
  // looks for.
  Library(std::string what, const char* file);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Sets `out` to the function `symbol`; after a failure (of the open or of
  // an earlier symbol) does nothing.
  template <class F>
  void Resolve(const char* symbol, F& out) {
    if (void* sym = lookup(symbol)) out = reinterpret_cast<F>(sym);
  }

  // The first error, or the table: the library then stays open for the
  // life of the process, since the table points into it.
  template <class Api>
  Result<Api> Keep(Api api) {
    if (err_) return err_;
    keep_ = true;
    return api;
  }

 private:
  void* lookup(const char* symbol);

  std::string what_;
  std::string file_;
  void* handle_ = nullptr;
  Error err_;
  bool keep_ = false;
};

// The process's one load of a library's table: the first Get opens it,
// concurrent callers wait for that load, and every caller shares its
// outcome, failure included.
template <class Api>
class Once {
 public:
  using Opener = Result<Api> (*)(const char* file);
  Once(Opener open, const char* file) : open_(open), file_(file) {}

  Result<const Api*> Get() {
    std::call_once(once_, [this] {
      Result<Api> r = open_(file_);
      if (r.err) {
        err_ = r.err;
        return;
      }
      api_ = r.value;
      loaded_.store(&api_, std::memory_order_release);
    });
    if (err_) return err_;
    return &api_;
  }

  // The table when a load has succeeded, else null; never blocks.
  const Api* IfLoaded() const { return loaded_.load(std::memory_order_acquire); }

  // The table, for code that holds an object only a loaded library can have
  // made: loads it when nothing has yet, and a load that fails here is a
  // fault.
  const Api& Loaded() {
    if (const Api* p = IfLoaded()) return *p;
    Result<const Api*> r = Get();
    if (r.err) throw Fault(r.err);
    return *r.value;
  }

 private:
  Opener open_;
  const char* file_;
  std::once_flag once_;
  Api api_{};
  Error err_;
  std::atomic<const Api*> loaded_{nullptr};
};

}  // namespace tunvex::dynlib
