// The UI queue.

#include "shell/ui_queue.hpp"

#include <exception>
#include <string>

namespace shell {

void UiQueue::open(Wake wake, Sleep sleep) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  sleep_ = std::move(sleep);
  accepting_ = true;
}

void UiQueue::refuse() {
  std::lock_guard lock(mu_);
  accepting_ = false;
}

std::deque<UiQueue::Job> UiQueue::close() {
  std::deque<Job> dropped;
  std::lock_guard lock(mu_);
  accepting_ = false;
  dropped.swap(jobs_);
  sleep_locked();
  return dropped;
}

bool UiQueue::accepting() {
  std::lock_guard lock(mu_);
  return accepting_;
}

bool UiQueue::waiting() {
  std::lock_guard lock(mu_);
  return !jobs_.empty();
}

Result<void> UiQueue::post(Job job) {
  std::lock_guard lock(mu_);
  if (!accepting_) return Error{kLoopNotRunning};
  jobs_.push_back(std::move(job));
  if (!awake_ && wake_) {
    if (auto woken = wake_(); !woken) {
      jobs_.pop_back();
      return woken;
    }
    awake_ = true;
  }
  return success();
}

std::optional<UiQueue::Job> UiQueue::take() {
  std::lock_guard lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

bool UiQueue::run_next(const Report& report) {
  Job job;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    more = !jobs_.empty() && accepting_;
    if (!more) sleep_locked();
  }
  if (!job) return more;
  try {
    job();
  } catch (const std::exception& e) {
    if (report) report(std::string("[shell] a job on the UI thread failed: ") + e.what());
  } catch (...) {
    if (report) report("[shell] a job on the UI thread failed");
  }
  return more;
}

void UiQueue::sleep_locked() {
  if (!awake_) return;
  awake_ = false;
  if (sleep_) sleep_();
}

}  // namespace shell
