/*
 * Runs fn a fixed number of times with a wait of i*i seconds after the i-th failure. Both loops
 * test for success first, then for "no rows", and log and sleep for what remains; the second also
 * stops on unrecoverable errors.
 */
#include "pkg/utils/retry/fixed_retry.h"

#include <chrono>
#include <cstdint>

#include "pkg/logging/logging.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex {
namespace {

int64_t nowMillis() {
  // The steady clock keeps the measured cost right when the wall clock is set during the loop.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Widened before multiplying, as i * i in int would overflow from 46341 on.
void sleepAfterFailure(int i) { retry::Sleep(std::chrono::seconds(static_cast<int64_t>(i) * i)); }

}  // namespace

namespace utils {

Error Retry(const std::string& desc, int tries, const std::function<Error()>& fn) {
  const int64_t start = nowMillis();
  Error err;
  for (int i = 1; i <= tries; ++i) {
    err = fn();
    if (!err) {
      logging::Infof("%s success in %v times", desc, i);
      // Leaves the loop instead of returning, so that the cost line below is still logged.
      break;
    }
    if (err == retry::ErrNoRows()) {
      logging::Warnf("%s no rows found: %s", desc, err);
      break;
    }
    logging::Warnf("%s failed: %s, retry %d times", desc, err, i);
    sleepAfterFailure(i);
  }
  logging::Debugf("%v cost %v", desc, nowMillis() - start);
  return err;
}

}  // namespace utils

namespace obj {

Error Retry(const std::string& desc, int tries, const std::function<Error()>& fn) {
  Error err;
  for (int i = 1; i <= tries; ++i) {
    err = fn();
    if (!err) return {};
    if (err == retry::ErrNoRows()) {
      logging::Warnf("%s no rows found: %s", desc, err);
      return err;
    }
    if (retry::IsUnrecoverable(err)) {
      logging::Warnf("%s failed: %s, not retried", desc, err);
      // The caller gets the cause without its marker, so an outer loop would no longer see it as
      // unrecoverable.
      return err.Unwrap();
    }
    logging::Warnf("%s failed: %s, retry %d times", desc, err, i);
    sleepAfterFailure(i);
  }
  logging::Warnf("%s failed after retry %d times, last error: %s", desc, tries, err);
  return err;
}

}  // namespace obj
}  // namespace tunvex
