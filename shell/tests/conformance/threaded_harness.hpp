#pragma once

// A desktop backend's app in a test: the app on a thread of its own that
// becomes the UI thread, with its setup and its end awaited from the test's.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "conformance.hpp"

namespace shell::conformance {

class ThreadedHarness : public Harness {
 public:
  explicit ThreadedHarness(std::chrono::seconds limit) : limit_(limit) {}
  ~ThreadedHarness() override { stop(); }

  void start(std::function<int()> main) override {
    thread_ = std::thread([this, main = std::move(main)] {
      int code = main();
      std::lock_guard lock(mu_);
      code_ = code;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit_, [&] { return setup_done_ || code_.has_value(); })) {
      throw std::runtime_error("the app did not get through setup");
    }
  }

  std::optional<int> wait_exit() override {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit_, [&] { return code_.has_value(); })) return std::nullopt;
    }
    thread_.join();
    app_ = App();
    return code_;
  }

  bool wait_until(const std::function<bool()>& done) override {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + limit_;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

 protected:
  // The backend's on_setup_done: the app is up.
  void setup_done(App& app) {
    std::lock_guard lock(mu_);
    app_ = app;
    setup_done_ = true;
    cv_.notify_all();
  }

  // Ends a running app and waits for its thread: first thing in a derived
  // destructor, while what the app may still use is there.
  void stop() {
    if (thread_.joinable()) {
      if (app_.valid()) app_.exit(0);
      thread_.join();
    }
  }

  std::chrono::seconds limit_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool setup_done_ = false;
  std::optional<int> code_;
  App app_;
};

}  // namespace shell::conformance
