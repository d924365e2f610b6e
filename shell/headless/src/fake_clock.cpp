/*
 * Keeps a time that moves only when told to, and lets threads block until a condition holds or a
 * deadline in that time passes. The clock is idle once each counted thread sits in a wait that
 * neither its condition nor its deadline would end. run_for builds on that: it lets the threads
 * settle, jumps to the nearest deadline, wakes them and repeats up to its target. Time, waiter
 * list and counts share one mutex.
 */
#include "shell/headless/fake_clock.hpp"

#include <algorithm>

namespace shell::headless {

namespace {
thread_local const FakeClock* tl_attached = nullptr;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::current_thread_counted() const {
  return tl_attached == this;
}

bool FakeClock::wait_for(const std::function<bool()>& ready, std::optional<Duration> timeout) {
  std::unique_lock lock(mu_);
  const bool counted = current_thread_counted();
  if (counted && cancelled_) throw Cancelled{};
  if (ready()) return true;
  std::optional<TimePoint> deadline;
  if (timeout) {
    deadline = now_ + *timeout;
    if (*deadline <= now_) return false;
  }
  Waiter self{&ready, deadline, counted};
  waiters_.push_back(&self);
  idle_cv_.notify_all();
  // Runs on return and on throw alike. It is declared after the lock, so it is destroyed first and
  // edits the list with the mutex still held.
  struct Leave {
    FakeClock* c;
    Waiter* w;
    ~Leave() {
      c->waiters_.remove(w);
      c->idle_cv_.notify_all();
    }
  } leave{this, &self};
  for (;;) {
    if (counted && cancelled_) throw Cancelled{};
    if (ready()) return true;
    if (deadline && now_ >= *deadline) return false;
    if (!counted) {
      // The test thread: never throws, but does not hang forever either.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    } else {
      cv_.wait(lock);
    }
  }
}

// Taking the mutex for a moment means that a waiter which has just seen its condition false is
// already asleep, so the wake-up is not lost.
void FakeClock::notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
  idle_cv_.notify_all();
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

// The spawner calls this before the thread exists, so a thread that is still starting already
// counts as busy.
void FakeClock::thread_started() {
  std::lock_guard lock(mu_);
  ++counted_;
}

void FakeClock::attach_current_thread() {
  tl_attached = this;
}

void FakeClock::thread_finished() {
  {
    std::lock_guard lock(mu_);
    --counted_;
    if (tl_attached == this) tl_attached = nullptr;
  }
  idle_cv_.notify_all();
}

void FakeClock::thread_not_started() {
  {
    std::lock_guard lock(mu_);
    --counted_;
  }
  idle_cv_.notify_all();
}

int FakeClock::counted_threads() {
  std::lock_guard lock(mu_);
  return counted_;
}

bool FakeClock::idle_locked() {
  int blocked = 0;
  for (Waiter* w : waiters_) {
    if (!w->counted) continue;
    if ((*w->ready)()) return false;
    if (w->deadline && *w->deadline <= now_) return false;
    ++blocked;
  }
  // Two of three counted threads blocked gives 2 != 3, not idle; with none counted, 0 == 0 is
  // idle.
  return blocked == counted_;
}

bool FakeClock::wait_idle(std::chrono::milliseconds real_limit) {
  std::unique_lock lock(mu_);
  auto until = std::chrono::steady_clock::now() + real_limit;
  while (!idle_locked()) {
    // Some wake-ups (a thread taking an ordinary mutex) do not pass through
    // the clock, so look again now and then.
    if (idle_cv_.wait_until(
            lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      return idle_locked();
    }
  }
  return true;
}

std::optional<TimePoint> FakeClock::next_deadline() {
  std::lock_guard lock(mu_);
  std::optional<TimePoint> next;
  for (Waiter* w : waiters_) {
    if (!w->counted || !w->deadline) continue;
    if (!next || *w->deadline < *next) next = w->deadline;
  }
  return next;
}

bool FakeClock::run_for(Duration d, std::chrono::milliseconds real_limit_per_step) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  for (;;) {
    if (!wait_idle(real_limit_per_step)) return false;
    auto next = next_deadline();
    {
      std::lock_guard lock(mu_);
      // From time 0 with d = 10 and deadlines at 3 and 12, the clock stops at 3, then at 10.
      if (next && *next <= target) {
        now_ = std::max(now_, *next);
      } else {
        now_ = std::max(now_, target);
        next.reset();
      }
    }
    cv_.notify_all();
    if (!next) return wait_idle(real_limit_per_step);
  }
}

void FakeClock::cancel_threads() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

}  // namespace shell::headless
