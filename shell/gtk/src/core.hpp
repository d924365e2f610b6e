#pragma once

// The backend's shared state: the shell's backend core with the GTK loop,
// the one web context and the single instance. GTK and WebKit objects are
// touched on the UI thread only; everything reachable from other threads is
// guarded.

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
#include "shell/backend_core.hpp"
#include "shell/gtk/backend.hpp"

namespace shell::gtk {

class ToplevelWindow;
class PageView;
class TrayItem;
class SingleInstance;

struct Core final : BackendCore {
  Core(Options opts, const AppSpec& app_spec, std::function<App()> app_handle);
  ~Core() override;

  GMainLoop* loop = nullptr;
  // The UI queue's turn on the loop while jobs wait (under the queue's lock).
  GSource* wake = nullptr;

  // The one web engine context, made with the first window (UI thread).
  GRef<WebKitWebContext> web_context;
  SignalConnections context_signals;
  // Bumped by the cookie manager's "changed" signal (UI thread), read by workers.
  std::atomic<std::uint64_t> cookie_changes{0};

  std::unique_ptr<SingleInstance> instance;

  void dispatch_page_load(const std::shared_ptr<PageView>& view, const PageLoadEvent& event);
  std::shared_ptr<PageView> view_of(WebKitWebView* view);

  WebKitWebContext* context_for(const std::filesystem::path& data_dir);

  // Whether the opener plug-in hands links the engine cannot load to the
  // desktop's handler.
  bool opens_links() const {
    const auto* o = plugin<OpenerPlugin>();
    return o && o->open_links_on_click;
  }

  // Opens the UI queue on the loop about to run.
  void open_queue();

 protected:
  void quit_loop() override {
    if (loop) g_main_loop_quit(loop);
  }
};

// Creates a window on the UI thread.
Result<std::shared_ptr<Window>> create_gtk_window(const std::shared_ptr<Core>& core, WindowDesc desc);
// Cuts the windows off from the program once the loop has ended (UI thread).
void close_all_windows(Core& core);

Result<std::shared_ptr<TrayIcon>> create_gtk_tray(const std::shared_ptr<Core>& core, TrayDesc desc);
void release_trays(Core& core);

}  // namespace shell::gtk
