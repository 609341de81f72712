// Retry loops.
//
// The configurable loop `retry::Retry` runs a function until it succeeds, its
// error says "stop" (`IsInterrupt`) or the attempts are used up; the
// transaction runner is built on it:
//
//   Error err = retry::Retry([&] { return attempt(); });      // defaults
//   retry::Config cfg = retry::NewDefaultRetryConfig({[](retry::Config& c) { c.attempts = 3; }});
//   Error err = retry::Retry(fn, cfg);
//   return retry::InterruptRetryErr();                         // inside fn: no further attempt
//
// The fixed-count loops `utils::Retry` and `obj::Retry` live in
// fixed_retry.h. Every wait of every loop goes through one process-wide
// sleeper (`Sleep`), which tests replace with `SetSleeper` to check the waits
// without spending them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "pkg/base/error.h"

namespace tunvex::retry {

using Duration = std::chrono::nanoseconds;

// ---- sleeping ----

// Blocks the calling thread for the given duration (or pretends to).
using Sleeper = std::function<void(Duration)>;

// Waits d through the current sleeper; every loop of this package and of
// fixed_retry.h sleeps only through here.
void Sleep(Duration d);

// Installs sleeper for the whole process and returns the previous one. An
// empty sleeper restores the real one (std::this_thread::sleep_for). Meant
// for tests; install before the loops run.
Sleeper SetSleeper(Sleeper sleeper);

// ---- errors ----

// An error that stops the loop at once: `Retry` returns it without a further
// attempt, wait or warning. Its text is the wrapped error's text.
class unrecoverableError final : public ErrorObject {
 public:
  explicit unrecoverableError(Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

// The process-wide "stop retrying" error: an unrecoverableError wrapping an
// error with the text "retry interrupt". Compare by identity
// (`err == retry::InterruptRetryErr()`).
const Error& InterruptRetryErr();

// True exactly when err itself is an unrecoverableError; an error that only
// wraps one does not count.
bool IsUnrecoverable(const Error& err);

// The SQL layer's distinct error for a query that returned no row. The
// fixed-count loops recognise it by identity and never retry it, so the
// database layer returns this very value for "no rows".
const Error& ErrNoRows();

// ---- the configurable loop ----

// Waits before the next attempt. `After` returns once the duration has
// passed; nothing ends the wait early.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void After(Duration d) = 0;
};

// The plain one-shot timer: waits through `Sleep`.
class timerImpl final : public Timer {
 public:
  void After(Duration d) override { Sleep(d); }
};

struct Config;

// A call context: the deadline of the work a loop serves.
struct Context {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();  // max: none
};

// The process-wide empty context: no deadline.
const Context& Background();

// Called with the attempt number (from 1) and that attempt's error.
using OnRetryFunc = std::function<void(unsigned n, const Error& err)>;
// True when no further attempt may be made after err.
using ErrInterruptFunc = std::function<bool(const Error& err)>;
// The wait after attempt n failed with err.
using DelayStrategyFunc = std::function<Duration(unsigned n, const Error& err, const Config& config)>;

// The options of one loop. The loop reads attempts, maxDelay, OnRetry,
// IsInterrupt, delayStrategy and timer; delay, jitter, context and
// maxBackOffN are carried for strategies.
struct Config {
  unsigned attempts = 0;
  Duration delay{0};
  Duration maxDelay{0};  // 0: no cap
  Duration jitter{0};
  OnRetryFunc OnRetry;
  ErrInterruptFunc IsInterrupt;
  DelayStrategyFunc delayStrategy;
  Context context;
  std::shared_ptr<Timer> timer;
  unsigned maxBackOffN = 0;
};

// An option function: may change any field.
using Option = std::function<void(Config&)>;

// The defaults (attempts 5, delay 100ms, maxDelay 0, jitter 100ms, OnRetry
// does nothing, IsInterrupt = IsUnrecoverable, delayStrategy = IncrDelay,
// context = Background(), timer = timerImpl, maxBackOffN 0), then the
// options in order.
Config NewDefaultRetryConfig(std::initializer_list<Option> options = {});

// n * (n - 1) nanoseconds: 0, 2ns, 6ns, 12ns ... (no perceptible pause).
Duration IncrDelay(unsigned n, const Error& err, const Config& config);

// delayStrategy's value, capped at maxDelay when maxDelay is above 0.
Duration Delay(unsigned n, const Error& err, const Config& config);

// Runs fn until it returns no error and then returns none. After a failure
// that IsInterrupt accepts, returns that error at once. Otherwise calls
// OnRetry(n, err), waits Delay(n, err) on the timer, counts n up and warns
// "retry %v times, execute failed cause:[%v]"; once n reaches attempts it
// returns the last error. So fn runs at most attempts - 1 times (at least
// once), and the last failure too is followed by its wait and its warning.
// Without a config, the defaults of NewDefaultRetryConfig.
Error Retry(const std::function<Error()>& fn);
Error Retry(const std::function<Error()>& fn, const Config& config);

}  // namespace tunvex::retry
