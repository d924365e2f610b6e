// The desktop's shared state at work: the UI queue, worker threads, diagnostics and
// the hand-over of window and page-load events to the app.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "shared.hpp"

namespace shell::headless {

std::optional<std::string> Desktop::Shared::failure(const std::string& what) {
  std::lock_guard lock(mu);
  auto it = failures.find(what);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

Result<void> Desktop::Shared::post(std::function<void()> job) {
  if (posts_fail.load()) return Error{"the event loop refused the request"};
  if (!loop_running.load() || stop_loop.load()) return Error{kLoopNotRunning};
  if (auto posted = queue.post(std::move(job)); !posted) return posted;
  clock->notify();
  return success();
}

void Desktop::Shared::stop(int code) {
  {
    std::lock_guard lock(stop_mu);
    if (!stop_loop.load()) stop_code = code;
    stop_loop.store(true);
  }
  queue.refuse();
  clock->notify();
}

int Desktop::Shared::stopped_with() {
  std::lock_guard lock(stop_mu);
  return stop_code;
}

void Desktop::Shared::ui_violation(const std::string& what) {
  std::fprintf(stderr, "headless backend: %s must not be called on the UI thread\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void Desktop::Shared::diagnostic(std::string_view line) {
  {
    std::lock_guard lock(mu);
    stderr_lines.emplace_back(line);
  }
  const char* echo = std::getenv("VT_ECHO_STDERR");
  // The line is recorded either way; an unset or empty variable, or "0", only leaves out the echo.
  if (options.echo_stderr || (echo && *echo && std::string(echo) != "0")) {
    std::cerr << line << '\n';
  }
}

// The event goes by reference so that a handler's answer, such as close_prevented, gets back to
// the caller.
void Desktop::Shared::dispatch_window_event(const std::shared_ptr<SimWindow>& window, WindowEvent& event) {
  if (!spec.on_window_event) return;
  App a = app();
  if (!a.valid()) return;
  spec.on_window_event(a, window, event);
}

void Desktop::Shared::dispatch_page_load(const std::shared_ptr<SimWebView>& webview, const WindowDesc& desc,
                                         const PageLoadEvent& event) {
  // The window's own hook comes first and runs even without a valid app handle, which the app-wide
  // hook needs.
  if (desc.on_page_load) desc.on_page_load(webview, event);
  if (spec.on_page_load) {
    App a = app();
    if (a.valid()) spec.on_page_load(a, webview, event);
  }
}

Result<void> Desktop::Shared::spawn(std::string name, std::function<void()> body) {
  // Held throughout, so that end_threads() either joins this thread or it
  // is never started.
  std::lock_guard threads_lock(threads_mu);
  if (threads_closed) return Error{"the app has ended"};
  {
    std::lock_guard lock(mu);
    // With spawn_failures at 2, the next two spawns fail and the third starts a thread.
    if (spawn_failures > 0) {
      --spawn_failures;
      return Error{spawn_error};
    }
  }
  // Counted before the thread runs; otherwise wait_idle could report idle while the thread is
  // still on its way. The catch below takes the count back if no thread was created.
  clock->thread_started();
  auto self = this;
  try {
    threads.emplace_back([self, name, body = std::move(body)] {
      // Linux limits a thread name to 15 characters plus the terminator and refuses longer ones.
      if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      self->clock->attach_current_thread();
      try {
        body();
      } catch (const Cancelled&) {
        // The app ended while this thread waited: it ends with the "process".
      } catch (const std::exception& e) {
        std::lock_guard records(self->mu);
        self->thread_failures.push_back(name + ": " + e.what());
      } catch (...) {
        std::lock_guard records(self->mu);
        self->thread_failures.push_back(name + ": unknown exception");
      }
      // Reached after a normal end and after each handler above, so a body that throws still
      // lowers the count.
      self->clock->thread_finished();
    });
  } catch (const std::system_error& e) {
    clock->thread_not_started();
    return Error{e.what()};
  }
  std::lock_guard lock(mu);
  spawned.push_back(name);
  return success();
}

}  // namespace shell::headless
