#pragma once

// The UI queue of a backend: jobs from any thread, run on the UI thread one
// per turn of its loop, in the order posted, so that the loop's own events
// get their turns in between. The backend says how its loop is woken.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

inline constexpr const char* kLoopNotRunning = "the event loop is not running";

class UiQueue {
 public:
  using Job = std::function<void()>;
  // Asks the loop for a turn that calls run_next(); called under the
  // queue's lock when a job arrives and no turn is due. A failure refuses
  // the job.
  using Wake = std::function<Result<void>()>;
  // Told, under the lock, that no turn is due any more.
  using Sleep = std::function<void()>;
  using Report = std::function<void(std::string_view)>;

  UiQueue() = default;
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Takes jobs from now on (the loop is about to run).
  void open(Wake wake, Sleep sleep = {});
  // Takes no more jobs; those waiting stay until close().
  void refuse();
  // Takes no more and hands back the jobs not run, to be dropped outside
  // the lock: a dropped job's channel wakes its waiter.
  std::deque<Job> close();
  bool accepting();
  bool waiting();
  Result<void> post(Job job);

  // The next job, for a loop that runs them itself; none when none waits.
  std::optional<Job> take();
  // UI thread: runs the next job, `report` hearing of one that throws.
  // True while more wait: the loop owes the queue another turn.
  bool run_next(const Report& report);

 private:
  void sleep_locked();

  std::mutex mu_;
  std::deque<Job> jobs_;
  bool accepting_ = false;
  bool awake_ = false;
  Wake wake_;
  Sleep sleep_;
};

}  // namespace shell
