// Fixed-count retry loops with growing sleeps: after the i-th failure the
// loop sleeps i*i seconds (1, 4, 9 ... seconds) through retry::Sleep. The
// "no rows" error (retry::ErrNoRows, by identity) is never retried.
//
//   Error err = utils::Retry("get conn to " + addr, 3, [&] { return pick(); });
//   Error err = obj::Retry("init db", 5, [&] { return open(); });
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"

namespace tunvex::utils {

// Tries fn up to `tries` times. Success logs "%s success in %v times" (info)
// and returns none; "no rows" logs "%s no rows found: %s" (warn) and is
// returned at once; any other failure logs "%s failed: %s, retry %d times"
// (warn) and sleeps i*i seconds, the last failure included. After the last
// try the last error is returned. Every way out logs "%v cost %v" (debug)
// with the milliseconds spent. With 0 tries fn is not called and none is
// returned.
Error Retry(const std::string& desc, int tries, const std::function<Error()>& fn);

}  // namespace tunvex::utils

namespace tunvex::obj {

// Like utils::Retry without the success and cost lines; after the last
// failed try it logs "%s failed after retry %d times, last error: %s" (warn)
// and returns the last error. With 5 tries the sleeps are 1, 4, 9, 16 and 25
// seconds. A failure that cannot heal (retry::IsUnrecoverable) logs "%s
// failed: %s, not retried" (warn) and returns the error it wraps at once,
// with no further try or sleep.
Error Retry(const std::string& desc, int tries, const std::function<Error()>& fn);

}  // namespace tunvex::obj
