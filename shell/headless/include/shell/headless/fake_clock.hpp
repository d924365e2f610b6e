#pragma once

// A clock whose time moves only when a test says so. Every wait of the
// platform layer goes through it, so it knows when all of the app's threads are
// blocked and can jump straight to the next deadline: the program's delays
// (50 ms ... 24 h) then cost no real time.

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "shell/clock.hpp"

namespace shell::headless {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start);

  TimePoint now() override;
  bool wait_for(const std::function<bool()>& ready, std::optional<Duration> timeout) override;
  void notify() override;

  // Moves time forward by `d` at once, waking whatever became due.
  void advance(Duration d);

  // Threads the clock accounts for: the UI thread and every spawned thread.
  // A counted thread is either running or blocked in wait_for.
  void thread_started();  // call before the thread exists
  void attach_current_thread();
  void thread_finished();
  // Undoes thread_started() for a thread that could not be created, leaving
  // the calling thread's own accounting alone.
  void thread_not_started();

  // Waits (real time, at most `real_limit`) until every counted thread is
  // blocked with nothing to do at the current time. False on time-out.
  bool wait_idle(std::chrono::milliseconds real_limit);

  // Lets time pass up to now + d, deadline by deadline, letting the threads
  // run between deadlines. False when the threads never went idle.
  bool run_for(Duration d, std::chrono::milliseconds real_limit_per_step = std::chrono::seconds(10));

  // Earliest deadline of a blocked counted thread, if any.
  std::optional<TimePoint> next_deadline();

  // From now on every wait of a counted thread throws Cancelled.
  void cancel_threads();

  int counted_threads();

 private:
  struct Waiter {
    const std::function<bool()>* ready;
    std::optional<TimePoint> deadline;
    bool counted;
  };
  bool idle_locked();
  bool current_thread_counted() const;

  std::mutex mu_;
  std::condition_variable cv_;       // waiters
  std::condition_variable idle_cv_;  // the test thread watching for idleness
  TimePoint now_;
  std::list<Waiter*> waiters_;
  int counted_ = 0;
  bool cancelled_ = false;
};

}  // namespace shell::headless
