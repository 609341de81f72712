/*
 * Runs a function again after failures, with the stop rule, delay and timer taken from a Config. A
 * failure passes through IsInterrupt, OnRetry, Delay and the timer in that order. With the default
 * timer the wait ends in Sleep, which uses one process-wide sleeper guarded by a mutex.
 */
#include "pkg/utils/retry/retry.h"

#include <mutex>
#include <thread>

#include "pkg/logging/logging.h"

namespace tunvex::retry {
namespace {

struct SleeperSlot {
  std::mutex mu;
  std::shared_ptr<const Sleeper> sleeper;  // nullptr: the real one
};

SleeperSlot& sleeperSlot() {
  static SleeperSlot* slot = new SleeperSlot();  // never destroyed: late threads may still sleep
  return *slot;
}

}  // namespace

void Sleep(Duration d) {
  std::shared_ptr<const Sleeper> sleeper;
  {
    SleeperSlot& slot = sleeperSlot();
    std::lock_guard lock(slot.mu);
    // The copied pointer keeps this sleeper alive during the call even if another one is installed
    // meanwhile.
    sleeper = slot.sleeper;
  }
  // Called outside the lock: a test sleeper may block or install another.
  if (sleeper) {
    (*sleeper)(d);
  } else if (d > Duration::zero()) {
    std::this_thread::sleep_for(d);
  }
}

Sleeper SetSleeper(Sleeper sleeper) {
  // An empty function is stored as nullptr, which Sleep takes as the sign to really wait.
  auto next = sleeper ? std::make_shared<const Sleeper>(std::move(sleeper)) : nullptr;
  SleeperSlot& slot = sleeperSlot();
  std::lock_guard lock(slot.mu);
  std::shared_ptr<const Sleeper> prev = std::exchange(slot.sleeper, std::move(next));
  return prev ? *prev : Sleeper();
}

const Error& InterruptRetryErr() {
  // Built once, so that comparisons by identity hold across the process.
  static const Error err(std::make_shared<unrecoverableError>(NewError("retry interrupt")));
  return err;
}

bool IsUnrecoverable(const Error& err) { return err.As<unrecoverableError>() != nullptr; }

const Error& ErrNoRows() {
  static const Error err = NewError("sql: no rows in result set");
  return err;
}

const Context& Background() {
  static const Context background;
  return background;
}

Config NewDefaultRetryConfig(std::initializer_list<Option> options) {
  Config c;
  c.attempts = 5;
  c.delay = std::chrono::milliseconds(100);
  c.maxDelay = Duration::zero();
  c.jitter = std::chrono::milliseconds(100);
  c.OnRetry = [](unsigned, const Error&) {};
  c.IsInterrupt = IsUnrecoverable;
  c.delayStrategy = IncrDelay;
  c.context = Background();
  c.timer = std::make_shared<timerImpl>();
  c.maxBackOffN = 0;
  // Applied after the defaults, so an option overrides them, and a later option overrides an
  // earlier one.
  for (const Option& option : options) {
    if (option) option(c);
  }
  return c;
}

Duration IncrDelay(unsigned n, const Error&, const Config&) {
  return Duration(static_cast<int64_t>(n) * (static_cast<int64_t>(n) - 1));
}

Duration Delay(unsigned n, const Error& err, const Config& config) {
  Duration d = config.delayStrategy ? config.delayStrategy(n, err, config) : Duration::zero();
  // With maxDelay 5ns, the 6ns that IncrDelay gives for n = 3 becomes 5ns; a maxDelay of 0 leaves
  // it at 6ns.
  if (config.maxDelay > Duration::zero() && d > config.maxDelay) d = config.maxDelay;
  return d;
}

Error Retry(const std::function<Error()>& fn) { return Retry(fn, NewDefaultRetryConfig()); }

Error Retry(const std::function<Error()>& fn, const Config& config) {
  unsigned n = 1;
  Error err;
  // The test comes last, so fn runs once even with attempts 0 or 1. With 5, n goes from 1 to 5
  // over four failures, and the fourth error is returned.
  do {
    err = fn();
    if (!err) return {};
    if (config.IsInterrupt && config.IsInterrupt(err)) return err;
    if (config.OnRetry) config.OnRetry(n, err);
    Duration wait = Delay(n, err, config);
    if (config.timer) {
      config.timer->After(wait);
    } else {
      Sleep(wait);
    }
    ++n;
    // n is already counted up here, so the first failure is logged as 2, while OnRetry and Delay
    // were given 1.
    logging::Warnf("retry %v times, execute failed cause:[%v]", n, err);
  } while (n < config.attempts);
  return err;
}

}  // namespace tunvex::retry
