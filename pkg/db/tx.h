// The transaction runner.
//
//   Error err = db::StartTx([&](const db::Orm& tx) -> Error {
//     if (Error e = tx.Save(conf)) return e;
//     return tx.Insert(records);
//   });
//
// Each attempt runs the whole body in one transaction on db::DB: an error
// or a fault of the body rolls the attempt back, success commits. Attempts
// follow one another at once, at most four (retry::Retry with its
// defaults); a body that returns an unrecoverable error
// (retry::InterruptRetryErr) is not tried again. A BEGIN that fails ends
// its attempt at once: the body never runs on a dead handle.
#pragma once

#include <functional>
#include <source_location>

#include "pkg/base/error.h"
#include "pkg/db/orm.h"

namespace tunvex::db {

// The work of one transaction: database work goes through `tx` to stay
// inside the transaction.
using TxBody = std::function<Error(const Orm& tx)>;

// Returns none after a committed attempt, otherwise the last attempt's
// error: the body's own error, err_code::TxRollbackFailed (the body's error
// is then only in the log), err_code::TxCommitFailed, the BEGIN failure, or
// for a fault the fault's error value (a Fault carrying one) or an error
// "txn body fault: <what>".
Error StartTx(const TxBody& body, std::source_location loc = std::source_location::current());
// The same on the given handle (such as a Dedicated one).
Error StartTx(const Orm& handle, const TxBody& body, std::source_location loc = std::source_location::current());

// What the handle function gives for one attempt: the handle to run it on,
// or word that the work is already done. An attempt whose COMMIT reached
// the server but whose answer was lost with the connection failed in the
// runner's eyes although its work is in the database; a caller that can
// recognise its own work says so (Committed), and the runner ends with
// success without running the body again.
struct TxAttempt {
  Orm handle;
  bool committed = false;

  static TxAttempt Committed() { return TxAttempt{Orm(), true}; }
};

// Gives the handle of one attempt, called before each attempt: an error
// fails the attempt without a transaction (an unrecoverable one,
// retry::unrecoverableError, also ends the runner).
using TxHandleFunc = std::function<Result<TxAttempt>()>;
// The same, each attempt on the handle that `handle` gives at its start
// (such as a Dedicated one that a lost connection made the caller renew).
// A failure of `handle` costs its attempt like a failure of the body;
// TxAttempt::Committed ends the runner with success.
Error StartTx(const TxHandleFunc& handle, const TxBody& body,
              std::source_location loc = std::source_location::current());

// One attempt on the given handle (the runner's step; StartTx calls it on
// DB.DB).
Error RunTxAttempt(const Orm& handle, const TxBody& body, const std::source_location& loc);

}  // namespace tunvex::db
