#pragma once

// The backend's shared state: the app's core, its UI queue, windows and trays.
// GTK and WebKit objects are touched on the UI thread only; everything
// reachable from other threads is guarded.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "glib_handles.hpp"
#include "policy.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/workers.hpp"
#include "ui_queue.hpp"

namespace shell::gtk {

class ToplevelWindow;
class PageView;
class TrayItem;
class SingleInstance;

struct Core : std::enable_shared_from_this<Core> {
  Options options;
  AppSpec spec;
  std::function<App()> handle;
  std::shared_ptr<Clock> clock;
  RealClock* real_clock = nullptr;

  UiQueue queue{[this](const std::string& line) { diagnostic(line); }};
  std::atomic<std::thread::id> ui_thread{};
  GMainLoop* loop = nullptr;
  bool stopping = false;  // UI thread
  int stop_code = 0;      // UI thread
  RunEventHook run_hook;  // UI thread

  // Windows and tray icons, found by label or id from any thread.
  std::mutex windows_mu;
  std::vector<std::shared_ptr<ToplevelWindow>> windows;
  std::mutex trays_mu;
  std::vector<std::shared_ptr<TrayItem>> trays;

  // The one web engine context, made with the first window (UI thread).
  WebKitWebContext* web_context = nullptr;
  SignalConnections context_signals;
  // Bumped by the cookie manager's "changed" signal (UI thread), read by workers.
  std::atomic<std::uint64_t> cookie_changes{0};

  WorkerThreads workers;

  std::mutex err_mu;

  std::unique_ptr<SingleInstance> instance;

  ~Core();

  bool on_ui() const { return std::this_thread::get_id() == ui_thread.load(); }
  App app() { return handle ? handle() : App(); }
  Result<void> post(std::function<void()> job);
  void diagnostic(std::string_view line);
  Result<void> spawn(std::string name, std::function<void()> body);

  // Runs `job` on the UI thread and returns its result: directly on the UI
  // thread, else by waiting for the loop (a worker-only path).
  template <class T>
  Result<T> ask(std::function<Result<T>()> job);

  void exit_requested(std::optional<int> code);
  void stop(int code);
  void dispatch_window_event(const std::shared_ptr<ToplevelWindow>& window, WindowEvent& event);
  void dispatch_page_load(const std::shared_ptr<PageView>& view, const PageLoadEvent& event);
  std::shared_ptr<PageView> view_of(WebKitWebView* view);

  WebKitWebContext* context_for(const std::filesystem::path& data_dir);

  // Whether the opener plug-in hands links the engine cannot load to the
  // desktop's handler.
  bool opens_links() const {
    for (const auto& plugin : spec.plugins) {
      if (auto* o = std::get_if<OpenerPlugin>(&plugin)) return o->open_links_on_click;
    }
    return false;
  }
};

template <class T>
Result<T> Core::ask(std::function<Result<T>()> job) {
  if (on_ui()) return job();
  return post_and_wait<T>(
      clock, [this](std::function<void()> j) { return post(std::move(j)); }, std::move(job));
}

// Creates a window on the UI thread.
Result<std::shared_ptr<Window>> create_gtk_window(const std::shared_ptr<Core>& core, WindowDesc desc);
std::shared_ptr<Window> find_window(Core& core, const std::string& label);
std::vector<std::shared_ptr<Window>> live_windows(Core& core);
std::shared_ptr<TrayIcon> find_tray(Core& core, const std::string& id);
// Cuts the windows off from the program once the loop has ended (UI thread).
void close_all_windows(Core& core);

Result<std::shared_ptr<TrayIcon>> create_gtk_tray(const std::shared_ptr<Core>& core, TrayDesc desc);
void release_trays(Core& core);

}  // namespace shell::gtk
