#pragma once

// What the desktop backends share for their threads: the real clock, and the
// app's worker threads, which it cancels and joins once the app has ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/clock.hpp"
#include "shell/result.hpp"

namespace shell {

// The real clock, whose waits end with Cancelled on the app's worker threads
// once the app has ended, so that they can be joined.
class RealClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now() + Duration(skipped_.load()); }
  bool wait_for(const std::function<bool()>& ready, std::optional<Duration> timeout) override;
  void notify() override;
  void cancel();
  static void mark_worker();  // the calling thread is one of the app's workers
  // Tests of a real desktop: the clock's time moves on by `d` at once, and
  // the waits due by then end.
  void advance(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::atomic<Duration::rep> skipped_{0};
};

// The app's worker threads, by name.
class WorkerThreads {
 public:
  using Report = std::function<void(std::string_view)>;

  // Starts `body` on a thread of its own; `report` gets the line of a body
  // that fails, and is kept until the thread ends. Fails once ended.
  Result<void> spawn(std::string name, std::function<void()> body, Report report);
  // Takes no more threads and joins the ones that end within `grace`; one
  // stuck in a system call is left behind.
  void end(std::chrono::milliseconds grace);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Guarded by mu_, which a thread takes on its way out; shared, so that a
  // thread left behind never outlives what it touches.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Worker> threads;
    bool closed = false;
  };
  Result<void> start(std::string name, std::function<void()> body, Report report,
                     std::vector<Worker>& finished);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace shell
