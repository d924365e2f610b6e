#pragma once

// State shared by the headless desktop's parts: the simulated user's records,
// the UI queue and the threads.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "shell/backend_core.hpp"
#include "shell/headless/desktop.hpp"
#include "shell/ui_queue.hpp"

namespace shell::headless {

// Packaged content is served from this origin.
inline constexpr const char* kPackagedOrigin = "app://localhost/";

// Injects the failure `error` for `name`, or takes it back when there is none.
inline void set_failure(std::map<std::string, std::string>& failures, const std::string& name,
                        std::optional<std::string> error) {
  if (error) {
    failures[name] = std::move(*error);
  } else {
    failures.erase(name);
  }
}

// What a web view's call answers once its app has ended.
inline Error gone() {
  return Error{"the app is gone"};
}

struct Desktop::Shared {
  Options options;
  std::filesystem::path root;
  std::shared_ptr<FakeClock> clock;

  // What the program did.
  std::mutex mu;
  std::vector<std::string> stderr_lines;
  std::vector<EmittedEvent> events;
  std::vector<Notification> notifications;
  std::vector<MessageBox> message_boxes;
  std::vector<std::string> opened_urls;
  bool autostart = false;
  std::vector<std::string> autostart_calls;
  std::vector<InstallerLaunch> installers;
  std::optional<int> ended_process;
  int restarts = 0;
  std::vector<std::string> spawned;
  std::vector<std::string> thread_failures;
  std::map<std::string, std::string> failures;
  std::map<std::string, std::string> plugin_failures;
  int spawn_failures = 0;
  std::string spawn_error;
  std::atomic<bool> posts_fail{false};

  // The app.
  AppSpec spec;
  std::function<App()> handle;
  bool has_app = false;

  // Windows and trays (destroyed windows stay for inspection).
  std::mutex windows_mu;
  std::vector<std::shared_ptr<SimWindow>> windows;
  std::vector<std::shared_ptr<SimTray>> trays;

  // The UI loop.
  UiQueue queue;
  std::atomic<bool> loop_running{false};
  std::atomic<bool> stop_loop{false};
  std::mutex stop_mu;
  int stop_code = 0;  // under stop_mu
  std::atomic<std::thread::id> ui_thread{};

  // Start and end, watched in real time by the test thread.
  std::mutex life_mu;
  std::condition_variable life_cv;
  bool setup_done = false;
  std::optional<int> exit_code;

  // Worker threads.
  std::mutex threads_mu;
  std::vector<std::thread> threads;
  bool threads_closed = false;  // the app has ended: no new threads

  std::optional<std::string> failure(const std::string& what);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread.load(); }
  // Queues a job for the UI thread; fails when the loop does not run.
  Result<void> post(std::function<void()> job);
  // Stops the loop after the current job, with `code`.
  void stop(int code);
  // The code of the first stop.
  int stopped_with();
  // Reports a worker-only call made on the UI thread and aborts.
  [[noreturn]] void ui_violation(const std::string& what);
  App app() { return handle ? handle() : App(); }

  void dispatch_window_event(const std::shared_ptr<SimWindow>& window, WindowEvent& event);
  void dispatch_page_load(const std::shared_ptr<SimWebView>& webview, const WindowDesc& desc,
                          const PageLoadEvent& event);
  Result<void> spawn(std::string name, std::function<void()> body);
  void diagnostic(std::string_view line);
};

// Thrown on the UI thread when the program ends the process from there.
struct ProcessEnded {};

// Runs `job` on the UI thread for a driver and waits (real time) for its
// result; throws when the loop cannot take it or does not get to it.
template <class F>
auto ui_call(Desktop::Shared& sh, const char* what, F job) -> decltype(job()) {
  using T = decltype(job());
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  auto posted = sh.post([done, job]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        job();
        done->set_value();
      } else {
        done->set_value(job());
      }
    } catch (const ProcessEnded&) {
      done->set_exception(std::make_exception_ptr(std::runtime_error("the process ended")));
      throw;
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!posted) throw std::runtime_error(std::string(what) + ": " + posted.error());
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error(std::string(what) + ": the UI thread did not answer");
  }
  return answer.get();
}

}  // namespace shell::headless
