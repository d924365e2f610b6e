// The UI queue.

#include "ui_queue.hpp"

#include <exception>

namespace shell::gtk {

void UiQueue::open() {
  std::lock_guard lock(mu_);
  accepting_ = true;
}

std::deque<UiQueue::Job> UiQueue::close() {
  std::deque<Job> dropped;
  std::lock_guard lock(mu_);
  accepting_ = false;
  dropped.swap(jobs_);
  if (wake_) {
    // Destroying detaches the source from the main loop; the unref gives up the reference kept
    // since post() created it. With `wake_` null, a post() after reopening attaches a new source.
    g_source_destroy(wake_);
    g_source_unref(wake_);
    wake_ = nullptr;
  }
  return dropped;
}

bool UiQueue::accepting() {
  std::lock_guard lock(mu_);
  return accepting_;
}

Result<void> UiQueue::post(Job job) {
  std::lock_guard lock(mu_);
  if (!accepting_) return Error{"the event loop is not running"};
  jobs_.push_back(std::move(job));
  if (wake_ == nullptr) {
    // One source drains the queue, one job per turn, so that jobs run in
    // the order posted and window events still get their turns.
    wake_ = g_idle_source_new();
    // Idle sources start at a lower priority, where a busy loop could starve the jobs.
    g_source_set_priority(wake_, G_PRIORITY_DEFAULT);
    g_source_set_callback(wake_, &UiQueue::drain_one, this, nullptr);
    g_source_attach(wake_, nullptr);
  }
  return success();
}

gboolean UiQueue::drain_one(gpointer data) {
  auto* self = static_cast<UiQueue*>(data);
  Job job;
  {
    // Held only to take the job: one that itself calls post() would deadlock if run under the
    // lock.
    std::lock_guard lock(self->mu_);
    // Two queued jobs take three turns: one each, then this one, which retires the source. Under
    // the lock, a concurrent post() is either seen here or starts a new source.
    if (self->jobs_.empty()) {
      g_source_unref(self->wake_);
      self->wake_ = nullptr;
      return G_SOURCE_REMOVE;
    }
    job = std::move(self->jobs_.front());
    self->jobs_.pop_front();
  }
  try {
    job();
  } catch (const std::exception& e) {
    self->on_failure_(std::string("[shell] a job on the UI thread failed: ") + e.what());
  } catch (...) {
    self->on_failure_("[shell] a job on the UI thread failed");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace shell::gtk
