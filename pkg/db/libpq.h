// libpq, opened with dlopen on the first connection rather than linked: the
// library pulls in some thirty others (Kerberos, LDAP, SASL, GnuTLS) that a
// command which never reaches the database would map and relocate on every
// run. libpq-fe.h still gives the types; the functions come from a table.
//
//   Result<const Libpq*> pq = LoadLibpq();   // once; later calls share it
//   if (pq.err) return pq.err;               // names the library and why
//   PGconn* c = pq.value->connectdbParams(keys, values, 0);
//
// Code that holds a connection or a result calls pq().<function>.
#pragma once

#include <libpq-fe.h>

#include "pkg/base/dynlib.h"
#include "pkg/base/error.h"

namespace tunvex::db {

// The file dlopen looks for.
inline constexpr const char* kLibpqFile = "libpq.so.5";

// Every libpq function the engine calls, under its name without "PQ".
// clang-format off
#define TUNVEX_LIBPQ_FUNCTIONS(X) \
  X(clear) \
  X(cmdStatus) \
  X(cmdTuples) \
  X(connectdbParams) \
  X(consumeInput) \
  X(enterPipelineMode) \
  X(errorMessage) \
  X(exitPipelineMode) \
  X(finish) \
  X(flush) \
  X(fname) \
  X(ftype) \
  X(getResult) \
  X(getisnull) \
  X(getlength) \
  X(getvalue) \
  X(isBusy) \
  X(nfields) \
  X(ntuples) \
  X(pipelineSync) \
  X(resStatus) \
  X(resultErrorField) \
  X(resultErrorMessage) \
  X(resultStatus) \
  X(sendPrepare) \
  X(sendQuery) \
  X(sendQueryParams) \
  X(sendQueryPrepared) \
  X(setNoticeProcessor) \
  X(setnonblocking) \
  X(socket) \
  X(status) \
  X(transactionStatus)
// clang-format on

struct Libpq {
#define TUNVEX_LIBPQ_MEMBER(name) decltype(&::PQ##name) name = nullptr;
  TUNVEX_LIBPQ_FUNCTIONS(TUNVEX_LIBPQ_MEMBER)
#undef TUNVEX_LIBPQ_MEMBER
};

// Opens the library file and resolves every function, each call afresh.
// A missing file or function is an error naming the file and saying why
// (dlerror's text).
Result<Libpq> OpenLibpq(const char* file);

// The process's libpq, opened from kLibpqFile once: concurrent and later
// callers wait for that one load and share its outcome, failure included.
Result<const Libpq*> LoadLibpq();

// Starts LoadLibpq on a thread of its own and returns at once, so a caller
// that will connect overlaps the load (libpq and its thirty libraries) with
// its other start-up work. Calls after the first do nothing; the thread is
// joined when static objects are destroyed (an _Exit just ends it).
void PreloadDriver();

namespace internal {
dynlib::Once<Libpq>& libpqOnce();
}  // namespace internal

// The loaded functions, for code that holds a connection or a result (which
// only a loaded library can have made). Loads the library when nothing has
// yet; a load that fails here is a fault.
inline const Libpq& pq() { return internal::libpqOnce().Loaded(); }

}  // namespace tunvex::db
