/*
 * Runs a body inside a transaction and turns each outcome, a returned error, a thrown fault or a
 * failed commit, into one Error that the retry loop can judge. The StartTx overloads differ in
 * where an attempt's handle comes from; their attempts go through RunTxAttempt, which begins,
 * calls the body, then rolls back or commits.
 */
#include "pkg/db/tx.h"

#include <cxxabi.h>

#include <exception>
#include <string>

#include "pkg/common/err_code/err_code.h"
#include "pkg/db/db.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/recover.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::db {
namespace {

// Logs a fault of the body; a run-time fault (a standard library exception,
// or one whose text says "runtime error") also gets the stack. Returns the
// attempt's error.
Error faultError(const std::exception* e, bool isFault) {
  std::string what = e ? e->what() : "unknown fault";
  logging::Errorf("received from panic %v", what);
  // A thrown object that is no std::exception arrives as null; its fixed text does not match, so
  // it gets no stack.
  if (what.find("runtime error") != std::string::npos || (e != nullptr && !isFault)) {
    logging::Errorf("runtime error stack trace: %v", utils::PanicCoreStack());
  }
  if (isFault) {
    // The downcast holds because isFault is true just for the handler that caught a Fault.
    const auto* f = static_cast<const Fault*>(e);
    if (f->error()) return f->error();
  }
  return fmt::Errorf("txn body fault: %v", what);
}

}  // namespace

Error RunTxAttempt(const Orm& handle, const TxBody& body, const std::source_location& loc) {
  Result<Orm> tx = handle.Begin(loc);
  if (tx.err) {
    logging::Warnf("txn begin error %v ", tx.err);
    return tx.err;
  }
  Error bodyErr;
  bool faulted = false;
  try {
    bodyErr = body(tx.value);
  } catch (abi::__forced_unwind&) {
    // This handler has to stand before the catch-all: with libstdc++, a forced unwind that is
    // caught and not rethrown aborts the process.
    throw;  // thread cancellation passes through
  } catch (const Fault& f) {
    bodyErr = faultError(&f, true);
    faulted = true;
  } catch (const std::exception& e) {
    bodyErr = faultError(&e, false);
    faulted = true;
  } catch (...) {
    bodyErr = faultError(nullptr, false);
    faulted = true;
  }
  if (faulted || bodyErr) {
    // faultError has already logged a fault, so here just returned errors are logged.
    if (!faulted) logging::Warnf("txn error %v ", bodyErr);
    if (Error rb = tx.value.Rollback()) {
      logging::Warnf("txn rollback error %v ", rb);
      return err_code::TxRollbackFailed();
    }
    return bodyErr;
  }
  if (Error err = tx.value.Commit()) {
    logging::Warnf("commit err %v", err);
    return err_code::TxCommitFailed();
  }
  return Error();
}

Error StartTx(const TxBody& body, std::source_location loc) { return StartTx(DB.DB, body, loc); }

Error StartTx(const Orm& handle, const TxBody& body, std::source_location loc) {
  return retry::Retry([&]() -> Error { return RunTxAttempt(handle, body, loc); });
}

Error StartTx(const TxHandleFunc& handle, const TxBody& body, std::source_location loc) {
  return retry::Retry([&]() -> Error {
    Result<TxAttempt> h = handle();
    if (h.err) return h.err;
    if (h.value.committed) return Error();
    return RunTxAttempt(h.value.handle, body, loc);
  });
}

}  // namespace tunvex::db
