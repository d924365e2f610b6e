#pragma once

// The UI queue: jobs from any thread, run on the UI loop one per turn, in
// the order posted.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "shell/result.hpp"

namespace shell::gtk {

class UiQueue {
 public:
  using Job = std::function<void()>;

  // `on_failure` hears of a job that threw.
  explicit UiQueue(std::function<void(const std::string&)> on_failure) : on_failure_(std::move(on_failure)) {}
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Takes jobs from now on (the loop is about to run).
  void open();
  // Takes no more and hands back the jobs not run, to be dropped outside
  // the lock: a dropped job's channel wakes its waiter.
  std::deque<Job> close();
  bool accepting();
  Result<void> post(Job job);

 private:
  static gboolean drain_one(gpointer self);

  std::function<void(const std::string&)> on_failure_;
  std::mutex mu_;
  std::deque<Job> jobs_;
  bool accepting_ = false;
  GSource* wake_ = nullptr;
};

}  // namespace shell::gtk
