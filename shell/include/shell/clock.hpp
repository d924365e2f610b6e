#pragma once

// One clock for "now" and for every wait of the program, so that tests can
// replace real time with a fake one and never wait the real delays.
//
// Every blocking primitive of the platform layer (sleeps, one-shot channels,
// waiting for the UI thread, the UI loop itself) waits through its app's
// clock. A fake clock therefore knows when all threads are blocked and can
// jump straight to the next deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace shell {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Thrown out of a blocking wait when the app that owns the clock is being torn
// down (only the headless backend does this). Thread entry points started with
// App::spawn catch it; nothing else should.
struct Cancelled {};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time (Unix epoch based).
  virtual TimePoint now() = 0;

  // Blocks until ready() returns true or `timeout` of this clock's time has
  // passed (no timeout: wait for ready() alone). Returns ready()'s last value.
  // ready() runs under the clock's internal lock: it must only read atomics or
  // take leaf locks. Whoever changes what it reads calls notify() afterwards.
  virtual bool wait_for(const std::function<bool()>& ready, std::optional<Duration> timeout) = 0;

  // Wakes every waiter so that it re-evaluates its condition.
  virtual void notify() = 0;

  void sleep_for(Duration d) {
    wait_for([] { return false; }, d);
  }
};

// The real clock: system time, real waits.
std::shared_ptr<Clock> make_system_clock();

// Whole seconds since 1970-01-01 00:00:00 UTC (negative before the epoch).
std::int64_t unix_seconds(TimePoint t);

}  // namespace shell
