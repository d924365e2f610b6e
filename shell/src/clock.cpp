/*
 * Provides the clock that reads system time and waits on a condition variable.
 */
#include "shell/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace shell {

// Rounds down before the epoch too: -1.5 s gives -2, not -1.
std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }

  bool wait_for(const std::function<bool()>& ready, std::optional<Duration> timeout) override {
    std::unique_lock lock(mu_);
    if (!timeout) {
      cv_.wait(lock, ready);
      return true;
    }
    // The steady clock keeps the deadline unmoved when the system time is set. False means still
    // not ready at the deadline.
    return cv_.wait_until(lock, std::chrono::steady_clock::now() + *timeout, ready);
  }

  // Passing through the lock lets a waiter that has just found ready false fall asleep first;
  // otherwise it could miss this wake-up.
  void notify() override {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

std::shared_ptr<Clock> make_system_clock() {
  return std::make_shared<SystemClock>();
}

}  // namespace shell
