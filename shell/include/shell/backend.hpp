#pragma once

// What a backend implements. Program code never sees this header's types
// directly: it uses shell::App and the builder. GTK, WebKit or Win32 types
// stay inside each backend's own folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/clock.hpp"
#include "shell/context.hpp"
#include "shell/facilities.hpp"
#include "shell/result.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace shell {

class App;

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind = Kind::ready;
  std::optional<int> code;  // exit_requested: the code asked for, if any

  // exit_requested: keep the loop running.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

using RunEventHook = std::function<void(App&, RunEvent&)>;
using AppPageLoadHook = std::function<void(App&, std::shared_ptr<WebView>, const PageLoadEvent&)>;
using SetupHook = std::function<Result<void>(App&)>;

// Everything the builder collected, in registration order.
struct AppSpec {
  AppContext context;
  std::vector<Plugin> plugins;
  // Names of every registration in order: plug-in names, then "page-load hook",
  // "setup hook", "window-event hook" where they were registered.
  std::vector<std::string> registrations;
  AppPageLoadHook on_page_load;
  SetupHook setup;
  WindowEventHook on_window_event;
};

// One running application on one backend.
class AppBackend {
 public:
  virtual ~AppBackend() = default;

  // Runs on the calling thread, which becomes the UI thread: plug-ins, the
  // setup hook, then the loop until an exit request passes. Returns the exit
  // code (a setup failure is reported on standard error and gives 1).
  virtual int run(App app, RunEventHook on_run_event) = 0;

  // Paths.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> current_dir() = 0;
  virtual Result<std::filesystem::path> downloads_dir() = 0;
  virtual Result<std::filesystem::path> home_dir() = 0;
  virtual std::vector<std::string> args() = 0;

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(WindowDesc desc) = 0;
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Tray.
  virtual Result<std::shared_ptr<Menu>> make_menu(std::vector<MenuItem> items) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayDesc desc) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) = 0;

  // Threads and time.
  virtual Result<void> run_on_main_thread(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;
  virtual Result<void> spawn(std::string name, std::function<void()> body) = 0;
  virtual const std::shared_ptr<Clock>& clock() = 0;

  // Facilities.
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> autostart_enable() = 0;
  virtual Result<void> autostart_disable() = 0;
  virtual Result<bool> autostart_is_enabled() = 0;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
  // A notification whose click shows `file` in its folder; a plain one where
  // the desktop cannot.
  virtual Result<void> notify_file(const std::string& title, const std::string& body,
                                   const std::filesystem::path& file) {
    (void)file;
    return notify(title, body);
  }
  virtual Result<void> message_box(const std::string& title, const std::string& text) = 0;
  virtual Result<void> start_installer(const InstallerLaunch& launch) = 0;

  // Lifecycle.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual void end_process(int code) = 0;

  // Diagnostics and events.
  virtual void diagnostic(std::string_view line) = 0;
  virtual void event_emitted(const std::string& name, const std::string& payload) = 0;
};

// Creates apps. A plug-in that cannot be registered (for example an invalid
// facility configuration) makes create fail.
class Backend {
 public:
  virtual ~Backend() = default;
  // `handle` is the app handle the backend gives to hooks; keep it weakly.
  virtual Result<std::shared_ptr<AppBackend>> create(const AppSpec& spec, std::function<App()> handle) = 0;
};

}  // namespace shell
